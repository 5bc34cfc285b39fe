#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Wait.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Finishing/ExportClipAudio.hpp"
#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace {

using namespace vb;
namespace fs = std::filesystem;

// A silent picture made by ffmpeg's sources: `source` is a lavfi description without duration.
void makePicture(const fs::path& file, const std::string& source, double seconds,
                 const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        source + ":rate=24:duration=" + std::to_string(seconds)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file.string()});
  test::runProgram(arguments);
}

// Output frame `index` of a film as 8-bit grey.
std::string frameAt(const fs::path& film, int index, int width, int height) {
  test::TempDir dir;
  const auto grey = dir / "frame.grey";
  test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", film.string(), "-vf",
                    "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                    "gray", grey.string()});
  const std::string bytes = test::readFile(grey);
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) << "frame " << index;
  return bytes;
}

int at(const std::string& frame, int width, int x, int y) {
  const std::size_t place = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
  return place < frame.size() ? static_cast<unsigned char>(frame[place]) : -1;
}

// The columns of row `y` brighter than mid-grey: first and last.
std::pair<int, int> brightSpan(const std::string& frame, int width, int y) {
  int first = -1, last = -1;
  for (int x = 0; x < width; ++x) {
    if (at(frame, width, x, y) > 128) {
      if (first < 0) first = x;
      last = x;
    }
  }
  return {first, last};
}

// Sound as interleaved stereo floats at 48 kHz, decoded by ffmpeg.
std::vector<float> soundOf(const fs::path& file) {
  test::TempDir dir;
  const auto raw = dir / "sound.f32";
  test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-f", "f32le", "-ac", "2", "-ar",
                    "48000", raw.string()});
  const std::string bytes = test::readFile(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The first frame whose left sample passes `level` in magnitude, or -1.
std::int64_t onset(const std::vector<float>& samples, float level) {
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (std::abs(samples[i]) > level) return static_cast<std::int64_t>(i / 2);
  }
  return -1;
}

class VideoExporter : public ::testing::Test {
 protected:
  VideoExporter() { fs::create_directories(work); }

  NativeExportClip clip(const fs::path& video, double duration, std::int64_t number, const fs::path& take = {}) const {
    NativeExportClip clip;
    clip.chapterID = "c";
    clip.chapter = "Ch";
    clip.shotID = "t" + std::to_string(number);
    clip.number = number;
    clip.video = video.string();
    clip.duration = duration;
    clip.sourceClip = (take.empty() ? silence() : take).string();
    return clip;
  }

  // Ten seconds of silence as a take's own sound.
  fs::path silence() const {
    const fs::path file = dir / "silence.wav";
    if (!fs::exists(file)) test::writeFloatWave(file, std::vector<float>(48000 * 2 * 10, 0.0f));
    return file;
  }

  NativeVideoExporter exporter(std::vector<NativeExportClip> clips, const std::string& aspect = "16:9") const {
    NativeVideoExporter exporter;
    exporter.clips = std::move(clips);
    exporter.aspect = aspect;
    exporter.audioSource = "original";
    exporter.title = "The Rider";
    exporter.work = work;
    return exporter;
  }

  test::TempDir dir;
  fs::path work = dir / "work";
};

