#include "VellumbrightCore/ScriptPipeline/CharacterLinks.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/TaskContext.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/ScriptPipeline/BatchTasks.hpp"
#include "VellumbrightCore/ScriptPipeline/BookPassage.hpp"
#include "VellumbrightCore/ScriptPipeline/CharacterEvidence.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/ScriptPipeline/SceneLinks.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptLabels.hpp"
#include "VellumbrightCore/ScriptPipeline/SilentCharacters.hpp"
#include "VellumbrightCore/ScriptPipeline/SoundEffectsPass.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"
#include "VellumbrightCore/Services/NativeScriptDispatch.hpp"

namespace vb {

namespace {

const char* const stage = "character-links";
const char* const startingMessage = "Final pass: linking characters using surrounding story context…";
const char* const readingMessage = "Reading the surrounding story to place each character…";
const char* const readyMessage = "Script and character links ready. Review the takes before rendering.";
const char* const noSheetNote = "No character reference sheets attached. Character identity needs visual review.";

using Links = std::map<std::string, std::vector<std::string>>;

// A stored value, or `fallback` when the key is missing.
Document stored(const Document& record, const char* key, const Document& fallback) {
  const Document* value = fields::member(record, key);
  return value ? *value : fallback;
}

std::string idOf(const Document& take) { return fields::text(take, "id").value_or(""); }

// Two takes are the same take when their ids are equal; two takes without one count as equal.
bool sameTake(const Document& a, const Document& b) {
  const Document* first = fields::member(a, "id");
  const Document* second = fields::member(b, "id");
  if (!first || !second) return !first && !second;
  return *first == *second;
}

Document neighbours(const Document& shots, const Document& take) {
  const std::size_t count = shots.is_array() ? shots.size() : 0;
  std::size_t position = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (sameTake(shots[i], take)) {
      position = i;
      break;
    }
  Document records = Document::array();
  const std::size_t from = position >= 3 ? position - 3 : 0;
  const std::size_t to = std::min(position + 4, count);
  for (std::size_t i = from; i < to; ++i) {
    const Document& other = shots[i];
    if (sameTake(other, take)) continue;
    Document record = {{"shotId", stored(other, "id", "")},
                       {"number", stored(other, "number", 0)},
                       {"title", stored(other, "title", "")},
                       {"position", i < position ? "before" : "after"}};
    for (const char* key : {"text", "role", "mode", "visual", "continuity"}) record[key] = stored(other, key, "");
    records.push_back(std::move(record));
  }
  return records;
}

Document catalogue(const Document& chapter) {
  Document entries = Document::array();
  for (const Document& character : fields::listOf(chapter, "characters")) {
    Document entry = {{"name", stored(character, "name", "")}, {"description", stored(character, "description", "")}};
    if (auto voice = fields::text(character, "voice"); voice && !voice->empty()) entry["voice"] = *voice;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> textIDs(const std::vector<Document>& takes) {
  std::vector<std::string> ids;
  for (const Document& take : takes)
    if (auto id = fields::text(take, "id")) ids.push_back(*id);
  return ids;
}

std::vector<std::string> namesOf(const Document& list) {
  std::vector<std::string> names;
  if (list.is_array())
    for (const Document& name : list)
      if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

std::string numberText(const Document& take) {
  const Document* number = fields::member(take, "number");
  if (!number || number->is_null()) return "?";
  return number->is_string() ? number->get<std::string>() : number->dump();
}

}  // namespace

Document linkInput(const Document& chapter, const std::vector<Document>& takes) {
  const Document& shots = fields::listOf(chapter, "shots");
  Document records = Document::array();
  for (const Document& take : takes) {
    Document record = {{"bookPassage", NativeScriptPlan::bookPassage(chapter, take)},
                       {"neighboringTakes", neighbours(shots, take)},
                       {"shotId", stored(take, "id", "")},
                       {"number", stored(take, "number", 0)},
                       {"videoPrompt", NativeScriptPlan::characterEvidencePrompt(fields::text(take, "videoPrompt"))},
                       {"currentSilentCharacters", stored(take, "silentCharacters", Document::array())}};
    for (const char* key : {"title", "role", "mode", "text", "visual", "continuity"}) record[key] = stored(take, key, "");
    records.push_back(std::move(record));
  }
  return {{"book", stored(chapter, "title", "")},
          {"chapter", stored(chapter, "chapter", "")},
          {"contextOptions", {{"preserveCharacterCatalog", true}}},
          {"characters", catalogue(chapter)},
          {"shots", std::move(records)}};
}

std::vector<Document> requestLinks(const Document& chapter, const std::vector<Document>& takes,
                                   const NativeScriptSettings& settings, const ScriptContext& context) {
  std::string input;
  try {
    input = linkInput(chapter, takes).dump(-1, ' ', false, Document::error_handler_t::strict);
  } catch (const Document::exception&) {
    input = "null";
  }
  NativeScriptRequest request;
  request.name = "scene_links";
  request.schema = NativeScriptPrompts::linkSchema(textIDs(takes));
  request.instructions = NativeScriptPrompts::characterLinks();
  request.input.push_back(NativeScriptInput::makeText(std::move(input)));
  request.maxOutputTokens = 30000;
  context.checkStopped();

  const NativeScriptModels::Submitted submitted = [&](const std::string& responseID) {
    context.status(stage, settings.model + " is analyzing scene links: " + responseID + "\u2026");
  };
  const std::string answer = NativeScriptModels::run(request, settings, std::nullopt, context.credentials, context.send,
                                                     submitted, [](const std::string&) {}, context.wait, context.stop);
  const Document parsed = Document::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array()))
    throw NativeFailure(settings.model + " returned invalid JSON. Try again.");
  std::vector<Document> rows;
  if (const Document* shots = parsed.is_object() ? fields::member(parsed, "shots") : nullptr; shots && shots->is_array())
    for (const Document& row : *shots)
      if (row.is_object()) rows.push_back(row);
  return rows;
}

Links acceptedLinks(const std::vector<Document>& rows, const std::vector<std::string>& ids) {
  Links accepted;
  for (const Document& row : rows) {
    const auto shotID = fields::text(row, "shotId");
    if (!shotID) continue;
    const std::string id = platform::Text::trimmed(*shotID);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    const Document* names = fields::member(row, "silentCharacters");
    if (!names || !names->is_array() ||
        !std::all_of(names->begin(), names->end(), [](const Document& name) { return name.is_string(); }))
      continue;
    std::vector<std::string>& kept = accepted[id];
    const std::vector<std::string> earlier = kept;
    for (const Document& name : *names) {
      const std::string text = name.get<std::string>();
      if (std::find(earlier.begin(), earlier.end(), text) == earlier.end()) kept.push_back(text);
    }
  }
  return accepted;
}

std::vector<Document> linkCharacters(const Document& chapter, const std::vector<Document>& takes,
                                     const NativeScriptSettings& settings, const ScriptContext& context) {
  Links accepted;
  std::vector<Document> missing = takes;
  for (int request = 1; request <= 3 && !missing.empty(); ++request) {
    if (request > 1) {
      const std::size_t count = missing.size();
      context.status(stage, "Asking again for " + std::to_string(count) + " take" + (count == 1 ? "" : "s") +
                                " the model left out\u2026");
    }
    const std::vector<Document> rows = requestLinks(chapter, missing, settings, context);
    for (auto& [id, names] : acceptedLinks(rows, textIDs(missing))) accepted[id] = names;
    missing.clear();
    for (const Document& take : takes)
      if (!accepted.contains(idOf(take))) missing.push_back(take);
  }
  if (!missing.empty()) {
    std::string numbers;
    for (const Document& take : missing) numbers += (numbers.empty() ? "" : ", ") + numberText(take);
    throw NativeFailure(std::string("Scene analysis did not return take") + (missing.size() == 1 ? "" : "s") + " " + numbers +
                        " after three tries. Takes already linked are saved.");
  }
  std::vector<Document> rows;
  for (const Document& take : takes)
    if (auto id = fields::text(take, "id"); id && accepted.contains(*id))
      rows.push_back({{"shotId", *id}, {"silentCharacters", accepted[*id]}});
  return rows;
}

namespace {

// The pass's checkpoint while it runs.
Document runningJob(const std::string& model, const Links& links, std::size_t total, const std::string& message,
                    const std::vector<std::string>& ids) {
  Document partial = Document::object();
  for (const auto& [id, names] : links) partial[id] = names;
  return {{"status", "running"},
          {"model", model},
          {"completed", static_cast<std::int64_t>(links.size())},
          {"total", static_cast<std::int64_t>(total)},
          {"message", message},
          {"shotIds", ids},
          {"partialLinks", std::move(partial)}};
}

// The links a stopped run of the same takes left behind.
Links savedLinks(const Document& chapter, const std::vector<std::string>& ids) {
  Links links;
  const Document* job = fields::member(chapter, "sceneJob");
  if (!job || !job->is_object()) return links;
  const Document* shotIDs = fields::member(*job, "shotIds");
  if (!shotIDs || !shotIDs->is_array() || shotIDs->size() != ids.size()) return links;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!(*shotIDs)[i].is_string() || (*shotIDs)[i].get<std::string>() != ids[i]) return links;
  const Document* partial = fields::member(*job, "partialLinks");
  if (!partial || !partial->is_object()) return links;
  for (const auto& [id, names] : partial->items())
    if (names.is_array()) links[id] = namesOf(names);
  return links;
}

std::string sceneJobMessage(const Document& chapter) {
  const Document* job = fields::member(chapter, "sceneJob");
  return job && job->is_object() ? fields::text(*job, "message").value_or("") : "";
}

// The catalogue characters named in the running groups' takes, in catalogue order.
Document presentCharacters(const Document& characters, const std::vector<const Document*>& takes) {
  std::vector<std::string> texts;
  for (const Document* take : takes)
    texts.push_back(NativeKeyframes::name(fields::text(*take, "title").value_or("") + " " +
                                          fields::text(*take, "text").value_or("") + " " +
                                          fields::text(*take, "role").value_or("")));
  Document present = Document::array();
  if (characters.is_array())
    for (const Document& character : characters) {
      const std::string name = NativeKeyframes::name(fields::text(character, "name").value_or(""));
      if (std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return text.find(name) != std::string::npos; }))
        present.push_back(character);
    }
  return present;
}

