#include "VellumbrightCore/ScriptPipeline/SpeechTags.hpp"

#include <algorithm>
#include <string_view>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"

namespace vb::NativeScriptPlan {

namespace {

bool beginsWith(std::string_view text, std::string_view word) { return text.substr(0, word.size()) == word; }

// A take's word as tags compare it: lower case, punctuation and symbols trimmed off both ends.
std::string comparisonForm(const std::string& word) {
  static const platform::Regex edges(R"(^[\p{P}\p{S}]+|[\p{P}\p{S}]+$)");
  return edges.replaceAll(platform::Text::lowercased(word), "");
}

// "quietly", "softly": a manner word that belongs to the tag before it.
bool isAdverb(const std::string& word) {
  return word.size() >= 2 && word.compare(word.size() - 2, 2, "ly") == 0 && platform::Text::graphemeCount(word) >= 4;
}

bool isPronoun(const std::string& word) { return speakerPronouns().count(word) > 0; }

bool isFirstPerson(const std::string& word) {
  const std::vector<std::string>& firstPerson = firstPersonWords();
  return std::find(firstPerson.begin(), firstPerson.end(), word) != firstPerson.end();
}

bool standsAt(const std::vector<std::string>& name, const std::vector<std::string>& words, std::size_t at) {
  return name.size() <= words.size() - at && std::equal(name.begin(), name.end(), words.begin() + static_cast<std::ptrdiff_t>(at));
}

std::string joined(const std::vector<std::string>& name) {
  std::string text;
  for (const std::string& part : name) text += (text.empty() ? "" : " ") + part;
  return text;
}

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

std::optional<std::pair<std::size_t, std::size_t>> speechTag(const std::vector<std::string>& takeWords,
                                                             const std::string& speaker,
                                                             const std::vector<std::string>& characters) {
  SpeechTagSubject test;
  test.speaker = NativeKeyframes::name(speaker);
  for (const std::string& word : takeWords) test.words.push_back(comparisonForm(word));
  for (const std::string& character : characters) {
    const std::string key = NativeKeyframes::name(character);
    if (key.empty()) continue;
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= key.size()) {
      const std::size_t space = std::min(key.find(' ', from), key.size());
      parts.push_back(key.substr(from, space - from));
      from = space + 1;
    }
    test.names.push_back(std::move(parts));
  }
  const std::vector<std::string>& words = test.words;
  const std::size_t n = words.size();

  // "to Mary", "to him": the one addressed belongs to the tag too.
  auto addressee = [&](std::size_t e) {
    if (e + 2 < n && words[e + 1] == "to" &&
        (test.subject(static_cast<std::ptrdiff_t>(e + 2), true) ||
         std::set<std::string, std::less<>>{"him", "her", "them", "me", "us"}.count(words[e + 2])))
      return e + 2;
    return e;
  };

  for (std::size_t v = 0; v < n; ++v) {
    if (!speechVerbs().count(words[v])) continue;

    // "said John", "asked the woman".
    if (v > 0) {
      const std::optional<int> s = test.subject(static_cast<std::ptrdiff_t>(v + 1), false);
      if (s && *s >= 1) {
        std::size_t e = v + static_cast<std::size_t>(*s);
        if (e + 1 < n && isAdverb(words[e + 1])) ++e;
        e = addressee(e);
        if (!isPronoun(words[v + 1]) && words[v + 1] != "the") return std::make_pair(v, e);
        if (e == n - 1) return std::make_pair(v, e);
      }
    }

    // "John said", "he asked", "the woman said": only where the tag ends the take.
    for (std::size_t d = 1; d <= 3; ++d) {
      if (v < d + 1) continue;  // never from the take's first word
      const std::size_t k = v - d;
      bool accepted = false;
      bool decided = false;
      for (const std::vector<std::string>& name : test.names) {
        if (standsAt(name, words, k)) {
          accepted = (joined(name) == test.speaker || beginsWith(test.speaker, name.front())) && name.size() == d;
          decided = true;
          break;
        }
        if (words[k] == name.front()) {
          accepted = d == 1 && beginsWith(test.speaker, name.front());
          decided = true;
          break;
        }
      }
      if (!decided) {
        if (isPronoun(words[k]) || isFirstPerson(words[k])) accepted = d == 1;
        else if (words[k] == "the" && k + 1 < n && !speechVerbs().count(words[k + 1])) accepted = d == 2;
      }
      if (!accepted) continue;
      std::size_t e = v;
      if (v + 1 < n && isAdverb(words[v + 1])) e = v + 1;
      e = addressee(e);
      if (e == n - 1) return std::make_pair(k, e);
    }
  }
  return std::nullopt;
}

}  // namespace vb::NativeScriptPlan
