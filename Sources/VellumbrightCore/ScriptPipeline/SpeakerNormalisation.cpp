#include "VellumbrightCore/ScriptPipeline/SpeakerNormalisation.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::NativeScriptPlan {

namespace {

using platform::Regex;
using platform::Text;

const char* const voiceOver = "VOICE_OVER";
const char* const dialogue = "DIALOGUE";

// The name key with curly apostrophes made plain and no white space at all: a second chance
// for a name written together, or typed with another apostrophe.
std::string looseKey(const std::string& nameKey) {
  static const Regex curly("[\u2018\u2019]");
  static const Regex space("\\s");
  std::string key = nameKey;
  if (key.find("\xE2\x80") != std::string::npos) key = curly.replaceAll(key, std::string_view("'"));
  return space.replaceAll(key, std::string_view());
}

// The mode as the plan writes it, or none for a mode the table does not know.
const char* modeForm(const Document& take) {
  static const Regex separators("[\\s_+\\-]");
  static const std::unordered_map<std::string, const char*> forms = {
      {"VOICEOVER", voiceOver}, {"VO", voiceOver},         {"SILENTVO", voiceOver},   {"SILENTVOICEOVER", voiceOver},
      {"DIALOGUE", dialogue},   {"DIALOG", dialogue},      {"LIPSYNC", dialogue},     {"DIALOGUELIPSYNC", dialogue},
  };
  const std::string* mode = fields::textRef(take, "mode");
  if (!mode) return nullptr;
  auto found = forms.find(separators.replaceAll(Text::uppercased(*mode), std::string_view()));
  return found == forms.end() ? nullptr : found->second;
}

struct NameKeys {
  std::string key;
  std::string loose;
};

NameKeys keysOf(const Document& value) {
  NameKeys keys{NativeKeyframes::name(value), {}};
  keys.loose = looseKey(keys.key);
  return keys;
}

NameKeys keysOfEntry(const Document& entry) {
  const Document* name = fields::member(entry, "name");
  return keysOf(name ? *name : Document());
}

// Entries found by name key and by loose key; follows additions to the list it indexes.
class NameIndex {
 public:
  void add(const Document& entry, std::size_t position) {
    NameKeys keys = keysOfEntry(entry);
    byLoose_[keys.loose].push_back(position);
    byKey_[keys.key].push_back(position);
  }
  const std::vector<std::size_t>& byKey(const std::string& key) const { return find(byKey_, key); }
  const std::vector<std::size_t>& byLoose(const std::string& loose) const { return find(byLoose_, loose); }

 private:
  using Map = std::unordered_map<std::string, std::vector<std::size_t>>;
  static const std::vector<std::size_t>& find(const Map& map, const std::string& key) {
    static const std::vector<std::size_t> none;
    auto found = map.find(key);
    return found == map.end() ? none : found->second;
  }
  Map byKey_;
  Map byLoose_;
};

// The take speaks as `entry`: its role becomes the entry's name, or goes when it has none.
void speakAs(Document& take, const Document& entry) {
  if (const Document* name = fields::member(entry, "name")) take["role"] = *name;
  else take.erase("role");
}

bool blankText(const Document* value) {
  return !value || !value->is_string() || value->get_ref<const std::string&>().empty();
}

}  // namespace

void normalizeSpeakers(Document& plan, const Document& context) {
  if (!plan.is_object()) return;
  const Document* planCharacters = fields::member(plan, "characters");
  const Document* planShots = fields::member(plan, "shots");
  if (!fields::isEntryList(planCharacters) || !fields::isEntryList(planShots)) return;

  // Known objects: the plan's own, then those of earlier sections.
  std::vector<const Document*> objects;
  for (const Document* source : {static_cast<const Document*>(&plan), &context})
    for (const Document& object : fields::objectsOf(*source, "objects")) objects.push_back(&object);
  NameIndex knownObjects;
  for (std::size_t i = 0; i < objects.size(); ++i) knownObjects.add(*objects[i], i);
  const Document& known = fields::objectsOf(context, "characters");
  NameIndex knownCharacters;
  for (std::size_t i = 0; i < known.size(); ++i) knownCharacters.add(known[i], i);

  Document characters = *planCharacters;
  NameIndex cast;
  for (std::size_t i = 0; i < characters.size(); ++i) cast.add(characters[i], i);
  Document shots = *planShots;

  for (Document& take : shots) {
    if (const char* form = modeForm(take)) take["mode"] = form;

    const std::string* role = fields::textRef(take, "role");
    if (!role || Text::trimmed(*role, Text::TrimSet::whitespace).empty()) continue;
    const NameKeys keys = keysOf(take["role"]);

    const std::vector<std::size_t>* candidates = &cast.byKey(keys.key);
    if (candidates->empty()) candidates = &cast.byLoose(keys.loose);
    if (candidates->size() == 1) {
      speakAs(take, characters[candidates->front()]);
      continue;
    }
    if (!candidates->empty()) continue;  // ambiguous: left for validation to report

    if (!knownObjects.byLoose(keys.loose).empty()) continue;
    const std::vector<std::size_t>& earlier = knownCharacters.byLoose(keys.loose);
    if (earlier.size() == 1) {
      Document copy = known[earlier.front()];
      if (blankText(fields::member(copy, "description"))) copy["description"] = "Preserve the established chapter identity.";
      if (blankText(fields::member(copy, "voice"))) copy["voice"] = "Follow the original performance.";
      speakAs(take, copy);
      cast.add(copy, characters.size());
      characters.push_back(std::move(copy));
      continue;
    }
    if (!earlier.empty()) continue;

    if (fields::textIs(take, "mode", voiceOver) && keys.key == "narrator") {
      const std::string name = Text::trimmed(*role, Text::TrimSet::whitespace);
      Document narrator = {{"name", name}, {"description", "Off-screen narrator."}, {"voice", "Follow the original narration."}};
      take["role"] = name;
      cast.add(narrator, characters.size());
      characters.push_back(std::move(narrator));
    }
  }

  plan["characters"] = std::move(characters);
  plan["shots"] = std::move(shots);
}

}  // namespace vb::NativeScriptPlan