// Keeps only the speaker's own character sheet among a dialogue take's explicit references.
Document speakerReferences(const Document& take, const Document& references) {
  Document kept = Document::array();
  const bool dialogue = fields::textIs(take, "mode", "DIALOGUE");
  const std::string speaker = NativeKeyframes::name(fields::text(take, "role").value_or(""));
  for (const Document& id : fields::listOf(take, "referenceIds")) {
    if (!dialogue || !id.is_string()) continue;
    for (const Document& reference : references) {
      if (!reference.is_object() || fields::member(reference, "id") == nullptr || reference["id"] != id) continue;
      if (fields::textIs(reference, "kind", "character") &&
          NativeKeyframes::name(fields::text(reference, "name").value_or("")) == speaker) {
        kept.push_back(id);
        break;
      }
    }
  }
  return kept;
}

std::string withoutNote(std::string text) {
  const std::string note = noSheetNote;
  for (std::size_t at = text.find(note); at != std::string::npos; at = text.find(note, at)) text.erase(at, note.size());
  return platform::Text::trimmed(text);
}

}  // namespace

void runCharacterLinks(ScriptRun& run) {
  run.document["job"] = {{"status", "running"}, {"stage", stage}, {"message", startingMessage}};
  run.save();
  run.context.report({stage, startingMessage, std::nullopt, std::nullopt, std::nullopt});

  const std::string model =
      fields::text(run.document, "characterLinkModel").value_or(NativeScriptModel::defaultCharacterLink);
  const NativeScriptSettings settings = NativeScriptSettings::from(run.document, model);

  Document takes = fields::listOf(run.document, "shots");
  if (takes.empty()) throw NativeFailure("Create takes before analyzing scene links.");
  const Document characters = fields::listOf(run.document, "characters");
  const std::size_t size = settings.model == "ollama" ? 1 : 5;
  std::vector<std::vector<Document>> batches;
  for (std::size_t first = 0; first < takes.size(); first += size)
    batches.emplace_back(takes.begin() + static_cast<std::ptrdiff_t>(first),
                         takes.begin() + static_cast<std::ptrdiff_t>(std::min(first + size, takes.size())));
  std::vector<std::string> ids;
  for (const Document& take : takes)
    if (auto id = fields::text(take, "id")) ids.push_back(*id);

  Links links = savedLinks(run.document, ids);
  std::deque<std::int64_t> pending;
  for (std::size_t b = 0; b < batches.size(); ++b)
    if (std::any_of(batches[b].begin(), batches[b].end(), [&](const Document& take) { return !links.contains(idOf(take)); }))
      pending.push_back(static_cast<std::int64_t>(b));

  auto checkpoint = [&](const std::string& message) {
    run.document["sceneJob"] = runningJob(model, links, takes.size(), message, ids);
  };

  {
    FinishedBatches finished;
    std::vector<std::int64_t> inFlight;
    std::exception_ptr failure;
    BatchThreads requests(run.context);

    auto launch = [&] {
      while (!failure && !run.context.stop.stop_requested() && inFlight.size() < static_cast<std::size_t>(scriptParallelism) &&
             !pending.empty()) {
        const std::int64_t index = pending.front();
        pending.pop_front();
        inFlight.push_back(index);
        requests.threads.push_back(spawn([&, index, chapter = run.document, group = batches[static_cast<std::size_t>(index)]] {
          try {
            std::vector<Document> rows = linkCharacters(chapter, group, settings, requests.context);
            finished.post(BatchResult{index, std::move(rows)}, nullptr);
          } catch (...) {
            finished.post(BatchResult{index, {}}, std::make_exception_ptr(BatchError(index, std::current_exception())));
          }
        }));
      }
    };

    auto report = [&] {
      checkpoint(model + " is analyzing character links: " + std::to_string(links.size()) + "/" +
                 std::to_string(takes.size()) + " takes\u2026");
      std::vector<std::vector<std::string>> groups;
      std::vector<const Document*> running;
      for (std::int64_t index : inFlight) {
        std::vector<std::string> group;
        for (const Document& take : batches[static_cast<std::size_t>(index)]) {
          if (auto id = fields::text(take, "id")) group.push_back(*id);
          running.push_back(&take);
        }
        groups.push_back(std::move(group));
      }
      std::string focus = runningFocus(takes, groups);
      const Document present = presentCharacters(characters, running);
      if (!present.empty()) focus += "\nCharacters: " + names(present, 8);
      run.document["job"] = {{"status", "running"}, {"stage", stage}, {"message", readingMessage}};
      run.save();
      run.context.report({stage, readingMessage, focus, static_cast<std::int64_t>(links.size()),
                          static_cast<std::int64_t>(takes.size())});
    };

    launch();
    while (!inFlight.empty()) {
      report();
      auto [result, error] = finished.next();
      std::erase(inFlight, result.index);
      if (!error) {
        for (const Document& row : result.rows)
          links[fields::text(row, "shotId").value_or("")] = namesOf(fields::listOf(row, "silentCharacters"));
      } else {
        const std::exception_ptr cause = batchCause(error);
        if (!failure || isCancellation(failure)) failure = cause;
      }
      checkpoint(sceneJobMessage(run.document));
      run.save();
      launch();
    }
    if (failure) std::rethrow_exception(failure);
    run.context.checkStopped();
  }

  // The answers go onto the takes of a copy; the chapter changes only once all of it succeeded.
  std::vector<std::size_t> linked;
  for (std::size_t i = 0; i < takes.size(); ++i)
    if (auto found = links.find(idOf(takes[i])); found != links.end()) {
      takes[i]["silentCharacters"] = found->second;
      linked.push_back(i);
    }
  const Document objects = fields::listOf(run.document, "objects");
  try {
    NativeScriptPlan::validateSceneLinks(characters, objects, takes);
  } catch (const NativeFailure&) {
    // The next run asks again for the takes whose answered names cannot stand; a catalogue fault
    // is no answer's doing and asking again would not mend it.
    bool catalogueFault = false;
    try {
      NativeScriptPlan::validateSceneLinks(characters, objects, Document::array());
    } catch (const NativeFailure&) {
      catalogueFault = true;
    }
    if (!catalogueFault) {
      // Only the answered names are judged: a fault in a take's object links is no answer's
      // doing either, and asking again would pay for a request that cannot mend it.
      bool dropped = false;
      for (std::size_t i : linked) {
        Document answered = takes[i];
        answered.erase("objectNames");
        try {
          NativeScriptPlan::validateSceneLinks(characters, objects, Document::array({answered}));
        } catch (const NativeFailure&) {
          dropped = links.erase(idOf(takes[i])) > 0 || dropped;
        }
      }
      if (dropped) {
        checkpoint(sceneJobMessage(run.document));
        run.save();
      }
    }
    throw;
  }
  NativeScriptPlan::addMentionedSilentCharacters(characters, takes, linked, true);

  Document working = run.document;
  working["shots"] = takes;
  const Document references = fields::listOf(run.document, "references");
  for (std::size_t i : linked) {
    Document take = takes[i];
    take["referenceIds"] = speakerReferences(take, references);
    working["shots"][i] = take;
    std::string text = NativeScriptPlan::removeLinkedSceneSubjects(NativeScriptPlan::scriptPrompt(working, take));
    const std::vector<Document> pictures = NativeScriptPlan::referenceRefs(working, take);
    if (std::any_of(pictures.begin(), pictures.end(),
                    [](const Document& picture) { return fields::textIs(picture, "kind", "character"); }))
      text = withoutNote(text);
    text += "\n\nLINKED SCENE SUBJECTS:\n" + NativeKeyframes::sceneDescription(working, take, true);
    take["videoPrompt"] = NativeScriptPlan::bindPrompt(working, take, text, true);
    take["reviewed"] = false;
    working["shots"][i] = take;
    takes[i] = std::move(take);
  }
  run.document["shots"] = takes;

  Document queue = Document::array();
  for (const Document& entry : fields::listOf(run.document, "queue")) {
    const std::string shotID = entry.is_object() ? fields::text(entry, "shotId").value_or("") : "";
    if (!links.contains(shotID)) queue.push_back(entry);
  }
  run.document["queue"] = std::move(queue);

  const auto total = static_cast<std::int64_t>(takes.size());
  run.document["sceneJob"] = {{"status", "complete"},
                              {"model", model},
                              {"completed", total},
                              {"total", total},
                              {"message", std::to_string(total) +
                                              " takes analyzed with surrounding story context. Character links and "
                                              "prompt references updated."}};
  run.document["job"] = {{"status", "complete"}, {"stage", stage}, {"message", readyMessage}};
  run.save();
  if (!addsSoundEffects(run.document)) run.context.report({"complete", readyMessage, std::nullopt, std::nullopt, std::nullopt});
}

}  // namespace vb
