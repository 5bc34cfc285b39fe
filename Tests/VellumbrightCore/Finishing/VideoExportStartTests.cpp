#include "VellumbrightCore/Finishing/VideoExportStart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace {

using namespace vb;
using nlohmann::json;

// A book "The Long Road" of two chapters: "Ch" with takes 1 to 12 (stored with 7 before 6),
// every one rendered, and "Epilogue" with two rendered takes. An empty export folder beside.
class VideoExportStart : public ::testing::Test {
 protected:
  VideoExportStart() {
    book = ensureBook(*library.engine, "The Long Road").id;
    std::vector<int> order = {1, 2, 3, 4, 5, 7, 6, 8, 9, 10, 11, 12};
    json ch = chapter(test::chapterA, "Ch", order);
    save(*library.engine, ch, 0);
    save(*library.engine, chapter(test::chapterB, "Epilogue", {1, 2}), 0);
    std::filesystem::create_directories(out.path());
  }

  json take(int number, const std::string& mode = "DIALOGUE") {
    json take = test::takeObject(number - 1);
    take["id"] = "t" + std::to_string(number);
    take["mode"] = mode;
    take["clip"] = "take-" + std::to_string(number) + ".wav";
    take["text"] = "Line " + std::to_string(number);
    return take;
  }

  // Stores the document as it stands, takes the library would no longer write included (an
  // older or imported chapter): a sound one is saved first, then its one piece replaced.
  void storeAsIs(const json& document) {
    json sound = document;
    sound["shots"] = json::array();
    save(*library.engine, sound, 0);
    const std::string id = document["_id"];
    library.engine->command({{"update", "native_parts"},
                             {"updates", json::array({{{"q", {{"project", id}}}, {"u", {{"$set", {{"text", document.dump()}}}}}}})}});
  }

  json render(const std::string& chapterID, int number, bool withFile = true) {
    const std::string name = "render-" + std::to_string(number) + ".mp4";
    const std::string raw = "render-" + std::to_string(number) + "-raw.mp4";
    if (withFile) library.media(chapterID, name);
    library.media(chapterID, raw);
    return {{"id", "r" + std::to_string(number)}, {"shotId", "t" + std::to_string(number)}, {"status", "completed"},
            {"file", name}, {"rawFile", raw}, {"plan", {{"duration", 2.0}}}};
  }

  json chapter(const std::string& id, const std::string& label, const std::vector<int>& numbers) {
    json document = test::chapterDocument(id, 0, label);
    document["title"] = "The Long Road";
    document["bookId"] = book;
    document["scriptModel"] = "claude-sonnet-5";
    document["shots"] = json::array();
    document["renderJobs"] = json::array();
    for (int number : numbers) {
      document["shots"].push_back(take(number));
      document["renderJobs"].push_back(render(id, number));
      library.media(id, "take-" + std::to_string(number) + ".wav");
    }
    return document;
  }

  NativeVideoExportRequest request() {
    NativeVideoExportRequest request;
    request.chapterIDs = {test::chapterA};
    request.folder = out.path().string();
    request.filename = "film.mp4";
    return request;
  }

  std::vector<json> exports() { return library.rows("native_video_exports"); }

  json start(const NativeVideoExportRequest& request) {
    const std::string id = startVideoExport(*library.engine, request);
    const auto found = library.rows("native_video_exports", {{"_id", id}});
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? json() : found.front();
  }

  // The sentence the start fails with, having written nothing and claimed nothing.
  std::string refusal(const NativeVideoExportRequest& request) {
    const auto before = library.collections();
    const auto exportsBefore = exports();
    std::string message;
    try {
      startVideoExport(*library.engine, request);
      ADD_FAILURE() << "started";
    } catch (const NativeFailure& failure) {
      message = failure.message;
    }
    EXPECT_EQ(exports(), exportsBefore);
    EXPECT_EQ(library.collections(), before);
    return message;
  }

  void end() {
    if (auto active = activeVideoExport(*library.engine)) endActiveVideoExport(*library.engine, *active);
  }

  // A chapter of its own for one case, saved with the given takes and renders.
  std::string chapterOf(const std::string& id, const json& shots, const json& renders) {
    json document = test::chapterDocument(id, 0, "Ch");
    document["title"] = "Solo " + id;
    document["shots"] = shots;
    document["renderJobs"] = renders;
    storeAsIs(document);
    return id;
  }

