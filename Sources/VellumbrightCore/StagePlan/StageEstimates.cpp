#include "VellumbrightCore/StagePlan/StageEstimates.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

namespace {

std::string counted(std::size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The chapter's script model over these takes (every take when none).
std::optional<NativeCostLine> writingLine(NativeEngine& engine, const std::string& chapterID,
                                          const std::optional<std::vector<std::string>>& takeIDs) {
  NativeCostEstimate estimate = estimateWriting(engine, chapterID, "", takeIDs, NativeCostStep::writing, std::nullopt);
  if (estimate.lines.empty()) return std::nullopt;
  return std::move(estimate.lines.front());
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

}  // namespace

NativeCostEstimate estimateStagePlan(NativeEngine& engine, const std::string& chapterID,
                                     const std::vector<std::string>& takeIDs, bool detectScenes, bool placement,
                                     bool camera, bool views) {
  std::vector<std::string> parts;
  double low = 0;
  double high = 0;
  std::optional<NativeCostLine> first;
  const std::size_t count = takeIDs.size();

  if (detectScenes) {
    if (auto scenes = writingLine(engine, chapterID, std::nullopt)) {
      parts.push_back("scenes for the whole chapter");
      low += scenes->lowUSD;
      high += scenes->highUSD;
      first = std::move(scenes);
    }
  }
  if (placement || camera) {
    if (auto takes = writingLine(engine, chapterID, takeIDs)) {
      if (!first) first = takes;
      std::vector<std::string> labels;
      if (placement) labels.push_back("placement and paths");
      if (camera) labels.push_back("camera");
      parts.push_back(joined(labels, " and ") + " for " + counted(count, "take"));
      const NativeScriptSettings settings = NativeScriptSettings::from(load(engine, chapterID).project);
      const double factor = (placement ? 2.0 : 0.0) + (camera ? 1.6 : 0.0);
      low += factor * takes->lowUSD;
      high += factor * takes->highUSD;
      if (camera && views && settings.model != "ollama" && takes->location == NativeDataLocation::cloud) {
        if (const auto rates = NativePrices::textRates(settings.model, engine.now())) {
          const double pictures = static_cast<double>(count) * stageViewTokens * rates->first / 1'000'000.0;
          parts.push_back(counted(count, "scene picture"));
          low += 0.8 * pictures;
          high += 1.5 * pictures;
        }
      }
    }
  }

  NativeCostEstimate estimate("3D scene planning", {}, std::nullopt, chapterID, std::nullopt);
  if (first) {
    NativeCostLine line = *first;
    line.detail = joined(parts, " + ") + " · " + first->detail;
    line.lowUSD = low;
    line.highUSD = high;
    estimate.lines.push_back(std::move(line));
  }
  return estimate;
}

NativeCostEstimate estimateStageRevision(NativeEngine& engine, const std::string& chapterID,
                                         const std::vector<std::string>& takeIDs) {
  NativeCostEstimate estimate("Revise 3D blocking", {}, std::nullopt, chapterID, std::nullopt);
  if (auto takes = writingLine(engine, chapterID, takeIDs)) {
    NativeCostLine line = *takes;
    line.detail = "revise " + counted(takeIDs.size(), "take") + " · " + takes->detail;
    line.lowUSD = 2.5 * takes->lowUSD;
    line.highUSD = 2.5 * takes->highUSD;
    estimate.lines.push_back(std::move(line));
  }
  return estimate;
}

}  // namespace vb
