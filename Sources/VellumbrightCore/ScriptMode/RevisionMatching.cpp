#include "VellumbrightCore/ScriptMode/RevisionMatching.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/ScriptMode/RevisionPrompts.hpp"
#include "VellumbrightCore/ScriptMode/ScriptBreakdown.hpp"

namespace vb::NativeScriptRevisions {
namespace {

using platform::Text;

std::string trimmedBlanks(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// U+2018 and U+2019 (E2 80 98 and E2 80 99 in UTF-8) become an apostrophe.
std::string straightQuotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
        (text[i + 2] == '\x98' || text[i + 2] == '\x99')) {
      out += '\'';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Document storedOrNull(const Document& object, std::string_view key) {
  const Document* value = fields::member(object, key);
  return value ? *value : Document(nullptr);
}

Document storedOrEmpty(const Document& object, std::string_view key) {
  const Document* value = fields::member(object, key);
  return value ? *value : Document("");
}

// Compact JSON, or "null" for text that can't be written.
std::string written(const Document& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return "null";
  }
}

std::string promptForm(const std::string& text) { return trimmedBlanks(Text::singleSpaced(Text::nfkc(text))); }

}  // namespace

std::string revisionNameKey(std::string_view text) {
  return trimmedBlanks(Text::singleSpaced(straightQuotes(Text::lowercased(Text::nfkc(text)))));
}

std::string revisionNameKey(const Document& value) {
  return value.is_string() ? revisionNameKey(std::string_view(value.get_ref<const std::string&>())) : std::string();
}

Document values(const Document& take) {
  Document snapshot = Document::object();
  for (const std::string& key : NativeScriptPrompts::revisionFields()) snapshot[key] = storedOrNull(take, key);
  return snapshot;
}

std::string revisionFingerprint(const Document& take) {
  Document parts = Document::array({values(take)});
  for (const char* key : {"role", "mode", "text", "start", "end", "referenceIds", "silentCharacters", "objectNames",
                          "styleReferenceIds", "keyframeId"})
    parts.push_back(storedOrNull(take, key));
  return written(parts);
}

std::string revisionContext(const Document& chapter) {
  Document characters = Document::array();
  for (const Document& character : fields::objectsOf(chapter, "characters"))
    characters.push_back(NativeScriptMode::characterSummary(character));
  Document references = Document::array();
  for (const Document& reference : fields::objectsOf(chapter, "references"))
    references.push_back(Document::array({storedOrEmpty(reference, "id"), storedOrEmpty(reference, "kind"),
                                          storedOrEmpty(reference, "name"), storedOrEmpty(reference, "description")}));
  return written(Document::array({storedOrEmpty(chapter, "style"), std::move(characters), std::move(references)}));
}

bool samePrompt(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && promptForm(*a) == promptForm(*b);
}

std::vector<std::string> names(const Document& take, std::string_view kind, const Document& references) {
  std::unordered_set<std::string> linkedIDs;
  for (const Document& id : fields::listOf(take, "referenceIds"))
    if (id.is_string()) linkedIDs.insert(id.get<std::string>());

  std::vector<std::string> result;
  if (kind == "character") result.push_back(fields::text(take, "role").value_or(""));
  for (const Document& name : fields::listOf(take, kind == "character" ? "silentCharacters" : "objectNames"))
    if (name.is_string()) result.push_back(name.get<std::string>());
  if (references.is_array())
    for (const Document& reference : references) {
      const std::string* id = fields::textRef(reference, "id");
      const std::string* name = fields::textRef(reference, "name");
      if (fields::textIs(reference, "kind", kind) && id && linkedIDs.count(*id) && name) result.push_back(*name);
    }
  return result;
}

std::optional<std::string> catalogName(std::string_view name, const std::vector<std::string>& catalog) {
  const std::string key = revisionNameKey(name);
  for (const std::string& entry : catalog)
    if (revisionNameKey(entry) == key) return entry;
  return std::nullopt;
}

std::vector<std::string> unique(const std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  for (const std::string& name : names)
    if (seen.insert(revisionNameKey(name)).second) kept.push_back(name);
  return kept;
}

}  // namespace vb::NativeScriptRevisions
