/*
 * Keeps what a run was expected to cost and later sets it beside what the ledger charged. The run
 * id joins the two sides: it is the `_id` of the stored document and the key of the cost sums, so
 * the ledger entries must carry the same id.
 */
#include "VellumbrightCore/Billing/NativeEstimateRecords.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace {

constexpr const char* kEstimates = "native_estimates";

}  // namespace

// The low and high totals are worked out now and stored as numbers; the cost lines behind them are
// not kept.
void recordEstimate(NativeEngine& engine, const NativeCostEstimate& estimate, const std::string& runID) {
  Document record = {{"_id", runID},
                     {"title", estimate.title},
                     {"at", engine.now()},
                     {"low", estimate.lowUSD()},
                     {"high", estimate.highUSD()},
                     {"chapter", nullptr}};
  if (estimate.chapterID) record["chapter"] = *estimate.chapterID;
  engine.command({{"insert", kEstimates}, {"documents", Document::array({std::move(record)})}});
}

std::vector<NativeEstimateAccuracy> estimateAccuracy(NativeEngine& engine) {
  std::map<std::string, double> costs;
  // Entries without a run id match no estimate and stay out of the sums.
  for (const NativeBillingEntry& entry : billingEntries(engine, NativeBillingFilter{}))
    if (entry.runID) costs[*entry.runID] += entry.costUSD();

  std::vector<NativeEstimateAccuracy> rows;
  for (const Document& record : engine.find(kEstimates, Document::object())) {
    const std::string* id = fields::textRef(record, "_id");
    if (!id) continue;
    const auto cost = costs.find(*id);
    // A run with no ledger entry gets no row, while one whose entries add up to 0 still does.
    if (cost == costs.end()) continue;
    NativeEstimateAccuracy row;
    row.id = *id;
    row.title = fields::text(record, "title").value_or("Run");
    row.at = fields::number(record, "at").value_or(0);
    row.lowUSD = fields::number(record, "low").value_or(0);
    row.highUSD = fields::number(record, "high").value_or(0);
    row.actualUSD = cost->second;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const NativeEstimateAccuracy& a, const NativeEstimateAccuracy& b) { return a.at > b.at; });
  return rows;
}

}  // namespace vb
