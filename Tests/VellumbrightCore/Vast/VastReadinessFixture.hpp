#pragma once
// A manager with a rented server played on this computer, Vast over loopback TLS, and the
// server's bridge behind its HTTPS tunnel; the tunnel domain setting names the test domain.
#include <memory>

#include "Platform/UserDefaults.hpp"
#include "RentedServer.hpp"
#include "TunnelBridge.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"
#include "VellumbrightCore/Vast/VastReadiness.hpp"

namespace vb::test {

class VastTunnelTest : public RentedServerTest {
 protected:
  void SetUp() override {
    RentedServerTest::SetUp();
    if (IsSkipped()) return;
    platform::UserDefaults::standard().set(NativeVast::tunnelDomainKey, kTunnelDomain);
    bridge = std::make_unique<TunnelBridge>(bridgeTLS.path());
    trust({fake->certificates().authority, bridge->certificates().authority});
  }
  void TearDown() override {
    bridge.reset();
    platform::UserDefaults::standard().remove(NativeVast::tunnelDomainKey);
    RentedServerTest::TearDown();
  }

  // Only these authorities are trusted besides the system's.
  void trust(const std::vector<std::filesystem::path>& authorities) {
    platform::Http::setExtraTrustedCAFile(authorityBundle(bridgeTLS.path() / "bundle.pem", authorities));
  }

  // The studio's transport for the check: one exchange, certificates and host verified.
  static VastReadiness::Fetch bridgeFetch() {
    return [](const platform::HttpRequest& request) { return NativeBridge::fetch(request); };
  }
  platform::NowFunction now() {
    return [this] { return clock; };
  }

  TempDir bridgeTLS;
  std::unique_ptr<TunnelBridge> bridge;
};

}  // namespace vb::test
