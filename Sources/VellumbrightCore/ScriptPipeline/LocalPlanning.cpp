#include "VellumbrightCore/ScriptPipeline/LocalPlanning.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/ScriptPipeline/PlanValidation.hpp"

namespace vb::NativeScriptPlan {

namespace {

const Document& listAt(const Document& record, const char* key) {
  static const Document none = Document::array();
  const Document* value = fields::member(record, key);
  return value && value->is_array() ? *value : none;
}

}  // namespace

std::size_t localWindowEnd(const std::vector<Word>& words, std::size_t cursor, double budget) {
  std::size_t end = cursor + 1;
  while (end < words.size() && words[end].end - words[cursor].start <= budget) ++end;
  return std::min(end, words.size());
}

Document planLocalChapter(ScriptRun& run, const std::vector<Word>& words, const NativeScriptSettings& settings) {
  Document& chapter = run.document;
  const Document references = listAt(chapter, "references");
  const std::string signature = partsSignature(chapter, words, settings, "local-takes-1");
  Document record = scriptParts(chapter, signature);
  Document plan = {{"characters", Document::array()}, {"objects", Document::array()}, {"shots", Document::array()}};
  const double longest = fields::number(chapter, "maxTakeSeconds").value_or(15.0);
  const std::int64_t perCall = settings.ollamaTakesPerCall;
  const std::size_t n = words.size();
  if (n == 0) {
    validatePlan(plan, 0, references);
    return plan;
  }

  std::size_t cursor = 0;
  std::size_t call = 0;
  run.context.checkStopped();
  const std::string message = "Ollama is writing up to " + std::to_string(perCall) + " takes per call\u2026";
  while (true) {
    const std::size_t end = localWindowEnd(words, cursor, static_cast<double>(perCall) * longest);
    const double shift = words[cursor].start;
    std::vector<Word> window;
    for (std::size_t i = cursor; i < end; ++i) window.push_back({words[i].word, words[i].start - shift, words[i].end - shift});
    const auto count = static_cast<std::int64_t>(window.size());
    const std::string batch = "Ollama batch " + std::to_string(call + 1);

    chapter["job"] = {{"status", "running"}, {"stage", "script"}, {"message", message}};
    run.save();
    run.context.report({"script", message,
                        "Words " + std::to_string(cursor + 1) + "\u2013" + std::to_string(end) + " \u00b7 " +
                            std::to_string(listAt(plan, "shots").size()) + " takes so far",
                        static_cast<std::int64_t>(cursor), static_cast<std::int64_t>(n)});

    const Document saved = listAt(record, "plans");
    if (call >= saved.size()) {
      const KnownCast cast = known(plan, chapter);
      std::optional<Document> previous;
      if (const Document& shots = listAt(plan, "shots"); !shots.empty()) previous = shots.back();
      std::optional<std::string> correction;
      for (int attempt = 0;; ) {
        Document answer = planPart(run.engine, chapter, window, cast, previous, correction, settings, std::nullopt, batch,
                                   shift, run.context, {});
        try {
          const std::int64_t covered = localCoverage(answer, count, perCall);
          validatePlan(answer, covered, references);
        } catch (const LocalRangeError& error) {
          if (attempt >= 2) throw NativeFailure(batch + " failed: " + error.errorDescription());
          ++attempt;
          correction = "Correct the previous invalid result: " + error.errorDescription() + ". Return 1\u2013" +
                       std::to_string(perCall) + " takes using ONLY the supplied local word IDs 0 through " +
                       std::to_string(count - 1) +
                       ". Begin at word 0 and use inclusive lastWord. Do not use chapter-global indices or timestamps "
                       "as word IDs.";
          run.context.status("script", batch + " \u00b7 correction " + std::to_string(attempt) + "/2");
          continue;
        }
        Document plans = saved;
        plans.push_back(std::move(answer));
        record["plans"] = std::move(plans);
        chapter["scriptParts"] = record;
        run.save();
        break;
      }
    }

    const Document& callPlan = listAt(record, "plans")[call];
    const std::int64_t covered = localCoverage(callPlan, count, perCall);
    validatePlan(callPlan, covered, references);
    merge(plan, callPlan, static_cast<std::int64_t>(cursor));
    cursor += static_cast<std::size_t>(covered);
    if (cursor >= n) {
      validatePlan(plan, static_cast<std::int64_t>(n), references);
      return plan;
    }
    ++call;
    run.context.checkStopped();
  }
}

}  // namespace vb::NativeScriptPlan
