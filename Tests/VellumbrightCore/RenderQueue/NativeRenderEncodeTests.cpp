#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Media.hpp"
#include "Platform/Media/TakeVideoEncoder.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"

namespace {

namespace fs = std::filesystem;
using vb::NativeRenderFinishing;

// Clips and takes made once for the suite: making them takes longer than the encodes.
class RenderEncode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Kept by pointer so that the folder goes when the suite ends, not when the program's static
    // objects are destroyed.
    media_ = new vb::test::TempDir;
    vb::test::makeRenderedClip(media("raw4.mp4"), 4.0);
    vb::test::makeRenderedClip(media("raw5.mp4"), 5.0);
    vb::test::makeRenderedClip(media("raw6.mp4"), 6.0);
    // The clip with sound of its own; raw5.mp4 serves below as a background without any.
    vb::test::makeRenderedClip(media("toned.mp4"), 4.0, 300);
    vb::test::speakTake(media("take.wav"));
    // A mono take sine that ends at 3 s, and a stereo background at another pitch that lasts.
    vb::test::writeFloatWave(media("take-sine.wav"), vb::test::sine(440, 3.0, 0.5f, 1), 48000, 1);
    vb::test::writeFloatWave(media("bed-sine.wav"), vb::test::sine(620, 6.0, 0.5f, 2), 48000, 2);
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  static fs::path media(const std::string& name) { return *media_ / name; }

  // GoogleTest builds a new fixture for each test, so this folder starts empty, which the checks
  // for leftover files rely on.
  vb::test::TempDir out;

 private:
  static vb::test::TempDir* media_;
};
vb::test::TempDir* RenderEncode::media_ = nullptr;

// Takes absolute values, so negative swings count too; no samples give 0.
float peakOf(const std::vector<float>& samples) {
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  return peak;
}

// Sorted because a directory is listed in no particular order. A temporary file left beside the
// output would show up here.
std::vector<fs::path> folderEntries(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST_F(RenderEncode, CutsOrHoldsThePictureToTheTakesExactLength) {
  struct Case {
    const char* raw;
    // The first frame that repeats the render's last one, or none.
    std::optional<std::size_t> heldFrom;
  };
  const std::vector<Case> cases = {
      {"raw4.mp4", 96},            // 4.0 s: frames from 4.0 s on hold the one at 3.958 s
      {"raw6.mp4", std::nullopt},  // 6.0 s: the last second is dropped
      {"raw5.mp4", std::nullopt},  // exactly 5.0 s: nothing repeats
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const fs::path output = out / (std::string("finished-") + c.raw);
    // The result says whether a background was mixed in, and none is given here.
    EXPECT_FALSE(NativeRenderFinishing::encode(media(c.raw), media("take.wav"), 5.0, std::nullopt, output, true));

    // A 600th of a second is far less than one frame; an unreadable duration becomes 0 and fails.
    EXPECT_NEAR(vb::platform::Media::duration(output).value_or(0), 5.0, 1.0 / 600);
    const nlohmann::json probe = vb::test::probeMedia(output);
    const auto video = vb::test::streamsOf(probe, "video");
    const auto audio = vb::test::streamsOf(probe, "audio");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("codec_name", ""), "h264");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].value("codec_name", ""), "aac");
    EXPECT_EQ(audio[0].value("channels", 0), 2);
    EXPECT_EQ(audio[0].value("sample_rate", ""), "48000");

    const auto frames = vb::test::greyFrames(output);
    // 5 s at 24 frames a second. raw4.mp4 brings 96 of them, numbers 0 to 95, so the 24 frames
    // from 96 to 119 must repeat number 95.
    ASSERT_EQ(frames.size(), 120u);
    for (std::size_t i = 1; i < frames.size(); ++i) {
      const double change = vb::test::frameDifference(frames[i - 1], frames[i]);
      // Held frames are compared with the last real one, not with their neighbour, so that a slow
      // drift would add up and be noticed.
      if (c.heldFrom && i >= *c.heldFrom) {
        EXPECT_LT(vb::test::frameDifference(frames[*c.heldFrom - 1], frames[i]), 0.05) << "frame " << i;
      } else {
        EXPECT_GT(change, 0.2) << "frame " << i << " repeats the one before";
      }
    }
  }
}

