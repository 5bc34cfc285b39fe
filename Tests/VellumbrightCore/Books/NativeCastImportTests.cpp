/*
 * Checks how characters and objects of one chapter are offered to, and copied into, another
 * chapter of the same book. The fixture saves three chapters through the engine before each test,
 * so candidates, imports and refusals run against stored documents and media files. The tests ask
 * castImportCandidates what is on offer, or pass hand-built items to importCast, then compare the
 * receiving chapter's JSON and media folder with what they expect. Names match regardless of case
 * and outer spaces, which the spellings of Anna in the fixture exercise.
 */
#include "VellumbrightCore/Books/NativeCastImport.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/Images.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string chapterA = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string chapterB = "1b2c3d4e-5f6a-4b7c-9d8e-9f0a1b2c3d4e";
const std::string chapterC = "2c3d4e5f-6a7b-4c8d-8e9f-0a1b2c3d4e5f";
const std::string elsewhere = "3d4e5f6a-7b8c-4d9e-9f0a-1b2c3d4e5f6a";

// Chapters A (2024) and B (2025) of one book know Anna; only A has her picture. C receives.
class CastImport : public ::testing::Test {
 protected:
  CastImport() {
    book = ensureBook(engine(), "Dune").id;
    png = test::encodedImage(".png");
    // The reference that owns this picture is named "anna" while the character is "Anna", so
    // finding the picture depends on folding case.
    library.media(chapterA, "anna.png", png);
    // mediaOf iterates this folder, and directory_iterator throws if the path does not exist.
    fs::create_directories(library.dir.path() / chapterC / "media");
    chapter(chapterA, "A",
            {{"createdAt", "2024-01-01T00:00:00Z"},
             {"characters", {{{"name", "Anna"}, {"description", "From A."}, {"voice", "warm"}}, {{"name", "Ben"}}}},
             {"objects", {{{"name", "Prop 10"}, {"description", "Ten."}}, {{"name", "Prop 2"}, {"description", "Two."}}}},
             {"references",
              {{{"id", "a-anna"}, {"kind", "character"}, {"name", "anna"}, {"file", "anna.png"},
                {"generatedSheetId", "sheet-1"}, {"originalName", "anna.png"}}}}});
    // B is newer than A but has no picture, so its Anna wins only once A's picture is gone. Its
    // objects share names with characters, which tests the two kinds against each other.
    chapter(chapterB, "B",
            {{"createdAt", "2025-01-01T00:00:00Z"},
             {"characters", {{{"name", " ANNA "}, {"description", "From B."}}, {{"name", "Cara"}}}},
             {"objects", {{{"name", "Cara"}, {"description", "A boat."}}, {{"name", "Anna"}, {"description", "A ship."}}}}});
    chapter(chapterC, "C", {{"createdAt", "2026-01-01T00:00:00Z"}, {"characters", {{{"name", "cara"}}}}});
  }

  NativeEngine& engine() { return *library.engine; }

  // Merges extra last, so its top-level keys replace those of the stock document whole. With
  // inBook false no bookId is set, which gives a chapter that belongs to no book.
  void chapter(const std::string& id, const std::string& name, const json& extra, bool inBook = true) {
    json document = test::chapterDocument(id, 0, name);
    if (inBook) document["bookId"] = book;
    document.update(extra);
    save(engine(), document, 0);
  }

  std::set<std::string> mediaOf(const std::string& chapterID) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(library.dir.path() / chapterID / "media"))
      names.insert(entry.path().filename().string());
    return names;
  }

  // Leaves description and image empty, so whatever an import writes must be read from the source
  // chapter and not from the item.
  NativeCastImportItem item(const std::string& kind, const std::string& name, const std::string& source = chapterA,
                            const std::string& sourceName = "A") {
    return {kind, name, "", source, sourceName, std::nullopt};
  }

  test::ChapterLibrary library;
  std::string book;
  std::string png;
};

}  // namespace

