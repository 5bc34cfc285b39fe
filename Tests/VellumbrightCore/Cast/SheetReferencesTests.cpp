#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Cast/SheetReferences.hpp"

using namespace vb;
using nlohmann::json;

namespace {

const char* const chapter10 = "0a0b0c0d-1111-4222-8333-444455556666";
const char* const chapter2 = "1a0b0c0d-1111-4222-8333-444455556666";
const char* const chapter1 = "2a0b0c0d-1111-4222-8333-444455556666";
const char* const otherBook = "3a0b0c0d-1111-4222-8333-444455556666";

class SheetReferencesTest : public test::CastLibraryTest {
 protected:
  void SetUp() override {
    book = ensureBook(engine(), "Dune").id;
    const std::string other = ensureBook(engine(), "Emma").id;
    put({{"bookId", book}, {"chapter", "Chapter 5"}, {"characters", {{{"name", "Mara"}}}}, {"nativeArchiveFiles", {"old.wav"}}});
    addChapter(chapter10, "Chapter 10", book, {{{"id", "a"}, {"kind", "character"}, {"name", "Ada"}, {"file", "ada.png"}}});
    addChapter(chapter2, "Chapter 2", book,
               {{{"kind", "character"}, {"name", "ADA"}},  // no file: passed over
                {{"id", "a2"}, {"kind", "character"}, {"name", " ada "}, {"file", "ada.png"}},
                {{"id", "l2"}, {"kind", "object"}, {"name", "Lamp"}, {"file", "lamp.png"}}});
    addChapter(chapter1, "Chapter 1", book,
               {{{"id", "a1"}, {"kind", "character"}, {"name", "Ada"}, {"file", "gone.png"}},
                {{"id", "l1"}, {"kind", "object"}, {"name", "Lamp"}, {"file", "lamp.png"}}});
    addChapter(otherBook, "Chapter 3", other, {{{"id", "a3"}, {"kind", "character"}, {"name", "Ada"}, {"file", "ada.png"}}});
    library.media(chapter, "keep.png", test::encodedImage(".png"));
  }
  void addChapter(const std::string& id, const std::string& title, const std::string& bookID, const json& references) {
    put({{"bookId", bookID},
         {"chapter", title},
         {"characters", {{{"name", "Ada"}}}},
         {"objects", {{{"name", "Lamp"}}}},
         {"references", references}},
        id);
    library.media(id, "ada.png", test::encodedImage(".png"));
    library.media(id, "lamp.png", test::encodedImage(".png"));
  }
  std::optional<NativeResolvedReference> resolve(const NativeSheetReference& reference) {
    return resolveSheetReference(engine(), chapter, reference, "character");
  }
  std::filesystem::path upload(const std::string& name, const std::string& bytes) {
    const auto path = library.dir.path() / "uploads" / name;
    test::writeFile(path, bytes);
    return path;
  }
  std::string failure(const NativeSheetReference& reference) {
    try {
      resolve(reference);
    } catch (const NativeFailure& error) {
      return error.message;
    }
    return "(no failure)";
  }
  std::string book;
};

}  // namespace

TEST_F(SheetReferencesTest, ChaptersOfTheBookInNaturalOrder) {
  const auto chapters = referenceChapters(engine(), chapter);
  ASSERT_EQ(chapters.size(), 3u);
  EXPECT_EQ(chapters[0].chapter, "Chapter 1");
  EXPECT_EQ(chapters[1].chapter, "Chapter 2");
  EXPECT_EQ(chapters[2].chapter, "Chapter 10");

  ASSERT_EQ(chapters[0].images.size(), 1u) << "its character's file is missing; only the object is listed";
  EXPECT_EQ(chapters[0].images[0].name, "Lamp");
  ASSERT_EQ(chapters[1].images.size(), 2u);
  EXPECT_EQ(chapters[1].images[0].name, "Ada");
  EXPECT_EQ(chapters[1].images[0].file, mediaOf(chapter2) / "ada.png");
  EXPECT_EQ(chapters[1].images[0].book, "Dune");
  EXPECT_EQ(chapters[1].images[0].id(), std::string(chapter2) + ":Ada");
  EXPECT_EQ(chapters[1].kinds.at(std::string(chapter2) + ":Lamp"), "object");

  json alone = stored();
  alone.erase("bookId");
  put(alone);
  EXPECT_TRUE(referenceChapters(engine(), chapter).empty()) << "a chapter without a book has no reference chapters";
}

