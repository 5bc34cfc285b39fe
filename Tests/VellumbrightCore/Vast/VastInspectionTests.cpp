// Inspecting a rented server's setup over SSH: the inspect script's report as the server gives
// it, redacted, and the per-instance cache in setup-status.json.
#include <gtest/gtest.h>

#include "Platform/UserDefaults.hpp"
#include "RentedServer.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb::test {
namespace {

class ServerInspectionTest : public RentedServerTest {
 protected:
  void SetUp() override {
    RentedServerTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(manager->root());
    writeFile(manager->root() / "id_ed25519", "private");
    writeFile(manager->root() / "id_ed25519.pub", "ssh-ed25519 AAAAbody vellumbright\n");
    std::filesystem::create_directories(server.at("/workspace/vellumbright-api"));
  }

  VastInspection inspect(std::int64_t id = 7) {
    return manager->inspect(instance(id), false, false, std::vector{instance(7)});
  }
  nlohmann::json cache() const { return nlohmann::json::parse(readFile(manager->root() / "setup-status.json")); }
  std::string everythingUnder(const std::filesystem::path& folder) const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) all += readFile(entry.path());
    return all;
  }
};

TEST_F(ServerInspectionTest, TheScriptReportsMarkersHealthQueueTunnelAndLogs) {
  const std::filesystem::path bridge = server.at("/workspace/vellumbright-api");
  writeFile(bridge / "started", "");
  writeFile(bridge / "ready", "");
  writeFile(bridge / "setup.log", "Waiting...\nSetup complete.\n");
  writeFile(server.at("/var/log/vellumbright-tunnel.log"),
            "INF |  https://first-try.trycloudflare.com  |\n"
            "INF not ours: https://x.trycloudflare.com.example.net\n"
            "INF |  https://calm-river-42.trycloudflare.com  |\n");
  writeFile(server.root.path() / "supervisor-tail.txt", "bridge listening on 18500\n");

  const VastInspection inspection = inspect();
  VastInspection expected;
  expected.ready = true;
  expected.started = true;
  expected.healthy = true;
  expected.failed = false;
  expected.url = "https://calm-river-42.trycloudflare.com";
  expected.log = "Waiting...\nSetup complete.\n";
  expected.debugLog = "bridge listening on 18500\n";
  expected.debugSource = "supervisor: tesselgate";
  expected.queueBusy = true;
  EXPECT_EQ(inspection, expected);
  EXPECT_EQ(cache(), (nlohmann::json{{"7", expected}}));
  EXPECT_EQ(manager->cachedInspections(), (std::map<std::int64_t, VastInspection>{{7, expected}}));
  EXPECT_EQ(modeOf(manager->root() / "setup-status.json"), 0600u);
}

TEST_F(ServerInspectionTest, TheBridgeLogComesFromTheFirstFileWithText) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // server path, text
    std::string log;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, "", "supervisor: tesselgate"},
      {"the portal's log", {{"/var/log/portal/tesselgate.log", "portal line\n"}, {"/var/log/tesselgate.log", "other\n"}},
       "portal line\n", "/var/log/portal/tesselgate.log"},
      {"an empty file is passed over but named", {{"/var/log/tesselgate.log", ""}}, "", "/var/log/tesselgate.log"},
      {"the bridge folder's debug log", {{"/var/log/tesselgate.log", ""}, {"/workspace/vellumbright-api/debug.log", "debug line"}},
       "debug line", "/workspace/vellumbright-api/debug.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/var/log/portal/tesselgate.log", "/var/log/tesselgate.log", "/workspace/vellumbright-api/debug.log"})
      std::filesystem::remove(server.at(path));
    for (const auto& [path, text] : c.files) writeFile(server.at(path), text);
    const VastInspection inspection = inspect();
    EXPECT_EQ(inspection.debugLog, c.log);
    EXPECT_EQ(inspection.debugSource, c.source == "supervisor: tesselgate" ? c.source : server.at(c.source).string());
  }
}

