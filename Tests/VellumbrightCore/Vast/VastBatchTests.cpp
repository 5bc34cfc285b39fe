#include "VellumbrightCore/Vast/VastBatch.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastBatchFixture.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::k2001;
using test::kBatchHash;

const char* const kDistinct = "Select between one and ten distinct offers.";
const char* const kExpired = "The quotes expired. Search again before starting the batch.";
const char* const kIdle = "Use an idle allowance from 0 to 168 hours.";
const char* const kInQueue = "One of these offers is already in the setup queue.";
const char* const kNotDismissable = "Only finished entries that never became a server can be dismissed.";
const char* const kDismissed = "Dismissed. Vast has no server for this rental, so it no longer blocks new rentals.";
const char* const kStopped = "Automatic setup stopped. Existing rental and remote setup remain active and billable.";

class VastBatches : public test::VastBatchTest {
 protected:
  void start(const std::vector<VastOffer>& offers, std::optional<double> idleHours = 1.5,
             const std::string& group = "Night", int maxJobs = 2, const std::string& templateSetting = kBatchHash,
             std::optional<std::filesystem::path> from = std::nullopt, bool usOnly = false) {
    manager->startBatch(offers, templateSetting, from.value_or(source()), usOnly, idleHours, group, maxJobs);
  }
  std::string startFailure(const std::vector<VastOffer>& offers, std::optional<double> idleHours = 1.5,
                           const std::string& group = "Night", int maxJobs = 2,
                           const std::string& templateSetting = kBatchHash,
                           std::optional<std::filesystem::path> from = std::nullopt) {
    return test::failureMessage([&] { start(offers, idleHours, group, maxJobs, templateSetting, from); });
  }
  std::vector<VastOffer> offers(int count) const {
    std::vector<VastOffer> made;
    for (int id = 1; id <= count; ++id) made.push_back(offer(id, 100 + id));
    return made;
  }
};

