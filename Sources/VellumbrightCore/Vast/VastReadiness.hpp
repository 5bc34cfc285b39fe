#pragma once
// Whether a rented server is a usable render server at one moment: its bridge answers through
// the server's public HTTPS tunnel, with ComfyUI and the workflow API up and the saved bridge key
// accepted. Both checks fold every problem into a not-ready verdict that names it; neither fails.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Clock.hpp"
#include "Platform/Http.hpp"
#include "VellumbrightCore/Vast/VastInspection.hpp"
#include "VellumbrightCore/Vast/VastInventory.hpp"

namespace vb {

struct VastReadiness {
  bool ready = false;
  std::optional<std::string> url;  // the address checked, as given; only when ready
  std::string reason;
  double checkedAt = 0;  // seconds since 1970

  bool operator==(const VastReadiness&) const = default;

  static constexpr const char* readySentence = "Ready · in the render server list";
  // Each readiness request's limit in seconds.
  static constexpr double requestLimit = 15;

  // The two ways a verdict is made (the field `ready` takes the plain name).
  static VastReadiness makeReady(const std::string& url, double at);
  static VastReadiness notReady(const std::string& reason, double at);

  // Whether `url` is a published bridge address: "https://", one label of a-z, 0-9 and hyphens,
  // then the quick-tunnel domain setting, and nothing after it.
  static bool matchesTunnel(const std::string& url);

  struct Precheck;
  // Decides from what is known already whether asking the bridge makes sense yet. Sends nothing.
  static Precheck precheck(const VastInstance& instance, const std::optional<VastInspection>& inspection,
                           const platform::NowFunction& now = &platform::Clock::now);

  // One HTTP exchange: the body and the status of any answer; throws when no answer came.
  // NativeBridge::fetch in the studio. Callable from any thread.
  using Fetch = std::function<std::pair<std::string, long>(const platform::HttpRequest& request)>;
  // Asks the bridge at `url`: health, then readiness with `key` (empty: none saved), then the
  // job lookup for bridges without the readiness route. At most three requests.
  static VastReadiness verifyBridge(const std::string& url, const std::string& key, const Fetch& fetch,
                                    const platform::NowFunction& now = &platform::Clock::now);
};

struct VastReadiness::Precheck {
  std::optional<std::string> url;        // the tunnel to check, when nothing blocks it
  std::optional<VastReadiness> blocked;  // present exactly when `url` is absent
};

}  // namespace vb
