// One chosen offer all the way to a ready render server: rented once, set up once over SSH,
// verified through its HTTPS tunnel, and recorded ready in the batch and the journal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VastReadinessFixture.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb::test {
namespace {

using nlohmann::json;

using VastRenderServerRoad = VastTunnelTest;

TEST_F(VastRenderServerRoad, AChosenOfferBecomesAReadyRenderServerWithEveryPaidStepTakenOnce) {
  static constexpr std::int64_t kServer = 1005;
  fake->answer("POST /api/v0/bundles/", [](const VastSeen&) {
    return VastReply::json({{"offers",
                             {{{"ask_contract_id", 5}, {"dph_total", 0.5}, {"disk_space", 250},
                               {"gpu_name", "RTX PRO 6000"}, {"geolocation", "Texas, US"}, {"machine_id", 55}}}}});
  });
  fake->answer("PUT /api/v0/asks/5/", [](const VastSeen&) {
    return VastReply::json({{"success", true}, {"new_contract", kServer}});
  });
  VastOffer offer;
  offer.id = 5;
  offer.gpu = "RTX PRO 6000";
  offer.hourly = 0.5;
  offer.location = "Texas, US";
  offer.quotedAt = clock - 10;
  offer.machineID = 55;
  TempDir source;
  makeBridgeSource(source.path());
  manager->startBatch({offer}, "abc-123", source.path(), false, 2.0, "Night", 2);
  manager->rentBatch();
  ASSERT_EQ(manager->batch()->items[0].status, "waiting");

  // Still loading: nothing but the attempt time moves.
  manager->advanceBatch({instance(kServer, "loading")});
  EXPECT_EQ(manager->batch()->items[0].status, "waiting");
  EXPECT_TRUE(server.recordedSSH().empty());

  // Running, no setup yet: the setup is launched once.
  clock += 60;
  listInstances({instanceItem(kServer, "running")});
  keyListed(kServer);
  const std::vector<VastInstance> inventory = {instance(kServer)};
  manager->advanceBatch(inventory);
  EXPECT_EQ(manager->batch()->items[0].status, "checking");
  EXPECT_EQ(manager->batch()->items[0].message, "Setup launched; waiting for verified readiness");

  // The server's setup finishes and its tunnel comes up.
  const std::filesystem::path bridgeFolder = server.at("/workspace/vellumbright-api");
  writeFile(bridgeFolder / "ready", "");
  writeFile(server.at("/var/log/vellumbright-tunnel.log"), std::string("INF |  ") + kTunnelURL + "  |\n");
  const VastInspection inspection = manager->inspect(instance(kServer), true, true, inventory);
  ASSERT_EQ(inspection.url, std::optional<std::string>(kTunnelURL));
  // A later step finds the entry checking and never launches again.
  manager->advanceBatch(inventory);

  clock += 60;
  const VastReadiness::Precheck precheck = VastReadiness::precheck(instance(kServer), inspection, now());
  ASSERT_EQ(precheck.url, std::optional<std::string>(kTunnelURL));
  const std::optional<std::string> key = NativeSecrets::read(NativeVast::bridgeAccount(kServer));
  ASSERT_TRUE(key);
  bridge->answer("/health", 200, R"({"ok":true,"comfyui":"ok"})");
  bridge->answer("/v1/readiness", 200, R"({"ok":true})");
  const VastReadiness verdict = VastReadiness::verifyBridge(*precheck.url, *key, bridgeFetch(), now());
  ASSERT_EQ(verdict, VastReadiness::makeReady(kTunnelURL, clock));
  EXPECT_EQ(bridge->seen().back().headers.at("X-API-Key"), *key);
  manager->recordReadiness(instance(kServer), verdict.checkedAt);
  manager->updateBatchReadiness(instance(kServer), verdict, inspection);

  const VastBatchItem entry = manager->batch()->items[0];
  EXPECT_EQ(entry.status, "ready");
  EXPECT_EQ(entry.message, "Ready · joined the render server list");
  const std::vector<VastRental> journal = manager->rentals();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].readyAt, clock);
  EXPECT_EQ(journal[0].readyWithinIdleDeadline, true);
  EXPECT_EQ(journal[0].readinessDeadlineAt, *journal[0].createdAt + 7200);

  EXPECT_EQ(fake->asks(), 1);
  int starts = 0;
  for (const RentedServer::SSHRun& run : server.recordedSSH())
    if (run.command.find("nohup bash") != std::string::npos) ++starts;
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace vb::test
