#include "VellumbrightCore/ScriptPipeline/SpeechTags.hpp"

#include <algorithm>
#include <string_view>

namespace vb::NativeScriptPlan {

namespace {

bool beginsWith(std::string_view text, std::string_view word) { return text.substr(0, word.size()) == word; }

}  // namespace

const std::set<std::string, std::less<>>& speechVerbs() {
  static const std::set<std::string, std::less<>> verbs = {
      "said",     "says",      "asked",    "asks",      "replied",   "replies",  "answered",    "whispered",
      "shouted",  "cried",     "called",   "muttered",  "murmured",  "added",    "continued",   "yelled",
      "screamed", "snapped",   "exclaimed", "demanded", "insisted",  "repeated", "began",       "explained",
      "agreed",   "admitted",  "protested", "sighed",   "growled",   "hissed",   "breathed",    "stammered",
      "pleaded",  "begged",    "warned",   "announced", "declared",  "laughed",  "sobbed",      "gasped",
      "groaned",  "interrupted", "observed", "remarked", "suggested", "told",    "urged"};
  return verbs;
}

const std::set<std::string, std::less<>>& speakerPronouns() {
  static const std::set<std::string, std::less<>> pronouns = {"he", "she", "they"};
  return pronouns;
}

const std::vector<std::string>& firstPersonWords() {
  static const std::vector<std::string> words = {"i", "we"};
  return words;
}

std::optional<int> SpeechTagSubject::subject(std::ptrdiff_t position, bool allowFirstPerson) const {
  if (position < 0 || static_cast<std::size_t>(position) >= words.size()) return std::nullopt;
  const auto at = static_cast<std::size_t>(position);
  const std::string& word = words[at];

  for (const std::vector<std::string>& name : names) {
    if (name.empty()) continue;
    if (name.size() <= words.size() - at && std::equal(name.begin(), name.end(), words.begin() + position)) {
      std::string joined = name.front();
      for (std::size_t i = 1; i < name.size(); ++i) joined += ' ' + name[i];
      if (joined == speaker || beginsWith(speaker, name.front())) return static_cast<int>(name.size());
      return -1;
    }
    if (word == name.front()) return beginsWith(speaker, name.front()) ? 1 : -1;
  }

  if (speakerPronouns().count(word)) return 1;
  const std::vector<std::string>& firstPerson = firstPersonWords();
  if (allowFirstPerson && std::find(firstPerson.begin(), firstPerson.end(), word) != firstPerson.end()) return 1;
  if (word == "the" && at + 1 < words.size() && !speechVerbs().count(words[at + 1])) return 2;
  return std::nullopt;
}

}  // namespace vb::NativeScriptPlan
