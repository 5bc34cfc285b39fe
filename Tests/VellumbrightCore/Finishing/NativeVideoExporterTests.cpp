#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/FloatWave.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace {

using vb::NativeVideoExporter;

TEST(VideoExporterDecode, ReadsAWindowAsStereoFloatsPaddedWithSilence) {
  vb::test::TempDir dir;
  // Sample i holds i / 1024, exact in float.
  std::vector<float> mono(100);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i) / 1024.0f;
  vb::test::writeFloatWave(dir / "ramp.wav", mono, 48000, 1);
  std::vector<float> stereo;
  for (float sample : mono) {
    stereo.push_back(sample);
    stereo.push_back(-sample);
  }
  vb::test::writeFloatWave(dir / "stereo.wav", stereo);

  const auto whole = NativeVideoExporter::decode(dir / "stereo.wav", 0, 150, 48000);
  ASSERT_EQ(whole.size(), 300u) << "exactly two values a frame, zeros past the end";
  EXPECT_FLOAT_EQ(whole[2 * 10], 10 / 1024.0f);
  EXPECT_FLOAT_EQ(whole[2 * 10 + 1], -10 / 1024.0f);
  EXPECT_EQ(whole[2 * 120], 0.0f);

  // 40 frames in: 40 / 48,000 s.
  const auto later = NativeVideoExporter::decode(dir / "stereo.wav", 40.0 / 48000, 5, 48000);
  ASSERT_EQ(later.size(), 10u);
  EXPECT_FLOAT_EQ(later[0], 40 / 1024.0f);
  EXPECT_FLOAT_EQ(later[1], -40 / 1024.0f);

  const auto spread = NativeVideoExporter::decode(dir / "ramp.wav", 0, 100, 48000);
  ASSERT_EQ(spread.size(), 200u);
  EXPECT_FLOAT_EQ(spread[2 * 50], 50 / 1024.0f) << "a mono file plays at full level on both sides";
  EXPECT_FLOAT_EQ(spread[2 * 50 + 1], 50 / 1024.0f);

  EXPECT_TRUE(NativeVideoExporter::decode(dir / "stereo.wav", 0, 0, 48000).empty());
  EXPECT_TRUE(NativeVideoExporter::decode(dir / "stereo.wav", 0, -3, 48000).empty());
}

TEST(VideoExporterDecode, AWindowStartsAtItsFrameAndPastTheEndIsSilence) {
  vb::test::TempDir dir;
  // Three seconds of a stereo ramp: frame i holds i / 2^18 on the left, exact in float.
  std::vector<float> ramp;
  for (std::size_t i = 0; i < 144000; ++i) {
    ramp.push_back(static_cast<float>(i) / 262144.0f);
    ramp.push_back(-static_cast<float>(i) / 262144.0f);
  }
  vb::test::writeFloatWave(dir / "ramp.wav", ramp);

  const auto window = NativeVideoExporter::decode(dir / "ramp.wav", 1.5, 48000, 48000);
  ASSERT_EQ(window.size(), 96000u);
  EXPECT_EQ(window[0], 72000 / 262144.0f);
  EXPECT_EQ(window[1], -72000 / 262144.0f);
  EXPECT_EQ(window[95998], 119999 / 262144.0f);

  const auto past = NativeVideoExporter::decode(dir / "ramp.wav", 10.0, 4800, 48000);
  ASSERT_EQ(past.size(), 9600u);
  EXPECT_TRUE(std::all_of(past.begin(), past.end(), [](float sample) { return sample == 0.0f; }));
}

TEST(VideoExporterDecode, AFileWithoutSoundGivesNothingAndNonMediaFails) {
  vb::test::TempDir dir;
  const auto silentVideo = dir / "picture.mp4";
  vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=32x32:d=0.2",
                        "-c:v", "mpeg4", silentVideo.string()});
  EXPECT_TRUE(NativeVideoExporter::decode(silentVideo, 0, 4800, 48000).empty());

  vb::test::writeFile(dir / "list.wav", "#EXTM3U\nhttp://192.0.2.1/a.wav\n");
  EXPECT_THROW(NativeVideoExporter::decode(dir / "list.wav", 0, 10, 48000), vb::NativeFailure)
      << "playlists are never opened";
  EXPECT_THROW(NativeVideoExporter::decode(dir / "missing.wav", 0, 10, 48000), vb::NativeFailure);
}

}  // namespace
