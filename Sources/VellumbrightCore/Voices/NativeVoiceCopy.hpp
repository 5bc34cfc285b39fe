#pragma once
// Reusing voices between chapters: the same characters come back chapter after chapter, so a
// character can take the voice of a character of another chapter, or a whole cast the voices of
// the characters with the same names there. A voice is copied by reference (its ID and details
// on the character record), with where it came from; nothing is sent to ElevenLabs.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vb {

class NativeEngine;

// Another chapter with at least one character that has a voice.
struct NativeVoiceSource {
  struct Voice {
    std::string character;  // the stored name
    std::string voiceID;
    std::string voiceName;
    bool operator==(const Voice&) const = default;
  };

  std::string id;
  std::string chapter;
  std::string book;
  bool sameBook = false;
  std::vector<Voice> voices;  // in the chapter's character order

  bool operator==(const NativeVoiceSource&) const = default;
};

// What a whole-cast copy would do; every target character is in exactly one of the two lists,
// in the target's character order.
struct NativeVoiceCopyPlan {
  struct Match {
    std::string name;  // the target character's stored name
    std::string previousVoiceID;
    std::string voiceID;
    std::string voiceName;
    bool operator==(const Match&) const = default;
  };

  std::vector<Match> matches;
  std::vector<std::pair<std::string, std::string>> skipped;  // name and reason

  bool operator==(const NativeVoiceCopyPlan&) const = default;
};

// The other chapters with voiced characters: the asked chapter's book first, then by chapter
// name as the chapter list sorts it. A chapter that can't be read is left out.
std::vector<NativeVoiceSource> voiceSources(NativeEngine& engine, const std::string& chapterID);

// Which characters of `chapterID` would take which voice from `sourceChapterID`, and why the
// others would not. Characters match by name key. Reads only.
NativeVoiceCopyPlan voiceCopyPlan(NativeEngine& engine, const std::string& chapterID,
                                  const std::string& sourceChapterID, bool overwrite);

// Carries the plan out, computed afresh, without another engine operation in between; returns
// how many characters received a voice. Each character is saved on its own, so a failure keeps
// the copies made before it.
std::int64_t copyVoices(NativeEngine& engine, const std::string& chapterID, const std::string& sourceChapterID,
                        bool overwrite);

// Gives the character `name` the voice of `sourceName` in `sourceChapterID`, recording where it
// came from, and the source's voice traits when it has none of its own. Writes nothing on failure.
void inheritVoice(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                  const std::string& sourceChapterID, const std::string& sourceName);

}  // namespace vb
