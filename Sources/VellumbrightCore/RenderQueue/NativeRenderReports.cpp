/*
 * Works out what the render queue reports: its speed and expected end, the state of each take in a
 * chapter, and the job counts per server. The two engine-facing functions hold the engine's guard
 * while they read jobs, settings and worker state, then hand the job list to the calculations,
 * which take the time and halt flag as arguments and touch no engine. Speed feeds both reports:
 * the take states use its hourly rate for queued takes, the queue status carries it whole. Rates
 * and means look back over one window, a day long or shorter after a reset.
 */
#include "VellumbrightCore/RenderQueue/NativeRenderReports.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderQueue.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

// One day in seconds, the longest stretch the speed looks back over.
constexpr double speedWindow = 86'400;
// An estimate for a take in flight never lies closer than this.
constexpr double shortestEstimate = 30;

// A key holding null still counts as present.
bool has(const json& job, const char* key) { return job.is_object() && job.contains(key); }

// The view points into the job's own text, so the job must outlive it unchanged. A job without a
// status yields an empty view, which matches no status name.
std::string_view statusOf(const json& job) { return fields::textView(job, "status").value_or(std::string_view()); }

// A stored time; 0 or less is not set.
std::optional<double> timeOf(const json& job, const char* key) {
  auto value = fields::number(job, key);
  if (value && *value > 0) return value;
  return std::nullopt;
}

// A job without a status counts as unfinished, since the empty text is not among the terminal
// statuses.
bool unfinished(const json& job) {
  return !has(job, "archivedAt") && !NativeRenderQueue::terminal.contains(statusOf(job));
}

// Later than any time the window can end on when the reset lies ahead: nothing counts then.
double windowStart(double now, std::optional<double> resetAt) {
  // The later of the two wins: with now at 100,000 a day ago is 13,600, so a reset at 50,000
  // starts the window there, while one at 5,000 changes nothing.
  const double dayAgo = now - speedWindow;
  return resetAt ? std::max(dayAgo, *resetAt) : dayAgo;
}

// Neither sent nor about to be: stands in the line for a free slot.
bool inWaitingLine(const json& job) {
  // Wider than unsent() in accepting "queued" too, and it goes by submittedAt where unsent() goes
  // by promptId.
  const std::string_view status = statusOf(job);
  return (status == "waiting" || status == "queued") && !has(job, "submittedAt") && !has(job, "clientRef");
}

// Nothing has been sent for it and no server holds it.
bool unsent(const json& job) {
  return fields::textIs(job, "status", "waiting") && !has(job, "promptId") && !has(job, "clientRef");
}

// The mean seconds a completed render took, over those completed in the window.
std::optional<double> meanRenderTime(const std::vector<json>& jobs, double start) {
  double total = 0;
  std::int64_t counted = 0;
  for (const json& job : jobs) {
    if (!fields::textIs(job, "status", "completed")) continue;
    const auto submitted = timeOf(job, "submittedAt");
    const auto completed = timeOf(job, "completedAt");
    // A render counts in full if it ended inside the window, even when it was submitted before it.
    // Renders of 60 and 120 seconds give a mean of 90.
    if (!submitted || !completed || *completed <= start || *completed <= *submitted) continue;
    total += *completed - *submitted;
    ++counted;
  }
  // Without a counted render there is no mean, and the division below would be by zero.
  if (counted == 0) return std::nullopt;
  return total / static_cast<double>(counted);
}

// Every render job of the library, in store order, without its plan: no report reads the plan,
// and its prompt is most of a job's size. Dropped as each job is read, the plans never pile up,
// and the scans after the read stay quick on every scheduler pass.
std::vector<json> allRenderJobs(NativeEngine& engine) {
  std::vector<json> jobs;
  engine.each("native_render_jobs", {{"kind", "render"}}, [&](json& job) {
    job.erase("plan");
    jobs.push_back(std::move(job));
  });
  return jobs;
}

