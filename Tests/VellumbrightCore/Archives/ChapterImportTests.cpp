#include "VellumbrightCore/Archives/ChapterImport.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "TestSupport/ArchiveLibrary.hpp"
#include "VellumbrightCore/Archives/ChapterExport.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string sourceChapter = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";

// A manifest as an export writes it, with one finished and one failed render.
json manifest() {
  json project = {{"title", "Dune"},
                  {"chapter", "Chapter 1"},
                  {"text", "Once."},
                  {"duration", 4.0},
                  {"characters", json::array()},
                  {"references", json::array()},
                  {"audio", {{"file", "source.wav"}}},
                  {"shots", json::array({test::archiveTake(test::archiveTake1, 1, 0, 2),
                                         test::archiveTake(test::archiveTake2, 2, 2, 4.5)})},
                  {"renderJobs", json::array({{{"id", "r1"}, {"status", "completed"}, {"file", "v1.mp4"}},
                                              {{"id", "r2"}, {"status", "failed"}}})},
                  {"queue", json::array({{{"id", "q"}}})},
                  {"job", {{"status", "running"}, {"message", "Rendering"}}}};
  return {{"format", "vellumbright"}, {"version", 1}, {"project", project}, {"files", json::array({"source.wav", "v1.mp4"})}};
}

const std::map<std::string, std::string> media = {{"source.wav", "wave"}, {"v1.mp4", "video"}};

class ChapterImportTest : public ::testing::Test {
 protected:
  // Adds a book whose chapters live in a working folder outside the library.
  std::string bookWithWorkingFolder() {
    BookRow book = ensureBook(engine, "Working Book");
    engine.command({{"insert", "native_folders"},
                    {"documents", json::array({{{"_id", "book:" + book.id}, {"root", working.path().string()}}})}});
    loadWorkingFolders(engine);
    return book.id;
  }

  test::ArchiveLibrary library;
  NativeEngine& engine = *library.engine;
  test::TempDir outside;
  test::TempDir working;
  fs::path zip = outside / "chapter.zip";
};

TEST_F(ChapterImportTest, ExportedChapterRoundTripsIntoABookWithAWorkingFolder) {
  test::ArchiveLibrary source;
  save(*source.engine, test::exportableChapter(sourceChapter), 0);
  test::writeFile(source.dir / sourceChapter / "media" / "source.wav", "wave");
  test::writeFile(source.dir / sourceChapter / "media" / "v1.mp4", "video");
  exportChapter(*source.engine, sourceChapter, zip);

  const std::string bookID = bookWithWorkingFolder();
  library.clock = 1'800'000'123.0;
  const std::string id = importChapter(engine, zip, bookID, std::nullopt);

  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_NE(id, sourceChapter);
  fs::path folder = working.path() / ("book-" + bookID) / ("chapter-" + id);
  EXPECT_TRUE(fs::is_regular_file(folder / "chapter.json"));
  EXPECT_EQ(test::readFile(folder / "media" / "v1.mp4"), "video");
  EXPECT_EQ(test::readFile(folder / "media" / "source.wav"), "wave");
  EXPECT_TRUE(library.rootItems(".import-").empty());

  LoadedChapter loaded = load(engine, id);
  const json& project = loaded.project;
  EXPECT_EQ(loaded.revision, 1);
  EXPECT_EQ(project["_id"], id);
  EXPECT_EQ(project["id"], id);
  EXPECT_EQ(project["bookId"], bookID);
  EXPECT_EQ(project["title"], "Working Book");
  EXPECT_EQ(project["queue"], json::array());
  EXPECT_EQ(project["job"], (json{{"status", "complete"}, {"message", "Imported into native Mac engine. No previous jobs will run."}}));
  EXPECT_EQ(project["createdAt"], "2027-01-15T08:02:03Z");
  EXPECT_EQ(project["updatedAt"], project["createdAt"]);
  EXPECT_EQ(project["nativeArchiveFiles"], json::array({"source.wav", "v1.mp4"}));
  ASSERT_EQ(project["shots"].size(), 2u);
  EXPECT_EQ(project["shots"][0]["id"], test::archiveTake1);
  EXPECT_EQ(project["shots"][1]["id"], test::archiveTake2);
  ASSERT_EQ(project["renderJobs"].size(), 1u);
  EXPECT_EQ(project["renderJobs"][0]["file"], "v1.mp4");
  EXPECT_EQ(project["renderJobs"][0]["imported"], true);

  // The engine finds the media where the chapter now lives.
  auto lock = engine.serialise();
  EXPECT_EQ(engine.state<WorkingFolders>().chapterLocations.at(id), folder);
  EXPECT_EQ(engine.find("native_folders", {{"_id", "chapter:" + id}}).front()["path"], folder.string());
}

