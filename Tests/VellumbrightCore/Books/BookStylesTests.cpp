/*
 * Checks which style references of a book's chapters are offered for reuse, and in what order. The
 * fixture saves chapters with usable and unusable references in two books; the tests flatten the
 * returned lists into plain rows and compare them. A reference counts only if it is a style whose
 * file exists in the chapter's own media folder, and chapters left with none drop out.
 */
#include "VellumbrightCore/Books/BookStyles.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

using nlohmann::json;

const std::string tenth = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string second = "1b2c3d4e-5f6a-4b7c-9d8e-9f0a1b2c3d4e";
const std::string gone = "2c3d4e5f-6a7b-4c8d-8e9f-0a1b2c3d4e5f";
const std::string plain = "3d4e5f6a-7b8c-4d9e-9f0a-1b2c3d4e5f6a";
const std::string elsewhere = "4e5f6a7b-8c9d-4e0f-8a1b-2c3d4e5f6a7b";
const std::string firstAgain = "5f6a7b8c-9d0e-4f1a-9b2c-3d4e5f6a7b8c";

// A flat row for comparisons. It leaves out the draft's id, which is new in every call and would
// make equal lists differ.
struct Style {
  std::string chapter;
  std::string file;
  std::string name;
  std::string description;
  bool operator==(const Style&) const = default;
};

// GoogleTest finds this through the argument's namespace and uses it to print rows in failure
// messages, where it would otherwise show raw bytes.
void PrintTo(const Style& style, std::ostream* out) {
  *out << style.chapter << " " << style.file << " " << style.name << " " << style.description;
}

class BookStylesTest : public ::testing::Test {
 protected:
  BookStylesTest() {
    book = ensureBook(engine(), "Dune").id;
    const std::string other = ensureBook(engine(), "Emma").id;
    // Of these six, Ink and the one with the number 4 as its name are usable; the latter is
    // offered as "Style". The others fall out: a character, a path leading out of the media
    // folder, an entry without a file, and a file that does not exist.
    chapter(tenth, "Chapter 10", book,
            {{{"kind", "style"}, {"name", "Ink"}, {"description", "Black ink."}, {"file", "ink.png"}},
             {{"kind", "character"}, {"name", "Ada"}, {"file", "ada.png"}},
             {{"kind", "style"}, {"name", 4}, {"file", "wash.png"}},
             {{"kind", "style"}, {"name", "Link"}, {"file", "../ink.png"}},
             {{"kind", "style"}, {"name", "No file"}},
             {{"kind", "style"}, {"name", "Missing"}, {"file", "missing.png"}}});
    library.media(tenth, "ink.png");
    library.media(tenth, "ada.png");
    library.media(tenth, "wash.png");
    chapter(second, "chapter 2", book, {{{"kind", "style"}, {"name", "Grain"}, {"file", "grain.webp"}}});
    library.media(second, "grain.webp");
    // The file is not created, so this chapter has no usable style and must not appear, although
    // its name would sort first.
    chapter(gone, "Chapter 1", book, {{{"kind", "style"}, {"name", "Deleted"}, {"file", "deleted.png"}}});
    chapter(plain, "Chapter 3", book, json::array());
    chapter(elsewhere, "Chapter 4", other, {{{"kind", "style"}, {"name", "Other"}, {"file", "other.png"}}});
    library.media(elsewhere, "other.png");
  }

  NativeEngine& engine() { return *library.engine; }

  void chapter(const std::string& id, const std::string& name, const std::string& bookID, const json& references) {
    json document = test::chapterDocument(id, 0, name);
    document["id"] = id;
    document["bookId"] = bookID;
    document["references"] = references;
    save(engine(), document, 0);
  }

  std::vector<Style> styles(const std::string& locale = "en_US") {
    std::vector<Style> list;
    for (const NativeChapterStyles& entry : bookStyles(engine(), book, locale)) {
      // Checked here for every call: a chapter without usable styles is left out and not returned
      // with an empty list.
      EXPECT_FALSE(entry.styles.empty());
      for (const NativeStyleReferenceDraft& style : entry.styles)
        list.push_back({entry.chapter, style.file.filename().string(), style.name, style.description});
    }
    return list;
  }

  test::ChapterLibrary library;
  std::string book;
};

