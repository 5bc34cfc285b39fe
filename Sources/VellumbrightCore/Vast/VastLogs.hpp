#pragma once
// A rented server's provider log as kept in instance-logs.json, and the outcome of one periodic
// check of a server. The operations are NativeVast::observe and NativeVast::instanceLogs.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/Vast/VastInspection.hpp"
#include "VellumbrightCore/Vast/VastInventory.hpp"

namespace vb {

struct VastInstanceLog {
  std::string text;  // the log's tail, as NativeVast::logTail gives it
  // Seconds since 1970 in memory; the cache writes seconds since 2001-01-01 00:00:00 UTC.
  double checkedAt = 0;

  bool operator==(const VastInstanceLog&) const = default;
};

// Held in memory only: every failure of a check is a text here, never an error.
struct VastObservation {
  VastInstance instance;
  std::optional<VastInspection> inspection;
  std::optional<std::string> inspectionError;
  std::optional<VastInstanceLog> log;
  std::optional<std::string> logError;

  VastObservation() = default;
  explicit VastObservation(VastInstance observed) : instance(std::move(observed)) {}
};

// Reading fails with "Can't read the server log: ..." when a member is missing or of the wrong type.
void to_json(nlohmann::json& json, const VastInstanceLog& log);
void from_json(const nlohmann::json& json, VastInstanceLog& log);

}  // namespace vb