TEST_F(SheetReferencesTest, AnImageOfAnotherChapterIsCopiedIn) {
  const auto resolved = resolve(NativeSheetReference::chapter(chapter2, "character", "Ada"));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->label, "Chapter 2 \u00B7 Ada");
  const std::string file = *resolved->reference.file;
  EXPECT_EQ(file.rfind("reference-", 0), 0u);
  EXPECT_EQ(test::readFile(mediaFolder() / file), test::readFile(mediaOf(chapter2) / "ada.png"));
  EXPECT_EQ(resolved->record, (json{{"source", "chapter"},
                                    {"projectId", chapter2},
                                    {"kind", "character"},
                                    {"sourceName", "Ada"},
                                    {"name", "Chapter 2 \u00B7 Ada"},
                                    {"file", file},
                                    {"mime", "image/png"}}));
  EXPECT_EQ(stored()["nativeArchiveFiles"], json::array({"old.wav", file}));

  struct Case {
    const char* name;
    NativeSheetReference reference;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"this chapter", NativeSheetReference::chapter(chapter, "character", "Mara"),
       "Choose a reference from another chapter in this book."},
      {"another book", NativeSheetReference::chapter(otherBook, "character", "Ada"),
       "Choose a reference from another chapter in this book."},
      {"no such image", NativeSheetReference::chapter(chapter2, "character", "Zed"), "That chapter no longer has this image."},
      {"kind compared exactly", NativeSheetReference::chapter(chapter2, "Object", "Lamp"), "That chapter no longer has this image."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.reference), c.message);
  }
}

TEST_F(SheetReferencesTest, UploadsByContentAndSize) {
  const std::string png = test::encodedImage(".png");
  const std::string limit(10'485'760 - png.size(), '\0');
  const std::string message = "Reference image must be a PNG, JPEG or WebP up to 10 MB.";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exactly 10,485,760 bytes", png + limit, "(no failure)"},
      {"10,485,761 bytes", png + limit + "x", message},
      {"empty", "", message},
      {"GIF", test::gifImage(), message},
      {"text named .png", "hello", message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = mediaFiles();
    EXPECT_EQ(failure(NativeSheetReference::file(upload("x.png", c.bytes))), c.message);
    if (c.message != "(no failure)") {
      EXPECT_EQ(mediaFiles(), before);
    }
  }
  EXPECT_EQ(failure(NativeSheetReference::file(library.dir.path() / "missing.png")), message);

  const auto jpeg = resolve(NativeSheetReference::file(upload("x.PNG", test::encodedImage(".jpg"))));
  ASSERT_TRUE(jpeg);
  const std::string file = *jpeg->reference.file;
  EXPECT_EQ(file.size(), std::string("reference-").size() + 36 + 4);
  EXPECT_EQ(file.substr(file.size() - 4), ".jpg");
  EXPECT_EQ(file, platform::Text::lowercased(file));
  EXPECT_EQ(jpeg->reference.mime, "image/jpeg");
  EXPECT_EQ(jpeg->label, "x.PNG");
  EXPECT_EQ(jpeg->record, (json{{"source", "upload"}, {"name", "x.PNG"}, {"file", file}, {"mime", "image/jpeg"}}));
  const auto again = resolve(NativeSheetReference::file(upload("x.PNG", test::encodedImage(".jpg"))));
  EXPECT_NE(*again->reference.file, file) << "the same upload twice makes two files";
  EXPECT_FALSE(resolveSheetReference(engine(), chapter, std::nullopt, "character"));
}

TEST_F(SheetReferencesTest, AFailedSaveKeepsNoCopy) {
  engine().command({{"delete", "native_projects"}, {"deletes", {{{"q", {{"_id", chapter}}}, {"limit", 1}}}}});
  const auto before = mediaFiles();
  EXPECT_EQ(failure(NativeSheetReference::file(upload("x.png", test::encodedImage(".png")))), "Chapter not found.");
  EXPECT_EQ(mediaFiles(), before);
}
