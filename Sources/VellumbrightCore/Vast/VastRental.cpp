#include "VellumbrightCore/Vast/VastRental.hpp"

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace {

using fields::put;

std::optional<double> readDate(const fields::Record& record, const char* key) {
  auto seconds = record.optionalNumber(key);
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
  const fields::Record record(json, "rental record");
  VastRental read;
  read.id = record.text("id");
  read.instanceID = record.optionalInteger("instanceID");
  read.message = record.text("message");
  read.resolved = record.optionalFlag("resolved");
  read.machineID = record.optionalInteger("machineID");
  read.createdAt = readDate(record, "createdAt");
  read.readyAt = readDate(record, "readyAt");
  read.readinessIdleHours = record.optionalNumber("readinessIdleHours");
  read.readyWithinIdleDeadline = record.optionalFlag("readyWithinIdleDeadline");
  read.readinessDeadlineAt = readDate(record, "readinessDeadlineAt");
  read.lastBusyAt = readDate(record, "lastBusyAt");
  read.shutdownAt = readDate(record, "shutdownAt");
  read.idleMessage = record.optionalText("idleMessage");
  read.destroyRequestedAt = readDate(record, "destroyRequestedAt");
  read.destroyedAt = readDate(record, "destroyedAt");
  read.group = record.optionalText("group");
  read.maxJobs = record.optionalInteger<int>("maxJobs");
  read.hourly = record.optionalNumber("hourly");
  rental = std::move(read);
}

std::string rentalsJSON(const std::vector<VastRental>& rentals) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& rental : rentals) list.push_back(rental);
  return list.dump();
}

std::vector<VastRental> rentalsFromJSON(const std::string& text) {
  nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (list.is_discarded()) throw NativeFailure("Can't read the rental journal: it is not JSON.");
  if (!list.is_array()) throw NativeFailure("Can't read the rental journal: it is not a JSON list.");
  std::vector<VastRental> rentals;
  rentals.reserve(list.size());
  for (const auto& item : list) rentals.push_back(item.get<VastRental>());
  return rentals;
}

}  // namespace vb
