// Moving rented batch entries on towards ready render servers, one server per call, with the
// setup launched at most once; and each readiness verdict recorded on the server's entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastBatchFixture.hpp"

namespace vb {
namespace {

constexpr const char* kToken = "abcdef0123456789abcdef0123456789abcdef0123456789";

VastInspection inspected(bool ready, std::optional<bool> started, bool failed) {
  VastInspection made;
  made.ready = ready;
  made.started = started;
  made.failed = failed;
  return made;
}

VastInstance server(std::int64_t id, const std::string& status) {
  VastInstance made;
  made.id = id;
  made.status = status;
  return made;
}

// Waiting entries for servers 101 and 102, with the inspection and the launch played by the test.
class VastBatchAdvance : public test::VastBatchTest {
 protected:
  void SetUp() override {
    VastBatchTest::SetUp();
    if (IsSkipped()) return;
    writeBatch(batchOf({entry("vellumbright-mac-a", 5, "waiting", 101), entry("vellumbright-mac-b", 6, "waiting", 102)}));
  }

  void advance(const std::vector<VastInstance>& inventory) {
    manager->advanceBatch(
        inventory,
        [this](const VastInstance& instance) {
          inspected_.push_back(instance.id);
          if (inspectFailure) throw NativeFailure(*inspectFailure);
          return inspection;
        },
        [this](const VastInstance& instance, const std::filesystem::path& folder) {
          installed.push_back({instance.id, folder});
          // What the batch file shows while the launch runs.
          statusAtLaunch = manager->batch()->items[0].status;
          if (installFailure) throw NativeFailure(*installFailure);
        });
  }
  std::vector<VastBatchItem> items() { return manager->batch()->items; }
  // Rental records of servers 101 and 102, made `ago` seconds ago.
  void rentedAgo(double ago) {
    VastRental first = rental("vellumbright-mac-a", 101);
    first.createdAt = clock - ago;
    VastRental second = rental("vellumbright-mac-b", 102);
    second.createdAt = clock - ago;
    manager->saveRentals({first, second});
  }

