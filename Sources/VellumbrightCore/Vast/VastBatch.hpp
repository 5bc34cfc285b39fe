#pragma once
// The provisioning batch: the durable to-do list of chosen offers that the rental manager rents
// and sets up one server at a time, kept in provisioning-batch.json. The operations on it are
// NativeVast's (batch, startBatch, rentBatch, recoverBatch, stopBatch, dismissBatchItem).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/Vast/VastOffers.hpp"

namespace vb {

// The rental and setup settings of one entry queued into a batch that was still running.
struct VastBatchSettings {
  std::string templateSetting;  // stored as "template": a hash or a sharing link, as given
  std::string source;           // path of the bridge source folder
  bool usOnly = false;
  std::optional<double> idleHours;
  std::string group;
  int maxJobs = 0;

  bool operator==(const VastBatchSettings&) const = default;
};

struct VastBatchItem {
  std::string id;  // also the rental's label: "vellumbright-mac-" + a lower-case UUID
  VastOffer offer;
  std::optional<std::int64_t> instanceID;
  // "queued", "renting", "waiting", "installing", "checking", "ready", "attention" or "cancelled".
  std::string status;
  std::string message;
  std::optional<double> lastSetupAttempt;  // seconds since 1970
  std::optional<VastBatchSettings> settings;

  bool operator==(const VastBatchItem&) const = default;

  // Finished: nothing more is done to the entry on its own.
  bool terminal() const;
};

struct VastBatch {
  std::vector<VastBatchItem> items;  // in the order they were queued
  std::string templateSetting;       // stored as "template"
  std::string source;
  bool usOnly = false;
  std::optional<double> idleHours;
  double createdAt = 0;  // seconds since 1970
  std::optional<std::string> group;
  std::optional<int> maxJobs;

  bool operator==(const VastBatch&) const = default;

  // The settings an entry is rented and set up with: its own, or the batch's, with the pool
  // "Vast" and 2 jobs per server where the batch names none.
  VastBatchSettings effectiveSettings(const VastBatchItem& item) const;
};

// Stored forms: members named as the fields ("template" for the template setting), optional
// ones left out when absent, dates as seconds since 2001-01-01 00:00:00 UTC. Reading fails as a
// whole with "Can't read the ..." on a missing required member or a value of the wrong type.
void to_json(nlohmann::json& json, const VastBatchSettings& settings);
void from_json(const nlohmann::json& json, VastBatchSettings& settings);
void to_json(nlohmann::json& json, const VastBatchItem& item);
void from_json(const nlohmann::json& json, VastBatchItem& item);
void to_json(nlohmann::json& json, const VastBatch& batch);
void from_json(const nlohmann::json& json, VastBatch& batch);

}  // namespace vb
