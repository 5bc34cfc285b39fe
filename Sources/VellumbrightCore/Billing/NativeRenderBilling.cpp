/*
 * Turns ended render jobs into ledger entries and stamps those jobs with `billedAt`.
 * recordRenderBilling works out server shares from all render jobs, then walks the unbilled ones:
 * a job with a cloud plan goes through cloudEntry to its service's entry builder, another job
 * through serverEntry, which prices its share of server time. The entry is written before the mark
 * and its id comes from the job id, so a pass that breaks off between the two can run again
 * without a second entry.
 */
#include "VellumbrightCore/Billing/NativeRenderBilling.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderQueue.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace {

using nlohmann::json;

constexpr const char* kJobs = "native_render_jobs";

using fields::number;
using fields::text;
using fields::wholeNumber;

// The result refers into the job or to one shared null value, so it must not outlive the job. A
// plan that is absent or not an object gives the null value.
const json& planOf(const json& job) {
  static const json none;
  auto plan = job.find("plan");
  return plan != job.end() && plan->is_object() ? *plan : none;
}

// A plan with no provider, or one outside requestProviders, makes the job a server job priced by
// time. A new hosted service therefore needs an entry in that set and its own branch in
// cloudEntry.
bool isCloudPlan(const json& plan) {
  const std::optional<std::string> provider = text(plan, "provider");
  return provider && requestProviders.contains(*provider);
}

// The running time wins over the submission time, so waiting before the run is not counted as
// server time when the start of the run is known.
std::optional<double> startOf(const json& job) {
  if (auto running = number(job, "runningSince")) return running;
  return number(job, "submittedAt");
}

// A job that ended without a completion time is dated by its last check.
std::optional<double> endOf(const json& job) {
  if (auto completed = number(job, "completedAt")) return completed;
  return number(job, "checkedAt");
}

// A cancelled cloud job is paid for when the service finished it anyway and its video was not kept.
bool billableCloudJob(const json& job, const std::string& status) {
  if (status == "completed") return true;
  if (status != "cancelled") return false;
  // The test is for the key alone, so a `file` field holding null also counts as a kept video.
  if (job.contains("file")) return false;
  return text(job, "remoteStatus") == std::optional<std::string>("completed");
}

// Expects a plan that passed isCloudPlan, since the provider is read without a check. Higgsfield
// is the branch for whatever provider is left over. The caller replaces the id of the returned
// entry.
NativeBillingEntry cloudEntry(const json& job, const json& plan, double now) {
  const std::string provider = *text(plan, "provider");
  if (provider == NativeHeyGen::provider) return NativeHeyGen::billingEntry(job, plan, now);
  if (provider == NativeFal::provider) return NativeFal::billingEntry(job, plan, now);
  if (provider == NativeDezeZeriv::provider) return NativeDezeZeriv::billingEntry(job, plan, now);
  return higgsfieldEntry(job, plan, now);
}

