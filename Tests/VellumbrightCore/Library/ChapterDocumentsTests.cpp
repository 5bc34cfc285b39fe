#include "VellumbrightCore/Library/ChapterDocuments.hpp"

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterB;
using test::chapterDocument;

class ChapterDocumentsTest : public ::testing::Test {
 protected:
  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
};

TEST_F(ChapterDocumentsTest, NewDocumentWritesTheWholeHead) {
  save(engine, {{"_id", chapterA}}, 0);
  json head = library.head(chapterA);
  ASSERT_TRUE(head.is_object());
  std::string generation = head["generation"];
  EXPECT_EQ(generation.size(), 36u);
  EXPECT_EQ(generation.find_first_of("ABCDEF"), std::string::npos);
  json expected = {{"_id", chapterA}, {"generation", generation}, {"parts", 1}, {"revision", 1}, {"takeIndexVersion", 2},
                   {"title", "Untitled"}, {"chapter", "Chapter"}, {"shots", 0}, {"bookId", nullptr},
                   {"sourceMode", nullptr}, {"status", ""}};
  EXPECT_EQ(head, expected);
  EXPECT_TRUE(head["parts"].is_number_integer());

  LoadedChapter loaded = load(engine, chapterA);
  EXPECT_EQ(loaded.project, json({{"_id", chapterA}}));
  EXPECT_EQ(loaded.revision, 1);
  EXPECT_TRUE(library.rows("native_take_rows").empty());
}

TEST_F(ChapterDocumentsTest, HeadCarriesTheListFields) {
  json project = chapterDocument(chapterA, 3, "Chapter 4");
  project["bookId"] = "book-1";
  project["sourceMode"] = "script";
  project["job"] = {{"message", "Writing the script"}, {"status", "running"}};
  project["title"] = json::array({1});  // kept as found
  save(engine, project, 0);
  json head = library.head(chapterA);
  EXPECT_EQ(head["title"], json::array({1}));
  EXPECT_EQ(head["chapter"], "Chapter 4");
  EXPECT_EQ(head["shots"], 3);
  EXPECT_EQ(head["bookId"], "book-1");
  EXPECT_EQ(head["sourceMode"], "script");
  EXPECT_EQ(head["status"], "Writing the script");
}

TEST_F(ChapterDocumentsTest, SecondSaveFromTheSameRevisionFailsAndLeavesNothing) {
  save(engine, chapterDocument(chapterA, 3), 0);
  LoadedChapter first = load(engine, chapterA);
  first.project["chapter"] = "Renamed";
  save(engine, first.project, first.revision);
  EXPECT_EQ(load(engine, chapterA).revision, 2);

  auto before = library.collections();
  json stale = first.project;
  stale["chapter"] = "Other window";
  EXPECT_EQ(test::failureMessage([&] { save(engine, stale, first.revision); }),
            "Chapter changed in another window. Refresh before saving.");
  EXPECT_EQ(library.collections(), before);
  std::string generation = library.head(chapterA)["generation"];
  for (const char* collection : {"native_parts", "native_take_rows"}) {
    for (const json& row : library.rows(collection)) EXPECT_EQ(row["generation"], generation) << collection;
  }
  EXPECT_EQ(load(engine, chapterA).project["chapter"], "Renamed");
}

TEST_F(ChapterDocumentsTest, SaveReplacesTheOldGeneration) {
  save(engine, chapterDocument(chapterA, 12), 0);
  LoadedChapter loaded = load(engine, chapterA);
  loaded.project["shots"].erase(11);
  save(engine, loaded.project, loaded.revision);
  std::string generation = library.head(chapterA)["generation"];
  EXPECT_EQ(library.rows("native_take_rows").size(), 11u);
  for (const char* collection : {"native_parts", "native_take_rows"}) {
    for (const json& row : library.rows(collection)) EXPECT_EQ(row["generation"], generation) << collection;
  }
  EXPECT_EQ(library.head(chapterA)["shots"], 11);
}

TEST_F(ChapterDocumentsTest, RefusedDocumentsWriteNothing) {
  save(engine, chapterDocument(chapterB, 2), 0);
  struct Case {
    const char* name;
    json project;
    std::int64_t previous;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no identity", {{"title", "Dune"}}, 0, "Chapter identity missing."},
      {"numeric identity", {{"_id", 5}}, 0, "Chapter identity missing."},
      {"not an object", json::array({1}), 0, "Chapter identity missing."},
      {"existing chapter saved as new", chapterDocument(chapterB, 1), 0, "E11000: SQLite record already exists."},
      {"unknown chapter saved as existing", chapterDocument(chapterA, 1), 1,
       "Chapter changed in another window. Refresh before saving."},
      {"a take that does not decode", {{"_id", chapterA}, {"shots", json::array({{{"id", "t"}}})}}, 0, ""},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    auto before = library.collections();
    if (item.message.empty()) {
      EXPECT_ANY_THROW(save(engine, item.project, item.previous));
    } else {
      EXPECT_EQ(test::failureMessage([&] { save(engine, item.project, item.previous); }), item.message);
    }
    EXPECT_EQ(library.collections(), before);
  }
}