TEST_F(ChapterImportTest, KeepsOnlyFinishedRendersAndResetsQueueAndJob) {
  test::writeArchive(zip, manifest(), media);
  const std::string id = importChapter(engine, zip, std::nullopt, std::nullopt);
  json project = load(engine, id).project;
  EXPECT_EQ(project["renderJobs"], json::array({{{"id", "r1"}, {"status", "completed"}, {"file", "v1.mp4"}, {"imported", true}}}));
  EXPECT_EQ(project["queue"], json::array());
  // Into the default place, under a book named by the archived title.
  EXPECT_TRUE(fs::is_regular_file(library.dir / id / "media" / "source.wav"));
  EXPECT_EQ(bookRows(engine).front().title, "Dune");
  EXPECT_EQ(project["bookId"], bookRows(engine).front().id);
  EXPECT_TRUE(engine.find("native_folders", {{"_id", "chapter:" + id}}).empty());
}

TEST_F(ChapterImportTest, BookTitleFindsOrCreatesTheBook) {
  test::writeArchive(zip, manifest(), media);
  BookRow existing = ensureBook(engine, "Children of Dune");
  const std::string id = importChapter(engine, zip, std::nullopt, std::string("  children of dune "));
  EXPECT_EQ(load(engine, id).project["bookId"], existing.id);
  const std::string second = importChapter(engine, zip, std::nullopt, std::string("   "));
  EXPECT_EQ(load(engine, second).project["title"], "Dune");
}

TEST_F(ChapterImportTest, DropsMembersAnArchiveDoesNotCarry) {
  json archived = manifest();
  archived["project"]["ollamaUrl"] = "http://192.0.2.1:11434";
  archived["project"]["scriptModel"] = "gpt-x";
  archived["project"]["sourceMode"] = "script";
  archived["project"]["_id"] = "someone-else";
  archived["project"]["bookId"] = "other-book";
  test::writeArchive(zip, archived, media);
  const std::string id = importChapter(engine, zip, std::nullopt, std::nullopt);
  json project = load(engine, id).project;
  for (const char* gone : {"ollamaUrl", "scriptModel", "sourceMode"}) EXPECT_FALSE(project.contains(gone)) << gone;
  EXPECT_EQ(project["_id"], id);
  EXPECT_NE(project["bookId"], "other-book");
  EXPECT_EQ(project["duration"], 4.0);
  EXPECT_EQ(project["audio"], (json{{"file", "source.wav"}}));
}

struct Refusal {
  std::string label;
  std::function<void(json& manifest, std::map<std::string, std::string>& media)> change;
  std::string message;
};

