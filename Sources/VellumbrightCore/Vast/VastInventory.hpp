#pragma once
// One instance of the Vast account as the inventory reads it, and one address where its SSH
// port answers. The reading itself is NativeVast::instances.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vb {

struct VastEndpoint {
  std::string host;
  int port = 0;  // 1 to 65535

  bool operator==(const VastEndpoint&) const = default;
};

struct VastInstance {
  std::int64_t id = 0;
  std::string label;
  std::string gpu;
  std::string status;                    // Vast's actual state: "running", "stopped", ...
  std::optional<double> hourly;          // total US dollars an hour
  std::vector<VastEndpoint> endpoints;
  std::optional<std::int64_t> machineID;

  bool operator==(const VastInstance&) const = default;
};

// Members named as the fields; `hourly` and `machineID` left out when absent. Reading fails with
// "Can't read the ..." when a required member is missing or of the wrong type.
void to_json(nlohmann::json& json, const VastEndpoint& endpoint);
void from_json(const nlohmann::json& json, VastEndpoint& endpoint);
void to_json(nlohmann::json& json, const VastInstance& instance);
void from_json(const nlohmann::json& json, VastInstance& instance);

}  // namespace vb
