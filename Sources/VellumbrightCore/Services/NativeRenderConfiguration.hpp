#pragma once
// Where renders go: the user's render bridges, the hosted video services, the active target and
// the rented servers held on standby. Plain values; the studio keeps one configuration as JSON
// under `NativeRenderConfiguration::settingKey`.
//
// Target strings: empty (none chosen), "server:" + a server id, or "group:" + a group name
// (every enabled server of that group).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Uuid.hpp"

namespace vb {

struct VastRental;

struct NativeRenderServer {
  std::string id = platform::Uuid::makeLower();
  std::string name = "New server";
  std::string group;
  std::string address;
  bool enabled = true;
  int maxJobs = 1;
  // The rented instance this entry stands for.
  std::optional<std::int64_t> vastInstanceID;
  // The vault account of this server's key, in place of the derived one.
  std::optional<std::string> credentialOverride;
  // Why the studio switched the entry off for the user's review.
  std::optional<std::string> reviewReason;
  // The hosted service's id; absent for bridge servers.
  std::optional<std::string> provider;

  // The vault account that holds this server's bridge key.
  std::string credentialAccount() const;

  bool operator==(const NativeRenderServer&) const = default;
};

struct NativeRenderConfiguration {
  static constexpr const char* defaultGroup = "Group1";
  // The studio preference that holds the configuration as an embedded JSON object.
  static constexpr const char* settingKey = "native.renderServers.v1";

  std::vector<NativeRenderServer> servers;
  std::string active;
  // The three optional lists are present and empty in a fresh configuration but absent when a
  // stored one lacks them; every operation treats absent as empty, only the JSON differs.
  std::optional<std::vector<std::int64_t>> ignoredVastInstances = std::vector<std::int64_t>{};
  std::optional<std::vector<NativeRenderServer>> standbyVastServers = std::vector<NativeRenderServer>{};
  bool falEnabled = true;
  int falMaxJobs = 5;
  std::optional<bool> falRenderEnabled;
  std::optional<bool> higgsfieldEnabled;
  std::optional<int> higgsfieldMaxJobs;
  std::optional<bool> heygenEnabled;
  std::optional<int> heygenMaxJobs;
  std::optional<bool> dezeZerivEnabled;
  std::optional<int> dezeZerivMaxJobs;
  std::optional<std::vector<std::string>> declaredGroups = std::vector<std::string>{};

  bool operator==(const NativeRenderConfiguration&) const = default;

  // The normalised configuration that may be stored; throws NativeFailure with the first
  // problem found. `*this` is never changed.
  NativeRenderConfiguration validated() const;

  // The target can take renders now, or will once its servers exist.
  bool isUsable(const std::string& target) const;
  // A declared group that has no candidate yet.
  bool isWaitingGroup(const std::string& target) const;
  // The bridge servers, disabled ones included, then the switched-on hosted services.
  std::vector<NativeRenderServer> renderServers() const;
  // The enabled servers the target names, in `renderServers()` order.
  std::vector<NativeRenderServer> candidates(const std::string& target) const;
  // The group names offered to the user, sorted by code point.
  std::vector<std::string> groups() const;
  bool isUnconfigured() const;
  NativeRenderConfiguration withDefaultGroup() const;
  // A blank entry for the editor, not yet added.
  NativeRenderServer newServer() const;
  // The target to use when `active` is not usable.
  std::string fallbackTarget() const;
  // Old group name to new group name, for groups renamed since `earlier`.
  std::map<std::string, std::string> groupRenames(const NativeRenderConfiguration& earlier) const;
  // Moves `active` along a group rename.
  void followGroupRenames(const NativeRenderConfiguration& earlier);

  // Brings rented GPU servers into `servers`: `ready` maps instance ids to bridge addresses,
  // `present` holds every instance still on the account, `rentals` is the rental journal.
  // Defined with the rented-server merge; never fails.
  void mergeVast(const std::map<std::int64_t, std::string>& ready, const std::set<std::int64_t>& present,
                 const std::vector<VastRental>& rentals);
};

// Optional fields that are absent are left out; reading fails with "Can't read the render
// configuration: ..." (or "... render server: ...") on a missing required key or a value of the
// wrong type, and a null optional reads as absent.
void to_json(nlohmann::json& json, const NativeRenderServer& server);
void from_json(const nlohmann::json& json, NativeRenderServer& server);
void to_json(nlohmann::json& json, const NativeRenderConfiguration& configuration);
void from_json(const nlohmann::json& json, NativeRenderConfiguration& configuration);

}  // namespace vb
