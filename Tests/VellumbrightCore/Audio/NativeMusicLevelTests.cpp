#include "VellumbrightCore/Audio/NativeMusicLevel.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/WaveFile.hpp"
#include "VellumbrightCore/Finishing/RenderCompletion.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string chapterID = "5c2e1d0a-4b3c-4d5e-8f6a-7b8c9d0e1f20";
const std::string takeID = "1a2b3c4d-0000-4000-8000-000000000007";

// Stems as a separation would leave them: speech on both channels, and a 200-Hz tone.
class StemMedia {
 public:
  StemMedia() {
    vb::test::speakTake(dir / "speech.wav", "The music fades under the rider.");
    vb::test::runProgram({"sox", (dir / "speech.wav").string(), "-r", "44100", "-c", "2", "-b", "16",
                          (dir / "vocals.wav").string()});
    vb::test::runProgram({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "no_vocals.wav").string(), "synth",
                          "2", "sine", "200", "vol", "0.3"});
    vb::test::runProgram({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "loud.wav").string(), "synth",
                          "1", "sine", "300", "vol", "0.9"});
    vb::test::makeRenderedClip(dir / "raw.mp4", 2, 440);
  }
  vb::test::TempDir dir;
};

const StemMedia& stemMedia() {
  static const StemMedia media;
  return media;
}

vb::test::Wave wave(const fs::path& file) { return vb::test::readWave(vb::test::readFile(file)); }

class NativeMusicLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(media());
    fs::copy_file(stemMedia().dir.path() / "vocals.wav", media() / "take-7.wav");
    fs::copy_file(stemMedia().dir.path() / "raw.mp4", media() / "raw-7.mp4");
    fs::copy_file(stemMedia().dir.path() / "raw.mp4", media() / "render-r7-final.mp4");
    json document = vb::test::chapterDocument(chapterID, 2);
    document["shots"][0]["id"] = takeID;
    document["shots"][0]["number"] = 7;
    document["shots"][0]["clip"] = "take-7.wav";
    document["shots"][1]["id"] = "take-8";
    document["shots"][1]["number"] = 8;
    document["shots"][1]["clip"] = "take-7.wav";
    document["renderJobs"] = json::array({
        {{"id", "r7"}, {"shotId", takeID}, {"status", "completed"}, {"file", "render-r7-final.mp4"},
         {"rawFile", "raw-7.mp4"}, {"plan", {{"duration", 2}}}, {"mixes", {{"voice-video", "render-r7-final.mp4"}}}},
        {{"id", "old"}, {"shotId", takeID}, {"status", "failed"}},
    });
    document["queue"] = json::array({{{"shotId", takeID}}, {{"shotId", "take-8"}}});
    vb::save(*library.engine, document, 0);

    tools.locate = [] {
      vb::NativeDemucs demucs;
      demucs.executable = "/usr/bin/true";
      return std::optional<vb::NativeDemucs>(demucs);
    };
    tools.separate = [this](const fs::path&, const fs::path& work, const vb::NativeDemucs&, std::stop_token) {
      ++separations;
      const fs::path out = work / "htdemucs" / "render-audio";
      fs::create_directories(out);
      fs::copy_file(stemMedia().dir.path() / "vocals.wav", out / "vocals.wav");
      fs::copy_file(stemMedia().dir.path() / "no_vocals.wav", out / "no_vocals.wav");
      return out / "no_vocals.wav";
    };
    tools.remix.encoder = [this](const fs::path&, const fs::path&, double, const std::optional<fs::path>&,
                                 const fs::path& output, bool, std::stop_token) {
      ++encodes;
      vb::test::writeFile(output, "encoded");
      return false;
    };
  }

  fs::path media() const { return library.dir.path() / chapterID / "media"; }
  json stored() { return vb::load(*library.engine, chapterID).project; }

  vb::test::ChapterLibrary library;
  vb::MusicLevelTools tools;
  std::atomic<int> separations = 0;
  std::atomic<int> encodes = 0;
};

}  // namespace

