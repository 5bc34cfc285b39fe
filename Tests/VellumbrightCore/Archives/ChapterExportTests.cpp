/*
 * Exports a chapter from a temporary library to a ZIP file and reads the archive back. The tests
 * cover the manifest, the media entries and the summary's numbers, then the refusals and a failure
 * halfway. After success and after failure alike, no temporary items may remain in the library or
 * beside the target, and a failed export must leave an earlier archive as it was.
 */
#include "VellumbrightCore/Archives/ChapterExport.hpp"

#include <gtest/gtest.h>

#include "TestSupport/ArchiveLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptWork.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string chapterID = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";

// Gives each test a saved chapter with two media files in use and one that is not. The members
// depend on their order: engine refers into library, and zip is built from outside, so both must
// be declared after what they use.
class ChapterExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save(engine, test::exportableChapter(chapterID), 0);
    // The sizes are chosen to be told apart in a sum: 1000 and 70000 bytes make the 71000 expected
    // in the summaries. The third file must not be counted or packed.
    test::writeFile(library.dir / chapterID / "media" / "source.wav", std::string(1000, 'w'));
    test::writeFile(library.dir / chapterID / "media" / "v1.mp4", std::string(70000, 'v'));
    test::writeFile(library.dir / chapterID / "media" / "unused.png", "not in the chapter");
    fs::create_directories(outside / "exports");
  }

  test::ArchiveLibrary library;
  NativeEngine& engine = *library.engine;
  test::TempDir outside;
  fs::path zip = outside / "exports" / "Chapter 1.zip";
};

TEST_F(ChapterExportTest, WritesTheManifestAndTheChaptersMediaAsStoredEntries) {
  NativeChapterExportSummary summary = exportChapter(engine, chapterID, zip);
  EXPECT_EQ(summary, (NativeChapterExportSummary{2, 2, 71000, 0, 1}));

  auto entries = test::listZip(zip);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "chapter.json");
  std::vector<std::string> media = {entries[1].name, entries[2].name};
  // The manifest must come first, but the order of the media entries is left open, so they are
  // sorted before the comparison.
  std::sort(media.begin(), media.end());
  EXPECT_EQ(media, (std::vector<std::string>{"media/source.wav", "media/v1.mp4"}));
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.type, static_cast<unsigned>(AE_IFREG));
    EXPECT_EQ(entry.perm, 0600u);
  }
  // Method 0 in a ZIP means stored without compression, here for all three entries.
  EXPECT_EQ(test::zipMethods(zip), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(test::readZipEntry(zip, "media/v1.mp4"), std::string(70000, 'v'));

  json manifest = json::parse(*test::readZipEntry(zip, "chapter.json"));
  // Together with the keys read below, the count of four shows that the manifest holds nothing
  // else.
  ASSERT_EQ(manifest.size(), 4u);
  EXPECT_EQ(manifest["format"], "vellumbright");
  EXPECT_EQ(manifest["version"], 1);
  // The JSON library treats 1 and 1.0 as equal, so the check above would also pass for a
  // floating-point number.
  EXPECT_TRUE(manifest["version"].is_number_integer());
  EXPECT_EQ(manifest["files"], json::array({"source.wav", "v1.mp4"}));
  EXPECT_EQ(manifest["project"]["chapter"], "Chapter 1");
  EXPECT_FALSE(manifest["project"].contains("_id"));

  EXPECT_TRUE(library.rootItems(".export-").empty());
  EXPECT_TRUE(test::ArchiveLibrary::itemsIn(outside / "exports", ".vellumbright-").empty());
  // The chapter's media were only linked or read.
  EXPECT_EQ(test::readFile(library.dir / chapterID / "media" / "v1.mp4"), std::string(70000, 'v'));
}

TEST_F(ChapterExportTest, ChapterWithoutMediaHoldsOnlyItsManifest) {
  // With the audio and the render jobs gone, nothing in the chapter refers to media. The files
  // still lie in its folder, so this also shows that the export goes by the document and not by
  // the folder.
  json project = load(engine, chapterID).project;
  project.erase("audio");
  project["renderJobs"] = json::array();
  save(engine, project, 1);
  NativeChapterExportSummary summary = exportChapter(engine, chapterID, zip);
  EXPECT_EQ(summary.files, 0);
  EXPECT_EQ(summary.bytes, 0);
  EXPECT_EQ(summary.videos, 0);
  auto entries = test::listZip(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "chapter.json");
}

TEST_F(ChapterExportTest, ReplacesAnEarlierArchive) {
  test::writeFile(zip, "an older archive");
  exportChapter(engine, chapterID, zip);
  EXPECT_EQ(test::listZip(zip).size(), 3u);
}

TEST_F(ChapterExportTest, FailedExportLeavesAnEarlierArchiveAndNoTemporaryItems) {
  test::writeFile(zip, "an older archive");
  // Every temporary name takes this UUID; a folder in the way makes the ZIP writer fail.
  library.pinnedUuid = "EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE";
  // The inner folder "x" keeps the obstacle from being empty, so it cannot simply be replaced by a
  // file. The last check expects even this folder to be cleaned up, as it bears the temporary
  // name.
  fs::create_directories(outside / "exports" / ".vellumbright-EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE.zip" / "x");
  // Only the fact of a failure is checked, since the wording for a blocked file may differ between
  // systems. "(no failure)" is what the helper returns when nothing was thrown.
  EXPECT_NE(test::failureMessage([&] { exportChapter(engine, chapterID, zip); }), "(no failure)");
  EXPECT_EQ(test::readFile(zip), "an older archive");
  EXPECT_TRUE(library.rootItems(".export-").empty());
  EXPECT_TRUE(test::ArchiveLibrary::itemsIn(outside / "exports", ".vellumbright-").empty());
}

TEST_F(ChapterExportTest, RefusesWhileTheChaptersScriptIsWritten) {
  {
    // The engine's lock is held only while the shared set is changed and is let go at the end of
    // the block, before the export starts.
    auto lock = engine.serialise();
    engine.state<ScriptWork>().chapters.insert(chapterID);
  }
  EXPECT_EQ(test::failureMessage([&] { exportChapter(engine, chapterID, zip); }),
            "Wait for chapter processing to finish before exporting.");
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_TRUE(library.rootItems(".export-").empty());
}

TEST_F(ChapterExportTest, RefusesMissingMediaBeforeWritingAnything) {
  fs::remove(library.dir / chapterID / "media" / "v1.mp4");
  EXPECT_NE(test::failureMessage([&] { exportChapter(engine, chapterID, zip); }), "(no failure)");
  // A folder now has the media file's name, so the path exists but is no regular file, and this is
  // refused too.
  fs::create_directories(library.dir / chapterID / "media" / "v1.mp4");
  EXPECT_EQ(test::failureMessage([&] { exportChapter(engine, chapterID, zip); }), "Media is missing or unsafe.");
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_TRUE(library.rootItems(".export-").empty());
}

TEST_F(ChapterExportTest, SummaryCountsOnlyListsOfObjects) {
  json project = load(engine, chapterID).project;
  NativeChapterExportSummary summary = chapterExportSummary(engine, chapterID);
  EXPECT_EQ(summary, (NativeChapterExportSummary{2, 2, 71000, 0, 1}));
  fs::remove(library.dir / chapterID / "media" / "v1.mp4");
  // The summary does not fail over a missing file as the export does; it leaves its size out, so
  // 71000 less 70000 gives 1000.
  EXPECT_EQ(chapterExportSummary(engine, chapterID).bytes, 1000);
}

}  // namespace
}  // namespace vb
