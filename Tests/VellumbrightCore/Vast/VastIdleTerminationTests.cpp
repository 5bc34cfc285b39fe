// Rented servers left idle past their allowance are destroyed once and retired; each rental's
// idle state reads back for display.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastBatchFixture.hpp"
#include "VellumbrightCore/Vast/VastIdleTermination.hpp"

namespace vb {
namespace {

using nlohmann::json;
using State = VastIdleTermination::State;
using test::VastReply;
using test::failureMessage;
using test::kBatchHash;
using test::readFile;
using test::writeFile;

constexpr const char* kHeld = "Held: render work, remote activity, download or unresolved job.";
constexpr const char* kToken = "abcdef0123456789abcdef0123456789abcdef0123456789";

TEST(VastIdleState, TheJournalRecordReadsBackAsOneState) {
  const double now = 1'800'000'000;
  const auto record = [](std::optional<double> hours) {
    VastRental made;
    made.id = "vellumbright-mac-r";
    made.instanceID = 101;
    made.message = "Rented.";
    made.readinessIdleHours = hours;
    return made;
  };
  struct Case {
    std::string name;
    VastRental rental;
    VastIdleTermination expected;
  };
  std::vector<Case> cases;
  {
    VastRental r = record(0.0);
    cases.push_back({"a zero limit", r, {State::off, std::nullopt, 0.0}});
    r = record(std::nullopt);
    cases.push_back({"no limit", r, {State::off, std::nullopt, std::nullopt}});
    r = record(1.0);
    r.destroyRequestedAt = now - 50;
    r.destroyedAt = now - 10;
    cases.push_back({"destroyed", r, {State::destroyed, now - 10, 1.0}});
    r.destroyedAt.reset();
    r.shutdownAt = now + 100;
    cases.push_back({"destroy requested", r, {State::destroying, now - 50, 1.0}});
    r = record(1.0);
    r.shutdownAt = now;
    cases.push_back({"shutdown now", r, {State::overdue, now, 1.0}});
    r.shutdownAt = now + 1;
    cases.push_back({"shutdown a second later", r, {State::scheduled, now + 1, 1.0}});
    r = record(1.0);
    r.lastBusyAt = now - 600;
    r.createdAt = now - 60;
    r.idleMessage = kHeld;
    cases.push_back({"held", r, {State::held, now - 600 + 3600, 1.0}});
    r.idleMessage = "Idle timer active (1.0 hours).";
    cases.push_back({"timer message without a shutdown", r, {State::estimated, now - 60 + 3600, 1.0}});
    r = record(1.0);
    cases.push_back({"nothing known", r, {State::estimated, std::nullopt, 1.0}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VastIdleTermination::of(c.rental, now), c.expected);
  }
  EXPECT_EQ(VastIdleTermination::of(std::nullopt, now), std::nullopt);
}

TEST(VastIdleState, SpansAndHoursAreWordedForTheUser) {
  const std::vector<std::pair<double, std::string>> spans = {
      {-5, "under a minute"}, {59.9, "under a minute"}, {60, "1m"},       {61, "2m"},
      {3599, "1h 0m"},        {3600, "1h 0m"},          {3601, "1h 1m"}, {5400, "1h 30m"},
      {7260, "2h 1m"},
  };
  for (const auto& [seconds, text] : spans) EXPECT_EQ(VastIdleTermination::remaining(seconds), text) << seconds;
  const std::vector<std::pair<double, std::string>> hours = {
      {2, "2.0"}, {1.5, "1.5"}, {0.25, "0.25"}, {0.1, "0.1"}, {168, "168.0"}};
  for (const auto& [value, text] : hours) EXPECT_EQ(VastIdleTermination::hours(value), text) << value;
}

// Server 101 rented with an allowance of half an hour, its caches kept, and Vast playing its
// deletion.
class VastIdleDestruction : public test::VastBatchTest {
 protected:
  void SetUp() override {
    VastBatchTest::SetUp();
    if (IsSkipped()) return;
    created = clock;
    VastRental record = rental("vellumbright-mac-idle", 101);
    record.createdAt = created;
    record.readinessIdleHours = 0.5;
    VastRental other = rental("vellumbright-mac-other", 102);
    manager->saveRentals({other, record});
    writeFile(manager->root() / "setup-status.json", R"({"101":{"ready":true,"failed":false,"log":""},"102":{"ready":false,"failed":false,"log":""}})");
    writeFile(manager->root() / "instance-logs.json", R"({"101":{"log":"a","fetchedAt":1}})");
    fake->answer("DELETE /api/v0/instances/101/", [this](const test::VastSeen&) {
      if (duringDelete) duringDelete();
      return deleteReply;
    });
  }

  VastRental record() { return manager->rentals().back(); }
  bool enforce(bool localBusy = false, std::optional<double> completedAt = {}, std::optional<bool> remoteBusy = {}) {
    return manager->enforceIdle(server, localBusy, completedAt, remoteBusy, clock);
  }
  int deletes() const {
    int count = 0;
    for (const test::VastSeen& seen : fake->log())
      if (seen.method == "DELETE") ++count;
    return count;
  }

  double created = 0;
  VastInstance server = listed(101, "vellumbright-mac-idle");
  VastReply deleteReply = VastReply::json({{"success", true}});
  std::function<void()> duringDelete;
};

TEST_F(VastIdleDestruction, AnIdleServerIsDestroyedOnceItsAllowanceRunsOutEvenWhenTheGateRefusesEverything) {
  NativeMeter::setGate([](const NativeCallGate&) { throw NativeFailure("No budget left."); });
  clock = created + 20 * 60;
  EXPECT_FALSE(enforce());
  VastRental after = record();
  EXPECT_EQ(after.lastBusyAt, created);
  EXPECT_EQ(after.shutdownAt, created + 30 * 60);
  EXPECT_EQ(after.idleMessage, "Idle timer active (0.5 hours).");
  EXPECT_EQ(deletes(), 0);

  clock = created + 31 * 60;
  EXPECT_TRUE(enforce());
  EXPECT_EQ(deletes(), 1);
  after = record();
  EXPECT_EQ(after.destroyedAt, clock);
  EXPECT_EQ(after.destroyRequestedAt, clock);
  EXPECT_EQ(after.shutdownAt, std::nullopt);
  EXPECT_EQ(after.idleMessage, "Automatically destroyed after 0.5 idle hours.");
  EXPECT_EQ(after.message, "Automatically destroyed after 0.5 idle hours.");
  EXPECT_EQ(json::parse(readFile(manager->root() / "setup-status.json")).count("101"), 0u);
  EXPECT_EQ(json::parse(readFile(manager->root() / "setup-status.json")).count("102"), 1u);
  EXPECT_EQ(json::parse(readFile(manager->root() / "instance-logs.json")).count("101"), 0u);
  EXPECT_EQ(VastIdleTermination::of(after, clock)->state, State::destroyed);

  // Destroyed: later checks send nothing and write nothing.
  const std::string text = journalText();
  EXPECT_FALSE(enforce());
  EXPECT_EQ(deletes(), 1);
  EXPECT_EQ(journalText(), text);
}

TEST_F(VastIdleDestruction, AFailedDestructionIsRecordedRedactedAndRetriedOnlyByALaterCheck) {
  deleteReply = VastReply::json({{"success", false}, {"msg", std::string("instance locked by ") + kToken}}, 500);
  clock = created + 31 * 60;
  const std::string thrown = failureMessage([&] { enforce(); });
  EXPECT_EQ(thrown, NativeVast::requestFailure(deleteReply.body, "DELETE", "/api/v0/instances/101/", 500, ""));
  VastRental after = record();
  EXPECT_EQ(after.idleMessage, "Idle destruction needs retry: " + NativeVast::redact(thrown));
  EXPECT_NE(after.idleMessage->find("[redacted]"), std::string::npos);
  EXPECT_EQ(after.idleMessage->find(kToken), std::string::npos);
  EXPECT_EQ(after.destroyRequestedAt, clock);
  EXPECT_EQ(after.destroyedAt, std::nullopt);
  EXPECT_EQ(VastIdleTermination::of(after, clock)->state, State::destroying);
  EXPECT_EQ(deletes(), 1);

  // A busy check meanwhile keeps the first request's time.
  const double requested = clock;
  clock += 60;
  EXPECT_FALSE(enforce(true));
  after = record();
  EXPECT_EQ(after.shutdownAt, std::nullopt);
  EXPECT_EQ(after.destroyRequestedAt, requested);
  EXPECT_EQ(VastIdleTermination::of(after, clock)->state, State::destroying);

  // The next idle check past the allowance asks again.
  deleteReply = VastReply::json({{"success", true}});
  clock += 31 * 60;
  EXPECT_TRUE(enforce());
  EXPECT_EQ(deletes(), 2);
  EXPECT_EQ(record().destroyRequestedAt, requested);
}

TEST_F(VastIdleDestruction, ASecondCheckWhileTheDeletionIsOutDoesNothing) {
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  duringDelete = [&] {
    reached.set_value();
    released.wait();
  };
  clock = created + 31 * 60;
  std::future<bool> first = std::async(std::launch::async, [&] { return enforce(); });
  reached.get_future().wait();
  const std::string text = journalText();
  EXPECT_FALSE(enforce());
  EXPECT_EQ(journalText(), text);
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(deletes(), 1);
}

TEST_F(VastIdleDestruction, ABusyOrUnlimitedServerIsNeverDestroyed) {
  clock = created + 5 * 3600;
  struct Case {
    std::string name;
    bool localBusy;
    std::optional<bool> remoteBusy;
  };
  for (const Case& c : std::vector<Case>{{"render work", true, std::nullopt}, {"remote activity", false, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(enforce(c.localBusy, std::nullopt, c.remoteBusy));
    const VastRental after = record();
    EXPECT_EQ(after.idleMessage, kHeld);
    EXPECT_EQ(after.lastBusyAt, clock);
    EXPECT_EQ(after.shutdownAt, std::nullopt);
    EXPECT_EQ(VastIdleTermination::of(after, clock)->state, State::held);
  }
  // A later render completion moves the timer on; an earlier one changes nothing.
  const double busy = clock;
  clock += 10 * 60;
  EXPECT_FALSE(enforce(false, busy + 5 * 60, false));
  EXPECT_EQ(record().shutdownAt, busy + 5 * 60 + 1800);
  EXPECT_FALSE(enforce(false, busy - 3600));
  EXPECT_EQ(record().shutdownAt, busy + 5 * 60 + 1800);

  std::vector<VastRental> journal = manager->rentals();
  journal.back().readinessIdleHours.reset();
  manager->saveRentals(journal);
  EXPECT_FALSE(enforce());
  EXPECT_EQ(record().idleMessage, "Automatic destruction disabled or no rental-time limit recorded.");
  EXPECT_EQ(deletes(), 0);

  // No record of the server: nothing written.
  const std::string text = journalText();
  server.id = 999;
  EXPECT_FALSE(enforce());
  EXPECT_EQ(journalText(), text);
}

}  // namespace
}  // namespace vb