TEST_F(NativeMusicLevelTest, ALevelMixesTheStemsIntoANewClipAndTheShownRenderFollows) {
  const vb::NativeBackgroundAudioResult result = vb::setMusicLevel(*library.engine, chapterID, {takeID}, 0.5, {}, tools);
  EXPECT_EQ(result, (vb::NativeBackgroundAudioResult{1, {}, false}));
  EXPECT_EQ(separations, 1);
  json document = stored();
  const json& take = document["shots"][0];
  const std::string clip = take["clip"];
  EXPECT_TRUE(std::regex_match(clip, std::regex("^take-7-1a2b3c4d-music50-[0-9a-f]{6}\\.wav$"))) << clip;
  EXPECT_EQ(take["musicOriginalClip"], "take-7.wav");
  EXPECT_EQ(take["musicLevel"], 0.5);
  EXPECT_EQ(take["reviewed"], false);
  EXPECT_EQ(document["queue"], json::array({{{"shotId", "take-8"}}}));
  EXPECT_EQ(document["renderJobs"][1]["staleAudio"], true);
  EXPECT_TRUE(fs::exists(media() / "stems" / "take-7" / "vocals.wav"));
  EXPECT_TRUE(fs::exists(media() / "stems" / "take-7" / "no_vocals.wav"));

  const vb::test::Wave mixed = wave(media() / clip);
  const vb::test::Wave voice = wave(stemMedia().dir.path() / "vocals.wav");
  const vb::test::Wave music = wave(stemMedia().dir.path() / "no_vocals.wav");
  EXPECT_EQ(mixed.rate, 44100);
  EXPECT_EQ(mixed.channels, 2);
  EXPECT_EQ(mixed.bits, 16);
  ASSERT_EQ(mixed.samples.size(), voice.samples.size());
  int worst = 0;
  for (std::size_t i = 0; i < mixed.samples.size(); ++i) {
    const double expected = voice.samples[i] + (i < music.samples.size() ? 0.5 * music.samples[i] : 0.0);
    worst = std::max(worst, static_cast<int>(std::lround(std::fabs(mixed.samples[i] - expected))));
  }
  EXPECT_LE(worst, 2);

  const json& render = document["renderJobs"][0];
  EXPECT_TRUE(std::regex_match(render["file"].get<std::string>(), std::regex("^render-r7-mixed-[0-9a-f]{6}\\.mp4$")));
  EXPECT_EQ(render["audioClip"], clip);
  EXPECT_EQ(render["staleAudio"], false);
  EXPECT_EQ(render["mixes"], json({{"voice-video", render["file"]}}));
  EXPECT_EQ(encodes, 1);

  // The same level again is no change; another comes from the cached stems.
  EXPECT_EQ(vb::setMusicLevel(*library.engine, chapterID, {takeID}, 0.5, {}, tools), vb::NativeBackgroundAudioResult{});
  EXPECT_EQ(stored(), document);
  EXPECT_EQ(vb::setMusicLevel(*library.engine, chapterID, {takeID}, 0.29, {}, tools).changed, 1);
  EXPECT_EQ(separations, 1);
  EXPECT_TRUE(std::regex_match(stored()["shots"][0]["clip"].get<std::string>(),
                               std::regex("^take-7-1a2b3c4d-music29-[0-9a-f]{6}\\.wav$")));
  EXPECT_EQ(vb::musicLevel(*library.engine, chapterID, takeID), 0.29);

  // Level 1 gives the recording back.
  EXPECT_EQ(vb::setMusicLevel(*library.engine, chapterID, {takeID}, 1, {}, tools).changed, 1);
  document = stored();
  EXPECT_EQ(document["shots"][0]["clip"], "take-7.wav");
  EXPECT_FALSE(document["shots"][0].contains("musicLevel"));
  EXPECT_FALSE(document["shots"][0].contains("musicOriginalClip"));
  EXPECT_EQ(document["renderJobs"][0]["audioClip"], "take-7.wav");
  EXPECT_EQ(vb::musicLevel(*library.engine, chapterID, takeID), 1);
}

