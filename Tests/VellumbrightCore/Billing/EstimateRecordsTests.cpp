/*
 * Checks that an estimate is stored once per run and later set against what the run really cost.
 * Recording writes one row under the run id with the price range, title, time and chapter. The
 * accuracy report then joins those rows with the billing ledger by run id and leaves out whatever
 * exists on one side only. The tests write ledger entries and estimate rows straight into the
 * engine, so they can also cover rows with missing or mistyped fields.
 */
#include "VellumbrightCore/Billing/NativeEstimateRecords.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"

namespace vb {
namespace {

using nlohmann::json;

NativeCostLine line(NativeCostStep step, double low, double high) {
  NativeCostLine made;
  made.step = step;
  made.provider = "OpenAI";
  made.lowUSD = low;
  made.highUSD = high;
  return made;
}

class EstimateRecordsTest : public ::testing::Test {
 protected:
  // Marks the entry as reconciled exactly when an actual amount is given. Without a run id it
  // can't be matched to an estimate.
  void entry(const std::string& id, std::optional<std::string> run, double estimated,
             std::optional<double> actual = std::nullopt) {
    NativeBillingEntry made(id, 5, "s", NativeCostStep::writing, NativeDataLocation::cloud, "OpenAI", "gpt", 1,
                            "tokens", 0, estimated);
    made.runID = std::move(run);
    made.actualUSD = actual;
    made.reconciled = actual.has_value();
    engine.command({{"insert", "native_billing"}, {"documents", json::array({ledgerDocument(made)})}});
  }
  // Inserts the row as given, past recordEstimate, so a test can store incomplete documents.
  void record(json document) {
    engine.command({{"insert", "native_estimates"}, {"documents", json::array({std::move(document)})}});
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
};

// The range is the sum over the lines: 0.25 + 1 = 1.25 and 0.5 + 2 = 2.5. The exact comparison
// also shows that lines, book and credits are not stored.
TEST_F(EstimateRecordsTest, RecordKeepsTheRangeUnderTheRunId) {
  NativeCostEstimate estimate("Render 2 takes",
                              {line(NativeCostStep::writing, 0.25, 0.5), line(NativeCostStep::video, 1, 2)}, 10.0,
                              "chapter-1", "book-1");
  estimate.credits = NativeCreditQuote{"DezeZeriv", 10, 8, std::nullopt, "quote"};
  recordEstimate(engine, estimate, "r1");
  const json stored = library.rows("native_estimates");
  EXPECT_EQ(stored, json::array({{{"_id", "r1"},
                                  {"title", "Render 2 takes"},
                                  {"at", library.clock},
                                  {"low", 1.25},
                                  {"high", 2.5},
                                  {"chapter", "chapter-1"}}}));

  // Moves the clock so that an overwritten row would show a new time. The first estimate for a run
  // stands, and a second one under the same id is refused.
  library.clock += 60;
  const NativeCostEstimate again("Another", {line(NativeCostStep::video, 9, 9)}, std::nullopt, std::nullopt,
                                 std::nullopt);
  EXPECT_EQ(test::failureMessage([&] { recordEstimate(engine, again, "r1"); }),
            "E11000: SQLite record already exists.");
  EXPECT_EQ(json(library.rows("native_estimates")), stored);

  recordEstimate(engine, again, "r2");
  const auto second = library.rows("native_estimates", {{"_id", "r2"}});
  ASSERT_EQ(second.size(), 1u);
  // A missing chapter is stored as null, unlike a key that is left out.
  EXPECT_TRUE(second[0].at("chapter").is_null());
  EXPECT_EQ(second[0].at("at"), library.clock);
}

TEST_F(EstimateRecordsTest, AccuracySetsEachRecordedRunAgainstItsLedgerCost) {
  // With both tables empty the report is an empty list, not an error.
  EXPECT_TRUE(estimateAccuracy(engine).empty());

  // Run r1 costs 0.30 + 0.20 = 0.50, since the actual amount replaces the 0.25 estimate. The
  // entries e3, without a run, and e4, without a recorded estimate, must not appear in the report.
  entry("e1", "r1", 0.25, 0.30);
  entry("e2", "r1", 0.20);
  entry("e3", std::nullopt, 5);
  entry("e4", "unrecorded", 7);
  entry("e5", "old", 0.1);
  entry("e6", "a-same", 1);
  entry("e7", "b-same", 2);
  entry("e8", "untitled", 3);

  record({{"_id", "r1"}, {"title", "Render 2 takes"}, {"at", 2000.5}, {"low", 0.4}, {"high", 0.6}, {"chapter", nullptr}});
  // Has the latest time and would lead the list, but nothing was billed to it, so it is dropped.
  record({{"_id", "no-entries"}, {"title", "Nothing billed"}, {"at", 9000}, {"low", 1}, {"high", 2}});
  // The title is a number, the low price is text, and time and high price are missing. The row
  // still appears, with "Run" as its title and zeros for the figures.
  record({{"_id", "old"}, {"title", 7}, {"low", "cheap"}});
  record({{"_id", "a-same"}, {"title", "First"}, {"at", 1000}, {"low", 1}, {"high", 1}});
  record({{"_id", "b-same"}, {"title", "Second"}, {"at", 1000}, {"low", 2}, {"high", 2}});
  record({{"_id", "untitled"}, {"at", 1500}, {"low", 3}, {"high", 4}});

  const std::vector<NativeEstimateAccuracy> rows = estimateAccuracy(engine);
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  // Latest first: 2000.5, 1500, then the two at 1000 with "a-same" ahead of "b-same", and last the
  // row without a time, which counts as 0.
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "untitled", "a-same", "b-same", "old"}));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].title, "Render 2 takes");
  EXPECT_EQ(rows[0].at, 2000.5);
  EXPECT_EQ(rows[0].lowUSD, 0.4);
  EXPECT_EQ(rows[0].highUSD, 0.6);
  // A tolerance is used because the amount is a sum of floating-point values.
  EXPECT_NEAR(rows[0].actualUSD, 0.50, 1e-12);
  EXPECT_EQ(rows[1], (NativeEstimateAccuracy{"untitled", "Run", 1500, 3, 4, 3}));
  EXPECT_EQ(rows[4], (NativeEstimateAccuracy{"old", "Run", 0, 0, 0, 0.1}));
}

}  // namespace
}  // namespace vb