TEST_F(ChapterDocumentsTest, LostLeaseStopsTheSave) {
  engine.command({{"update", "native_leases"},
                  {"updates", json::array({{{"q", {{"_id", "writer"}}}, {"u", {{"$set", {{"owner", "X"}, {"expires", library.clock + 600}}}}}}})}});
  auto before = library.collections();
  EXPECT_THROW(save(engine, chapterDocument(chapterA, 2), 0), NativeLeaseLost);
  EXPECT_EQ(library.collections(), before);
}

TEST(ChapterDocumentsClosed, SaveNeedsAnOpenLibrary) {
  test::TempDir dir;
  NativeEngine engine("vellumbright_desktop", dir.path());
  EXPECT_EQ(test::failureMessage([&] { save(engine, {{"_id", chapterA}}, 0); }), "Open the SQLite library first.");
}

TEST(ChapterPieces, CutsWholeCharacters) {
  const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up, medium skin tone: one character
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  };
  std::vector<Case> cases = {
      {"exactly the piece size", std::string(10, 'a'), {std::string(10, 'a')}},
      {"one character more", std::string(11, 'a'), {std::string(10, 'a'), "a"}},
      {"an emoji at the cut stays whole", std::string(9, 'a') + thumbs + "b", {std::string(9, 'a') + thumbs, "b"}},
      {"an emoji after the cut", std::string(10, 'a') + thumbs, {std::string(10, 'a'), thumbs}},
      {"CR LF is one character", std::string(9, 'a') + "\r\nb", {std::string(9, 'a') + "\r\n", "b"}},
      {"empty text is one empty piece", "", {""}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(chapterPieces(item.text, 10), item.pieces);
  }
}

