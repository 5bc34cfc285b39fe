#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/AppFolders.hpp"
#include "Platform/Clock.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Uuid.hpp"
#include "TestSupport/TempDir.hpp"

using namespace vb::platform;

TEST(AppFolders, FollowTheXdgVariablesAndIgnoreRelativeOnes) {
  vb::test::ScopedEnv data("XDG_DATA_HOME", "/tmp/vb-data");
  vb::test::ScopedEnv state("XDG_STATE_HOME", "relative/state");
  vb::test::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(AppFolders::applicationSupport(), "/tmp/vb-data/Vellumbright");
  EXPECT_EQ(AppFolders::defaultMediaDirectory(), "/tmp/vb-data/Vellumbright/NativeLibrary");
  EXPECT_EQ(AppFolders::logs(), "/home/someone/.local/state/Vellumbright/Logs");
}

TEST(UserDefaults, WritesThroughAndIsSeenByAnotherReaderOfTheDomain) {
  vb::test::TempDir dir;
  UserDefaults writer("com.example.test", dir.path());
  UserDefaults reader("com.example.test", dir.path());
  EXPECT_FALSE(reader.string("desktop.database"));
  writer.set("desktop.database", "vellumbright_desktop_x");
  writer.set("costs.enabled", true);
  EXPECT_EQ(reader.string("desktop.database"), "vellumbright_desktop_x");
  EXPECT_EQ(reader.boolean("costs.enabled"), true);
  EXPECT_FALSE(reader.number("desktop.database")) << "a mistyped value reads as missing";
  writer.remove("desktop.database");
  EXPECT_FALSE(reader.value("desktop.database"));
  // Only the finished file is ever in the folder.
  int files = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(UserDefaults, ADamagedFileReadsAsEmptyAndIsReplacedOnWrite) {
  vb::test::TempDir dir;
  UserDefaults defaults("broken", dir.path());
  vb::test::writeFile(defaults.file(), "{not json");
  EXPECT_FALSE(defaults.value("a"));
  defaults.set("a", 1);
  EXPECT_EQ(defaults.value("a"), nlohmann::json(1));
}

TEST(Clock, Iso8601RoundTripsAndRejectsOtherForms) {
  EXPECT_EQ(Clock::iso8601(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Clock::iso8601(1797537194.25, true), "2026-12-17T19:53:14.250Z");
  struct Case { const char* text; bool ok; double value; };
  for (const Case& c : {Case{"2026-12-17T19:53:14Z", true, 1797537194},
                        Case{"2026-12-17T19:53:14.5Z", true, 1797537194.5},
                        Case{"2026-12-17T20:53:14+01:00", true, 1797537194},
                        Case{"2026-12-17 19:53:14Z", false, 0},
                        Case{"2026-12-17T19:53:14", false, 0},
                        Case{"2026-13-17T19:53:14Z", false, 0}}) {
    SCOPED_TRACE(c.text);
    double parsed = -1;
    EXPECT_EQ(Clock::parseISO8601(c.text, parsed), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(parsed, c.value);
    }
  }
  EXPECT_GT(Clock::uptime(), 0);
}

TEST(Uuid, IsUpperCaseVersionFourAndUnique) {
  auto a = Uuid::make();
  auto b = Uuid::make();
  EXPECT_NE(a, b);
  EXPECT_TRUE(Uuid::isValid(a));
  EXPECT_EQ(a[14], '4');
  for (char c : a) EXPECT_FALSE(c >= 'a' && c <= 'f');
  EXPECT_FALSE(Uuid::isValid("not-a-uuid"));
}