TEST_F(VideoExporter, JoinsMixedClipsIntoOneLandscapeFilmWithTitleAndIndexFirst) {
  makePicture(dir / "wide.mp4", "testsrc=size=320x180", 5);
  makePicture(dir / "tall.mp4", "color=white:size=180x320", 4);
  // Landscape pixels shown turned a quarter turn (as ffmpeg shows a "rotate=90" tag: the stored
  // top left at the bottom left), with a white corner at the stored top left.
  makePicture(dir / "stored.mp4", "color=black:size=1280x720", 3, {"-vf", "drawbox=x=0:y=0:w=200:h=200:color=white:t=fill"});
  test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (dir / "stored.mp4").string(), "-c", "copy",
                    "-metadata:s:v:0", "rotate=90", (dir / "turned.mp4").string()});
  std::vector<NativeExportClip> clips = {clip(dir / "wide.mp4", 5, 1), clip(dir / "tall.mp4", 5, 2),
                                         clip(dir / "turned.mp4", 2, 3)};

  const NativeVideoExporter::Result result = exporter(clips).run({});
  EXPECT_EQ(result.file, work / "joined.mp4");
  // The soundtrack stays for the caller: float stereo at 48 kHz, as long as the film.
  const auto track = test::probeMedia(work / "soundtrack.caf",
                                      "stream=codec_type,codec_name,channels,sample_rate:format=format_name,duration");
  EXPECT_EQ(track["format"].value("format_name", ""), "caf");
  const auto sounds = test::streamsOf(track, "audio");
  ASSERT_EQ(sounds.size(), 1u);
  EXPECT_EQ(sounds[0].value("codec_name", ""), "pcm_f32le");
  EXPECT_EQ(sounds[0].value("channels", 0), 2);
  EXPECT_EQ(sounds[0].value("sample_rate", ""), "48000");
  EXPECT_NEAR(std::stod(track["format"].value("duration", "0")), 12.0, 0.001);

  const auto probe = test::probeMedia(result.file,
                                      "stream=codec_type,width,height,r_frame_rate,nb_frames:format=duration:format_tags=title");
  const auto videos = test::streamsOf(probe, "video");
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0].value("width", 0), 1280);
  EXPECT_EQ(videos[0].value("height", 0), 720);
  EXPECT_EQ(videos[0].value("r_frame_rate", ""), "24/1");
  EXPECT_EQ(videos[0].value("nb_frames", ""), "288");
  EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), 12.0, 0.03);
  EXPECT_EQ(probe["format"]["tags"].value("title", ""), "The Rider");
  const std::string bytes = test::readFile(result.file);
  ASSERT_NE(bytes.find("moov"), std::string::npos);
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));

  // The portrait clip, held on its last picture in its fifth second: 405 wide, centred.
  const std::string tall = frameAt(result.file, 5 * 24 + 4 * 24 + 12, 1280, 720);
  const auto [left, right] = brightSpan(tall, 1280, 360);
  EXPECT_NEAR(left, (1280 - 405) / 2, 2);
  EXPECT_NEAR(right - left + 1, 405, 2);
  EXPECT_LT(at(tall, 1280, 100, 360), 30);

  // The turned clip is upright: 405×720 centred, its marked corner now at the bottom left.
  const std::string turned = frameAt(result.file, 10 * 24 + 6, 1280, 720);
  EXPECT_GT(at(turned, 1280, 437 + 40, 680), 200);
  EXPECT_LT(at(turned, 1280, 437 + 40, 40), 50);
  EXPECT_LT(at(turned, 1280, 437 + 405 - 40, 680), 50);
  EXPECT_LT(at(turned, 1280, 437 + 405 - 40, 40), 50);
  EXPECT_LT(at(turned, 1280, 200, 360), 30);
}

TEST_F(VideoExporter, FrameSizeFollowsTheAspect) {
  makePicture(dir / "wide.mp4", "color=white:size=320x180", 1);
  struct Case {
    std::string aspect;
    int width, height;
  };
  for (const Case& c : std::vector<Case>{{"9:16", 720, 1280}, {"4:3", 1280, 720}, {"16:9", 1280, 720}}) {
    SCOPED_TRACE(c.aspect);
    const auto result = exporter({clip(dir / "wide.mp4", 1, 1)}, c.aspect).run({});
    const auto videos = test::streamsOf(test::probeMedia(result.file, "stream=codec_type,width,height"), "video");
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_EQ(videos[0].value("width", 0), c.width);
    EXPECT_EQ(videos[0].value("height", 0), c.height);
    if (c.aspect == "9:16") {
      // A landscape picture in a portrait frame: 720×405, centred, black above and below.
      const std::string frame = frameAt(result.file, 12, 720, 1280);
      EXPECT_GT(at(frame, 720, 360, 640), 200);
      EXPECT_LT(at(frame, 720, 360, 400), 30);
      EXPECT_GT(at(frame, 720, 360, 460), 200);
      EXPECT_LT(at(frame, 720, 360, 880), 30);
    }
  }
}

TEST_F(VideoExporter, NextClipStartsExactlyWhereThePreviousOneEnds) {
  makePicture(dir / "white.mp4", "color=white:size=320x180", 2);
  makePicture(dir / "black.mp4", "color=black:size=320x180", 2);
  test::writeFloatWave(dir / "tone.wav", test::sine(1000, 2, 0.5f, 2));
  const auto result =
      exporter({clip(dir / "white.mp4", 1.01, 1), clip(dir / "black.mp4", 1.0, 2, dir / "tone.wav")}).run({});

  EXPECT_GT(at(frameAt(result.file, 24, 1280, 720), 1280, 640, 360), 200);
  EXPECT_LT(at(frameAt(result.file, 25, 1280, 720), 1280, 640, 360), 30);
  // 1.010 s is frame 48,480 at 48 kHz (the tone's own first sample is zero): exactly there in
  // the soundtrack, within a millisecond in the film.
  const std::vector<float> soundtrack = soundOf(work / "soundtrack.caf");
  EXPECT_EQ(onset(soundtrack, 0.01f), 48481);
  EXPECT_EQ(onset(soundtrack, 0.0f), 48481);
  EXPECT_NEAR(static_cast<double>(onset(soundOf(result.file), 0.25f)), 48480.0, 48.0);
}

