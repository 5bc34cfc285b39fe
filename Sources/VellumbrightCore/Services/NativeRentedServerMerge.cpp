#include "VellumbrightCore/Services/NativeRentedServerMerge.hpp"

#include <algorithm>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"

namespace vb {

namespace {

// The base address, or none when the text is not a bridge address. An entry whose address no
// longer normalises is then neither matched nor removed by address.
std::optional<std::string> normalised(const std::string& address) {
  try {
    return NativeBridge::endpoint(address);
  } catch (const NativeFailure&) {
    return std::nullopt;
  }
}

const VastRental* rentalOf(const std::vector<VastRental>& rentals, std::int64_t instance) {
  for (auto it = rentals.rbegin(); it != rentals.rend(); ++it)
    if (it->instanceID == instance) return &*it;
  return nullptr;
}

bool hasInstance(const NativeRenderServer& server, std::int64_t instance) {
  return server.vastInstanceID == instance;
}

}  // namespace

void NativeRenderConfiguration::mergeVast(const std::map<std::int64_t, std::string>& ready,
                                          const std::set<std::int64_t>& present,
                                          const std::vector<VastRental>& rentals) {
  std::vector<NativeRenderServer> standby = standbyVastServers.value_or(std::vector<NativeRenderServer>{});

  // 1. Park the rented entries whose bridge is not ready.
  std::vector<NativeRenderServer> kept;
  for (auto& server : servers) {
    if (server.vastInstanceID && !ready.count(*server.vastInstanceID)) {
      std::erase_if(standby, [&](const NativeRenderServer& s) { return s.id == server.id; });
      standby.push_back(std::move(server));
    } else {
      kept.push_back(std::move(server));
    }
  }
  servers = std::move(kept);

  // 2. Drop standby entries whose instance left the account.
  std::erase_if(standby, [&](const NativeRenderServer& s) {
    return !s.vastInstanceID || !present.count(*s.vastInstanceID);
  });

  // 3. New entries join the active group, else the default group.
  std::string newGroup = active.rfind("group:", 0) == 0 ? active.substr(6) : std::string(defaultGroup);

  // 4. Entries that older versions put into a group called "Vast" move to the group chosen when
  // the server was rented, unless the user made "Vast" a group of their own.
  const auto& declared = declaredGroups ? *declaredGroups : std::vector<std::string>{};
  bool vastIsUsers = std::find(declared.begin(), declared.end(), "Vast") != declared.end() || active == "group:Vast";
  if (!vastIsUsers) {
    for (auto& server : servers) {
      if (!server.vastInstanceID || server.group != "Vast") continue;
      const VastRental* rental = rentalOf(rentals, *server.vastInstanceID);
      if (!rental || !rental->group || rental->group->empty() || *rental->group == "Vast") continue;
      server.group = *rental->group;
      if (server.maxJobs == 2 && rental->maxJobs) server.maxJobs = *rental->maxJobs;
    }
  }

  // 5. Ready instances, in ascending id order (std::map's order).
  const auto& ignored = ignoredVastInstances ? *ignoredVastInstances : std::vector<std::int64_t>{};
  for (const auto& [instance, text] : ready) {
    if (std::find(ignored.begin(), ignored.end(), instance) != ignored.end()) continue;
    auto base = normalised(text);
    if (!base) continue;

    auto known = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return hasInstance(s, instance); });
    if (known != servers.end()) {
      known->address = *base;
      continue;
    }

    auto parked = std::find_if(standby.begin(), standby.end(), [&](const auto& s) { return hasInstance(s, instance); });
    if (parked != standby.end()) {
      NativeRenderServer returning = std::move(*parked);
      standby.erase(parked);
      returning.address = *base;
      std::erase_if(servers, [&](const NativeRenderServer& s) { return normalised(s.address) == base; });
      servers.push_back(std::move(returning));
      continue;
    }

    auto sameAddress =
        std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return normalised(s.address) == base; });
    if (sameAddress != servers.end()) {
      sameAddress->vastInstanceID = instance;
      sameAddress->credentialOverride.reset();
      continue;
    }

    const VastRental* rental = rentalOf(rentals, instance);
    NativeRenderServer entry;
    entry.id = "vast-" + std::to_string(instance);
    entry.name = "Vast " + std::to_string(instance);
    entry.group = rental && rental->group && !rental->group->empty() ? *rental->group : newGroup;
    entry.address = *base;
    entry.enabled = true;
    entry.maxJobs = rental && rental->maxJobs ? *rental->maxJobs : 2;
    entry.vastInstanceID = instance;
    servers.push_back(std::move(entry));
  }

  // 6.
  standbyVastServers = std::move(standby);
}

}  // namespace vb