  static std::vector<std::int64_t> numbers(const json& document) {
    std::vector<std::int64_t> list;
    for (const json& clip : json::parse(document["clips"].get<std::string>())) list.push_back(clip["number"]);
    return list;
  }

  test::ChapterLibrary library;
  test::TempDir out;
  std::string book;
};

TEST_F(VideoExportStart, RefusedRequestsWriteNothingAndClaimNothing) {
  test::writeFile(out / "plain.txt", "not a folder");
  test::writeFile(out / "taken.mp4", "already here");
  const auto with = [&](auto change) {
    NativeVideoExportRequest changed = request();
    change(changed);
    return changed;
  };
  const std::string fileName = "Use a video filename ending in .mp4, without folders.";
  struct Case {
    const char* name;
    NativeVideoExportRequest request;
    std::string message;
  };
  std::vector<Case> cases = {
      {"relative folder", with([](auto& r) { r.folder = "relative/dir"; }), "Choose an export folder."},
      {"empty folder", with([](auto& r) { r.folder = "  "; }), "Choose an export folder."},
      {"a file as folder", with([&](auto& r) { r.folder = (out / "plain.txt").string(); }), "Choose an existing export folder."},
      {"missing folder", with([&](auto& r) { r.folder = (out / "gone").string(); }), "Choose an existing export folder."},
      {"only the extension", with([](auto& r) { r.filename = ".mp4"; }), fileName},
      {"a folder in the name", with([](auto& r) { r.filename = "a/b.mp4"; }), fileName},
      {"another format", with([](auto& r) { r.filename = "film.mov"; }), fileName},
      {"a hidden name", with([](auto& r) { r.filename = ".x.mp4"; }), fileName},
      {"a line break", with([](auto& r) { r.filename = "fi\nlm.mp4"; }), fileName},
      {"too long", with([](auto& r) { r.filename = std::string(181, 'f') + ".mp4"; }), fileName},
      {"an existing name", with([](auto& r) { r.filename = "taken.mp4"; }),
       "That filename already exists. Choose a different name."},
      {"a chapter twice", with([](auto& r) { r.chapterIDs = {test::chapterA, test::chapterA}; }),
       "Choose distinct chapters in export order."},
      {"no chapter", with([](auto& r) { r.chapterIDs = {}; }), "Choose distinct chapters in export order."},
      {"two chapters for one", with([](auto& r) { r.chapterIDs = {test::chapterA, test::chapterB}; }),
       "Choose one chapter for a chapter export."},
      {"a book missing a chapter", with([](auto& r) { r.scope = "book"; }), "Include every chapter of this book."},
      {"a book with a range", with([](auto& r) {
         r.scope = "book";
         r.chapterIDs = {test::chapterB, test::chapterA};
         r.takeStart = 1;
       }),
       "Choose one chapter to export a take range."},
      {"an unknown chapter", with([](auto& r) { r.chapterIDs = {"5d1c2b3a-0000-4000-8000-000000000000"}; }),
       "Chapter not found."},
      {"retention 19", with([](auto& r) { r.mode = "movie"; r.movieRetention = 19; }),
       "Movie target length must be 20–90% of the original."},
      {"retention 91", with([](auto& r) { r.mode = "movie"; r.movieRetention = 91; }),
       "Movie target length must be 20–90% of the original."},
      {"4,001 characters of notes", with([](auto& r) { r.mode = "movie"; r.movieNotes = std::string(4001, 'n'); }),
       "Movie editing directions must be at most 4,000 characters."},
      {"an unknown mode", with([](auto& r) { r.mode = "trailer"; }), "Choose standard export or Movie Mode."},
      {"an unknown sound", with([](auto& r) { r.audioSource = "music"; }), "Choose video audio or original audio."},
      {"an unknown scope", with([](auto& r) { r.scope = "series"; }), "Choose chapter or whole-book export."},
      {"an unknown frame", with([](auto& r) { r.aspect = "4:3"; }), "Choose landscape 16:9 or portrait 9:16."},
  };
  test::TempDir locked;
  ::chmod(locked.path().c_str(), 0555);
  if (::geteuid() != 0) {
    cases.push_back({"a read-only folder", with([&](auto& r) { r.folder = locked.path().string(); }),
                     "The export folder is not writable."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.request), c.message);
    EXPECT_EQ(activeVideoExport(*library.engine), std::nullopt);
  }

  // After all of that, a sound request starts; an upper-case extension is fine.
  NativeVideoExportRequest sound = request();
  sound.filename = "Film.MP4";
  EXPECT_EQ(start(sound)["filename"], "Film.MP4");
  end();
  // 4,000 characters written as e + a combining accent are 8,000 code points, and pass.
  NativeVideoExportRequest notes = request();
  notes.mode = "movie";
  notes.filename = "notes.mp4";
  std::string accents;
  for (int i = 0; i < 4000; ++i) accents += "e\xcc\x81";
  notes.movieNotes = accents;
  EXPECT_EQ(start(notes)["movie"]["notes"], accents);
}

