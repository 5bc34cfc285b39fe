#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderQueue.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

const double avoidanceWindow = 120;

std::string statusOf(const nlohmann::json& job) {
  const std::string* status = fields::textRef(job, "status");
  return status ? *status : std::string();
}

bool has(const nlohmann::json& job, const char* key) { return job.is_object() && job.contains(key); }

// A time stored on a job; 0 or less is not set.
std::optional<double> timeOf(const nlohmann::json& job, const char* key) {
  auto value = fields::number(job, key);
  if (value && *value > 0) return value;
  return std::nullopt;
}

// Jobs of the hosted video services stay where they were sent: moving one would abandon a paid
// render that cannot be cancelled and pay for a second.
bool isBridgeJob(const nlohmann::json& job) {
  static const std::set<std::string, std::less<>> hosted{"fal", "higgsfield", "heygen", "dezezeriv"};
  const std::string* serverID = fields::textRef(job, "serverID");
  if (serverID && hosted.contains(*serverID)) return false;
  const auto plan = job.find("plan");
  return plan == job.end() || !plan->is_object() || !plan->contains("provider");
}

// The stored "stalledServers" object (entries that are not objects are kept but do not count).
nlohmann::json storedStalled(NativeEngine& engine) {
  auto value = renderSetting(engine, "stalledServers");
  return value && value->is_object() ? *value : nlohmann::json::object();
}

