/*
 * Checks spending caps, cloud approvals and the ledger sums they are measured against. The pure
 * rules come first: a budget plus amounts spent gives a state with a message, and an approval is
 * active or not. The fixture tests then go through an engine, where a book's caps and approvals
 * share one settings row as JSON text while charges sit in the billing ledger. A book without a
 * row reads as defaults, but a damaged row or an unreadable ledger must raise an error, so that
 * caps never vanish silently.
 */
#include "VellumbrightCore/Billing/NativeBudgets.hpp"

#include <clocale>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "TestSupport/FailureMessage.hpp"

// GCC 12 takes the std::map inside these aggregate tables for uninitialised; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vb {
namespace {

using nlohmann::json;
using Kind = NativeBudgetState::Kind;

class BudgetsTest : public ::testing::Test {
 protected:
  std::vector<json> settings() { return library.rows("native_settings"); }
  // Writes the settings row directly, past the checks and text encoding of saveBookCosting, so a
  // test can plant a damaged value. The upsert creates the row when the book has none.
  void putCosting(const json& value) {
    engine.command({{"update", "native_settings"},
                    {"updates", json::array({{{"q", {{"_id", "costing:b1"}}},
                                              {"u", {{"_id", "costing:b1"}, {"value", value}}},
                                              {"upsert", true}}})}});
  }
  // Adds one video charge to the ledger. An actual amount, when given, replaces the estimate in
  // the sums, even when it is 0.
  void charge(const std::string& id, std::optional<std::string> book, std::optional<std::string> chapter,
              std::optional<std::string> run, double estimate, std::optional<double> actual = std::nullopt) {
    NativeBillingEntry entry(id, 1, "s", NativeCostStep::video, NativeDataLocation::cloud, "fal", "m", 1, "video seconds",
                             estimate, estimate);
    entry.bookID = std::move(book);
    entry.chapterID = std::move(chapter);
    entry.runID = std::move(run);
    entry.actualUSD = actual;
    engine.command({{"insert", "native_billing"}, {"documents", json::array({ledgerDocument(entry)})}});
  }

