#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderQueue.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

bool has(const nlohmann::json& job, const char* key) { return job.is_object() && job.contains(key); }

std::string status(const nlohmann::json& job) {
  const std::string* value = fields::textRef(job, "status");
  return value ? *value : std::string();
}

}  // namespace

bool isActive(const nlohmann::json& job) {
  return !has(job, "archivedAt") && !has(job, "haltedAt") && !NativeRenderQueue::terminal.contains(status(job));
}

bool occupied(const RenderWorkers& workers, const nlohmann::json& job) {
  // A job stored without a status is waiting: nothing has been sent for it.
  const std::string current = has(job, "status") && job["status"].is_string() ? status(job) : "waiting";
  const bool sent = has(job, "promptId") || has(job, "clientRef");
  if (current == "submission_unknown" || current == "terminal_unknown") return sent;
  if (has(job, "archivedAt") || has(job, "haltedAt") || NativeRenderQueue::terminal.contains(current)) return false;
  if (current != "waiting") return true;
  const std::string id = fields::text(job, "_id").value_or("");
  return workers.tasks.contains(id) || workers.working.contains(id) || sent;
}

std::vector<nlohmann::json> activeLegacyJobs(NativeEngine& engine) {
  static const std::set<std::string, std::less<>> ended{"completed", "failed", "cancelled", "waiting-local",
                                                        "result-saved"};
  std::vector<nlohmann::json> active;
  engine.each("native_render_jobs", {{"kind", "video"}}, [&](nlohmann::json& job) {
    const std::string* current = fields::textRef(job, "status");
    if (!current || !ended.contains(*current)) active.push_back(std::move(job));
  });
  return active;
}

int occupancy(const RenderWorkers& workers, const std::vector<nlohmann::json>& jobs,
              const std::vector<nlohmann::json>& legacy, const NativeRenderServer& server) {
  int used = 0;
  for (const auto& job : jobs) {
    const std::string* serverID = fields::textRef(job, "serverID");
    if (serverID && *serverID == server.id && occupied(workers, job)) ++used;
  }
  for (const auto& job : legacy) {
    const std::string* serverID = fields::textRef(job, "serverID");
    const std::string* endpoint = fields::textRef(job, "endpoint");
    if ((serverID && *serverID == server.id) || (endpoint && *endpoint == server.address)) ++used;
  }
  return used;
}

std::vector<NativeRenderServer> candidates(const RenderWorkers& workers, const nlohmann::json& job,
                                           const NativeRenderConfiguration& configuration, double now) {
  const std::string target = fields::text(job, "target").value_or("");
  const bool anyServer = fields::isTrue(job, "allowAnyServer");
  const std::string avoid = fields::text(job, "avoidServerID").value_or("");
  const double avoidUntil = fields::number(job, "avoidUntil").value_or(-std::numeric_limits<double>::infinity());
  static const nlohmann::json noPlan = nlohmann::json::object();
  const nlohmann::json& plan = has(job, "plan") ? job["plan"] : noPlan;
  const std::optional<std::string> provider = fields::text(plan, "provider");

  std::vector<NativeRenderServer> eligible;
  for (auto& server : configuration.renderServers()) {
    if (!server.enabled) continue;
    auto held = workers.unavailable.find(server.id);
    if (held != workers.unavailable.end() && held->second > now) continue;
    const bool named = target == "server:" + server.id || (!server.group.empty() && target == "group:" + server.group);
    if (!named && !(anyServer && server.provider == provider)) continue;
    eligible.push_back(std::move(server));
  }
  if (avoid.empty() || avoidUntil <= now) return eligible;
  std::vector<NativeRenderServer> preferred;
  for (const auto& server : eligible)
    if (server.id != avoid) preferred.push_back(server);
  return preferred.empty() ? eligible : preferred;
}

std::optional<double> NativeRenderQueue::omniBrowserNextSubmission(const std::vector<nlohmann::json>& jobs,
                                                                   double now) {
  std::optional<double> latest;
  for (const auto& job : jobs) {
    if (!has(job, "plan") || !job["plan"].is_object() || !NativeDezeZerivBrowser::uses(job["plan"])) continue;
    auto submitted = fields::number(job, "submittedAt");
    if (submitted && (!latest || *submitted > *latest)) latest = submitted;
  }
  if (!latest) return std::nullopt;
  const double next = *latest + 60;
  return now < next ? std::optional<double>(next) : std::nullopt;
}

}  // namespace vb
