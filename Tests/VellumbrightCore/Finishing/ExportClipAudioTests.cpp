#include "VellumbrightCore/Finishing/ExportClipAudio.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/FloatWave.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Finishing/RenderCompletion.hpp"
#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace {

using namespace vb;
namespace fs = std::filesystem;

// `seconds` of stereo at 48,000 Hz: `left`/`right` before `switchAt` seconds, `laterLeft`/`laterRight` after.
void marker(const fs::path& path, double seconds, float left, float right, double switchAt = 1e9, float laterLeft = 0,
            float laterRight = 0) {
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  const auto change = static_cast<std::size_t>(std::min(seconds, switchAt) * 48000);
  std::vector<float> samples;
  samples.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    samples.push_back(i < change ? left : laterLeft);
    samples.push_back(i < change ? right : laterRight);
  }
  test::writeFloatWave(path, samples);
}

void constant(const fs::path& path, double seconds, float level) { marker(path, seconds, level, level); }

// Tools that never reach a real Demucs: a test that expects a separation gives its own.
ExportAudioTools noDemucs() {
  ExportAudioTools tools;
  tools.locate = [] { return std::optional<NativeDemucs>(); };
  tools.separate = [](const fs::path&, const fs::path&, const std::optional<NativeDemucs>&, std::stop_token) -> fs::path {
    ADD_FAILURE() << "separated";
    throw NativeFailure("no separation here");
  };
  tools.effectsAudio = [](const fs::path&, double, std::stop_token) {
    ADD_FAILURE() << "music removed";
    return NativeVideoExporter::VoiceFree::failed("no music removal here.");
  };
  return tools;
}

class ExportClipAudio : public ::testing::Test {
 protected:
  ExportClipAudio() {
    constant(dir / "video.wav", 1, 0.4f);
    constant(dir / "take.wav", 1, 0.2f);
    marker(dir / "fx.wav", 1, 0.2f, 0.1f);
    constant(dir / "raw.wav", 1, 0.6f);
    constant(dir / "raw.novocals.wav", 1, 0.3f);
  }

  NativeExportClip clip() const {
    NativeExportClip clip;
    clip.chapterID = "c";
    clip.chapter = "Ch";
    clip.shotID = "t2";
    clip.number = 2;
    clip.video = (dir / "video.wav").string();
    clip.rawVideo = (dir / "raw.wav").string();
    clip.sourceClip = (dir / "take.wav").string();
    clip.effects = (dir / "fx.wav").string();
    clip.duration = 0.5;
    clip.effectsVolume = 0.5;
    clip.dialogueVolume = 1.0;
    return clip;
  }

  test::TempDir dir;
};

TEST_F(ExportClipAudio, TheBufferHoldsTheClipsFrames) {
  EXPECT_EQ(clipFrames(2.5, "Ch, take 2"), 120000);
  EXPECT_EQ(clipFrames(0.00001, "Ch, take 2"), 1);
  EXPECT_EQ(clipFrames(0, "Ch, take 2"), 1);
  EXPECT_EQ(clipFrames(-3, "Ch, take 2"), 1);
  EXPECT_EQ(clipFrames(1.0 / 96000, "Ch, take 2"), 1) << "half a frame rounds away from zero";
  EXPECT_EQ(clipFrames(3.0 / 96000, "Ch, take 2"), 2);
  EXPECT_THROW(clipFrames(100000, "Ch, take 2"), NativeFailure);
  EXPECT_THROW(clipFrames(std::nan(""), "Ch, take 2"), NativeFailure);

  NativeExportClip shortest = clip();
  shortest.duration = 0.00001;
  EXPECT_EQ(clipAudio(shortest, "video", false, noDemucs()).left.size(), 1u);
  NativeExportClip longer = clip();
  longer.duration = 2.5;
  longer.movieAudio = "silence";
  const NativeClipAudio audio = clipAudio(longer, "video", false, noDemucs());
  EXPECT_EQ(audio.left.size(), 120000u);
  EXPECT_EQ(audio.right.size(), 120000u);
}

