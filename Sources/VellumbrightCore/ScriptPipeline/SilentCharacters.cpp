#include "VellumbrightCore/ScriptPipeline/SilentCharacters.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/ScriptPipeline/CharacterEvidence.hpp"

namespace vb::NativeScriptPlan {

namespace {

using platform::Regex;
using platform::Text;

std::string nameKeyOf(const Document& entry) {
  const Document* name = fields::member(entry, "name");
  return name ? NativeKeyframes::name(*name) : std::string();
}

// One character of the cast and the pattern that finds its name as a whole word in evidence.
struct Mention {
  std::string key;
  std::optional<Regex> pattern;  // none for a blank name, which no text can mention
};

std::string evidence(const Document& take, bool storyOnly) {
  std::string joined;
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!joined.empty()) joined += '\n';
    joined += part;
  };
  for (const char* field : {"title", "text"})
    if (const std::string* value = fields::textRef(take, field)) add(*value);
  if (!storyOnly) {
    for (const char* field : {"visual", "continuity"})
      if (const std::string* value = fields::textRef(take, field)) add(*value);
    if (auto prompt = fields::text(take, "videoPrompt")) add(characterEvidencePrompt(prompt));
  }
  return NativeKeyframes::name(joined);
}

}  // namespace

void addMentionedSilentCharacters(const Document& characters, Document& shots,
                                  const std::optional<std::vector<std::size_t>>& indices, bool storyOnly) {
  if (!shots.is_array()) return;
  static const Regex firstPerson("\\b(i|me|my|myself|we|us|our|ours|ourselves)\\b", Regex::caseInsensitive);
  static const Regex narratorRole("^(narrator|voice[ -]?over|vo|narration)$", Regex::caseInsensitive);

  // Each pattern is compiled once per call, whatever the number of takes.
  std::vector<Mention> mentions;
  std::vector<const Document*> cast;
  if (characters.is_array()) {
    for (const Document& character : characters) {
      if (!character.is_object()) continue;
      Mention mention{nameKeyOf(character), std::nullopt};
      if (!mention.key.empty())
        mention.pattern.emplace("(^|[^\\p{L}\\p{N}_])" + Text::escapedPattern(mention.key) + "($|[^\\p{L}\\p{N}_])");
      mentions.push_back(std::move(mention));
      cast.push_back(&character);
    }
  }

  std::vector<std::size_t> all;
  if (!indices) {
    all.resize(shots.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  }
  for (std::size_t position : indices ? *indices : all) {
    if (position >= shots.size() || !shots[position].is_object()) continue;
    Document& take = shots[position];

    std::unordered_set<std::string> silent;
    if (const Document* present = fields::member(take, "silentCharacters");
        present && present->is_array() &&
        std::all_of(present->begin(), present->end(), [](const Document& name) { return name.is_string(); })) {
      for (const Document& name : *present) silent.insert(NativeKeyframes::name(name));
    }

    const std::string found = evidence(take, storyOnly);
    for (const Mention& mention : mentions)
      if (mention.pattern && mention.pattern->search(found)) silent.insert(mention.key);

    const std::string role = fields::text(take, "role").value_or("");
    if (fields::textIs(take, "mode", "VOICE_OVER") && firstPerson.search(fields::text(take, "text").value_or("")) &&
        !narratorRole.matchesWhole(role)) {
      // The one telling a first-person story is in it.
      silent.insert(NativeKeyframes::name(role));
    }
    if (fields::textIs(take, "mode", "DIALOGUE")) silent.erase(NativeKeyframes::name(role));

    Document names = Document::array();
    for (std::size_t i = 0; i < cast.size(); ++i) {
      const Document* name = fields::member(*cast[i], "name");
      if (name && name->is_string() && silent.count(mentions[i].key)) names.push_back(*name);
    }
    take["silentCharacters"] = std::move(names);
  }
}

void reconcileCharacters(Document& chapter, const Document& characters) {
  if (!chapter.is_object()) return;
  std::unordered_map<std::string, const Document*> present;
  for (const Document& character : fields::objectsOf(chapter, "characters"))
    present.emplace(nameKeyOf(character), &character);  // the first of a key counts

  Document cast = Document::array();
  if (characters.is_array()) {
    for (const Document& given : characters) {
      Document entry = given;
      if (entry.is_object()) {
        auto found = present.find(nameKeyOf(entry));
        const std::string* voice = found == present.end() ? nullptr : fields::textRef(*found->second, "elevenLabsVoiceId");
        entry["elevenLabsVoiceId"] = voice ? *voice : std::string();
      }
      cast.push_back(std::move(entry));
    }
  }

  std::unordered_map<std::string, const Document*> byKey;
  for (const Document& entry : cast)
    if (entry.is_object()) byKey.emplace(nameKeyOf(entry), &entry);

  // Entries that are not records stay as they are rather than taking the chapter's other
  // pictures with them.
  Document references = fields::listOf(chapter, "references");
  for (Document& reference : references) {
    if (!fields::textIs(reference, "kind", "character")) continue;
    auto found = byKey.find(nameKeyOf(reference));
    if (found == byKey.end()) continue;
    for (const char* field : {"name", "description"}) {
      if (const Document* value = fields::member(*found->second, field)) reference[field] = *value;
      else reference.erase(field);
    }
  }
  chapter["characters"] = std::move(cast);
  chapter["references"] = std::move(references);
}

}  // namespace vb::NativeScriptPlan