NativeBillingEntry serverEntry(const json& job, const json& plan, const std::string& status, double start,
                               double now, const std::map<std::string, double>& shares,
                               const std::vector<NativeRenderServer>& servers,
                               const std::map<std::int64_t, double>& hourly) {
  const std::string id = *text(job, "_id");
  const double end = endOf(job).value_or(now);
  // A job has no share when it lacks a server id or an end time. Its whole span up to `end` is
  // then used, held at zero or more in case the clock values run backwards.
  auto share = shares.find(id);
  const double seconds = share != shares.end() ? share->second : std::max(0.0, end - start);

  const NativeRenderServer* server = nullptr;
  if (auto serverID = text(job, "serverID")) {
    auto found = std::find_if(servers.begin(), servers.end(),
                              [&](const NativeRenderServer& entry) { return entry.id == *serverID; });
    if (found != servers.end()) server = &*found;
  }
  // A job whose server is not in the list leaves `server` null and is entered as local at rate 0,
  // as is one on the user's own machine.
  const bool rented = server && server->vastInstanceID;
  double rate = 0;
  if (rented) {
    auto price = hourly.find(*server->vastInstanceID);
    if (price != hourly.end()) rate = price->second;
  }

  // The hourly rate is divided by 3600 to price a second: 1800 seconds at 0.60 dollars per hour
  // come to 0.30 dollars.
  NativeBillingEntry entry(renderBillingID(id), end, NativeMeter::sessionID(), NativeCostStep::video,
                           rented ? NativeDataLocation::cloud : NativeDataLocation::local,
                           rented ? NativeDataLocations::providerName("vast") : "Your GPU server",
                           text(plan, "workflow").value_or("render"), seconds, "GPU seconds", rate / 3600,
                           seconds * rate / 3600);
  entry.chapterID = text(job, "chapter");
  entry.takeID = text(job, "take");
  entry.runID = text(job, "runID");
  // Failed and cancelled jobs keep their cost but add no film seconds, so a cost per film second
  // includes the failed attempts.
  if (status == "completed") entry.filmSeconds = number(plan, "duration");
  // reconcileVast finds the render entries of a rental by this id together with the unit "GPU
  // seconds"; without either, the same time would be booked again as idle time.
  if (rented) entry.instanceID = server->vastInstanceID;
  if (status == "completed") {
    if (server) entry.detail = server->name;
  } else {
    entry.detail = status + " on " + (server ? server->name : std::string("server"));
  }
  return entry;
}

}  // namespace

std::string renderBillingID(const std::string& jobID) { return "render-" + jobID; }

// Groups the ended server jobs by server, then walks them in order of their end and gives a job
// the time after the end of the one before it. Jobs without an id, server, start or end get no
// share, and cloud jobs are left out because they hold no bridge server.
std::map<std::string, double> serverShares(const std::vector<json>& jobs) {
  struct Interval {
    std::string id;
    double start;
    double end;
  };
  std::map<std::string, std::vector<Interval>> byServer;
  for (const json& job : jobs) {
    const std::optional<std::string> id = text(job, "_id");
    const std::optional<std::string> server = text(job, "serverID");
    if (!id || !server) continue;
    if (!NativeRenderQueue::terminal.contains(text(job, "status").value_or(""))) continue;
    if (isCloudPlan(planOf(job))) continue;
    const std::optional<double> start = startOf(job);
    const std::optional<double> end = endOf(job);
    if (!start || !end) continue;
    // An end before the start is raised to the start, which gives a share of zero and keeps the
    // sort by end meaningful.
    byServer[*server].push_back({*id, *start, std::max(*start, *end)});
  }

  std::map<std::string, double> shares;
  for (auto& [server, intervals] : byServer) {
    // With equal ends the earlier start comes first and takes the shared time: 0 to 100 gets 100
    // seconds, and 60 to 100 gets 0.
    std::stable_sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) {
      return a.end != b.end ? a.end < b.end : a.start < b.start;
    });
    // Minus infinity lets the first job of a server keep its full length, whatever its start
    // value.
    double latest = -std::numeric_limits<double>::infinity();
    for (const Interval& interval : intervals) {
      // Jobs from 0 to 100 and from 50 to 150 get 100 and 50 seconds, because the second one
      // starts to count at 100.
      const double start = interval.start > latest ? interval.start : latest;
      shares[interval.id] = std::max(0.0, interval.end - start);
      latest = std::max(latest, interval.end);
    }
  }
  return shares;
}

