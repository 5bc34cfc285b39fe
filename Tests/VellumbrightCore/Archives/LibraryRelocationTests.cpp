#include "VellumbrightCore/Archives/LibraryRelocation.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb {

struct NativeLibraryTesting {
  static std::string digest(const std::filesystem::path& file) { return NativeLibrary::digest(file); }
};

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> result;
  for (const auto& item : fs::directory_iterator(folder)) result.push_back(item.path().filename().string());
  std::sort(result.begin(), result.end());
  return result;
}

// Relative path -> content of every file below `folder`, except the live library's files.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    std::string relative = item.path().lexically_relative(folder).string();
    if (relative.rfind("Library/", 0) == 0) continue;
    files[relative] = item.is_regular_file() ? test::readFile(item.path()) : std::string("<folder>");
  }
  return files;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

class LibraryRelocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFile(library / "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c" / "media" / "a.png", std::string(3 << 20, 'a'));
    test::writeFile(library / "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c" / "media" / "empty.wav", "");
    test::writeFile(library / ".hidden", "hidden");
    fs::create_directories(library / "empty-folder");
    fs::create_directories(destination);
  }

  test::TempDir dir;
  fs::path library = dir / "library";
  fs::path destination = dir / "destination";
};

TEST_F(LibraryRelocationTest, RefusesAPlaceThatOverlapsTheLibrary) {
  fs::create_directories(library / "inside");
  for (const fs::path& place : {library, library / "inside", library / "inside" / ".." / "inside" / "", dir.path()}) {
    SCOPED_TRACE(place.string());
    EXPECT_EQ(test::failureMessage([&] { NativeLibrary::relocate(library, place); }),
              "Choose a separate folder outside the current media library.");
  }
  fs::create_symlink(library, dir / "link");
  EXPECT_EQ(test::failureMessage([&] { NativeLibrary::relocate(library, dir / "link"); }),
            "Choose a separate folder outside the current media library.");
  EXPECT_TRUE(names(library / "inside").empty());
}

TEST_F(LibraryRelocationTest, RefusesAFolderThatIsNotEmpty) {
  test::writeFile(destination / ".x", "");
  EXPECT_EQ(test::failureMessage([&] { NativeLibrary::relocate(library, destination); }),
            "Choose an empty folder so existing files cannot be overwritten.");
  EXPECT_EQ(names(destination), std::vector<std::string>{".x"});
  EXPECT_EQ(test::failureMessage([&] { NativeLibrary::relocate(library, dir / "missing"); }).rfind("other: ", 0), 0u);
}

TEST_F(LibraryRelocationTest, RefusesALibraryWithASymbolicLink) {
  fs::create_symlink("/etc/hostname", library / "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c" / "media" / "b.png");
  EXPECT_EQ(test::failureMessage([&] { NativeLibrary::relocate(library, destination); }),
            "The library contains a symbolic link. Resolve it before changing location.");
  EXPECT_TRUE(names(destination).empty());
}

TEST_F(LibraryRelocationTest, LibraryThatDoesNotExistYetLeavesTheDestinationEmpty) {
  NativeLibrary::relocate(dir / "no-library", destination);
  EXPECT_TRUE(names(destination).empty());
}

TEST_F(LibraryRelocationTest, CopiesALiveLibraryWhileAnEngineWritesIt) {
  NativeEngine engine("vellumbright_desktop", library);
  engine.connect();
  for (int i = 0; i < 200; i++) {
    engine.command({{"insert", "native_settings"}, {"documents", json::array({{{"_id", "before-" + std::to_string(i)}}})}});
  }
  const auto before = tree(library);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop) {
      engine.command({{"insert", "native_settings"}, {"documents", json::array({{{"_id", "during-" + std::to_string(written++)}}})}});
    }
  });
  std::string result = test::failureMessage([&] { NativeLibrary::relocate(library, destination); });
  stop = true;
  writer.join();
  engine.close();
  ASSERT_EQ(result, "(no failure)");
  EXPECT_GT(written.load(), 0);

  EXPECT_EQ(names(destination), names(library));
  EXPECT_EQ(tree(destination), before);
  EXPECT_EQ(tree(library), before);
  EXPECT_EQ(names(destination / "Library"), std::vector<std::string>{"vellumbright_desktop.sqlite3"});

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((destination / "Library" / "vellumbright_desktop.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok");
  sqlite3_finalize(statement);
  sqlite3_close(db);

  NativeSQLiteStore copy(destination / "Library" / "vellumbright_desktop.sqlite3", true);
  std::set<std::string> ids;
  for (const json& row : copy.rows("native_settings", json::object())) ids.insert(row["_id"].get<std::string>());
  for (int i = 0; i < 200; i++) EXPECT_TRUE(ids.count("before-" + std::to_string(i))) << i;
}

TEST_F(LibraryRelocationTest, CopyVerifiedCopiesAWholeTreeOnce) {
  NativeLibrary::copyVerified(library, dir / "copy");
  EXPECT_EQ(tree(dir / "copy"), tree(library));
  EXPECT_EQ(test::failureMessage([&] { NativeLibrary::copyVerified(library, dir / "copy"); }).rfind("other: ", 0), 0u);
  EXPECT_EQ(test::failureMessage([&] { NativeLibrary::copyVerified(dir / "none", dir / "copy2"); }),
            "Cannot read " + (dir / "none").string() + ".");
}

TEST_F(LibraryRelocationTest, CopyVerifiedRefusesSymbolicLinks) {
  fs::path link = library / "empty-folder" / "link.png";
  fs::create_symlink("/etc/hostname", link);
  EXPECT_EQ(test::failureMessage([&] { NativeLibrary::copyVerified(library, dir / "copy"); }),
            "Cannot move a symbolic link: " + fs::canonical(library).string() + "/empty-folder/link.png");
  EXPECT_FALSE(fs::exists(dir / "copy"));
}

TEST_F(LibraryRelocationTest, DigestsReadWholeFilesInPieces) {
  struct Case {
    std::string bytes;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {std::string(1 << 20, 'a'), "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360"},
      {std::string((1 << 20) + 1, 'a'), "4a3f0c0c213adea174f9a3d4c13177315b588bdb2e9c1012d3d0bf0453ca0f6a"},
  };
  for (const auto& item : cases) {
    test::writeFile(dir / "file", item.bytes);
    EXPECT_EQ(hex(NativeLibraryTesting::digest(dir / "file")), item.digest) << item.bytes.size();
  }
  EXPECT_EQ(test::failureMessage([&] { NativeLibraryTesting::digest(dir / "missing"); }).rfind("other: ", 0), 0u);
}

}  // namespace
}  // namespace vb
