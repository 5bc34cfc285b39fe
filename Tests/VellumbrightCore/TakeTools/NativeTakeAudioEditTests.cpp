#include "VellumbrightCore/TakeTools/NativeTakeAudioEdit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::failureMessage;

const std::string chapterID = test::chapterA;

// A steady tone of `seconds` at 16 kHz mono, as a chapter recording would be decoded.
void makeTone(const fs::path& file, double seconds) {
  fs::create_directories(file.parent_path());
  test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=0.5*sin(2*PI*440*t):s=16000:d=" + std::to_string(seconds), "-ac", "1", "-c:a",
                    "pcm_s16le", file.string()});
}

double probeSeconds(const fs::path& file) {
  return std::stod(test::probeMedia(file, "format=duration")["format"]["duration"].get<std::string>());
}

// Every file below `folder`, relative to it.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.insert(fs::relative(entry.path(), folder).string());
  return names;
}

mode_t permissions(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

json spanTake(const std::string& id, double start, double end) {
  return {{"id", id},           {"number", 1},   {"title", "Take 1"}, {"text", "Line."},
          {"role", "NARRATOR"}, {"mode", "NARRATION"}, {"start", start}, {"end", end}};
}

class TakeAudio : public ::testing::Test {
 protected:
  // The take list and anything else of the chapter, over a recording of `seconds`.
  void store(double seconds, const json& shots, const json& extra = json::object()) {
    if (recordingSeconds != seconds) {
      makeTone(media() / "recording.wav", seconds);
      recordingSeconds = seconds;
    }
    json chapter = test::chapterDocument(chapterID, 0);
    chapter["audio"] = {{"file", "recording.wav"}};
    chapter["duration"] = seconds;
    chapter["shots"] = shots;
    chapter.update(extra);
    save(engine(), chapter, revision());
  }

  // A chapter as an older or imported library may hold it, which a save would refuse: written
  // to the store as one piece of a new generation.
  void storeUnchecked(double seconds, const json& shots) {
    store(seconds, json::array({spanTake("placeholder", 0, 1)}));
    json chapter = this->chapter();
    chapter["shots"] = shots;
    const std::int64_t next = revision() + 1;
    const std::string generation = "unchecked-" + std::to_string(next);
    engine().command({{"insert", "native_parts"},
                      {"documents", json::array({{{"_id", generation},
                                                  {"project", chapterID},
                                                  {"generation", generation},
                                                  {"index", 0},
                                                  {"text", chapter.dump()}}})}});
    json head = library.head(chapterID);
    head["generation"] = generation;
    head["parts"] = 1;
    head["revision"] = next;
    engine().command({{"update", "native_projects"}, {"updates", json::array({{{"q", {{"_id", chapterID}}}, {"u", head}}})}});
  }

  NativeEngine& engine() { return *library.engine; }
  std::int64_t revision() { return library.head(chapterID).is_null() ? 0 : load(engine(), chapterID).revision; }
  json chapter() { return load(engine(), chapterID).project; }
  json storedTake(const std::string& id) {
    const json stored = chapter();
    for (const json& shot : stored["shots"])
      if (shot["id"] == id) return shot;
    return nullptr;
  }
  fs::path media() const { return library.dir.path() / chapterID / "media"; }
  fs::path folder() const { return runtime.path() / "vellumbright"; }

  test::ChapterLibrary library;
  test::TempDir runtime;
  test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  double recordingSeconds = 0;
};

TEST_F(TakeAudio, WindowIsTheTakePaddedWithinTheRecording) {
  struct Case {
    const char* name;
    json take;
    bool unchecked;
    double windowStart, windowEnd, start, end;
  };
  const std::vector<Case> cases = {
      {"padding cut off at both ends", spanTake("a", 3.2, 9.0), false, 0, 10, 3.2, 9.0},
      {"a take without times", json{{"id", "a"}}, true, 0, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unchecked) {
      storeUnchecked(10, json::array({c.take}));
    } else {
      store(10, json::array({c.take}));
    }
    const NativeTakeAudioWindow window = takeAudioWindow(engine(), chapterID, "a", 2000);
    EXPECT_EQ(window.windowStart, c.windowStart);
    EXPECT_EQ(window.windowEnd, c.windowEnd);
    EXPECT_EQ(window.start, c.start);
    EXPECT_EQ(window.end, c.end);
    // Without `audioEdit` the first span is the current one.
    EXPECT_EQ(window.firstStart, c.start);
    EXPECT_EQ(window.firstEnd, c.end);
    EXPECT_EQ(window.duration, 10);
    ASSERT_EQ(window.peaks.size(), 2000u);
    for (float peak : window.peaks) {
      EXPECT_GE(peak, 0);
      EXPECT_LE(peak, 1);
    }
    EXPECT_NEAR(window.peaks[1000], 0.5, 0.01);
    EXPECT_EQ(window.loudness.start, c.windowStart);
    EXPECT_NEAR(static_cast<double>(window.loudness.values.size()), (c.windowEnd - c.windowStart) / NativeLoudness::hop, 1);
    fs::remove(window.file);
  }
}

TEST_F(TakeAudio, WindowFileIsPrivateAndWordsAreThoseOfTheStretch) {
  json take = spanTake("a", 6, 8);
  take["firstWord"] = 2;
  take["audioEdit"] = {{"firstStart", 5.5}, {"firstEnd", 8.5}};
  const json words = {{{"word", "a"}, {"start", 0.5}, {"end", 1.0}},
                      {{"word", "b"}, {"start", 12.9}, {"end", 13.0}},
                      {{"word", "c"}, {"start", 6.1}, {"end", 6.4}},
                      {{"word", "d"}, {"start", 13.0}, {"end", 13.5}}};
  store(20, json::array({take}), {{"words", words}});

  const NativeTakeAudioWindow window = takeAudioWindow(engine(), chapterID, "a", 2000);
  EXPECT_EQ(window.windowStart, 1);
  EXPECT_EQ(window.windowEnd, 13);
  EXPECT_EQ(window.firstStart, 5.5);
  EXPECT_EQ(window.firstEnd, 8.5);
  EXPECT_EQ(window.file.parent_path(), folder());
  EXPECT_TRUE(std::regex_match(window.file.filename().string(),
                               std::regex("vellumbright-take-audio-[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
                                          "[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\.wav")))
      << window.file;
  EXPECT_EQ(permissions(folder()), 0700u);
  EXPECT_EQ(permissions(window.file), 0600u);
  EXPECT_NEAR(probeSeconds(window.file), 12.0, 0.0005);
  EXPECT_EQ(window.words, (std::vector<NativeTakeWord>{{"b", 12.9, 13.0, false}, {"c", 6.1, 6.4, true}}));

  const NativeTakeAudioWindow again = takeAudioWindow(engine(), chapterID, "a", 10);
  EXPECT_NE(again.file, window.file);
  EXPECT_TRUE(fs::exists(window.file));
  EXPECT_TRUE(fs::exists(again.file));
  EXPECT_EQ(again.peaks.size(), 10u);
}

TEST_F(TakeAudio, FolderWithoutRuntimeDirectoryIsPerUserInTheTemporaryFolder) {
  test::TempDir temporary;
  test::ScopedEnv noRuntime{"XDG_RUNTIME_DIR", std::nullopt};
  test::ScopedEnv tmp{"TMPDIR", temporary.path().string()};
  const fs::path expected = temporary.path() / ("vellumbright-" + std::to_string(::getuid()));
  EXPECT_EQ(takeAudioFolder(), expected);
  EXPECT_EQ(permissions(expected), 0700u);

  // A link put in the folder's place is refused.
  fs::remove(expected);
  fs::create_directory(temporary.path() / "elsewhere");
  fs::create_directory_symlink(temporary.path() / "elsewhere", expected);
  EXPECT_NE(failureMessage([] { takeAudioFolder(); }).find("symbolic link"), std::string::npos);
}

TEST(TakeAudioPeaks, BucketsCoverEveryFrame) {
  std::string thousand;
  for (int frame = 0; frame < 1000; ++frame) {
    const auto value = static_cast<std::uint16_t>(frame * 10);
    thousand.push_back(static_cast<char>(value & 0xff));
    thousand.push_back(static_cast<char>(value >> 8));
  }
  const std::vector<float> doubled = peaks({thousand, 16'000, 1}, 2000);
  ASSERT_EQ(doubled.size(), 2000u);
  for (int frame = 0; frame < 1000; ++frame) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(doubled[2 * frame], frame * 10 / 32768.0f);
    EXPECT_EQ(doubled[2 * frame + 1], frame * 10 / 32768.0f);
  }

  EXPECT_TRUE(peaks({thousand, 16'000, 1}, 0).empty());
  EXPECT_TRUE(peaks({"", 0, 0}, 2000).empty());
  NativeLoudness::Squares none(0, 1);
  EXPECT_TRUE(none.finish().empty());

  // −32768 in a stereo frame is full scale; the quieter channel does not lower it.
  const std::string loudest = {'\x10', '\x00', '\x00', '\x80'};
  EXPECT_EQ(peaks({loudest, 16'000, 2}, 1), std::vector<float>{1.0f});
}

TEST(TakeAudioPeaks, PauseSearchesNearTheWantedTime) {
  NativeTakeAudioWindow window;
  window.loudness.start = 10;
  window.loudness.values.assign(1000, 3000);
  for (std::size_t i = 300; i < 340; ++i) window.loudness.values[i] = 1;
  for (std::size_t i = 600; i < 620; ++i) window.loudness.values[i] = 1;
  const std::vector<std::array<double, 3>> asks = {{11.8, 10, 15}, {13.0, 12.9, 13.1}, {11.0, 10, 15}, {14.9, 14, 20}};
  for (const auto& [near, from, to] : asks) {
    SCOPED_TRACE(near);
    EXPECT_EQ(window.pause(near, from, to),
              window.loudness.cut(near, std::max(from, near - 0.8), std::min(to, near + 0.4)));
  }
}

TEST_F(TakeAudio, VoiceAndRenderStateOfTheTake) {
  struct Case {
    const char* name;
    json character;
    std::string mode;
    json chapterVoiceOver;
    json jobs;
    std::optional<std::string> voiceID;
    bool rendered;
  };
  const json speaker = {{"name", "  Paul  Atreides "}, {"elevenLabsVoiceId", "voice-paul"}};
  const json silent = {{"name", "Paul Atreides"}, {"elevenLabsVoiceId", ""}};
  const std::vector<Case> cases = {
      {"voice-over with the chapter's voice", speaker, "VOICE_OVER", "voice-over", json::array(), "voice-over", false},
      {"voice-over without one", speaker, "VOICE_OVER", nullptr, json::array(), "voice-paul", false},
      {"dialogue", speaker, "DIALOGUE", "voice-over", json::array(), "voice-paul", false},
      {"speaker without a voice", silent, "VOICE_OVER", "voice-over", json::array(), std::nullopt, false},
      {"a failed render", speaker, "DIALOGUE", nullptr, json::array({{{"shotId", "a"}, {"status", "failed"}}}),
       "voice-paul", false},
      {"a completed render", speaker, "DIALOGUE", nullptr,
       json::array({{{"shotId", "b"}, {"status", "completed"}}, {{"shotId", "a"}, {"status", "completed"}}}),
       "voice-paul", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json take = spanTake("a", 1, 2);
    take["role"] = "paul atreides";
    take["mode"] = c.mode;
    json extra = {{"characters", json::array({{{"name", "Chani"}, {"elevenLabsVoiceId", "voice-chani"}}, c.character})},
                  {"renderJobs", c.jobs}};
    if (!c.chapterVoiceOver.is_null()) extra["elevenLabsVoiceOverId"] = c.chapterVoiceOver;
    store(4, json::array({take}), extra);
    const NativeTakeAudioWindow window = takeAudioWindow(engine(), chapterID, "a", 1);
    EXPECT_EQ(window.voiceID, c.voiceID);
    EXPECT_EQ(window.rendered, c.rendered);
    EXPECT_FALSE(window.locked);
    EXPECT_FALSE(window.voiceChanged);
    fs::remove(window.file);
  }
}

TEST_F(TakeAudio, RecutPointsTheTakeAtANewClip) {
  json take = spanTake("T7", 10, 14);
  take["number"] = 7;
  take["reviewed"] = true;
  take["voiceChange"] = {{"voice", "v"}};
  take["musicLevel"] = 0.3;
  take["musicOriginalClip"] = "take-007-T7.wav";
  const json extra = {
      {"renderJobs", json::array({{{"shotId", "T7"}, {"status", "completed"}}, {{"shotId", "T8"}, {"status", "completed"}}})},
      {"queue", json::array({{{"shotId", "T7"}}, {{"shotId", "T8"}}, {{"note", "no take"}}})},
      {"nativeArchiveFiles", json::array({"recording.wav"})}};
  store(20, json::array({take, spanTake("T8", 14, 16)}), extra);

  const NativeTakeAudioEditResult result = setTakeAudioRange(engine(), chapterID, "T7", 12.3456, 15.0);
  EXPECT_EQ(result, (NativeTakeAudioEditResult{
                        true, true, true,
                        "Take 7’s audio now runs 0:12.346–0:15.000. It uses the original recording again; render it "
                        "into the character’s voice again. Its video was made with the earlier audio; render the take "
                        "again so the picture matches."}));

  const json stored = storedTake("T7");
  const std::string clip = stored.value("clip", "");
  EXPECT_TRUE(std::regex_match(clip, std::regex("take-007-T7-cut-[0-9a-f]{8}\\.wav"))) << clip;
  EXPECT_NEAR(probeSeconds(media() / clip), 2.654, 1.0 / 16000 + 0.0005);
  EXPECT_EQ(stored["start"], 12.346);
  EXPECT_EQ(stored["end"], 15.0);
  EXPECT_EQ(stored["audioEdit"], (json{{"firstStart", 10}, {"firstEnd", 14}}));
  EXPECT_EQ(stored["reviewed"], false);
  for (const char* gone : {"voiceChange", "musicLevel", "musicOriginalClip"}) EXPECT_FALSE(stored.contains(gone)) << gone;

  const json saved = chapter();
  EXPECT_EQ(saved["renderJobs"], (json::array({{{"shotId", "T7"}, {"status", "completed"}, {"staleAudio", true}},
                                               {{"shotId", "T8"}, {"status", "completed"}}})));
  EXPECT_EQ(saved["queue"], (json::array({{{"shotId", "T8"}}, {{"note", "no take"}}})));
  EXPECT_EQ(saved["nativeArchiveFiles"], (json::array({"recording.wav", clip})));

  // A second re-cut keeps the first span; the take has no voice change left to reset.
  const NativeTakeAudioEditResult second = setTakeAudioRange(engine(), chapterID, "T7", 11, 15);
  EXPECT_TRUE(second.changed);
  EXPECT_FALSE(second.voiceReset);
  EXPECT_TRUE(second.needsRender);
  const json again = storedTake("T7");
  EXPECT_EQ(again["audioEdit"], (json{{"firstStart", 10}, {"firstEnd", 14}}));
  EXPECT_NE(again["clip"], clip);
  EXPECT_TRUE(fs::exists(media() / clip));
  EXPECT_EQ(chapter()["nativeArchiveFiles"].size(), 3u);
}

TEST_F(TakeAudio, SpansAreRoundedClampedAndChecked) {
  struct Case {
    const char* name;
    json take;
    double start, end;
    std::string message;  // the failure, or the start of the answer
    double savedStart, savedEnd;  // when a clip is cut
  };
  json locked = spanTake("a", 1, 2);
  locked["number"] = 7;
  locked["renderLocked"] = true;
  json numbered = spanTake("a", 1, 2);
  numbered["number"] = 7;
  const std::vector<Case> cases = {
      {"rounded before the length check", spanTake("a", 1, 2), 1.00049, 1.29999, "Take 1’s audio now runs 0:01.000–0:01.300.",
       1.0, 1.3},
      {"too short once rounded", spanTake("a", 1, 2), 1.0, 1.2994, "A take’s audio must be at least 0.3 seconds long.", 0, 0},
      {"clamped into the recording", spanTake("a", 1, 2), -2, 4.2, "Take 1’s audio now runs 0:00.000–0:04.000.", 0, 4.0},
      {"unchanged", numbered, 1.0004, 1.9996, "Take 7’s audio is unchanged.", 0, 0},
      {"locked", locked, 1, 2, "Take 7 is locked. Unlock it before editing its audio.", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(4, json::array({c.take}));
    const std::set<std::string> before = filesIn(media());
    const auto stored = library.collections();
    std::string answer;
    const std::string failure = failureMessage([&] { answer = setTakeAudioRange(engine(), chapterID, "a", c.start, c.end).message; });
    const bool cut = c.savedEnd > 0;
    if (!cut) {
      EXPECT_EQ(failure == "(no failure)" ? answer : failure, c.message);
      EXPECT_EQ(filesIn(media()), before);
      EXPECT_EQ(library.collections(), stored);
      continue;
    }
    EXPECT_EQ(answer, c.message);
    const json saved = storedTake("a");
    EXPECT_EQ(saved["start"], c.savedStart);
    EXPECT_EQ(saved["end"], c.savedEnd);
    const std::string clip = saved["clip"];
    EXPECT_EQ(clip.rfind("take-001-a-cut-", 0), 0u) << clip;
    EXPECT_NEAR(probeSeconds(media() / clip), c.savedEnd - c.savedStart, 0.0005);
  }
}

TEST_F(TakeAudio, TakeIDsThatCannotNameAFileAreRefused) {
  for (const char* id : {"../x", "a/b"}) {
    SCOPED_TRACE(id);
    store(4, json::array({spanTake(id, 1, 2)}));
    const std::set<std::string> files = filesIn(library.dir.path());
    const std::set<std::string> windows = filesIn(runtime.path());
    const auto stored = library.collections();
    const std::int64_t before = revision();
    EXPECT_EQ(failureMessage([&] { setTakeAudioRange(engine(), chapterID, id, 1.5, 3); }), "Unsafe media reference.");
    EXPECT_EQ(filesIn(library.dir.path()), files);
    EXPECT_EQ(filesIn(runtime.path()), windows);
    EXPECT_EQ(library.collections(), stored);
    EXPECT_EQ(revision(), before);
  }
}

TEST_F(TakeAudio, ChapterIDsThatCannotNameAFolderAreRefused) {
  const std::string odd = "chapter-1";
  makeTone(library.dir.path() / odd / "media" / "recording.wav", 4);
  json chapter = test::chapterDocument(odd, 0);
  chapter["audio"] = {{"file", "recording.wav"}};
  chapter["duration"] = 4;
  chapter["shots"] = json::array({spanTake("a", 1, 2)});
  save(engine(), chapter, 0);
  const std::set<std::string> files = filesIn(library.dir.path());
  const auto stored = library.collections();
  EXPECT_EQ(failureMessage([&] { takeAudioWindow(engine(), odd, "a", 10); }), "Unsafe media reference.");
  EXPECT_EQ(failureMessage([&] { setTakeAudioRange(engine(), odd, "a", 1.5, 3); }), "Unsafe media reference.");
  EXPECT_EQ(filesIn(library.dir.path()), files);
  EXPECT_TRUE(filesIn(runtime.path()).empty());
  EXPECT_EQ(library.collections(), stored);
}

TEST_F(TakeAudio, FailuresLeaveTheChapterAsItWas) {
  struct Case {
    const char* name;
    json extra;
    std::string takeID;
    const char* recording;  // what becomes of the recording file, when anything
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no recording file named", {{"audio", json::object()}}, "a", nullptr,
       "This chapter has no original recording to cut takes from."},
      {"no duration", {{"duration", 0}}, "a", nullptr, "This chapter has no original recording to cut takes from."},
      {"an unknown take", json::object(), "zz", nullptr, "Take not found."},
      // The cut fails: no partial clip or window file is left behind.
      {"the recording cannot be decoded", json::object(), "a", "garbage", "as media"},
      {"the recording is gone", json::object(), "a", "gone", "Media file not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(4, json::array({spanTake("a", 1, 2)}), c.extra);
    if (c.recording) {
      fs::remove(media() / "recording.wav");
      if (std::string(c.recording) == "garbage") test::writeFile(media() / "recording.wav", std::string(4096, 'x'));
      recordingSeconds = 0;
    }
    const auto stored = library.collections();
    const std::set<std::string> files = filesIn(library.dir.path());
    const std::string window = failureMessage([&] { takeAudioWindow(engine(), chapterID, c.takeID, 100); });
    const std::string recut = failureMessage([&] { setTakeAudioRange(engine(), chapterID, c.takeID, 1.5, 3); });
    for (const std::string& message : {window, recut}) {
      if (c.recording) {
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
      } else {
        EXPECT_EQ(message, c.message);
      }
    }
    EXPECT_EQ(library.collections(), stored);
    EXPECT_EQ(filesIn(library.dir.path()), files);
    EXPECT_TRUE(filesIn(runtime.path()).size() <= 1u);  // at most the empty folder
  }
}

TEST(TakeAudioClock, MinutesSecondsAndMilliseconds) {
  const std::vector<std::pair<double, std::string>> cases = {
      {75.5, "1:15.500"}, {3600, "60:00.000"}, {-3, "0:00.000"}, {0.0005, "0:00.001"}, {59.9996, "1:00.000"}};
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    if (!std::setlocale(LC_ALL, locale)) {
      ADD_FAILURE() << locale << " is not installed";
      continue;
    }
    std::locale::global(std::locale(locale));
    for (const auto& [seconds, text] : cases) {
      SCOPED_TRACE(std::string(locale) + " " + std::to_string(seconds));
      EXPECT_EQ(clockMilliseconds(seconds), text);
    }
  }
  std::setlocale(LC_ALL, "C");
  std::locale::global(std::locale::classic());
}

}  // namespace
}  // namespace vb
