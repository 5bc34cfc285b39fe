#pragma once
// Chapter recordings as 16-bit PCM: decoding block by block, WAV files, the script pipeline's
// transcription chunks and one clip per take. A namespace of operations; nothing is kept
// between calls. Everything runs synchronously on the calling (worker) thread.
//
// Chunks and clips are made again from the recording when lost, so each is written under a
// temporary name and renamed into place without a flush to the disk per file: a failure leaves
// the old file or the new one, never a partial one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vb::NativeChapterAudio {

// One decoded block: interleaved signed 16-bit little-endian samples, frame after frame.
struct PCM {
  std::string data;
  std::int64_t sampleRate = 0;
  std::int64_t channels = 0;

  // The block's length; 0 when the rate or the channel count is 0.
  double seconds() const;
};

using Chunk = std::function<void(PCM block)>;

// Decodes every audio stream of the recording, mixed into one, and hands it to `chunk` in
// blocks of `blockSeconds` (the last may be shorter), or as one block at the end when
// `blockSeconds` is absent (then even an empty recording gives one call). `sampleRate` and
// `channels`, when given, resample and remix; otherwise the recording's own stay.
// Fails with NativeFailure "The chapter recording has no audio track.", "Vellumbright cannot
// decode this recording." (with ": " and the reason when decoding cannot start) or "Audio
// decoding failed: " + reason + "."; passes the open failure and `chunk`'s failures on
// unchanged; platform::TaskCancelled when `stop` is requested. A `blockSeconds` that is not
// finite, not positive or too short for one frame is std::invalid_argument.
void decode(const std::filesystem::path& recording, std::optional<std::int64_t> sampleRate,
            std::optional<std::int64_t> channels, std::optional<double> blockSeconds, const Chunk& chunk,
            std::stop_token stop = {});

// A complete WAV file: the canonical 44-byte header for 16-bit PCM, then the samples.
// Fails with NativeFailure "The audio is too long for a WAV file." when a header field would
// not hold the value (never wraps).
std::string wav(const PCM& pcm);
// The 44-byte header alone, for `dataBytes` bytes of samples; fails as `wav` does.
std::string wavHeader(std::int64_t dataBytes, std::int64_t sampleRate, std::int64_t channels);

// Fills `folder` with 600-second 16 kHz mono chunks "000.wav", "001.wav", … of the recording,
// after removing the chunks of an earlier run (regular files named three or more digits +
// ".wav"; nothing else in the folder is touched). Returns each file with its length.
struct ChunkFile {
  std::filesystem::path file;
  double seconds = 0;
};
std::vector<ChunkFile> transcriptionChunks(const std::filesystem::path& recording, const std::filesystem::path& folder,
                                           std::stop_token stop = {});

// One clip to cut: seconds from the start of the recording, and the WAV file to write (its
// folder must exist), made with permissions `mode` (owner-only for private files).
struct ClipRequest {
  double start = 0;
  double end = 0;
  std::filesystem::path destination;
  unsigned mode = 0644;
};

// Told the number of clips written so far after each one.
using ClipProgress = std::function<void(std::int64_t written)>;

// Cuts every clip in one pass over the recording, at its own rate and channel count. Clips are
// written in order of start (equal starts in the given order), each as soon as the recording
// has passed its end; time before the recording's start and after its end is silence. Every
// request is checked before anything is written ("A clip's start or end time is not valid.").
// Fails as `decode` does, and with "Could not extract audio for these takes." when the
// recording yields no audio at all; clips written before a failure stay.
void cutClips(const std::filesystem::path& recording, const std::vector<ClipRequest>& requests,
              const ClipProgress& progress = {}, std::stop_token stop = {});

}  // namespace vb::NativeChapterAudio
