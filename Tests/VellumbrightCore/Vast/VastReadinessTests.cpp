// Whether a rented server's bridge is ready, checked through its HTTPS tunnel, and the first
// ready moment kept in the rental journal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VastReadinessFixture.hpp"

namespace vb::test {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kHealthy = R"({"ok":true,"comfyui":"ok"})";

VastInspection inspected(bool ready, std::optional<bool> started, bool failed, std::optional<std::string> url = {}) {
  VastInspection made;
  made.ready = ready;
  made.started = started;
  made.failed = failed;
  made.url = std::move(url);
  made.log = "";
  return made;
}

using VastReadinessCheck = VastTunnelTest;

TEST_F(VastReadinessCheck, PrecheckBlocksUntilARunningServerReportsItsTunnel) {
  struct Case {
    std::string status;
    std::optional<VastInspection> inspection;
    std::string reason;  // empty: not blocked
  };
  const VastInspection ready = inspected(true, true, false, kTunnelURL);
  const std::vector<Case> cases = {
      {"exited", ready, "Stopped in Vast"},
      {"stopped", ready, "Stopped in Vast"},
      {"scheduling", ready, "Starting in Vast (scheduling)"},
      {"loading", std::nullopt, "Starting in Vast (loading)"},
      {"offline", ready, "Vast reports offline"},
      {"", ready, "Vast reports "},
      {"running", std::nullopt, "Connecting to the server…"},
      {"running", inspected(false, false, true), "Setup failed. Review the setup output."},
      {"running", inspected(false, false, false), "Bridge not set up"},
      {"running", inspected(false, std::nullopt, false), "Setup in progress"},
      {"running", inspected(true, true, false, std::string(kTunnelURL) + "/"), "Waiting for the HTTPS tunnel"},
      {"running", inspected(true, true, false, "http://vb-test-0a1b.vb-tunnel.test"), "Waiting for the HTTPS tunnel"},
      {"running", inspected(true, true, false, std::string(kTunnelURL) + ":8443"), "Waiting for the HTTPS tunnel"},
      {"running", inspected(true, true, false, "https://a.vb-test-0a1b.vb-tunnel.test"), "Waiting for the HTTPS tunnel"},
      {"running", inspected(true, true, false, "https://Vb-test.vb-tunnel.test"), "Waiting for the HTTPS tunnel"},
      {"running", inspected(true, true, false), "Waiting for the HTTPS tunnel"},
      {"running", ready, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " / " + c.reason);
    const VastReadiness::Precheck result = VastReadiness::precheck(instance(7, c.status), c.inspection, now());
    if (c.reason.empty()) {
      EXPECT_EQ(result.url, std::optional<std::string>(kTunnelURL));
      EXPECT_FALSE(result.blocked);
    } else {
      EXPECT_FALSE(result.url);
      EXPECT_EQ(result.blocked, VastReadiness::notReady(c.reason, clock));
    }
  }
  EXPECT_TRUE(bridge->seen().empty());
}

TEST_F(VastReadinessCheck, TheBridgeIsAskedThroughItsTunnelAndEveryAnswerIsWorded) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, TunnelBridge::Reply>> replies;
    std::string key;
    std::string reason;  // the ready sentence for a ready verdict
    std::vector<std::string> paths;
  };
  const std::vector<std::string> all = {"/health", "/v1/readiness", "/v1/jobs/vellumbright-readiness"};
  const std::vector<Case> cases = {
      {"ComfyUI still starting", {{"/health", {200, R"({"ok":true,"comfyui":"starting"})"}}}, kKey,
       "Bridge unhealthy (HTTP 200); waiting for ComfyUI and the workflow API", {"/health"}},
      {"health not JSON", {{"/health", {200, "ok"}}}, kKey,
       "Bridge unhealthy (HTTP 200); waiting for ComfyUI and the workflow API", {"/health"}},
      {"health 502", {{"/health", {502, kHealthy}}}, kKey,
       "Bridge unhealthy (HTTP 502); waiting for ComfyUI and the workflow API", {"/health"}},
      {"no saved key", {{"/health", {200, kHealthy}}}, "", "No saved bridge key for this server", {"/health"}},
      {"key rejected", {{"/health", {200, kHealthy}}, {"/v1/readiness", {403, "{}"}}}, kKey,
       "Bridge rejected the saved key", {"/health", "/v1/readiness"}},
      {"ComfyUI down", {{"/health", {200, kHealthy}}, {"/v1/readiness", {503, "{}"}}}, kKey,
       "Bridge is up; waiting for ComfyUI", {"/health", "/v1/readiness"}},
      {"not ready", {{"/health", {200, kHealthy}}, {"/v1/readiness", {200, R"({"ok":false})"}}}, kKey,
       "Bridge is not ready yet", {"/health", "/v1/readiness"}},
      {"readiness not JSON", {{"/health", {200, kHealthy}}, {"/v1/readiness", {200, "yes"}}}, kKey,
       "Bridge is not ready yet", {"/health", "/v1/readiness"}},
      {"ready", {{"/health", {200, kHealthy}}, {"/v1/readiness", {200, R"({"ok":true})"}}}, kKey,
       VastReadiness::readySentence, {"/health", "/v1/readiness"}},
      {"readiness 500", {{"/health", {200, kHealthy}}, {"/v1/readiness", {500, "{}"}}}, kKey,
       "Bridge readiness check failed (HTTP 500)", {"/health", "/v1/readiness"}},
      {"no readiness route, job not found", {{"/health", {200, kHealthy}}}, kKey, VastReadiness::readySentence, all},
      {"no readiness route, job found",
       {{"/health", {200, kHealthy}}, {"/v1/jobs/vellumbright-readiness", {200, "{}"}}}, kKey,
       "Bridge readiness check failed (HTTP 200)", all},
      {"no readiness route, job lookup refused",
       {{"/health", {200, kHealthy}}, {"/v1/jobs/vellumbright-readiness", {401, "{}"}}}, kKey,
       "Bridge rejected the saved key", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bridge a case: the old one's connect-to entry goes first.
    bridge.reset();
    std::filesystem::create_directories(bridgeTLS.path() / c.name);
    bridge = std::make_unique<TunnelBridge>(bridgeTLS.path() / c.name);
    trust({fake->certificates().authority, bridge->certificates().authority});
    for (const auto& [path, reply] : c.replies) bridge->answer(path, reply.status, reply.body);

    const VastReadiness verdict = VastReadiness::verifyBridge(kTunnelURL, c.key, bridgeFetch(), now());
    if (c.reason == VastReadiness::readySentence)
      EXPECT_EQ(verdict, VastReadiness::makeReady(kTunnelURL, clock));
    else
      EXPECT_EQ(verdict, VastReadiness::notReady(c.reason, clock));

    std::vector<std::string> paths;
    for (const TunnelBridge::Seen& seen : bridge->seen()) {
      paths.push_back(seen.path);
      EXPECT_EQ(seen.headers.at("Content-Type"), "application/json");
      // The key travels in its own header only, and not to the health check.
      for (const auto& [name, value] : seen.headers) {
        if (name == "X-API-Key") continue;
        EXPECT_EQ(value.find(kKey), std::string::npos) << name;
      }
      EXPECT_EQ(seen.path.find(kKey), std::string::npos);
      if (seen.path == "/health")
        EXPECT_EQ(seen.headers.count("X-API-Key"), 0u);
      else
        EXPECT_EQ(seen.headers.at("X-API-Key"), c.key);
    }
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(verdict.reason.find(kKey), std::string::npos);
  }
}

