#pragma once
// A rented server's setup state as its inspect script reports it over SSH, and the JSON form
// kept per instance in setup-status.json. The inspection itself is NativeVast::inspect.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vb {

struct VastInspection {
  bool ready = false;                      // setup finished
  std::optional<bool> started;             // setup was launched
  std::optional<bool> healthy;             // the bridge answers its health check
  bool failed = false;                     // a setup step failed
  std::optional<std::string> url;          // the quick tunnel's public address
  std::string log;                         // the end of the setup log, redacted
  std::optional<std::string> debugLog;     // the end of the bridge's own log, redacted
  std::optional<std::string> debugSource;  // where `debugLog` came from
  std::optional<bool> queueBusy;           // ComfyUI has work queued; none when unknown

  bool operator==(const VastInspection&) const = default;
};

// Members named as the fields; absent optionals are left out, and null reads as absent. Reading
// fails with "Can't read the setup status: ..." when `ready`, `failed` or `log` is missing or a
// member has the wrong type.
void to_json(nlohmann::json& json, const VastInspection& inspection);
void from_json(const nlohmann::json& json, VastInspection& inspection);

}  // namespace vb
