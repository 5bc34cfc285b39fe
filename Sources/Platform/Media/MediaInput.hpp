#pragma once
// The one way media files are opened for FFmpeg's demuxers. Only plain files are read: no
// protocol but "file", and only the demuxers of the recording and media formats the library
// stores (WAV, MP3, raw AAC, MP4/M4A/MOV, Ogg, FLAC, Matroska/WebM, CAF). A file is recognised by its
// contents, so this list, not the name, decides what FFmpeg may parse: a playlist or a concat
// script named "rec.wav" is refused before any reference inside it is followed.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

struct AVFormatContext;
struct AVChannelLayout;
struct AVIOInterruptCB;

namespace vb::platform {

// The file is of a format no reader here accepts (a playlist, a concat script, an image, ...).
struct MediaFormatRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MediaInputCloser {
  void operator()(AVFormatContext* input) const;
};
using MediaInput = std::unique_ptr<AVFormatContext, MediaInputCloser>;

// The file opened with its header read (stream information not yet looked for). Throws
// MediaFormatRefused for a format outside the list, and std::runtime_error for a file that
// cannot be opened as media; both name the file.
MediaInput openMediaInput(const std::filesystem::path& file);
// The same, with every read of the file asking `interrupt` whether to give up (a time limit or a
// cancellation): a read it stops fails with FFmpeg's AVERROR_EXIT.
MediaInput openMediaInput(const std::filesystem::path& file, const AVIOInterruptCB& interrupt);

// The file opened with exactly the demuxer named (one of the list above, "mp3" or "wav" for a
// file whose extension says which), with no probing of its contents. Fails as above.
MediaInput openMediaInput(const std::filesystem::path& file, const std::string& demuxer);

// FFmpeg's own sentence for an error code.
std::string mediaErrorText(int code);
// FFmpeg's name of a channel layout ("mono", "stereo", ...).
std::string channelLayoutText(const AVChannelLayout& layout);

}  // namespace vb::platform