TEST_F(VastReadinessCheck, UnverifiedBridgesAndBadAddressesAreNotReady) {
  bridge->answer("/health", 200, kHealthy);
  const std::size_t before = bridge->seen().size();
  EXPECT_EQ(VastReadiness::verifyBridge("", kKey, bridgeFetch(), now()),
            VastReadiness::notReady("Invalid bridge address", clock));
  EXPECT_EQ(bridge->seen().size(), before);

  // The bridge's certificate was signed by an authority this computer does not trust.
  trust({fake->certificates().authority});
  const VastReadiness verdict = VastReadiness::verifyBridge(kTunnelURL, kKey, bridgeFetch(), now());
  EXPECT_FALSE(verdict.ready);
  EXPECT_FALSE(verdict.url);
  EXPECT_TRUE(verdict.reason.starts_with("Bridge unreachable: ")) << verdict.reason;
  EXPECT_GT(verdict.reason.size(), std::string("Bridge unreachable: ").size());
  EXPECT_TRUE(bridge->seen().empty());
}

class VastReadinessRecord : public RentedServerTest {
 protected:
  VastRental record(std::int64_t instance, std::optional<double> hours, std::optional<double> created) const {
    VastRental made;
    made.id = "vellumbright-mac-r" + std::to_string(instance);
    made.instanceID = instance;
    made.message = "Rented.";
    made.createdAt = created;
    made.readinessIdleHours = hours;
    return made;
  }
};

TEST_F(VastReadinessRecord, TheFirstReadyMomentIsKeptWithItsDeadline) {
  struct Case {
    std::string name;
    std::optional<double> hours;
    std::optional<double> created;
    double at;
    std::optional<double> deadline;
    std::optional<bool> within;
  };
  const double created = clock - 7200;
  const std::vector<Case> cases = {
      {"exactly at the deadline", 2.0, created, clock, created + 7200, false},
      {"one second before", 2.0, created, clock - 1, created + 7200, true},
      {"no limit", 0.0, created, clock, std::nullopt, true},
      {"before its creation", 2.0, created, created - 1, created + 7200, false},
      {"no creation time", 2.0, std::nullopt, clock, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VastRental first = record(7, c.hours, c.created);
    first.readinessDeadlineAt = 12345;  // an older value: cleared by a zero limit, else replaced
    if (!c.created) first.readinessDeadlineAt.reset();
    VastRental other = record(8, 1.0, created);
    VastRental later = record(7, 5.0, created);
    later.id = "vellumbright-mac-later";
    manager->saveRentals({other, first, later});
    VastInstance server = instance(7);
    server.machineID = 77;

    manager->recordReadiness(server, c.at);
    const std::vector<VastRental> journal = manager->rentals();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0], other);
    EXPECT_EQ(journal[2], later);
    EXPECT_EQ(journal[1].readyAt, c.at);
    EXPECT_EQ(journal[1].machineID, 77);
    EXPECT_EQ(journal[1].readinessDeadlineAt, c.deadline);
    EXPECT_EQ(journal[1].readyWithinIdleDeadline, c.within);

    // Readiness is recorded once: a later ready verdict writes nothing.
    const std::string text = readFile(journalFile());
    clock += 60;
    manager->recordReadiness(server, clock);
    EXPECT_EQ(readFile(journalFile()), text);
    clock -= 60;
  }

  // A server without a rental record: nothing is written.
  const std::string text = readFile(journalFile());
  manager->recordReadiness(instance(9), clock);
  EXPECT_EQ(readFile(journalFile()), text);
}

}  // namespace
}  // namespace vb::test