  VastInspection inspection = inspected(false, false, false);
  std::optional<std::string> inspectFailure;
  std::optional<std::string> installFailure;
  std::vector<std::int64_t> inspected_;
  std::vector<std::pair<std::int64_t, std::filesystem::path>> installed;
  std::string statusAtLaunch;
};

TEST_F(VastBatchAdvance, WaitingEntriesAreServedInTurnAndAServerNotReadyYetBlocksNone) {
  struct Case {
    std::string name;
    std::vector<VastInstance> inventory;
  };
  const std::vector<Case> cases = {
      {"missing from the inventory", {}},
      {"still loading", {server(101, "loading"), server(102, "loading")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VastBatch before = batchOf({entry("vellumbright-mac-a", 5, "waiting", 101),
                                      entry("vellumbright-mac-b", 6, "waiting", 102)});
    writeBatch(before);
    advance(c.inventory);
    VastBatch expected = before;
    expected.items[0].lastSetupAttempt = clock;
    EXPECT_EQ(manager->batch(), expected);

    clock += 30;
    advance(c.inventory);
    expected.items[1].lastSetupAttempt = clock;
    EXPECT_EQ(manager->batch(), expected);

    // Both tried: the one tried longest ago comes next.
    clock += 30;
    advance(c.inventory);
    expected.items[0].lastSetupAttempt = clock;
    EXPECT_EQ(manager->batch(), expected);
    EXPECT_TRUE(inspected_.empty());
    EXPECT_TRUE(installed.empty());
    EXPECT_FALSE(VastTestAccess::advancing(*manager));
  }
}

TEST_F(VastBatchAdvance, OneStepEndsWhereTheServerAndItsSetupStand) {
  constexpr const char* kExpired = "Setup allowance expired. Instance remains billable; inspect or delete it explicitly.";
  struct Case {
    std::string name;
    std::string status;
    std::optional<double> hours;
    double ago;
    VastInspection inspection;
    std::optional<std::string> inspectFailure;
    std::string after;
    std::string message;
    bool launched;
  };
  const std::string launched = "Setup launched; waiting for verified readiness";
  const VastInspection none = inspected(false, false, false);
  const std::vector<Case> cases = {
      {"exited", "exited", std::nullopt, 0, none, {}, "attention", "Vast reports exited; automatic setup stopped.", false},
      {"error", "error", std::nullopt, 0, none, {}, "attention", "Vast reports error; automatic setup stopped.", false},
      {"allowance run out to the second", "running", 2.0, 7200, none, {}, "attention", kExpired, false},
      {"allowance not yet run out", "running", 2.0, 7199, none, {}, "checking", launched, true},
      {"no allowance", "running", 0.0, 1e6, none, {}, "checking", launched, true},
      {"setup already started", "running", std::nullopt, 0, inspected(false, true, false), {}, "checking",
       "Setup already started; monitoring without replay", false},
      {"setup ready", "running", std::nullopt, 0, inspected(true, std::nullopt, false), {}, "checking",
       "Setup already started; monitoring without replay", false},
      {"setup started and failed", "running", std::nullopt, 0, inspected(false, true, true), {}, "attention",
       "Remote setup failed; inspect logs", false},
      {"unreachable", "running", std::nullopt, 0, none, std::string("ssh failed with token ") + kToken, "waiting",
       "Server connection setup: ssh failed with token [redacted]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VastBatch batch = batchOf({entry("vellumbright-mac-a", 5, "waiting", 101)});
    batch.idleHours = c.hours;
    writeBatch(batch);
    rentedAgo(c.ago);
    inspection = c.inspection;
    inspectFailure = c.inspectFailure;
    installed.clear();
    advance({server(101, c.status)});

    const VastBatchItem after = items()[0];
    EXPECT_EQ(after.status, c.after);
    EXPECT_EQ(after.message, c.message);
    EXPECT_EQ(after.lastSetupAttempt, clock);
    ASSERT_EQ(installed.size(), c.launched ? 1u : 0u);
    if (c.launched) {
      EXPECT_EQ(installed[0], std::make_pair(std::int64_t{101}, source()));
      EXPECT_EQ(statusAtLaunch, "installing");
    }
  }
}

TEST_F(VastBatchAdvance, AFailedLaunchIsParkedAndNeverLaunchedAgain) {
  writeBatch(batchOf({entry("vellumbright-mac-a", 5, "waiting", 101)}));
  installFailure = std::string("upload failed; BRIDGE_KEY=") + kToken + " was refused";
  advance({server(101, "running")});
  VastBatchItem after = items()[0];
  EXPECT_EQ(after.status, "attention");
  EXPECT_EQ(after.message,
            "Setup failed and is not replayed automatically; delete this server and rent another. upload failed; "
            "BRIDGE_KEY=[redacted] was refused");
  EXPECT_EQ(after.message.find(kToken), std::string::npos);

  for (int call = 0; call < 3; ++call) {
    clock += 60;
    advance({server(101, "running")});
  }
  EXPECT_EQ(installed.size(), 1u);
  EXPECT_EQ(items()[0], after);
}

TEST_F(VastBatchAdvance, AnotherStepHoldingTheManagerLeavesTheBatchUntouched) {
  const std::vector<std::pair<std::string, bool& (*)(NativeVast&)>> flags = {
      {"advancing", &VastTestAccess::advancing},
      {"setupBusy", &VastTestAccess::setupBusy},
      {"busy", &VastTestAccess::busy},
  };
  for (const auto& [name, flag] : flags) {
    SCOPED_TRACE(name);
    const std::string before = batchText();
    flag(*manager) = true;
    advance({server(101, "running"), server(102, "running")});
    flag(*manager) = false;
    EXPECT_EQ(batchText(), before);
    EXPECT_TRUE(inspected_.empty());
    EXPECT_TRUE(installed.empty());
  }
}

class VastBatchReadiness : public test::VastBatchTest {
 protected:
  VastReadiness waitingForComfy() const { return VastReadiness::notReady("Bridge is up; waiting for ComfyUI", clock); }
  VastReadiness ready() const { return VastReadiness::makeReady("https://a.vb-tunnel.test", clock); }
};

TEST_F(VastBatchReadiness, AReadyBridgeFinishesOnlyAnEntryThatWaitsOnIt) {
  struct Case {
    std::string status;
    bool lifted;
    std::optional<double> tried;
  };
  const std::vector<Case> cases = {
      {"waiting", true, std::nullopt}, {"checking", true, 100.0}, {"attention", true, std::nullopt},
      {"installing", false, {}},       {"queued", false, {}},     {"cancelled", false, {}},
      {"ready", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    VastBatchItem item = entry("vellumbright-mac-a", 5, c.status, 101);
    item.lastSetupAttempt = c.tried;
    writeBatch(batchOf({item}));
    const std::string before = batchText();
    manager->updateBatchReadiness(server(101, "running"), ready(), std::nullopt);
    if (!c.lifted) {
      EXPECT_EQ(batchText(), before);
      continue;
    }
    VastBatchItem expected = item;
    expected.status = "ready";
    expected.message = "Ready · joined the render server list";
    expected.lastSetupAttempt = c.tried ? *c.tried : clock;
    EXPECT_EQ(manager->batch()->items, std::vector<VastBatchItem>{expected});
  }
}

TEST_F(VastBatchReadiness, ANotReadyBridgeParksACheckingEntryWhoseSetupFailedVanishedOrRanOutOfTime) {
  constexpr const char* kVanished =
      "Remote setup was not found after an interrupted launch. Setup is not replayed automatically; delete this "
      "server and rent another.";
  struct Case {
    std::string name;
    std::optional<VastInspection> inspection;
    double ago;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"setup not started", inspected(false, false, false), 0, "attention", kVanished},
      {"setup failed", inspected(false, false, true), 0, "attention", "Remote setup failed; see server logs"},
      {"allowance run out", inspected(false, true, false), 3600, "attention",
       "Readiness allowance expired. Instance remains billable; inspect its logs."},
      {"still starting", inspected(false, std::nullopt, false), 3599, "checking", "Bridge is up; waiting for ComfyUI"},
      {"no inspection", std::nullopt, 0, "checking", "Bridge is up; waiting for ComfyUI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VastBatch batch = batchOf({entry("vellumbright-mac-a", 5, "checking", 101)});
    batch.idleHours = 1;
    writeBatch(batch);
    VastRental record = rental("vellumbright-mac-a", 101);
    record.createdAt = clock - c.ago;
    manager->saveRentals({record});
    manager->updateBatchReadiness(server(101, "running"), waitingForComfy(), c.inspection);
    const VastBatchItem after = manager->batch()->items[0];
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.message, c.message);
  }

  // An old entry and a newer one for the same server: the newer one takes the verdict.
  writeBatch(batchOf({entry("vellumbright-mac-old", 5, "checking", 101), entry("vellumbright-mac-new", 6, "checking", 101)}));
  manager->updateBatchReadiness(server(101, "running"), ready(), std::nullopt);
  const std::vector<VastBatchItem> after = manager->batch()->items;
  EXPECT_EQ(after[0].status, "checking");
  EXPECT_EQ(after[1].status, "ready");
}

}  // namespace
}  // namespace vb
