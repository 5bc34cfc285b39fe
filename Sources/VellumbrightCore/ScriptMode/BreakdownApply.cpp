#include "VellumbrightCore/ScriptMode/BreakdownApply.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/ScriptMode/ScriptText.hpp"

namespace vb::NativeScriptMode {
namespace {

using platform::Text;

using fields::valueOf;

// Names match when they are equal trimmed and lower-cased; nothing else is normalised.
std::string nameKey(const std::string& name) { return Text::lowercased(Text::trimmed(name)); }

// A name from the answer: trimmed, cut to 120 characters.
std::string answerName(const Document& entry) { return clean(valueOf(entry, "name"), 120); }

bool emptyText(const Document& entry, const char* key) {
  const std::string* value = fields::textRef(entry, key);
  return !value || value->empty();
}

}  // namespace

std::vector<std::size_t> sectionOfCues(const Document& cues, const std::vector<std::string>& sections) {
  std::vector<std::vector<std::string>> sectionWords;
  sectionWords.reserve(sections.size());
  for (const std::string& section : sections) sectionWords.push_back(comparable(section));
  std::vector<std::size_t> result;
  std::size_t current = 0;
  if (!cues.is_array()) return result;
  for (const Document& cue : cues) {
    const std::vector<std::string> words = comparable(fields::text(cue, "text").value_or(""));
    for (std::size_t s = current; s < sectionWords.size(); ++s) {
      if (appears(words, sectionWords[s])) {
        current = s;
        break;
      }
    }
    result.push_back(current);
  }
  return result;
}

void apply(const Document& answer, Document& chapter, const std::vector<std::size_t>& cueIndexes) {
  if (!chapter.is_object()) chapter = Document::object();
  Document record = valueOf(chapter, "scriptMode");
  if (!record.is_object()) record = Document::object();
  Document cues = fields::objectsOf(record, "cues");
  Document scenes = fields::objectsOf(record, "scenes");
  const std::size_t base = scenes.size();

  std::size_t sceneCount = 0;
  for (const Document& scene : fields::objectsOf(answer, "scenes")) {
    scenes.push_back({{"heading", clean(valueOf(scene, "heading"), 300)},
                      {"environment", clean(valueOf(scene, "environment"), 2000)},
                      {"look", clean(valueOf(scene, "look"), 2000)},
                      {"sound", clean(valueOf(scene, "sound"), 2000)}});
    ++sceneCount;
  }
  if (sceneCount == 0) {
    scenes.push_back({{"heading", ""}, {"environment", ""}, {"look", ""}, {"sound", ""}});
    sceneCount = 1;
  }

  Document characters = fields::objectsOf(chapter, "characters");
  for (const Document& entry : fields::objectsOf(answer, "characters")) {
    const std::string name = answerName(entry);
    if (name.empty()) continue;
    const std::string description = clean(valueOf(entry, "description"), 4000);
    const std::string voice = clean(valueOf(entry, "voice"), 500);
    const std::string key = nameKey(name);
    auto match = std::find_if(characters.begin(), characters.end(), [&](const Document& character) {
      const std::string* stored = fields::textRef(character, "name");
      return stored && nameKey(*stored) == key;
    });
    if (match == characters.end()) {
      characters.push_back({{"name", name}, {"description", description}, {"voice", voice}});
      continue;
    }
    if (emptyText(*match, "description")) (*match)["description"] = description;
    if (emptyText(*match, "voice")) (*match)["voice"] = voice;
  }

  Document objects = fields::objectsOf(chapter, "objects");
  for (const Document& entry : fields::objectsOf(answer, "objects")) {
    const std::string name = answerName(entry);
    if (name.empty()) continue;
    const std::string key = nameKey(name);
    const bool known = std::any_of(objects.begin(), objects.end(), [&](const Document& object) {
      const std::string* stored = fields::textRef(object, "name");
      return stored && nameKey(*stored) == key;
    });
    if (!known) objects.push_back({{"name", name}, {"description", clean(valueOf(entry, "description"), 4000)}});
  }

  std::vector<std::string> speakers;
  for (const Document& character : characters)
    if (const std::string* name = fields::textRef(character, "name")) speakers.push_back(*name);

  const std::set<std::size_t> section(cueIndexes.begin(), cueIndexes.end());
  const long long last = static_cast<long long>(sceneCount) - 1;
  std::set<std::size_t> handled;
  for (const Document& line : fields::objectsOf(answer, "lines")) {
    const std::optional<long long> index = fields::integral(line, "index");
    if (!index || *index < 0) continue;
    const auto position = static_cast<std::size_t>(*index);
    if (!section.contains(position) || position >= cues.size()) continue;
    handled.insert(position);
    Document& cue = cues[position];

    const std::string character = clean(valueOf(line, "character"), 120);
    if (Text::lowercased(character).find("narrator") != std::string::npos) {
      cue["speaker"] = "Narrator";
    } else {
      const std::string key = nameKey(character);
      auto speaker = std::find_if(speakers.begin(), speakers.end(), [&](const std::string& name) { return nameKey(name) == key; });
      if (speaker != speakers.end()) cue["speaker"] = *speaker;
    }

    const long long scene = fields::integral(line, "scene").value_or(0);
    cue["scene"] = static_cast<long long>(base) + (last == 0 ? 0 : std::clamp(scene, 0LL, last));
    cue["action"] = clean(valueOf(line, "action"), 2000);
    cue["camera"] = clean(valueOf(line, "camera"), 800);
    cue["sound"] = clean(valueOf(line, "sound"), 800);
  }
  for (std::size_t index : cueIndexes)
    if (!handled.contains(index) && index < cues.size()) cues[index]["scene"] = static_cast<long long>(scenes.size()) - 1;

  if (emptyText(record, "style")) record["style"] = clean(valueOf(answer, "style"), 4000);

  record["scenes"] = std::move(scenes);
  record["cues"] = std::move(cues);
  chapter["scriptMode"] = std::move(record);
  chapter["characters"] = std::move(characters);
  chapter["objects"] = std::move(objects);
}

}  // namespace vb::NativeScriptMode
