/*
 * Decides which servers a render target stands for, and keeps the stored configuration consistent
 * with that. Lookups go through renderServers(), which joins the user's bridge servers with the
 * hosted services switched on, and candidates(), which filters that list by target. validated()
 * works on a copy: it checks limits and ids, normalises names and addresses, then repairs the
 * active target through fallbackTarget() and withDefaultGroup(). Group renames are worked out by
 * comparing two configurations by server id. The JSON functions at the end store and restore the
 * same fields.
 */
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

#include <algorithm>

#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"
#include "Platform/Text.hpp"

namespace vb {

namespace {

// One unreadable entry throws and loses the whole list; entries are not skipped.
std::vector<NativeRenderServer> serversOf(const nlohmann::json& list) {
  std::vector<NativeRenderServer> servers;
  servers.reserve(list.size());
  for (const nlohmann::json& item : list) servers.push_back(item.get<NativeRenderServer>());
  return servers;
}

constexpr const char* serverPrefix = "server:";
constexpr const char* groupPrefix = "group:";
constexpr const char* limitMessage = "Job limits must be 1–200 and server IDs must be unique.";
constexpr const char* entryMessage =
    "Enter a server name (up to 100 characters), a group up to 100 characters, and a job limit of 1–200.";
constexpr const char* addressMessage =
    "Each bridge address may appear only once, so its job limit is counted correctly.";

// Searching backwards from position 0 can only match at the start, so this is a prefix test that
// doesn't scan the text.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool validLimit(int limit) { return limit >= 1 && limit <= 200; }

// Returns a reference, either into the optional or to a shared empty list, so the optional must
// outlive its use.
template <typename T>
const std::vector<T>& orEmpty(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool names(const NativeRenderServer& server, const std::string& target) {
  if (target == serverPrefix + server.id) return true;
  // The empty check keeps a bare "group:" from naming every ungrouped server.
  return !server.group.empty() && target == groupPrefix + server.group;
}

}  // namespace

// An explicit override wins, then the rented instance, then the id: instance 42 gives
// "vast-bridge-42". The display name plays no part, so renaming a server doesn't lose its key.
std::string NativeRenderServer::credentialAccount() const {
  if (credentialOverride) return *credentialOverride;
  if (vastInstanceID) return "vast-bridge-" + std::to_string(*vastInstanceID);
  return "render-server-" + id;
}

// Hosted entries are built afresh on each call and never stored in `servers`. An absent switch
// counts as off, and an absent limit takes the service's default; falMaxJobs is not optional and
// needs none.
std::vector<NativeRenderServer> NativeRenderConfiguration::renderServers() const {
  std::vector<NativeRenderServer> list = servers;
  if (falRenderEnabled.value_or(false)) list.push_back(NativeFal::server(falMaxJobs));
  if (higgsfieldEnabled.value_or(false))
    list.push_back(NativeHiggsfield::server(higgsfieldMaxJobs.value_or(NativeHiggsfield::defaultMaxJobs)));
  if (heygenEnabled.value_or(false))
    list.push_back(NativeHeyGen::server(heygenMaxJobs.value_or(NativeHeyGen::defaultMaxJobs)));
  if (dezeZerivEnabled.value_or(false))
    list.push_back(NativeDezeZeriv::server(dezeZerivMaxJobs.value_or(NativeDezeZeriv::defaultMaxJobs)));
  return list;
}

std::vector<NativeRenderServer> NativeRenderConfiguration::candidates(const std::string& target) const {
  std::vector<NativeRenderServer> found;
  if (target.empty()) return found;
  // The list is a temporary copy, so matching entries can be moved out of it.
  for (auto& server : renderServers())
    if (server.enabled && names(server, target)) found.push_back(std::move(server));
  return found;
}

bool NativeRenderConfiguration::isUsable(const std::string& target) const {
  // No choice counts as usable, so callers that need a real target must test for empty themselves,
  // as withDefaultGroup() does.
  if (target.empty()) return true;
  if (!candidates(target).empty()) return true;
  // A declared group is usable before it has servers. The 6 here and below is the length of
  // "group:".
  if (startsWith(target, groupPrefix) && contains(orEmpty(declaredGroups), target.substr(6))) return true;
  // Standby servers match whether or not they are enabled, so a target survives while its rented
  // server is away.
  for (const auto& server : orEmpty(standbyVastServers))
    if (names(server, target)) return true;
  return false;
}

bool NativeRenderConfiguration::isWaitingGroup(const std::string& target) const {
  return startsWith(target, groupPrefix) && candidates(target).empty() &&
         contains(orEmpty(declaredGroups), target.substr(6));
}

// Reads `servers`, not renderServers(), so groups of hosted services are not offered. The set
// merges a group that is both declared and in use.
std::vector<std::string> NativeRenderConfiguration::groups() const {
  std::set<std::string> all;  // byte order of UTF-8 is code-point order
  for (const auto& server : servers)
    if (server.enabled && !server.group.empty()) all.insert(server.group);
  for (const auto& group : orEmpty(declaredGroups)) all.insert(group);
  return {all.begin(), all.end()};
}

// Hosted services don't count: with only those switched on, this is still true.
bool NativeRenderConfiguration::isUnconfigured() const {
  return servers.empty() && orEmpty(standbyVastServers).empty() && orEmpty(declaredGroups).empty() &&
         active.empty();
}

NativeRenderConfiguration NativeRenderConfiguration::withDefaultGroup() const {
  NativeRenderConfiguration result = *this;
  std::vector<std::string> declared = orEmpty(declaredGroups);
  if (!contains(declared, defaultGroup)) declared.push_back(defaultGroup);
  result.declaredGroups = std::move(declared);
  // Runs after the group is declared, which makes the new target usable even with no server in it.
  // The empty test is separate because isUsable() accepts an empty target.
  if (result.active.empty() || !result.isUsable(result.active)) result.active = std::string(groupPrefix) + defaultGroup;
  return result;
}

NativeRenderServer NativeRenderConfiguration::newServer() const {
  NativeRenderServer server;
  // With "group:Night" active and waiting, the new entry starts in "Night", so adding it gives the
  // group its first candidate.
  if (isWaitingGroup(active)) server.group = active.substr(6);
  return server;
}

std::string NativeRenderConfiguration::fallbackTarget() const {
  std::vector<const NativeRenderServer*> enabled;
  std::set<std::string> groupNames;
  for (const auto& server : servers) {
    if (!server.enabled) continue;
    enabled.push_back(&server);
    // Ungrouped servers add the empty name on purpose: "A" beside an ungrouped server makes two
    // names, so group "A" is not chosen over the other server.
    groupNames.insert(server.group);
  }
  // Two enabled servers in "A" give "group:A", a single ungrouped one gives its "server:" target,
  // and anything else falls to the default group, including no enabled server at all.
  if (groupNames.size() == 1 && !groupNames.begin()->empty()) return groupPrefix + *groupNames.begin();
  if (enabled.size() == 1) return serverPrefix + enabled.front()->id;
  return std::string(groupPrefix) + defaultGroup;
}

NativeRenderConfiguration NativeRenderConfiguration::validated() const {
  NativeRenderConfiguration copy = *this;
  bool limitsValid = validLimit(copy.falMaxJobs);
  // An absent limit passes, since the service's default will be used for it.
  for (const auto& limit : {copy.higgsfieldMaxJobs, copy.heygenMaxJobs, copy.dezeZerivMaxJobs})
    if (limit && !validLimit(*limit)) limitsValid = false;
  if (!limitsValid) throw NativeFailure(limitMessage);

  std::set<std::string> ids;
  for (const auto& server : copy.servers)
    if (!ids.insert(server.id).second) throw NativeFailure(limitMessage);
  // Hosted services join the list under these ids, so a bridge server with the same id would share
  // its "server:" target.
  for (const char* reserved : {NativeHiggsfield::serverID, NativeHeyGen::serverID, NativeFal::serverID,
                               NativeDezeZeriv::serverID})
    if (ids.count(reserved)) throw NativeFailure(limitMessage);

  for (auto& server : copy.servers) {
    // Trimmed before measuring, so a name of spaces counts as empty and is refused, and the
    // trimmed text is what gets stored.
    server.name = platform::Text::trimmed(server.name);
    server.group = platform::Text::trimmed(server.group);
    auto nameLength = platform::Text::graphemeCount(server.name);
    if (nameLength == 0 || nameLength > 100 || platform::Text::graphemeCount(server.group) > 100 ||
        !validLimit(server.maxJobs))
      throw NativeFailure(entryMessage);
    server.address = NativeBridge::endpoint(server.address);
  }

  // Compared only after the loop above has passed each address through endpoint(), so two
  // spellings it resolves to the same text count as duplicates.
  std::set<std::string> addresses;
  for (const auto& server : copy.servers)
    if (!addresses.insert(server.address).second) throw NativeFailure(addressMessage);

  // Must follow the trimming, which can change the group names the active target is matched
  // against. An empty target passes here and gets the default group on the next line.
  if (!copy.isUsable(copy.active)) copy.active = copy.fallbackTarget();
  return copy.withDefaultGroup();
}

// A rename is inferred, not recorded: the old group must have no servers left, and those that
// still exist must all sit in one named group. If s1 and s2 both go from "A" to "B", the result is
// A to B; if s2 goes to "C" instead, there is none.
std::map<std::string, std::string> NativeRenderConfiguration::groupRenames(
    const NativeRenderConfiguration& earlier) const {
  std::map<std::string, std::string> renames;
  std::set<std::string> earlierGroups;
  for (const auto& server : earlier.servers)
    if (!server.group.empty()) earlierGroups.insert(server.group);
  for (const auto& group : earlierGroups) {
    bool kept = std::any_of(servers.begin(), servers.end(), [&](const auto& s) { return s.group == group; });
    if (kept) continue;
    std::set<std::string> movedTo;
    for (const auto& before : earlier.servers) {
      if (before.group != group) continue;
      // Servers are matched by id, and deleted ones add nothing: if s1 is removed and s2 moves to
      // "B", that still reads as a rename.
      for (const auto& now : servers)
        if (now.id == before.id) movedTo.insert(now.group);
    }
    // Empty when every server of the group was deleted; an empty name means they were ungrouped.
    // Neither is a rename.
    if (movedTo.size() == 1 && !movedTo.begin()->empty()) renames.emplace(group, *movedTo.begin());
  }
  return renames;
}

// Call this on the edited configuration while `active` still holds the old name. validated()
// replaces a target that is no longer usable, which would leave nothing here to match.
void NativeRenderConfiguration::followGroupRenames(const NativeRenderConfiguration& earlier) {
  for (const auto& [from, to] : groupRenames(earlier)) {
    if (active == groupPrefix + from) {
      active = groupPrefix + to;
      break;  // renames never chain: a new name is never an old one
    }
  }
}

void to_json(nlohmann::json& json, const NativeRenderServer& server) {
  using fields::put;
  // Starts from an empty object, so nothing the caller's value held before remains in the output.
  json = nlohmann::json::object();
  json["id"] = server.id;
  json["name"] = server.name;
  json["group"] = server.group;
  json["address"] = server.address;
  json["enabled"] = server.enabled;
  json["maxJobs"] = server.maxJobs;
  put(json, "vastInstanceID", server.vastInstanceID);
  put(json, "credentialOverride", server.credentialOverride);
  put(json, "reviewReason", server.reviewReason);
  put(json, "provider", server.provider);
}

void from_json(const nlohmann::json& json, NativeRenderServer& server) {
  const fields::Record record(json, "render server");
  // Filled separately and moved over at the end, so a missing or mistyped field leaves the
  // caller's server unchanged.
  NativeRenderServer read;
  read.id = record.text("id");
  read.name = record.text("name");
  read.group = record.text("group");
  read.address = record.text("address");
  read.enabled = record.flag("enabled");
  read.maxJobs = record.integer<int>("maxJobs");
  read.vastInstanceID = record.optionalInteger("vastInstanceID");
  read.credentialOverride = record.optionalText("credentialOverride");
  read.reviewReason = record.optionalText("reviewReason");
  read.provider = record.optionalText("provider");
  server = std::move(read);
}

void to_json(nlohmann::json& json, const NativeRenderConfiguration& configuration) {
  using fields::put;
  json = nlohmann::json::object();
  json["servers"] = configuration.servers;
  json["active"] = configuration.active;
  put(json, "ignoredVastInstances", configuration.ignoredVastInstances);
  put(json, "standbyVastServers", configuration.standbyVastServers);
  json["falEnabled"] = configuration.falEnabled;
  json["falMaxJobs"] = configuration.falMaxJobs;
  put(json, "falRenderEnabled", configuration.falRenderEnabled);
  put(json, "higgsfieldEnabled", configuration.higgsfieldEnabled);
  put(json, "higgsfieldMaxJobs", configuration.higgsfieldMaxJobs);
  put(json, "heygenEnabled", configuration.heygenEnabled);
  put(json, "heygenMaxJobs", configuration.heygenMaxJobs);
  put(json, "dezeZerivEnabled", configuration.dezeZerivEnabled);
  put(json, "dezeZerivMaxJobs", configuration.dezeZerivMaxJobs);
  put(json, "declaredGroups", configuration.declaredGroups);
}

void from_json(const nlohmann::json& json, NativeRenderConfiguration& configuration) {
  const fields::Record record(json, "render configuration");
  NativeRenderConfiguration read;
  read.servers = serversOf(record.list("servers"));
  read.active = record.text("active");
  // Absent lists read as absent, not as the empty lists a new configuration starts with.
  read.ignoredVastInstances = std::nullopt;
  read.standbyVastServers = std::nullopt;
  // A stored empty list stays present and empty, so writing the configuration back keeps the
  // difference from an absent one.
  if (const nlohmann::json* ignored = record.optionalList("ignoredVastInstances")) {
    std::vector<std::int64_t> instances;
    for (const nlohmann::json& item : *ignored) instances.push_back(record.integerOf<std::int64_t>("ignoredVastInstances", item));
    read.ignoredVastInstances = std::move(instances);
  }
  if (const nlohmann::json* standby = record.optionalList("standbyVastServers")) read.standbyVastServers = serversOf(*standby);
  read.falEnabled = record.flag("falEnabled");
  read.falMaxJobs = record.integer<int>("falMaxJobs");
  read.falRenderEnabled = record.optionalFlag("falRenderEnabled");
  read.higgsfieldEnabled = record.optionalFlag("higgsfieldEnabled");
  read.higgsfieldMaxJobs = record.optionalInteger<int>("higgsfieldMaxJobs");
  read.heygenEnabled = record.optionalFlag("heygenEnabled");
  read.heygenMaxJobs = record.optionalInteger<int>("heygenMaxJobs");
  read.dezeZerivEnabled = record.optionalFlag("dezeZerivEnabled");
  read.dezeZerivMaxJobs = record.optionalInteger<int>("dezeZerivMaxJobs");
  // Assigned whether or not the key is there, so this list needs no reset like the two above.
  read.declaredGroups = record.optionalTexts("declaredGroups");
  // The last step, reached only when every field was read; a failure before it leaves the caller's
  // configuration as it was.
  configuration = std::move(read);
}

}  // namespace vb