TEST_F(CastImport, CandidatesComeFromTheNewestChapterWithAPicture) {
  // Characters come before objects, and names sort with their digits read as numbers, so "prop 2"
  // precedes "prop 10". An id joins the kind and the trimmed lower-case name, which lets a
  // character and an object both called Anna be offered.
  const std::vector<NativeCastImportItem> items = castImportCandidates(engine(), chapterC);
  std::vector<std::string> ids;
  for (const auto& candidate : items) ids.push_back(candidate.id());
  // Cara is already C's character, so neither B's character nor B's object of the name is offered.
  EXPECT_EQ(ids, (std::vector<std::string>{"character:anna", "character:ben", "object:anna", "object:prop 2", "object:prop 10"}));
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0], (NativeCastImportItem{"character", "Anna", "From A.", chapterA, "A",
                                            library.dir.path() / chapterA / "media" / "anna.png"}));
  EXPECT_EQ(items[1].sourceChapter, "A");
  EXPECT_FALSE(items[1].image);

  std::unordered_set<NativeCastImportItem> set(items.begin(), items.end());
  EXPECT_EQ(set.size(), items.size());
  EXPECT_EQ(set.count(items[0]), 1u);
  NativeCastImportItem without = items[0];
  // The image takes part in equality: the same entry with and without its picture counts as two
  // different items.
  without.image.reset();
  EXPECT_NE(without, items[0]);

  // Without the picture the newest chapter's copy wins, spelled as it is there.
  fs::remove(library.dir.path() / chapterA / "media" / "anna.png");
  const auto newest = castImportCandidates(engine(), chapterC);
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(newest[0], (NativeCastImportItem{"character", " ANNA ", "From B.", chapterB, "B", std::nullopt}));

  // A chapter outside any book gets an empty list, whereas an unknown chapter id is a failure.
  chapter(elsewhere, "Loose", json::object(), false);
  EXPECT_EQ(castImportCandidates(engine(), elsewhere), std::vector<NativeCastImportItem>{});
  EXPECT_EQ(test::failureMessage([&] { castImportCandidates(engine(), "4e5f6a7b-8c9d-4eaf-8a1b-2c3d4e5f6a7b"); }),
            "Chapter not found.");
}

TEST_F(CastImport, ImportCopiesTheEntryAndItsPicture) {
  importCast(engine(), chapterC, {item("character", "Anna")});
  const json after = load(engine(), chapterC).project;
  ASSERT_EQ(after["characters"].size(), 2u);
  // The whole entry is copied, including voice, and gains importedFromChapter. It is appended
  // after C's own cara.
  EXPECT_EQ(after["characters"][1],
            json({{"name", "Anna"}, {"description", "From A."}, {"voice", "warm"}, {"importedFromChapter", chapterA}}));
  ASSERT_EQ(after["references"].size(), 1u);
  const json reference = after["references"][0];
  EXPECT_EQ(reference["mime"], "image/png");
  EXPECT_EQ(reference["importedFromChapter"], chapterA);
  // The name follows the character entry, not the "anna" of the source reference.
  EXPECT_EQ(reference["name"], "Anna");
  EXPECT_EQ(reference["originalName"], "anna.png");
  // The copy stands on its own: it loses the link to the generated sheet and gets a new id.
  EXPECT_FALSE(reference.contains("generatedSheetId"));
  EXPECT_NE(reference["id"], "a-anna");
  const std::string file = reference["file"];
  EXPECT_TRUE(platform::Regex("^character-[0-9a-f-]{36}\\.png$").matchesWhole(file)) << file;
  EXPECT_EQ(test::readFile(library.dir.path() / chapterC / "media" / file), png);
  EXPECT_EQ(after["nativeArchiveFiles"], json({file}));
  EXPECT_EQ(after["characterImportReviewed"], true);
  EXPECT_EQ(after["objectImportReviewed"], true);

  // Importing Anna again replaces her entry and picture but keeps the picture's id.
  importCast(engine(), chapterC, {item("character", "anna")});
  // The lower-case "anna" still finds the entry, so the character count stays at 2. The picture
  // gets a new file name, and nativeArchiveFiles grows from one name to two.
  const json again = load(engine(), chapterC).project;
  EXPECT_EQ(again["characters"].size(), 2u);
  ASSERT_EQ(again["references"].size(), 1u);
  EXPECT_EQ(again["references"][0]["id"], reference["id"]);
  EXPECT_NE(again["references"][0]["file"], file);
  EXPECT_EQ(again["nativeArchiveFiles"].size(), 2u);
}

