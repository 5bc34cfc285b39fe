#pragma once
// Speech made longer or shorter without changing its pitch, offline: the whole file is decoded
// into memory once (so its exact length is known before anything is stretched), then run
// through a time-stretch at the asked tempo and handed out as mono 32-bit float blocks.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "Platform/Media/AudioReader.hpp"

namespace vb::platform {

class SpeechStretch {
 public:
  // Opens `file` as a local file with exactly the demuxer `demuxer` names ("mp3" or "wav") and
  // decodes its first audio stream. Throws MediaFormatRefused, std::runtime_error naming the file
  // when it cannot be opened, AudioDecodeFailure when its audio cannot be decoded, and
  // TaskCancelled when `stop` is requested.
  SpeechStretch(const std::filesystem::path& file, const std::string& demuxer, std::stop_token stop = {});
  ~SpeechStretch();
  SpeechStretch(const SpeechStretch&) = delete;
  SpeechStretch& operator=(const SpeechStretch&) = delete;

  // Samples per channel that decoding gave (not the container's estimate), and their rate.
  std::int64_t frames() const;
  int sampleRate() const;
  // frames() ÷ sampleRate(); 0 for a file without samples.
  double seconds() const;

  // Receives at most the asked block of samples; returns false to stop early.
  using Block = std::function<bool(const float* samples, std::size_t frames)>;

  // Plays the decoded sound at `tempo` (2 halves its length; the pitch stays), mixed to one
  // channel at `rate`, in blocks of at most `blockFrames` frames, until the sound ends or `block`
  // returns false. May be called once. Throws AudioDecodeFailure when the stretch cannot be set
  // up or fails, and std::invalid_argument for a tempo, rate or block size that is not positive.
  void render(double tempo, int rate, std::size_t blockFrames, const Block& block);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vb::platform
