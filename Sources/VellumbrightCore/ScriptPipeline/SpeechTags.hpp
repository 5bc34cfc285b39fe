#pragma once
// The words of speech tags ("she said", "asked the woman") and the test of whether the words
// next to a speech verb name the take's speaker, somebody else, or a plain subject.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vb::NativeScriptPlan {

// Verbs of saying, lower case.
const std::set<std::string, std::less<>>& speechVerbs();
// Subjects that stand for whoever speaks: "he", "she", "they".
const std::set<std::string, std::less<>>& speakerPronouns();
// "i" and "we": the speaker only where a first-person subject is allowed.
const std::vector<std::string>& firstPersonWords();

// The subject test over one speech tag's prepared words, shared by every question about it.
struct SpeechTagSubject {
  // The passage's words in order, each lower-cased, punctuation and symbols trimmed off.
  std::vector<std::string> words;
  // Each character of the plan as the words of its name key.
  std::vector<std::vector<std::string>> names;
  // The name key of the take's speaker.
  std::string speaker;

  // Whether a subject starts at word `position`: the number of words it spans when it stands
  // for the speaker (a pronoun always does), -1 when it names another character, none when no
  // subject starts there. The first character whose name (or first name word) stands at the
  // position decides.
  std::optional<int> subject(std::ptrdiff_t position, bool allowFirstPerson) const;
};

}  // namespace vb::NativeScriptPlan
