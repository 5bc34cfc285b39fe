#include "VellumbrightCore/ScriptPipeline/SceneLinks.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::NativeScriptPlan {

namespace {

struct LinkField {
  const char* field;
  const char* catalog;
  const char* word;
  const char* other;
};

constexpr LinkField linkFields[] = {
    {"silentCharacters", "characters", "character", "objects"},
    {"objectNames", "objects", "object", "characters"},
};

const char* const defaultVoice = "Follow the original performance.";

// The name key with no white space left in it: a second chance for names written together.
std::string compact(const std::string& key) {
  const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out;
    out.reserve(key.size());
    for (char c : key)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out += c;
    return out;
  }
  static const platform::Regex whitespace("[\\p{Z}\\t\\n\\r\\x{0B}\\f\\x{85}\\x{2028}\\x{2029}]+");
  return whitespace.replaceAll(key, std::string_view());
}

// Name keys of one call: a plan repeats the same few names in thousands of takes, and each
// key costs a normalisation, a trim and a regular expression.
class KeyCache {
 public:
  const std::string& operator()(const std::string& text) {
    auto it = keys_.find(text);
    if (it == keys_.end()) it = keys_.emplace(text, NativeKeyframes::name(text)).first;
    return it->second;
  }
  std::string operator()(const Document& value) {
    return value.is_string() ? (*this)(value.get_ref<const std::string&>()) : std::string();
  }

 private:
  std::unordered_map<std::string, std::string> keys_;
};

std::string nameKeyOf(const Document& entry, KeyCache& key) {
  const Document* name = fields::member(entry, "name");
  return name ? key(*name) : std::string();
}

// A catalog's entries found by name key and by compact key.
struct CatalogIndex {
  std::unordered_map<std::string, std::vector<std::size_t>> byKey;
  std::unordered_map<std::string, std::vector<std::size_t>> byCompact;

  void add(const Document& entry, std::size_t position, KeyCache& keys) {
    std::string key = nameKeyOf(entry, keys);
    byCompact[compact(key)].push_back(position);
    byKey[std::move(key)].push_back(position);
  }
  CatalogIndex(const Document& catalog, KeyCache& keys) {
    for (std::size_t i = 0; i < catalog.size(); ++i) add(catalog[i], i, keys);
  }
  static const std::vector<std::size_t>* lookup(const std::unordered_map<std::string, std::vector<std::size_t>>& map,
                                                const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }
};

std::string label(const Document& take, std::size_t position) {
  const Document* number = fields::member(take, "number");
  std::string text = "Take " + (number && number->is_number_integer() ? number->dump() : std::to_string(position + 1));
  const Document* first = fields::member(take, "firstWord");
  if (first && first->is_number_integer()) text += " (starting at transcript word " + first->dump() + ")";
  return text;
}

}  // namespace

void validateSceneLinks(const Document& characters, const Document& objects, const Document& shots) {
  const Document empty = Document::array();
  const Document& characterList = characters.is_array() ? characters : empty;
  const Document& objectList = objects.is_array() ? objects : empty;

  KeyCache key;
  if (objectList.size() > 200) throw NativeFailure("Provide up to 200 named objects with descriptions.");
  for (const Document& object : objectList) {
    const std::string name = fields::text(object, "name").value_or("");
    const Document* description = fields::member(object, "description");
    if (platform::Text::trimmed(name, platform::Text::TrimSet::whitespace).empty() ||
        platform::Text::graphemeCount(name) > 200 || !description || !description->is_string() ||
        platform::Text::graphemeCount(description->get_ref<const std::string&>()) > 4000)
      throw NativeFailure("Provide up to 200 named objects with descriptions.");
  }

  std::unordered_set<std::string> objectKeys;
  for (const Document& object : objectList)
    if (!objectKeys.insert(nameKeyOf(object, key)).second) throw NativeFailure("Object names must be unique.");
  std::unordered_set<std::string> characterKeys;
  for (const Document& character : characterList) characterKeys.insert(nameKeyOf(character, key));
  for (const std::string& key : objectKeys)
    if (characterKeys.count(key)) throw NativeFailure("Objects must be separate from characters.");

  if (!shots.is_array()) return;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const Document& take = shots[i];
    std::unordered_set<std::string> silentKeys;
    for (const LinkField& link : linkFields) {
      const Document* names = fields::member(take, link.field);
      if (!names) continue;
      if (!names->is_array())
        throw NativeFailure(label(take, i) + ": Invalid " + link.field + " in scene links; expected a list of names.");
      const std::unordered_set<std::string>& catalog = link.catalog == std::string_view("characters") ? characterKeys
                                                                                                      : objectKeys;
      std::vector<std::string> keys;
      std::string missing;
      for (const Document& element : *names) {
        std::string elementKey = key(element);
        if (!element.is_string() || !catalog.count(elementKey)) {
          if (!missing.empty()) missing += ", ";
          missing += jsonForm(&element);
        }
        keys.push_back(std::move(elementKey));
      }
      if (!missing.empty())
        throw NativeFailure(label(take, i) + ": Invalid " + link.field + " in scene links; names missing from the " +
                            link.word + " catalog: " + missing + ".");
      std::unordered_set<std::string> seen(keys.begin(), keys.end());
      if (seen.size() != keys.size())
        throw NativeFailure(label(take, i) + ": Invalid " + link.field + " in scene links; duplicate names.");
      if (link.field == std::string_view("silentCharacters")) silentKeys = std::move(seen);
    }
    if (fields::textIs(take, "mode", "DIALOGUE") && !silentKeys.empty() &&
        silentKeys.count(key(fields::text(take, "role").value_or(""))))
      throw NativeFailure("A speaking character cannot also be a silent appearance in the same take.");
  }
}

