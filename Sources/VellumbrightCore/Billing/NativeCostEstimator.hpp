#pragma once
// List prices and the estimators that price one kind of work before a run: each gives a cost
// line with a low and a high figure and a one-line explanation.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"

namespace vb {

struct NativeHiggsfieldModel;

struct NativePrices {
  static constexpr const char* checked = "October 4, 2026";
  static constexpr double transcriptionPerMinute = 0.006;
  static constexpr double voiceChangePerMinute = 0.12;
  static constexpr double speechPerThousandCharacters = 0.08;
  static constexpr double soundEffectsPerMinute = 0.12;
  // Where language-model prices come from: the synced model list.
  static std::string llmSource();
  // Output tokens of one image by quality, for models priced per token.
  static const std::map<std::string, double>& imageOutputTokens();

  // The notice shown with estimates and cost summaries.
  static std::string disclaimer();
  // US dollars per image.
  static double image(const std::string& model, const std::string& quality);
  // (input, output) US dollars per million tokens at instant `at` (seconds since 1970); none
  // when the model has no price.
  static std::optional<std::pair<double, double>> textRates(const std::string& model, double at);
};

// How many billed attempts a piece of work has needed on average, per step.
struct NativeRetryFactors {
  std::map<NativeCostStep, double> values;

  static const std::map<NativeCostStep, double>& defaults();
  double factor(NativeCostStep step) const;
  bool operator==(const NativeRetryFactors&) const = default;
};

// The measured pace of the render servers.
struct NativeFarmPace {
  double secondsPerTake = 0;
  double secondsPerFilmSecond = 0;
  long long takes = 0;

  double takesPerHour() const { return secondsPerTake > 0 ? 3600 / secondsPerTake : 0; }
  bool operator==(const NativeFarmPace&) const = default;
};

struct NativeCostEstimator {
  static constexpr double defaultGPUSecondsPerFilmSecond = 60;

  // A language-model step. `title` is not used for the line; `now` is the instant priced at.
  static NativeCostLine writing(const std::string& title, NativeCostStep step, long long characters, long long takes,
                                double passes, const std::string& model, const NativeStepRoute& route,
                                double now = platform::Clock::now());
  static NativeCostLine transcription(double seconds);
  static NativeCostLine images(long long count, const std::string& model, const std::string& quality,
                               const std::string& provider, const NativeRetryFactors& retry);
  static NativeCostLine voices(double seconds, const NativeRetryFactors& retry);
  // Rendering on bridge servers.
  static NativeCostLine video(double filmSeconds, std::optional<double> hourly, const std::string& provider,
                              NativeDataLocation location, double gpuSecondsPerFilmSecond,
                              const NativeRetryFactors& retry, long long takes,
                              const std::optional<NativeFarmPace>& pace);
  static NativeCostLine higgsfield(const std::vector<double>& durations, const NativeHiggsfieldModel& model,
                                   const std::string& resolution, const NativeRetryFactors& retry);
  static NativeCostLine fal(const std::vector<double>& durations, const NativeHiggsfieldModel& model,
                            const std::string& resolution, const NativeRetryFactors& retry);
  static NativeCostLine heygen(const std::vector<double>& durations, const std::string& resolution,
                               const NativeRetryFactors& retry);
};

}  // namespace vb