NativeBillingEntry higgsfieldEntry(const json& job, const json& plan, double now) {
  const std::optional<double> estimate = number(job, "costUSD");
  const std::optional<double> listPrice = number(plan, "listPriceUSD");
  const double amount = estimate ? *estimate : listPrice.value_or(0);
  const std::optional<std::string> modelID = text(plan, "model");
  const auto model = NativeHiggsfield::model(modelID);
  const std::string label = (model ? model->name : modelID.value_or("")) + " " + text(plan, "resolution").value_or("");
  const double units = wholeNumber(plan, "billedSeconds").value_or(0);
  double at = now;
  if (auto completed = number(job, "completedAt")) at = *completed;
  else if (auto checked = number(job, "checkedAt")) at = *checked;

  // With a list price of 1.20, an estimate of 0.90 and 6 billed seconds, the unit price is 0.15,
  // the closing amount stays 1.20 and actualUSD becomes 0.90. Zero billed seconds give a unit
  // price of 0 instead of a division by zero. recordRenderBilling replaces the random id with the
  // job's own.
  NativeBillingEntry entry(platform::Uuid::makeLower(), at, NativeMeter::sessionID(), NativeCostStep::video,
                           NativeDataLocation::cloud, NativeHiggsfield::name, label, units, "video seconds",
                           units > 0 ? amount / units : 0, listPrice ? *listPrice : amount);
  entry.chapterID = text(job, "chapter");
  entry.takeID = text(job, "take");
  entry.runID = text(job, "runID");
  if (estimate) {
    entry.actualUSD = *estimate;
    entry.reconciled = true;
  }
  if (text(job, "status") == std::optional<std::string>("completed")) entry.filmSeconds = number(plan, "duration");
  entry.detail = estimate ? "Higgsfield’s estimate for your account" : "List price; Higgsfield’s estimate was unavailable";
  return entry;
}

std::int64_t recordRenderBilling(NativeEngine& engine, const NativeRenderConfiguration& configuration,
                                 const std::map<std::int64_t, double>& hourly) {
  auto lock = engine.serialise();
  // Jobs may have run on standby servers too, so both lists are searched for the server's name and
  // rented instance.
  std::vector<NativeRenderServer> servers = configuration.servers;
  if (configuration.standbyVastServers) {
    servers.insert(servers.end(), configuration.standbyVastServers->begin(), configuration.standbyVastServers->end());
  }
  // Shares need the billed jobs as well. If a billed job ran from 0 to 100 and an unbilled one
  // from 50 to 150, the latter owes 50 seconds; seen by itself it would be charged 100.
  const std::map<std::string, double> shares = serverShares(engine.find(kJobs, {{"kind", "render"}}));
  const std::vector<json> unbilled = engine.find(kJobs, {{"kind", "render"}, {"billedAt", {{"$exists", false}}}});
  if (unbilled.empty()) return 0;

  NativeBillingLabelCache labels;
  std::int64_t count = 0;
  // An entry already in the ledger means the job was billed and only its mark was lost.
  auto record = [&](const NativeBillingEntry& entry) {
    if (!engine.find("native_billing", {{"_id", entry.id}}, json{{"_id", 1}}).empty()) return;
    recordBilling(engine, entry, labels);
    ++count;
  };
  auto mark = [&](const std::string& id) {
    engine.command({{"update", kJobs},
                    {"updates", json::array({{{"q", {{"_id", id}}}, {"u", {{"$set", {{"billedAt", engine.now()}}}}}}})}});
  };

  for (const json& job : unbilled) {
    const std::optional<std::string> id = text(job, "_id");
    const std::optional<std::string> status = text(job, "status");
    // Jobs still under way stay unmarked, so a later pass picks them up once they have ended.
    if (!id || !status || !NativeRenderQueue::terminal.contains(*status)) continue;
    const json& plan = planOf(job);
    if (isCloudPlan(plan)) {
      if (billableCloudJob(job, *status)) {
        NativeBillingEntry entry = cloudEntry(job, plan, engine.now());
        entry.id = renderBillingID(*id);
        record(entry);
      }
      // Cloud jobs that cost nothing are marked too, which keeps them out of the next pass.
      mark(*id);
      continue;
    }
    const std::optional<double> start = startOf(job);
    // With no start time there is nothing to price; the job stays unmarked and is looked at again
    // in the next pass.
    if (!start) continue;
    // Recording comes before marking: in the reverse order, a failure between the two would lose
    // the charge for good.
    record(serverEntry(job, plan, *status, *start, engine.now(), shares, servers, hourly));
    mark(*id);
  }
  return count;
}

}  // namespace vb
