// The stage video composition, on media made with ffmpeg and espeak-ng and read back with ffprobe.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Media.hpp"
#include "Platform/WorkFolder.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using platform::Media;

// Each file is made the first time a test asks for it: every test runs in a process of its own.
struct CompositionMedia {
  // A published stage video with its own sound: 15 s of 1080p H.264 and an AAC tone.
  fs::path long15() const {
    return made("stage-15.mp4", [](const fs::path& file) {
      test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=teal:size=1920x1080:rate=24:duration=15", "-f", "lavfi", "-i",
                        "sine=frequency=300:duration=15", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                        "yuv420p", "-c:a", "aac", file.string()});
    });
  }
  fs::path short3() const {
    return made("stage-3.mp4", [](const fs::path& file) { test::makeRenderedClip(file, 3); });
  }
  // The take's recording, 4.7 s, and a 20 s one; a 20 s AAC clip.
  fs::path speech47() const { return padded("take-4.7.wav", "4.7"); }
  fs::path speech20() const { return padded("take-20.wav", "20"); }
  fs::path aac20() const {
    return made("take-20.m4a", [this](const fs::path& file) {
      test::runProgram(
          {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", speech20().string(), "-c:a", "aac", file.string()});
    });
  }

 private:
  fs::path made(const std::string& name, const std::function<void(const fs::path&)>& make) const {
    const fs::path file = dir / name;
    if (!fs::exists(file)) make(file);
    return file;
  }
  fs::path padded(const std::string& name, const std::string& seconds) const {
    return made(name, [this, seconds](const fs::path& file) {
      const fs::path spoken = made("spoken.wav", [](const fs::path& out) {
        test::speakTake(out, "The rider came over the hill at dawn, and the town woke.");
      });
      test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", spoken.string(), "-af", "apad", "-t", seconds,
                        "-c:a", "pcm_s16le", file.string()});
    });
  }
  test::TempDir dir;
};

const CompositionMedia& media() {
  static const CompositionMedia made;
  return made;
}

struct Stream {
  std::string type;
  std::string codec;
  double duration = 0;
};

std::vector<Stream> streams(const fs::path& file) {
  const auto probe = test::probeMedia(file, "stream=codec_type,codec_name,duration");
  std::vector<Stream> all;
  for (const auto& stream : probe["streams"]) {
    all.push_back({stream.value("codec_type", ""), stream.value("codec_name", ""),
                   std::stod(stream.value("duration", "0"))});
  }
  return all;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> all;
  for (const auto& entry : fs::directory_iterator(folder)) all.push_back(entry.path());
  return all;
}

TEST(StageVideoComposition, TheTakesSoundGoesUnderThePictureCutAtTheShorter) {
  const auto& m = media();
  struct Case {
    const char* name;
    fs::path video;
    fs::path audio;
    double videoSeconds;
    double audioAtLeast;
    double audioAtMost;
  };
  // An AAC frame is 1024 samples at 22,050 Hz.
  const double aacFrame = 1024.0 / 22050.0;
  const std::vector<Case> cases = {
      {"a short recording under a long video", m.long15(), m.speech47(), 15.0, 4.695, 4.705},
      {"a long recording cut to the sample", m.short3(), m.speech20(), 3.0, 2.995, 3.0 + 1e-3},
      {"a long AAC clip cut at a packet", m.short3(), m.aac20(), 3.0, 3.0 - aacFrame, 3.0 + aacFrame + 1e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    const Media::StageVideo made = Media::composeStageVideo(c.video, c.audio, folder.path());
    ASSERT_TRUE(made.composed);
    EXPECT_TRUE(made.withAudio);
    EXPECT_EQ(made.file.parent_path(), folder.path());
    EXPECT_EQ(made.file.extension(), ".mov");
    EXPECT_EQ(filesIn(folder.path()), std::vector<fs::path>{made.file});
    const auto found = streams(made.file);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].type, "video");
    EXPECT_EQ(found[0].codec, "h264");
    EXPECT_NEAR(found[0].duration, c.videoSeconds, 0.05);
    // Only the take's sound: the video's own AAC tone is gone.
    EXPECT_EQ(found[1].type, "audio");
    EXPECT_EQ(found[1].codec, std::string(c.audio.extension() == ".wav" ? "pcm_s16le" : "aac"));
    EXPECT_GE(found[1].duration, c.audioAtLeast);
    EXPECT_LE(found[1].duration, c.audioAtMost);
  }
}

TEST(StageVideoComposition, WhatFailsFallsBackToSomethingThatPlays) {
  const auto& m = media();
  test::TempDir folder;
  {
    SCOPED_TRACE("no audio: the video itself");
    const auto made = Media::composeStageVideo(m.short3(), std::nullopt, folder.path());
    EXPECT_EQ(made.file, m.short3());
    EXPECT_FALSE(made.composed);
  }
  {
    SCOPED_TRACE("a video path without a video stream: that path itself");
    const auto made = Media::composeStageVideo(m.speech47(), m.speech20(), folder.path());
    EXPECT_EQ(made.file, m.speech47());
    EXPECT_FALSE(made.composed);
  }
  {
    SCOPED_TRACE("a video path that is no media at all");
    const fs::path text = folder / "notes.mp4";
    test::writeFile(text, "not a movie");
    const auto made = Media::composeStageVideo(text, m.speech47(), folder.path());
    EXPECT_EQ(made.file, text);
    fs::remove(text);
  }
  EXPECT_TRUE(filesIn(folder.path()).empty());
  for (const fs::path& soundless : {m.short3(), folder / "missing.wav"}) {
    SCOPED_TRACE("an audio path without sound: the picture alone, " + soundless.filename().string());
    const auto made = Media::composeStageVideo(m.short3(), soundless, folder.path());
    ASSERT_TRUE(made.composed);
    EXPECT_FALSE(made.withAudio);
    const auto found = streams(made.file);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, "video");
    EXPECT_NEAR(found[0].duration, 3.0, 0.05);
    fs::remove(made.file);
  }
  {
    SCOPED_TRACE("a folder that cannot be written: the plain video, and nothing left behind");
    const fs::path locked = folder / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const auto made = Media::composeStageVideo(m.short3(), m.speech47(), locked);
    if (::geteuid() != 0) {
      EXPECT_EQ(made.file, m.short3());
      EXPECT_FALSE(made.composed);
    }
    fs::permissions(locked, fs::perms::owner_all);
    if (!made.composed) {
      EXPECT_TRUE(filesIn(locked).empty());
    }
  }
}

}  // namespace
}  // namespace vb
