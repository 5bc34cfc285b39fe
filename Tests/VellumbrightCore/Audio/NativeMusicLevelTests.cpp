#include "VellumbrightCore/Audio/NativeMusicLevel.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/DemucsStandIn.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/WaveFile.hpp"
#include "VellumbrightCore/Audio/NativeMusicRemoval.hpp"
#include "VellumbrightCore/Finishing/RenderCompletion.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string chapterID = "5c2e1d0a-4b3c-4d5e-8f6a-7b8c9d0e1f20";
const std::string takeID = "1a2b3c4d-0000-4000-8000-000000000007";
// Long enough for any of these runs on a loaded machine; a hung separation fails the test.
constexpr auto patience = std::chrono::seconds(45);

// A take's recording with music under it: speech on the left, a 200-Hz tone on the right, so the
// Demucs stand-in hands back the speech as the vocals and the tone as the music.
class TakeMedia {
 public:
  TakeMedia() {
    const std::string at = dir.path().string();
    vb::test::speakTake(dir / "speech.wav", "The music fades under the rider.");
    vb::test::runProgram({"sox", at + "/speech.wav", "-r", "44100", "-b", "16", at + "/speech44.wav", "vol", "0.5"});
    vb::test::runProgram({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", at + "/tone.wav", "synth", "3", "sine",
                          "200", "vol", "0.3"});
    vb::test::runProgram({"sox", "-M", at + "/speech44.wav", at + "/tone.wav", at + "/take.wav"});
    vb::test::runProgram({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", at + "/loud.wav", "synth", "1", "sine",
                          "300", "vol", "0.9"});
    vb::test::makeRenderedClip(dir / "raw.mp4", 2, 440);
  }
  vb::test::TempDir dir;
};

const TakeMedia& takeMedia() {
  static const TakeMedia media;
  return media;
}

vb::test::Wave wave(const fs::path& file) { return vb::test::readWave(vb::test::readFile(file)); }

// An MP4 file whose movie and track headers (ffmpeg writes version 0 ones) claim `seconds`.
std::string claimingDuration(std::string bytes, std::uint32_t seconds) {
  auto read = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + k));
    return value;
  };
  for (const std::string box : {"mvhd", "mdhd"}) {
    for (std::size_t at = bytes.find(box); at != std::string::npos; at = bytes.find(box, at + 4)) {
      EXPECT_EQ(bytes.at(at + 4), '\0') << box;
      const std::uint32_t claimed = read(at + 16) * seconds;
      for (std::size_t k = 0; k < 4; ++k) bytes.at(at + 20 + k) = static_cast<char>((claimed >> (24 - 8 * k)) & 0xff);
    }
  }
  return bytes;
}

class NativeMusicLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(media());
    fs::create_directories(home / "runtime");
    for (const char* clip : {"take-7.wav", "take-8.wav"}) fs::copy_file(takeMedia().dir.path() / "take.wav", media() / clip);
    fs::copy_file(takeMedia().dir.path() / "raw.mp4", media() / "raw-7.mp4");
    fs::copy_file(takeMedia().dir.path() / "raw.mp4", media() / "render-r7-final.mp4");
    json document = vb::test::chapterDocument(chapterID, 2);
    document["shots"][0]["id"] = takeID;
    document["shots"][0]["number"] = 7;
    document["shots"][0]["clip"] = "take-7.wav";
    document["shots"][1]["id"] = "take-8";
    document["shots"][1]["number"] = 8;
    document["shots"][1]["clip"] = "take-8.wav";
    document["renderJobs"] = json::array({
        {{"id", "r7"}, {"shotId", takeID}, {"status", "completed"}, {"file", "render-r7-final.mp4"},
         {"rawFile", "raw-7.mp4"}, {"plan", {{"duration", 2}}}, {"mixes", {{"voice-video", "render-r7-final.mp4"}}}},
        {{"id", "old"}, {"shotId", takeID}, {"status", "failed"}},
    });
    document["queue"] = json::array({{{"shotId", takeID}}, {{"shotId", "take-8"}}});
    vb::save(*library.engine, document, 0);

    // Demucs is the stand-in, found where the program looks first; the encoder is the real one.
    tools.remix.encoder = [this](const fs::path& raw, const fs::path& audio, double duration,
                                 const std::optional<fs::path>& background, const fs::path& output, bool voice,
                                 std::stop_token stop) {
      ++encodes;
      return vb::NativeRenderFinishing::encode(raw, audio, duration, background, output, voice, stop);
    };
  }

  fs::path media() const { return library.dir.path() / chapterID / "media"; }
  json stored() { return vb::load(*library.engine, chapterID).project; }
  std::size_t separations() const { return standIn.starts().size(); }

  vb::test::TempDir home;
  vb::test::ScopedEnv dataHome{"XDG_DATA_HOME", (home / "data").string()};
  vb::test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", (home / "runtime").string()};
  vb::test::DemucsStandIn standIn{home / "standin"};
  vb::test::ScopedEnv demucsPath{"DEMUCS_PATH", standIn.demucs().string()};
  vb::test::ChapterLibrary library;
  vb::MusicLevelTools tools;
  std::atomic<int> encodes = 0;
};

}  // namespace