TEST_F(VideoExporter, RefusesClipsWithoutPictureAfterTheirEditPoint) {
  makePicture(dir / "short.mp4", "testsrc=size=320x180", 2);
  test::writeFloatWave(dir / "sound.wav", test::sine(440, 2, 0.5f, 2));
  struct Case {
    std::string name;
    fs::path video;
    double trim;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"trim at the end", dir / "short.mp4", 2.0, "Ch, take 4: the video is shorter than its edit point."},
      {"trim past the end", dir / "short.mp4", 3.5, "Ch, take 4: the video is shorter than its edit point."},
      {"sound only", dir / "sound.wav", 0, "Ch, take 4: the rendered file has no video track."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeExportClip bad = clip(c.video, 1, 4);
    bad.trimStart = c.trim;
    try {
      exporter({bad}).run({});
      ADD_FAILURE() << "exported";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, c.message);
    }
  }
}

struct Report {
  std::string message;
  std::int64_t finished;
  std::optional<double> fraction;
};

TEST_F(VideoExporter, ReportsEachClipThenTheJoinThenTheEncode) {
  makePicture(dir / "a.mp4", "testsrc=size=320x180", 1);
  std::vector<Report> reports;
  bool returned = false;
  auto progress = [&](const std::string& message, std::int64_t finished, std::optional<double> fraction) {
    EXPECT_FALSE(returned) << message;
    reports.push_back({message, finished, fraction});
  };
  exporter({clip(dir / "a.mp4", 1, 1), clip(dir / "a.mp4", 1, 2)}).run(progress);
  returned = true;
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0].message, "Preparing Ch, take 1 (1/2)\u2026");
  EXPECT_EQ(reports[0].finished, 0);
  EXPECT_FALSE(reports[0].fraction);
  EXPECT_EQ(reports[1].message, "Preparing Ch, take 2 (2/2)\u2026");
  EXPECT_EQ(reports[1].finished, 1);
  EXPECT_FALSE(reports[1].fraction);
  EXPECT_EQ(reports[2].message, "Joining video and audio into one MP4\u2026");
  EXPECT_EQ(reports[2].finished, 2);
  EXPECT_EQ(reports[2].fraction, 0.0);

  NativeExportClip effects = clip(dir / "a.mp4", 1, 3);
  effects.movieAudio = "effects";
  reports.clear();
  returned = false;
  exporter({effects, clip(dir / "a.mp4", 1, 4)}).run(progress);
  returned = true;
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, "Removing the voice from narration take 3 (1/2)\u2026");
  EXPECT_EQ(reports[1].message, "Preparing Ch, take 4 (2/2)\u2026");
}

TEST_F(VideoExporter, ReportsTheEncodeAtMostOnceASecond) {
  makePicture(dir / "a.mp4", "testsrc=size=320x180", 1);
  NativeVideoExporter joined = exporter({clip(dir / "a.mp4", 1, 1), clip(dir / "a.mp4", 1, 2)});
  // Half a second passes for every reading of the clock.
  double now = 100;
  joined.clock = [&] { return now += 0.5; };
  std::vector<Report> reports;
  joined.run([&](const std::string& message, std::int64_t finished, std::optional<double> fraction) {
    if (message.rfind("Encoding", 0) == 0) reports.push_back({message, finished, fraction});
  });
  // 48 frames, one reading each after the first: a report every other frame.
  ASSERT_GE(reports.size(), 20u);
  ASSERT_LE(reports.size(), 25u);
  double last = 0;
  for (const Report& report : reports) {
    SCOPED_TRACE(report.message);
    EXPECT_EQ(report.finished, 2);
    ASSERT_TRUE(report.fraction);
    EXPECT_GT(*report.fraction, last);
    EXPECT_LE(*report.fraction, 1.0);
    last = *report.fraction;
    EXPECT_EQ(report.message, "Encoding the joined MP4\u2026 " + std::to_string(static_cast<int>(*report.fraction * 100)) + "%");
  }
}

TEST_F(VideoExporter, CancellingDuringTheEncodeStopsIt) {
  makePicture(dir / "a.mp4", "testsrc=size=320x180", 2);
  NativeVideoExporter joined = exporter({clip(dir / "a.mp4", 2, 1)});
  double now = 0;
  joined.clock = [&] { return now += 1; };
  std::stop_source stop;
  int encoding = 0;
  EXPECT_THROW(joined.run(
                   [&](const std::string& message, std::int64_t, std::optional<double>) {
                     if (message.rfind("Encoding", 0) == 0 && ++encoding == 3) stop.request_stop();
                   },
                   stop.get_token()),
               platform::TaskCancelled);
  EXPECT_EQ(encoding, 3);
}

TEST_F(VideoExporter, StopsWhenCancelledBeforeTheNextClip) {
  makePicture(dir / "a.mp4", "testsrc=size=320x180", 1);
  std::stop_source stop;
  int reports = 0;
  auto progress = [&](const std::string&, std::int64_t, std::optional<double>) {
    if (++reports == 1) stop.request_stop();
  };
  EXPECT_THROW(exporter({clip(dir / "a.mp4", 1, 1), clip(dir / "a.mp4", 1, 2)}).run(progress, stop.get_token()),
               platform::TaskCancelled);
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(fs::exists(work / "joined.mp4"));
}

}  // namespace
