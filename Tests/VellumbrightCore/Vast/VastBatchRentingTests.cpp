#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "Platform/Wait.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastBatchFixture.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::VastReply;

const char* const kRented = "Rented; waiting for running and SSH";
const char* const kChanged = "The offer changed or its price increased. Search again before renting.";
const char* const kStoppedUncertain =
    "Not rented: batch stopped after an uncertain rental. Search again after reconciliation.";
const char* const kInterrupted =
    "Rental queue interrupted. Reconcile any submitted rental; search for fresh offers for unrented entries.";

// Three queued entries for offers 5, 6 and 7 (machines 55, 66, 77), and Vast playing their
// re-checks and rentals; each rental answers server 1000 + the offer id unless told otherwise.
class VastBatchRent : public test::VastBatchTest {
 protected:
  void SetUp() override {
    VastBatchTest::SetUp();
    if (IsSkipped()) return;
    fake->answer("POST /api/v0/bundles/", [this](const test::VastSeen& seen) {
      const std::int64_t id = json::parse(seen.body)["ask_contract_id"]["eq"].get<std::int64_t>();
      const double hourly = prices.count(id) ? prices.at(id) : 0.5;
      return VastReply::json({{"offers",
                               {{{"ask_contract_id", id}, {"dph_total", hourly}, {"disk_space", 250},
                                 {"gpu_name", "RTX PRO 6000"}, {"geolocation", "Texas, US"}, {"machine_id", id * 11}}}}});
    });
    for (std::int64_t id : {5, 6, 7})
      fake->answer("PUT /api/v0/asks/" + std::to_string(id) + "/", [this, id](const test::VastSeen& seen) {
        // What the batch file shows for this offer's entry while its one request is out.
        const json file = json::parse(batchText());
        for (const json& item : file["items"])
          if (item["offer"]["id"] == id) atPut[id] = {item["status"], item["message"]};
        bodies[id] = json::parse(seen.body);
        if (duringPut) duringPut(id);
        return replies.count(id) ? replies.at(id) : VastReply::json({{"success", true}, {"new_contract", 1000 + id}});
      });
    writeBatch(three());
  }

  VastBatch three() const {
    return batchOf({entry("vellumbright-mac-e1", 5, "queued"), entry("vellumbright-mac-e2", 6, "queued"),
                    entry("vellumbright-mac-e3", 7, "queued")});
  }
  std::vector<VastBatchItem> items() {
    const std::optional<VastBatch> read = manager->batch();
    return read ? read->items : std::vector<VastBatchItem>{};
  }

  std::map<std::int64_t, double> prices;
  std::map<std::int64_t, VastReply> replies;
  std::map<std::int64_t, std::pair<std::string, std::string>> atPut;
  std::map<std::int64_t, json> bodies;
  std::function<void(std::int64_t)> duringPut;
};

TEST_F(VastBatchRent, EachEntryIsRentedOnceAndAFailureParksOnlyItsEntry) {
  prices[6] = 0.75;
  manager->rentBatch();
  const std::vector<VastBatchItem> after = items();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].status, "waiting");
  EXPECT_EQ(after[0].message, kRented);
  EXPECT_EQ(after[0].instanceID, 1005);
  EXPECT_EQ(after[1].status, "attention");
  EXPECT_EQ(after[1].message, kChanged);
  EXPECT_EQ(after[1].instanceID, std::nullopt);
  EXPECT_EQ(after[2].status, "waiting");
  EXPECT_EQ(after[2].message, kRented);
  EXPECT_EQ(after[2].instanceID, 1007);
  EXPECT_EQ(fake->asks(), 2);

  // Each entry was on disk as being submitted before its request left, under its own label.
  const std::pair<std::string, std::string> submitting = {"renting", "Submitting rental once"};
  EXPECT_EQ(atPut, (std::map<std::int64_t, std::pair<std::string, std::string>>{{5, submitting}, {7, submitting}}));
  EXPECT_EQ(bodies[5]["label"], "vellumbright-mac-e1");
  EXPECT_EQ(bodies[7]["label"], "vellumbright-mac-e3");
  const std::vector<VastRental> journal = manager->rentals();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].id, "vellumbright-mac-e1");
  EXPECT_EQ(journal[0].instanceID, 1005);
  EXPECT_EQ(journal[1].id, "vellumbright-mac-e3");
  EXPECT_FALSE(VastTestAccess::renting(*manager));
  EXPECT_TRUE(waits.empty());

  // Nothing is left queued: a second run sends nothing.
  const std::size_t asked = fake->log().size();
  manager->rentBatch();
  EXPECT_EQ(fake->log().size(), asked);
}

