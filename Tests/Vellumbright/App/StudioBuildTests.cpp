// What a machine without Qt is told when it configures the project with the apps on: the
// configure stops and names the Qt modules it could not find.
#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb {
namespace {

using namespace std::chrono_literals;

struct MissingQt {
  const char* name;
  const char* hide;     // the package the configure is not allowed to find
  const char* missing;  // how the message starts its list of missing modules
  const char* found;    // a module that was found, so must not be listed
};

// CMake wraps long messages: compare with every run of blanks as one space.
std::string words(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  std::string joined;
  while (in >> word) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// One build folder for both cases: the second configure reuses what the first learnt about the
// compilers, and the Qt check comes before anything else is looked for, so each stops at once.
TEST(StudioBuild, ConfigureWithoutQtStopsNamingTheMissingModules) {
  const std::vector<MissingQt> cases = {
      {"no Qt Multimedia", "-DCMAKE_DISABLE_FIND_PACKAGE_Qt6Multimedia=ON", "Qt6::Multimedia", "Qt6::Widgets"},
      {"no Qt at all", "-DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON",
       "Qt6::Core, Qt6::Widgets, Qt6::Multimedia, Qt6::DBus, Qt6::Concurrent.", ""},
  };
  test::TempDir build;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = build.path() / (std::string(c.name) + ".log");
    test::ChildProcess configure({VB_CMAKE_COMMAND, "-S", VB_PROJECT_SOURCE_DIR, "-B", (build.path() / "b").string(),
                                  "-G", "Ninja", "-DVB_BUILD_APPS=ON", "-DVB_BUILD_TESTS=OFF",
                                  "-UCMAKE_DISABLE_FIND_PACKAGE_*", c.hide},
                                 {}, output);
    const int status = configure.exitWithin(50s);
    const std::string text = words(test::readFile(output));
    EXPECT_NE(status, 0) << text;
    const std::string opening = "The desktop apps need Qt 6.4 or later; these Qt modules were not found: ";
    const auto at = text.find(opening + c.missing);
    ASSERT_NE(at, std::string::npos) << text;
    const auto end = text.find(". Run scripts/setup to install them, or configure with -DVB_BUILD_APPS=OFF", at);
    ASSERT_NE(end, std::string::npos) << text;
    if (*c.found) {
      EXPECT_EQ(text.substr(at, end - at).find(c.found), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace vb
