#include "VellumbrightCore/Finishing/VideoExportRun.hpp"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/WorkFolder.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Finishing/MovieCutPlanning.hpp"
#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"

namespace {

using namespace vb;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class VideoExportRun : public ::testing::Test {
 protected:
  VideoExportRun() {
    test::makeRenderedClip(dir / "a.mp4", 1);
    test::writeFloatWave(dir / "take.wav", std::vector<float>(48000 * 2 * 2, 0.0f));
  }

  NativeExportClip clip(std::int64_t number, double duration) const {
    NativeExportClip clip;
    clip.chapterID = "c";
    clip.chapter = "Ch";
    clip.shotID = "t" + std::to_string(number);
    clip.number = number;
    clip.video = (dir / "a.mp4").string();
    clip.sourceClip = (dir / "take.wav").string();
    clip.duration = duration;
    return clip;
  }

  void insert(const Json& record) {
    library.engine->command({{"insert", "native_video_exports"}, {"documents", Json::array({record})}});
  }

  Json standard(const std::string& id) const {
    return Json{{"_id", id},
                {"status", "running"},
                {"clips", encodeClips({clip(1, 1.0), clip(2, 0.5)})},
                {"audioSource", "original"},
                {"audioWarnings", {"Earlier warning"}},
                {"audioFallbacks", {"Stale"}},
                {"outputPath", (dir / "film.mp4").string()}};
  }

  void claim(const std::string& id) {
    auto lock = library.engine->serialise();
    library.engine->state<NativeVideoExportState>().activeVideoExport = id;
  }

  void run(const std::string& id, std::stop_token stop = {}, const VideoExportRunTools& tools = {}) {
    runVideoExport(*library.engine, id, {}, NativeScriptModels::makeDefaultSend(http.send(), [](double) {}), stop,
                   tools);
  }

  // The standard film's 36 frames, and the one reading as the encode starts.
  static constexpr int lastReading = 37;

  // A clock read once as the encode starts and once per film frame: a second passes each time,
  // and `atReading` runs at its `reading`th reading.
  static VideoExportRunTools clockedAt(int reading, std::function<void()> atReading, int& readings) {
    VideoExportRunTools tools;
    tools.clock = [reading, atReading = std::move(atReading), &readings] {
      if (++readings == reading) atReading();
      return static_cast<double>(readings);
    };
    return tools;
  }

  Json record(const std::string& id) { return library.rows("native_video_exports", {{"_id", id}}).at(0); }
  static fs::path workFolder(const std::string& id) { return platform::WorkFolder::base() / ("vellumbright-export-" + id); }

  // Names in the destination folder other than the fixtures.
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name != "a.mp4" && name != "take.wav" && name != "film.mp4") names.push_back(name);
    }
    return names;
  }

  test::TempDir dir;
  test::ChapterLibrary library;
  test::ProviderServer server;
  test::LoopbackHttp http;
};

TEST_F(VideoExportRun, SavesTheFilmAndRecordsTheOutcome) {
  insert(standard("e-1"));
  claim("e-1");
  run("e-1");

  const Json done = record("e-1");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["message"], "Export saved: " + (dir / "film.mp4").string());
  EXPECT_EQ(done["progress"], 1);
  EXPECT_TRUE(done["completedAt"].is_number());
  EXPECT_EQ(done["completedClips"], 2);
  EXPECT_EQ(done["audioFallbacks"], Json::array());
  EXPECT_EQ(done["audioWarnings"], Json::array({"Earlier warning"}));
  const auto probe = test::probeMedia(dir / "film.mp4", "stream=codec_type:format=duration:format_tags=title");
  EXPECT_EQ(probe["format"]["tags"].value("title", ""), "Vellumbright");
  EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), 1.5, 0.05);
  EXPECT_FALSE(fs::exists(workFolder("e-1")));
  EXPECT_FALSE(activeVideoExport(*library.engine));
  EXPECT_TRUE(strays().empty());
}

