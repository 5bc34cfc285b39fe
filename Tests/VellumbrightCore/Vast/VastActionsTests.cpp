// Starting, stopping and destroying one instance from the rental views.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"
#include "VellumbrightCore/Vast/VastBatchFixture.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::VastReply;
using test::failureMessage;
using test::kBatchHash;
using test::readFile;
using test::writeFile;

class VastServerActions : public test::VastBatchTest {
 protected:
  void SetUp() override {
    VastBatchTest::SetUp();
    if (IsSkipped()) return;
    listInstances({instance(101, "vellumbright-mac-a")});
    fake->answer("PUT /api/v0/instances/101/", [](const test::VastSeen&) { return VastReply::json({{"success", true}}); });
    fake->answer("DELETE /api/v0/instances/101/",
                 [](const test::VastSeen&) { return VastReply::json({{"success", true}}); });
  }
  std::vector<test::VastSeen> sent(const std::string& method) const {
    std::vector<test::VastSeen> found;
    for (const test::VastSeen& seen : fake->log())
      if (seen.method == method) found.push_back(seen);
    return found;
  }
};

TEST(VastActionText, OnlyTheThreeActionsAreRead) {
  EXPECT_EQ(vastAction("start"), VastAction::start);
  EXPECT_EQ(vastAction("stop"), VastAction::stop);
  EXPECT_EQ(vastAction("destroy"), VastAction::destroy);
  for (const char* other : {"", "Start", "delete", " stop"}) EXPECT_EQ(vastAction(other), std::nullopt) << other;
  for (VastAction action : {VastAction::start, VastAction::stop, VastAction::destroy})
    EXPECT_EQ(vastAction(text(action)), action);
}

TEST_F(VastServerActions, StartAndStopAskVastForTheNewStateOfAListedInstance) {
  for (const auto& [action, state] : std::vector<std::pair<VastAction, std::string>>{
           {VastAction::start, "running"}, {VastAction::stop, "stopped"}}) {
    SCOPED_TRACE(state);
    const std::size_t before = sent("PUT").size();
    manager->change(listed(101, "vellumbright-mac-a"), action);
    const std::vector<test::VastSeen> puts = sent("PUT");
    ASSERT_EQ(puts.size(), before + 1);
    EXPECT_EQ(puts.back().path, "/api/v0/instances/101/");
    EXPECT_EQ(json::parse(puts.back().body), (json{{"state", state}}));
    EXPECT_FALSE(VastTestAccess::busy(*manager));
  }

  // Gone from the account: nothing is asked.
  EXPECT_EQ(failureMessage([&] { manager->change(listed(202, "vellumbright-mac-gone"), VastAction::stop); }),
            "Instance is no longer present in your Vast account.");
  EXPECT_EQ(sent("PUT").size(), 2u);
  EXPECT_FALSE(VastTestAccess::busy(*manager));

  // Another operation holds the account.
  for (bool& (*flag)(NativeVast&) : {&VastTestAccess::busy, &VastTestAccess::setupBusy}) {
    flag(*manager) = true;
    EXPECT_EQ(failureMessage([&] { manager->change(listed(101, "vellumbright-mac-a"), VastAction::start); }),
              NativeVast::anotherOperation);
    flag(*manager) = false;
  }
  EXPECT_EQ(sent("PUT").size(), 2u);
}

TEST_F(VastServerActions, DestroyIsNeverRefusedAndEndsTheInstanceLocally) {
  // A rental of another offer is on its way to Vast, holding the account.
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake->answer("POST /api/v0/bundles/", [](const test::VastSeen&) {
    return VastReply::json({{"offers",
                             {{{"ask_contract_id", 5}, {"dph_total", 0.5}, {"disk_space", 250},
                               {"gpu_name", "RTX PRO 6000"}, {"geolocation", "Texas, US"}, {"machine_id", 55}}}}});
  });
  fake->answer("PUT /api/v0/asks/5/", [&](const test::VastSeen&) {
    reached.set_value();
    released.wait();
    return VastReply::json({{"success", true}, {"new_contract", 505}});
  });
  VastRental record = rental("vellumbright-mac-a", 101);
  record.createdAt = clock - 3600;
  manager->saveRentals({record});
  writeFile(manager->root() / "setup-status.json", R"({"101":{"ready":true,"failed":false,"log":""}})");
  std::future<std::int64_t> renting = std::async(std::launch::async, [&] {
    return manager->rent(offer(5, 55), kBatchHash, false, std::nullopt, std::nullopt, "Night", 2);
  });
  reached.get_future().wait();

  manager->change(listed(101, "vellumbright-mac-a"), VastAction::destroy);
  ASSERT_EQ(sent("DELETE").size(), 1u);
  EXPECT_EQ(sent("DELETE")[0].path, "/api/v0/instances/101/");
  release.set_value();
  EXPECT_EQ(renting.get(), 505);

  const std::vector<VastRental> journal = manager->rentals();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].destroyedAt, clock);
  EXPECT_EQ(journal[0].message, "Deleted from Vellumbright.");
  EXPECT_EQ(journal[1].instanceID, 505);
  EXPECT_EQ(json::parse(readFile(manager->root() / "setup-status.json")).count("101"), 0u);
}

TEST_F(VastServerActions, AFailedDestroyForgetsNothing) {
  fake->answer("DELETE /api/v0/instances/101/", [](const test::VastSeen&) {
    return VastReply::json({{"success", false}, {"error", "not_found"}}, 404);
  });
  VastRental record = rental("vellumbright-mac-a", 101);
  manager->saveRentals({record});
  const std::string before = journalText();
  EXPECT_EQ(failureMessage([&] { manager->change(listed(101, "vellumbright-mac-a"), VastAction::destroy); }),
            "Vast DELETE /api/v0/instances/101/ failed (HTTP 404): not_found");
  EXPECT_EQ(journalText(), before);
}

}  // namespace
}  // namespace vb
