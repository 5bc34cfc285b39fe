#pragma once
// Kept voice changes of recorded takes: the review of converted previews (keep or discard), the
// way back to a take's first recording, and whether a take's new voice still needs a render.
//
// The deciding and reverting operations renew the writer lease, change the chapter document in
// memory and save it once at the end against the revision they loaded, so a failure at any
// step leaves the library as it was.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// One converted preview of a voice job, as the review lists it.
struct NativeVoiceChange {
  std::string id;
  std::string jobID;
  std::string shotID;
  std::int64_t number = 0;
  std::string role;
  std::string status;  // "queued", "ready" (awaiting review), "failed", "accepted", "rejected"
  std::optional<std::string> error;
  std::optional<std::filesystem::path> original;   // the take audio that was converted, while it is there
  std::optional<std::filesystem::path> converted;  // the preview, while it is there
  bool timingAdjusted = false;

  bool operator==(const NativeVoiceChange&) const = default;
};

// The recording a take had before its kept voice changes, and when the earliest of them was kept.
struct NativeOriginalAudio {
  std::string clip;
  std::optional<std::string> replacedAt;

  bool operator==(const NativeOriginalAudio&) const = default;
};

// Every item of the chapter's voice jobs: newest job first, each job's takes in its order.
std::vector<NativeVoiceChange> voiceChanges(NativeEngine& engine, const std::string& chapterID);

// Keeps (`keep`) or discards the previews `itemIDs`, in that order. A kept preview becomes its
// take's audio: the take must be as it was when converted. Every failure leaves the chapter as
// it was; an empty list saves the chapter unchanged.
void decideVoiceChanges(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& itemIDs,
                        bool keep);

// How many of the character's takes (role compared as name keys) have a first recording to go
// back to; locked takes count.
std::int64_t revertibleVoiceTakes(NativeEngine& engine, const std::string& chapterID, const std::string& name);

// Puts the character's takes back on their first recordings and returns how many. Fails
// without writing when one of them is locked or its first recording is missing or unsafe.
std::int64_t revertVoice(NativeEngine& engine, const std::string& chapterID, const std::string& name);

// The take's first recording: following its kept conversion back through earlier kept ones.
// Nothing when the take plays no kept conversion, or its audio has changed since by other means.
std::optional<NativeOriginalAudio> originalAudio(const Document& chapter, const Document& take);

// originalAudio, only while that file is still in the chapter's media folder and safe. Never fails.
std::optional<NativeOriginalAudio> originalRecording(NativeEngine& engine, const std::string& chapterID,
                                                     const Document& chapter, const Document& take) noexcept;

// Puts `take` back on `original`. Its renditions made before the first kept conversion match
// that recording again; later ones (and undated ones) are marked as having stale audio.
void restoreOriginal(Document& take, const NativeOriginalAudio& original, Document& renders);

// Whether a take that plays a kept voice change still needs a render with its new voice: true
// when the take has a "voiceChange" record and no rendition of the chapter's "renderJobs" is a
// finished render of it made with that voice (same "shotId" as the take's "id", "status"
// "completed", a text "file", "staleAudio" not true). Never fails.
bool newVoiceNeedsRender(const Document& chapter, const Document& take);

}  // namespace vb