TEST_F(CastImport, AnEmptyImportStillMarksTheCastReviewed) {
  importCast(engine(), chapterC, {});
  const LoadedChapter after = load(engine(), chapterC);
  // The fixture saved C once, so revision 2 shows that an import of nothing still writes the
  // chapter.
  EXPECT_EQ(after.revision, 2);
  EXPECT_EQ(after.project["characterImportReviewed"], true);
  EXPECT_EQ(after.project["objectImportReviewed"], true);
  EXPECT_EQ(after.project["characters"], json({{{"name", "cara"}}}));
}

TEST_F(CastImport, RefusalsLeaveNothingBehind) {
  LoadedChapter a = load(engine(), chapterA);
  // Ben's reference names a PNG, but the bytes stored below are a GIF, so the refusal has to come
  // from looking at the content.
  a.project["references"].push_back({{"id", "a-ben"}, {"kind", "character"}, {"name", "Ben"}, {"file", "ben.png"}});
  save(engine(), a.project, a.revision);
  library.media(chapterA, "ben.png", test::gifImage());

  std::vector<NativeCastImportItem> many;
  for (int i = 0; i < 201; ++i) many.push_back(item("character", "Person " + std::to_string(i)));
  std::vector<NativeCastImportItem> most;
  // 400 items in all, yet 200 of each kind is within the limit. This import therefore gets past
  // the count and fails later, on the first person that A does not have.
  for (int i = 0; i < 200; ++i) {
    most.push_back(item("character", "Person " + std::to_string(i)));
    most.push_back(item("object", "Thing " + std::to_string(i)));
  }

  struct Case {
    std::string label;
    std::vector<NativeCastImportItem> items;
    std::string message;
  };
  // In the row with Dora, the valid Anna comes first, so none of her data or picture may remain
  // when the second item is refused. " anna" and "Anna" count as one character even from different
  // chapters.
  const std::vector<Case> cases = {
      {"one character twice", {item("character", "Anna"), item("character", " anna", chapterB, "B")},
       "Choose one source for each character or object."},
      {"a GIF under a PNG name", {item("character", "Ben")}, "Ben's image must be a PNG, JPEG or WebP."},
      {"a source that lost the entry", {item("character", "Anna"), item("character", "Dora")}, "A no longer has Dora."},
      {"201 characters", many, "Choose up to 200 characters and 200 objects."},
      {"an object named like a character", {item("character", "Anna"), item("object", "Anna", chapterB, "B")},
       "An object cannot have the same name as a character (Anna)."},
      {"the receiving chapter as source", {item("character", "Cara", chapterC, "C")},
       "Choose characters and objects from another chapter in this book."},
      {"a chapter of no book", {item("character", "Anna", elsewhere, "Loose")},
       "Choose characters and objects from another chapter in this book."},
      {"200 of each pass the count", most, "A no longer has Person 0."},
  };
  // Saved before the state is captured below; otherwise this chapter would itself show up as a
  // change.
  chapter(elsewhere, "Loose", {{"characters", {{{"name", "Anna"}}}}}, false);
  const auto before = library.collections();
  const std::set<std::string> files = mediaOf(chapterC);
  // The rows share one library without a reset, which works only while each refusal leaves the
  // documents and C's media folder as they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(test::failureMessage([&] { importCast(engine(), chapterC, c.items); }), c.message);
    EXPECT_EQ(library.collections(), before);
    EXPECT_EQ(mediaOf(chapterC), files);
  }
  // An empty list is accepted for a chapter in a book, so this failure comes from the missing book
  // alone.
  EXPECT_EQ(test::failureMessage([&] { importCast(engine(), elsewhere, {}); }), "This chapter is not in a book.");
}

}  // namespace vb