TEST_F(VideoExportStart, ARangeKeepsItsTakesInStoredOrder) {
  NativeVideoExportRequest range = request();
  range.takeStart = 5;
  range.takeEnd = 9;
  const json document = start(range);
  EXPECT_EQ(numbers(document), (std::vector<std::int64_t>{5, 7, 6, 8, 9}));
  EXPECT_EQ(document["takeStart"], 5);
  EXPECT_EQ(document["takeEnd"], 9);
  EXPECT_EQ(document["takes"], 5);
  EXPECT_DOUBLE_EQ(document["duration"].get<double>(), 10.0);
  end();

  struct Case {
    std::int64_t start;
    std::int64_t end;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{{5, 13, "Choose start and end takes within the chapter."},
                                         {13, 13, "Choose start and end takes within the chapter."},
                                         {0, 3, "Start take must be a whole number lower than or equal to end take."},
                                         {6, 5, "Start take must be a whole number lower than or equal to end take."}}) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    NativeVideoExportRequest changed = request();
    changed.filename = "range.mp4";
    changed.takeStart = c.start;
    changed.takeEnd = c.end;
    EXPECT_EQ(refusal(changed), c.message);
  }
  NativeVideoExportRequest half = request();
  half.filename = "half.mp4";
  half.takeStart = 5;
  const json whole = start(half);
  EXPECT_EQ(numbers(whole).size(), 12u) << "one end alone is no range";
  EXPECT_FALSE(whole.contains("takeStart"));
}

TEST_F(VideoExportStart, TakesWithoutAUsableRenderAreNotedOrStopTheExport) {
  const auto renderOf = [&](const std::string& chapterID, int number, const json& change) {
    json job = render(chapterID, number);
    job.merge_patch(change);
    return job;
  };
  struct Case {
    const char* name;
    std::string audioSource;
    json take4Render;  // merged into take 4's render; null: no render at all
    bool deleteFile;
    std::vector<std::string> warnings;
    std::vector<std::string> audioWarnings;
    std::string failure;
  };
  const std::string stale =
      "Ch: take 4 has a changed voice. This video still has previous audio. Choose Original audio to export the "
      "current take audio without rendering again.";
  const std::vector<Case> cases = {
      {"no render", "video", nullptr, false, {"Ch: take 4"}, {}, ""},
      {"a failed render", "video", {{"status", "failed"}}, false, {"Ch: take 4"}, {}, ""},
      {"the file is gone", "video", json::object(), true, {"Ch: take 4 (rendered file missing)"}, {}, ""},
      {"an unsafe file name", "video", {{"file", "../escape.mp4"}}, false, {"Ch: take 4 (rendered file missing)"}, {}, ""},
      {"no duration, file gone", "video", {{"plan", {{"duration", 0}}}}, true, {}, {},
       "Ch, take 4 has no valid rendered duration."},
      {"no plan", "video", {{"plan", nullptr}}, false, {}, {}, "Ch, take 4 has no valid rendered duration."},
      {"stale audio with video sound", "video", {{"staleAudio", true}}, false, {}, {stale}, ""},
      {"stale audio with original sound", "original", {{"staleAudio", true}}, false, {}, {}, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++index);
    json renders = json::array({render(id, 3)});
    if (!c.take4Render.is_null()) renders.push_back(renderOf(id, 4, c.take4Render));
    if (c.deleteFile) std::filesystem::remove(library.dir.path() / id / "media" / "render-4.mp4");
    chapterOf(id, json::array({take(3), take(4)}), renders);
    NativeVideoExportRequest changed = request();
    changed.chapterIDs = {id};
    changed.audioSource = c.audioSource;
    if (!c.failure.empty()) {
      EXPECT_EQ(refusal(changed), c.failure);
      continue;
    }
    const json document = start(changed);
    EXPECT_EQ(document["warnings"], c.warnings);
    EXPECT_EQ(document["audioWarnings"], c.audioWarnings);
    EXPECT_EQ(numbers(document), (c.warnings.empty() ? std::vector<std::int64_t>{3, 4} : std::vector<std::int64_t>{3}));
    end();
  }

  const std::string none = chapterOf("00000000-0000-4000-8000-0000000000ff", json::array({take(1), take(2)}), json::array());
  NativeVideoExportRequest empty = request();
  empty.chapterIDs = {none};
  EXPECT_EQ(refusal(empty), "No completed takes are available to export.");
  const std::string takeless = chapterOf("00000000-0000-4000-8000-0000000000fe", json::array(), json::array());
  empty.chapterIDs = {takeless};
  EXPECT_EQ(refusal(empty), "No completed takes are available to export.");
}