TEST_F(VastBatchRent, AnUncertainRentalStopsTheRest) {
  struct Case {
    std::string name;
    VastReply reply;
    std::string message;  // empty: any text of the lost exchange
  };
  const std::vector<Case> cases = {
      {"the answer is lost", VastReply::lostAnswer(), ""},
      {"Vast answers success false", VastReply::json({{"success", false}, {"error", "no_such_ask"}}),
       "Vast PUT asks/6/ failed: no_such_ask"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    std::filesystem::remove(journalFile());
    writeBatch(three());
    const int asked = fake->asks();
    replies[6] = item.reply;
    manager->rentBatch();

    const std::vector<VastBatchItem> after = items();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].status, "waiting");
    EXPECT_EQ(after[0].instanceID, 1005);
    EXPECT_EQ(after[1].status, "attention");
    EXPECT_EQ(after[1].instanceID, std::nullopt);
    if (item.message.empty()) {
      EXPECT_FALSE(after[1].message.empty());
    } else {
      EXPECT_EQ(after[1].message, item.message);
    }
    EXPECT_EQ(after[1].message.find(test::VastFake::key), std::string::npos);
    EXPECT_EQ(after[2].status, "cancelled");
    EXPECT_EQ(after[2].message, kStoppedUncertain);
    EXPECT_EQ(fake->asks() - asked, 2);

    const std::vector<VastRental> journal = manager->rentals();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].id, "vellumbright-mac-e2");
    EXPECT_EQ(journal[1].instanceID, std::nullopt);
    EXPECT_FALSE(VastTestAccess::renting(*manager));
  }
}

TEST_F(VastBatchRent, AnEarlierUnknownRentalStopsTheBatchAtItsFirstFailure) {
  manager->saveRentals({rental("vellumbright-mac-earlier")});
  manager->rentBatch();
  const std::vector<VastBatchItem> after = items();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].status, "attention");
  EXPECT_EQ(after[0].message,
            "A previous rental has an unknown outcome. Sync the inventory and reconcile it before renting another "
            "server.");
  EXPECT_EQ(after[1].status, "cancelled");
  EXPECT_EQ(after[1].message, kStoppedUncertain);
  EXPECT_EQ(after[2].status, "cancelled");
  EXPECT_EQ(fake->asks(), 0);
}

TEST_F(VastBatchRent, ASecondRunWhileOneRentsReturnsAtOnce) {
  std::string beforeNested;
  std::string afterNested;
  duringPut = [&](std::int64_t id) {
    if (id != 5) return;
    beforeNested = batchText();
    manager->rentBatch();
    afterNested = batchText();
  };
  manager->rentBatch();
  EXPECT_FALSE(beforeNested.empty());
  EXPECT_EQ(afterNested, beforeNested);
  EXPECT_EQ(fake->asks(), 3);
  for (const VastBatchItem& item : items()) EXPECT_EQ(item.status, "waiting") << item.id;
}

TEST_F(VastBatchRent, AStopDuringARentalCancelsTheRestAndTheRentalStillRecordsItsServer) {
  duringPut = [&](std::int64_t id) {
    if (id == 5) manager->stopBatch();
  };
  manager->rentBatch();
  const std::vector<VastBatchItem> after = items();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].status, "waiting");
  EXPECT_EQ(after[0].instanceID, 1005);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(after[i].status, "cancelled");
    EXPECT_EQ(after[i].message, "Not rented");
  }
  EXPECT_EQ(fake->asks(), 1);
}

TEST_F(VastBatchRent, ItWaitsForTheAccountInQuarterSecondPolls) {
  VastTestAccess::busy(*manager) = true;
  duringWait = [&] {
    if (waits.size() == 2) VastTestAccess::busy(*manager) = false;
  };
  manager->rentBatch();
  EXPECT_EQ(waits, (std::vector<double>{0.25, 0.25}));
  EXPECT_EQ(fake->asks(), 3);
}

TEST_F(VastBatchRent, ACancelledWaitIsRecordedLikeAFailedRental) {
  VastTestAccess::busy(*manager) = true;
  duringWait = [] { throw platform::TaskCancelled(); };
  manager->rentBatch();
  for (const VastBatchItem& item : items()) {
    EXPECT_EQ(item.status, "attention") << item.id;
    EXPECT_EQ(item.message, "The operation was cancelled.") << item.id;
  }
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_TRUE(fake->log().empty());
  EXPECT_FALSE(std::filesystem::exists(journalFile()));
  EXPECT_FALSE(VastTestAccess::renting(*manager));
}

