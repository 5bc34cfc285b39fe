#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {
namespace {

using nlohmann::json;

class VastJournal : public ::testing::Test {
 protected:
  test::TempDir folder;
  // No request is ever made here.
  NativeVast manager{folder.path() / "share" / "Vellumbright" / "Vast", [](const std::string&) { return std::nullopt; },
                     [](const platform::HttpRequest&) -> std::string { throw NativeFailure("no request expected"); }};
  std::filesystem::path file() const { return manager.root() / "rentals.json"; }
};

VastRental record(std::string id, std::string message) {
  VastRental made;
  made.id = std::move(id);
  made.message = std::move(message);
  return made;
}

TEST_F(VastJournal, AMissingJournalIsEmptyAndTheFirstSaveMakesThePrivateFolder) {
  EXPECT_TRUE(manager.rentals().empty());
  EXPECT_FALSE(std::filesystem::exists(manager.root()));

  manager.saveRentals({record("a", "m")});
  struct stat info {};
  ASSERT_EQ(::stat(manager.root().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(test::readFile(file()), R"([{"id":"a","message":"m"}])");

  // A folder that is already there is used as it is.
  manager.saveRentals({record("b", "n")});
  EXPECT_EQ(manager.rentals(), std::vector<VastRental>{record("b", "n")});
}

TEST_F(VastJournal, AnUndecodableRecordFailsTheWholeRead) {
  std::filesystem::create_directories(manager.root());
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"a","message":"m"},{"id":"b"}])", "Can't read the rental record: \"message\" is missing."},
      {R"([{"message":"m"}])", "Can't read the rental record: \"id\" is missing."},
      {R"([{"id":"a","message":"m","instanceID":"12"}])",
       "Can't read the rental record: \"instanceID\" is not a whole number."},
      {"[{", "Can't read the rental journal: it is not JSON."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.text);
    test::writeFile(file(), item.text);
    EXPECT_EQ(test::failureMessage([&] { manager.rentals(); }), item.expected);
    EXPECT_EQ(test::readFile(file()), item.text);
  }
}

TEST_F(VastJournal, AJournalThatCannotBeReadIsNoEmptyJournal) {
  std::filesystem::create_directories(file());
  const std::string message = test::failureMessage([&] { manager.rentals(); });
  EXPECT_EQ(message.rfind("Can't read the rental journal: ", 0), 0u) << message;
}

TEST_F(VastJournal, RecordsKeepTheirKeysAndOrder) {
  manager.saveRentals({record("only", "m")});
  EXPECT_EQ(json::parse(test::readFile(file())), json::parse(R"([{"id":"only","message":"m"}])"));

  std::vector<VastRental> three = {record("c", "1"), record("a", "2"), record("b", "3")};
  three[0].createdAt = VastRental::referenceDateOffset;
  manager.saveRentals(three);
  EXPECT_EQ(json::parse(test::readFile(file()))[0]["createdAt"], json(0.0));
  std::vector<VastRental> read = manager.rentals();
  EXPECT_EQ(read, three);
  read[1].instanceID = 9;
  read[1].message = "Rented.";
  manager.saveRentals(read);
  const std::vector<VastRental> again = manager.rentals();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].id, "c");
  EXPECT_EQ(again[1].id, "a");
  EXPECT_EQ(again[1].instanceID, 9);
  EXPECT_EQ(again[2].id, "b");
  // Written compactly.
  EXPECT_EQ(test::readFile(file()).find(' '), std::string::npos);
}

}  // namespace
}  // namespace vb

namespace vb {
namespace {

TEST(VastFolder, TheStudioKeepsItsRentalsInTheApplicationSupportFolder) {
  test::TempDir data;
  test::ScopedEnv home("XDG_DATA_HOME", data.path().string());
  EXPECT_EQ(NativeVast::defaultRoot(), data.path() / "Vellumbright" / "Vast");
}

}  // namespace
}  // namespace vb