TEST_F(NativeMusicLevelTest, ALevelMixesTheStemsIntoANewClipAndTheShownRenderFollows) {
  const vb::NativeBackgroundAudioResult result = vb::setMusicLevel(*library.engine, chapterID, {takeID}, 0.5, {}, tools);
  EXPECT_EQ(result, (vb::NativeBackgroundAudioResult{1, {}, false}));
  EXPECT_EQ(separations(), 1u);
  json document = stored();
  const json& take = document["shots"][0];
  const std::string clip = take["clip"];
  EXPECT_TRUE(std::regex_match(clip, std::regex("^take-7-1a2b3c4d-music50-[0-9a-f]{6}\\.wav$"))) << clip;
  EXPECT_EQ(take["musicOriginalClip"], "take-7.wav");
  EXPECT_EQ(take["musicLevel"], 0.5);
  EXPECT_EQ(take["reviewed"], false);
  EXPECT_EQ(document["queue"], json::array({{{"shotId", "take-8"}}}));
  EXPECT_EQ(document["renderJobs"][1]["staleAudio"], true);
  EXPECT_TRUE(fs::is_regular_file(media() / "stems" / "take-7" / "vocals.wav"));
  EXPECT_TRUE(fs::is_regular_file(media() / "stems" / "take-7" / "no_vocals.wav"));

  // Both channels carry the speech with the tone at half its level.
  const vb::test::Wave mixed = wave(media() / clip);
  const vb::test::Wave recording = wave(media() / "take-7.wav");
  EXPECT_EQ(mixed.rate, 44100);
  EXPECT_EQ(mixed.channels, 2);
  EXPECT_EQ(mixed.bits, 16);
  ASSERT_EQ(recording.channels, 2);
  ASSERT_EQ(mixed.samples.size(), recording.samples.size());
  int worst = 0;
  for (std::size_t i = 0; i < mixed.samples.size(); ++i) {
    const std::size_t frame = i / 2;
    const double expected = recording.samples[2 * frame] + 0.5 * recording.samples[2 * frame + 1];
    worst = std::max(worst, static_cast<int>(std::lround(std::fabs(mixed.samples[i] - expected))));
  }
  EXPECT_LE(worst, 2);

  const json& render = document["renderJobs"][0];
  const std::string file = render["file"];
  EXPECT_TRUE(std::regex_match(file, std::regex("^render-r7-mixed-[0-9a-f]{6}\\.mp4$"))) << file;
  EXPECT_EQ(vb::test::streamsOf(vb::test::probeMedia(media() / file), "audio").size(), 1u);
  EXPECT_EQ(render["audioClip"], clip);
  EXPECT_EQ(render["staleAudio"], false);
  EXPECT_EQ(render["mixes"], json({{"voice-video", file}}));
  EXPECT_EQ(encodes, 1);

  // The same level again is no change; others come from the cached stems.
  EXPECT_EQ(vb::setMusicLevel(*library.engine, chapterID, {takeID}, 0.5, {}, tools), vb::NativeBackgroundAudioResult{});
  EXPECT_EQ(stored(), document);
  EXPECT_EQ(encodes, 1);
  struct Step {
    double level;
    const char* name;
  };
  for (const Step& step : std::vector<Step>{{0.3, "music30"}, {0.29, "music29"}}) {
    SCOPED_TRACE(step.level);
    EXPECT_EQ(vb::setMusicLevel(*library.engine, chapterID, {takeID}, step.level, {}, tools),
              (vb::NativeBackgroundAudioResult{1, {}, false}));
    const std::string now = stored()["shots"][0]["clip"];
    EXPECT_TRUE(std::regex_match(now, std::regex(std::string("^take-7-1a2b3c4d-") + step.name + "-[0-9a-f]{6}\\.wav$")))
        << now;
    EXPECT_EQ(stored()["shots"][0]["musicOriginalClip"], "take-7.wav");
    EXPECT_EQ(vb::musicLevel(*library.engine, chapterID, takeID), step.level);
  }
  EXPECT_EQ(separations(), 1u);

  // Level 1 gives the recording back, and the render is mixed with it.
  EXPECT_EQ(vb::setMusicLevel(*library.engine, chapterID, {takeID}, 1, {}, tools).changed, 1);
  document = stored();
  EXPECT_EQ(document["shots"][0]["clip"], "take-7.wav");
  EXPECT_FALSE(document["shots"][0].contains("musicLevel"));
  EXPECT_FALSE(document["shots"][0].contains("musicOriginalClip"));
  EXPECT_EQ(document["renderJobs"][0]["audioClip"], "take-7.wav");
  EXPECT_EQ(encodes, 4);
  EXPECT_EQ(vb::musicLevel(*library.engine, chapterID, takeID), 1);
  EXPECT_EQ(separations(), 1u);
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
  EXPECT_EQ(separations(), 0u);
}

