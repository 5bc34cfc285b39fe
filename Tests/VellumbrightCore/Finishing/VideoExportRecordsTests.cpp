#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"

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

TEST(VideoExportNames, FileNamePartsLoseWhatFileNamesCannotHold) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"Chapter 1: The End?", "Chapter_1-_The_End-"},
      {"...Notes", "Notes"},
      {"___", "fallback"},
      {"", "fallback"},
      {"  spaced out  ", "spaced_out"},
      {"a/b\\c*d\"e<f>g|h", "a-b-c-d-e-f-g-h"},
      {"two\nlines", "two-lines"},
      {"tab\tand  spaces", "tab-and_spaces"},
      {"Cafe\xcc\x81", "Caf\xc3\xa9"},
      {"_Leading and trailing_", "Leading_and_trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NativeVideoExportNames::part(c.text, "fallback"), c.expected);
  }
}

TEST(VideoExportNames, DefaultFileNamesForAChapterAndForABook) {
  // 2026-03-05 14:07:09 UTC
  const double march = 1772719629;
  EXPECT_EQ(NativeVideoExportNames::filename("The Long Road", std::string("Chapter 3: Home"), false, march),
            "The_Long_Road_Chapter_3-_Home_export.mp4");
  EXPECT_EQ(NativeVideoExportNames::filename("The Long Road", std::string("Chapter 3: Home"), true, march),
            "The_Long_Road_Chapter_3-_Home_movie_export.mp4");
  EXPECT_EQ(NativeVideoExportNames::filename("The Long Road", std::nullopt, true, march),
            "The-Long-Road-book-2026-03-05T14-07-09Z-movie.mp4");
  EXPECT_EQ(NativeVideoExportNames::filename("Ünïcode: Tale", std::nullopt, false, march),
            "-n-code-Tale-book-2026-03-05T14-07-09Z.mp4");
  EXPECT_EQ(NativeVideoExportNames::filename("???", std::string("///"), false, march), "---_---_export.mp4");
  EXPECT_EQ(NativeVideoExportNames::filename("___", std::string("..."), false, march), "Book_Chapter_export.mp4");

  // The cut lands right after an underscore, which goes too.
  const std::string longChapter = std::string(154, 'a') + " " + std::string(145, 'b');
  for (bool movie : {false, true}) {
    SCOPED_TRACE(movie ? "movie" : "standard");
    const std::string suffix = movie ? "_movie_export.mp4" : "_export.mp4";
    const std::string name = NativeVideoExportNames::filename("The Long Road", longChapter, movie, march);
    EXPECT_LE(platform::Text::graphemeCount(name), 180u);
    ASSERT_GT(name.size(), suffix.size());
    EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
    EXPECT_NE(name[name.size() - suffix.size() - 1], '_') << name;
  }
  EXPECT_EQ(NativeVideoExportNames::filename("The Long Road", longChapter, false, march),
            "The_Long_Road_" + std::string(154, 'a') + "_export.mp4");

  const std::string longTitle(300, 'x');
  const std::string book = NativeVideoExportNames::filename(longTitle, std::nullopt, false, march);
  EXPECT_EQ(book, std::string(100, 'x') + "-2026-03-05T14-07-09Z.mp4");
}

TEST(VideoExportRecords, ClipsAndSourcesTravelAsJSONTextInFieldOrder) {
  NativeExportClip full{"c1", "Ch", "t1", 4, "/m/v.mp4", "/m/raw.mp4", "/m/a.wav", 2.5, 0.25, "effects", "/m/fx.wav",
                        0.4, 0.9, true, false, true};
  NativeExportClip bare;
  bare.chapterID = "c2";
  bare.chapter = "Other";
  bare.video = "/m/w.mp4";
  bare.duration = 3;
  const std::string text = encodeClips({full, bare});
  EXPECT_EQ(decodeClips(text), (std::vector<NativeExportClip>{full, bare}));
  const json parsed = json::parse(text);
  EXPECT_FALSE(parsed[1].contains("rawVideo")) << "an absent optional is left out, never null";
  EXPECT_FALSE(parsed[1].contains("voiceMuted"));
  EXPECT_LT(text.find("\"chapterID\""), text.find("\"chapter\""));
  EXPECT_LT(text.find("\"video\""), text.find("\"duration\""));
  EXPECT_LT(text.find("\"dialogueVolume\""), text.find("\"voiceMuted\""));

  const NativeMovieSource source{3, "Ch", 4, 2.5, true, "HERO", "Words", "A hall", "Prompt", "After the storm"};
  const std::string sources = encodeMovieSources({source});
  EXPECT_EQ(decodeMovieSources(sources), std::vector<NativeMovieSource>{source});
  EXPECT_LT(sources.find("\"index\""), sources.find("\"continuity\""));
}

