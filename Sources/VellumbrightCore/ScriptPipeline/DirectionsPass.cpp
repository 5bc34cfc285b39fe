#include "VellumbrightCore/ScriptPipeline/DirectionsPass.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/TaskContext.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptMode/RevisionRequest.hpp"
#include "VellumbrightCore/ScriptPipeline/BatchTasks.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/ScriptPipeline/PlanValidation.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptLabels.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"

namespace vb {

namespace {

const char* const revisedTakeMissing = "A revised take no longer exists.";
const char* const enrichingMessage = "Enriching camera, staging, light and continuity…";

// The background response ids of the groups, shared by the pass and its group requests.
struct ResponseIDs {
  std::mutex lock;
  std::map<std::int64_t, std::string> ids;

  std::optional<std::string> get(std::int64_t group) {
    std::lock_guard guard(lock);
    auto found = ids.find(group);
    if (found == ids.end()) return std::nullopt;
    return found->second;
  }
  void set(std::int64_t group, const std::string& id) {
    std::lock_guard guard(lock);
    ids[group] = id;
  }
  void clear(std::int64_t group) {
    std::lock_guard guard(lock);
    ids.erase(group);
  }
};

bool isPending(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NativeScriptResponsePending&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::vector<std::string> textsOf(const Document& group, const char* key) {
  std::vector<std::string> texts;
  for (const Document& value : fields::listOf(group, key))
    if (value.is_string()) texts.push_back(value.get<std::string>());
  return texts;
}

}  // namespace

void acceptDirections(Document& chapter, const std::vector<Document>& rows) {
  const Document& shots = fields::listOf(chapter, "shots");
  const double duration = fields::number(chapter, "duration").value_or(0);
  std::map<std::size_t, Document> changed;
  std::unordered_set<std::string> revisedIDs;
  for (const Document& row : rows) {
    const std::string shotID = fields::text(row, "shotId").value_or("");
    const Document* after = fields::member(row, "after");
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < shots.size() && !at; ++i)
      if (shots[i].is_object() && fields::textIs(shots[i], "id", shotID)) at = i;
    if (!at || !after || !after->is_object()) throw NativeFailure(revisedTakeMissing);

    // A later row for the same take builds on the earlier one.
    Document take = changed.count(*at) ? changed[*at] : shots[*at];
    // A key the answer clears is checked as it stood before: the stored take rules ask for a
    // continuity note, yet the model may drop one that no longer applies.
    Document cleared = Document::object();
    for (const char* key : {"title", "visual", "style", "voiceDirection", "continuity", "videoPrompt"}) {
      auto value = after->find(key);
      if (value == after->end()) continue;
      if (value->is_null()) {
        if (auto old = take.find(key); old != take.end()) cleared[key] = *old;
        take.erase(key);
      } else {
        take[key] = *value;
        cleared.erase(key);
      }
    }
    take["reviewed"] = false;
    if (take.contains("videoPrompt") || !NativeScriptPlan::referenceRefs(chapter, take).empty())
      take["videoPrompt"] =
          NativeScriptPlan::bindPrompt(chapter, take, NativeScriptPlan::scriptPrompt(chapter, take), false);
    Document checked = take;
    for (auto& [key, value] : cleared.items())
      if (!checked.contains(key)) checked[key] = value;
    NativeScriptPlan::validateShot(checked, duration);
    changed[*at] = std::move(take);
    revisedIDs.insert(shotID);
  }
  for (auto& [index, take] : changed) chapter["shots"][index] = std::move(take);
  Document queue = Document::array();
  for (const Document& entry : fields::listOf(chapter, "queue")) {
    const std::string shotID = entry.is_object() ? fields::text(entry, "shotId").value_or("") : "";
    if (!revisedIDs.count(shotID)) queue.push_back(entry);
  }
  chapter["queue"] = std::move(queue);
}

void checkpointDirection(NativeEngine& engine, const std::string& chapterID, std::int64_t batch,
                         const std::string& responseID) {
  LoadedChapter loaded = load(engine, chapterID);
  Document& document = loaded.project;
  auto job = document.find("directionJob");
  if (job == document.end() || !job->is_object()) return;
  auto batches = job->find("batches");
  if (batches == job->end() || !batches->is_array() || batch < 0 || batch >= static_cast<std::int64_t>(batches->size()))
    return;
  Document& group = (*batches)[static_cast<std::size_t>(batch)];
  if (!group.is_object()) return;
  group["responseId"] = responseID;
  ScriptSaveBase base{document, loaded.revision};
  persistScript(engine, document, base);
}

void runDirections(ScriptRun& run) {
  auto jobAt = run.document.find("directionJob");
  if (jobAt == run.document.end() || !jobAt->is_object()) return;
  Document job = *jobAt;

  std::optional<std::string> model;
  if (const Document* settings = fields::member(job, "modelSettings"); settings && settings->is_object())
    model = fields::text(*settings, "scriptModel");
  const NativeScriptSettings settings = NativeScriptSettings::from(run.document, model);
  const bool resumable = nativeScriptProvider(settings.model) == NativeScriptProvider::openai;

  job["status"] = "running";
  Document batches = fields::listOf(job, "batches");
  const std::int64_t total = fields::integer(job, "total").value_or(0);

  ResponseIDs responses;
  std::deque<std::int64_t> pending;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (batches[i].is_object() && fields::isTrue(batches[i], "complete")) continue;
    const auto index = static_cast<std::int64_t>(i);
    pending.push_back(index);
    if (batches[i].is_object())
      if (auto id = fields::text(batches[i], "responseId")) {
        responses.set(index, *id);
        continue;
      }
    responses.clear(index);
  }