TEST_F(VideoExportRun, NeverReplacesAFileAtTheDestination) {
  struct Case {
    std::string id;
    int reading;  // 0: the file is there before the run starts
  };
  // The file may also appear while the film is being joined, after the run has begun, or as
  // its last frame is encoded, just before the copy is placed.
  for (const Case& c : std::vector<Case>{{"e-2", 0}, {"e-6", 20}, {"e-9", lastReading}}) {
    SCOPED_TRACE(c.id);
    fs::remove(dir / "film.mp4");
    if (c.reading == 0) test::writeFile(dir / "film.mp4", "mine");
    int readings = 0;
    insert(standard(c.id));
    claim(c.id);
    bool appeared = c.reading == 0;
    run(c.id, {}, clockedAt(c.reading, [&] {
      test::writeFile(dir / "film.mp4", "mine");
      appeared = true;
    }, readings));
    EXPECT_TRUE(appeared);
    if (c.reading > 0) {
      EXPECT_GE(readings, c.reading);
    }
    const Json done = record(c.id);
    EXPECT_EQ(done["status"], "failed");
    EXPECT_EQ(done["message"], "That filename already exists. Choose a different name and export again.");
    EXPECT_EQ(test::readFile(dir / "film.mp4"), "mine");
    EXPECT_TRUE(strays().empty());
    EXPECT_FALSE(fs::exists(workFolder(c.id)));
    EXPECT_FALSE(activeVideoExport(*library.engine));
  }
}

TEST_F(VideoExportRun, CancellingDuringTheEncodeSavesNothing) {
  insert(standard("e-7"));
  claim("e-7");
  std::stop_source stop;
  int readings = 0;
  std::vector<Json> seen;
  VideoExportRunTools tools = clockedAt(12, [&] {
    seen.push_back(record("e-7"));
    stop.request_stop();
  }, readings);
  run("e-7", stop.get_token(), tools);
  // The film has 36 frames: the encode was stopped a third of the way through.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["message"].get<std::string>().rfind("Encoding the joined MP4\u2026", 0), 0u);
  EXPECT_LT(readings, 30);
  const Json done = record("e-7");
  EXPECT_EQ(done["status"], "cancelled");
  EXPECT_EQ(done["message"], "Export cancelled. No file was saved.");
  EXPECT_FALSE(fs::exists(dir / "film.mp4"));
  EXPECT_TRUE(strays().empty());
  EXPECT_FALSE(fs::exists(workFolder("e-7")));
  EXPECT_FALSE(activeVideoExport(*library.engine));
}

TEST_F(VideoExportRun, VoiceNotesFollowTheEarlierWarningsAndFallbacksAreReplaced) {
  // Take 1 wants the renderer's sound without its voices, which cannot be made; take 2 wants
  // its video's sound, which the silent test picture lacks, so its own recording plays.
  NativeExportClip effects = clip(1, 1.0);
  effects.movieAudio = "effects";
  effects.rawVideo = (dir / "a.mp4").string();
  effects.musicRemoved = true;
  Json exported = standard("e-8");
  exported["clips"] = encodeClips({effects, clip(2, 0.5)});
  exported["audioSource"] = "video";
  insert(exported);
  VideoExportRunTools tools;
  tools.audio.effectsAudio = [](const fs::path&, double, std::stop_token) {
    return NativeVideoExporter::VoiceFree::failed("its sound effects could not be separated.");
  };
  run("e-8", {}, tools);

  const Json done = record("e-8");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["audioWarnings"],
            Json::array({"Earlier warning",
                         "Ch, take 1: its sound effects could not be separated. Its renderer audio was left out, so "
                         "only its sound effects track plays."}));
  EXPECT_EQ(done["audioFallbacks"], Json::array({"Ch: take 2"}));
  EXPECT_TRUE(fs::exists(dir / "film.mp4"));
}

TEST_F(VideoExportRun, CancellingSavesNothing) {
  insert(standard("e-3"));
  claim("e-3");
  std::stop_source stop;
  stop.request_stop();
  run("e-3", stop.get_token());
  const Json done = record("e-3");
  EXPECT_EQ(done["status"], "cancelled");
  EXPECT_EQ(done["message"], "Export cancelled. No file was saved.");
  EXPECT_FALSE(fs::exists(dir / "film.mp4"));
  EXPECT_TRUE(strays().empty());
  EXPECT_FALSE(fs::exists(workFolder("e-3")));
  EXPECT_FALSE(activeVideoExport(*library.engine));
}

TEST_F(VideoExportRun, UnknownOrUnsafeIdsChangeNothingAndKeepAnotherClaim) {
  insert(standard("e-4"));
  claim("e-4");
  for (const std::string id : {"e-5", "../e-4", "e 4", ""}) {
    SCOPED_TRACE(id);
    run(id);
    EXPECT_EQ(record("e-4"), standard("e-4"));
    EXPECT_EQ(activeVideoExport(*library.engine), "e-4");
  }
  EXPECT_EQ(library.rows("native_video_exports").size(), 1u);
}

