/*
 * Checks how images of other chapters are listed and copied onto a character or object of the
 * current chapter. SetUp stores three chapters: the current one, another of the same book and one
 * of a different book. The listing test reads mediaSources; the others hand copyMedia a source
 * built by hand and then compare the stored document and the media folder. A refused or failed
 * copy has to leave both as they were.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Cast/CastMedia.hpp"

using namespace vb;
using nlohmann::json;

namespace {

// Both are chapter ids, not book ids: the first chapter shares its book with the chapter under
// test, the second belongs to another book. The book ids themselves are in book and other.
const char* const sameBook = "4a0b0c0d-1111-4222-8333-444455556666";
const char* const otherBook = "5a0b0c0d-1111-4222-8333-444455556666";

class CastMediaTest : public test::CastLibraryTest {
 protected:
  void SetUp() override {
    book = ensureBook(engine(), "Dune").id;
    other = ensureBook(engine(), "Emma").id;
    library.media(chapter, "old.png", test::encodedImage(".png"));
    put(chapterDocument());
    // Each entry is here for a rule. Ada's reference is spelled "ada", Bo's first reference has no
    // file while a later one does, Cy's file is never written, and the lamp carries sheet fields
    // that a copy must keep.
    put({{"bookId", book},
         {"title", "Dune"},
         {"chapter", "Chapter 2"},
         {"characters", {{{"name", "Ada"}}, {{"name", "Bo"}}, {{"name", "Cy"}}}},
         {"objects", {{{"name", "Lamp"}}}},
         {"references",
          {{{"id", "src-ada"}, {"kind", "character"}, {"name", "ada"}, {"file", "Ada.PNG"}, {"originalName", "ada-scan.png"}},
           {{"kind", "character"}, {"name", "Bo"}},
           {{"id", "bo-late"}, {"kind", "character"}, {"name", "Bo"}, {"file", "bo.png"}},
           {{"id", "src-cy"}, {"kind", "character"}, {"name", "Cy"}, {"file", "gone.png"}},
           {{"id", "src-lamp"}, {"kind", "object"}, {"name", "Lamp"}, {"file", "lamp.webp"}, {"objectSheet", true}, {"views", 6}}}}},
        sameBook);
    library.media(sameBook, "Ada.PNG", test::encodedImage(".png"));
    library.media(sameBook, "bo.png", test::encodedImage(".png"));
    library.media(sameBook, "lamp.webp", test::encodedImage(".webp"));
    // Ada and Lamp both have a stored file here, so nothing but the rule about books can keep this
    // lamp out of the list while this Ada is in it.
    put({{"bookId", other},
         {"chapter", "Chapter 1"},
         {"characters", {{{"name", "Ada"}}}},
         {"objects", {{{"name", "Lamp"}}}},
         {"references",
          {{{"id", "o-ada"}, {"kind", "character"}, {"name", "Ada"}, {"file", "ada.png"}},
           {{"id", "o-lamp"}, {"kind", "object"}, {"name", "Lamp"}, {"file", "lamp.png"}}}}},
        otherBook);
    library.media(otherBook, "ada.png", test::encodedImage(".png"));
    library.media(otherBook, "lamp.png", test::encodedImage(".png"));
  }
  // The takes differ in how Ada appears: t1 has her as the role, t2 lists her as silent with a
  // leading space and a small letter, and t3 does not have her at all. The file old.png serves
  // both Mara's reference and the style reference.
  json chapterDocument() {
    return {{"bookId", book},
            {"chapter", "Chapter 5"},
            {"characters", {{{"name", "ADA"}, {"description", "Tall."}}, {{"name", "Mara"}}}},
            {"objects", {{{"name", "Lamp"}}}},
            {"references", {{{"id", "keep-me"}, {"kind", "character"}, {"name", "Mara"}, {"file", "old.png"}},
                            {{"id", "style"}, {"kind", "style"}, {"file", "old.png"}}}},
            {"shots",
             {{{"id", "t1"}, {"role", "Ada"}, {"mode", "VOICE_OVER"}},
              {{"id", "t2"}, {"role", "Bo"}, {"mode", "DIALOGUE"}, {"silentCharacters", {" ada"}}, {"referenceIds", {"x"}}},
              {{"id", "t3"}, {"role", "Bo"}, {"mode", "DIALOGUE"}, {"referenceIds", {"keep-me"}}}}},
            {"nativeArchiveFiles", {"old.png"}}};
  }
  // Leaves the two strings after the chapter id empty, since copies succeed without them. The path
  // is put together without a check, so a test can name a file that does not exist.
  NativeMediaSource source(const std::string& chapterID, const std::string& name, const std::string& file) {
    return {chapterID, "", "", name, mediaOf(chapterID) / file};
  }
  std::string book;
  std::string other;
};

}  // namespace

TEST_F(CastMediaTest, ListsImagesOfOtherChapters) {
  const auto characters = mediaSources(engine(), chapter, "character");
  std::vector<std::string> ids;
  for (const auto& entry : characters) ids.push_back(entry.id());
  // An id is the chapter id, a colon and the name as the character list spells it: "Ada", although
  // the reference in the same book says "ada".
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(otherBook) + ":Ada", std::string(sameBook) + ":Ada"}))
      << "Bo's first image has no file and Cy's file is missing";
  EXPECT_EQ(characters[1].book, "Dune");
  EXPECT_EQ(characters[1].chapter, "Chapter 2");
  EXPECT_EQ(characters[1].file, mediaOf(sameBook) / "Ada.PNG");

  const auto objects = mediaSources(engine(), chapter, "object");
  ASSERT_EQ(objects.size(), 1u) << "objects come only from the same book";
  EXPECT_EQ(objects[0].chapterID, sameBook);
}

TEST_F(CastMediaTest, CopiesOntoACharacterWithoutAnImage) {
  // The target is matched without regard to case: "ada" finds the character "ADA", and the new
  // reference takes that spelling and description from the current chapter.
  copyMedia(engine(), chapter, "character", "ada", source(sameBook, "Ada", "Ada.PNG"));
  const json document = stored();
  const json entry = document["references"].back();
  const std::string file = entry["file"];
  EXPECT_EQ(file.rfind("character-", 0), 0u);
  // The source is Ada.PNG, so the copy's extension is written in small letters.
  EXPECT_EQ(file.substr(file.size() - 4), ".png");
  EXPECT_EQ(test::readFile(mediaFolder() / file), test::readFile(mediaOf(sameBook) / "Ada.PNG"));
  EXPECT_EQ(entry["name"], "ADA");
  EXPECT_EQ(entry["description"], "Tall.");
  EXPECT_EQ(entry["mime"], "image/png");
  EXPECT_EQ(entry["originalName"], "ada-scan.png");
  EXPECT_EQ(entry["importedFromChapter"], sameBook);
  EXPECT_EQ(entry["importedFromCharacter"], "Ada");
  EXPECT_EQ(entry["importedFromReference"], "src-ada");
  const json id = entry["id"];
  // The new id is added to the takes Ada is in. The first take had no list and gets one, the
  // second keeps "x" in front, and the third stays as it was.
  EXPECT_EQ(document["shots"][0]["referenceIds"], json::array({id})) << "her voice-over take";
  EXPECT_EQ(document["shots"][1]["referenceIds"], json::array({"x", id})) << "her silent appearance";
  EXPECT_EQ(document["shots"][2]["referenceIds"], json::array({"keep-me"}));
  EXPECT_EQ(document["nativeArchiveFiles"], json::array({"old.png", file}));
}

TEST_F(CastMediaTest, CopiesOverAnExistingImageUnderItsId) {
  EXPECT_EQ(test::failureMessage([&] { copyMedia(engine(), chapter, "character", "Mara", source(sameBook, "Bo", "bo.png")); }),
            "The selected image changed. Reopen the picker and select it again.")
      << "Bo's first image has no file; a later one does not count";
  copyMedia(engine(), chapter, "character", "Mara", source(otherBook, "Ada", "ada.png"));
  const json document = stored();
  ASSERT_EQ(document["references"].size(), 2u);
  // The replaced reference is removed and its successor added at the end, so the style entry moves
  // to index 0. Keeping the id "keep-me" is what lets the third take go on pointing at Mara's
  // image without a change.
  EXPECT_EQ(document["references"][0]["id"], "style");
  EXPECT_EQ(document["references"][1]["id"], "keep-me");
  // The source reference has no originalName, so its file name is used; Ada's scan in the test
  // above kept the name it had.
  EXPECT_EQ(document["references"][1]["originalName"], "ada.png");
  EXPECT_EQ(document["references"][1]["importedFromChapter"], otherBook);
  EXPECT_EQ(document["shots"][2]["referenceIds"], json::array({"keep-me"}));
  EXPECT_TRUE(mediaFiles().count("old.png")) << "the replaced file stays";

  copyMedia(engine(), chapter, "object", "Lamp", source(sameBook, "Lamp", "lamp.webp"));
  const json lamp = stored()["references"].back();
  EXPECT_EQ(lamp["mime"], "image/webp");
  EXPECT_EQ(lamp["objectSheet"], true);
  EXPECT_EQ(lamp["views"], 6);
  EXPECT_EQ(lamp["importedFromObject"], "Lamp");
}

TEST_F(CastMediaTest, RefusalsAndAFailedSaveChangeNothing) {
  struct Case {
    const char* name;
    std::string kind;
    std::string target;
    NativeMediaSource from;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"same chapter", "character", "Ada", source(chapter, "Mara", "old.png"), "Choose a character from another chapter."},
      {"unsupported kind", "style", "Ada", source(sameBook, "Ada", "Ada.PNG"), "Choose a style from another chapter."},
      {"no such character", "character", "Zed", source(sameBook, "Ada", "Ada.PNG"), "Character no longer exists."},
      {"object of another book", "object", "Lamp", source(otherBook, "Lamp", "lamp.png"),
       "Choose an object from another chapter in this book."},
      {"image changed", "character", "Ada", source(sameBook, "Ada", "other.png"),
       "The selected image changed. Reopen the picker and select it again."},
      {"image file gone", "character", "Ada", source(sameBook, "Cy", "gone.png"), "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case and compared as a whole, so a stray row or file in any collection
    // or in the media folder shows up under the case that left it.
    const auto before = library.collections();
    const auto files = mediaFiles();
    const std::string message = test::failureMessage([&] { copyMedia(engine(), chapter, c.kind, c.target, c.from); });
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_EQ(library.collections(), before);
    EXPECT_EQ(mediaFiles(), files);
  }

  // This comes last because the chapter cannot be saved afterwards. The snapshots follow the
  // damage, which itself changes a collection. The copy passes the checks and fails at the save,
  // when its file already exists.
  damageFirstTake();
  const auto before = library.collections();
  const auto files = mediaFiles();
  EXPECT_NE(test::failureMessage([&] { copyMedia(engine(), chapter, "character", "Ada", source(sameBook, "Ada", "Ada.PNG")); }),
            "(no failure)");
  EXPECT_EQ(mediaFiles(), files) << "the copy is removed when the save fails";
  EXPECT_EQ(library.collections(), before);
}