TEST_F(ChapterDocumentsTest, PiecesHoldTwoHundredThousandCharacters) {
  json project = {{"_id", chapterA}, {"text", ""}};
  const std::size_t frame = project.dump().size();
  const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";

  // Exactly 200,000 characters of JSON: one piece.
  project["text"] = std::string(200'000 - frame, 'a');
  ASSERT_EQ(project.dump().size(), 200'000u);
  save(engine, project, 0);
  EXPECT_EQ(library.rows("native_parts").size(), 1u);
  EXPECT_EQ(library.head(chapterA)["parts"], 1);

  // One character more, with an emoji where the cut falls: two pieces, the second of one character.
  project["text"] = std::string(200'000 - frame - 1, 'a') + thumbs + "b";
  save(engine, project, 1);
  auto parts = library.rows("native_parts");
  ASSERT_EQ(parts.size(), 2u);
  std::sort(parts.begin(), parts.end(), [](const json& a, const json& b) { return a["index"] < b["index"]; });
  EXPECT_EQ(parts[1]["text"], "}");
  EXPECT_NE(parts[0]["text"].get<std::string>().find(thumbs), std::string::npos);
  EXPECT_EQ(parts[0]["_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(parts[0]["project"], chapterA);
  EXPECT_EQ(load(engine, chapterA).project, project);
}

TEST_F(ChapterDocumentsTest, PiecesStoredOutOfOrderLoad) {
  json project = {{"_id", chapterA}, {"text", std::string(450'000, 'q')}};
  save(engine, project, 0);
  auto parts = library.rows("native_parts");
  ASSERT_EQ(parts.size(), 3u);
  std::sort(parts.begin(), parts.end(), [](const json& a, const json& b) { return a["index"] > b["index"]; });
  engine.command({{"delete", "native_parts"}, {"deletes", json::array({{{"q", json::object()}}})}});
  for (const json& part : parts) engine.command({{"insert", "native_parts"}, {"documents", json::array({part})}});
  EXPECT_EQ(library.rows("native_parts").front()["index"], 2);
  EXPECT_EQ(load(engine, chapterA).project, project);
}

TEST_F(ChapterDocumentsTest, BrokenChaptersFailToLoad) {
  save(engine, {{"_id", chapterA}, {"text", std::string(300'000, 'q')}}, 0);
  json head = library.head(chapterA);
  auto setHead = [&](const json& fields) {
    engine.command({{"update", "native_projects"}, {"updates", json::array({{{"q", {{"_id", chapterA}}}, {"u", {{"$set", fields}}}}})}});
  };
  EXPECT_EQ(test::failureMessage([&] { load(engine, chapterB); }), "Chapter not found.");

  setHead({{"parts", 3}});
  EXPECT_EQ(test::failureMessage([&] { load(engine, chapterA); }), "Chapter metadata is incomplete. Restore a backup.");
  setHead({{"parts", "2"}});
  EXPECT_EQ(test::failureMessage([&] { load(engine, chapterA); }), "Chapter metadata is incomplete. Restore a backup.");
  setHead({{"parts", 2}, {"generation", 7}});
  EXPECT_EQ(test::failureMessage([&] { load(engine, chapterA); }), "Chapter not found.");
  setHead({{"generation", head["generation"]}});
  EXPECT_NO_THROW(load(engine, chapterA));

  // Pieces that join to JSON that is not an object.
  engine.command({{"update", "native_parts"}, {"updates", json::array({{{"q", {{"index", 0}}}, {"u", {{"$set", {{"text", "[1,"}}}}}}})}});
  engine.command({{"update", "native_parts"}, {"updates", json::array({{{"q", {{"index", 1}}}, {"u", {{"$set", {{"text", "2]"}}}}}}})}});
  EXPECT_EQ(test::failureMessage([&] { load(engine, chapterA); }), "Invalid chapter metadata.");
  engine.command({{"update", "native_parts"}, {"updates", json::array({{{"q", {{"index", 1}}}, {"u", {{"$set", {{"text", "2"}}}}}}})}});
  EXPECT_THROW(load(engine, chapterA), json::parse_error);
}

TEST_F(ChapterDocumentsTest, ChaptersSortByNameWithNumbersByValue) {
  const char* ids[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                       "33333333-3333-4333-8333-333333333333"};
  save(engine, chapterDocument(ids[0], 0, "Chapter 10"), 0);
  json second = chapterDocument(ids[1], 2, "chapter 2");
  second["job"] = {{"message", "Rendering"}};
  second["sourceMode"] = "script";
  save(engine, second, 0);
  json third = chapterDocument(ids[2], 1, "Chapter 1");
  third["job"] = {{"status", "done"}};
  save(engine, third, 0);

  std::vector<Chapter> list = chapters(engine);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].chapter, "Chapter 1");
  EXPECT_EQ(list[1].chapter, "chapter 2");
  EXPECT_EQ(list[2].chapter, "Chapter 10");
  EXPECT_EQ(list[0].status, "complete");
  EXPECT_EQ(list[1].status, "Rendering");
  EXPECT_EQ(list[1].isScript, std::optional<bool>(true));
  EXPECT_EQ(list[0].isScript, std::optional<bool>(false));
  EXPECT_EQ(list[1].shots, 2);
  EXPECT_EQ(list[0].title, "Dune");
  EXPECT_EQ(list[0].bookId, std::nullopt);
}

TEST_F(ChapterDocumentsTest, UnassignedChaptersOfOneTitleShareOneBook) {
  json first = chapterDocument(chapterA, 1);
  first["title"] = "  Dune ";
  save(engine, first, 0);
  save(engine, chapterDocument(chapterB, 1), 0);  // "Dune"

  std::vector<Book> list = books(engine);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Dune");
  EXPECT_EQ(list[0].chapters, 2);
  EXPECT_EQ(list[0].workingFolder, std::nullopt);
  EXPECT_EQ(books(engine).size(), 1u);
  EXPECT_EQ(library.rows("native_books").size(), 1u);
  for (const Chapter& chapter : chapters(engine)) EXPECT_EQ(chapter.bookId, list[0].id);
}

TEST_F(ChapterDocumentsTest, ChapterFindsItsBookByTitleWhenItsBookIsGone) {
  engine.command({{"insert", "native_books"}, {"documents", json::array({{{"_id", "book-1"}, {"title", "Dune Messiah"}}})}});
  engine.command({{"insert", "native_folders"}, {"documents", json::array({{{"_id", "book:book-1"}, {"root", "/books/dune"}}})}});
  {
    auto lock = engine.serialise();
    loadWorkingFolders(engine);
  }
  json project = chapterDocument(chapterA, 1);
  project["bookId"] = "gone";
  project["title"] = "  \xEF\xBC\xA4UNE messiah\n";  // a full-width D
  save(engine, project, 0);

  std::vector<Chapter> list = chapters(engine);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].bookId, std::optional<std::string>("book-1"));
  EXPECT_EQ(list[0].title, "Dune Messiah");

  std::vector<Book> shelf = books(engine);
  ASSERT_EQ(shelf.size(), 1u);
  EXPECT_EQ(shelf[0].chapters, 1);
  EXPECT_EQ(shelf[0].workingFolder, std::optional<std::string>("/books/dune"));
}

TEST_F(ChapterDocumentsTest, BooksSortByTitleAndRefuseBlankTitles) {
  engine.command({{"insert", "native_books"},
                  {"documents", json::array({{{"_id", "b"}, {"title", "book 10"}}, {{"_id", "a"}, {"title", "Book 9"}}})}});
  std::vector<Book> list = books(engine);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].title, "Book 9");
  EXPECT_EQ(list[1].title, "book 10");
  EXPECT_EQ(list[0].chapters, 0);

  json blank = chapterDocument(chapterA, 1);
  blank["title"] = "   ";
  save(engine, blank, 0);
  auto before = library.collections();
  EXPECT_EQ(test::failureMessage([&] { books(engine); }), "Enter a book title under 200 characters.");
  EXPECT_EQ(library.collections(), before);
}

}  // namespace
}  // namespace vb
