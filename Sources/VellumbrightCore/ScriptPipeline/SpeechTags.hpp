#pragma once
// The words of speech tags ("she said", "asked the woman") and the test of whether the words
// next to a speech verb name the take's speaker, somebody else, or a plain subject.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

// The speech tag of one dialogue take ("said John", "he asked quietly", "John said to Mary"):
// the first and last positions (inclusive) in `words` (the take's words as written) of the
// narrated attribution, or none. `speaker` is the take's speaker and `characters` the
// chapter's character names. A tag that names another character is no tag; a tag never starts
// with the take's first word, and one with a pronoun or "the …" subject must end the take.
std::optional<std::pair<std::size_t, std::size_t>> speechTag(const std::vector<std::string>& words,
                                                             const std::string& speaker,
                                                             const std::vector<std::string>& characters);

}  // namespace vb::NativeScriptPlan