TEST_F(VastBatches, ANewBatchIsWrittenWithDatesFrom2001AndTheSettingAsGiven) {
  const std::string link = "https://cloud.vast.ai/?ref_id=1&template_id=abc-123";
  VastOffer chosen = offer(5, 55);
  chosen.history = VastMachineHistory{3, 1, 12.5};
  start({chosen}, 2.5, "  Night \n", 3, link);

  const json written = json::parse(batchText());
  const std::string id = "vellumbright-mac-00000000-0000-4000-8000-000000000001";
  EXPECT_EQ(id.size(), 53u);
  EXPECT_EQ(written, (json{{"items", {{{"id", id}, {"offer", chosen}, {"status", "queued"}, {"message", "Waiting to rent"}}}},
                           {"template", link},
                           {"source", source().string()},
                           {"usOnly", false},
                           {"idleHours", 2.5},
                           {"createdAt", clock - k2001},
                           {"group", "Night"},
                           {"maxJobs", 3}}));
  EXPECT_EQ(written["items"][0]["offer"]["quotedAt"], clock - 10 - k2001);
  EXPECT_EQ(written["items"][0]["offer"]["history"], (json{{"attempts", 3}, {"successes", 1}, {"readyMinutes", 12.5}}));
  EXPECT_EQ(written.dump(), batchText());  // compact

  const std::optional<VastBatch> read = manager->batch();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->items.size(), 1u);
  EXPECT_EQ(read->items[0].offer, chosen);
  EXPECT_EQ(read->createdAt, clock);
  EXPECT_EQ(read->items[0].settings, std::nullopt);
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(VastBatches, RefusalsLeaveTheBatchFileAsItWas) {
  writeBatch(batchOf({entry("vellumbright-mac-old", 50, "queued")}));
  const std::string before = batchText();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<VastOffer> twins = {offer(1), offer(1)};
  std::vector<VastOffer> stale = {offer(1), offer(2)};
  stale[1].quotedAt = clock - 300;
  struct Case {
    std::string name;
    std::vector<VastOffer> offers;
    std::optional<double> idleHours = 1.5;
    std::string group = "Night";
    int maxJobs = 2;
    std::string templateSetting = kBatchHash;
    std::optional<std::filesystem::path> from;
    std::string expected;  // a message, or the start of one
  };
  const std::vector<Case> cases = {
      {"eleven offers", offers(11), 1.5, "Night", 2, kBatchHash, {}, kDistinct},
      {"no offer", {}, 1.5, "Night", 2, kBatchHash, {}, kDistinct},
      {"two with one id", twins, 1.5, "Night", 2, kBatchHash, {}, kDistinct},
      {"one quoted exactly 300 s ago", stale, 1.5, "Night", 2, kBatchHash, {}, kExpired},
      {"idle 168.5", offers(1), 168.5, "Night", 2, kBatchHash, {}, kIdle},
      {"idle -1", offers(1), -1.0, "Night", 2, kBatchHash, {}, kIdle},
      {"idle infinite", offers(1), inf, "Night", 2, kBatchHash, {}, kIdle},
      {"idle NaN", offers(1), nan, "Night", 2, kBatchHash, {}, kIdle},
      {"pool of spaces, checked first", {}, 1.5, "   ", 2, kBatchHash, {}, "Enter a render pool name up to 100 characters."},
      {"no jobs", offers(1), 1.5, "Night", 0, kBatchHash, {}, "Use 1–200 concurrent jobs per server."},
      {"numeric template", offers(1), 1.5, "Night", 2, "12345", {}, "Use a template hash, not a numeric template ID."},
      {"foreign template link", offers(1), 1.5, "Night", 2, "https://example.com/?template_id=abc", {},
       "Use a Vast template sharing link or hash."},
      {"no source folder", offers(1), 1.5, "Night", 2, kBatchHash, folder.path() / "missing",
       "Can't examine " + (folder.path() / "missing" / "app.py").string()},
      {"offer already queued", {offer(50)}, 1.5, "Night", 2, kBatchHash, {}, kInQueue},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string message =
        startFailure(item.offers, item.idleHours, item.group, item.maxJobs, item.templateSetting, item.from);
    EXPECT_EQ(message.substr(0, item.expected.size()), item.expected) << message;
    EXPECT_EQ(batchText(), before);
  }
}

TEST_F(VastBatches, EdgesThatPass) {
  std::vector<VastOffer> nearlyStale = {offer(1), offer(2)};
  nearlyStale[1].quotedAt = clock - 299;
  std::vector<VastOffer> future = {offer(1)};
  future[0].quotedAt = clock + 60;
  struct Case {
    std::string name;
    std::vector<VastOffer> offers;
    std::optional<double> idleHours;
  };
  const std::vector<Case> cases = {
      {"quoted 299 s ago", nearlyStale, 1.5}, {"quoted in the future", future, 1.5}, {"ten offers", offers(10), 1.5},
      {"idle 0", offers(1), 0.0},             {"idle 168", offers(1), 168.0},        {"no idle allowance", offers(1), std::nullopt},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    std::filesystem::remove(batchFile());
    EXPECT_EQ(test::failureMessage([&] { start(item.offers, item.idleHours); }), "(no failure)");
    const std::optional<VastBatch> read = manager->batch();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->items.size(), item.offers.size());
    EXPECT_EQ(read->idleHours, item.idleHours);
  }
}

TEST_F(VastBatches, AnUnreadableBatchFileStopsTheStart) {
  test::writeFile(batchFile(), R"({"items":[{"id":"a"}],"template":"t","source":"s","usOnly":false,"createdAt":0})");
  const std::string before = batchText();
  EXPECT_EQ(startFailure(offers(1)), "Can't read the batch entry: \"offer\" is missing.");
  EXPECT_EQ(batchText(), before);
}

