/*
 * Checks the small platform services that the rest relies on: folder lookup, stored settings with
 * change notices, ISO 8601 times, UUIDs and whole-file replacement. Tests that write files work in
 * a temporary folder of their own, so they share no files with each other. Settings are written
 * through one object and read back through another or from inside an observer, which shows what is
 * on disk and when a notice goes out. The file writers are judged by what a reader of the old file
 * sees and by which names remain in the folder.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/AppFolders.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Clock.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/UserDefaultsChanges.hpp"
#include "Platform/Uuid.hpp"
#include "TestSupport/TempDir.hpp"

using namespace vb::platform;

TEST(AppFolders, FollowTheXdgVariablesAndIgnoreRelativeOnes) {
  vb::test::ScopedEnv data("XDG_DATA_HOME", "/tmp/vb-data");
  // A relative path here must count as unset, so the log folder falls back to .local/state under
  // HOME, while the absolute data path above is used as it is.
  vb::test::ScopedEnv state("XDG_STATE_HOME", "relative/state");
  vb::test::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(AppFolders::applicationSupport(), "/tmp/vb-data/Vellumbright");
  EXPECT_EQ(AppFolders::defaultMediaDirectory(), "/tmp/vb-data/Vellumbright/NativeLibrary");
  EXPECT_EQ(AppFolders::logs(), "/home/someone/.local/state/Vellumbright/Logs");
}

TEST(UserDefaults, WritesThroughAndIsSeenByAnotherReaderOfTheDomain) {
  vb::test::TempDir dir;
  UserDefaults writer("com.example.test", dir.path());
  // Made before anything is written, so the values it returns further down cannot come from a copy
  // loaded at construction.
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

TEST(UserDefaults, AWriteOfAKeyIsHeardAtOnceByObserversOfThatKeyAndDomainOnly) {
  vb::test::TempDir dir;
  UserDefaults writer("com.example.test", dir.path());
  UserDefaults other("com.example.other", dir.path());
  const std::string domain = "com.example.test";
  int heard = 0;
  std::optional<bool> seen;
  {
    // The observer lives as long as this token, which is why it sits in a scope of its own. The
    // callback reads the same settings object that is in the middle of a write, so a notice must
    // go out at a point where reading is possible.
    auto token = observeUserDefault("desktop.samples.browsed", [&] {
      ++heard;
      seen = writer.boolean("desktop.samples.browsed");
    }, domain);
    writer.set("desktop.samples.browsed", true);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(seen, true) << "the value is stored before the notice goes out";
    writer.set("desktop.samples.onboardingOffered", true);
    other.set("desktop.samples.browsed", false);
    EXPECT_EQ(heard, 1) << "another key or another domain is not this setting";
    // Removing a stored key counts as a change and is heard like a write, which takes the count
    // from 1 to 2.
    writer.remove("desktop.samples.browsed");
    EXPECT_EQ(heard, 2);
    writer.remove("desktop.samples.browsed");
    EXPECT_EQ(heard, 2) << "removing a key that is not there changes nothing";
  }
  writer.set("desktop.samples.browsed", true);
  EXPECT_EQ(heard, 2) << "no notice after the token went";
}

TEST(UserDefaults, ADamagedFileReadsAsEmptyAndIsReplacedOnWrite) {
  vb::test::TempDir dir;
  UserDefaults defaults("broken", dir.path());
  // Text that is not JSON must neither throw on reading nor block the next write; the set below
  // has to leave a file that reads back as valid.
  vb::test::writeFile(defaults.file(), "{not json");
  EXPECT_FALSE(defaults.value("a"));
  defaults.set("a", 1);
  EXPECT_EQ(defaults.value("a"), nlohmann::json(1));
}

TEST(Clock, Iso8601RoundTripsAndRejectsOtherForms) {
  EXPECT_EQ(Clock::iso8601(0), "1970-01-01T00:00:00Z");
  // A quarter and a half second are exact in binary, so neither the three printed digits nor the
  // parsed values depend on rounding.
  EXPECT_EQ(Clock::iso8601(1797537194.25, true), "2026-12-17T19:53:14.250Z");
  struct Case { const char* text; bool ok; double value; };
  // An offset is taken off to reach UTC: 20:53:14+01:00 is the same instant as 19:53:14Z. Refused
  // are a space instead of the T, a time without a zone and a month 13.
  for (const Case& c : {Case{"2026-12-17T19:53:14Z", true, 1797537194},
                        Case{"2026-12-17T19:53:14.5Z", true, 1797537194.5},
                        Case{"2026-12-17T20:53:14+01:00", true, 1797537194},
                        Case{"2026-12-17 19:53:14Z", false, 0},
                        Case{"2026-12-17T19:53:14", false, 0},
                        Case{"2026-13-17T19:53:14Z", false, 0}}) {
    SCOPED_TRACE(c.text);
    double parsed = -1;
    EXPECT_EQ(Clock::parseISO8601(c.text, parsed), c.ok);
    // After a refusal only the return value is checked; what the output then holds is not part of
    // the contract tested here.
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
  // In the 8-4-4-4-12 layout the hyphens stand at 8 and 13, so index 14 is the first digit of the
  // third group, which carries the version.
  EXPECT_EQ(a[14], '4');
  for (char c : a) EXPECT_FALSE(c >= 'a' && c <= 'f');
  EXPECT_FALSE(Uuid::isValid("not-a-uuid"));
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory iterator gives names in no fixed order, so they are sorted to compare with a
  // literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// User data and derived media differ only in the flush to the disk: both replace the target by a
// rename, so a reader of the old file keeps it whole and a failure leaves the target as it was.
TEST(AtomicFile, BothWritersReplaceTheTargetWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, const std::string&)> write;
  };
  const std::vector<Case> cases = {
      {"user data", [](const auto& target, const std::string& bytes) { writeFileAtomically(target, bytes); }},
      {"derived media",
       [](const auto& target, const std::string& bytes) {
         PendingFile file(target);
         file.append(bytes);
         file.commit(false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vb::test::TempDir dir;
    // The clips folder does not exist yet, so the first write must also create the parent folder.
    const auto target = dir / "clips" / "take.wav";
    c.write(target, "old");
    // Both names now lead to the same file data. Writing in place would change reader.wav too; a
    // rename puts new data under take.wav only, and the link keeps "old".
    std::filesystem::create_hard_link(target, dir / "reader.wav");  // stands for a reader holding the old file
    c.write(target, "new bytes");
    EXPECT_EQ(vb::test::readFile(target), "new bytes");
    EXPECT_EQ(vb::test::readFile(dir / "reader.wav"), "old");

    // A target that cannot be replaced (a folder of that name) stays, and no temporary file is left.
    std::filesystem::create_directories(dir / "clips" / "busy.wav" / "inside");
    // A file cannot be renamed over a folder, so the failure comes at the last step, when the new
    // bytes are already written elsewhere. The listing below shows that the leftover is cleared
    // away.
    EXPECT_THROW(c.write(dir / "clips" / "busy.wav", "x"), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "clips" / "busy.wav" / "inside"));
    EXPECT_EQ(namesIn(dir / "clips"), (std::vector<std::string>{"busy.wav", "take.wav"}));
  }
}

TEST(AtomicFile, APendingFileStaysOutOfSightUntilCommitted) {
  vb::test::TempDir dir;
  const auto target = dir / "chunk.wav";
  vb::test::writeFile(target, "old");
  const std::string large(200'000, 'L');  // more than is gathered before a write
  {
    PendingFile file(target);
    file.append("head");
    file.append(large);
    file.appendZeros(70'000);
    file.append("tail");
    // Patches the start after 200,000 further bytes were appended, so the change must reach data
    // that has already left the buffer. It alters two bytes in place and the later content stays
    // where it is: "head" becomes "HEad".
    file.overwrite(0, "HE");
    EXPECT_EQ(vb::test::readFile(target), "old");
    file.commit(false);
  }
  EXPECT_EQ(vb::test::readFile(target), "HEad" + large + std::string(70'000, '\0') + "tail");

  {
    // Leaving the scope without a commit must discard everything, including bytes already written
    // out, and keep the target from the block above.
    PendingFile dropped(target);
    dropped.append(large);
  }
  EXPECT_EQ(vb::test::readFile(target), "HEad" + large + std::string(70'000, '\0') + "tail");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"chunk.wav"});
}
