#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

using nlohmann::json;
using vb::test::FakeBridge;
using vb::test::FakeBridgeReply;

// Serves both as a record of a request that came in and as the expectation it is compared with. An
// empty optional means the header was absent, which is different from an empty value.
struct Arrival {
  std::string method;
  std::string target;  // as sent, escapes kept
  std::optional<std::string> authorization;
  std::optional<std::string> apiKey;
  // Records only whether the header was there, since a provider cancel must not have one.
  bool contentType = false;
  std::string body;
};

// Leaves body, apiKey and contentType at their defaults, which is what a cancel without body or
// bridge key looks like.
Arrival arrival(std::string method, std::string target, std::optional<std::string> authorization = std::nullopt) {
  Arrival expected;
  expected.method = std::move(method);
  expected.target = std::move(target);
  expected.authorization = std::move(authorization);
  return expected;
}

// Higgsfield and fal on one loopback server: a cancel answers with the status its path names
// ("/started/" 400, "/gone/" 404, anything else 202).
class ProviderStandIn {
 public:
  ProviderStandIn() {
    auto answer = [this](const httplib::Request& request, httplib::Response& response) {
      {
        // Requests are handled on the server's side while the test thread reads the list, so both
        // go through the mutex.
        std::lock_guard lock(mutex_);
        Arrival seen = arrival(request.method, request.target);
        seen.contentType = request.has_header("Content-Type");
        seen.body = request.body;
        if (request.has_header("Authorization")) seen.authorization = request.get_header_value("Authorization");
        arrivals_.push_back(seen);
      }
      // The slashes on both sides make it match a whole path segment: a job called "started" gives
      // /requests/started/cancel and so 400.
      response.status = request.target.find("/started/") != std::string::npos ? 400
                        : request.target.find("/gone/") != std::string::npos  ? 404
                                                                               : 202;
    };
    // Only POST and PUT are answered, as these are the methods the two providers' cancels use; a
    // DELETE belongs to the bridge. The handlers are in place before the server starts.
    server_.server().Post(".*", answer);
    server_.server().Put(".*", answer);
    server_.start();
    vb::NativeHiggsfield::base.set(server_.base());
    // This base ends in a slash and the one above doesn't, yet the expected targets have a single
    // slash in both cases.
    vb::NativeFal::base.set(server_.base() + "/");
  }
  ~ProviderStandIn() {
    // The bases are static and outlive this object, so they are reset to keep other tests from
    // being sent to a server that is gone.
    vb::NativeHiggsfield::base.set(std::nullopt);
    vb::NativeFal::base.set(std::nullopt);
  }
  std::string base() const { return server_.base(); }
  std::vector<Arrival> arrivals() {
    // The copy is made under the lock, so the caller can go through it while more requests arrive.
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  vb::test::LoopbackHttpServer server_;
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
};

// A loopback port nothing listens on.
int closedPort() {
  // The port in the zeroed address is 0, so the system picks a free one at bind and getsockname
  // reads it back. The socket never listens and is closed at once, so connecting to the port is
  // refused.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(listener);
  return ntohs(address.sin_port);
}

TEST(RemoteCancellation, StopsAJobAtEachKindOfTargetOnceAndSaysWhatCameOfIt) {
  vb::test::ChapterLibrary library;
  FakeBridge bridge;  // keeps no key: none is stored for it either
  // The job "gone" is deliberately left unscripted; its case expects the bridge's own 404.
  bridge.script("DELETE", "/jobs/abc", FakeBridgeReply::with(204));
  bridge.script("DELETE", "/jobs/refused", FakeBridgeReply::with(400, R"({"detail":"running"})"));
  ProviderStandIn providers;
  const std::string down = "127.0.0.1:" + std::to_string(closedPort());

  // The key lookup below captures this by reference, so each case can change the fal key without
  // building a new transport.
  std::optional<std::string> falKey;
  std::vector<vb::platform::HttpRequest> sent;
  const vb::NativeRenderTransport transport(
      [&](const vb::platform::HttpRequest& request, std::stop_token stop) {
        // Recorded before sending, so an attempt that reaches no server still counts. That is how
        // a refused cancel is told apart from a failed one.
        sent.push_back(request);
        return vb::NativeBridge::fetch(request, stop);
      },
      {},
      [&](const std::string& account) -> std::optional<std::string> {
        if (account == "higgsfield") return "id:secret";
        if (account == "fal") return falKey;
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
  add("down", down);
  // Every provider named in the cases is switched on, so the cases differ only in the job and the
  // fal key.
  configuration.heygenEnabled = true;
  configuration.dezeZerivEnabled = true;
  configuration.higgsfieldEnabled = true;
  configuration.falRenderEnabled = true;

  const json seedance = {{"model", "fal/seedance-2.0"}};
  struct Case {
    json job;
    std::optional<std::string> falKey;
    std::string outcome;
    // Empty both when the request is refused before sending and when nothing answers; the flag
    // below tells the two apart.
    std::optional<Arrival> arrival;  // the one request that reaches a server, if any
    bool attempted = false;          // a request went out even though nothing answered
  };
  // Shared by four situations: no remote id, an id that is a number instead of a string, no server
  // id, and a server that is no longer configured.
  const std::string unavailable = "unconfirmed: original server or remote job ID unavailable";
  // A 400 means "already started" for Higgsfield and fal but is reported as a plain HTTP 400 for
  // the bridge. The id "../x" goes out as %2E%2E%2Fx, so it stays one path segment and can't
  // change the address. For fal, a saved cancelURL is used even without a plan, and a relative one
  // is resolved against the base. One on another host is refused with nothing sent, although the
  // plan's model would have given a usable address.
  const std::vector<Case> cases = {
      {{{"serverID", "b"}, {"promptId", "abc"}}, "k", "cancellation requested", arrival("DELETE", "/jobs/abc")},
      {{{"serverID", "b"}, {"promptId", "gone"}}, "k", "unconfirmed: HTTP 404", arrival("DELETE", "/jobs/gone")},
      {{{"serverID", "b"}, {"promptId", "refused"}}, "k", "unconfirmed: HTTP 400", arrival("DELETE", "/jobs/refused")},
      {{{"serverID", "higgsfield"}, {"promptId", "r1"}}, "k", "cancellation requested",
       arrival("POST", "/requests/r1/cancel", "Key id:secret")},
      {{{"serverID", "higgsfield"}, {"promptId", "started"}}, "k", "unconfirmed: Higgsfield had already started it",
       arrival("POST", "/requests/started/cancel", "Key id:secret")},
      {{{"serverID", "higgsfield"}, {"promptId", "gone"}}, "k", "unconfirmed: HTTP 404",
       arrival("POST", "/requests/gone/cancel", "Key id:secret")},
      {{{"serverID", "higgsfield"}, {"promptId", "../x"}}, "k", "cancellation requested",
       arrival("POST", "/requests/%2E%2E%2Fx/cancel", "Key id:secret")},
      {{{"serverID", "fal"}, {"promptId", "f1"}, {"plan", seedance}}, "fal-key", "cancellation requested",
       arrival("PUT", "/bytedance/seedance-2.0/requests/f1/cancel", "Key fal-key")},
      {{{"serverID", "fal"}, {"promptId", "started"}, {"plan", seedance}}, "fal-key",
       "unconfirmed: fal had already started it",
       arrival("PUT", "/bytedance/seedance-2.0/requests/started/cancel", "Key fal-key")},
      {{{"serverID", "fal"}, {"promptId", "f1"}, {"falRequest", {{"cancelURL", "/saved/f1/cancel"}}}}, "fal-key",
       "cancellation requested", arrival("PUT", "/saved/f1/cancel", "Key fal-key")},
      {{{"serverID", "fal"}, {"promptId", "f1"}, {"plan", seedance},
        {"falRequest", {{"cancelURL", "https://elsewhere.example/requests/f1/cancel"}}}},
       "fal-key", "unconfirmed: Invalid fal address.", std::nullopt},
      {{{"serverID", "fal"}, {"promptId", "f1"}, {"plan", {{"model", "fal/unknown"}}}}, "fal-key",
       "unconfirmed: Invalid fal address.", std::nullopt},
      {{{"serverID", "fal"}, {"promptId", "f1"}, {"plan", seedance}}, std::nullopt,
       "unconfirmed: " + vb::NativeProviderKey::missingMessage("fal", "Rendering with fal"), std::nullopt},
      {{{"serverID", "heygen"}, {"promptId", "v"}}, "k",
       "unconfirmed: HeyGen can’t cancel a video once it is submitted; it is not downloaded", std::nullopt},
      {{{"serverID", "dezezeriv"}, {"promptId", "v"}}, "k",
       "unconfirmed: DezeZeriv can’t cancel a render once it has started; it is not downloaded", std::nullopt},
      {{{"serverID", "b"}}, "k", unavailable, std::nullopt},
      {{{"serverID", "b"}, {"promptId", 5}}, "k", unavailable, std::nullopt},
      {{{"promptId", "abc"}}, "k", unavailable, std::nullopt},
      {{{"serverID", "removed"}, {"promptId", "abc"}}, "k", unavailable, std::nullopt},
      // libcurl's own words follow, with the time the attempt took.
      {{{"serverID", "down"}, {"promptId", "abc"}}, "k", "unconfirmed: The request to 127.0.0.1 failed: ", std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job.dump());
    falKey = c.falKey;
    sent.clear();
    // Both servers keep their logs over all cases, so only what is added after these marks belongs
    // to the current one.
    const auto bridgeBefore = bridge.log().size();
    const auto providersBefore = providers.arrivals().size();

    const std::string outcome = vb::deleteRemote(*library.engine, c.job, configuration, transport);
    if (c.attempted) EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    else EXPECT_EQ(outcome, c.outcome);

    std::vector<Arrival> arrived;
    const auto atBridge = bridge.log();
    for (auto request = atBridge.begin() + static_cast<std::ptrdiff_t>(bridgeBefore); request != atBridge.end(); ++request) {
      // Only method, target and key are copied for the bridge, which is why the checks on
      // authorization and body further down leave out DELETE.
      Arrival seen = arrival(request->method, request->target);
      seen.apiKey = request->apiKey;
      arrived.push_back(seen);
    }
    const auto atProviders = providers.arrivals();
    arrived.insert(arrived.end(), atProviders.begin() + static_cast<std::ptrdiff_t>(providersBefore), atProviders.end());
    // This is about what was sent and the later count about what arrived. The closed port gives 1
    // and 0, a refused address 0 and 0.
    ASSERT_EQ(sent.size(), c.arrival || c.attempted ? 1u : 0u) << "one request at most, none where refused";
    for (const auto& request : sent) EXPECT_EQ(request.timeout, 10);
    ASSERT_EQ(arrived.size(), c.arrival ? 1u : 0u);
    // Nothing arrived in these cases, so there is no first element to look at.
    if (!c.arrival) continue;
    EXPECT_EQ(arrived[0].method, c.arrival->method);
    EXPECT_EQ(arrived[0].target, c.arrival->target);
    EXPECT_EQ(arrived[0].apiKey, std::nullopt) << "no key is stored for the bridge";
    if (c.arrival->method != "DELETE") {
      EXPECT_EQ(arrived[0].authorization, c.arrival->authorization);
      EXPECT_EQ(arrived[0].body, "");
      EXPECT_FALSE(arrived[0].contentType) << "a cancel carries no body and so no content type";
    }
  }
}

// All the servers are bridges here, and what varies is the key lookup and the address. A failure
// in either has to come back as an outcome, not as an exception.
TEST(RemoteCancellation, ABridgeKeyGoesWithTheRequestAndAKeyringFailureIsDescribed) {
  vb::test::ChapterLibrary library;
  FakeBridge bridge("secret");
  bridge.script("DELETE", "/jobs/ok", FakeBridgeReply::with(200, "{}"));
  const vb::NativeRenderTransport transport({}, {}, [](const std::string& account) -> std::optional<std::string> {
    // The account name is "render-server-" followed by the server's id.
    if (account == "render-server-b") return "secret";
    if (account == "render-server-broken") throw vb::NativeFailure("The keyring is locked.");
    return std::nullopt;
  });
  vb::NativeRenderConfiguration configuration;
  // The three share one address, so any difference between their outcomes comes from the key
  // alone.
  for (const std::string id : {"b", "unkeyed", "broken"}) {
    vb::NativeRenderServer server;
    server.id = id;
    server.address = bridge.address();
    configuration.servers.push_back(server);
  }
  vb::NativeRenderServer badAddress;
  badAddress.id = "badaddress";
  // The path after the host is what makes this address unacceptable.
  badAddress.address = "http://h/x";
  configuration.servers.push_back(badAddress);

  struct Case {
    std::string server;
    std::string outcome;
  };
  // The unkeyed server gets 401 although a 200 is scripted for this path, so the bridge checks the
  // key before it uses the script.
  const std::vector<Case> cases = {
      {"b", "cancellation requested"},
      {"unkeyed", "unconfirmed: HTTP 401"},
      {"broken", "unconfirmed: The keyring is locked."},
      {"badaddress",
       "unconfirmed: Enter an IP or hostname with a port, or an HTTP/HTTPS base URL without a path, query or "
       "credentials."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(vb::deleteRemote(*library.engine, {{"serverID", c.server}, {"promptId", "ok"}}, configuration, transport),
              c.outcome);
  }
  const auto log = bridge.log();
  // Only "b" and "unkeyed" reach the bridge, in that order; the keyring failure and the bad
  // address end before anything is sent.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].apiKey, "secret");
  EXPECT_EQ(log[0].contentType, "application/json");
  // Without a stored key the header is left out altogether, not sent empty.
  EXPECT_EQ(log[1].apiKey, std::nullopt);
}

}  // namespace