TEST_F(ExportClipAudio, EachPlanPlaysItsOwnSourceOverTheEffects) {
  struct Case {
    const char* name;
    std::string audioSource;
    std::optional<bool> voiceMuted;
    std::optional<bool> videoMuted;
    std::optional<std::string> movieAudio;
    float left;   // effects add 0.5 × 0.2 on the left
    float right;  // and 0.5 × 0.1 on the right
  };
  const std::vector<Case> cases = {
      {"silence, even with effects", "video", std::nullopt, std::nullopt, "silence", 0, 0},
      {"silence wins over the mutes", "video", true, true, "silence", 0, 0},
      {"both muted: effects only", "video", true, true, std::nullopt, 0.1f, 0.05f},
      {"both muted, whatever the movie says", "video", true, true, "dialogue", 0.1f, 0.05f},
      {"voice muted: the renderer's sound without voices", "video", true, false, std::nullopt, 0.4f, 0.35f},
      {"video muted: the take's audio", "video", false, true, std::nullopt, 0.3f, 0.25f},
      {"video muted, movie effects: effects only", "original", std::nullopt, true, "effects", 0.1f, 0.05f},
      {"the video's sound", "video", std::nullopt, std::nullopt, std::nullopt, 0.5f, 0.45f},
      {"the take's audio", "original", std::nullopt, std::nullopt, "dialogue", 0.3f, 0.25f},
      {"anything but video means original", "stems", std::nullopt, std::nullopt, std::nullopt, 0.3f, 0.25f},
      {"movie effects: the renderer's sound without voices", "video", false, false, "effects", 0.4f, 0.35f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeExportClip changed = clip();
    changed.voiceMuted = c.voiceMuted;
    changed.videoMuted = c.videoMuted;
    changed.movieAudio = c.movieAudio;
    const NativeClipAudio audio = clipAudio(changed, c.audioSource, false, noDemucs());
    ASSERT_EQ(audio.left.size(), 24000u);
    EXPECT_NEAR(audio.left[0], c.left, 1e-6);
    EXPECT_NEAR(audio.right[0], c.right, 1e-6);
    EXPECT_NEAR(audio.left[23999], c.left, 1e-6);
    EXPECT_FALSE(audio.fallback);
    EXPECT_EQ(audio.note, std::nullopt);
  }

  NativeExportClip noRaw = clip();
  noRaw.voiceMuted = true;
  noRaw.rawVideo = (dir / "gone.wav").string();
  const NativeClipAudio effectsOnly = clipAudio(noRaw, "video", false, noDemucs());
  EXPECT_NEAR(effectsOnly.left[0], 0.1f, 1e-6) << "no raw render file: the effects alone, without a note";
  EXPECT_EQ(effectsOnly.note, std::nullopt);
}

TEST_F(ExportClipAudio, ASilentVideoFallsBackToTheTakesAudio) {
  const auto peaked = [&](const std::string& name, float peak) {
    std::vector<float> samples(48000 * 2, 0.0f);
    samples[1000] = peak;
    samples[2001] = -peak;
    test::writeFloatWave(dir / name, samples);
    return (dir / name).string();
  };
  const fs::path pictureOnly = dir / "picture.mp4";
  test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=32x32:d=0.6", "-c:v",
                    "mpeg4", pictureOnly.string()});
  struct Case {
    const char* name;
    std::string video;
    bool fallback;
  };
  const std::vector<Case> cases = {
      {"peaks at 0.0001", peaked("quiet.wav", 0.0001f), true},
      {"peaks at 0.0002", peaked("faint.wav", 0.0002f), false},
      {"no audio track", pictureOnly.string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeExportClip changed = clip();
    changed.video = c.video;
    changed.effects.reset();
    const NativeClipAudio audio = clipAudio(changed, "video", false, noDemucs());
    EXPECT_EQ(audio.fallback, c.fallback);
    EXPECT_NEAR(audio.left[0], c.fallback ? 0.2f : 0.0f, 1e-6);
    if (!c.fallback) {
      EXPECT_NEAR(audio.left[500], 0.0002f, 1e-7) << "the faint video itself plays";
    }
  }

  // Plan "voice" takes the take's audio whatever the source, and sets no flag.
  NativeExportClip voice = clip();
  voice.videoMuted = true;
  voice.video = peaked("silent-video.wav", 0);
  EXPECT_FALSE(clipAudio(voice, "video", false, noDemucs()).fallback);
}

