/*
 * Carries out what the queue and history views ask for: listing, moving, hiding, cancelling and
 * reconnecting jobs, and searching a chapter's takes. A job's state lives in two places, its
 * stored document and the engine's RenderWorkers, which names the jobs being handled right now;
 * moving, cancelling and reconnecting consult both. The job operations hold engine.serialise()
 * from reading to writing, so a decision still fits the document it changes. The exception is
 * cancelRender, which lets the guard go while the remote server is asked and then takes it again
 * to record the answer.
 */
#include "VellumbrightCore/RenderQueue/NativeRenderManagement.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeProtocol.hpp"
#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderQueue.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

// A key holding null still counts as present, so a mark such as archivedAt is cleared by removing
// it, not by nulling it.
bool has(const json& job, const char* key) { return job.is_object() && job.contains(key); }

std::string statusOf(const json& job) { return fields::text(job, "status").value_or(""); }

// Still waiting for a slot, and neither sent, being sent, cancelled nor in a worker's hands.
bool movable(const RenderWorkers& workers, const json& job) {
  if (!isActive(job) || !fields::textIs(job, "status", "waiting")) return false;
  if (has(job, "promptId") || has(job, "clientRef") || has(job, "submittedAt")) return false;
  if (fields::isTrue(job, "cancelRequested")) return false;
  const std::string id = fields::text(job, "_id").value_or("");
  // The stored status can still say waiting while a worker already has the job, so membership in
  // any of the three sets keeps it where it is.
  return !workers.working.contains(id) && !workers.submitting.contains(id) && !workers.tasks.contains(id);
}

// Call with the engine's guard held: the result reflects the worker sets at this moment, and a job
// could be picked up as soon as the guard is gone.
std::vector<json> movableRenderJobs(NativeEngine& engine) {
  const RenderWorkers& workers = engine.state<RenderWorkers>();
  std::vector<json> jobs;
  engine.each("native_render_jobs", {{"kind", "render"}}, [&](json& job) {
    if (movable(workers, job)) jobs.push_back(std::move(job));
  });
  return jobs;
}

// Nothing when the plan is missing or names no provider; moveQueuedRenders treats that as a value
// of its own when matching.
std::optional<std::string> plannedProvider(const json& job) {
  const json* plan = fields::member(job, "plan");
  return plan ? fields::text(*plan, "provider") : std::nullopt;
}

// Any other filter text keeps every job.
bool keptByHistoryFilter(const json& job, const std::string& filter) {
  if (filter == "success") return fields::textIs(job, "status", "completed");
  if (filter == "errors") return NativeRenderQueue::errors.contains(statusOf(job));
  if (filter == "active") return isActive(job);
  return true;
}

// History order: newest first, a job with no creation time last, equals in store order.
void sortNewestFirst(std::vector<json>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const json& a, const json& b) {
    return fields::number(a, "createdAt").value_or(0) > fields::number(b, "createdAt").value_or(0);
  });
}

// Documents without a text id or chapter yield no record, so the list can be shorter than the
// input.
std::vector<NativeRenderJobRecord> records(NativeEngine& engine, const std::vector<json>& jobs) {
  std::vector<NativeRenderJobRecord> listed;
  listed.reserve(jobs.size());
  for (const json& job : jobs)
    if (auto record = NativeRenderJobRecord::from(engine, job)) listed.push_back(std::move(*record));
  return listed;
}

// The lookup goes through queueJobs, so the id of a job of another kind finds nothing.
std::optional<json> renderJob(NativeEngine& engine, const std::string& jobID) {
  auto found = queueJobs(engine, {{"_id", jobID}});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

}  // namespace

std::vector<NativeRenderJobRecord> queuedRenders(NativeEngine& engine) {
  auto guard = engine.serialise();
  std::vector<json> jobs;
  // Movable jobs are active, so history would list each of them; its order is kept for equals.
  for (json& job : movableRenderJobs(engine))
    if (has(job, "_id") && job["_id"].is_string() && !has(job, "historyDeletedAt")) jobs.push_back(std::move(job));
  sortNewestFirst(jobs);
  std::vector<NativeRenderJobRecord> listed = records(engine, jobs);
  // Undated records come first, then oldest to newest: creation times 30, none and 10 come out as
  // none, 10, 30. The first test also keeps an absent time from being dereferenced, and two
  // undated records compare as equal.
  std::stable_sort(listed.begin(), listed.end(), [](const NativeRenderJobRecord& a, const NativeRenderJobRecord& b) {
    if (!a.createdAt || !b.createdAt) return !a.createdAt && b.createdAt;
    return *a.createdAt < *b.createdAt;
  });
  return listed;
}

