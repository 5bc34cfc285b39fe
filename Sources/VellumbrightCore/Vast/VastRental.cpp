#include "VellumbrightCore/Vast/VastRental.hpp"

#include "VellumbrightCore/Services/NativeJSONFields.hpp"

namespace vb {

namespace {

using namespace jsonfields;

std::optional<double> readDate(const nlohmann::json& json, const char* key) {
  auto seconds = optional<double>(json, key);
  if (!seconds) return std::nullopt;
  return *seconds + VastRental::referenceDateOffset;
}

void putDate(nlohmann::json& json, const char* key, const std::optional<double>& at) {
  if (at) json[key] = *at - VastRental::referenceDateOffset;
}

}  // namespace

void to_json(nlohmann::json& json, const VastRental& rental) {
  json = nlohmann::json::object();
  json["id"] = rental.id;
  put(json, "instanceID", rental.instanceID);
  json["message"] = rental.message;
  put(json, "resolved", rental.resolved);
  put(json, "machineID", rental.machineID);
  putDate(json, "createdAt", rental.createdAt);
  putDate(json, "readyAt", rental.readyAt);
  put(json, "readinessIdleHours", rental.readinessIdleHours);
  put(json, "readyWithinIdleDeadline", rental.readyWithinIdleDeadline);
  putDate(json, "readinessDeadlineAt", rental.readinessDeadlineAt);
  putDate(json, "lastBusyAt", rental.lastBusyAt);
  putDate(json, "shutdownAt", rental.shutdownAt);
  put(json, "idleMessage", rental.idleMessage);
  putDate(json, "destroyRequestedAt", rental.destroyRequestedAt);
  putDate(json, "destroyedAt", rental.destroyedAt);
  put(json, "group", rental.group);
  put(json, "maxJobs", rental.maxJobs);
  put(json, "hourly", rental.hourly);
}

void from_json(const nlohmann::json& json, VastRental& rental) {
  requireObject(json, "A rental record");
  VastRental read;
  read.id = required<std::string>(json, "id");
  read.instanceID = optional<std::int64_t>(json, "instanceID");
  read.message = required<std::string>(json, "message");
  read.resolved = optional<bool>(json, "resolved");
  read.machineID = optional<std::int64_t>(json, "machineID");
  read.createdAt = readDate(json, "createdAt");
  read.readyAt = readDate(json, "readyAt");
  read.readinessIdleHours = optional<double>(json, "readinessIdleHours");
  read.readyWithinIdleDeadline = optional<bool>(json, "readyWithinIdleDeadline");
  read.readinessDeadlineAt = readDate(json, "readinessDeadlineAt");
  read.lastBusyAt = readDate(json, "lastBusyAt");
  read.shutdownAt = readDate(json, "shutdownAt");
  read.idleMessage = optional<std::string>(json, "idleMessage");
  read.destroyRequestedAt = readDate(json, "destroyRequestedAt");
  read.destroyedAt = readDate(json, "destroyedAt");
  read.group = optional<std::string>(json, "group");
  read.maxJobs = optional<int>(json, "maxJobs");
  read.hourly = optional<double>(json, "hourly");
  rental = std::move(read);
}

std::string rentalsJSON(const std::vector<VastRental>& rentals) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& rental : rentals) list.push_back(rental);
  return list.dump();
}

std::vector<VastRental> rentalsFromJSON(const std::string& text) {
  auto list = nlohmann::json::parse(text);
  if (!list.is_array()) throw JSONFieldError("The rental journal is not a JSON list.");
  std::vector<VastRental> rentals;
  rentals.reserve(list.size());
  for (const auto& item : list) rentals.push_back(item.get<VastRental>());
  return rentals;
}

}  // namespace vb