TEST_F(VastBatches, OffersJoinARunningBatchWithTheirOwnSettings) {
  VastBatch running = batchOf({entry("vellumbright-mac-cancelled", 6, "cancelled"), entry("vellumbright-mac-q", 5, "queued")});
  running.templateSetting = "first-hash";
  running.group = "Day";
  running.usOnly = true;
  writeBatch(running);
  const std::string before = batchText();

  EXPECT_EQ(startFailure({offer(7), offer(5)}), kInQueue);
  EXPECT_EQ(batchText(), before);

  // Offer 6's earlier entry was cancelled: it may be queued again.
  clock += 50;
  manager->startBatch({offer(6, 66)}, "second-hash", source(), false, std::nullopt, "  Evening\n", 4);
  const std::optional<VastBatch> read = manager->batch();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->items.size(), 3u);
  EXPECT_EQ(read->items[0], running.items[0]);
  EXPECT_EQ(read->items[1], running.items[1]);
  const VastBatchItem& added = read->items[2];
  EXPECT_EQ(added.id, "vellumbright-mac-00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(added.id.size(), 53u);
  EXPECT_EQ(added.status, "queued");
  EXPECT_EQ(added.message, "Waiting to rent");
  EXPECT_EQ(added.offer, offer(6, 66));
  EXPECT_EQ(added.settings, (VastBatchSettings{"second-hash", source().string(), false, std::nullopt, "Evening", 4}));
  EXPECT_EQ(read->templateSetting, "first-hash");
  EXPECT_EQ(read->group, "Day");
  EXPECT_TRUE(read->usOnly);
  EXPECT_EQ(read->createdAt, clock - 150);

  const json settings = json::parse(batchText())["items"][2]["settings"];
  EXPECT_EQ(settings, (json{{"template", "second-hash"}, {"source", source().string()}, {"usOnly", false},
                            {"group", "Evening"}, {"maxJobs", 4}}));
}

TEST_F(VastBatches, AFinishedBatchIsReplaced) {
  writeBatch(batchOf({entry("a", 5, "ready", 1), entry("b", 6, "attention"), entry("c", 7, "cancelled")}));
  clock += 500;
  start({offer(5), offer(8)}, std::nullopt, "Evening", 3);
  const std::optional<VastBatch> read = manager->batch();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->items.size(), 2u);
  EXPECT_EQ(read->items[0].offer.id, 5);
  EXPECT_EQ(read->items[1].offer.id, 8);
  for (const VastBatchItem& item : read->items) {
    EXPECT_EQ(item.status, "queued");
    EXPECT_EQ(item.settings, std::nullopt);
  }
  EXPECT_EQ(read->createdAt, clock);
  EXPECT_EQ(read->group, "Evening");
  EXPECT_EQ(read->maxJobs, 3);
  EXPECT_EQ(read->idleHours, std::nullopt);
}

TEST_F(VastBatches, TheBatchFileIsReadWholeOrNotAtAll) {
  EXPECT_EQ(manager->batch(), std::nullopt);
  const std::string offerText = json(offer(5)).dump();
  struct Case {
    std::string name, text, expected;
  };
  const std::vector<Case> cases = {
      {"an entry without message",
       R"({"items":[{"id":"a","offer":)" + offerText + R"(,"status":"queued","message":"m"},{"id":"b","offer":)" +
           offerText + R"(,"status":"queued"}],"template":"t","source":"s","usOnly":false,"createdAt":0})",
       "Can't read the batch entry: \"message\" is missing."},
      {"no usOnly", R"({"items":[],"template":"t","source":"s","createdAt":0})",
       "Can't read the provisioning batch: \"usOnly\" is missing."},
      {"settings without a group",
       R"({"items":[{"id":"a","offer":)" + offerText +
           R"(,"status":"queued","message":"m","settings":{"template":"t","source":"s","usOnly":false,"maxJobs":2}}],"template":"t","source":"s","usOnly":false,"createdAt":0})",
       "Can't read the batch entry settings: \"group\" is missing."},
      {"a text instance id",
       R"({"items":[{"id":"a","offer":)" + offerText +
           R"(,"status":"queued","message":"m","instanceID":"9"}],"template":"t","source":"s","usOnly":false,"createdAt":0})",
       "Can't read the batch entry: \"instanceID\" is not a whole number."},
      {"not JSON", "{", "Can't read the provisioning batch: "},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    test::writeFile(batchFile(), item.text);
    const std::string message = test::failureMessage([&] { manager->batch(); });
    EXPECT_EQ(message.substr(0, item.expected.size()), item.expected) << message;
  }

  // Optional members may be missing or null; a date of 0 is the first second of 2001.
  test::writeFile(batchFile(), R"({"items":[{"id":"a","offer":)" + offerText +
                                   R"(,"status":"queued","message":"m","instanceID":null,"extra":1}],"template":"t","source":"s","usOnly":false,"createdAt":0,"group":null})");
  const std::optional<VastBatch> read = manager->batch();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->createdAt, k2001);
  EXPECT_EQ(read->group, std::nullopt);
  EXPECT_EQ(read->maxJobs, std::nullopt);
  EXPECT_EQ(read->items[0].instanceID, std::nullopt);
  const VastBatchSettings effective = read->effectiveSettings(read->items[0]);
  EXPECT_EQ(effective.group, "Vast");
  EXPECT_EQ(effective.maxJobs, 2);
  EXPECT_EQ(effective.templateSetting, "t");
}

