#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "NativeSupport.h"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/ZipBuilder.hpp"

namespace fs = std::filesystem;
using vb::test::readFile;
using vb::test::TempDir;
using vb::test::writeFile;
using vb::test::ZipEntry;

namespace {

// The outcome of one call: success, or the error text it handed back.
std::optional<std::string> extract(const fs::path& zip, const fs::path& destination) {
  char* error = nullptr;
  int ok = vb_zip_extract(zip.c_str(), destination.c_str(), &error);
  std::optional<std::string> message;
  if (!ok) message = error ? std::string(error) : std::string("<no text>");
  vb_free(error);
  if (ok) {
    EXPECT_EQ(error, nullptr);
  }
  return message;
}

std::optional<std::string> create(const fs::path& source, const fs::path& zip) {
  char* error = nullptr;
  int ok = vb_zip_create(source.c_str(), zip.c_str(), &error);
  std::optional<std::string> message;
  if (!ok) message = error ? std::string(error) : std::string("<no text>");
  vb_free(error);
  return message;
}

unsigned mode(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> result;
  for (const auto& item : fs::directory_iterator(folder)) result.push_back(item.path().filename().string());
  std::sort(result.begin(), result.end());
  return result;
}

class ChapterZip : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path source = dir / "source";
  fs::path target = dir / "target";
  fs::path zip = dir / "chapter.zip";

  void SetUp() override {
    fs::create_directories(source / "media");
    fs::create_directories(target);
  }
};

TEST_F(ChapterZip, WritesManifestFirstThenEveryMediaFileStoredWithOwnerOnlyPermissions) {
  writeFile(source / "chapter.json", R"({"format":"vellumbright"})");
  std::string image(70000, 'p');
  writeFile(source / "media" / "a.png", image);
  writeFile(source / "media" / "b.wav", "RIFF");
  writeFile(source / "media" / "empty.mp3", "");

  ASSERT_EQ(create(source, zip), std::nullopt);

  auto entries = vb::test::listZip(zip);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "chapter.json");
  std::vector<std::string> media;
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.type, static_cast<unsigned>(AE_IFREG));
    EXPECT_EQ(entry.perm, 0600u);
    if (entry.name != "chapter.json") media.push_back(entry.name);
  }
  std::sort(media.begin(), media.end());
  EXPECT_EQ(media, (std::vector<std::string>{"media/a.png", "media/b.wav", "media/empty.mp3"}));
  EXPECT_EQ(vb::test::readZipEntry(zip, "media/a.png"), image);

  ASSERT_EQ(extract(zip, target), std::nullopt);
  EXPECT_EQ(names(target), (std::vector<std::string>{"chapter.json", "media"}));
  EXPECT_EQ(names(target / "media"), (std::vector<std::string>{"a.png", "b.wav", "empty.mp3"}));
  EXPECT_EQ(readFile(target / "media" / "a.png"), image);
  EXPECT_EQ(readFile(target / "chapter.json"), R"({"format":"vellumbright"})");
  EXPECT_EQ(mode(target / "media"), 0700u);
  EXPECT_EQ(mode(target / "media" / "a.png"), 0600u);
  EXPECT_EQ(mode(target / "chapter.json"), 0600u);
}

TEST_F(ChapterZip, EmptyMediaFolderGivesManifestOnly) {
  writeFile(source / "chapter.json", "{}");
  ASSERT_EQ(create(source, zip), std::nullopt);
  auto entries = vb::test::listZip(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "chapter.json");
  ASSERT_EQ(extract(zip, target), std::nullopt);
  EXPECT_EQ(names(target), (std::vector<std::string>{"chapter.json", "media"}));
  EXPECT_TRUE(names(target / "media").empty());
}

struct CreateFailure {
  std::string label;
  std::function<void(const fs::path& source)> prepare;
  std::string message;
};

