#pragma once
// One GPU server rental as the rental journal keeps it, and its JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vb {

// Instants are seconds since 1970 in memory; the journal writes them as seconds since
// 2001-01-01 00:00:00 UTC, the form its older files already hold.
struct VastRental {
  std::string id;
  std::optional<std::int64_t> instanceID;
  std::string message;
  std::optional<bool> resolved;
  std::optional<std::int64_t> machineID;
  std::optional<double> createdAt;
  std::optional<double> readyAt;
  std::optional<double> readinessIdleHours;
  std::optional<bool> readyWithinIdleDeadline;
  std::optional<double> readinessDeadlineAt;
  std::optional<double> lastBusyAt;
  std::optional<double> shutdownAt;
  std::optional<std::string> idleMessage;
  std::optional<double> destroyRequestedAt;
  std::optional<double> destroyedAt;
  std::optional<std::string> group;
  std::optional<int> maxJobs;
  std::optional<double> hourly;

  bool operator==(const VastRental&) const = default;

  // Seconds between 1970-01-01 and 2001-01-01, both UTC.
  static constexpr double referenceDateOffset = 978307200;
};

// Absent fields are left out. Reading fails with "Can't read the rental record: ..." on a
// missing `id` or `message` or a value of the wrong type; a null optional reads as absent.
void to_json(nlohmann::json& json, const VastRental& rental);
void from_json(const nlohmann::json& json, VastRental& rental);

// The journal file's text: one compact JSON array in journal order. `rentalsFromJSON` fails as a
// whole, with "Can't read the ...", when the text or any record does not decode.
std::string rentalsJSON(const std::vector<VastRental>& rentals);
std::vector<VastRental> rentalsFromJSON(const std::string& text);

}  // namespace vb