TEST_F(VastBatchRent, EntriesRentWithTheirEffectiveSettings) {
  // Written without a pool or a job limit, as older batches are.
  json file = json(three());
  file.erase("group");
  file.erase("maxJobs");
  file["idleHours"] = 1.5;
  file["items"].erase(2);
  file["items"][1]["settings"] = {{"template", "own-hash"}, {"source", source().string()}, {"usOnly", false},
                                  {"idleHours", 3}, {"group", "Own"}, {"maxJobs", 5}};
  test::writeFile(batchFile(), file.dump());

  manager->rentBatch();
  EXPECT_EQ(bodies[5]["template_hash_id"], test::kBatchHash);
  EXPECT_EQ(bodies[6]["template_hash_id"], "own-hash");
  const std::vector<VastRental> journal = manager->rentals();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].group, "Vast");
  EXPECT_EQ(journal[0].maxJobs, 2);
  EXPECT_EQ(journal[0].readinessIdleHours, 1.5);
  EXPECT_EQ(journal[1].group, "Own");
  EXPECT_EQ(journal[1].maxJobs, 5);
  EXPECT_EQ(journal[1].readinessIdleHours, 3);
}

TEST_F(VastBatchRent, NothingToRentReturnsAtOnce) {
  std::filesystem::remove(batchFile());
  manager->rentBatch();
  EXPECT_FALSE(std::filesystem::exists(batchFile()));

  writeBatch(batchOf({entry("a", 5, "waiting", 9), entry("b", 6, "attention")}));
  const std::string before = batchText();
  manager->rentBatch();
  EXPECT_EQ(batchText(), before);
  EXPECT_TRUE(fake->log().empty());
  EXPECT_FALSE(VastTestAccess::renting(*manager));
}

class VastBatchRecover : public test::VastBatchTest {
 protected:
  void SetUp() override {
    VastBatchTest::SetUp();
    if (IsSkipped()) return;
    writeBatch(batchOf({entry("q", 1, "queued"), entry("found", 2, "renting"), entry("unknown", 3, "renting"),
                        entry("installing", 4, "installing", 300), entry("cancelled", 5, "cancelled"),
                        entry("failed", 6, "attention"), entry("waiting", 7, "waiting", 301),
                        entry("ready", 8, "ready", 302)}));
    manager->saveRentals({rental("found"), rental("unknown"), rental("cancelled"), rental("failed")});
  }
  const std::vector<VastInstance> inventory = {listed(4242, "found"), listed(4343, "cancelled"),
                                               listed(4444, "failed")};
};

TEST_F(VastBatchRecover, ParksWhatWasCutShortAndAttachesFoundServers) {
  const VastBatch before = *manager->batch();
  manager->recoverBatch(inventory);
  const std::vector<VastBatchItem> after = manager->batch()->items;
  ASSERT_EQ(after.size(), 8u);
  struct Expected {
    std::string status, message;
    std::optional<std::int64_t> instance;
  };
  const std::string recovered = "Rental recovered; waiting for setup";
  const std::vector<Expected> expected = {
      {"attention", kInterrupted, std::nullopt},
      {"waiting", recovered, 4242},
      {"attention", kInterrupted, std::nullopt},
      {"checking", "Setup was interrupted locally; checking remote state without replaying it", 300},
      {"cancelled", before.items[4].message, 4343},
      {"waiting", recovered, 4444},
      {"waiting", before.items[6].message, 301},
      {"ready", before.items[7].message, 302},
  };
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i].id);
    EXPECT_EQ(after[i].status, expected[i].status);
    EXPECT_EQ(after[i].message, expected[i].message);
    EXPECT_EQ(after[i].instanceID, expected[i].instance);
    EXPECT_EQ(after[i].offer, before.items[i].offer);
  }
  const std::vector<VastRental> journal = manager->rentals();
  EXPECT_EQ(journal[0].instanceID, 4242);
  EXPECT_EQ(journal[0].message, "Rental recovered from Vast inventory.");
  EXPECT_EQ(journal[1].instanceID, std::nullopt);
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(VastBatchRecover, ChangesNothingWhileARunRentsOrABatchMovesOn) {
  const std::string batchBefore = batchText();
  const std::string journalBefore = journalText();
  for (bool& flag : {std::ref(VastTestAccess::renting(*manager)), std::ref(VastTestAccess::advancing(*manager))}) {
    flag = true;
    manager->recoverBatch(inventory);
    EXPECT_EQ(batchText(), batchBefore);
    EXPECT_EQ(journalText(), journalBefore);
    flag = false;
  }
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(VastBatchRecover, WithoutABatchOrWithAnUnreadableJournalNothingChanges) {
  const std::string batchBefore = batchText();
  test::writeFile(journalFile(), "[{");
  EXPECT_EQ(test::failureMessage([&] { manager->recoverBatch(inventory); }),
            "Can't read the rental journal: it is not JSON.");
  EXPECT_EQ(batchText(), batchBefore);

  std::filesystem::remove(batchFile());
  manager->saveRentals({rental("found")});
  const std::string journalBefore = journalText();
  manager->recoverBatch(inventory);
  EXPECT_EQ(journalText(), journalBefore);
  EXPECT_FALSE(std::filesystem::exists(batchFile()));
}

}  // namespace
}  // namespace vb
