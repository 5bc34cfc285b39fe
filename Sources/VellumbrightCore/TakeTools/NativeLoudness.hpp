#pragma once
// How loud a recording is, hop by hop (5 ms), and where in it a cut between two takes lands in
// a pause of the speaker instead of inside a word. The curve is a plain value; measuring a file
// is the only step that touches the disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct NativeLoudness {
  // Seconds each value stands for, whatever the sample rate was.
  static constexpr double hop = 0.005;

  // A quiet run: from `start` up to, not including, `end` (seconds).
  struct Gap {
    double start = 0;
    double end = 0;
    bool operator==(const Gap&) const = default;
  };

  // Mean squares of 16-bit audio, gathered hop by hop while a recording is decoded.
  class Squares {
   public:
    // Frames per hop are the rate over 200 (at least 1); at least one channel.
    Squares(std::int64_t sampleRate, std::int64_t channels);
    // One block of interleaved little-endian signed 16-bit samples; a partial frame at the end is
    // dropped, and an unfinished hop carries over to the next block.
    void add(std::string_view block);
    // The curve's values: each hop's root of the mean of its own and its neighbours' mean squares.
    std::vector<float> finish();

   private:
    std::int64_t framesPerHop_ = 1;
    std::int64_t channels_ = 1;
    std::vector<double> means_;
    double total_ = 0;
    std::int64_t count_ = 0;
  };

  // Time of the first value on the caller's time line.
  double start = 0;
  // One level per hop, in 16-bit sample units.
  std::vector<float> values;

  bool operator==(const NativeLoudness&) const = default;

  // start + index × hop.
  double time(std::int64_t index) const;
  // The level (dB) below which hops within 1.5 s of `around` count as silence; none without
  // enough hops or contrast there.
  std::optional<float> silenceLevel(double around) const;
  // Quiet runs (every hop below `below` dB) overlapping `from`…`to`, whole even where they
  // reach beyond it, at least `shortest` seconds long, in time order.
  std::vector<Gap> gaps(double from, double to, float below, double shortest) const;
  // The middle of the quietest run near `near` within `from`…`to`, or `near` clamped into the
  // range when nothing there is clearly quiet.
  double quietest(double near, double from, double to) const;
  // Where to cut near `near` within `from`…`to`: late in a nearby pause when there is one, else
  // the quietest point.
  double cut(double near, double from, double to) const;

 private:
  std::int64_t index(double seconds) const;
};

namespace NativeChapterAudio {

// The curve of a whole recording (start 0), measured at 16 kHz mono in one decode. Fails as
// decoding does; platform::TaskCancelled when `stop` is requested.
NativeLoudness loudness(const std::filesystem::path& recording, std::stop_token stop = {});

// Moves every boundary two neighbouring takes share (the first's "end" within 1 ms of the
// second's "start") to a pause near it, at least 0.3 s inside both takes, rounded to whole
// milliseconds; both takes get the new time. Takes without numeric times keep theirs. Does
// nothing for fewer than two takes or an empty curve.
void placeCuts(std::vector<Document>& takes, const NativeLoudness& curve);

}  // namespace NativeChapterAudio

}  // namespace vb