TEST_F(VideoExportStart, ABookExportFollowsTheChosenOrder) {
  NativeVideoExportRequest whole = request();
  whole.scope = "book";
  whole.chapterIDs = {test::chapterB, test::chapterA};
  const json document = start(whole);
  EXPECT_EQ(document["chapterLabels"], json({"Epilogue", "Ch"}));
  const json clips = json::parse(document["clips"].get<std::string>());
  ASSERT_EQ(clips.size(), 14u);
  EXPECT_EQ(clips[0]["chapter"], "Epilogue");
  EXPECT_EQ(clips[2]["chapter"], "Ch");
  EXPECT_EQ(document["scope"], "book");
}

TEST_F(VideoExportStart, MovieModeNeedsClassifiedTakesAndRecordsItsSources) {
  struct Case {
    const char* name;
    json mode;
  };
  int index = 0;
  for (const Case& c : std::vector<Case>{{"narration", "NARRATION"}, {"unclassified", nullptr}, {"lower case", "dialogue"}}) {
    SCOPED_TRACE(c.name);
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012d", ++index);
    json shot = take(4);
    if (c.mode.is_null()) shot.erase("mode");
    else shot["mode"] = c.mode;
    chapterOf(id, json::array({take(3), shot}), json::array({render(id, 3), render(id, 4)}));
    NativeVideoExportRequest movie = request();
    movie.mode = "movie";
    movie.chapterIDs = {id};
    EXPECT_EQ(refusal(movie),
              "Take 4: Movie Mode requires a dialogue, voice-over or action classification. Review the take first.");
  }

  const std::string id = "00000000-0000-4000-9000-0000000000aa";
  json voiceOver = take(4, "VOICE_OVER");
  voiceOver["role"] = "NARRATOR";
  voiceOver["visual"] = "A long road";
  voiceOver["videoPrompt"] = "Dust at dawn";
  voiceOver["continuity"] = "Same coat";
  json withoutRaw = render(id, 4);
  withoutRaw.erase("rawFile");
  json document = test::chapterDocument(id, 0, "Ch");
  document["title"] = "Solo";
  document["scriptModel"] = "claude-sonnet-5";
  document["shots"] = json::array({take(3), voiceOver, take(5, "ACTION")});
  document["renderJobs"] = json::array({render(id, 3), withoutRaw, render(id, 5)});
  save(*library.engine, document, 0);

  NativeVideoExportRequest movie = request();
  movie.mode = "movie";
  movie.chapterIDs = {id};
  movie.movieRetention = 35;
  movie.movieNotes = "Keep it tense.";
  const json started = start(movie);
  EXPECT_EQ(started["audioWarnings"],
            json({"Ch: take 4 has no original render audio. Movie Mode keeps separate sound effects only; overlaid "
                  "narration is excluded."}));
  const json& settings = started["movie"];
  EXPECT_EQ(settings["model"], "claude-sonnet-5") << "the chapter's script model without a chosen one";
  EXPECT_EQ(settings["retention"], 35);
  EXPECT_EQ(settings["notes"], "Keep it tense.");
  EXPECT_TRUE(settings.contains("ollamaURL"));
  EXPECT_EQ(settings["ollamaModel"], "qwen3.8:latest");
  EXPECT_EQ(settings["ollamaContext"], 16384);
  const std::vector<NativeMovieSource> sources = decodeMovieSources(settings["sources"].get<std::string>());
  ASSERT_EQ(sources.size(), 3u);
  for (std::size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(sources[i].index, static_cast<std::int64_t>(i));
  EXPECT_EQ(sources[1], (NativeMovieSource{1, "Ch", 4, 2.0, false, "NARRATOR", "Line 4", "A long road", "Dust at dawn",
                                           "Same coat"}));
  EXPECT_TRUE(sources[0].dialogue);
  EXPECT_FALSE(sources[2].dialogue);
  end();

  movie.movieModel = "gemini-3.8-flash";
  movie.filename = "chosen.mp4";
  EXPECT_EQ(start(movie)["movie"]["model"], "gemini-3.8-flash");
}

TEST_F(VideoExportStart, ARecordedExportIsRunningAndClaimsTheEngine) {
  test::TempDir home;
  std::filesystem::create_directories(home / "Movies");
  test::ScopedEnv homeVariable("HOME", home.path().string());

  // Take 2 of the chapter gets sound effects, mute flags and an audio clip of its own.
  json ch = load(*library.engine, test::chapterA).project;
  library.media(test::chapterA, "fx-b.wav");
  ch["shots"][1]["soundEffects"] = {{"activeId", "b"},
                                    {"volume", 0.3},
                                    {"versions", {{{"id", "a"}, {"file", "fx-a.wav"}}, {{"id", "b"}, {"file", "fx-b.wav"}}}}};
  ch["shots"][1]["voiceMuted"] = true;
  ch["shots"][1]["videoAudioMuted"] = false;
  ch["shots"][1]["videoMusicRemoved"] = true;
  ch["shots"][2].erase("clip");
  save(*library.engine, ch, load(*library.engine, test::chapterA).revision);
  library.clock = 1'800'000'123.5;

  NativeVideoExportRequest sound = request();
  sound.folder = " ~/Movies\n";
  sound.aspect = "9:16";
  sound.equalizeAudio = false;
  const std::string id = startVideoExport(*library.engine, sound);
  EXPECT_TRUE(platform::Text::lowercased(id) == id && id.size() == 36) << id;
  EXPECT_EQ(activeVideoExport(*library.engine), id);

  const auto found = library.rows("native_video_exports", {{"_id", id}});
  ASSERT_EQ(found.size(), 1u);
  const json& document = found.front();
  EXPECT_EQ(document["status"], "running");
  EXPECT_EQ(document["message"], "Preparing video export…");
  EXPECT_EQ(document["completedClips"], 0);
  EXPECT_EQ(document["title"], "The Long Road");
  EXPECT_EQ(document["bookKey"], "the long road");
  EXPECT_EQ(document["outputPath"], (home / "Movies" / "film.mp4").string());
  EXPECT_EQ(document["aspect"], "9:16");
  EXPECT_EQ(document["equalizeAudio"], false);
  EXPECT_EQ(document["audioSource"], "video");
  EXPECT_EQ(document["chapterIDs"], json({test::chapterA}));
  EXPECT_EQ(document["chapterLabels"], json({"Ch"}));
  EXPECT_EQ(document["warnings"], json::array());
  EXPECT_EQ(document["createdAt"], 1'800'000'123.5);
  EXPECT_FALSE(document.contains("movie"));
  EXPECT_FALSE(document.contains("progress"));

  ASSERT_TRUE(document["clips"].is_string());
  const std::vector<NativeExportClip> clips = decodeClips(document["clips"].get<std::string>());
  ASSERT_EQ(clips.size(), 12u);
  const std::filesystem::path media = library.dir.path() / test::chapterA / "media";
  NativeExportClip second{test::chapterA, "Ch", "t2", 2, (media / "render-2.mp4").string(),
                          (media / "render-2-raw.mp4").string(), (media / "take-2.wav").string(), 2.0, 0, std::nullopt,
                          (media / "fx-b.wav").string(), 0.3, 1.0, true, std::nullopt, true};
  EXPECT_EQ(clips[1], second);
  EXPECT_EQ(clips[2].sourceClip, std::nullopt);
  EXPECT_EQ(clips[0].effects, std::nullopt);
  EXPECT_EQ(clips[0].effectsVolume, 0.5);
  EXPECT_EQ(clips[0].voiceMuted, std::nullopt);

  NativeVideoExportRequest again = request();
  again.filename = "again.mp4";
  EXPECT_EQ(refusal(again), "An export is already running. Wait for it to finish.");
  EXPECT_EQ(activeVideoExport(*library.engine), id);
}

}  // namespace