TEST(VideoExportRecords, ReadingAClipRequiresItsKeysAndIgnoresUnknownOnes) {
  const json clip = {{"chapterID", "c"}, {"chapter", "Ch"},           {"shotID", "t"},        {"number", 2},
                     {"video", "/v.mp4"}, {"duration", 1.5},          {"trimStart", 0},       {"effectsVolume", 0.5},
                     {"dialogueVolume", 1}, {"somethingNew", "kept out"}};
  EXPECT_EQ(decodeClips(json::array({clip}).dump()).front().number, 2);

  struct Case {
    const char* name;
    json clip;
    const char* message;
  };
  json missing = clip;
  missing.erase("video");
  json wrongType = clip;
  wrongType["duration"] = "long";
  json wrongOptional = clip;
  wrongOptional["voiceMuted"] = "yes";
  const std::vector<Case> cases = {
      {"a required key missing", missing, "Can't read the export clip: \"video\" is missing."},
      {"a required key of another type", wrongType, "Can't read the export clip: \"duration\" is not a number."},
      {"an optional key of another type", wrongOptional, "Can't read the export clip: \"voiceMuted\" is not true or false."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decodeClips(json::array({c.clip}).dump());
      ADD_FAILURE() << "read";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, c.message);
    }
  }
  EXPECT_THROW(decodeClips("{}"), NativeFailure);
  EXPECT_THROW(decodeClips("not json"), NativeFailure);
  json source = {{"index", 0}, {"chapter", "Ch"}, {"number", 1}, {"duration", 1.0}, {"dialogue", false},
                 {"role", ""}, {"text", ""},      {"visual", ""}};
  EXPECT_THROW(decodeMovieSources(json::array({source}).dump()), NativeFailure) << "every source key is required";
}

TEST(VideoExportRecords, RequestsRoundTripWithTheRangeLeftOutWhenAbsent) {
  NativeVideoExportRequest request;
  const json plain = toJSON(request);
  EXPECT_FALSE(plain.contains("takeStart"));
  EXPECT_EQ(plain["mode"], "standard");
  EXPECT_EQ(plain["movieRetention"], 50);
  EXPECT_EQ(videoExportRequest(plain), request);
  request.chapterIDs = {"a", "b"};
  request.takeStart = 2;
  request.takeEnd = 4;
  EXPECT_EQ(videoExportRequest(toJSON(request)), request);
  json incomplete = plain;
  incomplete.erase("aspect");
  EXPECT_THROW(videoExportRequest(incomplete), NativeFailure);
}

// A library with a book of chapters for the export choices and history.
class VideoExportLibrary : public ::testing::Test {
 protected:
  json render(const std::string& id, const std::string& take, const std::string& status = "completed",
              const json& file = "render.mp4") {
    json job = {{"id", id}, {"shotId", take}, {"status", status}, {"plan", {{"duration", 2.0}}}};
    if (!file.is_null()) job["file"] = file;
    return job;
  }

  // Stores the document as it stands, takes the library would no longer write included (an
  // older or imported chapter): a sound one is saved first, then its one piece replaced.
  void saveChapter(const json& document) {
    json sound = document;
    sound["shots"] = json::array();
    save(*library.engine, sound, 0);
    const std::string id = document["_id"];
    library.engine->command({{"update", "native_parts"},
                             {"updates", json::array({{{"q", {{"project", id}}}, {"u", {{"$set", {{"text", document.dump()}}}}}}})}});
  }

  std::vector<json> exports() { return library.rows("native_video_exports"); }

  void insertExport(const json& document) {
    library.engine->command({{"insert", "native_video_exports"}, {"documents", json::array({document})}});
  }

