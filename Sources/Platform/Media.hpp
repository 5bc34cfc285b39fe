#pragma once
// Audio and video services over the FFmpeg libraries.
#include <filesystem>
#include <optional>

#include "Platform/Bitmap.hpp"
#include "Platform/Media/MediaInput.hpp"

namespace vb::platform {

struct Media {
  // The playable duration of a media file in seconds, as its container reports it; none when
  // FFmpeg cannot determine one (a stream without timing). The file is opened as
  // `openMediaInput` opens it, so only plain files of the formats the audio reader decodes are
  // read. Throws MediaFormatRefused for any other format and std::runtime_error naming the file
  // when it cannot be opened as media.
  static std::optional<double> duration(const std::filesystem::path& file);
  // The same, given up after `timeLimitSeconds` on the monotonic clock: some files keep FFmpeg
  // searching their streams for a minute or more. A file not read in time throws
  // std::runtime_error naming it.
  static std::optional<double> duration(const std::filesystem::path& file, double timeLimitSeconds);

  // What a take's stage video plays as: `file` is `video` itself, or a composition written into
  // the folder given (`composed`), which the caller deletes once it is done with it.
  struct StageVideo {
    std::filesystem::path file;
    bool composed = false;
    bool withAudio = false;
  };
  // The picture of `video` with the sound of `audio` under it, both from time zero, as one MOV
  // file in `folder`: the first video stream copied whole and the first audio stream copied from
  // its start up to the shorter of the two durations (to the sample for PCM, else to the packet
  // that reaches it; the video is never cut to the audio). The video file's own sound is dropped.
  // Never throws: without `audio` it answers `video`; when the video side fails (no video
  // stream, no duration, nothing written) it answers `video` too, so the picture plays with its
  // own sound; when the audio side fails it answers the video stream alone. Written under a
  // temporary name and moved into place, so a failure leaves no file. Blocks: call it off the
  // main thread.
  // The picture of `video` that shows at `seconds` (the last frame starting at or before it; the
  // first frame for earlier, negative or non-finite times), scaled to fit `maxSide` on its
  // longer side (never enlarged), as sRGB RGBA (4 bands). The file is opened as
  // `openMediaInput` opens it. Throws MediaFormatRefused for any other format and
  // std::runtime_error naming the file when it has no picture to decode. Blocks: call it off the
  // main thread.
  static Bitmap frameAt(const std::filesystem::path& video, double seconds, int maxSide = 1280);

  static StageVideo composeStageVideo(const std::filesystem::path& video, const std::optional<std::filesystem::path>& audio,
                                      const std::filesystem::path& folder);
};

}  // namespace vb::platform