  auto completed = [&] { return fields::integer(job, "completed").value_or(0); };
  auto checkpoint = [&](const std::string& message) {
    for (std::size_t i = 0; i < batches.size(); ++i) {
      if (!batches[i].is_object() || fields::isTrue(batches[i], "complete")) continue;
      if (auto id = responses.get(static_cast<std::int64_t>(i))) batches[i]["responseId"] = *id;
      else batches[i].erase("responseId");
    }
    job["message"] = message;
    job["batches"] = batches;
  };

  FinishedBatches finished;
  std::vector<std::int64_t> inFlight;
  std::exception_ptr failure;
  BatchThreads requests(run.context);

  auto launch = [&] {
    while (!run.context.stop.stop_requested() && !failure && inFlight.size() < static_cast<std::size_t>(scriptParallelism) &&
           !pending.empty()) {
      const std::int64_t index = pending.front();
      pending.pop_front();
      inFlight.push_back(index);
      NativeScriptRevisions::RevisionCall call;
      call.shotIDs = textsOf(batches[static_cast<std::size_t>(index)], "shotIds");
      call.notes = NativeScriptPrompts::directionNotes();
      call.settings = settings;
      call.locked = {"title", "style", "voiceDirection"};
      call.checkClearedAsStored = true;
      call.resumeID = resumable ? responses.get(index) : std::nullopt;
      call.stage = "directions";
      requests.threads.push_back(spawn([&, index, call = std::move(call), chapter = run.document] {
        try {
          NativeScriptModels::Submitted submitted = [&, index](const std::string& id) {
            responses.set(index, id);
            checkpointDirection(run.engine, run.chapterID, index, id);
          };
          std::vector<Document> rows = NativeScriptRevisions::requestRevision(chapter, call, requests.context, submitted);
          finished.post(BatchResult{index, std::move(rows)}, nullptr);
        } catch (...) {
          finished.post(BatchResult{index, {}}, std::make_exception_ptr(BatchError(index, std::current_exception())));
        }
      }));
    }
  };

  auto report = [&] {
    const std::size_t groups = inFlight.size();
    checkpoint(settings.model + " second pass: " + std::to_string(completed()) + "/" + std::to_string(total) +
               " takes saved · refining " + std::to_string(groups) + " group" + (groups == 1 ? "" : "s") + "…");
    run.document["directionJob"] = job;
    std::vector<std::vector<std::string>> focusGroups;
    for (std::int64_t index : inFlight) focusGroups.push_back(textsOf(batches[static_cast<std::size_t>(index)], "shotIds"));
    const std::string focus = runningFocus(fields::listOf(run.document, "shots"), focusGroups);
    run.document["job"] = {{"status", "running"}, {"stage", "directions"}, {"message", enrichingMessage}};
    run.save();
    run.context.report({"directions", enrichingMessage, focus, completed(), total});
  };

  launch();
  while (!inFlight.empty()) {
    report();
    auto [result, error] = finished.next();
    std::erase(inFlight, result.index);
    Document& group = batches[static_cast<std::size_t>(result.index)];
    if (!error) {
      acceptDirections(run.document, result.rows);
      group["complete"] = true;
      // An accepted group's response is finished with; a kept id would only mislead a resume.
      group.erase("responseId");
      responses.clear(result.index);
      job["completed"] = completed() + static_cast<std::int64_t>(textsOf(group, "shotIds").size());
    } else {
      const std::exception_ptr cause = batchCause(error);
      if (!isCancellation(cause) && !isPending(cause)) responses.clear(result.index);
      if (!failure || isCancellation(failure)) failure = cause;
    }
    checkpoint(fields::text(job, "message").value_or(""));
    run.document["directionJob"] = job;
    run.save();
    launch();
  }

  if (failure) std::rethrow_exception(failure);
  run.context.checkStopped();

  const std::string message = "Detailed directions saved for " + std::to_string(completed()) +
                              " takes. Review the script before rendering.";
  job["status"] = "complete";
  job["message"] = message;
  job["completedAt"] = platform::Clock::iso8601(run.engine.now());
  run.document["directionJob"] = job;
  run.document["job"] = {{"status", "running"}, {"stage", "directions"}, {"message", message}};
  run.save();
  run.context.report({"directions", message, std::nullopt, total, total});
}

}  // namespace vb
