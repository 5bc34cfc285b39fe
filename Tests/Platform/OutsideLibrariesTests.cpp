#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Each outside library is reached through one Platform wrapper; a direct use anywhere else
// would grow a second way of doing the same thing.
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Owner {
  const char* marker;  // what a direct use has to write
  const char* home;    // the only place it may appear (a prefix of the path below Sources/)
};

TEST(OutsideLibraries, AreUsedOnlyThroughTheirPlatformWrapper) {
  const std::filesystem::path sources = std::filesystem::path(VB_TEST_SOURCE_DIR) / ".." / "Sources";
  ASSERT_TRUE(std::filesystem::is_directory(sources));
  const std::vector<Owner> owners = {
      {"<unicode/", "Platform/"},
      {"<openssl/", "Platform/Crypto."},
      {"EVP_", "Platform/Crypto."},
      {"RAND_bytes", "Platform/Crypto."},
      {"curl_url", "Platform/Url."},
      {"CURLU", "Platform/Url."},
      // Outside programs start only in the process runner.
      {"posix_spawn", "Platform/Process."},
      {"execv", "Platform/Process."},
      {"fork(", "Platform/Process."},
  };
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(sources)) {
    const auto extension = item.path().extension();
    if (!item.is_regular_file() ||
        (extension != ".cpp" && extension != ".hpp" && extension != ".c" && extension != ".h"))
      continue;
    ++files;
    const std::string relative = std::filesystem::relative(item.path(), sources).string();
    const std::string text = readAll(item.path());
    for (const Owner& owner : owners) {
      if (relative.rfind(owner.home, 0) == 0) continue;
      if (text.find(owner.marker) != std::string::npos) found.push_back(relative + ": " + owner.marker);
    }
  }
  EXPECT_GT(files, 100u);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