TEST_F(ChapterImportTest, RefusesArchivesThatDoNotMatchTheirManifestAndLeavesNothing) {
  const std::string unsupported = "This is not a supported Vellumbright version 1 archive.";
  const std::string mismatch = "Archive media or take identities do not match its manifest.";
  const std::vector<Refusal> cases = {
      {"format case", [](json& m, auto&) { m["format"] = "Vellumbright"; }, unsupported},
      {"version 2", [](json& m, auto&) { m["version"] = 2; }, unsupported},
      {"version text", [](json& m, auto&) { m["version"] = "1"; }, unsupported},
      {"version real", [](json& m, auto&) { m["version"] = 1.0; }, unsupported},
      {"no files", [](json& m, auto&) { m.erase("files"); }, unsupported},
      {"text file listed",
       [](json& m, auto& files) {
         m["files"].push_back("a.txt");
         files["a.txt"] = "t";
       },
       unsupported},
      {"duplicate name", [](json& m, auto&) { m["files"].push_back("v1.mp4"); }, unsupported},
      {"10,001 takes",
       [](json& m, auto&) {
         json takes = json::array();
         for (int i = 0; i < 10001; i++) takes.push_back(json::object());
         m["project"]["shots"] = takes;
       },
       unsupported},
      {"no text", [](json& m, auto&) { m["project"].erase("text"); }, unsupported},
      {"characters not a list", [](json& m, auto&) { m["project"]["characters"] = json::object(); }, unsupported},
      {"extra media file", [](json&, auto& files) { files["extra.png"] = "p"; }, mismatch},
      {"listed file missing", [](json&, auto& files) { files.erase("v1.mp4"); }, mismatch},
      {"shared take id", [](json& m, auto&) { m["project"]["shots"][1]["id"] = test::archiveTake1; }, mismatch},
      {"take without id", [](json& m, auto&) { m["project"]["shots"][1].erase("id"); }, mismatch},
      {"take not a record", [](json& m, auto&) { m["project"]["shots"][1].erase("role"); },
       "Can't read the take: \"role\" is missing."},
      {"take id not a UUID", [](json& m, auto&) { m["project"]["shots"][1]["id"] = "take-2"; },
       "Invalid take timing or identity."},
      {"end at start", [](json& m, auto&) { m["project"]["shots"][1]["end"] = 2; }, "Invalid take timing or identity."},
      {"end missing", [](json& m, auto&) { m["project"]["shots"][1].erase("end"); }, "Invalid take timing or identity."},
      {"hostile entry", [](json&, auto& files) { files["../x.png"] = "p"; }, "Unsupported or unsafe archive path."},
  };
  const auto before = library.collections();
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    json archived = manifest();
    auto files = media;
    item.change(archived, files);
    test::writeArchive(zip, archived, files);
    EXPECT_EQ(test::failureMessage([&] { importChapter(engine, zip, std::nullopt, std::nullopt); }), item.message);
    EXPECT_TRUE(library.rootItems(".import-").empty());
    EXPECT_EQ(library.collections(), before);
  }
  // Nothing but the library file's folder is left in the root.
  EXPECT_EQ(test::ArchiveLibrary::itemsIn(library.dir.path(), ""), std::vector<std::string>{"Library"});
}

TEST_F(ChapterImportTest, TenThousandTakesImport) {
  json archived = manifest();
  json takes = json::array();
  for (int i = 0; i < 10000; i++) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    takes.push_back(test::archiveTake(id, i + 1, i, i + 1));
  }
  archived["project"]["shots"] = takes;
  test::writeArchive(zip, archived, media);
  const std::string id = importChapter(engine, zip, std::nullopt, std::nullopt);
  EXPECT_EQ(load(engine, id).project["shots"].size(), 10000u);
}

TEST_F(ChapterImportTest, UnknownBookLeavesNoFolders) {
  test::writeArchive(zip, manifest(), media);
  const auto before = library.collections();
  EXPECT_EQ(test::failureMessage([&] { importChapter(engine, zip, std::string("no-such-book"), std::nullopt); }),
            "Book not found.");
  EXPECT_EQ(library.collections(), before);
  EXPECT_EQ(test::ArchiveLibrary::itemsIn(library.dir.path(), ""), std::vector<std::string>{"Library"});
}

TEST_F(ChapterImportTest, MissingManifestFailsWithTheFileSystemsError) {
  test::writeZip(zip, {test::zipFile("media/a.png")});
  EXPECT_NE(test::failureMessage([&] { importChapter(engine, zip, std::nullopt, std::nullopt); }), "(no failure)");
  EXPECT_TRUE(library.rootItems(".import-").empty());
}

}  // namespace
}  // namespace vb