TEST(VastUnrented, HidesMachinesAlreadyRentedOrQueued) {
  const auto offerOf = [](std::int64_t id, std::optional<std::int64_t> machine) {
    VastOffer made;
    made.id = id;
    made.machineID = machine;
    return made;
  };
  const auto itemOf = [&](std::int64_t offerID, std::optional<std::int64_t> machine, std::string status) {
    VastBatchItem made;
    made.offer = offerOf(offerID, machine);
    made.status = std::move(status);
    return made;
  };
  const auto batchOf = [](std::vector<VastBatchItem> items) {
    VastBatch made;
    made.items = std::move(items);
    return std::optional<VastBatch>(made);
  };
  const auto recordOf = [](std::int64_t machine, std::optional<bool> resolved, std::optional<double> destroyedAt) {
    VastRental made;
    made.id = "r";
    made.machineID = machine;
    made.resolved = resolved;
    made.destroyedAt = destroyedAt;
    return made;
  };
  VastInstance running;
  running.id = 900;
  running.machineID = 11;
  const std::vector<VastOffer> search = {offerOf(1, 11), offerOf(2, 12), offerOf(3, std::nullopt), offerOf(4, 14)};
  struct Case {
    std::string name;
    std::vector<VastInstance> instances;
    std::vector<VastRental> rentals;
    std::optional<VastBatch> batch;
    std::vector<std::int64_t> kept;
  };
  const std::vector<Case> cases = {
      {"nothing rented", {}, {}, std::nullopt, {1, 2, 3, 4}},
      {"an account instance without a record", {running}, {}, std::nullopt, {2, 3, 4}},
      {"a cancelled entry", {}, {}, batchOf({itemOf(2, 12, "cancelled"), itemOf(3, std::nullopt, "cancelled")}), {1, 2, 3, 4}},
      {"a ready entry hides its offer and its machine", {}, {}, batchOf({itemOf(2, 14, "ready")}), {1, 3}},
      {"an attention entry hides an offer without machine by its id", {}, {}, batchOf({itemOf(3, 77, "attention")}), {1, 2, 4}},
      {"an open record", {}, {recordOf(12, std::nullopt, std::nullopt), recordOf(14, false, std::nullopt)}, std::nullopt, {1, 3}},
      {"a resolved record", {}, {recordOf(12, true, std::nullopt)}, std::nullopt, {1, 2, 3, 4}},
      {"a destroyed record", {}, {recordOf(12, std::nullopt, 5.0)}, std::nullopt, {1, 2, 3, 4}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const NativeVast::Screened screened = NativeVast::unrented(search, item.instances, item.rentals, item.batch);
    std::vector<std::int64_t> kept;
    for (const VastOffer& offer : screened.offers) kept.push_back(offer.id);
    EXPECT_EQ(kept, item.kept);
    EXPECT_EQ(screened.hidden, static_cast<int>(search.size() - item.kept.size()));
  }
}

TEST_F(VastBatches, StoppingCancelsWhatIsUnfinished) {
  VastBatchItem waiting = entry("w", 2, "waiting", 123);
  waiting.lastSetupAttempt = clock - 30;
  waiting.settings = VastBatchSettings{"h", "s", true, 1.0, "Own", 4};
  const std::vector<VastBatchItem> items = {entry("q", 1, "queued"),        waiting,
                                            entry("r", 3, "renting"),       entry("i", 4, "installing", 124),
                                            entry("c", 5, "checking", 125), entry("done", 6, "ready", 126),
                                            entry("a", 7, "attention"),     entry("x", 8, "cancelled")};
  writeBatch(batchOf(items));
  manager->stopBatch();
  const std::optional<VastBatch> read = manager->batch();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->items.size(), items.size());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"cancelled", "Not rented"}, {"cancelled", kStopped}, {"cancelled", "Not rented"},
      {"cancelled", kStopped},     {"cancelled", kStopped}, {"ready", "earlier message of done"},
      {"attention", "earlier message of a"}, {"cancelled", "earlier message of x"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].id);
    EXPECT_EQ(read->items[i].status, expected[i].first);
    EXPECT_EQ(read->items[i].message, expected[i].second);
    EXPECT_EQ(read->items[i].instanceID, items[i].instanceID);
    EXPECT_EQ(read->items[i].offer, items[i].offer);
  }
  EXPECT_EQ(read->items[1].lastSetupAttempt, clock - 30);
  EXPECT_EQ(read->items[1].settings, waiting.settings);
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(VastBatches, StoppingWithoutABatchCreatesNothing) {
  manager->stopBatch();
  EXPECT_FALSE(std::filesystem::exists(manager->root()));
}

