#include "VellumbrightCore/ScriptMode/RevisionRuns.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "Platform/Characters.hpp"
#include "Platform/Clock.hpp"
#include "Platform/TaskContext.hpp"
#include "Platform/Text.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptMode/RevisionMatching.hpp"
#include "VellumbrightCore/ScriptMode/RevisionRequest.hpp"
#include "VellumbrightCore/ScriptPipeline/RunningBatches.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptLabels.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptRunState.hpp"

namespace vb::NativeScriptRevisions {
namespace {

constexpr std::size_t notesLimit = 8000;
constexpr const char* keptNote = " Resume to finish the rest; proposals so far are kept.";
constexpr const char* interruptedNote = "Interrupted when the engine stopped.";

std::string plural(std::size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string failedMessage(std::size_t proposed, std::size_t total, const std::string& reason) {
  return std::to_string(proposed) + " of " + std::to_string(total) + " takes proposed. " + reason + keptNote;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

std::string nowText(NativeEngine& engine) { return platform::Clock::iso8601(engine.now()); }

Document* findEntry(Document& document, const std::string& jobID) {
  auto revisions = document.find("scriptRevisions");
  if (revisions == document.end() || !revisions->is_array()) return nullptr;
  for (Document& entry : *revisions)
    if (entry.is_object() && fields::textIs(entry, "id", jobID)) return &entry;
  return nullptr;
}

// Loads the chapter, changes the revision `jobID` in place and saves it against the loaded
// revision; a failing change saves nothing.
template <class Change>
void updateRevisionJob(NativeEngine& engine, const std::string& chapterID, const std::string& jobID, Change&& change) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document* entry = findEntry(loaded.project, jobID);
  if (!entry) throw NativeFailure("Script revision not found.");
  change(*entry);
  if (!engine.store()) throw NativeFailure("Open the SQLite library first.");
  save(engine, loaded.project, loaded.revision);
}

std::vector<std::string> textList(const Document& entry, const char* key) {
  std::vector<std::string> list;
  for (const Document& item : fields::listOf(entry, key))
    if (item.is_string()) list.push_back(item.get<std::string>());
  return list;
}

// The take ids of the chapter, in chapter order.
std::vector<std::string> takeOrder(const Document& chapter) {
  std::vector<std::string> ids;
  for (const Document& take : fields::listOf(chapter, "shots"))
    if (const std::string* id = fields::textRef(take, "id")) ids.push_back(*id);
  return ids;
}

// The proposals in the chapter's take order; a proposal of a take the chapter lost goes first,
// and equal places keep their stored order.
Document ordered(const Document& proposals, const std::vector<std::string>& order) {
  std::map<std::string, std::size_t> place;
  for (std::size_t i = 0; i < order.size(); ++i) place.emplace(order[i], i);
  std::vector<Document> list(proposals.begin(), proposals.end());
  std::stable_sort(list.begin(), list.end(), [&place](const Document& a, const Document& b) {
    const auto at = [&place](const Document& proposal) -> std::size_t {
      const auto found = place.find(fields::text(proposal, "shotId").value_or(""));
      return found == place.end() ? 0 : found->second;
    };
    return at(a) < at(b);
  });
  return Document(list);
}

std::string correctionFor(const std::vector<Document>& proposals) {
  std::string numbers;
  for (const Document& proposal : proposals) {
    if (!fields::isTrue(proposal, "unchanged")) continue;
    const auto number = fields::integer(proposal, "number");
    if (!number) continue;
    if (!numbers.empty()) numbers += ", ";
    numbers += std::to_string(*number);
  }
  if (numbers.empty()) return {};
  return "\nCORRECTION: Your previous response copied the current prompt for takes " + numbers +
         ". Rewrite the actual videoPrompt scene directions with observable performance and camera changes; "
         "changes stated only in reason do not count. Return all selected takes.";
}

using BatchOutcome = std::variant<BatchResult, BatchError>;

void runRevision(NativeEngine& engine, const std::string& chapterID, const std::string& jobID, const RevisionCalls& calls) {
  Document chapter;
  Document entry;
  {
    auto lock = engine.serialise();
    chapter = load(engine, chapterID).project;
    Document* found = findEntry(chapter, jobID);
    if (!found) throw NativeFailure("Script revision not found.");
    entry = *found;
  }
  const Document* stored = fields::member(entry, "modelSettings");
  const std::optional<std::string> chosen = stored ? fields::text(*stored, "scriptModel") : std::nullopt;
  const NativeScriptSettings settings = NativeScriptSettings::from(chapter, chosen);

  RevisionCall shape;
  shape.notes = fields::text(entry, "notes").value_or("");
  shape.settings = settings;
  shape.promptOnly = fields::flag(entry, "promptOnly").value_or(false);
  shape.includeCharacters = fields::flag(entry, "includeCharacters").value_or(true);
  shape.includeObjects = fields::flag(entry, "includeObjects").value_or(true);
  shape.scanLinks = fields::flag(entry, "scanLinks").value_or(false);
  shape.required.characters = textList(entry, "addCharacters");
  shape.required.objects = textList(entry, "addObjects");
  shape.stage = "revise";
  const std::vector<std::string> shotIDs = textList(entry, "shotIds");
  const std::size_t total = shotIDs.size();
  std::set<std::string> proposed;
  for (const Document& proposal : fields::listOf(entry, "proposals"))
    if (const std::string* id = fields::textRef(proposal, "shotId")) proposed.insert(*id);
  std::size_t arrived = proposed.size();

  const std::vector<std::string> order = takeOrder(chapter);
  const std::set<std::string> wanted(shotIDs.begin(), shotIDs.end());
  std::vector<std::string> toSend;
  for (const std::string& id : order)
    if (wanted.contains(id) && !proposed.contains(id)) toSend.push_back(id);

  const std::size_t size =
      settings.model == "ollama" ? static_cast<std::size_t>(std::max<long long>(1, settings.ollamaTakesPerCall)) : 5;
  std::vector<std::vector<std::string>> batches;
  for (std::size_t i = 0; i < toSend.size(); i += size)
    batches.emplace_back(toSend.begin() + static_cast<std::ptrdiff_t>(i),
                         toSend.begin() + static_cast<std::ptrdiff_t>(std::min(toSend.size(), i + size)));

  // The batches' threads use everything declared before `running`, which outlives them.
  std::stop_source group;
  std::stop_callback forward(calls.stop, [&group] { group.request_stop(); });
  ScriptContext context{calls.credentials, calls.send, {}, calls.wait, std::make_shared<NativeScriptProgressMemory>(),
                        group.get_token()};
  std::mutex calling;
  context.progress = [&calling, &calls](const NativeScriptProgress& value) {
    std::lock_guard hold(calling);
    if (calls.progress) calls.progress(value);
  };
  if (!context.wait) context.wait = NativeScriptModels::defaultWait(context.stop);
  const Document& takes = fields::listOf(chapter, "shots");

  RunningBatches<BatchOutcome> running(group);

  std::exception_ptr failure;
  bool stopped = false;  // the recorded error is a stop
  bool saveFailed = false;
  std::size_t next = 0;
  for (;;) {
    while (!failure && !calls.stop.stop_requested() && running.size() < revisionBatchesInFlight && next < batches.size()) {
      const std::size_t index = next++;
      RevisionCall call = shape;
      call.shotIDs = batches[index];
      running.start(index, [&, index, call = std::move(call)]() mutable -> BatchOutcome {
        try {
          std::vector<Document> rows = requestRevision(chapter, call, context, {});
          if (call.promptOnly) {
            std::string correction = correctionFor(rows);
            if (!correction.empty()) {
              call.correction = std::move(correction);
              rows = requestRevision(chapter, call, context, {});
            }
          }
          return BatchResult{static_cast<std::int64_t>(index), std::move(rows)};
        } catch (...) {
          return BatchError(static_cast<std::int64_t>(index), std::current_exception());
        }
      });
    }
    if (running.empty()) break;

    std::vector<std::vector<std::string>> inFlight;
    for (const std::size_t index : running.indices()) inFlight.push_back(batches[index]);
    context.report({"revise", settings.model + " is revising the selected takes\u2026", runningFocus(takes, inFlight),
                    static_cast<std::int64_t>(arrived), static_cast<std::int64_t>(total)});

    const auto [index, outcome] = running.next();
    if (auto* result = std::get_if<BatchResult>(&outcome)) {
      arrived += result->rows.size();
      const Document rows(result->rows);
      try {
        updateRevisionJob(engine, chapterID, jobID, [&rows](Document& stored) {
          Document proposals = fields::listOf(stored, "proposals");
          if (!proposals.is_array()) proposals = Document::array();
          for (const Document& row : rows) proposals.push_back(row);
          stored["proposals"] = std::move(proposals);
        });
      } catch (...) {
        // A failed save ends the run at once: the batches still out are stopped and dropped.
        failure = std::current_exception();
        stopped = false;
        saveFailed = true;
        running.abandon();
        break;
      }
    } else {
      const std::exception_ptr error = std::get<BatchError>(outcome).error;
      bool isStop = false;
      try {
        std::rethrow_exception(error);
      } catch (const platform::TaskCancelled&) {
        isStop = true;
      } catch (...) {
      }
      if (!failure || stopped) {
        failure = error;
        stopped = isStop;
      }
    }
  }
  // A stop that no batch reported still ends the run, so it can be resumed.
  if (!failure && calls.stop.stop_requested() && next < batches.size()) {
    failure = std::make_exception_ptr(platform::TaskCancelled());
    stopped = true;
  }

  std::string reason;
  if (failure) reason = stopped ? "Stopped." : describeFailure(failure, "The revision failed.");
  const std::string readyAt = nowText(engine);
  const auto finish = [&](Document& stored) {
    Document proposals = ordered(fields::listOf(stored, "proposals"), order);
    const std::size_t count = proposals.size();
    std::size_t unchanged = 0;
    for (const Document& proposal : proposals)
      if (fields::isTrue(proposal, "unchanged")) ++unchanged;
    stored["proposals"] = std::move(proposals);
    if (failure) {
      stored["status"] = "failed";
      stored["message"] = failedMessage(count, total, reason);
      return;
    }
    stored["status"] = "ready";
    stored["completedAt"] = readyAt;
    std::string message = plural(count, "take") + " ready for review. The saved script has not changed.";
    if (unchanged > 0)
      message += " " + std::to_string(unchanged) + " unchanged outputs: the model did not provide improvements for these takes.";
    stored["message"] = message;
  };
  if (saveFailed) {
    // The run's own error is what the caller hears, even when this last update fails too.
    try {
      updateRevisionJob(engine, chapterID, jobID, finish);
    } catch (...) {
    }
  } else {
    updateRevisionJob(engine, chapterID, jobID, finish);
  }
  if (failure) {
    if (stopped) throw platform::TaskCancelled();
    std::rethrow_exception(failure);
  }
}

}  // namespace

std::string reviseTakes(NativeEngine& engine, const std::string& chapterID, const NativeRevisionRequest& request,
                        const RevisionCalls& calls) {
  std::string jobID;
  {
    auto lock = engine.serialise();
    engine.heartbeat();
    const std::string notes = platform::Text::trimmed(request.notes);
    if (notes.empty() || platform::characterCount(notes) > notesLimit)
      throw NativeFailure("Provide revision directions, up to 8,000 characters.");
    const std::size_t limit = request.promptOnly ? 2000 : 200;
    const std::set<std::string> distinct(request.takeIDs.begin(), request.takeIDs.end());
    if (request.takeIDs.empty() || request.takeIDs.size() > limit || distinct.size() != request.takeIDs.size())
      throw NativeFailure("Select 1\u2013" + std::to_string(limit) + " distinct takes to revise.");
    const std::string model = NativeScriptModel::current(request.model);
    const auto& offered = NativeScriptModel::all();
    if (std::none_of(offered.begin(), offered.end(), [&model](const NativeScriptModel& m) { return m.id == model; }))
      throw NativeFailure("Choose a supported script model.");

    LoadedChapter loaded = load(engine, chapterID);
    Document& chapter = loaded.project;
    for (const Document& entry : fields::listOf(chapter, "scriptRevisions"))
      if (fields::textIs(entry, "status", "running"))
        throw NativeFailure("A script revision is already running for this chapter. Review it before starting another.");
    Document sources = Document::array();
    Document shotIds = Document::array();
    Document fingerprints = Document::object();
    for (const Document& take : fields::listOf(chapter, "shots")) {
      const std::string* id = fields::textRef(take, "id");
      if (!id || !distinct.contains(*id)) continue;
      sources.push_back(take);
      shotIds.push_back(*id);
      fingerprints[*id] = revisionFingerprint(take);
    }
    if (shotIds.size() < request.takeIDs.size()) throw NativeFailure("A selected take no longer exists.");

    jobID = lowered(engine.uuid());
    Document entry = {
        {"id", jobID},
        {"promptOnly", request.promptOnly},
        {"includeCharacters", request.includeCharacters},
        {"includeObjects", request.includeObjects},
        {"scanLinks", request.scanLinks},
        {"addCharacters", request.addSubjects.characters},
        {"addObjects", request.addSubjects.objects},
        {"model", model},
        {"modelSettings", {{"scriptModel", model}}},
        {"notes", notes},
        {"shotIds", shotIds},
        {"sources", sources},
        {"fingerprints", fingerprints},
        {"nativeContext", revisionContext(chapter)},
        {"status", "running"},
        {"message", model + " is revising " + plural(shotIds.size(), "take") + "\u2026"},
        {"createdAt", nowText(engine)},
        {"proposals", Document::array()},
    };
    Document revisions = fields::listOf(chapter, "scriptRevisions");
    if (!revisions.is_array()) revisions = Document::array();
    revisions.push_back(std::move(entry));
    chapter["scriptRevisions"] = std::move(revisions);
    if (!engine.store()) throw NativeFailure("Open the SQLite library first.");
    save(engine, chapter, loaded.revision);
  }
  runRevision(engine, chapterID, jobID, calls);
  return jobID;
}

void resumeScriptRevision(NativeEngine& engine, const std::string& chapterID, const std::string& jobID,
                          const RevisionCalls& calls) {
  updateRevisionJob(engine, chapterID, jobID, [](Document& entry) {
    if (!fields::textIs(entry, "status", "failed")) throw NativeFailure("This revision does not need resuming.");
    entry["status"] = "running";
    entry["message"] = "Resuming the takes that have no proposal yet\u2026";
  });
  runRevision(engine, chapterID, jobID, calls);
}

void recoverInterruptedRevisions(NativeEngine& engine) {
  auto lock = engine.serialise();
  std::vector<Document> heads;
  try {
    heads = engine.find("native_projects", Document::object());
  } catch (...) {
    return;
  }
  for (const Document& head : heads) {
    const std::string* id = fields::textRef(head, "_id");
    if (!id) continue;
    try {
      LoadedChapter loaded = load(engine, *id);
      auto revisions = loaded.project.find("scriptRevisions");
      if (revisions == loaded.project.end() || !revisions->is_array()) continue;
      bool changed = false;
      for (Document& entry : *revisions) {
        if (!entry.is_object() || !fields::textIs(entry, "status", "running")) continue;
        const std::size_t proposed = fields::listOf(entry, "proposals").size();
        const std::size_t total = fields::listOf(entry, "shotIds").size();
        entry["status"] = "failed";
        entry["message"] = failedMessage(proposed, total, interruptedNote);
        changed = true;
      }
      if (changed && engine.store()) save(engine, loaded.project, loaded.revision);
    } catch (...) {
      // A chapter that can't be read or saved now keeps its entries and the next open tries
      // again; opening the chapter itself tells the user what is wrong with it.
    }
  }
}

}  // namespace vb::NativeScriptRevisions