TEST_F(ExportClipAudio, TheTakesOwnAudioMustBeThereWhenItIsNeeded) {
  NativeExportClip original = clip();
  original.video = (dir / "deleted-video.mp4").string();
  EXPECT_NEAR(clipAudio(original, "original", false, noDemucs()).left[0], 0.3f, 1e-6)
      << "with original audio the video is never read";
  EXPECT_THROW(clipAudio(original, "video", false, noDemucs()), NativeFailure) << "its video is read with video audio";

  struct Case {
    const char* name;
    std::optional<std::string> sourceClip;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"deleted", (dir / "deleted-take.wav").string(), "Ch, take 2: original take audio is missing."},
      {"absent", std::nullopt, "Ch, take 2: original take audio is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeExportClip changed = clip();
    changed.sourceClip = c.sourceClip;
    try {
      clipAudio(changed, "original", false, noDemucs());
      ADD_FAILURE() << "made";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, c.message);
    }
  }
}

TEST_F(ExportClipAudio, EverySourceIsReadFromTheTrimStart) {
  // Each source is loud before 1.5 s and has its own level after; the window 1.5 s to 2.0 s
  // must hear only the later levels.
  marker(dir / "m-video.wav", 2.5, 0.9f, 0.9f, 1.5, 0.3f, 0.3f);
  marker(dir / "m-take.wav", 2.5, 0.9f, 0.9f, 1.5, 0.25f, 0.25f);
  marker(dir / "m-raw.wav", 2.5, 0.9f, 0.9f, 1.5, 0.6f, 0.6f);
  marker(dir / "m-raw.novocals.wav", 2.5, 0.9f, 0.9f, 1.5, 0.35f, 0.35f);
  marker(dir / "m-fx.wav", 2.5, 0.9f, 0.9f, 1.5, 0.1f, 0.1f);
  struct Case {
    const char* name;
    std::string audioSource;
    std::optional<bool> voiceMuted;
    float level;
  };
  for (const Case& c : std::vector<Case>{{"the video", "video", std::nullopt, 0.4f},
                                         {"the take's audio", "original", std::nullopt, 0.35f},
                                         {"the renderer's sound without voices", "video", true, 0.45f}}) {
    SCOPED_TRACE(c.name);
    NativeExportClip trimmed = clip();
    trimmed.video = (dir / "m-video.wav").string();
    trimmed.sourceClip = (dir / "m-take.wav").string();
    trimmed.rawVideo = (dir / "m-raw.wav").string();
    trimmed.effects = (dir / "m-fx.wav").string();
    trimmed.effectsVolume = 1.0;
    trimmed.trimStart = 1.5;
    trimmed.voiceMuted = c.voiceMuted;
    const NativeClipAudio audio = clipAudio(trimmed, c.audioSource, false, noDemucs());
    ASSERT_EQ(audio.left.size(), 24000u);
    EXPECT_NEAR(audio.left.front(), c.level, 1e-6);
    EXPECT_NEAR(audio.left.back(), c.level, 1e-6);
    EXPECT_NEAR(*std::max_element(audio.left.begin(), audio.left.end()), c.level, 1e-6);
  }

  // A take clip shorter than the window goes silent; the effects play on.
  constant(dir / "short-take.wav", 0.25, 0.2f);
  NativeExportClip shortTake = clip();
  shortTake.sourceClip = (dir / "short-take.wav").string();
  const NativeClipAudio audio = clipAudio(shortTake, "original", false, noDemucs());
  EXPECT_NEAR(audio.left[100], 0.3f, 1e-6);
  EXPECT_NEAR(audio.left[20000], 0.1f, 1e-6);
}