bool listed(const nlohmann::json& stalled, const std::string& serverID) {
  auto entry = stalled.find(serverID);
  return entry != stalled.end() && entry->is_object();
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool serverActionEligible(const nlohmann::json& job, const std::string& serverID) {
  const std::string* server = fields::textRef(job, "serverID");
  if (!server || *server != serverID) return false;
  for (const char* key : {"archivedAt", "replacedBy", "serverActionPending", "haltedAt"})
    if (has(job, key)) return false;
  if (fields::isTrue(job, "cancelRequested")) return false;
  const std::string status = statusOf(job);
  if (status == "finishing" || status == "downloading") return false;
  if (NativeRenderQueue::terminal.contains(status) && status != "submission_unknown" && status != "terminal_unknown")
    return false;
  if (has(job, "promptId") || has(job, "clientRef")) return true;
  return status == "submitting" || status == "queued" || status == "running" || status == "reconnecting";
}

void requeueOverdueRenders(NativeEngine& engine, double now) {
  auto guard = engine.serialise();
  std::vector<nlohmann::json> active;
  for (auto& job : queueJobs(engine, nlohmann::json::object()))
    if (isActive(job)) active.push_back(std::move(job));
  requeueOverdueRenders(engine, now, active);
}

void requeueOverdueRenders(NativeEngine& engine, double now, std::vector<nlohmann::json>& active) {
  auto guard = engine.serialise();
  RenderWorkers& workers = engine.state<RenderWorkers>();
  nlohmann::json stalled = storedStalled(engine);
  // Held again on every pass, so the hold outlives a restart of the engine.
  for (const auto& [serverID, entry] : stalled.items())
    if (entry.is_object()) workers.unavailable[serverID] = RenderWorkers::heldIndefinitely;

  bool added = false;
  for (const auto& job : active) {
    const std::string* serverID = fields::textRef(job, "serverID");
    if (!serverID || listed(stalled, *serverID) || !isBridgeJob(job) || !serverActionEligible(job, *serverID)) continue;
    if (fields::text(job, "remoteStatus") == "queued") continue;
    auto start = timeOf(job, "runningSince");
    if (!start) start = timeOf(job, "submittedAt");
    if (!start || now - *start <= renderTimeLimit) continue;

    const std::string server = *serverID;
    const auto minutes = static_cast<std::int64_t>((now - *start) / 60);
    const std::string title = fields::text(job, "title").value_or("Render");
    const std::string reason = "Returned to the queue: “" + title + "” ran " + std::to_string(minutes) +
                               " minutes on this server, past the 45-minute limit.";
    workers.unavailable[server] = RenderWorkers::heldIndefinitely;
    for (auto& other : active) {
      if (!isBridgeJob(other) || !serverActionEligible(other, server)) continue;
      auto id = fields::text(other, "_id");
      if (!id) continue;
      const nlohmann::json mark = {{"mode", "requeue"}, {"serverID", server}, {"reason", reason}};
      updateRender(engine, *id, {{"serverActionPending", mark}});
      other["serverActionPending"] = mark;
    }
    const auto take = job.find("take");
    stalled[server] = {{"at", now},
                       {"title", title},
                       {"minutes", minutes},
                       {"take", take != job.end() ? *take : nlohmann::json("")}};
    added = true;
  }
  if (added) setRenderSetting(engine, {{"stalledServers", stalled}});
}

int moveServerJobs(NativeEngine& engine, const std::string& serverID, const std::string& mode,
                   const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                   std::stop_token stop) {
  std::vector<std::string> marked;
  {
    auto guard = engine.serialise();
    RenderWorkers& workers = engine.state<RenderWorkers>();
    if (mode != "resubmit" && mode != "requeue") throw NativeFailure("Choose resubmit or requeue.");
    if (workers.vastIdleCleanup) throw NativeFailure("Wait for the Vast idle check to finish.");
    const auto server = std::find_if(configuration.servers.begin(), configuration.servers.end(),
                                     [&](const NativeRenderServer& entry) { return entry.id == serverID; });
    if (server == configuration.servers.end()) throw NativeFailure("Choose a configured bridge server.");
    if (mode == "resubmit" && !server->enabled)
      throw NativeFailure("Enable this server before resubmitting its active jobs.");
    if (renderingHalted(engine)) throw NativeFailure("Resume rendering first.");

    for (const auto& job : queueJobs(engine, nlohmann::json::object())) {
      if (!serverActionEligible(job, serverID)) continue;  // a job already marked is not eligible
      auto id = fields::text(job, "_id");
      if (!id) continue;
      updateRender(engine, *id, {{"serverActionPending", {{"mode", mode}, {"serverID", serverID}}}});
      marked.push_back(*id);
    }
    if (mode == "resubmit") workers.unavailable.erase(serverID);
  }
  for (const auto& id : marked) {
    {
      auto guard = engine.serialise();
      // A worker in the middle of this job carries the mark out when it is done.
      if (engine.state<RenderWorkers>().working.contains(id)) continue;
    }
    applyServerAction(engine, id, configuration, transport, stop);
  }
  return static_cast<int>(marked.size());
}

void applyServerAction(NativeEngine& engine, const std::string& jobID, const NativeRenderConfiguration& configuration,
                       const NativeRenderTransport& transport, std::stop_token stop) {
  nlohmann::json old;
  std::string freshID;
  {
    auto guard = engine.serialise();
    auto found = queueJobs(engine, {{"_id", jobID}});
    if (found.empty()) return;
    old = std::move(found.front());
    const auto pending = old.find("serverActionPending");
    if (pending == old.end() || !pending->is_object()) return;
    const auto mode = fields::text(*pending, "mode");
    const auto serverID = fields::text(*pending, "serverID");
    if (!mode || !serverID) return;
    const auto reason = fields::text(*pending, "reason");

    const std::string status = statusOf(old);
    if (has(old, "archivedAt") || has(old, "haltedAt") || status == "completed" || status == "finishing" ||
        status == "downloading") {
      updateRender(engine, jobID, nlohmann::json::object(), {"serverActionPending"});
      return;
    }

    const double now = engine.now();
    const bool resubmit = *mode == "resubmit";
    const std::string carried = resubmit ? "resubmit" : "requeue";
    freshID = lowerCase(engine.uuid());
    nlohmann::json plan = old.contains("plan") && old["plan"].is_object() ? old["plan"] : nlohmann::json::object();
    if (const auto seed = old.find("seed"); seed != old.end() && seed->is_number_integer()) plan["seed"] = *seed;
    nlohmann::json fresh = {
        {"_id", freshID},
        {"kind", "render"},
        {"chapter", fields::text(old, "chapter").value_or("")},
        {"take", fields::text(old, "take").value_or("")},
        {"title", fields::text(old, "title").value_or("Render")},
        {"status", "waiting"},
        {"plan", std::move(plan)},
        {"createdAt", fields::number(old, "createdAt") ? old.at("createdAt") : nlohmann::json(now)},
        {"failoverFrom", jobID},
    };
    if (resubmit) {
      fresh["target"] = "server:" + *serverID;
      fresh["serverID"] = *serverID;
      fresh["message"] = reason.value_or("Fresh attempt queued on the same server at your request.");
    } else {
      fresh["target"] = fields::text(old, "target").value_or("");
      fresh["allowAnyServer"] = true;
      fresh["avoidServerID"] = *serverID;
      fresh["avoidUntil"] = now + avoidanceWindow;
      fresh["message"] = reason.value_or(
          "Returned to the shared queue at your request; other enabled bridge servers can pick it up.");
    }
    engine.command({{"insert", "native_render_jobs"}, {"documents", nlohmann::json::array({fresh})}});
    updateRender(engine, jobID,
                 {{"archivedAt", now},
                  {"replacedBy", freshID},
                  {"serverAction", {{"mode", carried}, {"serverID", *serverID}}},
                  {"message", reason.value_or(resubmit ? "Resubmission requested. Original attempt archived; remote "
                                                         "work may still exist."
                                                       : "Return to queue requested. Original attempt archived; "
                                                         "remote work may still exist.")}},
                 {"serverActionPending"});
  }
  // Archived before the wait, so no queue rule takes the old attempt up meanwhile.
  const std::string outcome = deleteRemote(engine, old, configuration, transport, stop);
  auto guard = engine.serialise();
  updateRender(engine, jobID, {{"failoverCancellation", outcome}});
}

void retryRender(NativeEngine& engine, const std::string& jobID, const nlohmann::json& job,
                 const std::string& message) {
  auto guard = engine.serialise();
  auto found = queueJobs(engine, {{"_id", jobID}});
  if (found.empty() || has(found.front(), "haltedAt") || has(found.front(), "archivedAt")) return;
  std::int64_t errors = 0;
  if (auto counted = fields::wholeNumber(job, "communicationErrors"); counted && *counted > 0)
    errors = static_cast<std::int64_t>(*counted);
  const double delay = std::min(20.0 * std::pow(2.0, static_cast<double>(std::min<std::int64_t>(errors, 3))), 120.0);
  updateRender(engine, jobID,
               {{"status", "reconnecting"},
                {"message", message},
                {"communicationErrors", errors + 1},
                {"nextCheckAt", engine.now() + delay}});
}

std::vector<NativeStalledServer> stalledRenderServers(NativeEngine& engine) {
  auto guard = engine.serialise();
  std::vector<NativeStalledServer> servers;
  const nlohmann::json stalled = storedStalled(engine);
  for (const auto& [serverID, entry] : stalled.items()) {
    if (!entry.is_object()) continue;
    NativeStalledServer server;
    server.serverID = serverID;
    server.title = fields::text(entry, "title").value_or("Render");
    const auto minutes = entry.find("minutes");
    if (minutes != entry.end() && minutes->is_number_integer()) server.minutes = minutes->get<std::int64_t>();
    server.at = fields::number(entry, "at").value_or(0);
    servers.push_back(std::move(server));
  }
  std::stable_sort(servers.begin(), servers.end(),
                   [](const NativeStalledServer& a, const NativeStalledServer& b) { return a.at < b.at; });
  return servers;
}

void resolveStalledServer(NativeEngine& engine, const std::string& serverID) {
  auto guard = engine.serialise();
  nlohmann::json stalled = storedStalled(engine);
  stalled.erase(serverID);
  setRenderSetting(engine, {{"stalledServers", stalled}});
  engine.state<RenderWorkers>().unavailable.erase(serverID);
}

}  // namespace vb