TEST_F(ChapterZip, CreationRefusesWhatIsNotAPlainMediaFile) {
  std::vector<CreateFailure> cases = {
      {"symbolic link", [](const fs::path& s) { fs::create_symlink("/etc/hostname", s / "media" / "a.png"); },
       "Export media is missing."},
      {"sub-folder", [](const fs::path& s) { fs::create_directories(s / "media" / "sub"); },
       "Export requires regular media files."},
      {"space in name", [](const fs::path& s) { writeFile(s / "media" / "a b.png", "x"); },
       "Unsafe export media filename."},
      {"underscore", [](const fs::path& s) { writeFile(s / "media" / "a_b.png", "x"); },
       "Unsafe export media filename."},
      {"241 characters", [](const fs::path& s) { writeFile(s / "media" / std::string(241, 'a'), "x"); },
       "Unsafe export media filename."},
      {"no media folder", [](const fs::path& s) { fs::remove_all(s / "media"); }, "Export media folder missing."},
      {"no manifest", [](const fs::path& s) { fs::remove(s / "chapter.json"); }, "Export media is missing."},
      {"manifest is a folder",
       [](const fs::path& s) {
         fs::remove(s / "chapter.json");
         fs::create_directories(s / "chapter.json");
       },
       "Export requires regular media files."},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    TempDir local;
    fs::create_directories(local / "media");
    writeFile(local / "chapter.json", "{}");
    item.prepare(local.path());
    EXPECT_EQ(create(local.path(), local / "out.zip"), item.message);
  }
}

TEST_F(ChapterZip, CreationAccepts240CharacterNames) {
  writeFile(source / "chapter.json", "{}");
  std::string name = std::string(236, 'a') + ".png";
  writeFile(source / "media" / name, "x");
  ASSERT_EQ(create(source, zip), std::nullopt);
  ASSERT_EQ(extract(zip, target), std::nullopt);
  EXPECT_EQ(readFile(target / "media" / name), "x");
}

TEST_F(ChapterZip, CreationIntoAnUnwritablePlaceGivesTheWritersText) {
  writeFile(source / "chapter.json", "{}");
  auto message = create(source, dir / "missing" / "out.zip");
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->empty());
}

TEST_F(ChapterZip, FailuresWithoutAnErrorPointerStillFail) {
  EXPECT_EQ(vb_zip_create(source.c_str(), zip.c_str(), nullptr), 0);  // no chapter.json
  EXPECT_EQ(vb_zip_extract((dir / "none.zip").c_str(), target.c_str(), nullptr), 0);
  vb_free(nullptr);
}

TEST_F(ChapterZip, UnreadableArchiveGivesTheReadersText) {
  auto message = extract(dir / "none.zip", target);
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->empty());
  writeFile(zip, "this is not a zip file at all");
  EXPECT_TRUE(extract(zip, target).has_value());
}

struct HostileCase {
  std::string label;
  std::vector<ZipEntry> entries;
  std::string message;
};

void PrintTo(const HostileCase& item, std::ostream* out) { *out << item.label; }

class HostileZip : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileZip, IsRefused) {
  TempDir dir;
  fs::create_directories(dir / "target");
  vb::test::writeZip(dir / "a.zip", GetParam().entries);
  EXPECT_EQ(extract(dir / "a.zip", dir / "target"), GetParam().message);
}

ZipEntry file(std::string name, std::string data = "x") { return vb::test::zipFile(std::move(name), std::move(data)); }
ZipEntry folder(std::string name) { return vb::test::zipFolder(std::move(name)); }

const std::string unsafePath = "Unsupported or unsafe archive path.";
const std::string unsafeArchive = "Unsafe or oversized chapter archive.";

