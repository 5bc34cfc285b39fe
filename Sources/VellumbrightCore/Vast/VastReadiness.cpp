// The readiness of a rented server's bridge, checked through its HTTPS tunnel, and the first
// moment of readiness written to the rental journal.
#include "VellumbrightCore/Vast/VastReadiness.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

std::string escaped(const std::string& domain) {
  std::string text;
  for (char c : domain) {
    if (c == '.') text += '\\';
    text += c;
  }
  return text;
}

// Whether `body` is a JSON object whose `member` is exactly `value`.
bool holds(const std::string& body, const char* member, const nlohmann::json& value) {
  try {
    const nlohmann::json reply = nlohmann::json::parse(body);
    if (!reply.is_object()) return false;
    const auto found = reply.find(member);
    return found != reply.end() && found->type() == value.type() && *found == value;
  } catch (const nlohmann::json::parse_error&) {
    return false;
  }
}

}  // namespace

VastReadiness VastReadiness::makeReady(const std::string& url, double at) {
  return VastReadiness{true, url, readySentence, at};
}

VastReadiness VastReadiness::notReady(const std::string& reason, double at) {
  return VastReadiness{false, std::nullopt, reason, at};
}

bool VastReadiness::matchesTunnel(const std::string& url) {
  std::string domain;
  try {
    domain = NativeVast::tunnelDomain();
  } catch (const std::exception&) {
    return false;
  }
  const platform::Regex pattern("^https://[a-z0-9-]+\\." + escaped(domain) + "$");
  return pattern.search(url);
}

VastReadiness::Precheck VastReadiness::precheck(const VastInstance& instance,
                                                const std::optional<VastInspection>& inspection,
                                                const platform::NowFunction& now) {
  const std::string& status = instance.status;
  const auto blocked = [&](const std::string& reason) { return Precheck{std::nullopt, notReady(reason, now())}; };
  if (status == "stopped" || status == "exited") return blocked("Stopped in Vast");
  if (status == "loading" || status == "created" || status == "starting" || status == "scheduling")
    return blocked("Starting in Vast (" + status + ")");
  if (status != "running") return blocked("Vast reports " + status);
  if (!inspection) return blocked("Connecting to the server…");
  if (inspection->failed) return blocked("Setup failed. Review the setup output.");
  if (inspection->started == false) return blocked("Bridge not set up");
  if (!inspection->ready) return blocked("Setup in progress");
  if (inspection->url && matchesTunnel(*inspection->url)) return Precheck{inspection->url, std::nullopt};
  return blocked("Waiting for the HTTPS tunnel");
}

VastReadiness VastReadiness::verifyBridge(const std::string& url, const std::string& key, const Fetch& fetch,
                                          const platform::NowFunction& now) {
  if (url.empty() || !platform::Url::parse(url)) return notReady("Invalid bridge address", now());
  const std::string base = url.back() == '/' ? url : url + "/";
  const auto request = [&](const char* path, bool keyed) {
    platform::HttpRequest made;
    made.method = "GET";
    made.url = base + path;
    made.timeout = requestLimit;
    made.headers = {{"Content-Type", "application/json"}};
    // The key travels only in its header, never in an address or a verdict.
    if (keyed) made.headers.emplace_back("X-API-Key", key);
    return made;
  };
  // A failed exchange is a verdict, never a failure of the check.
  std::pair<std::string, long> reply;
  const auto ask = [&](const char* path, bool keyed) -> std::optional<VastReadiness> {
    try {
      reply = fetch(request(path, keyed));
      return std::nullopt;
    } catch (const std::exception& failure) {
      return notReady(std::string("Bridge unreachable: ") + failure.what(), now());
    }
  };

  if (auto unreachable = ask("health", false)) return *unreachable;
  if (reply.second != 200 || !holds(reply.first, "ok", true) || !holds(reply.first, "comfyui", "ok"))
    return notReady("Bridge unhealthy (HTTP " + std::to_string(reply.second) +
                        "); waiting for ComfyUI and the workflow API",
                    now());
  if (key.empty()) return notReady("No saved bridge key for this server", now());

  if (auto unreachable = ask("v1/readiness", true)) return *unreachable;
  switch (reply.second) {
    case 200:
      return holds(reply.first, "ok", true) ? makeReady(url, now()) : notReady("Bridge is not ready yet", now());
    case 401:
    case 403:
      return notReady("Bridge rejected the saved key", now());
    case 503:
      return notReady("Bridge is up; waiting for ComfyUI", now());
    case 404:
      break;
    default:
      return notReady("Bridge readiness check failed (HTTP " + std::to_string(reply.second) + ")", now());
  }

  // Bridges without the readiness route: a job that never exists is not found by a working job
  // interface that accepts the key.
  if (auto unreachable = ask("v1/jobs/vellumbright-readiness", true)) return *unreachable;
  if (reply.second == 404) return makeReady(url, now());
  if (reply.second == 401 || reply.second == 403) return notReady("Bridge rejected the saved key", now());
  return notReady("Bridge readiness check failed (HTTP " + std::to_string(reply.second) + ")", now());
}

void NativeVast::recordReadiness(const VastInstance& instance, double at) {
  // Held from the read to the write: no other writer of the journal comes in between.
  auto turn = enter();
  std::vector<VastRental> journal = rentals();
  VastRental* record = nullptr;
  for (VastRental& rental : journal)
    if (rental.instanceID && *rental.instanceID == instance.id) {
      record = &rental;
      break;
    }
  if (!record || record->readyAt) return;
  if (!record->machineID) record->machineID = instance.machineID;
  record->readyAt = at;
  if (record->createdAt && record->readinessIdleHours) {
    const double created = *record->createdAt;
    const double hours = *record->readinessIdleHours;
    if (hours != 0)
      record->readinessDeadlineAt = created + hours * 3600;
    else
      record->readinessDeadlineAt.reset();
    record->readyWithinIdleDeadline =
        at >= created && (!record->readinessDeadlineAt || at < *record->readinessDeadlineAt);
  }
  saveRentals(journal);
}

}  // namespace vb
