#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastBatchFixture.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::VastReply;

const char* const kRecovered = "Rental recovered from Vast inventory.";
const char* const kStillListed = "Vast still lists this instance after deletion; idle cleanup will retry.";
const char* const kAbsent = "No longer in your Vast account.";
const char* const kConfirmedNone = "User checked Vast and confirmed no rental was created; retained for audit.";

class VastReconcile : public test::VastBatchTest {
 protected:
  std::filesystem::path statusFile() const { return manager->root() / "setup-status.json"; }
  std::filesystem::path logFile() const { return manager->root() / "instance-logs.json"; }
  std::filesystem::path hostKeys(std::int64_t id) const { return manager->root() / "known_hosts.d" / std::to_string(id); }

  // Setup status and a provider log kept for each of `ids`, and a host key file.
  void cache(const std::vector<std::int64_t>& ids) const {
    json statuses = json::object();
    json logs = json::object();
    for (std::int64_t id : ids) {
      statuses[std::to_string(id)] = {{"ready", false}, {"failed", false}, {"log", "log of " + std::to_string(id)}};
      logs[std::to_string(id)] = {{"text", "tail of " + std::to_string(id)}, {"checkedAt", 10}};
      test::writeFile(hostKeys(id), "[127.0.0.1]:22 ssh-ed25519 AAAA\n");
    }
    test::writeFile(statusFile(), statuses.dump());
    test::writeFile(logFile(), logs.dump());
  }
  static std::vector<std::string> keys(const std::string& text) {
    std::vector<std::string> found;
    const json map = json::parse(text);
    for (const auto& [key, value] : map.items()) found.push_back(key);
    return found;
  }
};

TEST_F(VastReconcile, RecoversByLabelReopensUndoneDeletionsAndFillsMachines) {
  VastRental lost = rental("lost");
  VastRental settled = rental("settled");
  settled.resolved = true;
  VastRental undone = rental("undone", 77);
  undone.destroyRequestedAt = clock - 60;
  undone.destroyedAt = clock - 50;
  VastRental gone = undone;
  gone.id = "gone";
  gone.instanceID = 78;
  VastRental requested = rental("requested", 79);
  requested.destroyRequestedAt = clock - 60;
  VastRental machineless = rental("machineless", 80);
  VastRental unlisted = rental("unlisted");
  manager->saveRentals({lost, settled, undone, gone, requested, machineless, unlisted});

  const std::vector<VastInstance> inventory = {listed(4242, "lost", 42), listed(4343, "lost", 43),
                                               listed(4444, "settled"),  listed(77, "x"),
                                               listed(79, "y"),          listed(80, "z", 800)};
  const std::vector<VastRental> journal = manager->reconcile(inventory);
  EXPECT_EQ(journal, manager->rentals());
  ASSERT_EQ(journal.size(), 7u);

  // The first instance with the label wins; the second is ignored.
  EXPECT_EQ(journal[0].instanceID, 4242);
  EXPECT_EQ(journal[0].message, kRecovered);
  EXPECT_EQ(journal[0].machineID, 42);
  // A resolved rental is recovered the same way, and stays resolved.
  EXPECT_EQ(journal[1].instanceID, 4444);
  EXPECT_EQ(journal[1].message, kRecovered);
  EXPECT_EQ(journal[1].resolved, true);
  EXPECT_EQ(journal[1].machineID, std::nullopt);

  EXPECT_EQ(journal[2].destroyedAt, std::nullopt);
  EXPECT_EQ(journal[2].destroyRequestedAt, clock - 60);
  EXPECT_EQ(journal[2].idleMessage, kStillListed);
  EXPECT_EQ(journal[2].message, undone.message);
  EXPECT_EQ(journal[3], gone);  // no longer listed: stays destroyed
  EXPECT_EQ(journal[4], requested);  // deletion asked, never recorded done: left alone
  EXPECT_EQ(journal[5].machineID, 800);
  EXPECT_EQ(journal[6], unlisted);
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(VastReconcile, TheJournalIsSavedEvenUnchanged) {
  test::writeFile(journalFile(), R"([ {"id": "a", "message": "m"} ])");
  const std::vector<VastRental> journal = manager->reconcile({});
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].message, "m");
  EXPECT_EQ(journalText(), R"([{"id":"a","message":"m"}])");

  std::filesystem::remove(journalFile());
  EXPECT_TRUE(manager->reconcile({listed(1, "b")}).empty());
  EXPECT_EQ(journalText(), "[]");
}