TEST_F(NativeMusicLevelTest, LevelsThatAreNotNumbersAreRefusedBeforeAnyTake) {
  const json before = stored();
  for (double level : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    try {
      vb::setMusicLevel(*library.engine, chapterID, {takeID}, level, {}, tools);
      ADD_FAILURE() << "accepted";
    } catch (const vb::NativeFailure& failure) {
      EXPECT_EQ(failure.message, "Choose a music level between 0 and 1.");
    }
    EXPECT_THROW(vb::previewMusicLevel(*library.engine, chapterID, takeID, level, tools), vb::NativeFailure);
  }
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(separations, 0);
}

TEST_F(NativeMusicLevelTest, WithoutStemsOrDemucsTheTakeIsReportedAndUnchanged) {
  tools.locate = [] { return std::optional<vb::NativeDemucs>(); };
  const json before = stored();
  const vb::NativeBackgroundAudioResult result = vb::setMusicLevel(*library.engine, chapterID, {"take-8"}, 0.5, {}, tools);
  EXPECT_EQ(result.skipped,
            (std::vector<std::string>{"Take 8: Reducing music needs Demucs. Install it in Settings → Vocal Removal."}));
  EXPECT_EQ(result.changed, 0);
  EXPECT_EQ(stored(), before);
}

TEST_F(NativeMusicLevelTest, APreviewDropsTheFractionOfItsLevelAndLeavesTheTakeAlone) {
  const json before = stored();
  const vb::MusicPreview preview = vb::previewMusicLevel(*library.engine, chapterID, takeID, 0.29, tools);
  EXPECT_EQ(preview.adjusted.filename().string(), "vellumbright-music-preview-" + takeID + "-28.wav");
  EXPECT_EQ(preview.adjusted.parent_path(), vb::separationWorkRoot());
  EXPECT_EQ(preview.original, media() / "take-7.wav");
  EXPECT_EQ(wave(preview.adjusted).channels, 2);
  EXPECT_EQ(stored(), before);
  fs::remove(preview.adjusted);
}

TEST_F(NativeMusicLevelTest, ALoudMixIsScaledSoItsPeakIs098) {
  vb::test::TempDir dir;
  const fs::path loud = stemMedia().dir.path() / "loud.wav";
  vb::mixMusic(loud, loud, 1, dir / "mix.wav");
  const vb::test::Wave mixed = wave(dir / "mix.wav");
  int peak = 0;
  for (std::int16_t sample : mixed.samples) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  EXPECT_NEAR(peak, 0.98 * 32767, 1.5);
}

TEST_F(NativeMusicLevelTest, StemsAreSeparatedInsideTheOneSeparationSlot) {
  std::atomic<bool> inside = false;
  std::atomic<bool> overlapped = false;
  std::jthread other;
  fs::path usedWork;
  const auto separate = tools.separate;
  tools.separate = [&](const fs::path& input, const fs::path& work, const vb::NativeDemucs& demucs, std::stop_token stop) {
    inside = true;
    usedWork = work;
    EXPECT_EQ(vb::NativeVocalSeparation::separations().active(), 1);
    // Another separation asked for now waits for this one.
    other = std::jthread([&] {
      vb::NativeVocalSeparation::separations().run([&] {
        if (inside) overlapped = true;
        return 0;
      });
    });
    const fs::path music = separate(input, work, demucs, stop);
    inside = false;
    return music;
  };
  const vb::RecordingStems stems = vb::recordingStems(*library.engine, chapterID, "take-7.wav", tools);
  other.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(stems.vocals, media() / "stems" / "take-7" / "vocals.wav");
  EXPECT_EQ(vb::NativeVocalSeparation::separations().active(), 0);
  // The work folder is gone, and it lay in this user's private folder.
  ASSERT_FALSE(usedWork.empty());
  EXPECT_EQ(usedWork.parent_path(), vb::separationWorkRoot());
  EXPECT_FALSE(fs::exists(usedWork));
}
