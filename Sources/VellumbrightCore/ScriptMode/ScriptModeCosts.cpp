#include "VellumbrightCore/ScriptMode/ScriptModeCosts.hpp"

#include <cmath>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/ScriptMode/ScriptText.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {
namespace {

using platform::Text;

constexpr const char* separator = " \u00B7 ";

std::string counted(long long count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

NativeCostEstimate NativeScriptModeEstimate::costEstimate(const std::optional<std::string>& bookID,
                                                          const std::string& model) const {
  const std::string id = NativeScriptModel::current(model);
  NativeCostLine line;
  line.step = NativeCostStep::writing;
  const NativeScriptProvider provider = nativeScriptProvider(id);
  if (provider == NativeScriptProvider::ollama) {
    line.location = NativeDataLocation::local;
    line.provider = "Ollama";
  } else {
    line.location = NativeDataLocation::cloud;
    line.provider = NativeDataLocations::providerName(nativeScriptProviderName(provider));
  }
  line.detail = "Dialog from the script" + std::string(separator) + counted(sections, "section") + separator + id;
  const double writing = writingUSD.value_or(0);
  line.lowUSD = 0.7 * writing;
  line.highUSD = 1.5 * writing;
  return NativeCostEstimate("Find the dialog", {line}, std::nullopt, std::nullopt, bookID);
}

namespace NativeScriptMode {

NativeScriptModeEstimate estimate(std::string_view script, const std::string& model, double at) {
  NativeScriptModeEstimate result;
  result.sections = static_cast<long long>(sections(script, 12'000).size());
  const double characters = static_cast<double>(Text::graphemeCount(script));
  if (auto rates = NativePrices::textRates(NativeScriptModel::current(model), at)) {
    const double tokens = characters * 0.25;
    const double input = static_cast<double>(result.sections) * 500 + tokens;
    result.writingUSD = (input * rates->first + tokens * rates->second) / 1'000'000;
  }
  result.pricingNote = "Estimated from the script's length; the bill follows the tokens actually used. " +
                       NativePrices::disclaimer();
  return result;
}

NativeNarrationEstimate trackEstimate(const std::vector<NativeScriptDialogLine>& lines, double at) {
  std::string joined;
  double deliveryTokens = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += lines[i].text;
    deliveryTokens += static_cast<double>(Text::graphemeCount(lines[i].delivery)) * 0.25;
  }
  const NativeNarrationRequest request(joined, "Kore", "", false, "gemini-3.8-flash");
  const NativeNarrationEstimate base = NativeNarration::estimate(request, at);
  const double textRate = NativeNarration::doubled(at) ? 1.0 : 0.5;
  NativeNarrationEstimate result;
  result.words = base.words;
  result.passages = static_cast<long long>(lines.size());
  result.seconds = base.seconds + 0.35 * static_cast<double>(lines.size());
  result.speechUSD = base.speechUSD + deliveryTokens * textRate / 1'000'000;
  result.expressionUSD = std::nullopt;
  result.expressions = false;
  result.pricingNote = base.pricingNote;
  return result;
}

NativeCostEstimate trackCost(const std::vector<NativeScriptDialogLine>& lines, const std::optional<std::string>& bookID,
                             const platform::NowFunction& now) {
  const NativeNarrationEstimate track = trackEstimate(lines, now());
  const auto minutes = static_cast<long long>(std::round(track.seconds / 60));
  NativeCostLine line;
  line.step = NativeCostStep::narration;
  line.location = NativeDataLocation::cloud;
  line.provider = "Google Gemini";
  line.detail = "\u2248" + std::to_string(minutes) + " min of speech" + separator +
                counted(static_cast<long long>(lines.size()), "line") + separator + "one voice" + separator +
                NativeNarration::model;
  line.lowUSD = 0.9 * track.speechUSD;
  line.highUSD = 1.2 * track.speechUSD;
  return NativeCostEstimate("Generate dialog track", {line}, std::nullopt, std::nullopt, bookID);
}

NativeCostEstimate prepareCost(std::string_view script, const std::optional<std::vector<NativeScriptDialogLine>>& dialog,
                               const std::string& model, const std::optional<std::string>& bookID,
                               const platform::NowFunction& now) {
  std::vector<NativeCostLine> lines;
  std::vector<NativeScriptDialogLine> spoken;
  if (!dialog) {
    const NativeCostEstimate writing = estimate(script, model, now()).costEstimate(bookID, model);
    lines = writing.lines;
    spoken.push_back({"Narrator", std::string(script), ""});
  } else {
    spoken = *dialog;
  }
  NativeCostEstimate track = trackCost(spoken, bookID, now);
  if (!dialog && !track.lines.empty()) {
    NativeCostLine& first = track.lines.front();
    first.detail = "Dialog track in one voice" + std::string(separator) + "at most the whole script as speech" +
                   separator + NativeNarration::model;
    first.lowUSD = 0.3 * first.lowUSD;
  }
  lines.insert(lines.end(), track.lines.begin(), track.lines.end());
  return NativeCostEstimate("Prepare chapter audio", std::move(lines), std::nullopt, std::nullopt, bookID);
}

}  // namespace NativeScriptMode

}  // namespace vb