// A setting that is missing or not a number means no reset.
std::optional<double> speedResetAt(NativeEngine& engine) {
  const auto value = renderSetting(engine, "speedResetAt");
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace

// Measures completed renders per hour of busy time, not of clock time, so idle hours do not lower
// the rate. The first pass over the jobs counts what remains, the second gathers the busy
// intervals.
NativeQueueSpeed NativeRenderQueue::speed(const std::vector<json>& jobs, double now, bool halted,
                                          std::optional<double> resetAt) {
  const double start = windowStart(now, resetAt);
  NativeQueueSpeed result;
  result.resetAt = resetAt;

  // Holds views into `jobs`, which stays unchanged for the whole call. An unfinished job without
  // an id is counted as remaining but adds no busy time below.
  std::set<std::string_view> unfinishedIDs;
  for (const json& job : jobs) {
    if (!unfinished(job)) continue;
    ++result.remaining;
    if (auto id = fields::textView(job, "_id")) unfinishedIDs.insert(*id);
  }

  std::vector<std::pair<double, double>> busy;
  for (const json& job : jobs) {
    if (has(job, "archivedAt")) continue;
    const auto submitted = timeOf(job, "submittedAt");
    if (!submitted) continue;
    const bool completed = statusOf(job) == "completed";
    // An unfinished job that was submitted has kept the queue busy up to now; a job that ended in
    // another way than completed is skipped, as its id is not in the set.
    double end = now;
    if (completed) {
      const auto completedAt = timeOf(job, "completedAt");
      if (!completedAt) continue;
      end = *completedAt;
    } else {
      const auto id = fields::textView(job, "_id");
      if (!id || !unfinishedIDs.contains(*id)) continue;
    }
    // Leaves out intervals that are empty or reversed, that ended before the window, or that end
    // in the future.
    if (!(*submitted < end && end > start && end <= now)) continue;
    // Cut to the window: a render begun before it adds only the part that lies inside.
    busy.emplace_back(std::max(*submitted, start), end);
    // A completed job without a file adds busy time but no finished render.
    if (completed && has(job, "file")) ++result.completed;
  }

  // The union of the busy intervals: time two jobs shared counts once.
  std::sort(busy.begin(), busy.end());
  // `mark` is the end of the time already counted, which works only because the intervals are
  // sorted by start. Renders over seconds 0 to 600 and 300 to 900 of the window add 600 and then
  // 300, so 2 completed in 900 busy seconds make 8 per hour.
  double busySeconds = 0, mark = start;
  for (const auto& [from, to] : busy) {
    busySeconds += std::max(0.0, to - std::max(from, mark));
    mark = std::max(mark, to);
  }
  if (result.completed >= 1 && busySeconds > 0)
    result.perHour = static_cast<double>(result.completed) * 3600 / busySeconds;

  // An empty queue is done now, even while halted. With work left, a halt or a missing rate means
  // no estimate is set; otherwise 4 jobs at 8 per hour give 1800 seconds.
  if (result.remaining == 0) {
    result.remainingSeconds = 0;
    result.estimatedCompletion = now;
  } else if (!halted && result.perHour) {
    result.remainingSeconds = static_cast<double>(result.remaining) / *result.perHour * 3600;
    result.estimatedCompletion = now + *result.remainingSeconds;
  }
  return result;
}

// Takes the jobs of the whole library, since jobs of other chapters stand in the same line and
// shape the estimates; only the results are narrowed to `chapterID`.
std::map<std::string, NativeTakeRenderState> NativeRenderQueue::takeStates(const std::vector<json>& jobs,
                                                                           const std::string& chapterID, double now,
                                                                           bool halted,
                                                                           std::optional<double> resetAt) {
  // Both lists point into `jobs`, and the addresses later serve as keys for a job's place in line.
  std::vector<const json*> active;
  std::vector<const json*> line;
  for (const json& job : jobs) {
    if (!isActive(job)) continue;
    active.push_back(&job);
    if (inWaitingLine(job)) line.push_back(&job);
  }
  // The line spans the library; jobs made at the same time keep the store's order.
  std::stable_sort(line.begin(), line.end(), [](const json* a, const json* b) {
    return fields::number(*a, "createdAt").value_or(0) < fields::number(*b, "createdAt").value_or(0);
  });
  std::unordered_map<const json*, std::size_t> placeInLine;
  for (std::size_t i = 0; i < line.size(); ++i) placeInLine.emplace(line[i], i);
  // The line is a subset of the active jobs, so the subtraction cannot wrap.
  const double aheadInFlight = static_cast<double>(active.size() - line.size());
  const std::optional<double> perHour = speed(jobs, now, halted, resetAt).perHour;
  const std::optional<double> mean = meanRenderTime(jobs, windowStart(now, resetAt));

  std::map<std::string, NativeTakeRenderState> states;
  std::map<std::string, std::vector<std::string>> ids;
  for (const json* job : active) {
    if (!fields::textIs(*job, "chapter", chapterID)) continue;
    const auto take = fields::text(*job, "take");
    if (!take) continue;
    // Ids are gathered for each active job of the take, also for those whose state is not the one
    // shown.
    if (auto id = fields::text(*job, "_id")) ids[*take].push_back(std::move(*id));

    NativeTakeRenderState state;
    state.halted = halted;
    if (auto place = placeInLine.find(job); place != placeInLine.end()) {
      state.phase = NativeTakeRenderState::Phase::queued;
      // Places count from 0, positions from 1. At place 2 with 3 jobs in flight and 12 renders per
      // hour, the take is due after (2 + 1 + 3) / 12 hours, 1800 seconds from now.
      state.position = static_cast<std::int64_t>(place->second) + 1;
      if (!halted && perHour)
        state.estimatedCompletion =
            now + (static_cast<double>(place->second) + 1 + aheadInFlight) / *perHour * 3600;
    } else {
      state.phase = statusOf(*job) == "finishing" ? NativeTakeRenderState::Phase::finishing
                                                  : NativeTakeRenderState::Phase::rendering;
      // Without a submission time the job's creation stands in, then now. With a mean of 300
      // seconds, a job begun 290 seconds ago would be due in 10, which is raised to 30.
      const double started = timeOf(*job, "submittedAt").value_or(timeOf(*job, "createdAt").value_or(now));
      if (!halted && mean) state.estimatedCompletion = std::max(started + *mean, now + shortestEstimate);
    }

    // Between two jobs that are both waiting or both in flight, the first in store order keeps the
    // take.
    auto existing = states.find(*take);
    if (existing == states.end()) {
      states.emplace(*take, std::move(state));
    } else if (existing->second.phase == NativeTakeRenderState::Phase::queued &&
               state.phase != NativeTakeRenderState::Phase::queued) {
      // A job in flight says more about the take than one still waiting.
      existing->second = std::move(state);
    }
  }
  // Done last, when the id lists are complete; a take whose jobs have no ids gets an empty list.
  for (auto& [take, state] : states) state.jobIDs = std::move(ids[take]);
  return states;
}

std::map<std::string, NativeTakeRenderState> takeRenderStates(NativeEngine& engine, const std::string& chapterID) {
  auto guard = engine.serialise();
  const std::optional<double> resetAt = speedResetAt(engine);
  const std::vector<json> jobs = allRenderJobs(engine);
  const double now = engine.now();
  const bool halted = renderingHalted(engine);
  return NativeRenderQueue::takeStates(jobs, chapterID, now, halted, resetAt);
}

NativeQueueStatus renderQueueStatus(NativeEngine& engine, const NativeRenderConfiguration& configuration) {
  // Held to the end, because the worker state is used by reference and should match the jobs read
  // beside it.
  auto guard = engine.serialise();
  const RenderWorkers& workers = engine.state<RenderWorkers>();
  const std::vector<json> jobs = allRenderJobs(engine);
  const std::vector<json> legacy = activeLegacyJobs(engine);

  NativeQueueStatus status;
  std::map<std::string, std::int64_t, std::less<>> waitingFor;
  // The jobs that may hold a slot or be moved off a server; finished ones never do, and a
  // library keeps thousands of those.
  std::vector<json> onServers;
  for (const json& job : jobs) {
    // Counted ahead of the activity check, so finished jobs with such an outcome are included.
    const auto outcome = fields::textView(job, "haltCancellation");
    if (outcome && outcome->starts_with("unconfirmed")) ++status.unconfirmed;
    // The two unknown statuses are terminal, yet such jobs stay in the list that the slot and
    // server action counts below go through.
    const std::string_view current = statusOf(job);
    if (!NativeRenderQueue::terminal.contains(current) || current == "submission_unknown" ||
        current == "terminal_unknown")
      onServers.push_back(job);
    if (!isActive(job)) continue;
    if (current == "queued" || current == "waiting")
      ++status.queued;
    else if (current == "reconnecting")
      ++status.reconnecting;
    else
      ++status.running;
    // The jobs from here on are already in `queued`; `waiting` counts the part of them that is
    // still unsent.
    if (!unsent(job)) continue;
    ++status.waiting;
    const std::string_view target = fields::textView(job, "target").value_or(std::string_view());
    // A job without a target is filed under the empty text, which no "server:" lookup below finds.
    ++waitingFor[std::string(target)];
    if (target.starts_with("group:")) ++status.sharedWaiting;
  }

  for (const NativeRenderServer& server : configuration.renderServers()) {
    NativeQueueServerSlots slots;
    slots.id = server.id;
    slots.name = server.name;
    slots.limit = server.maxJobs;
    // The same occupancy count by which the pump hands out slots, so the report and the scheduling
    // agree on what is in use.
    slots.inFlight = occupancy(workers, onServers, legacy, server);
    // Jobs aimed at a group are not in this number; they appear in `sharedWaiting`.
    auto waiting = waitingFor.find("server:" + server.id);
    slots.waiting = waiting == waitingFor.end() ? 0 : waiting->second;
    slots.enabled = server.enabled;
    status.inFlight += slots.inFlight;
    status.servers.push_back(std::move(slots));
  }
  for (const NativeRenderServer& server : configuration.servers) {
    NativeBridgeServerJobs entry{server.id, server.name, server.enabled, 0};
    for (const json& job : onServers)
      if (serverActionEligible(job, server.id)) ++entry.active;
    status.bridgeServers.push_back(std::move(entry));
  }

  status.communicating = static_cast<std::int64_t>(workers.working.size());
  status.halted = renderingHalted(engine);
  status.speed = NativeRenderQueue::speed(jobs, engine.now(), status.halted, speedResetAt(engine));
  return status;
}

}  // namespace vb