void normalizeSceneLinks(Document& plan, const Document& context) {
  if (!plan.is_object()) return;
  Document* characters = nullptr;
  Document* shots = nullptr;
  if (auto it = plan.find("characters"); it != plan.end() && fields::isEntryList(&*it)) characters = &*it;
  if (auto it = plan.find("shots"); it != plan.end() && fields::isEntryList(&*it)) shots = &*it;
  if (!characters || !shots) return;

  // Each catalog is read, extended and written back whole; its index follows every addition.
  struct Catalog {
    Document entries;
    std::optional<CatalogIndex> index;
    bool used = false;
  };
  KeyCache keys;
  Catalog catalogs[2];
  catalogs[0].entries = *characters;
  if (auto it = plan.find("objects"); it != plan.end() && it->is_array()) catalogs[1].entries = *it;
  else catalogs[1].entries = Document::array();
  for (Catalog& catalog : catalogs) catalog.index.emplace(catalog.entries, keys);

  std::optional<CatalogIndex> known[2];
  auto knownIndex = [&](int which) -> const Document& {
    static const Document empty = Document::array();
    const Document* list = fields::member(context, linkFields[which].catalog);
    if (!list || !list->is_array()) return empty;
    if (!known[which]) known[which].emplace(*list, keys);
    return *list;
  };

  for (Document& take : *shots) {
    for (int which = 0; which < 2; ++which) {
      const LinkField& link = linkFields[which];
      auto field = take.find(link.field);
      if (field == take.end() || !field->is_array()) continue;
      Catalog& catalog = catalogs[which];
      Catalog& other = catalogs[1 - which];
      catalog.used = true;

      Document links = Document::array();
      std::unordered_set<std::string> present;
      for (const Document& element : *field) {
        if (!element.is_string()) {
          links.push_back(element);
          continue;
        }
        const std::string& s = element.get_ref<const std::string&>();
        const std::string key = keys(s);
        const std::string compactKey = compact(key);
        std::string result = s;
        const std::vector<std::size_t>* matches = CatalogIndex::lookup(catalog.index->byKey, key);
        if (!matches) matches = CatalogIndex::lookup(catalog.index->byCompact, compactKey);
        if (matches && matches->size() == 1) {
          const Document* name = fields::member(catalog.entries[matches->front()], "name");
          if (name && name->is_string()) result = name->get<std::string>();
        } else if (!matches) {
          const Document& knownList = knownIndex(which);
          const std::vector<std::size_t>* found =
              known[which] ? CatalogIndex::lookup(known[which]->byCompact, compactKey) : nullptr;
          if (found && found->size() == 1) {
            Document entry = knownList[found->front()];
            const std::string entryCompact = compact(nameKeyOf(entry, keys));
            if (!CatalogIndex::lookup(other.index->byCompact, entryCompact)) {
              if (which == 0 && entry.is_object()) {
                const Document* voice = fields::member(entry, "voice");
                if (!voice || !voice->is_string() || voice->get_ref<const std::string&>().empty())
                  entry["voice"] = defaultVoice;
              }
              const Document* name = fields::member(entry, "name");
              if (name && name->is_string()) result = name->get<std::string>();
              catalog.index->add(entry, catalog.entries.size(), keys);
              catalog.entries.push_back(std::move(entry));
            }
          }
        }
        if (present.insert(result).second) links.push_back(std::move(result));
      }

      if (which == 0 && fields::textIs(take, "mode", "DIALOGUE")) {
        const std::string speaker = keys(fields::text(take, "role").value_or(""));
        Document kept = Document::array();
        for (Document& element : links) {
          if (keys(element) != speaker) kept.push_back(std::move(element));
        }
        links = std::move(kept);
      }
      *field = std::move(links);
    }
  }

  plan["characters"] = std::move(catalogs[0].entries);
  if (catalogs[1].used) plan["objects"] = std::move(catalogs[1].entries);
}

}  // namespace vb::NativeScriptPlan
