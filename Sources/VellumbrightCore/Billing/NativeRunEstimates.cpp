#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptMode.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"
#include "VellumbrightCore/Voices/NativeNarration.hpp"
#include "VellumbrightCore/Voices/NativeVoiceCasting.hpp"
#include "VellumbrightCore/Voices/NativeVoiceConversion.hpp"

namespace vb {

namespace {

using nlohmann::json;
using platform::Text;

// Image estimates are worked out for this provider when the model is not in the list.
constexpr const char* fallbackImageProvider = "openai";
// Writing estimates never depend on the image provider; the routes only need one.
constexpr const char* routeImageProvider = "xai";

long long characters(const json& object, const char* key) {
  const auto text = fields::textView(object, key);
  return text ? static_cast<long long>(Text::graphemeCount(*text)) : 0;
}

// Words of a text: runs of characters without white space.
long long wordCount(std::string_view text) {
  static const platform::Regex word(R"(\P{White_Space}+)");
  return static_cast<long long>(word.matches(text).size());
}

NativeStepRoute writingRouteFor(const NativeScriptSettings& settings) {
  for (const NativeStepRoute& route :
       NativeDataLocations::routes(settings.model, settings.ollamaURL, routeImageProvider, {}))
    if (route.step == NativeCostStep::writing) return route;
  return {NativeCostStep::writing, NativeDataLocation::cloud, "", true, std::nullopt};
}

// The chapter document and the route of its own script model's writing steps.
struct EstimateBasis {
  json project;
  NativeScriptSettings settings;
  NativeStepRoute route;
};

EstimateBasis estimateBasis(NativeEngine& engine, const std::string& chapterID) {
  EstimateBasis basis;
  basis.project = load(engine, chapterID).project;
  basis.settings = NativeScriptSettings::from(basis.project);
  basis.route = writingRouteFor(basis.settings);
  return basis;
}

// The whole part of a count worked out in seconds, held within what a count can hold.
long long wholePart(double value) {
  if (!(value > 0)) return 0;
  if (value >= 9.0e18) return 9'000'000'000'000'000'000LL;
  return static_cast<long long>(value);
}

std::optional<std::set<std::string>> idSet(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return std::nullopt;
  return std::set<std::string>(ids->begin(), ids->end());
}

// The JSON text's length as the user sees it; "null" when the value cannot be written.
long long jsonCharacters(const json& value) {
  try {
    return static_cast<long long>(Text::graphemeCount(value.dump()));
  } catch (const json::exception&) {
    return 4;
  }
}

}  // namespace

NativeTakeMeasures takeSeconds(const json& project, const std::optional<std::set<std::string>>& takeIDs) {
  NativeTakeMeasures measures;
  for (const json& take : fields::listOf(project, "shots")) {
    if (takeIDs && !takeIDs->count(fields::text(take, "id").value_or(""))) continue;
    const double length = fields::number(take, "end").value_or(0) - fields::number(take, "start").value_or(0);
    measures.seconds += std::isfinite(length) ? std::max(0.0, length) : 0.0;
    measures.characters += characters(take, "text") + characters(take, "visual");
    ++measures.count;
  }
  return measures;
}

NativeCostEstimate estimateWriting(NativeEngine& engine, const std::string& chapterID, const std::string& title,
                                   const std::optional<std::vector<std::string>>& takeIDs, NativeCostStep step,
                                   const std::optional<std::string>& model) {
  const EstimateBasis basis = estimateBasis(engine, chapterID);
  const NativeTakeMeasures measures = takeSeconds(basis.project, idSet(takeIDs));
  std::string chosen = basis.settings.model;
  NativeStepRoute route = basis.route;
  if (model) {
    chosen = NativeScriptModel::current(*model);
    NativeScriptSettings settings = basis.settings;
    settings.model = chosen;
    route = writingRouteFor(settings);
  }
  const NativeCostLine line = NativeCostEstimator::writing(title, step, measures.characters, measures.count, 1,
                                                           NativeScriptModel::current(chosen), route, engine.now());
  return NativeCostEstimate(title, {line}, std::nullopt, chapterID, std::nullopt);
}

NativeCostEstimate estimateImages(NativeEngine& engine, const std::string& chapterID, const std::string& title,
                                  long long count, const std::string& model, const std::string& quality) {
  std::string provider = fallbackImageProvider;
  if (auto known = NativeImageModel::named(model)) provider = known->provider;

  if (const auto dezeZeriv = NativeDezeZeriv::imageModel(model)) {
    const std::int64_t perImage = dezeZeriv->credits;
    const std::int64_t total = perImage * count;
    const double retry = retryFactors(engine).factor(NativeCostStep::images);
    NativeCostLine line;
    line.step = NativeCostStep::images;
    line.location = NativeDataLocation::cloud;
    line.provider = NativeDezeZeriv::name;
    line.detail = std::to_string(count) + " image" + (count == 1 ? "" : "s") + " × " + std::to_string(perImage) +
                  " credits (catalog, " + NativeDezeZeriv::checked + ") · " + dezeZeriv->slug;
    line.lowUSD = static_cast<double>(total) * NativeDezeZeriv::usdPerCredit;
    line.highUSD = static_cast<double>(total) * NativeDezeZeriv::usdPerCreditHigh * retry;
    NativeCostEstimate estimate(title, {line}, std::nullopt, chapterID, std::nullopt);
    NativeCreditQuote quote;
    quote.provider = NativeDezeZeriv::name;
    // A thousandth of slack, so a factor such as 1.1 read back as 1.1000000000000001 does not
    // add a credit.
    quote.maximum = static_cast<std::int64_t>(std::ceil(retry * static_cast<double>(total) - 1e-3));
    quote.expected = total;
    quote.detail = "Catalog price; DezeZeriv confirms each image’s exact price before it starts.";
    estimate.credits = std::move(quote);
    return estimate;
  }

  const NativeCostLine line = NativeCostEstimator::images(count, model, quality, provider, retryFactors(engine));
  return NativeCostEstimate(title, {line}, std::nullopt, chapterID, std::nullopt);
}

NativeCostEstimate estimateScript(NativeEngine& engine, const std::string& chapterID) {
  const EstimateBasis basis = estimateBasis(engine, chapterID);
  const json& project = basis.project;
  const std::string text = fields::text(project, "text").value_or("");
  const long long textCharacters = static_cast<long long>(Text::graphemeCount(text));
  double seconds = 0;
  if (const auto duration = fields::number(project, "duration")) seconds = *duration;
  else seconds = static_cast<double>(wordCount(text)) / 2.5;
  const std::string model = NativeScriptModel::current(basis.settings.model);
  const double now = engine.now();

  std::vector<NativeCostLine> lines;
  const json* audio = fields::member(project, "audio");
  const json* words = fields::member(project, "words");
  if (audio && fields::textRef(*audio, "file") && !(words && words->is_array()))
    lines.push_back(NativeCostEstimator::transcription(seconds));
  if (NativeScriptMode::needsBreakdown(project)) {
    const json* scriptMode = fields::member(project, "scriptMode");
    const long long cues = scriptMode ? static_cast<long long>(fields::listOf(*scriptMode, "cues").size()) : 0;
    lines.push_back(NativeCostEstimator::writing("", NativeCostStep::writing, textCharacters, cues, 1, model,
                                                 basis.route, now));
  }
  const long long takes = std::max(1LL, wholePart(seconds / 8));
  const long long scriptCharacters = std::max(textCharacters, wholePart(seconds * 15));
  lines.push_back(NativeCostEstimator::writing("", NativeCostStep::writing, scriptCharacters, takes, 5, model,
                                               basis.route, now));
  return NativeCostEstimate("Generate chapter script", std::move(lines), std::nullopt, chapterID, std::nullopt);
}

NativeCostEstimate estimateVoices(NativeEngine& engine, const std::string& chapterID,
                                  const std::vector<std::string>& names,
                                  const std::optional<std::vector<std::string>>& takeIDs) {
  const json project = load(engine, chapterID).project;
  const VoiceConversionPlan plan = takesToConvert(project, names, takeIDs);
  std::set<std::string> ids;
  for (const auto& [take, voice] : plan.todo)
    if (auto id = fields::text(take, "id")) ids.insert(std::move(*id));
  const NativeTakeMeasures measures = takeSeconds(project, ids);
  const NativeCostLine line = NativeCostEstimator::voices(measures.seconds, retryFactors(engine));
  return NativeCostEstimate("Change character voices", {line}, std::nullopt, chapterID, std::nullopt);
}

NativeCostEstimate estimateVoiceSelection(NativeEngine& engine, const std::string& chapterID,
                                          const std::vector<std::string>& names) {
  const json project = load(engine, chapterID).project;
  std::set<std::string> wanted;
  for (const std::string& name : names) wanted.insert(NativeKeyframes::name(name));

  long long kept = 0;
  long long contextCharacters = 0;
  for (const json& character : fields::listOf(project, "characters")) {
    const json* nameValue = fields::member(character, "name");
    if (!nameValue || !wanted.count(NativeKeyframes::name(*nameValue))) continue;
    const json* traits = fields::member(character, "voiceTraits");
    if (NativeVoiceCasting::publicTraits(traits ? *traits : json())) continue;
    ++kept;
    contextCharacters += jsonCharacters(NativeVoiceCasting::context(project, character));
  }

  const std::string model = fields::text(project, "characterLinkModel").value_or("gpt-6-luna");
  const NativeScriptSettings settings = NativeScriptSettings::from(project, model);
  const NativeCostLine line =
      NativeCostEstimator::writing("", NativeCostStep::writing, contextCharacters, kept, 1,
                                   NativeScriptModel::current(settings.model), writingRouteFor(settings), engine.now());
  return NativeCostEstimate("Choose voices automatically", {line}, std::nullopt, chapterID, std::nullopt);
}

NativeCostEstimate costEstimate(const NativeNarrationEstimate& narration, const std::string& chapterID,
                                const std::optional<std::string>& bookID, const std::string& expressionProvider,
                                bool expressionLocal) {
  std::vector<NativeCostLine> lines;
  NativeCostLine speech;
  speech.step = NativeCostStep::narration;
  speech.location = NativeDataLocation::cloud;
  speech.provider = "Google Gemini";
  speech.detail = "≈" + std::to_string(std::llround(narration.seconds / 60)) + " min of speech · " +
                  NativeNarration::model;
  speech.lowUSD = narration.speechUSD * 0.9;
  speech.highUSD = narration.speechUSD * 1.2;
  lines.push_back(std::move(speech));
  if (narration.expressions) {
    NativeCostLine tags;
    tags.step = NativeCostStep::writing;
    tags.location = expressionLocal ? NativeDataLocation::local : NativeDataLocation::cloud;
    tags.provider = expressionProvider;
    tags.detail = "Expression tags";
    tags.lowUSD = narration.expressionUSD.value_or(0);
    tags.highUSD = tags.lowUSD * 1.3;
    lines.push_back(std::move(tags));
  }
  return NativeCostEstimate("Generate narration", std::move(lines), std::nullopt, chapterID, bookID);
}

}  // namespace vb