TEST_F(VastReconcile, ForgetAbsentGivesNewRentalsAGracePeriod) {
  const auto made = [&](std::string id, std::int64_t instance, std::optional<double> createdAt) {
    VastRental record = rental(std::move(id), instance);
    record.createdAt = createdAt;
    record.shutdownAt = clock - 5;
    return record;
  };
  const std::vector<VastRental> journal = {
      made("young", 101, clock - 300),     made("old", 102, clock - 300.001), made("undated", 103, std::nullopt),
      made("listed", 104, clock - 1000),   made("first", 106, clock - 1000),  made("second", 106, clock - 10),
  };
  manager->saveRentals(journal);
  const std::string before = journalText();

  // Only the caller's own fresh list may be given; here every server but 104 is missing.
  EXPECT_EQ(manager->forgetAbsent({listed(104, "listed")}, clock), (std::set<std::int64_t>{102, 103}));
  const std::vector<VastRental> after = manager->rentals();
  for (std::size_t i : {0u, 3u, 4u, 5u}) EXPECT_EQ(after[i], journal[i]) << journal[i].id;
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(journal[i].id);
    VastRental expected = journal[i];
    expected.destroyedAt = clock;
    expected.shutdownAt.reset();
    expected.message = kAbsent;
    expected.idleMessage = kAbsent;
    EXPECT_EQ(after[i], expected);
  }
  EXPECT_EQ(VastTestAccess::forgotten(*manager), (std::set<std::int64_t>{102, 103}));
  EXPECT_NE(journalText(), before);
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(VastReconcile, ForgetAbsentRetiresAServerKnownOnlyFromItsLog) {
  cache({104});
  test::writeFile(logFile(), json{{"104", {{"text", "t"}, {"checkedAt", 1}}}, {"105", {{"text", "u"}, {"checkedAt", 2}}}}.dump());
  manager->saveRentals({rental("listed", 104)});
  const std::string journalBefore = journalText();
  const std::string statusBefore = test::readFile(statusFile());

  EXPECT_EQ(manager->forgetAbsent({listed(104, "listed")}, clock), std::set<std::int64_t>{105});
  EXPECT_EQ(keys(test::readFile(logFile())), std::vector<std::string>{"104"});
  EXPECT_EQ(journalText(), journalBefore);
  EXPECT_EQ(json::parse(test::readFile(statusFile())), json::parse(statusBefore));

  // Nothing missing: nothing is retired, and no file is written.
  const std::string logBefore = test::readFile(logFile());
  EXPECT_TRUE(manager->forgetAbsent({listed(104, "listed")}, clock).empty());
  EXPECT_EQ(test::readFile(logFile()), logBefore);
}

TEST_F(VastReconcile, ForgetAbsentChangesNothingWhenACacheIsUnreadable) {
  cache({9});
  test::writeFile(logFile(), R"({"nine":{"text":"t","checkedAt":1}})");
  manager->saveRentals({rental("r", 9)});
  const std::string journalBefore = journalText();
  EXPECT_EQ(test::failureMessage([&] { manager->forgetAbsent({}, clock); }),
            "Can't read the server log cache: \"nine\" is not an instance ID.");
  EXPECT_EQ(journalText(), journalBefore);
  EXPECT_TRUE(std::filesystem::exists(hostKeys(9)));
  EXPECT_TRUE(VastTestAccess::forgotten(*manager).empty());
}

TEST_F(VastReconcile, ForgetRetiresAServerFromEveryRecord) {
  cache({9, 10});
  writeBatch(batchOf({entry("only", 1, "ready", 9)}));
  VastRental open = rental("open", 9);
  open.shutdownAt = clock - 5;
  VastRental ended = rental("ended", 9);
  ended.destroyedAt = clock - 500;
  ended.idleMessage = "Deleted earlier.";
  VastRental other = rental("other", 10);
  manager->saveRentals({open, ended, other});

  manager->forget({9}, "Deleted by you.");
  EXPECT_FALSE(std::filesystem::exists(batchFile()));
  EXPECT_EQ(keys(test::readFile(statusFile())), std::vector<std::string>{"10"});
  EXPECT_EQ(keys(test::readFile(logFile())), std::vector<std::string>{"10"});
  EXPECT_FALSE(std::filesystem::exists(hostKeys(9)));
  EXPECT_TRUE(std::filesystem::exists(hostKeys(10)));
  const std::vector<VastRental> journal = manager->rentals();
  VastRental expected = open;
  expected.destroyedAt = clock;
  expected.shutdownAt.reset();
  expected.message = "Deleted by you.";
  expected.idleMessage = "Deleted by you.";
  EXPECT_EQ(journal, (std::vector<VastRental>{expected, ended, other}));

  // Later saves keep leaving it out.
  VastInspection inspection;
  test::writeFile(statusFile(), json{{"9", inspection}, {"10", inspection}}.dump());
  manager->forget({11}, "Gone.");
  EXPECT_EQ(keys(test::readFile(statusFile())), std::vector<std::string>{"10"});
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(VastReconcile, ForgetWithoutRecordsStillClearsCachesAndMissingCachesAreWrittenEmpty) {
  writeBatch(batchOf({entry("a", 1, "ready", 9), entry("b", 2, "queued")}));
  manager->forget({9}, "Gone.");
  EXPECT_EQ(test::readFile(statusFile()), "{}");
  EXPECT_EQ(test::readFile(logFile()), "{}");
  EXPECT_FALSE(std::filesystem::exists(journalFile()));  // no record changed
  const std::optional<VastBatch> read = manager->batch();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->items.size(), 1u);
  EXPECT_EQ(read->items[0].id, "b");
}