INSTANTIATE_TEST_SUITE_P(
    Entries, HostileZip,
    ::testing::Values(
        HostileCase{"SubFolder", {file("chapter.json", "{}"), file("media/sub/a.png")}, unsafePath},
        HostileCase{"ParentPath", {file("../x")}, unsafePath},
        HostileCase{"AbsolutePath", {file("/etc/x")}, unsafePath},
        HostileCase{"MediaParent", {file("media/..")}, unsafePath},
        HostileCase{"OtherFile", {file("notes.txt")}, unsafePath},
        HostileCase{"SpaceInName", {file("media/a b.png")}, unsafePath},
        HostileCase{"Underscore", {file("media/a_b.png")}, unsafePath},
        HostileCase{"NonAscii", {file("media/\xc3\xa4.png")}, unsafePath},
        HostileCase{"LongName", {file("media/" + std::string(241, 'a'))}, unsafePath},
        HostileCase{"OtherFolder", {folder("other/")}, unsafePath},
        HostileCase{"ManifestFolder", {folder("chapter.json/")}, unsafePath},
        HostileCase{"DuplicateMedia", {file("media/a.png"), file("media/a.png")},
                    "Duplicate entry or unable to create archive media."},
        HostileCase{"DuplicateManifest", {file("chapter.json"), file("chapter.json")},
                    "Duplicate entry or unable to create archive media."},
        HostileCase{"TwoMediaFolders", {folder("media/"), folder("media/")}, "Duplicate archive entry."},
        HostileCase{"SymbolicLink", {vb::test::zipLink("media/a.png", "/etc/passwd")}, unsafeArchive},
        HostileCase{"ManifestLink", {vb::test::zipLink("chapter.json", "/etc/passwd")}, unsafeArchive},
        HostileCase{"LongerThanDeclared", {vb::test::zipMisdeclared("media/a.png", std::string(10, 'a'), 5)},
                    "Corrupt or incomplete archive media."},
        HostileCase{"ShorterThanDeclared", {vb::test::zipMisdeclared("media/a.png", std::string(10, 'a'), 50)},
                    "Corrupt or incomplete archive media."}),
    [](const auto& info) { return info.param.label; });

TEST_F(ChapterZip, OneMediaFolderEntryExtractsNormally) {
  vb::test::writeZip(zip, {file("chapter.json", "{}"), folder("media/"), file("media/a.png", "png")});
  ASSERT_EQ(extract(zip, target), std::nullopt);
  EXPECT_EQ(readFile(target / "media" / "a.png"), "png");
}

TEST_F(ChapterZip, ExistingFileAtTheTargetIsNeverOverwritten) {
  fs::create_directories(target / "media");
  writeFile(target / "media" / "a.png", "old");
  vb::test::writeZip(zip, {file("media/a.png", "new")});
  EXPECT_EQ(extract(zip, target), "Duplicate entry or unable to create archive media.");
  EXPECT_EQ(readFile(target / "media" / "a.png"), "old");
}

TEST_F(ChapterZip, NeverWritesPastTheDeclaredSize) {
  // Two blocks of data under a header that declares a block and a half: the second block
  // overshoots and is dropped.
  std::string data(2 * 65536, 'd');
  vb::test::writeZip(zip, {vb::test::zipMisdeclared("media/a.png", data, 65536u + 32768u)});
  EXPECT_EQ(extract(zip, target), "Corrupt or incomplete archive media.");
  EXPECT_LE(fs::file_size(target / "media" / "a.png"), 65536u + 32768u);
}

TEST_F(ChapterZip, AcceptsTwentyThousandEntriesAndRefusesOneMore) {
  std::vector<ZipEntry> entries{file("chapter.json", "{}")};
  for (int i = 1; i < 20000; i++) entries.push_back(file("media/" + std::to_string(i) + ".png", ""));
  vb::test::writeZip(zip, entries);
  ASSERT_EQ(extract(zip, target), std::nullopt);
  EXPECT_EQ(std::distance(fs::directory_iterator(target / "media"), fs::directory_iterator()), 19999);

  entries.push_back(folder("media/"));
  TempDir other;
  vb::test::writeZip(other / "b.zip", entries);
  EXPECT_EQ(extract(other / "b.zip", other.path()), unsafeArchive);
}

TEST_F(ChapterZip, ManifestMayHoldTwentyMebibytesAndNoMore) {
  const std::size_t limit = 20971520;
  vb::test::writeZip(zip, {file("chapter.json", std::string(limit, ' '))});
  ASSERT_EQ(extract(zip, target), std::nullopt);
  EXPECT_EQ(fs::file_size(target / "chapter.json"), limit);

  TempDir other;
  vb::test::writeZip(other / "b.zip", {file("chapter.json", std::string(limit + 1, ' '))});
  EXPECT_EQ(extract(other / "b.zip", other.path()), "Chapter archive exceeds its size limit.");
  EXPECT_FALSE(fs::exists(other / "chapter.json"));
}

TEST_F(ChapterZip, RefusesATargetPathOfFourKilobytes) {
  fs::path deep = target;
  while (deep.string().size() < 3900) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  vb::test::writeZip(zip, {file("media/" + std::string(240, 'a'))});
  EXPECT_EQ(extract(zip, deep), "Archive path is too long.");
}

}  // namespace
