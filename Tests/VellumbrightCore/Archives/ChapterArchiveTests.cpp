/*
 * Checks how a chapter's title is turned into a ZIP file name, and that folders can be packed and
 * unpacked again. Errors from reading and writing must arrive as failures with a sentence for the
 * user. The archive tests share one temporary folder, so the good round trip unpacks into the
 * folder that a refused archive was aimed at.
 */
#include "VellumbrightCore/Archives/ChapterArchive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport/TempDir.hpp"
#include "TestSupport/ZipBuilder.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;

TEST(NativeArchive, ChapterFileNameIsSafeAndShort) {
  struct Case {
    std::string title;
    std::string name;
  };
  std::vector<Case> cases;
  auto add = [&](std::string title, std::string name) { cases.push_back({std::move(title), std::move(name)}); };
  add("", "Chapter.zip");
  add("   \xc2\xa0 ", "Chapter.zip");
  // Control characters, line breaks and tabs among them, become "-" before spaces fold.
  add("\t", "-.zip");
  add("...", "Chapter.zip");
  // The slash and the colon each become a dash and the space stays, so "b: c" gives "b- c".
  add("a/b: c", "a-b- c.zip");
  // Both line breaks become dashes of their own, and only the outer spaces are trimmed.
  add("  Chapter\n\n 1  ", "Chapter-- 1.zip");
  add("Chapter \xe2\x80\x83  1", "Chapter 1.zip");
  add("..hidden", "hidden.zip");
  add("a\\b*c?d\"e<f>g|h\x01i\x7fj", "a-b-c-d-e-f-g-h-i-j.zip");
  // (Built with append: GCC 12 warns wrongly about operator+ on long temporaries.)
  std::string kept180(180, 'x'), kept179(179, 'x'), title179(179, 'x');
  add(std::string(300, 'x'), kept180.append(".zip"));
  // The two spaces fold to one, and the cut at 180 characters then ends on that space. It is
  // trimmed as well, which leaves 179.
  add(title179.append("  yz"), kept179.append(".zip"));
  // "e" and a combining acute accent make one composed character.
  add("Cafe\xcc\x81", "Caf\xc3\xa9.zip");
  for (const auto& item : cases) {
    SCOPED_TRACE(item.title);
    EXPECT_EQ(NativeArchive::chapterFileName(item.title), item.name);
  }
}

TEST(NativeArchive, ReaderAndWriterSentencesBecomeFailures) {
  test::TempDir dir;
  test::writeZip(dir / "a.zip", {test::zipFile("notes.txt")});
  fs::create_directories(dir / "out");
  EXPECT_EQ(test::failureMessage([&] { NativeArchive::extract(dir / "a.zip", dir / "out"); }),
            "Unsupported or unsafe archive path.");
  EXPECT_EQ(test::failureMessage([&] { NativeArchive::create(dir / "missing", dir / "b.zip"); }),
            "Export media folder missing.");

  fs::create_directories(dir / "source" / "media");
  test::writeFile(dir / "source" / "chapter.json", "{}");
  test::writeFile(dir / "source" / "media" / "a.png", "png");
  NativeArchive::create(dir / "source", dir / "c.zip");
  NativeArchive::extract(dir / "c.zip", dir / "out");
  EXPECT_EQ(test::readFile(dir / "out" / "media" / "a.png"), "png");
}

}  // namespace
}  // namespace vb