TEST_F(RenderEncode, ARotatedRenderIsShownAsItWas) {
  const fs::path rotated = out / "rotated.mp4";
  // The streams are copied, not encoded again, so the rotation is only a note to the player and
  // the stored picture is unturned.
  vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", media("raw4.mp4").string(), "-c", "copy",
                        "-metadata:s:v:0", "rotate=90", rotated.string()});
  const fs::path output = out / "finished.mp4";
  NativeRenderFinishing::encode(rotated, media("take.wav"), 5.0, std::nullopt, output, true);
  // Reads the angle from the video stream's side data; 0 means that none is noted.
  auto rotation = [](const fs::path& file) {
    const nlohmann::json probe = vb::test::probeMedia(file, "stream=codec_type:stream_side_data=rotation");
    for (const auto& stream : probe.value("streams", nlohmann::json::array())) {
      if (stream.value("codec_type", "") != "video") continue;
      for (const auto& data : stream.value("side_data_list", nlohmann::json::array())) {
        if (data.contains("rotation")) return data["rotation"].get<int>();
      }
    }
    return 0;
  };
  // Without this, two files that both lack a rotation would agree at 0 and prove nothing.
  ASSERT_NE(rotation(rotated), 0);
  EXPECT_EQ(rotation(output), rotation(rotated));
}

