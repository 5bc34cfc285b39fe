#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

using nlohmann::json;
using vb::test::FakeBridge;
using vb::test::FakeBridgeReply;

TEST(RemoteCancellation, SaysWhatCameOfEachKindOfTarget) {
  vb::test::ChapterLibrary library;
  FakeBridge bridge("secret");
  bridge.script("DELETE", "/jobs/ok", FakeBridgeReply::with(200, "{}"));
  bridge.script("DELETE", "/jobs/refused", FakeBridgeReply::with(400, R"({"detail":"running"})"));
  const vb::NativeRenderTransport transport({}, {}, [](const std::string& account) -> std::optional<std::string> {
    if (account == "render-server-b") return "secret";
    if (account == "render-server-broken") throw vb::NativeFailure("The keyring is locked.");
    return std::nullopt;
  });

  vb::NativeRenderConfiguration configuration;
  auto add = [&](const std::string& id, const std::string& address) {
    vb::NativeRenderServer server;
    server.id = id;
    server.address = address;
    configuration.servers.push_back(server);
  };
  add("b", "http://" + bridge.address() + "/");  // a base address ending in "/"
  add("unkeyed", bridge.address());
  add("broken", bridge.address());
  add("badaddress", "http://h/x");
  configuration.heygenEnabled = true;
  configuration.dezeZerivEnabled = true;
  configuration.higgsfieldEnabled = true;
  configuration.falRenderEnabled = true;

  struct Case {
    json job;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{{"serverID", "b"}}, "unconfirmed: original server or remote job ID unavailable"},
      {{{"serverID", "b"}, {"promptId", 5}}, "unconfirmed: original server or remote job ID unavailable"},
      {{{"promptId", "ok"}}, "unconfirmed: original server or remote job ID unavailable"},
      {{{"serverID", "removed"}, {"promptId", "ok"}}, "unconfirmed: original server or remote job ID unavailable"},
      {{{"serverID", "heygen"}, {"promptId", "v"}},
       "unconfirmed: HeyGen can’t cancel a video once it is submitted; it is not downloaded"},
      {{{"serverID", "dezezeriv"}, {"promptId", "v"}},
       "unconfirmed: DezeZeriv can’t cancel a render once it has started; it is not downloaded"},
      {{{"serverID", "higgsfield"}, {"promptId", "v"}}, "unconfirmed: Higgsfield cancellation is not built yet."},
      {{{"serverID", "fal"}, {"promptId", "v"}}, "unconfirmed: fal cancellation is not built yet."},
      {{{"serverID", "b"}, {"promptId", "ok"}}, "cancellation requested"},
      {{{"serverID", "b"}, {"promptId", "refused"}}, "unconfirmed: HTTP 400"},
      {{{"serverID", "b"}, {"promptId", "gone"}}, "unconfirmed: HTTP 404"},
      {{{"serverID", "unkeyed"}, {"promptId", "ok"}}, "unconfirmed: HTTP 401"},
      {{{"serverID", "broken"}, {"promptId", "ok"}}, "unconfirmed: The keyring is locked."},
      {{{"serverID", "badaddress"}, {"promptId", "ok"}},
       "unconfirmed: Enter an IP or hostname with a port, or an HTTP/HTTPS base URL without a path, query or "
       "credentials."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.dump());
    EXPECT_EQ(vb::deleteRemote(*library.engine, c.job, configuration, transport), c.outcome);
  }

  const auto log = bridge.log();
  ASSERT_EQ(log.size(), 4u) << "only the bridge cases with a server, an id and a key lookup send";
  EXPECT_EQ(log[0].target, "/jobs/ok") << "one slash before jobs";
  EXPECT_EQ(log[0].apiKey, "secret");
  EXPECT_EQ(log[0].contentType, "application/json");
  EXPECT_EQ(log[3].apiKey, std::nullopt);
}

TEST(RemoteCancellation, ATransportFailureIsDescribed) {
  vb::test::ChapterLibrary library;
  vb::NativeRenderConfiguration configuration;
  vb::NativeRenderServer server;
  server.id = "b";
  server.address = "127.0.0.1:9";
  configuration.servers = {server};
  const vb::NativeRenderTransport transport(
      [](const vb::platform::HttpRequest&, std::stop_token) -> std::pair<std::string, long> {
        throw vb::platform::HttpTransportError("The request to 127.0.0.1 failed: Connection refused.");
      },
      {}, [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_EQ(vb::deleteRemote(*library.engine, {{"serverID", "b"}, {"promptId", "p"}}, configuration, transport),
            "unconfirmed: The request to 127.0.0.1 failed: Connection refused.");
}

}  // namespace