TEST_F(VideoExportRun, MovieModeKeepsOnlyTheCutShots) {
  test::makeRenderedClip(dir / "b.mp4", 5);
  std::vector<NativeExportClip> clips = {clip(1, 4.0), clip(2, 5.0), clip(3, 5.0)};
  for (auto& c : clips) c.video = (dir / "b.mp4").string();
  std::vector<NativeMovieSource> sources;
  for (std::int64_t i = 0; i < 3; ++i) {
    NativeMovieSource s;
    s.index = i;
    s.chapter = "Ch";
    s.number = i + 1;
    s.duration = clips[static_cast<std::size_t>(i)].duration;
    s.dialogue = i == 0;
    sources.push_back(s);
  }
  Json movie{{"sources", encodeMovieSources(sources)}, {"model", "ollama"}, {"ollamaURL", server.base()}};
  struct Case {
    std::string id;
    std::string extra;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{{"m-1", "", "completed"}, {"m-2", R"(, "file": "/etc/passwd")", "failed"}}) {
    SCOPED_TRACE(c.id);
    const std::string plan =
        R"({"summary": "s", "cuts": [{"index": 0, "start": 0, "end": 4.0, "storyBeat": "b", "reason": "r"}, {"index": 2, "start": 1.0, "end": 2.0, "storyBeat": "b", "reason": "r")" +
        c.extra + "}]}";
    server.reply(200, Json{{"done", true}, {"message", {{"role", "assistant"}, {"content", plan}}}}.dump());
    Json record = standard(c.id);
    record["clips"] = encodeClips(clips);
    record["movie"] = movie;
    record["outputPath"] = (dir / (c.id + ".mp4")).string();
    insert(record);
    run(c.id);
    const Json done = this->record(c.id);
    EXPECT_EQ(done["status"], c.status);
    if (c.status == "completed") {
      EXPECT_EQ(done["takes"], 2);
      EXPECT_EQ(done["duration"], 5.0);
      EXPECT_EQ(done["movieSourceDuration"], 14.0);
      const auto probe = test::probeMedia(dir / (c.id + ".mp4"), "format=duration");
      EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), 5.0, 0.05);
    } else {
      EXPECT_EQ(done["message"],
                "Movie plans may contain only timed cuts and editorial text, never media paths or processing commands.");
      EXPECT_FALSE(fs::exists(dir / (c.id + ".mp4")));
    }
  }
}

}  // namespace

namespace {

TEST_F(VideoExportRun, CancellingWhileTheEditorPlansSavesNothing) {
  struct Case {
    std::string id;
    std::size_t takes;  // a local model edits eight at a time
    bool lastBatch;     // the stop comes during the last batch, so only the join is left to stop
  };
  for (const Case& c : std::vector<Case>{{"p-1", 2, true}, {"p-2", 9, false}}) {
    SCOPED_TRACE(c.id);
    std::vector<NativeMovieSource> sources(c.takes);
    std::vector<NativeExportClip> clips;
    for (std::size_t i = 0; i < c.takes; ++i) {
      sources[i].index = static_cast<std::int64_t>(i);
      sources[i].number = static_cast<std::int64_t>(i + 1);
      sources[i].duration = i == 1 ? 0.5 : 1.0;
      clips.push_back(clip(sources[i].number, sources[i].duration));
    }
    Json record = standard(c.id);
    record["clips"] = encodeClips(clips);
    record["takes"] = static_cast<std::int64_t>(c.takes);
    record["movie"] = Json{{"sources", encodeMovieSources(sources)}, {"model", "ollama"}, {"ollamaURL", server.base()}};
    insert(record);
    claim(c.id);
    std::stop_source stop;
    const std::size_t before = server.received().size();
    server.handle([&](const test::ReceivedRequest&) {
      stop.request_stop();
      const std::string plan = R"({"summary": "s", "cuts": [{"index": 0, "start": 0, "end": 0.5, "storyBeat": "b"}]})";
      return test::ScriptedReply{200, Json{{"done", true}, {"message", {{"role", "assistant"}, {"content", plan}}}}.dump(), {}};
    });
    run(c.id, stop.get_token());
    const Json done = this->record(c.id);
    EXPECT_EQ(done["status"], "cancelled");
    EXPECT_EQ(done["message"], "Export cancelled. No file was saved.");
    EXPECT_FALSE(fs::exists(dir / "film.mp4"));
    EXPECT_TRUE(strays().empty());
    EXPECT_FALSE(fs::exists(workFolder(c.id)));
    EXPECT_FALSE(activeVideoExport(*library.engine));
    // The next batch is never sent, and a plan cut short leaves the recorded lengths alone.
    EXPECT_EQ(server.received().size() - before, 1u);
    if (!c.lastBatch) {
      EXPECT_EQ(done["takes"], 9);
      EXPECT_FALSE(done.contains("movieSummary"));
      EXPECT_FALSE(done.contains("movieSourceDuration"));
    }
  }
}

}  // namespace
