#pragma once
// One rentable machine offer of a Vast search, with this computer's own history of the
// machine. The search itself is NativeVast::search.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vb {

struct VastRental;

// What the rental journal says about one machine.
struct VastMachineHistory {
  std::int64_t attempts = 0;            // journal records naming the machine
  std::int64_t successes = 0;           // of those, ready within their idle deadline
  std::optional<double> readyMinutes;   // creation to readiness of the latest success

  bool operator==(const VastMachineHistory&) const = default;

  // The history of `machineID` in `rentals`; zeros when there is no id or it is below 1.
  static VastMachineHistory summarize(std::optional<std::int64_t> machineID, const std::vector<VastRental>& rentals);
};

struct VastOffer {
  std::int64_t id = 0;        // the offer's contract id
  std::string gpu;
  double hourly = 0;          // total US dollars an hour
  std::string location;       // as Vast gives it ("Texas, US"), or "Unknown"
  double quotedAt = 0;        // seconds since 1970, when this computer read the offer
  std::optional<std::int64_t> machineID;
  std::optional<std::int64_t> hostID;
  std::optional<double> reliability;  // 0 to 1
  std::optional<double> gpuRamGB;     // 1 GB = 1,000 MB
  std::optional<double> cpuRamGB;
  std::optional<double> cpuCores;
  std::optional<double> downloadMbps;
  std::optional<double> uploadMbps;
  std::optional<std::string> verification;
  std::optional<VastMachineHistory> history;

  bool operator==(const VastOffer&) const = default;
};

// Stored forms: members named as the fields, optional ones left out when absent. `quotedAt` is
// written, like every date of the manager's files, as seconds since 2001-01-01 00:00:00 UTC.
// Reading fails with "Can't read the ..." on a missing `id`, `gpu`, `hourly`, `location`,
// `quotedAt`, `attempts` or `successes`, or a value of the wrong type.
void to_json(nlohmann::json& json, const VastMachineHistory& history);
void from_json(const nlohmann::json& json, VastMachineHistory& history);
void to_json(nlohmann::json& json, const VastOffer& offer);
void from_json(const nlohmann::json& json, VastOffer& offer);

}  // namespace vb