TEST_F(BookStylesTest, UsableStylesOfTheBooksChaptersInNaturalOrder) {
  // "chapter 2" precedes "Chapter 10", so letter case is ignored and digits are compared as a
  // number. Plain byte order would put the capital C first. A missing description becomes an empty
  // text.
  const std::vector<Style> expected = {
      {"chapter 2", "grain.webp", "Grain", ""},
      {"Chapter 10", "ink.png", "Ink", "Black ink."},
      {"Chapter 10", "wash.png", "Style", ""},
  };
  EXPECT_EQ(styles(), expected);
  EXPECT_EQ(styles("de_DE"), expected);

  const std::vector<NativeChapterStyles> list = bookStyles(engine(), book, "en_US");
  // The book has four chapters; one lacks its file and one has no references, which leaves two.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, tenth);
  // The drafts point at the chapter's own media files.
  EXPECT_EQ(list[1].styles[0].file, library.dir.path() / tenth / "media" / "ink.png");
}

TEST_F(BookStylesTest, EachCallOffersNewDraftIds) {
  const std::vector<NativeChapterStyles> first = bookStyles(engine(), book, "en_US");
  const std::vector<NativeChapterStyles> again = bookStyles(engine(), book, "en_US");
  ASSERT_EQ(first.size(), again.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(first[i].styles.size(), again[i].styles.size());
    for (std::size_t j = 0; j < first[i].styles.size(); ++j) {
      // Equal files at equal positions show that the order is stable, so the ids compared next
      // belong to the same style.
      EXPECT_EQ(first[i].styles[j].file, again[i].styles[j].file);
      EXPECT_NE(first[i].styles[j].id, again[i].styles[j].id);
      // 36 characters is the length of a UUID in text form: 32 hex digits and four hyphens.
      EXPECT_EQ(first[i].styles[j].id.size(), 36u);
    }
  }
}

TEST_F(BookStylesTest, ChaptersWithEqualNamesKeepTheStoresOrderAndUnnamedOnesAreChapter) {
  // Every chapter head names its chapter; one whose document has no name reads "Chapter".
  json document = test::chapterDocument(firstAgain, 0);
  document.erase("chapter");
  document["id"] = firstAgain;
  document["bookId"] = book;
  document["references"] = {{{"kind", "style"}, {"name", "Late"}, {"file", "late.png"}}};
  save(engine(), document, 0);
  library.media(firstAgain, "late.png");
  // The chapter was saved before, so it is loaded again and saved with the revision that came with
  // it.
  LoadedChapter loaded = load(engine(), gone);
  // Differs from "chapter 2" in letter case alone, so the two names tie and just the store's order
  // can decide between them.
  loaded.project["chapter"] = "CHAPTER 2";
  loaded.project["references"] = {{{"kind", "style"}, {"name", "Back"}, {"file", "back.png"}}};
  save(engine(), loaded.project, loaded.revision);
  library.media(gone, "back.png");

  std::vector<std::string> order;
  for (const Style& style : styles()) order.push_back(style.chapter + ":" + style.name);
  std::vector<std::string> stored;  // the order the store yields the book's chapters in
  // The expected order of the tied pair is read from the store and not fixed here, as the test
  // relies on no particular one.
  for (const json& row : library.rows("native_projects", {{"bookId", book}})) {
    const std::string id = row["_id"];
    if (id == second) stored.push_back("chapter 2:Grain");
    if (id == gone) stored.push_back("CHAPTER 2:Back");
  }
  // "Chapter" sorts before the names that continue with a number, the tied pair follows in the
  // store's order, and 10 comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"Chapter:Late", stored[0], stored[1], "Chapter 10:Ink", "Chapter 10:Style"}));
}

TEST_F(BookStylesTest, NothingToOfferAndUnreadableChapters) {
  // An unknown book gives an empty list, not the failure that listing its folders would raise.
  EXPECT_TRUE(bookStyles(engine(), "no-such-book").empty());
  // A chapter that cannot be loaded ends the call with its failure.
  engine().command({{"update", "native_projects"},
                    {"updates", json::array({{{"q", {{"_id", second}}}, {"u", {{"$set", {{"parts", 3}}}}}}})}});
  // The part count was written straight to the row, past save, so it no longer agrees with what is
  // stored. Skipping the chapter silently would hide the damage from the user.
  EXPECT_EQ(test::failureMessage([&] { bookStyles(engine(), book, "en_US"); }),
            "Chapter metadata is incomplete. Restore a backup.");
}

}  // namespace
}  // namespace vb
