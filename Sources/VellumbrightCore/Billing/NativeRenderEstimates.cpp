/*
 * Prices a selection of takes as an estimate with a single video line. estimateRenders looks at
 * the providers of the given servers, in a fixed order, and hands take lengths or film seconds to
 * NativeCostEstimator together with the retry factors. estimateDezeZerivRenders sorts the takes
 * into clips billed as 5 or 10 seconds, then either applies fixed credit figures or signs in and
 * asks for a quote per clip length. Both load the chapter first and measure the selected takes
 * from its project.
 */
#include "VellumbrightCore/Billing/NativeRenderEstimates.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"
#include "VellumbrightCore/Billing/NativeFarmPace.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

namespace {

using nlohmann::json;

// Goes out as the prompt of a quote request in place of a take's own text, so one quote can stand
// for all takes of the same billed length.
constexpr const char* priceCheckPrompt = "Price check for a Vellumbright take.";
// DezeZeriv bills a clip of up to this long as 5 seconds, and of up to the longer limit as 10;
// a longer take is not rendered there at all.
constexpr double shortClipLimit = 5.001;
// The extra 0.001 in both limits absorbs rounding: a length is the difference of two doubles, and
// a take of 5 seconds that comes out a hair above 5 must not be billed as 10.
constexpr double longClipLimit = 10.001;

// The length of each selected take, in the chapter's order.
std::vector<double> takeLengths(const json& project, const std::set<std::string>& takeIDs) {
  std::vector<double> lengths;
  for (const json& take : fields::listOf(project, "shots")) {
    if (!takeIDs.count(fields::text(take, "id").value_or(""))) continue;
    const double length = fields::number(take, "end").value_or(0) - fields::number(take, "start").value_or(0);
    // A take with missing or reversed times stays in the list with length 0, so the number of
    // takes is kept; DezeZeriv pricing then counts it as a 5 second clip.
    lengths.push_back(length > 0 ? length : 0.0);
  }
  return lengths;
}

std::string takesTitle(std::size_t count) {
  return "Render " + std::to_string(count) + " take" + (count == 1 ? "" : "s");
}

bool hasProvider(const std::vector<NativeRenderServer>& servers, const char* provider) {
  return std::any_of(servers.begin(), servers.end(),
                     [&](const NativeRenderServer& server) { return server.provider == provider; });
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

NativeCostLine videoLine(std::string provider, std::string detail, double low, double high) {
  return {NativeCostStep::video, NativeDataLocation::cloud, std::move(provider), std::move(detail), low, high};
}

}  // namespace

// Hosted services are tried in the order HeyGen, fal, Higgsfield, and the first match prices all
// takes. For fal and Higgsfield the model must be found as well; if it is not, the next branch is
// tried, down to GPU time.
NativeCostEstimate estimateRenders(NativeEngine& engine, const std::string& chapterID,
                                   const std::vector<std::string>& takeIDs,
                                   const std::vector<NativeRenderServer>& servers,
                                   const std::map<std::int64_t, double>& hourly,
                                   const std::optional<std::string>& model,
                                   const std::optional<std::string>& resolution) {
  const json project = load(engine, chapterID).project;
  // The set serves the lookups by take id. A repeated id is measured once, while `takes` and the
  // title count the list as given.
  const std::set<std::string> ids(takeIDs.begin(), takeIDs.end());
  const double filmSeconds = takeSeconds(project, ids).seconds;
  const long long takes = static_cast<long long>(takeIDs.size());
  std::string title = takesTitle(takeIDs.size());

  std::optional<NativeCostLine> line;
  if (hasProvider(servers, "heygen")) {
    const std::vector<double> lengths = takeLengths(project, ids);
    const NativeRetryFactors retry = retryFactors(engine);
    // A resolution that HeyGen does not list, or none at all, is priced as 768p.
    const std::string chosen =
        resolution && listed(NativeHeyGen::resolutions(), *resolution) ? *resolution : std::string("768p");
    line = NativeCostEstimator::heygen(lengths, chosen, retry);
    title += " with HeyGen";
  } else if (const auto fal = hasProvider(servers, "fal") ? NativeFal::model(model) : std::nullopt) {
    const std::vector<double> lengths = takeLengths(project, ids);
    const NativeRetryFactors retry = retryFactors(engine);
    // The model's default stands in when no resolution was chosen; a chosen one is passed on as it
    // is.
    line = NativeCostEstimator::fal(lengths, *fal, resolution.value_or(fal->defaultResolution), retry);
    title += " with fal";
  } else if (const auto higgsfield = hasProvider(servers, "higgsfield") ? NativeHiggsfield::model(model) : std::nullopt) {
    const std::vector<double> lengths = takeLengths(project, ids);
    const NativeRetryFactors retry = retryFactors(engine);
    line = NativeCostEstimator::higgsfield(lengths, *higgsfield, resolution.value_or(higgsfield->defaultResolution),
                                           retry);
    title += " with Higgsfield";
  } else {
    bool rented = false;
    double sum = 0;
    int priced = 0;
    for (const NativeRenderServer& server : servers) {
      if (!server.vastInstanceID) continue;
      // Set before the price is looked up, so a rented server without a known price still makes
      // this a cloud line, with no rate.
      rented = true;
      if (auto found = hourly.find(*server.vastInstanceID); found != hourly.end()) {
        sum += found->second;
        ++priced;
      }
    }
    // The rate is the mean over the servers with a known price: 0.40, 0.60 and one unknown give
    // 0.50. Counting the unknown one as 0 would make the estimate too low. With no price known the
    // rate is none, not zero.
    const std::optional<double> rate = priced > 0 ? std::optional<double>(sum / priced) : std::nullopt;
    std::string provider = "Your GPU server";
    if (servers.empty()) provider = "No server ready yet; the cost depends on the servers you order";
    else if (rented) provider = NativeDataLocations::providerName("vast");
    const NativeDataLocation location = rented ? NativeDataLocation::cloud : NativeDataLocation::local;
    const double gpuSeconds = gpuSecondsPerFilmSecond(engine);
    const NativeRetryFactors retry = retryFactors(engine);
    const std::optional<NativeFarmPace> pace = farmPace(engine, 200);
    line = NativeCostEstimator::video(filmSeconds, rate, provider, location, gpuSeconds, retry, takes, pace);
  }

  // Each branch above has set `line`, so it can be read here without a check; a new branch has to
  // do the same.
  return NativeCostEstimate(std::move(title), {*line}, filmSeconds, chapterID, std::nullopt);
}

NativeCostEstimate estimateDezeZerivRenders(NativeEngine& engine, const std::string& chapterID,
                                            const std::vector<std::string>& takeIDs,
                                            const std::optional<std::string>& model,
                                            const std::optional<std::string>& resolution,
                                            const std::optional<std::string>& aspect,
                                            const std::optional<std::string>& stored, const platform::HttpSend& fetch) {
  const std::optional<NativeDezeZerivVideoModel> video = NativeDezeZeriv::videoModel(model);
  if (!video) throw NativeFailure("Choose an DezeZeriv model in the Render dialog.");

  const json project = load(engine, chapterID).project;
  const std::set<std::string> ids(takeIDs.begin(), takeIDs.end());
  const double filmSeconds = takeSeconds(project, ids).seconds;

  // Billed clip length -> takes; ascending, so the short clips are quoted first.
  std::map<int, std::int64_t> buckets;
  // Takes over the longer limit add no cost, though they still count in the title and the film
  // seconds. Lengths of 4, 7 and 12 seconds give one clip of 5 and one of 10.
  for (double length : takeLengths(project, ids)) {
    if (length > longClipLimit) continue;
    ++buckets[length <= shortClipLimit ? 5 : 10];
  }

  // This branch returns before the sign-in and the price checks, so the browser model is estimated
  // without a token and without using `fetch`.
  if (video->id == NativeDezeZerivBrowser::modelID) {
    // Credits for 5 seconds of video; another resolution, or none, takes the middle figure of 600.
    const std::int64_t perFiveSeconds = resolution == std::optional<std::string>("1080p")  ? 800
                                        : resolution == std::optional<std::string>("480p") ? 300
                                                                                           : 600;
    std::int64_t credits = 0;
    // Two clips of 5 seconds and one of 10 at 600 credits give 1200 + 1200 = 2400. The billed
    // lengths are multiples of 5, so the whole-number division loses nothing.
    for (const auto& [seconds, count] : buckets) credits += seconds * count / 5 * perFiveSeconds;
    // The range starts at 0 because the plan may cover the render, and ends at all credits priced
    // at the higher dollar value.
    const NativeCostLine line = videoLine(
        NativeDezeZeriv::name,
        "Seedance 2.5 (browser) · browser login · estimated up to " + std::to_string(credits) +
            " credits from the captured Studio catalog; plan inclusion may reduce this. Studio determines the actual "
            "charge; this is not an API quote. Parallel credit fallback is disabled.",
        0, static_cast<double>(credits) * NativeDezeZeriv::usdPerCreditHigh);
    return NativeCostEstimate("Render " + std::to_string(takeIDs.size()) + " takes with DezeZeriv Studio", {line},
                              filmSeconds, chapterID, std::nullopt);
  }

  // A sign-in passed by the caller wins, and the vault is then not read.
  const std::optional<std::string> signIn = stored ? stored : NativeSecrets::read(NativeDezeZeriv::account);
  // The token is obtained once, before the loop, and shared by the quotes for both clip lengths.
  // Renewed tokens go to saveTokens, and the clock is the engine's.
  const std::string token = NativeDezeZeriv::accessToken(signIn, "Rendering with DezeZeriv", fetch,
                                                         NativeDezeZeriv::saveTokens, [&engine] { return engine.now(); });

  // A resolution the model does not list falls back to its default, and the line's text names the
  // one that was really quoted.
  const std::string used = resolution && listed(video->resolutions, *resolution) ? *resolution : video->defaultResolution;
  std::int64_t maximum = 0;
  std::int64_t expected = 0;
  bool included = false;
  std::optional<std::int64_t> available;
  std::string parts;
  for (const auto& [seconds, count] : buckets) {
    // Carries the billed length, not a take's real one, so at most two price checks are made
    // however many takes are selected.
    const json plan = {{"model", video->id},
                       {"prompt", priceCheckPrompt},
                       {"billedSeconds", seconds},
                       {"resolution", used},
                       {"aspect", aspect.value_or("16:9")}};
    const json arguments = NativeDezeZeriv::videoArguments(plan, std::nullopt);
    const json answer = NativeDezeZeriv::call("preview_generation", arguments, token, fetch, 120);
    const NativeDezeZerivQuote quote = NativeDezeZeriv::quote(answer);
    // A quote is for one clip. Three takes quoted at no more than 40 credits and an expected 30
    // add 120 to the maximum and 90 to the expected sum.
    maximum += count * quote.maxCredits;
    expected += count * quote.expectedCredits;
    included = included || quote.included;
    // The balance belongs to the account, so it is replaced by the latest quote that has one and
    // not added up.
    if (quote.available) available = quote.available;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(count) + " × " + std::to_string(seconds) + " s at up to " +
             std::to_string(quote.maxCredits) + " credits";
    if (quote.included) parts += " (included with your plan now)";
  }
  const double retry = retryFactors(engine).factor(NativeCostStep::video);

  // The low end is the expected credits at the lower dollar value with no retries; the high end is
  // the maximum at the higher value times the retry factor. With 90 expected, 120 at most and a
  // factor of 1.5, the ends stand for 90 and 180 credits.
  const NativeCostLine line =
      videoLine(NativeDezeZeriv::name, video->name + " " + used + " · " + parts + " · credits at $0.0121–$0.015",
                static_cast<double>(expected) * NativeDezeZeriv::usdPerCredit,
                static_cast<double>(maximum) * NativeDezeZeriv::usdPerCreditHigh * retry);
  NativeCostEstimate estimate(takesTitle(takeIDs.size()) + " with DezeZeriv", {line}, filmSeconds, chapterID,
                              std::nullopt);
  NativeCreditQuote quote;
  quote.provider = NativeDezeZeriv::name;
  // The credit totals leave the retry factor out, so they describe one render of each counted take
  // while the dollar range allows for repeats.
  quote.maximum = maximum;
  quote.expected = expected;
  quote.available = available;
  quote.detail = included ? "Included renders cost nothing while your plan allows them (DezeZeriv includes up to 5 "
                            "through its connector); after that each take is charged up to its credit limit."
                          : "Each take is charged at most its credit limit; failed renders are refunded under "
                            "DezeZeriv’s rules.";
  estimate.credits = std::move(quote);
  return estimate;
}

}  // namespace vb
