#pragma once
// How far a chapter's production has come, stage by stage (story, cast pictures, voices,
// keyframes, videos, export), for the production guide.
#include <cstdint>
#include <string>

namespace vb {

class NativeEngine;

struct NativeProductionProgress {
  std::int64_t takes = 0;
  std::int64_t visibleCharacters = 0;     // cast members some take shows
  std::int64_t charactersWithImages = 0;  // of those, the ones with a character picture
  std::int64_t linkedObjects = 0;         // objects some take names
  std::int64_t objectsWithImages = 0;
  std::int64_t speakingCharacters = 0;    // cast members who speak in some take, in any mode
  std::int64_t charactersWithVoices = 0;  // of those, the ones with a voice assigned
  std::int64_t storyboards = 0;
  std::int64_t takesWithKeyframes = 0;
  std::int64_t takesWithVideo = 0;
  std::int64_t exports = 0;  // finished video exports of the chapter

  bool hasStory() const { return takes > 0; }
  bool voicesReady() const { return takes > 0 && charactersWithVoices >= speakingCharacters; }
  bool castReady() const {
    return takes > 0 && charactersWithImages >= visibleCharacters && objectsWithImages >= linkedObjects;
  }
  bool keyframesReady() const { return takes > 0 && takesWithKeyframes >= takes; }
  bool videoReady() const { return takes > 0 && takesWithVideo >= takes; }
  bool exported() const { return exports > 0; }

  bool operator==(const NativeProductionProgress&) const = default;
};

// Counts from the chapter document and the library's export records; only reads. Fails only
// when the chapter cannot be loaded ("Chapter not found.", ...); export records that cannot be
// read count as none.
NativeProductionProgress productionProgress(NativeEngine& engine, const std::string& chapterID);

}  // namespace vb
