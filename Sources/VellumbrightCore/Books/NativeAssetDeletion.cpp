#include "VellumbrightCore/Books/NativeAssetDeletion.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "Platform/TaskContext.hpp"
#include "Platform/Text.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/ScriptPipeline/PlanValidation.hpp"
#include "VellumbrightCore/ScriptPipeline/RunningBatches.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptLabels.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"
#include "VellumbrightCore/Services/NativeScriptDispatch.hpp"

namespace vb {

namespace {

using platform::Text;

using NativeKeyframes::nameKeyOf;

const char* castKey(const std::string& kind) { return kind == "character" ? "characters" : "objects"; }
const char* namesKey(const std::string& kind) { return kind == "character" ? "silentCharacters" : "objectNames"; }

// The list under `key` without the entries `drop` picks. Something that is not a list reads as
// an empty one; an element of a list that is not an entry is kept as it is, so a stray value
// never costs the rest of the list.
template <class Drop>
Document withoutEntries(const Document& document, const char* key, Drop drop) {
  Document kept = Document::array();
  for (const Document& element : fields::listOf(document, key))
    if (!element.is_object() || !drop(element)) kept.push_back(element);
  return kept;
}

std::string numberText(const Document& take) { return std::to_string(fields::integer(take, "number").value_or(0)); }

std::string plural(std::size_t count, const char* word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// JSON text as the request payload is written; "null" for values that cannot be written.
std::string written(const Document& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return "null";
  }
}

// The stored value under `key`, or `fallback` when the key is missing.
Document storedOr(const Document& record, const char* key, Document fallback) {
  const Document* value = fields::member(record, key);
  return value ? *value : std::move(fallback);
}

// What the rewrite reads or replaces in a take: two takes with equal signatures agree on it.
std::string signature(const Document& take) {
  return written(Document::array({storedOr(take, "visual", ""), storedOr(take, "continuity", ""),
                                  storedOr(take, "videoPrompt", ""), storedOr(take, "silentCharacters", Document::array()),
                                  storedOr(take, "objectNames", Document::array())}));
}

// A cast list reduced to what the rewrite needs to know of the remaining cast.
Document castSummary(const Document& document, const char* key) {
  Document list = Document::array();
  for (const Document& entry : fields::listOf(document, key)) {
    if (!entry.is_object()) continue;
    list.push_back({{"name", fields::text(entry, "name").value_or("")},
                    {"description", fields::text(entry, "description").value_or("")}});
  }
  return list;
}

struct BatchResult {
  Document rows;
};

struct BatchError {
  std::exception_ptr error;
};

using BatchOutcome = std::variant<BatchResult, BatchError>;

// The reply rows of one batch, when they answer exactly the batch's takes with text fields.
Document acceptedRows(const std::string& reply, const std::vector<std::string>& ids, const std::string& model) {
  const Document parsed = Document::parse(reply, nullptr, false);
  const Document& rows = fields::listOf(parsed, "takes");
  const NativeFailure mismatch(model + " returned missing, duplicate or unknown takes. Nothing was deleted.");
  if (rows.size() != ids.size()) throw mismatch;
  std::set<std::string> answered;
  for (const Document& row : rows) {
    for (const char* key : {"visual", "continuity", "videoPrompt"})
      if (!fields::textRef(row, key)) throw mismatch;
    if (const std::string* shotID = fields::textRef(row, "shotId")) answered.insert(*shotID);
  }
  if (answered != std::set<std::string>(ids.begin(), ids.end())) throw mismatch;
  return rows;
}

// Progress of one deletion: every report is kept as the last one before it is handed on, and
// reports from the batches' threads never reach `progress` at the same time as others.
class Reporter {
 public:
  explicit Reporter(const ScriptProgress& progress) : progress_(progress) {}

  void report(const NativeScriptProgress& value) {
    {
      std::lock_guard hold(memory_.lock);
      memory_.last = value;
    }
    deliver(value);
  }