  // Must stay declared before the reference below, which is bound to the engine this library
  // holds.
  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
};

// An exceeded cap outranks a warning wherever it occurs. Among states of the same weight, the run
// is reported ahead of the book.
TEST(BudgetCheck, ExceededBeforeWarningAndRunBeforeChapterBeforeBook) {
  // The order is book cap, caps by chapter, run cap, keepLocal. The cap of 1 on "c2" would be
  // exceeded by the 45 spent in the chapter cases, so it shows that other chapters' caps are not
  // applied.
  NativeBudget caps{100.0, {{"c1", 50.0}, {"c2", 1.0}}, 10.0, false};
  struct Case {
    std::string name;
    NativeBudget budget;
    double book, chapter, run;
    std::optional<std::string> chapterID;
    NativeBudgetState expected;
  };
  // Both limits are inclusive: 80 of 100 already warns while 79.9 does not, and 10 of 10 already
  // counts as exceeded. In the first case book (85 of 100) and run (8.5 of 10) are both past 80%,
  // and the run is named. In the second the run only warns at 9 of 10, so the exceeded book wins.
  // A cap of 0 means no cap, which is why 500 spent against it gives the empty state.
  const std::vector<Case> cases = {
      {"run warns first", {100.0, {}, 10.0, false}, 85, 0, 8.5, std::nullopt,
       {Kind::warning, "Spending on this run is $8.50, over 80% of its $10.00 cap."}},
      {"book exceeded beats run warning", {100.0, {}, 10.0, false}, 101, 0, 9, std::nullopt,
       {Kind::exceeded, "Spending on this book reached $101.00 of its $100.00 cap."}},
      {"exactly 80 %", {100.0, {}, std::nullopt, false}, 80, 0, 0, std::nullopt,
       {Kind::warning, "Spending on this book is $80.00, over 80% of its $100.00 cap."}},
      {"79.9 %", {100.0, {}, std::nullopt, false}, 79.9, 0, 0, std::nullopt, {}},
      {"exactly the cap", {std::nullopt, {}, 10.0, false}, 0, 0, 10, std::nullopt,
       {Kind::exceeded, "Spending on this run reached $10.00 of its $10.00 cap."}},
      {"caps of 0 never count", {0.0, {{"c1", 0.0}}, 0.0, false}, 500, 500, 500, std::string("c1"), {}},
      {"chapter cap of the chapter asked", caps, 1, 45, 1, std::string("c1"),
       {Kind::warning, "Spending on this chapter is $45.00, over 80% of its $50.00 cap."}},
      {"other chapter's cap ignored", caps, 1, 45, 1, std::string("c3"), {}},
      {"no chapter id ignores chapter caps", caps, 1, 45, 1, std::nullopt, {}},
      {"no caps", {}, 1e9, 1e9, 1e9, std::string("c1"), {}},
      {"large amounts are not grouped", {1200.0, {}, std::nullopt, false}, 1250, 0, 0, std::nullopt,
       {Kind::exceeded, "Spending on this book reached $1250.00 of its $1200.00 cap."}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // The chapter id goes between the book and chapter amounts here, unlike the field order of
    // Case.
    EXPECT_EQ(NativeBudgetCheck::state(item.budget, item.book, item.chapterID, item.chapter, item.run), item.expected);
  }
}

// In German the amount would read 1234,50. The message must keep the decimal point and leave
// thousands ungrouped.
TEST(BudgetCheck, AmountsReadTheSameInEveryLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // A copy is needed, because the next setlocale call may overwrite the text behind the pointer.
  const std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  const NativeBudgetState state = NativeBudgetCheck::state({1000.0, {}, std::nullopt, false}, 1234.5, {}, 0, 0);
  // Restored before the comparison, so a failing expectation doesn't leave the German locale on
  // for later tests.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(state.message, "Spending on this book reached $1234.50 of its $1000.00 cap.");
}

// An approval holds if it is remembered, whichever session made it, or if its session is the
// current one. The third approval meets neither condition, so video on fal stays unapproved
// although an entry for it exists.
TEST(CloudApproval, ActiveWhenRememberedOrMadeInThisSession) {
  const std::string here = NativeMeter::sessionID();
  NativeCloudApproval remembered{NativeCostStep::writing, "OpenAI", 1, true, "earlier-run"};
  NativeCloudApproval thisRun{NativeCostStep::images, "OpenAI", 1, false, here};
  NativeCloudApproval earlierRun{NativeCostStep::video, "fal", 1, false, "earlier-run"};
  EXPECT_EQ(remembered.id(), "writing|OpenAI");
  EXPECT_TRUE(remembered.active());
  EXPECT_TRUE(thisRun.active());
  EXPECT_FALSE(earlierRun.active());
  NativeBookCosting costing{{}, {remembered, thisRun, earlierRun}};
  EXPECT_TRUE(costing.approved(NativeCostStep::writing, "OpenAI"));
  // Step and provider must both match, and the provider is compared with case.
  EXPECT_FALSE(costing.approved(NativeCostStep::writing, "openai"));
  EXPECT_FALSE(costing.approved(NativeCostStep::video, "fal"));
  EXPECT_FALSE(costing.approved(NativeCostStep::voices, "OpenAI"));
}

// A book without a row gives the default costing. The two chapter caps sit on the ends of the
// accepted range, 0 and 1,000,000, and must survive the round trip.
TEST_F(BudgetsTest, SavedRecordReadsBackAsStoredText) {
  EXPECT_EQ(bookCosting(engine, "b1"), NativeBookCosting{});
  NativeBookCosting costing{{250.0, {{"c1", 0.0}, {"c2", 1'000'000.0}}, std::nullopt, true},
                            {{NativeCostStep::video, "fal", 1234.5, true, "run-1"}}};
  saveBookCosting(engine, "b1", costing);
  EXPECT_EQ(bookCosting(engine, "b1"), costing);
  const auto rows = settings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["_id"], "costing:b1");
  // The value is stored as JSON text, not as a nested object. Code that reads the row directly has
  // to parse it first.
  ASSERT_TRUE(rows[0]["value"].is_string());
  const json value = json::parse(rows[0]["value"].get<std::string>());
  // The unset run cap has no key at all, rather than a null.
  EXPECT_EQ(value["budget"], (json{{"book", 250.0}, {"chapters", {{"c1", 0.0}, {"c2", 1'000'000.0}}}, {"keepLocal", true}}));
  EXPECT_EQ(value["approvals"][0]["approvedAt"], 1234.5);

  // Clearing a cap must remove it from storage. The second save replaces the same row, so the
  // count stays at one.
  costing.budget.book.reset();
  saveBookCosting(engine, "b1", costing);
  EXPECT_EQ(bookCosting(engine, "b1"), costing);
  EXPECT_EQ(settings().size(), 1u);
}

// The range is checked before writing: a refused save throws and leaves the earlier record as it
// was.
TEST_F(BudgetsTest, CapsOutOfRangeAreRefusedAndNothingIsWritten) {
  const NativeBookCosting good{{10.0, {}, 5.0, false}, {}};
  saveBookCosting(engine, "b1", good);
  const auto before = settings();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // One bad cap in each budget, spread over chapter, book and run. NaN needs its own case because
  // both NaN < 0 and NaN > 1,000,000 are false, so a check built from those two comparisons would
  // let it through.
  const std::vector<NativeBudget> bad = {
      {std::nullopt, {{"c1", 1'000'000.01}}, std::nullopt, false},
      {std::nullopt, {{"c1", -1.0}}, std::nullopt, false},
      {-0.01, {}, std::nullopt, false},
      {std::nullopt, {}, infinity, false},
      {nan, {}, std::nullopt, false},
  };
  for (const NativeBudget& budget : bad) {
    EXPECT_EQ(test::failureMessage([&] {
                saveBookCosting(engine, "b1", {budget, {}});
              }),
              "Enter caps from $0 to $1,000,000.");
    // Compared after each attempt, so a partial write is traced to the budget that caused it.
    EXPECT_EQ(settings(), before);
  }
  EXPECT_EQ(bookCosting(engine, "b1"), good);
}

// Falling back to defaults would lift the caps without telling anyone, so a record that exists but
// can't be read is an error.
TEST_F(BudgetsTest, UnreadableRecordFailsInsteadOfDroppingTheCaps) {
  const std::string message =
      "This book’s cost settings could not be read. Save them again in the book’s Data & Cost settings.";
  // In order: cut-off text, no keepLocal, no chapters, no approvals, and an approval for an
  // unknown step. The last two are valid JSON but not text: the right object stored unencoded, and
  // a plain number.
  const std::vector<json> values = {
      "{",
      json{{"budget", {{"chapters", json::object()}}}, {"approvals", json::array()}}.dump(),
      json{{"budget", {{"keepLocal", true}}}, {"approvals", json::array()}}.dump(),
      json{{"budget", {{"chapters", json::object()}, {"keepLocal", true}}}}.dump(),
      json{{"budget", {{"chapters", json::object()}, {"keepLocal", true}}}, {"approvals", {{{"step", "dance"}}}}}.dump(),
      json{{"budget", {{"chapters", json::object()}, {"keepLocal", true}}}, {"approvals", json::array()}},
      json(42),
  };
  for (const json& value : values) {
    SCOPED_TRACE(value.dump());
    putCosting(value);
    EXPECT_EQ(test::failureMessage([&] { bookCosting(engine, "b1"); }), message);
  }
  // The row stays but loses its value field. It must not be mistaken for a book that has no row.
  // There is no upsert here, as the loop above has already created the row.
  engine.command({{"update", "native_settings"},
                  {"updates", json::array({{{"q", {{"_id", "costing:b1"}}}, {"u", {{"_id", "costing:b1"}}}}})}});
  EXPECT_EQ(test::failureMessage([&] { bookCosting(engine, "b1"); }), message);
  // Saving again repairs it.
  saveBookCosting(engine, "b1", {});
  EXPECT_EQ(bookCosting(engine, "b1"), NativeBookCosting{});
}

// Approving reads the record, changes the approvals and writes everything back, so the budget and
// the approval for fal have to come through unchanged.
TEST_F(BudgetsTest, ApprovingReplacesTheEarlierApprovalAndKeepsTheBudget) {
  const NativeBudget budget{10.0, {{"c", 2.0}}, std::nullopt, true};
  saveBookCosting(engine, "b1", {budget, {{NativeCostStep::video, "fal", 5, true, "old"}}});
  library.clock = 100;
  approveCloud(engine, "b1", NativeCostStep::writing, "OpenAI", false);
  library.clock = 200;
  approveCloud(engine, "b1", NativeCostStep::writing, "OpenAI", true);
  approveCloud(engine, "b1", NativeCostStep::writing, "Anthropic", false);
  const NativeBookCosting costing = bookCosting(engine, "b1");
  EXPECT_EQ(costing.budget, budget);
  // Four approvals were made but three remain: the second one for writing with OpenAI replaced the
  // first. Its time of 200 and its remembered flag come from the later call.
  ASSERT_EQ(costing.approvals.size(), 3u);
  EXPECT_EQ(costing.approvals[0].provider, "fal");
  EXPECT_EQ(costing.approvals[1], (NativeCloudApproval{NativeCostStep::writing, "OpenAI", 200, true, NativeMeter::sessionID()}));
  EXPECT_EQ(costing.approvals[2].provider, "Anthropic");
  EXPECT_TRUE(costing.approved(NativeCostStep::writing, "OpenAI"));
  EXPECT_FALSE(costing.approved(NativeCostStep::writing, "openai"));

  // An unreadable record is not overwritten by an approval.
  putCosting("{");
  // The helper gives "(no failure)" when nothing was thrown, so this demands an error without
  // fixing its wording. The next line checks that the damaged text is still there.
  EXPECT_NE(test::failureMessage([&] { approveCloud(engine, "b1", NativeCostStep::images, "OpenAI", true); }),
            "(no failure)");
  EXPECT_EQ(settings().at(0)["value"], "{");
}

// Costs by entry are a 1, b 0, c 3, d 8, e 16 and f 32, because an actual amount replaces the
// estimate.
TEST_F(BudgetsTest, SpendingSumsTheBooksEntries) {
  charge("a", "b1", "c1", "r1", 1.0);
  charge("b", "b1", "c1", "r2", 2.0, 0.0);
  charge("c", "b1", "c2", "r1", 4.0, 3.0);
  charge("d", "b1", std::nullopt, std::nullopt, 8.0);
  charge("e", "b2", "c1", "r1", 16.0);
  charge("f", std::nullopt, "c1", "r1", 32.0);

  struct Case {
    std::string name;
    std::optional<std::string> book, chapter, run;
    NativeSpending expected;
  };
  // Each result lists book, chapter and run. For b1 the book is 1 + 0 + 3 + 8 = 12, c1 is 1 + 0 =
  // 1 and r1 is 1 + 3 = 4, so the run also takes in chapter c2. Without a book, the chapter
  // narrows all three sums: a, b, e and f give 1 + 0 + 16 + 32 = 49, and c is left out of the run.
  // With no filter the first sum is the whole ledger, 60. A chapter or run that isn't given sums
  // to 0.
  const std::vector<Case> cases = {
      {"book, chapter and run", "b1", "c1", "r1", {12, 1, 4}},
      {"book only", "b1", std::nullopt, std::nullopt, {12, 0, 0}},
      {"chapter without book", std::nullopt, "c1", "r1", {49, 49, 49}},
      {"whole ledger", std::nullopt, std::nullopt, std::nullopt, {60, 0, 0}},
      {"unknown book", "b9", "c1", "r1", {0, 0, 0}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(spending(engine, item.book, item.chapter, item.run), item.expected);
  }
}

// A sum of 0 from a closed ledger would look like an unspent budget, so the failure has to reach
// the caller.
TEST_F(BudgetsTest, SpendingFailsWhenTheLedgerCannotBeRead) {
  charge("a", "b1", "c1", "r1", 1.0);
  // Closes the same object that the engine reference points to, so the calls below meet a closed
  // store.
  library.engine->close();
  EXPECT_EQ(test::failureMessage([&] { spending(engine, std::string("b1"), std::string("c1"), std::string("r1")); }),
            "The billing ledger could not be read, so this book’s spending caps can’t be checked.");
  EXPECT_NE(test::failureMessage([&] { bookCosting(engine, "b1"); }), "(no failure)");
  library.engine->connect();
}

}  // namespace
}  // namespace vb
