/*
 * Prices planned work from list prices and returns one cost line per kind of work, with a low
 * figure, a high figure and a text showing the sums behind them. The estimators take amounts such
 * as characters, seconds or images, look up a rate and multiply. The high figure mostly comes from
 * NativeRetryFactors, which allows for repeated attempts; writing uses a fixed spread and
 * transcription has none. Clip-based services share billed(), which turns clip lengths into whole
 * billed seconds. Nothing is stored, but language-model rates prefer the synced price list over
 * the built-in one, so equal input can give different results after a sync.
 */
#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"
#include "Platform/Text.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "VellumbrightCore/Billing/NativeModelPrices.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfieldModel.hpp"
#include "VellumbrightCore/Voices/NativeNarration.hpp"

namespace vb {

namespace {

// Three decimals keep prices below a cent visible: 0.0336 is shown as "0.034", where two decimals
// would give "0.03".
std::string money(double value) { return fmt::format("{:.3f}", value); }

// Halves round away from zero, so 90 s shown in minutes becomes 2. Used for the explanatory text;
// costs are worked out from the unrounded values.
long long rounded(double value) { return std::llround(value); }

// A whole number with the digit grouping of the user's locale ("16,200" in English).
std::string grouped(long long value) { return platform::Text::localeInteger(value); }

// The date of `at` in the long style of the user's locale, without a time.
std::string longDate(double at) {
  // When the platform gives no localized date, the first ten characters of the ISO form serve
  // instead, which are year, month and day.
  if (auto date = platform::Text::longDate(at)) return *date;
  return platform::Clock::iso8601(at).substr(0, 10);
}

// Seconds billed for one clip: its length rounded up to a whole second (a thousandth of slack),
// held within the model's range.
int billed(double duration, int lower, int upper) {
  // The slack absorbs small measuring errors: 5.0005 s bills 5 s, while 5.2 s bills 6 s.
  double whole = std::ceil(duration - 0.001);
  // NaN or an infinite length falls back to the shortest clip. Clamping while still a double keeps
  // a huge length from overflowing the int; lower must not exceed upper, as std::clamp requires.
  if (!std::isfinite(whole)) whole = lower;
  return static_cast<int>(std::clamp(whole, static_cast<double>(lower), static_cast<double>(upper)));
}

std::optional<double> lookup(const std::map<std::string, double>& table, const std::string& key) {
  auto found = table.find(key);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

NativeCostLine line(NativeCostStep step, NativeDataLocation location, std::string provider, std::string detail,
                    double low, double high) {
  return {step, location, std::move(provider), std::move(detail), low, high};
}

}  // namespace

std::string NativePrices::llmSource() { return NativeModelPrices::source(); }

const std::map<std::string, double>& NativePrices::imageOutputTokens() {
  static const std::map<std::string, double> tokens = {{"low", 272}, {"medium", 1056}, {"high", 4160}};
  return tokens;
}

std::string NativePrices::disclaimer() {
  std::string text =
      "Estimates only. Actual charges are set by each provider (OpenAI, Google, Anthropic, xAI, ElevenLabs, fal, "
      "Higgsfield, HeyGen, DezeZeriv, " +
      NativeDataLocations::providerName("vast") +
      ") and can differ; check their current pricing and your billing dashboards for details. ";
  // Appended piece by piece: GCC 12 mistakes the temporaries of a `std::string(...) + ...` chain
  // for out-of-bounds copies (-Warray-bounds).
  if (auto at = NativeModelPrices::syncedAt()) {
    text += "Language-model prices from OpenRouter’s public model list, synced " + longDate(*at);
  } else {
    text += "Language-model prices from Vellumbright’s built-in list (";
    text += checked;
    text += ") until OpenRouter’s model list can be synced";
  }
  text += "; other prices from the providers’ pricing pages (checked ";
  text += checked;
  text += ").";
  return text;
}

double NativePrices::image(const std::string& model, const std::string& quality) {
  struct Row {
    const char* model;
    double low, medium, high, other;
  };
  // Models with a price per image. Names must match exactly, and `other` answers for a quality
  // that isn't low, medium or high; a model without a row falls through to the token formula.
  static const Row rows[] = {
      {"grok-imagine-image-2.0", 0.04, 0.04, 0.04, 0.04},
      {"gemini-3.1-flash-image", 0.067, 0.101, 0.151, 0.067},
      {"gemini-3.1-flash-lite-image", 0.0336, 0.0336, 0.0336, 0.0336},
      {"gpt-image-1-mini", 0.005, 0.011, 0.036, 0.011},
  };
  for (const auto& row : rows) {
    if (model != row.model) continue;
    if (quality == "low") return row.low;
    if (quality == "medium") return row.medium;
    if (quality == "high") return row.high;
    return row.other;
  }
  // An unknown quality counts as medium. Medium gives 1056 * 30 / 1,000,000 + 0.002 = 0.03368
  // dollars, high gives 0.1268.
  double tokens = lookup(imageOutputTokens(), quality).value_or(1056);
  return tokens * 30 / 1000000 + 0.002;
}

std::optional<std::pair<double, double>> NativePrices::textRates(const std::string& model, double at) {
  // A synced rate is returned as it stands; the doubling below applies to the built-in list alone.
  if (auto synced = NativeModelPrices::rates(model)) return std::make_pair(synced->input, synced->output);
  const auto& builtIn = NativeNarration::textRates();
  auto found = builtIn.find(model);
  if (found == builtIn.end()) return std::nullopt;
  // A copy, so doubling the rates doesn't alter the shared table.
  auto rates = found->second;
  if (model == "gemini-3.8-flash" && NativeNarration::doubled(at)) {
    rates.first *= 2;
    rates.second *= 2;
  }
  return rates;
}

const std::map<NativeCostStep, double>& NativeRetryFactors::defaults() {
  // Steps without a row here get 1.1 from factor().
  static const std::map<NativeCostStep, double> table = {
      {NativeCostStep::video, 1.5}, {NativeCostStep::images, 1.3}, {NativeCostStep::voices, 1.1}};
  return table;
}

// The map's own value wins, then the default, then 1.1. With an empty map, video gives 1.5 and
// writing 1.1.
double NativeRetryFactors::factor(NativeCostStep step) const {
  if (auto found = values.find(step); found != values.end()) return found->second;
  if (auto found = defaults().find(step); found != defaults().end()) return found->second;
  return 1.1;
}

NativeCostLine NativeCostEstimator::writing(const std::string&, NativeCostStep step, long long characters,
                                            long long takes, double passes, const std::string& model,
                                            const NativeStepRoute& route, double now) {
  // The model id is brought up to date before the lookup, so the price and the text both refer to
  // the id that current() returns.
  std::string id = NativeScriptModel::current(model);
  // Decided before the price lookup, so a local model costs 0 and needs no price.
  if (route.location == NativeDataLocation::local)
    return line(step, route.location, route.provider, "Runs on your machine", 0, 0);
  auto rates = NativePrices::textRates(id, now);
  // The zeros here mean unknown, not free. They add nothing to an estimate's total, so the text
  // has to tell the reader.
  if (!rates) return line(step, route.location, route.provider, "No published price for " + id, 0, 0);
  // For 10,000 characters, 20 takes and one pass: input is 2,500 + 8,000 = 10,500 tokens, output
  // 1,500 + 5,000 = 6,500, shown together as 17,000. At rates of 2 and 10 dollars per million the
  // cost is 0.021 + 0.065 = 0.086, and the line runs from about 0.060 to 0.129.
  double input = passes * (static_cast<double>(characters) * 0.25 + static_cast<double>(takes) * 400);
  double output = passes * (static_cast<double>(characters) * 0.25 * 0.6 + static_cast<double>(takes) * 250);
  double cost = (input * rates->first + output * rates->second) / 1000000;
  std::string detail = "≈" + grouped(static_cast<long long>(input + output)) + " tokens · " + id;
  return line(step, route.location, route.provider, detail, 0.7 * cost, 1.5 * cost);
}

NativeCostLine NativeCostEstimator::transcription(double seconds) {
  // Ten minutes cost 10 * 0.006 = 0.06 dollars. Low and high are equal because no retry factor is
  // applied.
  double cost = seconds / 60 * NativePrices::transcriptionPerMinute;
  return line(NativeCostStep::transcription, NativeDataLocation::cloud, "OpenAI",
              std::to_string(rounded(seconds / 60)) + " min of audio · whisper-1", cost, cost);
}

NativeCostLine NativeCostEstimator::voices(double seconds, const NativeRetryFactors& retry) {
  // 300 s cost 5 * 0.12 = 0.60 dollars, and up to 0.66 with the default factor of 1.1. The text
  // below spells out the rate, so it must change together with voiceChangePerMinute.
  double low = seconds / 60 * NativePrices::voiceChangePerMinute;
  return line(NativeCostStep::voices, NativeDataLocation::cloud, "ElevenLabs",
              std::to_string(rounded(seconds)) + " s of take audio × $0.12/min", low,
              low * retry.factor(NativeCostStep::voices));
}

NativeCostLine NativeCostEstimator::images(long long count, const std::string& model, const std::string& quality,
                                           const std::string& provider, const NativeRetryFactors& retry) {
  // Ten medium images of gpt-image-1-mini cost 0.11 dollars, and up to 0.143 with the default
  // factor of 1.3.
  double price = NativePrices::image(model, quality);
  double low = price * static_cast<double>(count);
  std::string detail =
      std::to_string(count) + " image" + (count == 1 ? "" : "s") + " × $" + money(price) + " · " + model;
  return line(NativeCostStep::images, NativeDataLocation::cloud, NativeDataLocations::providerName(provider), detail,
              low, low * retry.factor(NativeCostStep::images));
}

NativeCostLine NativeCostEstimator::video(double filmSeconds, std::optional<double> hourly, const std::string& provider,
                                          NativeDataLocation location, double gpuSecondsPerFilmSecond,
                                          const NativeRetryFactors& retry, long long takes,
                                          const std::optional<NativeFarmPace>& pace) {
  // A measured pace replaces the caller's assumed GPU seconds per second of film.
  double perFilmSecond = pace ? pace->secondsPerFilmSecond : gpuSecondsPerFilmSecond;
  double gpuSeconds = filmSeconds * perFilmSecond;
  std::string detail = std::to_string(rounded(filmSeconds)) + " s of film · ≈" + std::to_string(rounded(gpuSeconds / 60)) +
                       " GPU min";
  if (pace) detail += " · recent pace ≈" + std::to_string(rounded(pace->takesPerHour())) + " takes/hr per server";
  // A price needs a cloud location and a positive hourly rate. 120 s of film at 60 GPU seconds
  // each is 7,200 s or 2 hours; at 0.50 dollars an hour that costs 1.00, giving a range of 0.70 to
  // 1.50 with the default factor.
  if (location == NativeDataLocation::cloud && hourly && *hourly > 0) {
    double cost = gpuSeconds / 3600 * *hourly;
    detail += " at $" + money(*hourly) + "/hr";
    // Guards the division; in the example above, 20 takes come to "$0.050 per take".
    if (takes >= 1) detail += " ≈ $" + money(cost / static_cast<double>(takes)) + " per take";
    return line(NativeCostStep::video, NativeDataLocation::cloud, provider, detail, 0.7 * cost,
                cost * retry.factor(NativeCostStep::video));
  }
  detail += " on your server";
  return line(NativeCostStep::video, location, provider, detail, 0, 0);
}

NativeCostLine NativeCostEstimator::higgsfield(const std::vector<double>& durations, const NativeHiggsfieldModel& model,
                                               const std::string& resolution, const NativeRetryFactors& retry) {
  // A resolution without a price uses the model's default resolution, and 0 if that has none
  // either.
  double rate = lookup(model.perSecond, resolution).value_or(lookup(model.perSecond, model.defaultResolution).value_or(0));
  double low = 0, high = 0;
  long long total = 0;
  for (double duration : durations) {
    // Rounding happens clip by clip, not on the sum: two clips of 4.2 s bill 5 + 5 = 10 s, not 9,
    // if the model's range allows 5 s.
    int seconds = billed(duration, model.seconds.lowerBound, model.seconds.upperBound);
    total += seconds;
    low += rate * seconds;
    // The high figure takes the model's reference factor as well as the retry factor applied after
    // the loop; the low one has neither.
    high += rate * seconds * model.referenceFactor;
  }
  high *= retry.factor(NativeCostStep::video);
  std::string detail = model.name + " " + resolution + " · " + std::to_string(total) + " billed s at $" +
                       money(lookup(model.perSecond, resolution).value_or(0)) + "/s list (October 17, 2026)";
  return line(NativeCostStep::video, NativeDataLocation::cloud, "Higgsfield", detail, low, high);
}

NativeCostLine NativeCostEstimator::fal(const std::vector<double>& durations, const NativeHiggsfieldModel& model,
                                        const std::string& resolution, const NativeRetryFactors& retry) {
  // Priced from the same model table as higgsfield() and with the same fallback, but without the
  // reference factor: the high figure differs from the low one by retries alone.
  double rate = lookup(model.perSecond, resolution).value_or(lookup(model.perSecond, model.defaultResolution).value_or(0));
  double low = 0;
  long long total = 0;
  for (double duration : durations) {
    int seconds = billed(duration, model.seconds.lowerBound, model.seconds.upperBound);
    total += seconds;
    low += rate * seconds;
  }
  std::string detail = model.name + " " + resolution + " · " + std::to_string(total) + " billed s at $" + money(rate) +
                       "/s list (October 24, 2026)";
  return line(NativeCostStep::video, NativeDataLocation::cloud, "fal", detail, low,
              low * retry.factor(NativeCostStep::video));
}

NativeCostLine NativeCostEstimator::heygen(const std::vector<double>& durations, const std::string& resolution,
                                           const NativeRetryFactors& retry) {
  double rate = NativeHeyGen::rate(resolution, false);
  // The two rates span the range: low uses the plain rate, high the reference rate with the retry
  // factor on top.
  double referenceRate = NativeHeyGen::rate(resolution, true);
  double low = 0, high = 0;
  long long total = 0;
  for (double duration : durations) {
    // Clips are held between 5 and 15 s, so a 2 s clip bills 5 s and a 20 s clip bills 15 s.
    int seconds = billed(duration, 5, 15);
    total += seconds;
    low += rate * seconds;
    high += referenceRate * seconds;
  }
  high *= retry.factor(NativeCostStep::video);
  std::string detail = "HeyGen Video " + resolution + " · " + std::to_string(total) + " billed s at $" + money(rate) +
                       "–$" + money(referenceRate) + "/s list (October 19, 2026)";
  return line(NativeCostStep::video, NativeDataLocation::cloud, "HeyGen", detail, low, high);
}

}  // namespace vb