TEST_F(ExportClipAudio, EqualizingScalesTheMainSoundOnly) {
  constant(dir / "quiet-take.wav", 1, 0.01f);
  NativeExportClip quiet = clip();
  quiet.sourceClip = (dir / "quiet-take.wav").string();
  quiet.dialogueVolume = 0.5;
  quiet.effects.reset();
  EXPECT_NEAR(clipAudio(quiet, "original", false, noDemucs()).left[0], 0.005f, 1e-7);
  // A steady 0.01 is -40 dB: the gain would be +24 dB, which is capped at 10.
  EXPECT_NEAR(clipAudio(quiet, "original", true, noDemucs()).left[0], 0.5f * 10 * 0.01f, 1e-6);

  quiet.effects = (dir / "fx.wav").string();
  EXPECT_NEAR(clipAudio(quiet, "original", true, noDemucs()).left[0], 0.05f + 0.1f, 1e-6);
  NativeExportClip effectsOnly = clip();
  effectsOnly.voiceMuted = true;
  effectsOnly.videoMuted = true;
  EXPECT_NEAR(clipAudio(effectsOnly, "video", true, noDemucs()).left[0], 0.1f, 1e-6)
      << "no main sound: the effects keep their level";
}

TEST(ExportLevels, LoudnessGain) {
  const auto steady = [](float level, std::size_t frames = 48000) { return std::vector<float>(frames * 2, level); };
  std::vector<float> burst = steady(0.01f);
  burst[5000] = 1.0f;
  struct Case {
    const char* name;
    std::vector<float> samples;
    float gain;
  };
  const std::vector<Case> cases = {
      {"no samples", {}, 1.0f},
      {"silence", steady(0), 1.0f},
      {"below the gate", steady(0.0001f), 1.0f},
      {"very quiet", steady(0.001f), 10.0f},
      {"quiet", steady(0.1f), static_cast<float>(std::pow(10.0, 4.0 / 20))},
      {"full scale", steady(1.0f), static_cast<float>(std::pow(10.0, -16.0 / 20))},
      {"far too loud", steady(100.0f), 0.1f},
      {"held back by its peak", burst, static_cast<float>(std::pow(10.0, 4.5 / 20))},
      {"a short last window counts by its own length", steady(0.1f, 100), static_cast<float>(std::pow(10.0, 4.0 / 20))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(loudnessGain(c.samples), c.gain, c.gain * 1e-5);
  }
}

TEST(ExportLevels, TheLimiterHoldsPeaksAt95PercentAndReleasesSlowly) {
  std::vector<float> left(48000, 1.9f);
  std::vector<float> right(48000, -1.9f);
  limit(left.data(), right.data(), left.size());
  for (std::size_t i = 0; i < left.size(); i += 997) {
    EXPECT_NEAR(left[i], 0.95f, 1e-6);
    EXPECT_NEAR(right[i], -0.95f, 1e-6);
  }

  // One full-scale frame, then quiet ones: the gain falls to 0.95 at once and climbs back by
  // r = g + (1 − g) × 0.00041657986 a frame.
  std::vector<float> hitLeft(4801, 0.1f);
  std::vector<float> hitRight(4801, 0.05f);
  hitLeft[0] = 1.0f;
  hitRight[0] = 0.5f;
  limit(hitLeft.data(), hitRight.data(), hitLeft.size());
  EXPECT_FLOAT_EQ(hitLeft[0], 0.95f);
  EXPECT_FLOAT_EQ(hitRight[0], 0.475f);
  float gain = 0.95f;
  for (std::size_t i = 1; i < hitLeft.size(); ++i) {
    gain = gain + (1.0f - gain) * 0.00041657986f;
    ASSERT_FLOAT_EQ(hitLeft[i], 0.1f * gain) << i;
    ASSERT_FLOAT_EQ(hitRight[i], 0.05f * gain) << i;
  }
  EXPECT_GT(gain, 0.95f + 0.05f * 0.8f) << "after 0.1 s most of the drop is back";

  std::vector<float> quiet = {0.5f, -0.95f, 0.2f};
  std::vector<float> quietRight = {0.1f, 0.3f, 0.9f};
  limit(quiet.data(), quietRight.data(), 3);
  EXPECT_EQ(quiet, (std::vector<float>{0.5f, -0.95f, 0.2f})) << "nothing above 0.95 is left alone";
}

// The renderer's sound without voices, as the "effects" plan asks for it.
class VoiceFreeAudio : public ExportClipAudio {
 protected:
  VoiceFreeAudio() {
    std::filesystem::remove(dir / "raw.novocals.wav");
    constant(dir / "silent-raw.wav", 1, 0.0f);
  }

  ExportAudioTools separating(std::function<fs::path(const fs::path& input, const fs::path& work)> body) {
    ExportAudioTools tools = noDemucs();
    tools.locate = [] { return std::optional<NativeDemucs>(NativeDemucs{"/opt/demucs/bin/demucs", "Command line", {}, {}}); };
    tools.separate = [this, body](const fs::path& input, const fs::path& work, const std::optional<NativeDemucs>& demucs,
                                  std::stop_token) {
      ++separations;
      works.push_back(work);
      EXPECT_TRUE(demucs.has_value());
      struct stat status {};
      EXPECT_EQ(::stat(work.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0700u) << "a private work folder";
      EXPECT_EQ(work.parent_path(), separationWorkRoot());
      EXPECT_EQ(work.filename().string().rfind("vellumbright-export-vocals-", 0), 0u) << work;
      return body(input, work);
    };
    return tools;
  }

  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  int separations = 0;
  std::vector<fs::path> works;
};

TEST_F(VoiceFreeAudio, AKeptSeparationIsReusedWhateverItsLength) {
  constant(dir / "raw.novocals.wav", 1, 0.3f);
  const ExportAudioTools tools = separating([](const fs::path&, const fs::path&) -> fs::path { return {}; });
  for (double seconds : {0.5, 100.0}) {
    const auto result = voiceFreeAudio(dir / "raw.wav", seconds, tools);
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(*result.file, dir / "raw.novocals.wav");
  }
  EXPECT_EQ(separations, 0);
}

TEST_F(VoiceFreeAudio, ASilentRenderNeedsNoSeparation) {
  ExportAudioTools tools = separating([](const fs::path&, const fs::path&) -> fs::path { return {}; });
  tools.locate = [] {
    ADD_FAILURE() << "looked for Demucs";
    return std::optional<NativeDemucs>();
  };
  const auto result = voiceFreeAudio(dir / "silent-raw.wav", 1, tools);
  ASSERT_TRUE(result.succeeded());
  EXPECT_EQ(*result.file, dir / "silent-raw.wav");
  EXPECT_EQ(separations, 0);

  NativeExportClip clip = this->clip();
  clip.voiceMuted = true;
  clip.rawVideo = (dir / "silent-raw.wav").string();
  const NativeClipAudio audio = clipAudio(clip, "video", false, tools);
  EXPECT_NEAR(audio.left[0], 0.1f, 1e-6) << "the render's silence under the effects";
  EXPECT_EQ(audio.note, std::nullopt);
}

TEST_F(VoiceFreeAudio, WithoutDemucsOnlyTheEffectsPlayAndTheExportSaysWhy) {
  NativeExportClip clip = this->clip();
  clip.voiceMuted = true;
  const NativeClipAudio audio = clipAudio(clip, "video", false, noDemucs());
  EXPECT_EQ(audio.note,
            "Ch, take 2: Demucs isn't installed, so voices can't be removed from its renderer audio. Install it in "
            "Settings → Vocal Removal. Its renderer audio was left out, so only its sound effects track plays.");
  EXPECT_NEAR(audio.left[0], 0.1f, 1e-6);
  EXPECT_NEAR(audio.right[0], 0.05f, 1e-6);
  EXPECT_FALSE(audio.fallback);

  // Music removal has its own reason, put the same way.
  clip.musicRemoved = true;
  ExportAudioTools tools = noDemucs();
  tools.effectsAudio = [&](const fs::path& raw, double seconds, std::stop_token) {
    EXPECT_EQ(raw, dir / "raw.wav");
    EXPECT_DOUBLE_EQ(seconds, 0.5);
    return NativeVideoExporter::VoiceFree::failed("removing its music was stopped.");
  };
  EXPECT_EQ(clipAudio(clip, "video", false, tools).note,
            "Ch, take 2: removing its music was stopped. Its renderer audio was left out, so only its sound effects "
            "track plays.");
  tools.effectsAudio = [&](const fs::path&, double, std::stop_token) {
    return NativeVideoExporter::VoiceFree::success(dir / "raw.wav");
  };
  EXPECT_NEAR(clipAudio(clip, "video", false, tools).left[0], 0.6f + 0.1f, 1e-6);
}

TEST_F(VoiceFreeAudio, AFailedSeparationKeepsNothing) {
  const ExportAudioTools tools =
      separating([](const fs::path&, const fs::path& work) -> fs::path {
        test::writeFile(work / "partial.wav", "half");
        throw NativeFailure("boom");
      });
  const auto before = folderNames();
  const auto result = voiceFreeAudio(dir / "raw.wav", 1, tools);
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.failure, "removing voices from its renderer audio failed (boom).");
  EXPECT_EQ(separations, 1);
  ASSERT_EQ(works.size(), 1u);
  EXPECT_FALSE(fs::exists(works[0])) << "the work folder goes whatever the outcome";
  EXPECT_EQ(folderNames(), before);

  // A work folder that already stands is never taken over.
  ExportAudioTools fixed = tools;
  fixed.uuid = [] { return std::string("taken"); };
  const fs::path taken = separationWorkRoot() / "vellumbright-export-vocals-taken";
  fs::create_directories(taken);
  const auto refused = voiceFreeAudio(dir / "raw.wav", 1, fixed);
  EXPECT_FALSE(refused.succeeded());
  EXPECT_EQ(refused.failure.rfind("removing voices from its renderer audio failed (", 0), 0u) << refused.failure;
  EXPECT_EQ(separations, 1);
  EXPECT_TRUE(fs::exists(taken)) << "someone else's folder is left alone";
  fs::remove_all(taken);
}

TEST_F(VoiceFreeAudio, ASeparationIsKeptBesideTheRenderInOnePiece) {
  const ExportAudioTools tools = separating([](const fs::path& input, const fs::path& work) {
    EXPECT_EQ(input.filename(), "raw.wav");
    constant(work / "no_vocals.wav", 1, 0.05f);
    return work / "no_vocals.wav";
  });
  const auto result = voiceFreeAudio(dir / "raw.wav", 0.5, tools);
  ASSERT_TRUE(result.succeeded()) << result.failure;
  EXPECT_EQ(*result.file, dir / "raw.novocals.wav");
  ASSERT_EQ(works.size(), 1u);
  EXPECT_FALSE(fs::exists(works[0]));
  EXPECT_EQ(folderNames(), (std::vector<std::string>{"fx.wav", "raw.novocals.wav", "raw.wav", "silent-raw.wav",
                                                     "take.wav", "video.wav"}))
      << "no temporary copy is left beside it";

  NativeExportClip clip = this->clip();
  clip.voiceMuted = true;
  EXPECT_NEAR(clipAudio(clip, "video", false, tools).left[0], 0.05f + 0.1f, 1e-6);
  EXPECT_EQ(separations, 1) << "the second use reads the kept file";
}

}  // namespace