TEST_F(VastReconcile, ForgettingNothingWritesNothing) {
  manager->forget({}, "Gone.");
  EXPECT_FALSE(std::filesystem::exists(manager->root()));
  EXPECT_TRUE(VastTestAccess::forgotten(*manager).empty());
}

TEST_F(VastReconcile, ForgetStopsAtTheFirstFailureInItsOrder) {
  cache({9});
  manager->saveRentals({rental("open", 9)});
  // A host key that can't be removed fails the call after the four files were handled.
  std::filesystem::remove(hostKeys(9));
  test::writeFile(hostKeys(9) / "inside", "x");
  const std::string message = test::failureMessage([&] { manager->forget({9}, "Gone."); });
  EXPECT_EQ(message.rfind("Couldn't remove the host key file " + hostKeys(9).string() + ": ", 0), 0u) << message;
  EXPECT_EQ(test::readFile(statusFile()), "{}");
  EXPECT_EQ(manager->rentals()[0].destroyedAt, clock);

  // An unreadable log cache stops it before the batch and the journal.
  cache({12});
  writeBatch(batchOf({entry("a", 1, "ready", 12)}));
  manager->saveRentals({rental("open", 12)});
  test::writeFile(logFile(), "not json");
  const std::string batchBefore = batchText();
  EXPECT_NE(test::failureMessage([&] { manager->forget({12}, "Gone."); }), "(no failure)");
  EXPECT_EQ(test::readFile(statusFile()), "{}");
  EXPECT_EQ(batchText(), batchBefore);
  EXPECT_EQ(manager->rentals()[0].destroyedAt, std::nullopt);
  EXPECT_TRUE(VastTestAccess::forgotten(*manager).count(12));
}

class VastResolve : public test::VastBatchTest {};

TEST_F(VastResolve, NoInstanceWithTheLabelSettlesTheRentalAndRentingGoesOn) {
  manager->saveRentals({rental("lost")});
  listInstances({instance(1, "other")});
  manager->resolveUnknownRental("lost");
  std::vector<VastRental> journal = manager->rentals();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].resolved, true);
  EXPECT_EQ(journal[0].message, kConfirmedNone);
  EXPECT_EQ(journal[0].instanceID, std::nullopt);
  EXPECT_FALSE(VastTestAccess::busy(*manager));

  // No longer blocked by it.
  fake->answerInTurn("POST /api/v0/bundles/",
                     {VastReply::json({{"offers", {{{"ask_contract_id", 7}, {"dph_total", 0.5}, {"disk_space", 250},
                                                    {"gpu_name", "RTX PRO 6000"}, {"geolocation", "Texas, US"}}}}})});
  fake->answer("PUT /api/v0/asks/7/", [](const test::VastSeen&) { return VastReply::json({{"new_contract", 4242}}); });
  EXPECT_EQ(manager->rent(offer(7), test::kBatchHash, false, 1.0, std::string("next"), "Night", 2), 4242);
  EXPECT_EQ(manager->rentals().size(), 2u);
}

TEST_F(VastResolve, AnInstanceWithTheLabelIsTiedToTheRental) {
  VastRental lost = rental("lost");
  lost.resolved = false;
  manager->saveRentals({rental("lost", 5), lost});
  listInstances({instance(1, "other"), instance(4242, "lost", 42), instance(4343, "lost")});
  manager->resolveUnknownRental("lost");
  const std::vector<VastRental> journal = manager->rentals();
  EXPECT_EQ(journal[0], rental("lost", 5));
  EXPECT_EQ(journal[1].instanceID, 4242);
  EXPECT_EQ(journal[1].message, "Recovered from Vast inventory.");
  EXPECT_EQ(journal[1].resolved, false);
}

TEST_F(VastResolve, RefusalsAndFailuresChangeNothing) {
  manager->saveRentals({rental("lost"), rental("known", 5)});
  const std::string before = journalText();

  VastTestAccess::busy(*manager) = true;
  EXPECT_EQ(test::failureMessage([&] { manager->resolveUnknownRental("lost"); }), "Another Vast operation is running.");
  EXPECT_TRUE(VastTestAccess::busy(*manager));
  EXPECT_TRUE(fake->log().empty());
  VastTestAccess::busy(*manager) = false;

  fake->answerInTurn("GET /api/v1/instances/", {VastReply::json({{"error", "down"}}, 503)});
  EXPECT_EQ(test::failureMessage([&] { manager->resolveUnknownRental("lost"); }),
            "Vast GET /api/v1/instances/ failed (HTTP 503): down");
  EXPECT_FALSE(VastTestAccess::busy(*manager));

  // A rental that already has its server, or none of that label: no change and no error.
  listInstances({});
  manager->resolveUnknownRental("known");
  manager->resolveUnknownRental("nobody");
  EXPECT_EQ(journalText(), before);
}

}  // namespace
}  // namespace vb
