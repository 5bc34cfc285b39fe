#pragma once
// The estimate a run was confirmed with, kept under the run's id in `native_estimates`, and the
// comparison of those estimates with what the runs then cost in the billing ledger.
#include <string>
#include <vector>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"

namespace vb {

class NativeEngine;

// One run's estimate beside its cost. `at` is seconds since 1970.
struct NativeEstimateAccuracy {
  std::string id;  // the run id
  std::string title;
  double at = 0;
  double lowUSD = 0;
  double highUSD = 0;
  double actualUSD = 0;

  bool operator==(const NativeEstimateAccuracy&) const = default;
};

// Stores {`_id` run id, `title`, `at` now, `low`, `high`, `chapter` (null without one)}. One
// record per run: a second one fails with the store's duplicate-key failure and the first stays.
void recordEstimate(NativeEngine& engine, const NativeCostEstimate& estimate, const std::string& runID);

// A row for every recorded run that has billing entries, newest first (equal times in the
// store's order); a run's cost sums its entries' actual charges, else their estimates. A record
// without `title` reads as "Run", without `at` as 1970.
std::vector<NativeEstimateAccuracy> estimateAccuracy(NativeEngine& engine);

}  // namespace vb