TEST_F(RenderEncode, AFailedOrStoppedEncodeKeepsTheOlderFinishedVideo) {
  const fs::path output = out / "render-j1.mp4";
  vb::test::writeFile(output, "the older finished video");
  std::stop_source stopped;
  // Requested before the encode begins, so the token is already stopped when it is handed over.
  stopped.request_stop();
  struct Case {
    const char* name;
    fs::path raw;
    double duration;
    double timeLimit;
    std::stop_token stop;
    std::optional<std::string> message;  // none: the cancellation error
  };
  // An infinite duration must be refused with the same words as a zero one, and a time limit of 0
  // s ends in the same error as a cancellation.
  const std::vector<Case> cases = {
      {"no picture", media("take.wav"), 5.0, 300, {}, "The rendered file has no video track."},
      {"no duration", media("raw4.mp4"), 0, 300, {}, "The take has no duration to finish."},
      {"endless duration", media("raw4.mp4"), INFINITY, 300, {}, "The take has no duration to finish."},
      {"time limit of 0 s", media("raw4.mp4"), 5.0, 0, {}, std::nullopt},
      {"cancelled", media("raw4.mp4"), 5.0, 300, stopped.get_token(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      NativeRenderFinishing::encode(c.raw, media("take.wav"), c.duration, std::nullopt, output, true, c.stop, c.timeLimit);
      ADD_FAILURE() << "the encode went through";
    } catch (const vb::NativeFailure& failure) {
      // A case that expects cancellation has no message, so any NativeFailure fails it here; the
      // handler below catches the opposite mix-up.
      EXPECT_EQ(std::optional<std::string>(failure.message), c.message);
    } catch (const vb::platform::TaskCancelled&) {
      EXPECT_FALSE(c.message.has_value()) << "cancelled";
    }
    EXPECT_EQ(vb::test::readFile(output), "the older finished video");
    // Just the older file: a failed encode may leave no partial output beside it.
    EXPECT_EQ(folderEntries(out.path()), std::vector<fs::path>{"render-j1.mp4"});
  }
}

TEST_F(RenderEncode, AStopRequestMidwayEndsTheEncodeWithoutATrace) {
  const fs::path output = out / "render-j1.mp4";
  vb::test::writeFile(output, "the older finished video");
  vb::platform::TakeVideoInputs inputs;
  inputs.raw = media("raw6.mp4");
  inputs.audio = media("take.wav");
  inputs.duration = 5.0;
  inputs.output = output;
  std::stop_source stop;
  std::vector<double> reported;
  inputs.progress = [&](double seconds) {
    reported.push_back(seconds);
    // The stop comes from inside the encoder's own progress report, so the encode is certain to be
    // under way. Of the 5 s to make, the last report must still lie below 2 s.
    if (seconds >= 1.0) stop.request_stop();
  };
  EXPECT_THROW(vb::platform::encodeTakeVideo(inputs, stop.get_token()), vb::platform::TaskCancelled);
  ASSERT_FALSE(reported.empty());
  EXPECT_LT(reported.back(), 2.0) << "stopped soon after the request";
  EXPECT_EQ(vb::test::readFile(output), "the older finished video");
  EXPECT_EQ(folderEntries(out.path()), std::vector<fs::path>{"render-j1.mp4"});
}

TEST_F(RenderEncode, LaysInTheTracksAskedForAtTheirLevels) {
  struct Case {
    const char* name;
    fs::path raw;
    fs::path audio;
    std::optional<fs::path> background;
    bool voice;
    bool mixed;
    bool hasSound;
  };
  // Without voice and background the file has no audio stream at all, not a silent one. A
  // background without sound counts as not mixed, though the voice is still there. In the last
  // case the take's file does not exist, which must not matter when the voice is off.
  const std::vector<Case> cases = {
      {"neither voice nor background", media("raw4.mp4"), media("take.wav"), std::nullopt, false, false, false},
      {"the render's own sound beneath", media("toned.mp4"), media("take.wav"), media("toned.mp4"), true, true, true},
      {"a background without sound", media("raw4.mp4"), media("take.wav"), media("raw5.mp4"), true, false, true},
      {"only the background", media("raw4.mp4"), media("missing.wav"), media("bed-sine.wav"), false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = out / "finished.mp4";
    // Every case writes to the same path, so from the second on the encode also has to replace a
    // finished file.
    EXPECT_EQ(NativeRenderFinishing::encode(c.raw, c.audio, 5.0, c.background, output, c.voice), c.mixed);
    EXPECT_EQ(vb::test::streamsOf(vb::test::probeMedia(output), "audio").size(), c.hasSound ? 1u : 0u);
    EXPECT_NEAR(vb::platform::Media::duration(output).value_or(0), 5.0, 1.0 / 600);
  }

  // A mono take sine of peak 0.5 at full level on both sides, a background of peak 0.5 at 0.6
  // beneath: 0.8 together, 0.3 once the 3-second take has ended.
  const fs::path output = out / "levels.mp4";
  EXPECT_TRUE(NativeRenderFinishing::encode(media("raw4.mp4"), media("take-sine.wav"), 5.0, media("bed-sine.wav"),
                                            output, true));
  // This window opens at 0.5 s, while both sounds play; the next opens at 3.5 s, after the take
  // has ended. As the pitches differ, their crests meet now and then, and the peak comes close to
  // the full sum 0.5 + 0.5 × 0.6 = 0.8.
  const std::vector<float> together = vb::NativeVideoExporter::decode(output, 0.5, 96000, 48000);
  const std::vector<float> after = vb::NativeVideoExporter::decode(output, 3.5, 48000, 48000);
  EXPECT_NEAR(peakOf(together), 0.8, 0.05);
  EXPECT_NEAR(peakOf(after), 0.3, 0.05);
  float leftMinusRight = 0;
  // Left and right alternate, so each step compares one pair. A take laid on one side only would
  // give a difference of about 0.5. Writing the bound as i + 1 also keeps an empty result from
  // underflowing.
  for (std::size_t i = 0; i + 1 < together.size(); i += 2) {
    leftMinusRight = std::max(leftMinusRight, std::fabs(together[i] - together[i + 1]));
  }
  EXPECT_LT(leftMinusRight, 0.05) << "the mono take plays alike on both sides";
}

// Encodes that stay inside until the test lets them go.
struct SlowEncoder {
  // Guards the four counters below; `changed` is signalled when an encode enters and when one is
  // released.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most = 0;
  int entered = 0;
  int released = 0;

  NativeRenderFinishing::Encoder encoder() {
    return [this](const fs::path&, const fs::path&, double, const std::optional<fs::path>&, const fs::path&, bool,
                  std::stop_token) {
      std::unique_lock lock(mutex);
      // Encodes are numbered as they enter and leave in that order: with three inside or past and
      // `released` at 1, only number 1 may go on.
      const int number = ++entered;
      most = std::max(most, ++inside);
      changed.notify_all();
      changed.wait(lock, [&] { return released >= number; });
      --inside;
      return true;
    };
  }
  // Has no time limit: it blocks for as long as fewer than `count` encodes have entered.
  void waitEntered(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
  // Releases are counted, so one given before its encode has entered is not lost.
  void releaseOne() {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  }
};

TEST(RenderFinishingGate, RunsTwoEncodesAtOnceAndFreesEverySlot) {
  // The gate is shared, not made for this test, so it must be idle first or the counts below would
  // be off.
  vb::NativeConcurrencyGate& gate = NativeRenderFinishing::encoders();
  ASSERT_EQ(gate.active(), 0);
  SlowEncoder slow;
  std::atomic<int> finished{0};
  // Declared after `slow` and `finished`, so the threads are joined before what they use is
  // destroyed.
  std::vector<std::jthread> calls;
  for (int i = 0; i < 3; ++i) {
    calls.emplace_back([&] {
      // The paths name no real files; the slow encoder ignores them.
      if (NativeRenderFinishing::finish("raw.mp4", "take.wav", 5, std::nullopt, "out.mp4", true, {}, slow.encoder())) ++finished;
    });
  }
  slow.waitEntered(2);
  EXPECT_EQ(gate.active(), 2);

  // A fourth caller gives up while it waits: the cancellation error, and no slot taken or freed.
  std::stop_source stop;
  bool cancelled = false;
  std::jthread waiter([&] {
    try {
      NativeRenderFinishing::finish("raw.mp4", "take.wav", 5, std::nullopt, "out.mp4", true, stop.get_token(),
                                    slow.encoder());
    } catch (const vb::platform::TaskCancelled&) {
      cancelled = true;
    }
  });
  // May come before or after the fourth caller starts to wait. Both slots stay taken until the
  // first release, so it ends in the cancellation error either way. `cancelled` can be a plain
  // bool because it is read after the join.
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(gate.active(), 2);
  {
    std::lock_guard lock(slow.mutex);
    EXPECT_EQ(slow.entered, 2) << "the third waits for a free slot";
  }

  // Lets number 1 out, and its slot admits the third encode. Two more releases bring the count to
  // 3, which frees numbers 2 and 3.
  slow.releaseOne();
  slow.waitEntered(3);
  slow.releaseOne();
  slow.releaseOne();
  // Destroying a jthread joins it, so all three calls have returned before the totals are read.
  calls.clear();
  EXPECT_EQ(finished, 3);
  // The highest number inside at once over the whole run, so a brief third would be seen even
  // after it had left.
  EXPECT_EQ(slow.most, 2);
  EXPECT_EQ(gate.active(), 0);

  // An encoder that throws passes its error on and gives its slot back.
  const NativeRenderFinishing::Encoder failing = [](const fs::path&, const fs::path&, double,
                                                    const std::optional<fs::path>&, const fs::path&, bool,
                                                    std::stop_token) -> bool { throw vb::NativeFailure("x"); };
  EXPECT_THROW(NativeRenderFinishing::finish("raw.mp4", "take.wav", 5, std::nullopt, "out.mp4", true, {}, failing),
               vb::NativeFailure);
  EXPECT_EQ(gate.active(), 0);
}

}  // namespace