TEST_F(ServerInspectionTest, OnlyTheLastLineCountsAndNullsAreLeftOut) {
  struct Case {
    std::string name;
    std::string output;  // what the server prints
    std::string failure;
    std::optional<VastInspection> expected;
  };
  VastInspection plain;
  plain.started = true;
  plain.healthy = false;
  plain.log = "line";
  plain.debugLog = "";
  plain.debugSource = "supervisor: tesselgate";
  const std::string line =
      R"({"queueBusy": null, "ready": false, "started": true, "healthy": false, "failed": false, "url": null, "log": "line", "debugLog": "", "debugSource": "supervisor: tesselgate"})";
  const std::vector<Case> cases = {
      {"ssh's warning comes first",
       "Warning: Permanently added '[127.0.0.1]:22022' (ED25519) to the list of known hosts.\n" + line + "\n", "", plain},
      {"blank lines after the report", line + "\n\n\n", "", plain},
      {"no output", "", "The server returned no setup status.", std::nullopt},
      {"only line breaks", "\n\n", "The server returned no setup status.", std::nullopt},
      {"a report without its log", R"({"ready": true, "failed": false})", "Can't read the setup status: \"log\" is missing.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(manager->root() / "setup-status.json");
    const std::string output = c.output;
    server.setAnswer([output](const RentedServer::SSHRun& run) -> std::optional<std::string> {
      if (run.command == "true") return std::nullopt;
      return "printf '%s' " + shellQuoted(output);
    });
    std::optional<VastInspection> got;
    EXPECT_EQ(failureMessage([&] { got = inspect(); }), c.failure.empty() ? "(no failure)" : c.failure);
    EXPECT_EQ(got, c.expected);
    if (c.expected) {
      const nlohmann::json entry = cache().at("7");
      EXPECT_FALSE(entry.contains("queueBusy"));
      EXPECT_FALSE(entry.contains("url"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(manager->root() / "setup-status.json"));
    }
  }
}

TEST_F(ServerInspectionTest, SecretsInTheLogsAreRedactedInTheResultAndTheCache) {
  const std::filesystem::path bridge = server.at("/workspace/vellumbright-api");
  writeFile(bridge / "setup.log", "Starting\nAPI key: sk-live-1\nTESSELGATE_API_KEY=" + std::string(48, 'c') + "\n");
  writeFile(bridge / "debug.log", "authorization: Bearer sk-live-1\n");
  // The queue can't be read and no tunnel has started.
  server.setQueue(500, "{}");

  const VastInspection inspection = inspect();
  EXPECT_EQ(inspection.log, "Starting\nAPI key: [redacted]\nTESSELGATE_API_KEY=[redacted]\n");
  EXPECT_EQ(inspection.debugLog, "authorization: Bearer [redacted]\n");
  EXPECT_FALSE(inspection.queueBusy);
  EXPECT_FALSE(inspection.url);
  const nlohmann::json entry = cache().at("7");
  EXPECT_EQ(entry.at("log"), inspection.log);
  EXPECT_FALSE(entry.contains("queueBusy"));
  EXPECT_FALSE(entry.contains("url"));
  EXPECT_EQ(everythingUnder(manager->root()).find("sk-live-1"), std::string::npos);
}

TEST_F(ServerInspectionTest, RefusalsRunNothingAndLeaveTheFlagsAlone) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool exclusive;
    std::vector<VastInstance> inventory;
    std::string failure;
    bool setupBusyAfter;
  };
  const std::vector<Case> cases = {
      {"missing from the inventory", [] {}, false, {instance(8)}, "Instance is no longer present.", false},
      {"missing, exclusively", [] {}, true, {instance(8)}, "Instance is no longer present.", false},
      {"exclusive while busy", [&] { VastTestAccess::busy(*manager) = true; }, true, {instance(7)},
       "Another Vast operation is running.", false},
      {"exclusive while another setup runs", [&] { VastTestAccess::setupBusy(*manager) = true; }, true,
       {instance(7)}, "Another Vast operation is running.", true},
      {"a deleted instance", [&] { VastTestAccess::forgotten(*manager).insert(7); }, false, {instance(7)},
       "Instance 7 was deleted.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VastTestAccess::busy(*manager) = false;
    VastTestAccess::setupBusy(*manager) = false;
    VastTestAccess::forgotten(*manager).clear();
    c.arrange();
    const std::size_t requests = fake->log().size();
    EXPECT_EQ(failureMessage([&] { manager->inspect(instance(7), true, c.exclusive, c.inventory); }), c.failure);
    EXPECT_TRUE(server.recordedCalls().empty());
    EXPECT_EQ(fake->log().size(), requests);
    EXPECT_EQ(VastTestAccess::setupBusy(*manager), c.setupBusyAfter);
  }
}

TEST_F(ServerInspectionTest, TheCacheKeepsOtherServersDropsDeletedOnesAndAFailedReadWritesNothing) {
  writeFile(manager->root() / "setup-status.json",
            R"({"3":{"ready":true,"failed":false,"log":"three"},"5":{"ready":false,"failed":true,"log":"five"}})");
  VastTestAccess::forgotten(*manager).insert(5);
  inspect();
  const nlohmann::json kept = cache();
  EXPECT_TRUE(kept.contains("3"));
  EXPECT_FALSE(kept.contains("5"));
  EXPECT_TRUE(kept.contains("7"));

  writeFile(manager->root() / "setup-status.json", "{not json");
  const std::string failure = failureMessage([&] { inspect(); });
  EXPECT_EQ(failure.rfind("Can't read the setup status cache: ", 0), 0u) << failure;
  EXPECT_EQ(readFile(manager->root() / "setup-status.json"), "{not json");
  EXPECT_EQ(failureMessage([&] { manager->cachedInspections(); }), failure);
}

TEST_F(ServerInspectionTest, TheTunnelDomainIsASettingAndOnlyADomainName) {
  struct Case {
    std::optional<std::string> setting;
    std::string failure;
    std::optional<std::string> url;
  };
  writeFile(server.at("/var/log/vellumbright-tunnel.log"),
            "https://calm-river.trycloudflare.com\nhttps://tunnel-one.tunnels.example.org\n");
  const std::vector<Case> cases = {
      {std::nullopt, "", "https://calm-river.trycloudflare.com"},
      {"tunnels.example.org", "", "https://tunnel-one.tunnels.example.org"},
      {"x'; rm -rf /; '", "The quick-tunnel domain setting is not a domain name.", std::nullopt},
      {"example", "The quick-tunnel domain setting is not a domain name.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(default)"));
    if (c.setting) platform::UserDefaults::standard().set(NativeVast::tunnelDomainKey, *c.setting);
    std::optional<VastInspection> got;
    EXPECT_EQ(failureMessage([&] { got = inspect(); }), c.failure.empty() ? "(no failure)" : c.failure);
    platform::UserDefaults::standard().remove(NativeVast::tunnelDomainKey);
    if (got) {
      EXPECT_EQ(got->url, c.url);
    }
  }
}

}  // namespace
}  // namespace vb::test