  void setActive(const std::optional<std::string>& id) {
    auto lock = library.engine->serialise();
    library.engine->state<NativeVideoExportState>().activeVideoExport = id;
  }

  test::ChapterLibrary library;
};

TEST_F(VideoExportLibrary, ChoicesListTheBookChaptersWithTheirMissingTakes) {
  const BookRow book = ensureBook(*library.engine, "The Long Road");
  const std::string empty = "0b7e2a3c-1d4f-4a5b-8c6d-7e8f9a0b1c2d";
  const std::string other = "1c8f3b4d-2e5a-4b6c-9d7e-8f9a0b1c2d3e";

  // Chapter A belongs to the book by id: takes 1 (rendered), 2 (no render), one without a number
  // and without a render, and 5 whose pin names a failed render but which has a finished one.
  json a = test::chapterDocument(test::chapterA, 0, "Arrival");
  a["title"] = "The Long Road";
  a["bookId"] = book.id;
  a["shots"] = json::array({{{"id", "t1"}, {"number", 1}},
                            {{"id", "t2"}, {"number", 2}},
                            {{"id", "t3"}},
                            {{"id", "t5"}, {"number", 5}, {"primaryRenderId", "r5-failed"}}});
  a["renderJobs"] = json::array({render("r1", "t1"), render("r2", "t2", "failed"), render("r2b", "t2", "completed", nullptr),
                                 render("r5-failed", "t5", "failed"), render("r5", "t5")});
  saveChapter(a);
  // Chapter B has no book id and a title with the same book key.
  json b = test::chapterDocument(test::chapterB, 0, "Burial");
  b["title"] = "  the long road ";
  b["shots"] = json::array();
  saveChapter(b);
  // Chapter C is another book.
  json c = test::chapterDocument(other, 1, "Elsewhere");
  c["title"] = "Another Road";
  saveChapter(c);
  // A chapter of the book whose takes carry no numbers.
  json d = test::chapterDocument(empty, 0, "Coda");
  d["title"] = "The Long Road";
  d["shots"] = json::array({{{"id", "x"}}, {{"id", "y"}}, {{"id", "z"}}});
  saveChapter(d);

  for (const std::string& chosen : {std::string(test::chapterA), std::string(test::chapterB)}) {
    SCOPED_TRACE(chosen);
    const NativeVideoExportOptions options = videoExportOptions(*library.engine, chosen);
    EXPECT_EQ(options.title, "The Long Road");
    ASSERT_EQ(options.chapters.size(), 3u);
    EXPECT_EQ(options.chapters[0], (NativeExportChapter{test::chapterA, "Arrival", 4, 1, 5, {2}}));
    EXPECT_EQ(options.chapters[0].rendered(), 3) << "the take without a number counts as rendered";
    EXPECT_EQ(options.chapters[1], (NativeExportChapter{test::chapterB, "Burial", 0, 1, 1, {}}));
    EXPECT_EQ(options.chapters[1].rendered(), 0);
    EXPECT_EQ(options.chapters[2], (NativeExportChapter{empty, "Coda", 3, 1, 3, {}}));
  }
  EXPECT_EQ(videoExportOptions(*library.engine, other).chapters.size(), 1u);

  try {
    videoExportOptions(*library.engine, "5d1c2b3a-0000-4000-8000-000000000000");
    ADD_FAILURE() << "found";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message, "Chapter not found.");
  }
}