TEST_F(NativeMusicLevelTest, WithoutStemsOrDemucsTheTakeIsReportedAndUnchanged) {
  tools.locate = [] { return std::optional<vb::NativeDemucs>(); };
  const json before = stored();
  const vb::NativeBackgroundAudioResult result = vb::setMusicLevel(*library.engine, chapterID, {"take-8"}, 0.5, {}, tools);
  EXPECT_EQ(result.skipped,
            (std::vector<std::string>{"Take 8: Reducing music needs Demucs. Install it in Settings → Vocal Removal."}));
  EXPECT_EQ(result.changed, 0);
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(fs::exists(media() / "stems" / "take-8"));
}

TEST_F(NativeMusicLevelTest, APreviewDropsTheFractionOfItsLevelAndLeavesTheTakeAlone) {
  const json before = stored();
  const vb::MusicPreview preview = vb::previewMusicLevel(*library.engine, chapterID, takeID, 0.29, tools);
  EXPECT_EQ(preview.adjusted.filename().string(), "vellumbright-music-preview-" + takeID + "-28.wav");
  EXPECT_EQ(preview.adjusted.parent_path(), vb::separationWorkRoot());
  struct stat folder {};
  ASSERT_EQ(::stat(preview.adjusted.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(preview.original, media() / "take-7.wav");
  EXPECT_EQ(wave(preview.adjusted).channels, 2);
  EXPECT_EQ(stored(), before);
}

TEST_F(NativeMusicLevelTest, ALoudMixIsScaledSoItsPeakIs098) {
  const fs::path loud = takeMedia().dir.path() / "loud.wav";
  vb::mixMusic(loud, loud, 1, home / "mix.wav");
  const vb::test::Wave mixed = wave(home / "mix.wav");
  int peak = 0;
  for (std::int16_t sample : mixed.samples) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  EXPECT_NEAR(peak, 0.98 * 32767, 1.0);
}

TEST_F(NativeMusicLevelTest, StemsAreSeparatedInsideTheOneSeparationSlot) {
  std::atomic<bool> inside = false;
  std::atomic<bool> overlapped = false;
  std::jthread other;
  fs::path usedWork;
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
    const fs::path music = vb::NativeVocalSeparation::run(input, work, demucs, stop);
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

TEST_F(NativeMusicLevelTest, AMusicLevelAndASoundEffectsSeparationTakeTurnsAndBothFinish) {
  // Each stand-in run takes a moment, so two runs let into Demucs together would overlap.
  standIn.mode("ok 0.3");
  fs::create_directories(vb::NativeMusicRemoval::folder());
  vb::test::writeFile(vb::NativeMusicRemoval::checkpoint(), "");
  fs::resize_file(vb::NativeMusicRemoval::checkpoint(), static_cast<std::uintmax_t>(vb::NativeMusicRemoval::checkpointSize));
  const vb::NativeDemucs demucs{standIn.demucs(), "DEMUCS_PATH", home / "data/torch", home / "data/huggingface"};

  // Past the time-out both are asked to stop, so two separations waiting on each other fail
  // the test instead of holding it up.
  std::stop_source giveUp;
  auto level = std::async(std::launch::async, [&] {
    return vb::setMusicLevel(*library.engine, chapterID, {takeID}, 0.5, {}, tools, giveUp.get_token());
  });
  auto effects = std::async(std::launch::async, [&] {
    return vb::NativeMusicRemoval::effects(takeMedia().dir.path() / "raw.mp4", home / "effects-work", demucs,
                                           giveUp.get_token());
  });
  const bool finished = level.wait_for(patience) == std::future_status::ready &&
                        effects.wait_for(patience) == std::future_status::ready;
  if (!finished) giveUp.request_stop();
  ASSERT_TRUE(finished);
  EXPECT_EQ(level.get(), (vb::NativeBackgroundAudioResult{1, {}, false}));
  EXPECT_EQ(effects.get(), home / "effects-work" / "effects.wav");

  const std::vector<json> log = standIn.log();
  ASSERT_EQ(log.size(), 4u);
  std::multiset<std::string> programs;
  for (std::size_t run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const json& start = log[2 * run];
    const json& end = log[2 * run + 1];
    EXPECT_EQ(start["event"], "start");
    EXPECT_EQ(end["event"], "end");
    EXPECT_EQ(end["pid"], start["pid"]);
    programs.insert(start["program"].get<std::string>());
  }
  EXPECT_LE(log[1]["time"].get<double>(), log[2]["time"].get<double>());
  EXPECT_EQ(programs, (std::multiset<std::string>{"demucs", "python"}));
  EXPECT_EQ(vb::NativeVocalSeparation::separations().active(), 0);
}

TEST_F(NativeMusicLevelTest, ALibraryTakenOverDuringTheSeparationWritesNoClip) {
  std::unique_ptr<vb::NativeEngine> other;
  tools.separate = [&](const fs::path& input, const fs::path& work, const vb::NativeDemucs& demucs, std::stop_token stop) {
    // Another window takes the library over once this one's lease has run out.
    library.clock += 60;
    vb::NativeEngineOptions options;
    options.now = [this] { return library.clock; };
    other = std::make_unique<vb::NativeEngine>("vellumbright_desktop", library.dir.path(), options);
    other->connect();
    return vb::NativeVocalSeparation::run(input, work, demucs, stop);
  };
  const json before = stored();
  EXPECT_THROW(vb::setMusicLevel(*library.engine, chapterID, {takeID, "take-8"}, 0.5, {}, tools), vb::NativeLeaseLost);
  ASSERT_TRUE(other);
  EXPECT_EQ(vb::load(*other, chapterID).project, before);
  EXPECT_EQ(separations(), 1u);
  EXPECT_EQ(encodes, 0);
  for (const auto& entry : fs::directory_iterator(media())) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(entry.path().filename().string().find("-music"), std::string::npos);
  }
  other->close();
}

TEST_F(NativeMusicLevelTest, NamesTheDocumentMakesAreCheckedBeforeAnyFileIsTouched) {
  struct Case {
    const char* name;
    std::string id;
    std::string clip;
  };
  const std::vector<Case> cases = {
      {"a take id that leads out of the folder", "../../x", "take-7.wav"},
      {"a clip whose stem folder would be the stems folder's parent", takeID, "...wav"},
      {"a clip whose stem folder would be the stems folder itself", takeID, "..wav"},
  };
  auto listing = [&] {
    std::vector<std::string> names;
    for (const fs::path& root : {library.dir.path() / chapterID, vb::separationWorkRoot()})
      for (const auto& entry : fs::recursive_directory_iterator(root)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vb::LoadedChapter loaded = vb::load(*library.engine, chapterID);
    loaded.project["shots"][0]["id"] = c.id;
    loaded.project["shots"][0]["clip"] = c.clip;
    vb::save(*library.engine, loaded.project, loaded.revision);
    if (!fs::exists(media() / c.clip)) fs::copy_file(media() / "take-7.wav", media() / c.clip);
    const json before = stored();
    const std::vector<std::string> files = listing();

    EXPECT_EQ(vb::setMusicLevel(*library.engine, chapterID, {c.id}, 0.5, {}, tools),
              (vb::NativeBackgroundAudioResult{0, {"Take 7: Unsafe media reference."}, false}));
    try {
      vb::previewMusicLevel(*library.engine, chapterID, c.id, 0.5, tools);
      ADD_FAILURE() << "previewed";
    } catch (const vb::NativeFailure& failure) {
      EXPECT_EQ(failure.message, "Unsafe media reference.");
    }
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(listing(), files);
  }
  EXPECT_EQ(separations(), 0u);
  EXPECT_EQ(encodes, 0);
}

TEST_F(NativeMusicLevelTest, ALevelBelowZeroKeepsTheVoiceAloneAndNamesItsClipFromTheClampedLevel) {
  EXPECT_EQ(vb::setMusicLevel(*library.engine, chapterID, {takeID}, -1e300, {}, tools),
            (vb::NativeBackgroundAudioResult{1, {}, false}));
  const json take = stored()["shots"][0];
  const std::string clip = take["clip"];
  EXPECT_TRUE(std::regex_match(clip, std::regex("^take-7-1a2b3c4d-music-100000-[0-9a-f]{6}\\.wav$"))) << clip;
  EXPECT_EQ(take["musicLevel"], -1e300);

  // Both channels carry the speech of the recording's left channel and nothing of the tone.
  const vb::test::Wave mixed = wave(media() / clip);
  const vb::test::Wave recording = wave(media() / "take-7.wav");
  ASSERT_EQ(mixed.samples.size(), recording.samples.size());
  int worst = 0;
  for (std::size_t i = 0; i < mixed.samples.size(); ++i)
    worst = std::max(worst, std::abs(mixed.samples[i] - recording.samples[i / 2 * 2]));
  EXPECT_LE(worst, 2);
}

TEST_F(NativeMusicLevelTest, AStemLongerThanTheLongestRecordingIsRefused) {
  const fs::path shorter = home / "short.m4a";
  vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=200:d=1", "-ac", "2",
                        "-c:a", "aac", shorter.string()});
  // One second of sound in a container that claims just over two hours.
  vb::test::writeFile(home / "long.m4a", claimingDuration(vb::test::readFile(shorter), 7201));
  try {
    vb::mixMusic(home / "long.m4a", shorter, 0.5, home / "mix.wav");
    ADD_FAILURE() << "mixed";
  } catch (const vb::NativeFailure& failure) {
    EXPECT_EQ(failure.message, "Could not read audio from long.m4a.");
  }
  EXPECT_FALSE(fs::exists(home / "mix.wav"));
}

TEST_F(NativeMusicLevelTest, OtherWorkReachesTheLibraryWhileALevelSeparatesEncodesOrReports) {
  // A read of the chapter from another thread finishes while the level is at each of these
  // steps; holding the library's lock through one would keep the read waiting there.
  std::set<std::string> reached;
  std::vector<std::future<std::int64_t>> held;
  auto readElsewhere = [&](const std::string& step) {
    auto read = std::async(std::launch::async, [&] { return vb::load(*library.engine, chapterID).revision; });
    if (read.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      reached.insert(step);
    else
      held.push_back(std::move(read));  // it finishes once the level lets the library go
  };
  tools.separate = [&](const fs::path& input, const fs::path& work, const vb::NativeDemucs& demucs, std::stop_token stop) {
    readElsewhere("separation");
    return vb::NativeVocalSeparation::run(input, work, demucs, stop);
  };
  const vb::NativeRenderFinishing::Encoder encode = tools.remix.encoder;
  tools.remix.encoder = [&, encode](const fs::path& raw, const fs::path& audio, double duration,
                                    const std::optional<fs::path>& background, const fs::path& output, bool voice,
                                    std::stop_token stop) {
    readElsewhere("encode");
    return encode(raw, audio, duration, background, output, voice, stop);
  };
  EXPECT_EQ(vb::setMusicLevel(
                *library.engine, chapterID, {takeID}, 0.5,
                [&](std::int64_t, std::int64_t, const std::string& label) { readElsewhere("progress: " + label); }, tools),
            (vb::NativeBackgroundAudioResult{1, {}, false}));
  EXPECT_EQ(reached, (std::set<std::string>{"separation", "encode", "progress: Take 7", "progress: "}));
}

TEST_F(NativeMusicLevelTest, AMusicStemOfAnotherLengthIsCutOrFilledToTheVoice) {
  const std::string at = home.path().string();
  vb::test::runProgram({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", at + "/voice.wav", "synth", "1", "sine", "300",
                        "vol", "0.25"});
  struct Case {
    const char* name;
    const char* seconds;
  };
  for (const Case& c : std::vector<Case>{{"shorter", "0.5"}, {"longer", "2"}}) {
    SCOPED_TRACE(c.name);
    const std::string music = at + "/music-" + c.name + ".wav";
    vb::test::runProgram({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", music, "synth", c.seconds, "sine", "200",
                          "vol", "0.25"});
    vb::mixMusic(home / "voice.wav", music, 1, home / "mix.wav");
    const vb::test::Wave voice = wave(home / "voice.wav");
    const vb::test::Wave tone = wave(music);
    const vb::test::Wave mixed = wave(home / "mix.wav");
    ASSERT_EQ(mixed.samples.size(), voice.samples.size());
    int worst = 0;
    for (std::size_t i = 0; i < mixed.samples.size(); ++i) {
      const int expected = voice.samples[i] + (i < tone.samples.size() ? tone.samples[i] : 0);
      worst = std::max(worst, std::abs(mixed.samples[i] - expected));
    }
    EXPECT_LE(worst, 2);
  }
}

TEST_F(NativeMusicLevelTest, ATakeWithoutARenderCountsAndAStopBetweenTakesKeepsWhatChanged) {
  using Reports = std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>;
  Reports reports;
  const vb::TakeAudioProgress record = [&](std::int64_t done, std::int64_t total, const std::string& label) {
    reports.emplace_back(done, total, label);
  };
  EXPECT_EQ(vb::setMusicLevel(*library.engine, chapterID, {}, 0.5, record, tools), vb::NativeBackgroundAudioResult{});
  EXPECT_EQ(reports, (Reports{{0, 0, ""}}));

  // Asked to stop once take 7's render is encoded: take 7 keeps its new clip, take 8 is not
  // reached and no closing report follows.
  reports.clear();
  std::stop_source stopper;
  const vb::NativeRenderFinishing::Encoder encode = tools.remix.encoder;
  tools.remix.encoder = [&, encode](const fs::path& raw, const fs::path& audio, double duration,
                                    const std::optional<fs::path>& background, const fs::path& output, bool voice,
                                    std::stop_token stop) {
    const bool mixed = encode(raw, audio, duration, background, output, voice, stop);
    stopper.request_stop();
    return mixed;
  };
  const json before = stored();
  EXPECT_EQ(vb::setMusicLevel(*library.engine, chapterID, {takeID, "take-8"}, 0.5, record, tools, stopper.get_token()),
            (vb::NativeBackgroundAudioResult{1, {}, true}));
  EXPECT_EQ(reports, (Reports{{0, 2, "Take 7"}}));
  json document = stored();
  EXPECT_EQ(document["shots"][0]["musicLevel"], 0.5);
  EXPECT_EQ(document["shots"][1], before["shots"][1]);

  // Take 8 shows no render: its clip changes and it counts, with nothing to report.
  EXPECT_EQ(vb::setMusicLevel(*library.engine, chapterID, {"take-8"}, 0.5, {}, tools),
            (vb::NativeBackgroundAudioResult{1, {}, false}));
  document = stored();
  EXPECT_EQ(document["shots"][1]["musicLevel"], 0.5);
  EXPECT_TRUE(fs::is_regular_file(media() / document["shots"][1]["clip"].get<std::string>()));
  EXPECT_EQ(encodes, 1);
}
