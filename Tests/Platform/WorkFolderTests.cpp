#include "Platform/WorkFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSupport/TempDir.hpp"

namespace vb::platform {
namespace {

mode_t modeOf(const std::filesystem::path& folder) {
  struct stat info {};
  EXPECT_EQ(::lstat(folder.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(WorkFolder, LivesUnderAPrivateBaseOfTheUser) {
  test::TempDir runtime, cache;
  test::ScopedEnv cacheHome("XDG_CACHE_HOME", cache.path().string());
  struct Case {
    std::string name;
    std::optional<std::string> runtimeDir;
    mode_t runtimeMode;
    std::filesystem::path expectedBase;
  };
  const std::vector<Case> cases = {
      {"the session's runtime folder", runtime.path().string(), 0700, runtime.path()},
      {"a runtime folder others can open is passed over", runtime.path().string(), 0755,
       cache.path() / "Vellumbright/tmp"},
      {"a missing runtime folder is passed over", (runtime.path() / "missing").string(), 0700,
       cache.path() / "Vellumbright/tmp"},
      {"no runtime folder", std::nullopt, 0700, cache.path() / "Vellumbright/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(runtime.path().c_str(), c.runtimeMode);
    test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", c.runtimeDir);
    const std::filesystem::path first = WorkFolder::make("vellumbright-test-");
    const std::filesystem::path second = WorkFolder::make("vellumbright-test-");
    EXPECT_EQ(first.parent_path(), c.expectedBase);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.filename().string().rfind("vellumbright-test-", 0), 0u);
    EXPECT_EQ(modeOf(first), 0700u);
    EXPECT_EQ(modeOf(c.expectedBase), c.expectedBase == runtime.path() ? c.runtimeMode : 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(first));
    std::filesystem::remove(first);
    std::filesystem::remove(second);
  }
}

TEST(WorkFolder, TightensItsOwnCacheBase) {
  test::TempDir cache;
  test::ScopedEnv cacheHome("XDG_CACHE_HOME", cache.path().string());
  test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", std::nullopt);
  std::filesystem::create_directories(cache.path() / "Vellumbright/tmp");
  ::chmod((cache.path() / "Vellumbright/tmp").c_str(), 0777);
  EXPECT_EQ(WorkFolder::base(), cache.path() / "Vellumbright/tmp");
  EXPECT_EQ(modeOf(cache.path() / "Vellumbright/tmp"), 0700u);

  std::filesystem::remove(cache.path() / "Vellumbright/tmp");
  std::filesystem::create_symlink(cache.path(), cache.path() / "Vellumbright/tmp");
  EXPECT_THROW(WorkFolder::base(), std::runtime_error);
}

}  // namespace
}  // namespace vb::platform