NativeMovedRenders moveQueuedRenders(NativeEngine& engine, const std::vector<std::string>& jobIDs,
                                     const std::string& target, const NativeRenderConfiguration& configuration) {
  auto guard = engine.serialise();
  engine.heartbeat();
  // The target is checked before any job is read or written, so a refused one changes nothing.
  const bool group = target.starts_with("group:");
  if ((!group && !target.starts_with("server:")) || !configuration.isUsable(target))
    throw NativeFailure("Choose an enabled render server or group.");

  std::string label = group ? "group " + target.substr(6) : "the server";
  std::optional<std::string> provider;
  // A group leaves the provider empty, which limits it to jobs whose plan names no provider.
  if (!group) {
    for (const NativeRenderServer& server : configuration.renderServers()) {
      if ("server:" + server.id != target) continue;
      label = server.name;
      provider = server.provider;
      break;
    }
  }

  // The pointers refer into jobs below, which must therefore stay unchanged for as long as this
  // map is used.
  std::map<std::string, const json*> candidates;
  const std::vector<json> jobs = movableRenderJobs(engine);
  for (const json& job : jobs) {
    const std::string* id = fields::textRef(job, "_id");
    // Both sides must agree, including on absence: a job planned for one provider can't move to a
    // server with another or with none.
    if (id && plannedProvider(job) == provider) candidates.emplace(*id, &job);
  }

  NativeMovedRenders result;
  // Repeated ids count once. Asking for A, A and B when only A can move gives one moved and one
  // skipped.
  const std::set<std::string> distinct(jobIDs.begin(), jobIDs.end());
  const std::string message = "Moved to " + label + ". Waiting for a free slot.";
  for (const std::string& id : distinct) {
    if (!candidates.contains(id)) continue;
    json set = {{"target", target}, {"message", message}};
    if (group) {
      // A job moved to a group must not stay tied to the server it was assigned before, so
      // serverID is removed in the same update.
      updateRender(engine, id, set, {"serverID"});
    } else {
      // Drops the seven characters of "server:", so "server:a1" stores "a1".
      set["serverID"] = target.substr(7);
      updateRender(engine, id, set);
    }
    ++result.moved;
  }
  result.skipped = static_cast<std::int64_t>(distinct.size()) - result.moved;
  return result;
}

std::int64_t retargetRenderJobs(NativeEngine& engine, const std::map<std::string, std::string>& groupRenames) {
  if (groupRenames.empty()) return 0;
  auto guard = engine.serialise();
  // Every group's jobs are found before any is rewritten: with names swapped or chained, a job
  // moved by one rename is not moved again by the next.
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& [from, to] : groupRenames) {
    // Searched directly, without the kind that queueJobs would add, so any job document aimed at
    // the group is found.
    for (const json& job : engine.find("native_render_jobs", {{"target", "group:" + from}})) {
      // Archived and ended jobs keep the group name they ran under.
      if (has(job, "archivedAt") || NativeRenderQueue::terminal.contains(statusOf(job))) continue;
      changes.emplace_back(fields::text(job, "_id").value_or(""), "group:" + to);
    }
  }
  std::int64_t updated = 0;
  for (const auto& [id, target] : changes) {
    // Sent as its own command because the reply's count is needed, and updateRender discards the
    // reply.
    const json reply = engine.command(
        {{"update", "native_render_jobs"},
         {"updates", json::array({{{"q", {{"_id", id}}}, {"u", {{"$set", {{"target", target}}}}}}})}});
    updated += fields::integer(reply, "n").value_or(0);
  }
  return updated;
}

std::vector<NativeRenderJobRecord> renderHistory(NativeEngine& engine, const std::optional<std::string>& chapterID,
                                                 const std::string& filter) {
  auto guard = engine.serialise();
  json query = {{"kind", "render"}};
  // Without a chapter the history spans all chapters.
  if (chapterID) query["chapter"] = *chapterID;
  std::vector<json> jobs;
  engine.each("native_render_jobs", query, [&](json& job) {
    if (!has(job, "historyDeletedAt") && keptByHistoryFilter(job, filter)) jobs.push_back(std::move(job));
  });
  sortNewestFirst(jobs);
  return records(engine, jobs);
}

// Entries are hidden, not removed: the document stays and gains historyDeletedAt, which both
// listings leave out. Active jobs are passed over in either scope, and those already hidden are
// not counted again, so repeating the call returns 0 unless more jobs have ended meanwhile.
std::int64_t deleteRenderHistory(NativeEngine& engine, const std::string& chapterID, const std::string& scope) {
  if (scope != "errors" && scope != "all") throw NativeFailure("Choose errors or all history.");
  auto guard = engine.serialise();
  const double now = engine.now();
  std::int64_t hidden = 0;
  for (const json& job : queueJobs(engine, {{"chapter", chapterID}})) {
    if (has(job, "historyDeletedAt") || isActive(job)) continue;
    if (scope == "errors" && !NativeRenderQueue::errors.contains(statusOf(job))) continue;
    const auto id = fields::text(job, "_id");
    if (!id) continue;
    updateRender(engine, *id, {{"historyDeletedAt", now}});
    ++hidden;
  }
  return hidden;
}