TEST_F(VastBatches, SavingLeavesOutForgottenServersAndEndsAnEmptyBatch) {
  writeBatch(batchOf({entry("a", 1, "ready", 9), entry("b", 2, "attention")}));
  VastTestAccess::forgotten(*manager) = {9, 10};
  manager->stopBatch();
  std::optional<VastBatch> read = manager->batch();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->items.size(), 1u);
  EXPECT_EQ(read->items[0].id, "b");  // entries without a server are never forgotten

  writeBatch(batchOf({entry("a", 1, "ready", 9), entry("c", 3, "ready", 10)}));
  manager->stopBatch();
  EXPECT_FALSE(std::filesystem::exists(batchFile()));
  EXPECT_EQ(manager->batch(), std::nullopt);
}

class VastDismiss : public test::VastBatchTest {
 protected:
  void SetUp() override {
    VastBatchTest::SetUp();
    if (IsSkipped()) return;
    writeBatch(start());
  }
  VastBatch start() const {
    return batchOf({entry("gone", 1, "cancelled"), entry("queued", 2, "queued"), entry("served", 3, "attention", 77),
                    entry("failed", 4, "attention"), entry("ready", 5, "ready", 78)});
  }
  std::vector<std::string> ids() {
    std::vector<std::string> found;
    if (auto read = manager->batch())
      for (const VastBatchItem& item : read->items) found.push_back(item.id);
    return found;
  }
};

TEST_F(VastDismiss, OnlyFinishedEntriesWithoutAServer) {
  const std::string before = batchText();
  EXPECT_EQ(manager->dismissBatchItem("unknown"), "Already dismissed.");
  EXPECT_EQ(test::failureMessage([&] { manager->dismissBatchItem("queued"); }), kNotDismissable);
  EXPECT_EQ(test::failureMessage([&] { manager->dismissBatchItem("served"); }), kNotDismissable);
  EXPECT_EQ(batchText(), before);

  // Without a record of the rental there is nothing to look up and nothing to wait for.
  EXPECT_EQ(manager->dismissBatchItem("gone"), kDismissed);
  EXPECT_EQ(ids(), (std::vector<std::string>{"queued", "served", "failed", "ready"}));
  EXPECT_EQ(manager->dismissBatchItem("gone"), "Already dismissed.");
  EXPECT_TRUE(fake->log().empty());
  EXPECT_TRUE(waits.empty());

  // A rental settled as never created is not looked up again.
  VastRental settled = rental("failed");
  settled.resolved = true;
  manager->saveRentals({settled});
  EXPECT_EQ(manager->dismissBatchItem("failed"), kDismissed);
  EXPECT_EQ(ids(), (std::vector<std::string>{"queued", "served", "ready"}));
  EXPECT_TRUE(fake->log().empty());
  EXPECT_TRUE(waits.empty());
}

