#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;

// A bridge source with the eight entries, some folders with content.
fs::path makeSource(const fs::path& folder) {
  const fs::path source = folder / "ComfyBridge";
  for (const char* file : {"app.py", "install.sh", "run-debug.sh", "requirements.txt", "README.md"})
    test::writeFile(source / file, "x");
  test::writeFile(source / "templates" / "deep" / ".hidden" / "page.html", "x");
  test::writeFile(source / "tools" / "tool.py", "x");
  test::writeFile(source / "supervisor" / "bridge.conf", "x");
  return source;
}

TEST(VastSourceCheck, EntriesAndLinks) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string expected;  // empty: passes; "system": the file system's error
  };
  const std::string plain = "The bridge package must contain only regular files and folders.";
  const std::string links = "The bridge source cannot contain symbolic links.";
  const std::vector<Case> cases = {
      {"as made", [](const fs::path&) {}, ""},
      {"README.md a link",
       [](const fs::path& source) {
         fs::remove(source / "README.md");
         fs::create_symlink(source / "app.py", source / "README.md");
       },
       plain},
      {"tools a link to a folder",
       [](const fs::path& source) {
         fs::remove_all(source / "tools");
         fs::create_directory_symlink(source / "templates", source / "tools");
       },
       plain},
      {"a link deep in templates",
       [](const fs::path& source) { fs::create_symlink("/etc/passwd", source / "templates" / "deep" / ".hidden" / "p"); },
       links},
      {"a dangling link in supervisor",
       [](const fs::path& source) { fs::create_symlink(source / "missing", source / "supervisor" / "gone"); }, links},
      {"no supervisor", [](const fs::path& source) { fs::remove_all(source / "supervisor"); }, "system"},
      {"a fifo as install.sh",
       [](const fs::path& source) {
         fs::remove(source / "install.sh");
         ASSERT_EQ(::mkfifo((source / "install.sh").c_str(), 0600), 0);
       },
       plain},
      {"an extra link beside the entries",
       [](const fs::path& source) { fs::create_symlink("/etc", source / "extra"); }, ""},
      {"entries may be folders or files either way",
       [](const fs::path& source) {
         fs::remove(source / "app.py");
         fs::create_directories(source / "app.py" / "inner");
         fs::remove_all(source / "tools");
         test::writeFile(source / "tools", "x");
       },
       ""},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    test::TempDir folder;
    const fs::path source = makeSource(folder.path());
    item.change(source);
    const std::string message = test::failureMessage([&] { NativeVast::validateSource(source); });
    if (item.expected.empty()) {
      EXPECT_EQ(message, "(no failure)");
    } else if (item.expected == "system") {
      EXPECT_NE(message.find((source / "supervisor").string()), std::string::npos) << message;
      EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, item.expected);
    }
  }
}

}  // namespace
}  // namespace vb