// How far the submission got decides the path. With neither promptId nor clientRef nothing was
// sent, and the job is cancelled on the spot. With only clientRef the wish is recorded for later.
// With promptId the remote server is asked now.
void cancelRender(NativeEngine& engine, const std::string& jobID, const NativeRenderConfiguration& configuration,
                  const NativeRenderTransport& transport, std::stop_token stop) {
  json job;
  // Declared outside the block so that it outlives the guard and covers the remote request. It is
  // filled only when the id was newly added to the working set; an entry a worker already made is
  // left to that worker.
  std::optional<WorkingOnJob> claim;
  {
    auto guard = engine.serialise();
    auto found = renderJob(engine, jobID);
    if (!found || !isActive(*found)) throw NativeFailure("This render has finished or was archived.");
    job = std::move(*found);
    if (!has(job, "promptId") && !has(job, "clientRef")) {
      updateRender(engine, jobID,
                   {{"status", "cancelled"}, {"cancelRequested", true}, {"message", "Cancelled before submission."}});
      return;
    }
    json change = {{"status", "cancel_requested"}, {"cancelRequested", true}};
    if (!has(job, "promptId")) {
      // The submission's answer was never recorded: the status checks send the cancellation
      // once they find the saved submission.
      change["message"] = "Cancellation requested; it is sent once the saved submission is found.";
      updateRender(engine, jobID, change);
      return;
    }
    // Stored before the request goes out, so the wish to cancel survives even if the request
    // throws.
    updateRender(engine, jobID, change);
    // While the request is out, no status check of this job sends a cancellation of its own.
    if (engine.state<RenderWorkers>().working.insert(jobID).second) claim.emplace(engine, jobID);
  }
  // Runs without the guard, so other work on the engine need not wait for the network. The job
  // passed here is the copy read before the status changed.
  const std::string outcome = deleteRemote(engine, job, configuration, transport, stop);
  auto guard = engine.serialise();
  // Only the time and message are written. The status is left alone because the job may have
  // completed or failed while the request was out.
  updateRender(engine, jobID,
               {{"cancellationSentAt", engine.now()},
                {"message", outcome == "cancellation requested"
                                ? std::string("Cancellation sent; waiting for the rendering server to confirm.")
                                : "Cancellation not yet confirmed (" + outcome + "); status checks continue."}});
}

void reconnectRender(NativeEngine& engine, const std::string& jobID, const std::optional<std::string>& promptID,
                     const std::optional<std::string>& serverID) {
  // Every check comes before the single update at the end, so a refused reconnection leaves the
  // job as it was.
  auto guard = engine.serialise();
  const auto job = renderJob(engine, jobID);
  if (!job) throw NativeFailure("Choose a remote render job.");
  if (engine.state<RenderWorkers>().working.contains(jobID))
    throw NativeFailure("This job is communicating. Other jobs continue; try again shortly.");

  json change = {{"status", "reconnecting"},
                 {"nextCheckAt", 0},
                 {"lastPollAt", 0},
                 {"message", "Reconnecting to the saved remote job. No new render will be submitted."}};
  // Empty text counts as not given, and the stored remote ID is then kept.
  const bool given = promptID && !promptID->empty();
  if (given) {
    if (!NativeBridgeProtocol::usableJobID(*promptID)) throw NativeFailure("Enter a valid remote prompt ID.");
    change["promptId"] = *promptID;
  }
  if (serverID && !serverID->empty()) change["serverID"] = *serverID;
  // Something must identify the remote job: an ID given now, one stored earlier, or the clientRef
  // of a submission whose answer was not recorded.
  if (!given && !has(*job, "promptId") && !has(*job, "clientRef"))
    throw NativeFailure("Enter the remote prompt ID to link this job.");
  // Both marks take effect by being present, so they are removed; left in place, archivedAt would
  // keep the job's record inactive.
  updateRender(engine, jobID, change, {"archivedAt", "haltedAt"});
}

std::vector<Take> filterTakes(NativeEngine& engine, const std::string& chapterID, const std::string& query) {
  const LoadedChapter chapter = load(engine, chapterID);
  const json& shots = fields::listOf(chapter.project, "shots");
  const std::string wanted = platform::Text::trimmed(query, platform::Text::TrimSet::whitespaceAndNewlines);
  std::optional<platform::LocalizedSearch> search;
  // A blank query leaves the search empty, and every take is then kept in chapter order.
  if (!wanted.empty()) search.emplace(wanted);

  std::vector<Take> takes;
  for (const json& shot : shots) {
    bool kept = !search;
    if (!kept) {
      const std::int64_t number = fields::integer(shot, "number").value_or(0);
      // Numbers match whole, plain or padded to three digits: take 7 answers to "7" and "007" but
      // not "07", and "1" does not match take 12 by number.
      kept = std::to_string(number) == wanted || fmt::format("{:03d}", number) == wanted;
    }
    for (const char* key : {"title", "role", "text", "visual", "mode"}) {
      // Leaving before the search is used matters for a blank query, where kept is already true
      // and there is no search to dereference.
      if (kept) break;
      kept = search->foundIn(fields::textView(shot, key).value_or(std::string_view()));
    }
    if (kept) takes.push_back(shot.get<Take>());
  }
  return takes;
}

}  // namespace vb
