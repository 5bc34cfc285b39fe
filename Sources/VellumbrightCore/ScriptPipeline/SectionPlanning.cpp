/*
 * Plans a chapter's takes part by part and joins the partial plans into one. A long recording is
 * cut into sections, other chapters form a single part; each part is planned with the cast and
 * last shot so far, validated, saved in scriptParts and merged with its word numbers moved to
 * chapter positions. The parts must go in order, since each builds on those before it. A signature
 * over the planning inputs decides whether saved plans and response ids can be used again, which
 * lets a stopped run continue.
 */
#include "VellumbrightCore/ScriptPipeline/SectionPlanning.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/TakeIndex.hpp"
#include "VellumbrightCore/ScriptPipeline/PlanValidation.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptLabels.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptRunState.hpp"

namespace vb::NativeScriptPlan {

namespace {

// A section closes at whichever of these two limits it reaches first.
constexpr std::size_t sectionWords = 600;
constexpr double sectionSeconds = 180;

// Returns a reference, not a copy: it is valid only while `record` keeps that value, so callers
// that go on to change the record copy the list first. Anything that is not an array reads as one
// shared empty list.
const Document& listAt(const Document& record, const char* key) {
  static const Document none = Document::array();
  const Document* value = fields::member(record, key);
  return value && value->is_array() ? *value : none;
}

// Names compare exactly; two entries without a text name count as the same.
bool sameName(const Document& a, const Document& b) {
  const std::string* first = fields::textRef(a, "name");
  const std::string* second = fields::textRef(b, "name");
  if (!first || !second) return !first && !second;
  return *first == *second;
}

bool listsName(const Document& list, const Document& entry) {
  for (const Document& each : list)
    if (sameName(each, entry)) return true;
  return false;
}

// A missing or non-integer word number counts as 0, so after merge it points at the first word of
// its section.
std::int64_t position(const Document& take, const char* key) {
  const Document* value = fields::member(take, key);
  return value && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

// The part's words numbered from 0, moved back by `shift` seconds.
std::vector<Word> partWords(const std::vector<Word>& words, const Section& section, double shift) {
  // Word numbers and times both restart for each part; merge adds the number offset back, and
  // `shift` is passed to planPart alongside the words.
  std::vector<Word> part;
  part.reserve(section.end - section.begin);
  for (std::size_t i = section.begin; i < section.end; ++i)
    part.push_back({words[i].word, words[i].start - shift, words[i].end - shift});
  return part;
}

std::string countText(std::size_t count, const char* noun) { return std::to_string(count) + " " + noun; }

}  // namespace

std::vector<Section> sections(const std::vector<Word>& words) {
  std::vector<Section> found;
  const std::size_t n = words.size();
  if (n == 0) return found;
  std::size_t begin = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    // Word i opens the next section, so ranges are half-open and leave no gaps. With 1,300 words
    // starting 0.2 s apart, 600 words span 120 s, so the word limit decides: 0 to 600, 600 to 1200
    // and 1200 to 1300. Reaching n closes the last one.
    if (i == n || i - begin >= sectionWords || words[i].start - words[begin].start >= sectionSeconds) {
      found.push_back({begin, i});
      begin = i;
    }
  }
  return found;
}

std::string partsSignature(const Document& chapter, const std::vector<Word>& words, const NativeScriptSettings& settings,
                           const std::string& mode) {
  const Document* audio = fields::member(chapter, "audio");
  const Document* references = fields::member(chapter, "references");
  // The order of the entries is part of the signature; adding, dropping or moving one makes saved
  // plans count as outdated.
  Document ingredients = Document::array();
  ingredients.push_back(fields::text(chapter, "text").value_or(""));
  ingredients.push_back(audio ? *audio : Document(nullptr));
  ingredients.push_back(static_cast<std::int64_t>(words.size()));
  ingredients.push_back(words.empty() ? Document(0) : Document(words.back().end));
  ingredients.push_back(references && references->is_array() ? *references : Document::array());
  ingredients.push_back(fields::text(chapter, "style").value_or(""));
  ingredients.push_back(splitOptions(chapter, settings));
  // Keeps plans made by section apart from a plan of the whole chapter, as their part indexes mean
  // different things.
  ingredients.push_back(mode);
  std::string bytes;
  try {
    bytes = ingredients.dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on text that is not valid UTF-8; planning goes on rather than failing here.
    bytes.clear();
  }
  return platform::Crypto::sha256Hex(bytes);
}

Document scriptParts(Document& chapter, const std::string& signature) {
  const Document* saved = fields::member(chapter, "scriptParts");
  if (saved && saved->is_object() && fields::textIs(*saved, "signature", signature)) return *saved;
  Document fresh = {{"signature", signature}, {"plans", Document::array()}, {"responses", Document::object()}};
  // Plans and response ids of another signature are dropped from the run's copy only; the stored
  // chapter changes at the next save.
  chapter["scriptParts"] = fresh;
  return fresh;
}

void merge(Document& plan, const Document& part, std::int64_t offset) {
  for (const char* key : {"characters", "objects"}) {
    // The first entry with a name wins, so a later section cannot redefine a character or object.
    Document list = listAt(plan, key);
    for (const Document& entry : listAt(part, key))
      if (!listsName(list, entry)) list.push_back(entry);
    plan[key] = std::move(list);
  }
  Document shots = listAt(plan, "shots");
  for (const Document& shot : listAt(part, "shots")) {
    Document moved = shot;
    if (moved.is_object()) {
      // For a section beginning at word 600, a shot over words 0 to 11 becomes 600 to 611.
      moved["firstWord"] = position(shot, "firstWord") + offset;
      moved["lastWord"] = position(shot, "lastWord") + offset;
    }
    shots.push_back(std::move(moved));
  }
  plan["shots"] = std::move(shots);
}

KnownCast known(const Document& plan, const Document& chapter) {
  // Where chapter and plan share a name, the plan's entry is used; the chapter's other entries
  // come first.
  auto cast = [&](const char* key) {
    const Document& found = listAt(plan, key);
    Document list = Document::array();
    for (const Document& entry : listAt(chapter, key))
      if (!listsName(found, entry)) list.push_back(entry);
    for (const Document& entry : found) list.push_back(entry);
    return list;
  };
  return {cast("characters"), cast("objects")};
}

Document planSections(ScriptRun& run, const std::vector<Word>& words, const NativeScriptSettings& settings,
                      bool longRecording) {
  Document& chapter = run.document;
  // Copied, because the chapter is changed and saved many times below.
  const Document references = listAt(chapter, "references");
  const std::string chapterID = chapterIdentity(chapter).value_or("");
  // The single part covers all words and exists even when there are none, so the loop still runs
  // once.
  std::vector<Section> parts = longRecording ? sections(words) : std::vector<Section>{{0, words.size()}};
  const std::string signature = partsSignature(chapter, words, settings, longRecording ? "sections-1" : "single-1");
  Document record = scriptParts(chapter, signature);
  Document plan = {{"characters", Document::array()}, {"objects", Document::array()}, {"shots", Document::array()}};

  for (std::size_t k = 0; k < parts.size(); ++k) {
    run.context.checkStopped();
    const Section& section = parts[k];
    const std::string number = std::to_string(k + 1);
    const std::string label = longRecording ? "Section " + number + "/" + std::to_string(parts.size()) : "Script";
    const Document saved = listAt(record, "plans");
    const double shift = longRecording && section.end > section.begin ? words[section.begin].start : 0.0;
    const std::vector<Word> part = partWords(words, section, shift);

    Document partPlan;
    // plans[k] belongs to part k, so the list's length tells where to continue: with two saved
    // plans and four parts, parts 0 and 1 are reused and 2 and 3 are planned.
    if (k < saved.size()) {
      partPlan = saved[k];
    } else {
      const KnownCast cast = known(plan, chapter);
      std::string suffix;
      if (!cast.characters.empty() || !cast.objects.empty())
        suffix = " \u00b7 " + countText(cast.characters.size(), "characters and ") +
                 countText(cast.objects.size(), "objects so far");
      std::string detail;
      if (longRecording && section.end > section.begin)
        detail = "Section " + number + " \u00b7 " + clock(words[section.begin].start) + "\u2013" +
                 clock(words[section.end - 1].end) + " of the recording" + suffix;
      else
        detail = "The whole chapter \u00b7 " + countText(part.size(), "words") + suffix;
      const std::string message = longRecording
                                      ? "Script model is planning the chapter section by section. Completed sections "
                                        "are saved for retry."
                                      : "Script model is identifying the cast and directing each take\u2026";
      chapter["job"] = {{"status", "running"}, {"stage", "script"}, {"message", message}};
      run.save();
      NativeScriptProgress progress{"script", message, detail, std::nullopt, std::nullopt};
      if (longRecording) {
        progress.current = static_cast<std::int64_t>(k + 1);
        progress.total = static_cast<std::int64_t>(parts.size());
      }
      run.context.report(progress);

      const std::string index = std::to_string(k);
      try {
        // An id saved by an earlier run is passed on, so that planPart can pick up the submitted
        // response; synchronous settings have none to resume.
        std::optional<std::string> resume;
        if (!settings.synchronous())
          if (const Document* responses = fields::member(record, "responses"); responses && responses->is_object())
            resume = fields::text(*responses, index);
        std::optional<Document> previous;
        // Taken from the merged plan, so its word numbers are already chapter positions, unlike
        // those of `part`.
        if (const Document& shots = listAt(plan, "shots"); !shots.empty()) previous = shots.back();
        NativeEngine& engine = run.engine;
        // Writes the id to the stored chapter as soon as it is known, not to run.document or
        // `record`, which is why the record is loaded again after planning.
        const NativeScriptModels::Submitted submitted = [&engine, chapterID, signature, k](const std::string& id) {
          checkpointResponse(engine, chapterID, signature, static_cast<std::int64_t>(k), id);
        };
        partPlan = planPart(run.engine, chapter, part, cast, previous, std::nullopt, settings, resume, label, shift,
                            run.context, submitted);
        // Checked before it is saved, so a plan that fails never enters the saved list.
        validatePlan(partPlan, static_cast<std::int64_t>(part.size()), references);
      } catch (const platform::TaskCancelled&) {
        // On a stop, as on a pending response below, the saved response id stays, so the next run
        // can resume it.
        throw;
      } catch (const NativeScriptResponsePending&) {
        throw;
      } catch (...) {
        // An ordinary failure: the next run asks for this part afresh.
        if (Document* responses = record.contains("responses") ? &record["responses"] : nullptr;
            responses && responses->is_object())
          responses->erase(index);
        // The run's scriptParts wins in a merge, so saving this record also removes the id that
        // the submission checkpointed. A failure of this save is swallowed to let the planning
        // error through.
        chapter["scriptParts"] = record;
        try {
          run.save();
        } catch (...) {
        }
        throw;
      }

      // The stored record holds the response id the job's submission saved meanwhile.
      Document stored = record;
      // If the chapter cannot be loaded, the record in hand serves; the new plan is still saved.
      try {
        LoadedChapter current = load(run.engine, chapterID);
        if (const Document* parts = fields::member(current.project, "scriptParts"); parts && parts->is_object())
          stored = *parts;
      } catch (...) {
      }
      Document responses = Document::object();
      if (const Document* found = fields::member(stored, "responses"); found && found->is_object()) responses = *found;
      // The finished plan replaces the response, so its id is no longer needed.
      responses.erase(index);
      stored["responses"] = std::move(responses);
      Document plans = saved;
      // Appended to the list read at the top of this pass, which holds exactly k plans here, so
      // the new one lands at index k.
      plans.push_back(partPlan);
      stored["plans"] = std::move(plans);
      chapter["scriptParts"] = stored;
      run.save();
      // The next part reads its saved plans and response ids from this record.
      record = std::move(stored);
    }

    // Plans reused from the record have not been checked in this run, so every part is checked
    // here before it is merged.
    validatePlan(partPlan, static_cast<std::int64_t>(part.size()), references);
    merge(plan, partPlan, static_cast<std::int64_t>(section.begin));
  }

  // Checks the joined plan against the chapter's full word count, after the part checks that each
  // saw only their own words.
  validatePlan(plan, static_cast<std::int64_t>(words.size()), references);
  return plan;
}

}  // namespace vb::NativeScriptPlan