TEST_F(VastDismiss, ARentalTheAccountShowsStaysAsItsServer) {
  const std::string tied = "Vast shows this rental did create server 4242. It stays in the list so it can be set up or deleted.";
  struct Case {
    std::string name;
    std::optional<std::int64_t> recorded;  // the journal's instance id before
    std::size_t requests;
  };
  const std::vector<Case> cases = {{"found by the look-up", std::nullopt, 1}, {"already in the journal", 4242, 0}};
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    writeBatch(start());
    const std::size_t asked = fake->log().size();
    manager->saveRentals({rental("failed", item.recorded)});
    listInstances({instance(4241, "other"), instance(4242, "failed")});
    EXPECT_EQ(manager->dismissBatchItem("failed"), tied);
    EXPECT_EQ(fake->log().size() - asked, item.requests);
    const std::optional<VastBatch> read = manager->batch();
    ASSERT_TRUE(read);
    ASSERT_EQ(read->items.size(), 5u);
    EXPECT_EQ(read->items[3].id, "failed");
    EXPECT_EQ(read->items[3].instanceID, 4242);
    EXPECT_EQ(read->items[3].status, "waiting");
    EXPECT_EQ(read->items[3].message, "Vast shows this rental created server 4242; waiting for setup");
    EXPECT_EQ(manager->rentals()[0].instanceID, 4242);
    EXPECT_TRUE(waits.empty());
  }
}

TEST_F(VastDismiss, ALookUpThatFindsNoServerDismisses) {
  manager->saveRentals({rental("failed")});
  listInstances({instance(4241, "other")});
  // The account is busy for three polls, then free.
  VastTestAccess::busy(*manager) = true;
  duringWait = [&] {
    if (waits.size() == 3) VastTestAccess::busy(*manager) = false;
  };
  EXPECT_EQ(manager->dismissBatchItem("failed"), kDismissed);
  EXPECT_EQ(waits, std::vector<double>(3, 0.25));
  EXPECT_EQ(ids(), (std::vector<std::string>{"gone", "queued", "served", "ready"}));
  const std::vector<VastRental> journal = manager->rentals();
  EXPECT_EQ(journal[0].resolved, true);
  EXPECT_EQ(journal[0].message, "User checked Vast and confirmed no rental was created; retained for audit.");
  EXPECT_EQ(fake->log().size(), 1u);

  // The last entry leaving ends the batch.
  writeBatch(batchOf({entry("only", 1, "cancelled")}));
  EXPECT_EQ(manager->dismissBatchItem("only"), kDismissed);
  EXPECT_FALSE(std::filesystem::exists(batchFile()));
  EXPECT_EQ(manager->dismissBatchItem("only"), "Already dismissed.");
}

TEST_F(VastDismiss, AnAccountBusyThroughEveryPollRefuses) {
  manager->saveRentals({rental("failed")});
  const std::string batchBefore = batchText();
  const std::string journalBefore = journalText();
  VastTestAccess::busy(*manager) = true;
  EXPECT_EQ(test::failureMessage([&] { manager->dismissBatchItem("failed"); }), "Another Vast operation is running.");
  EXPECT_EQ(waits, std::vector<double>(40, 0.25));
  EXPECT_EQ(batchText(), batchBefore);
  EXPECT_EQ(journalText(), journalBefore);
  EXPECT_TRUE(fake->log().empty());
}

}  // namespace
}  // namespace vb
