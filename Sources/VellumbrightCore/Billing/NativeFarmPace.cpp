/*
 * Measures GPU seconds per second of film from completed render jobs, with ledger entries and then
 * a constant as fallbacks. Both functions hold the engine's serialise lock while they read, and
 * gpuSecondsPerFilmSecond calls farmPace with it held, so the lock has to allow nesting on one
 * thread.
 */
#include "VellumbrightCore/Billing/NativeFarmPace.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeRenderBilling.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace {

// Asked of the pace wherever a render is priced.
constexpr std::int64_t kPaceLimit = 200;
constexpr std::size_t kFewestLedgerEntries = 5;

struct Sample {
  double end;
  double seconds;
  double film;
};

}  // namespace

std::optional<NativeFarmPace> farmPace(NativeEngine& engine, std::int64_t limit) {
  auto lock = engine.serialise();
  const std::vector<Document> jobs = engine.find("native_render_jobs", {{"kind", "render"}});
  const std::map<std::string, double> shares = serverShares(jobs);
  std::vector<Sample> samples;
  for (const Document& job : jobs) {
    auto status = job.find("status");
    if (status == job.end() || !status->is_string() || *status != "completed") continue;
    auto id = job.find("_id");
    if (id == job.end() || !id->is_string()) continue;
    auto share = shares.find(id->get<std::string>());
    // Written as `!(x > 0)`, the test also drops NaN, which `x <= 0` would let through.
    if (share == shares.end() || !(share->second > 0)) continue;
    auto plan = job.find("plan");
    if (plan == job.end() || !plan->is_object()) continue;
    auto duration = plan->find("duration");
    if (duration == plan->end() || !duration->is_number() || !(duration->get<double>() > 0)) continue;
    auto completed = job.find("completedAt");
    // A job without a completion time sorts as the oldest, so the limit cuts it first.
    const double end = completed != job.end() && completed->is_number() ? completed->get<double>() : 0;
    samples.push_back({end, share->second, duration->get<double>()});
  }
  std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.end > b.end; });

  // Must come before the cast below, where a negative limit would turn into a huge unsigned count.
  if (limit <= 0) return std::nullopt;
  const std::size_t n = std::min(static_cast<std::size_t>(limit), samples.size());
  if (n <= 4) return std::nullopt;
  double seconds = 0;
  double film = 0;
  for (std::size_t i = 0; i < n; ++i) {
    seconds += samples[i].seconds;
    film += samples[i].film;
  }
  // The pace divides the sums, so long films weigh more. Four jobs of 100 s for 10 s of film and
  // one of 300 s for 60 s give 700 / 100 = 7, where the mean of the single ratios would be 9.
  return NativeFarmPace{seconds / static_cast<double>(n), seconds / film, static_cast<long long>(n)};
}

double gpuSecondsPerFilmSecond(NativeEngine& engine) {
  auto lock = engine.serialise();
  if (auto pace = farmPace(engine, kPaceLimit)) return pace->secondsPerFilmSecond;
  double units = 0;
  double film = 0;
  std::size_t count = 0;
  for (const NativeBillingEntry& entry : billingEntries(engine, NativeBillingFilter{})) {
    if (entry.step != NativeCostStep::video || entry.unit != "GPU seconds") continue;
    if (!entry.filmSeconds || !(*entry.filmSeconds > 0)) continue;
    units += entry.units;
    film += *entry.filmSeconds;
    ++count;
  }
  if (count < kFewestLedgerEntries) return NativeCostEstimator::defaultGPUSecondsPerFilmSecond;
  // Film is above 0 here, since each counted entry added a positive length.
  return units / film;
}

}  // namespace vb