  // A background job's status line, with the counters of the last rewrite report.
  void status(const std::string& message) {
    NativeScriptProgress line{"prompts", message, std::nullopt, std::nullopt, std::nullopt};
    {
      std::lock_guard hold(memory_.lock);
      if (memory_.last.stage == "prompts") {
        line.focus = memory_.last.focus;
        line.current = memory_.last.current;
        line.total = memory_.last.total;
      }
      memory_.last = line;
    }
    deliver(line);
  }

 private:
  void deliver(const NativeScriptProgress& value) {
    std::lock_guard hold(calling_);
    if (progress_) progress_(value);
  }

  const ScriptProgress& progress_;
  NativeScriptProgressMemory memory_;
  std::mutex calling_;
};

// Asks for the rewrites of every batch, at most five at once, and returns the accepted rows by
// take id. The first failure ends the rewrite: batches still running are told to stop, waited
// for, and the failure is thrown.
std::map<std::string, Document> rewrites(const std::vector<std::vector<const Document*>>& batches,
                                         const std::vector<std::string>& payloads, const NativeScriptSettings& settings,
                                         const NativeScriptRequest& shape, const Document& takes, std::size_t total,
                                         const std::string& name, const NativeScriptModels::Credentials& credentials,
                                         const NativeScriptModels::Send& send, const NativeScriptModels::Wait& wait,
                                         Reporter& reporter, std::stop_token stop) {
  constexpr std::size_t inFlight = 5;
  std::vector<std::vector<std::string>> ids(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i)
    for (const Document* take : batches[i])
      if (const std::string* id = fields::textRef(*take, "id")) ids[i].push_back(*id);

  // The batches' threads use everything declared before `running`, which outlives them.
  const NativeScriptModels::Progress status = [&reporter, &settings](const std::string& text) {
    reporter.status(settings.model + " is checking prompts: " + text + "\u2026");
  };
  std::stop_source group;
  std::stop_callback forward(stop, [&group] { group.request_stop(); });
  RunningBatches<BatchOutcome> running(group);

  std::map<std::string, Document> table;
  std::exception_ptr failure;
  std::size_t next = 0;
  std::int64_t arrived = 0;
  for (;;) {
    while (running.size() < inFlight && next < batches.size()) {
      if (stop.stop_requested() || failure) break;
      const std::size_t index = next++;
      NativeScriptRequest request = shape;
      request.input = {NativeScriptInput::makeText(payloads[index])};
      const std::stop_token token = group.get_token();
      running.start(index, [&, index, token, request = std::move(request)]() -> BatchOutcome {
        try {
          if (token.stop_requested()) throw platform::TaskCancelled();
          const std::string reply = NativeScriptModels::run(request, settings, std::nullopt, credentials, send, {},
                                                            status, wait, token);
          return BatchResult{acceptedRows(reply, ids[index], settings.model)};
        } catch (...) {
          return BatchError{std::current_exception()};
        }
      });
    }
    if (running.empty()) break;

    std::vector<std::vector<std::string>> groups;
    for (const std::size_t index : running.indices()) groups.push_back(ids[index]);
    reporter.report({"prompts", settings.model + " is removing " + name + " from the affected takes\u2026",
                     runningFocus(takes, groups), arrived, static_cast<std::int64_t>(total)});

    const auto [index, outcome] = running.next();
    if (auto* result = std::get_if<BatchResult>(&outcome)) {
      for (const Document& row : result->rows) table[fields::text(row, "shotId").value_or("")] = row;
      arrived += static_cast<std::int64_t>(batches[index].size());
    } else if (!failure) {
      failure = std::get<BatchError>(outcome).error;
      group.request_stop();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (stop.stop_requested()) throw platform::TaskCancelled();
  return table;
}

}  // namespace

namespace NativeAssetDeletion {

std::set<std::string> remove(Document& document, const std::string& kind, const std::string& name) {
  std::set<std::string> changed;
  if (!document.is_object()) return changed;
  const std::string key = NativeKeyframes::name(name);
  const auto named = [&key](const Document& entry) { return nameKeyOf(entry) == key; };

  std::set<std::string> images;
  for (const Document& reference : fields::listOf(document, "references")) {
    if (!reference.is_object() || !fields::textIs(reference, "kind", kind) || !named(reference)) continue;
    if (const std::string* id = fields::textRef(reference, "id")) images.insert(*id);
  }

  document[castKey(kind)] = withoutEntries(document, castKey(kind), named);
  document["references"] = withoutEntries(document, "references", [&images](const Document& reference) {
    return images.count(fields::text(reference, "id").value_or("")) > 0;
  });
  if (kind == "character") document["generatedSheets"] = withoutEntries(document, "generatedSheets", named);

  const char* listKey = namesKey(kind);
  Document shots = fields::listOf(document, "shots");
  for (Document& take : shots) {
    if (!take.is_object()) continue;
    Document names = Document::array();
    Document bindings = Document::array();
    bool touched = false;
    for (const Document& element : fields::listOf(take, listKey)) {
      if (element.is_string() && NativeKeyframes::name(element) == key) touched = true;
      else names.push_back(element);
    }
    for (const Document& element : fields::listOf(take, "referenceIds")) {
      if (element.is_string() && images.count(element.get<std::string>())) touched = true;
      else bindings.push_back(element);
    }
    if (touched) changed.insert(fields::text(take, "id").value_or(""));
    if (take.contains(listKey)) take[listKey] = std::move(names);
    take["referenceIds"] = std::move(bindings);
  }
  document["shots"] = std::move(shots);

  // Only entries that name a changed take go; an entry without a take of its own stays.
  document["queue"] = withoutEntries(document, "queue", [&changed](const Document& entry) {
    const std::string* shotID = fields::textRef(entry, "shotId");
    return shotID && !shotID->empty() && changed.count(*shotID) > 0;
  });
  return changed;
}

std::string instructions(const std::string& kind, const std::string& name) {
  const std::string word = kind == "object" ? "object" : "character";
  return "The recorded audio and the story direct every shot: never change a take's spoken words, speaker, audio "
         "instructions or story events. The " +
         word + " \u201C" + name +
         "\u201D has been deleted from this chapter's catalog and must no longer appear on screen. Edit each supplied "
         "take so " +
         name +
         " is not depicted: remove it from the visual direction, continuity and videoPrompt, including staging, "
         "blocking, eyelines, gestures toward it, props it holds and any description of it being present. Adjust the "
         "surrounding sentences so the scene still reads naturally and remains filmable within the take's duration. "
         "Do not replace " +
         name + " with a different " + word +
         ", do not invent new people, props or story events, and do not change the story. Keep everything else "
         "verbatim: spoken words, speaker, audio and lip-sync instructions, duration, style, other characters and "
         "objects, and the numbered <Picture n> declarations and tags of the remaining references (drop only "
         "declarations and tags that refer to " +
         name + "). If the spoken words mention " + name +
         ", keep those words: narration can talk about someone who is not shown. If " + name +
         " does not affect a take's picture, return its fields unchanged. Return every supplied take exactly once "
         "with its exact shotId, and explain the change briefly in reason. " +
         NativeScriptPrompts::anatomy();
}

Document responseSchema() {
  const Document text = {{"type", "string"}};
  const Document row = NativeScriptPrompts::object(
      {{"shotId", text}, {"visual", text}, {"continuity", text}, {"videoPrompt", text}, {"reason", text}});
  return NativeScriptPrompts::object({{"takes", {{"type", "array"}, {"items", row}}}});
}

std::string normalized(const std::string& text) {
  static const platform::Regex runs("\\s+");
  return Text::trimmed(runs.replaceAll(text, std::string_view(" ")), Text::TrimSet::whitespace);
}

std::vector<std::string> protectedParagraphs(const std::string& prompt) {
  static const char* const openings[] = {"Final edit duration:",
                                         "Attach only ",
                                         "SILENT PICTURE RENDER.",
                                         "PICTURE WITH ENVIRONMENTAL SOUND.",
                                         "SPOKEN DIALOGUE AND LIP-SYNC TIMING:",
                                         "The uploaded audio",
                                         "SOUND EFFECTS FOR THIS RENDER:"};
  std::vector<std::string> kept;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = prompt.find("\n\n", start);
    const std::string piece = Text::trimmed(std::string_view(prompt).substr(start, end == std::string::npos ? std::string::npos : end - start));
    for (const char* opening : openings) {
      if (piece.rfind(opening, 0) == 0) {
        kept.push_back(piece);
        break;
      }
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return kept;
}

bool mentions(const std::string& text, const std::string& name) {
  // The name is quoted character by character, so nothing in it can act as a pattern.
  const platform::Regex word("(^|[^\\p{L}\\p{N}_])" + Text::escapedPattern(NativeKeyframes::name(name)) +
                             "($|[^\\p{L}\\p{N}_])");
  return word.search(NativeKeyframes::name(text));
}

std::optional<std::string> rewriteProblem(const std::string& original, const std::string& rewritten,
                                          const std::vector<std::string>& others) {
  const std::string folded = normalized(rewritten);
  for (const std::string& paragraph : protectedParagraphs(original)) {
    if (folded.find(normalized(paragraph)) == std::string::npos) return "it changed the audio or spoken-word instructions";
  }
  for (const std::string& other : others) {
    if (mentions(original, other) && !mentions(rewritten, other)) return "it dropped " + other;
  }
  return std::nullopt;
}

}  // namespace NativeAssetDeletion

NativeAssetDeletionPlan assetDeletionPlan(NativeEngine& engine, const std::string& chapterID, const std::string& kind,
                                          const std::string& name) {
  if (kind != "character" && kind != "object") throw NativeFailure("Choose a character or object.");
  auto lock = engine.serialise();
  const Document document = load(engine, chapterID).project;
  const std::string key = NativeKeyframes::name(name);
  const auto named = [&key](const Document& entry) { return entry.is_object() && nameKeyOf(entry) == key; };

  const Document& cast = fields::listOf(document, castKey(kind));
  if (std::none_of(cast.begin(), cast.end(), named))
    throw NativeFailure(kind == "character" ? "Character not found." : "Object not found.");

  NativeAssetDeletionPlan plan;
  plan.kind = kind;
  plan.name = name;
  const Document& shots = fields::listOf(document, "shots");
  if (kind == "character") {
    for (const Document& take : shots) {
      if (!take.is_object()) continue;
      const Document* role = fields::member(take, "role");
      if (NativeKeyframes::name(role ? *role : Document()) != key) continue;
      if (const auto number = fields::integer(take, "number")) plan.speakingTakes.push_back(*number);
    }
  }

  Document copy = document;
  const std::set<std::string> changed = NativeAssetDeletion::remove(copy, kind, name);

  for (const Document& reference : fields::listOf(document, "references"))
    if (named(reference) && fields::textIs(reference, "kind", kind)) ++plan.images;
  if (kind == "character")
    for (const Document& sheet : fields::listOf(document, "generatedSheets"))
      if (named(sheet)) ++plan.images;

  for (const Document& take : shots) {
    if (!take.is_object() || !changed.count(fields::text(take, "id").value_or(""))) continue;
    if (const auto number = fields::integer(take, "number")) plan.linkedTakes.push_back(*number);
  }
  plan.model = fields::text(document, "characterLinkModel").value_or(NativeScriptModel::defaultCharacterLink);
  return plan;
}

std::string deleteAsset(NativeEngine& engine, const std::string& chapterID, const std::string& kind,
                        const std::string& name, bool rewritePrompts, const NativeScriptModels::Credentials& credentials,
                        const NativeScriptModels::Send& send, const ScriptProgress& progress,
                        NativeScriptModels::Wait wait, std::stop_token stop) {
  auto lock = engine.serialise();
  engine.heartbeat();
  const NativeAssetDeletionPlan plan = assetDeletionPlan(engine, chapterID, kind, name);
  if (plan.blocked()) {
    throw NativeFailure(name + " speaks or narrates in " + plural(plan.speakingTakes.size(), "take") +
                        ". Reassign those takes before deleting the character.");
  }
  const LoadedChapter first = load(engine, chapterID);
  Document working = first.project;
  const std::set<std::string> changed = NativeAssetDeletion::remove(working, kind, name);
  const Document& takes = fields::listOf(working, "shots");
  std::vector<const Document*> affected;
  for (const Document& take : takes)
    if (take.is_object() && changed.count(fields::text(take, "id").value_or(""))) affected.push_back(&take);

  const NativeScriptSettings settings = NativeScriptSettings::from(working, plan.model);
  const std::size_t perBatch = settings.model == "ollama" ? 1 : 5;
  std::vector<std::vector<const Document*>> batches;
  for (std::size_t i = 0; i < affected.size(); i += perBatch)
    batches.emplace_back(affected.begin() + static_cast<std::ptrdiff_t>(i),
                         affected.begin() + static_cast<std::ptrdiff_t>(std::min(affected.size(), i + perBatch)));

  // Every prompt as it stood before the deletion, by take id.
  std::map<std::string, std::string> before;
  for (const Document& take : fields::listOf(first.project, "shots")) {
    const std::string* id = fields::textRef(take, "id");
    if (id && !before.count(*id)) before.emplace(*id, NativeScriptPlan::scriptPrompt(first.project, take));
  }
  const auto firstTake = [&first](const std::string& id) -> const Document* {
    for (const Document& take : fields::listOf(first.project, "shots"))
      if (fields::textIs(take, "id", id)) return &take;
    return nullptr;
  };

  std::vector<std::string> payloads;
  if (rewritePrompts) {
    const Document cast = {{"characters", castSummary(working, "characters")}, {"objects", castSummary(working, "objects")}};
    for (const auto& batch : batches) {
      Document list = Document::array();
      for (const Document* take : batch) {
        const std::string* id = fields::textRef(*take, "id");
        list.push_back({{"shotId", id ? *id : std::string()},
                        {"number", storedOr(*take, "number", 0)},
                        {"title", storedOr(*take, "title", "")},
                        {"role", storedOr(*take, "role", "")},
                        {"mode", storedOr(*take, "mode", "")},
                        {"text", storedOr(*take, "text", "")},
                        {"visual", storedOr(*take, "visual", "")},
                        {"continuity", storedOr(*take, "continuity", "")},
                        {"videoPrompt", id ? before.at(*id) : std::string()}});
      }
      payloads.push_back(written({{"removed", {{"kind", kind}, {"name", name}}},
                                  {"book", fields::text(working, "title").value_or("")},
                                  {"chapter", fields::text(working, "chapter").value_or("")},
                                  {"characters", cast["characters"]},
                                  {"objects", cast["objects"]},
                                  {"takes", std::move(list)}}));
    }
  }
  // Model replies and progress reports are awaited without the engine, so other work goes on.
  if (lock.owns_lock()) lock.unlock();

  Reporter reporter(progress);
  std::map<std::string, Document> table;
  if (rewritePrompts && !batches.empty()) {
    NativeScriptRequest shape;
    shape.name = "asset_removal";
    shape.schema = NativeAssetDeletion::responseSchema();
    shape.instructions = NativeAssetDeletion::instructions(kind, name);
    shape.maxOutputTokens = 30000;
    if (!wait) wait = NativeScriptModels::defaultWait(stop);
    table = rewrites(batches, payloads, settings, shape, takes, affected.size(), name, credentials, send, wait, reporter,
                     stop);
  }

  if (stop.stop_requested()) throw platform::TaskCancelled();
  const auto total = static_cast<std::int64_t>(affected.size());
  reporter.report({"saving", "Saving the updated takes and deleting " + name + "\u2026", std::nullopt, total, total});

  auto saving = engine.serialise();
  LoadedChapter second = load(engine, chapterID);
  for (const Document& take : fields::listOf(second.project, "shots")) {
    if (!changed.count(fields::text(take, "id").value_or(""))) continue;
    const std::string* id = fields::textRef(take, "id");
    const Document* original = id ? firstTake(*id) : nullptr;
    if (!original || signature(*original) != signature(take)) {
      throw NativeFailure("Take " + numberText(take) +
                          " changed while its prompt was being checked. Nothing was deleted; try again.");
    }
  }

  Document& document = second.project;
  NativeAssetDeletion::remove(document, kind, name);
  std::vector<std::string> others;
  for (const char* key : {"characters", "objects"})
    for (const Document& entry : fields::listOf(document, key))
      if (const std::string* other = fields::textRef(entry, "name")) others.push_back(*other);
  const double duration = fields::number(document, "duration").value_or(0);

  std::vector<std::string> kept;
  std::size_t updated = 0;
  Document shots = fields::listOf(document, "shots");
  for (Document& take : shots) {
    const std::string* idRef = fields::textRef(take, "id");
    if (!idRef || !changed.count(*idRef)) continue;
    const std::string id = *idRef;
    const Document* original = firstTake(id);
    const std::string previous = NativeScriptPlan::scriptPrompt(first.project, original ? *original : take);

    const auto row = table.find(id);
    bool apply = row != table.end();
    if (apply) {
      if (const std::string* prompt = fields::textRef(row->second, "videoPrompt")) {
        std::optional<std::string> problem = NativeAssetDeletion::rewriteProblem(previous, *prompt, others);
        if (!problem) {
          problem = NativeAssetDeletion::rewriteProblem(
              fields::text(take, "visual").value_or("") + "\n" + fields::text(take, "continuity").value_or(""),
              fields::text(row->second, "visual").value_or("") + "\n" + fields::text(row->second, "continuity").value_or(""),
              others);
        }
        if (problem) {
          kept.push_back("take " + numberText(take) + " (" + *problem + ")");
          apply = false;
        }
      }
    }
    if (apply) {
      for (const char* key : {"visual", "continuity", "videoPrompt"}) {
        const std::string* value = fields::textRef(row->second, key);
        if (value && !NativeScriptPlan::isBlank(*value)) take[key] = *value;
      }
    }

    std::string prompt = NativeScriptPlan::scriptPrompt(document, take);
    if (prompt.find("LINKED SCENE SUBJECTS:") != std::string::npos) {
      prompt = NativeScriptPlan::removeLinkedSceneSubjects(prompt) + "\n\nLINKED SCENE SUBJECTS:\n" +
               NativeKeyframes::sceneDescription(document, take, true);
    }
    std::string bound = NativeScriptPlan::bindPrompt(document, take, prompt, true);
    if (bound != previous) ++updated;
    take["videoPrompt"] = std::move(bound);
    take["reviewed"] = false;
    NativeScriptPlan::validateShot(take, duration);
  }
  document["shots"] = std::move(shots);
  save(engine, document, second.revision);

  const std::string word = kind == "character" ? "character" : "object";
  if (affected.empty()) return "Deleted the " + word + " " + name + ". No takes were linked to it.";
  std::string summary = "Deleted the " + word + " " + name + " and its links from " + plural(affected.size(), "take") +
                        "; " + plural(updated, "prompt") + " updated.";
  if (!rewritePrompts) summary += " Prompt wording was not rewritten, so it may still mention " + name + ".";
  if (!kept.empty()) {
    std::string list;
    for (const std::string& item : kept) list += (list.empty() ? "" : ", ") + item;
    summary += " Kept the original wording for " + list + " because the rewrite was unsafe.";
  }
  return summary + " Review those takes before rendering.";
}

}  // namespace vb