TEST_F(VideoExportLibrary, HistoryShowsInterruptedExportsAsFailedNewestFirst) {
  const std::string key = bookTitleKey("The Long Road");
  insertExport({{"_id", "old-done"}, {"bookKey", key}, {"status", "completed"}, {"message", "Export saved: /x.mp4"},
                {"createdAt", 100.0}, {"chapterLabels", {"One", "Two"}}, {"takes", 3}, {"progress", nullptr}});
  insertExport({{"_id", "interrupted"}, {"bookKey", key}, {"status", "running"}, {"message", "Joining clips…"},
                {"createdAt", 300.0}});
  insertExport({{"_id", "active"}, {"bookKey", key}, {"status", "running"}, {"message", "Joining clips…"},
                {"createdAt", 200.0}, {"progress", 0.5}});
  insertExport({{"_id", "no-status"}, {"bookKey", key}, {"message", "Its own words"}, {"createdAt", 100.0},
                {"takes", "many"}, {"chapterLabels", {"One", 2}}});
  insertExport({{"_id", "hidden"}, {"bookKey", key}, {"status", "completed"}, {"createdAt", 999.0},
                {"historyDeletedAt", nullptr}});
  insertExport({{"_id", "other-book"}, {"bookKey", "another"}, {"status", "completed"}, {"createdAt", 500.0}});
  setActive("active");
  const std::vector<json> before = exports();

  const auto records = videoExports(*library.engine, " THE LONG ROAD\n");
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"interrupted", "active", "old-done", "no-status"}))
      << "newest first, equal times in store order";
  EXPECT_EQ(records[0].status, "failed");
  EXPECT_EQ(records[0].message, "Export was interrupted when the app quit. Start another export to retry.");
  EXPECT_EQ(records[1].status, "running");
  EXPECT_EQ(records[1].message, "Joining clips…");
  EXPECT_EQ(records[1].progress, 0.5);
  EXPECT_EQ(records[2].chapters, (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(records[2].takes, 3);
  EXPECT_EQ(records[2].progress, std::nullopt);
  EXPECT_EQ(records[3].status, "failed");
  EXPECT_EQ(records[3].message, "Its own words");
  EXPECT_EQ(records[3].takes, 0);
  EXPECT_TRUE(records[3].chapters.empty());
  EXPECT_EQ(exports(), before) << "the history relabels; the documents stay as they are";

  // After a restart nothing is active: the running one is interrupted too.
  setActive(std::nullopt);
  EXPECT_EQ(videoExports(*library.engine, "The Long Road")[1].status, "failed");
}

TEST_F(VideoExportLibrary, ClearingHidesAllButTheActiveExport) {
  const std::string key = bookTitleKey("The Long Road");
  insertExport({{"_id", "done"}, {"bookKey", key}, {"status", "completed"}, {"createdAt", 100.0}});
  insertExport({{"_id", "interrupted"}, {"bookKey", key}, {"status", "running"}, {"createdAt", 300.0}});
  insertExport({{"_id", "active"}, {"bookKey", key}, {"status", "running"}, {"createdAt", 200.0}});
  insertExport({{"_id", "odd"}, {"bookKey", key}, {"status", 7}, {"createdAt", 50.0}});
  insertExport({{"_id", "other-book"}, {"bookKey", "another"}, {"status", "completed"}, {"createdAt", 500.0}});
  setActive("active");
  library.clock = 1'900'000'000.0;

  EXPECT_EQ(clearVideoExportHistory(*library.engine, "The Long Road"), 3);
  const auto records = videoExports(*library.engine, "The Long Road");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "active");
  EXPECT_EQ(records[0].status, "running");
  for (const json& document : exports()) {
    SCOPED_TRACE(document.dump());
    const std::string id = document["_id"];
    const bool hidden = id == "done" || id == "interrupted" || id == "odd";
    EXPECT_EQ(document.contains("historyDeletedAt"), hidden);
    if (hidden) {
      EXPECT_EQ(document["historyDeletedAt"], 1'900'000'000.0);
    }
  }
  EXPECT_EQ(videoExports(*library.engine, "Another")[0].id, "other-book") << "another book's history stays";
  EXPECT_EQ(clearVideoExportHistory(*library.engine, "The Long Road"), 0);
}

TEST_F(VideoExportLibrary, UpdatesSetFieldsOnOneExport) {
  insertExport({{"_id", "e1"}, {"status", "running"}, {"completedClips", 0}});
  updateVideoExport(*library.engine, "e1", {{"completedClips", 2}, {"progress", 0.25}});
  updateVideoExport(*library.engine, "nobody", {{"status", "failed"}});
  const auto rows = exports();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["completedClips"], 2);
  EXPECT_EQ(rows[0]["progress"], 0.25);
  EXPECT_EQ(rows[0]["status"], "running");

  endActiveVideoExport(*library.engine, "e1");
  setActive("e1");
  endActiveVideoExport(*library.engine, "e2");
  EXPECT_EQ(activeVideoExport(*library.engine), "e1") << "only the export that runs ends its own claim";
  endActiveVideoExport(*library.engine, "e1");
  EXPECT_EQ(activeVideoExport(*library.engine), std::nullopt);
}

}  // namespace
