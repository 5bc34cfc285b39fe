#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Media/PaddedWav.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/WaveFile.hpp"

namespace vb::platform {
namespace {

void ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  test::runProgram(command);
}

TEST(PaddedWav, KeepsTheRateAndChannelsOfAnyRecording) {
  test::TempDir dir;
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=1.5", "-ac", "2", "-c:a", "aac",
          (dir / "voice.m4a").string()});
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=22050:duration=1", "-ac", "1",
          (dir / "voice.mp3").string()});
  struct Case {
    std::string file;
    int rate;
    int channels;
  };
  for (const Case& item : std::vector<Case>{{"voice.m4a", 44100, 2}, {"voice.mp3", 22050, 1}}) {
    SCOPED_TRACE(item.file);
    const auto out = dir / (item.file + ".wav");
    writePaddedWav(dir / item.file, 4, out);
    const test::Wave wave = test::readWave(test::readFile(out));
    EXPECT_EQ(wave.format, 1);
    EXPECT_EQ(wave.rate, item.rate);
    EXPECT_EQ(wave.channels, item.channels);
    EXPECT_EQ(wave.bits, 16);
    ASSERT_EQ(wave.samples.size(), static_cast<std::size_t>(4 * item.rate * item.channels));
    // Sound at the start, silence for the last second and more.
    EXPECT_TRUE(std::any_of(wave.samples.begin(), wave.samples.begin() + item.rate, [](auto s) { return s != 0; }));
    EXPECT_TRUE(std::all_of(wave.samples.end() - 2 * item.rate * item.channels, wave.samples.end(),
                            [](auto s) { return s == 0; }));
    struct stat status {};
    ASSERT_EQ(::stat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
}

TEST(PaddedWav, LengthsThatPadNothing) {
  test::TempDir dir;
  ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=8000:duration=0.5", "-ac", "1", "-c:a", "pcm_s16le",
          (dir / "in.wav").string()});
  int index = 0;
  for (double seconds : {0.0, -3.0, 0.25, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(seconds);
    const auto out = dir / ("out" + std::to_string(index++) + ".wav");
    writePaddedWav(dir / "in.wav", seconds, out);
    EXPECT_EQ(test::readWave(test::readFile(out)).samples.size(), 4000u);
  }
}

TEST(PaddedWav, NeverWritesThroughSomethingAlreadyThere) {
  test::TempDir dir;
  ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=8000:duration=0.5", "-ac", "1", "-c:a", "pcm_s16le",
          (dir / "in.wav").string()});
  test::writeFile(dir / "victim", "keep me");
  std::filesystem::create_symlink(dir / "victim", dir / "link.wav");
  test::writeFile(dir / "taken.wav", "already here");
  EXPECT_THROW(writePaddedWav(dir / "in.wav", 1, dir / "link.wav"), std::runtime_error);
  EXPECT_THROW(writePaddedWav(dir / "in.wav", 1, dir / "taken.wav"), std::runtime_error);
  EXPECT_EQ(test::readFile(dir / "victim"), "keep me");
  EXPECT_EQ(test::readFile(dir / "taken.wav"), "already here");
}

TEST(PaddedWav, RefusesALengthNoWavFileCanHoldAndLeavesNothing) {
  test::TempDir dir;
  ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=0.1", "-ac", "2", "-c:a", "pcm_s16le",
          (dir / "in.wav").string()});
  for (double seconds : {100000.0, 1e30, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(seconds);
    EXPECT_THROW(writePaddedWav(dir / "in.wav", seconds, dir / "out.wav"), WavTooLong);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
  }
}

}  // namespace
}  // namespace vb::platform
