/*
 * Checks how a list of billing entries becomes totals, breakdowns by step, provider and month, a
 * result for each entry, and CSV text. The tests build entries with two small helpers, pass them
 * to the summary or to billingCSV, and compare with figures worked out by hand. Months depend on
 * the process time zone and number formatting can depend on the process locale, so two fixtures
 * pin those down: one holds TZ at UTC, the other switches to German and restores the earlier
 * locale afterwards.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <locale>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Billing/NativeBillingSummary.hpp"

namespace {

using vb::NativeBillingEntry;
using vb::NativeBillingSummary;
using vb::NativeCostStep;
using vb::NativeDataLocation;

// The whole CSV output for an empty list, and the prefix of the output in the other CSV tests.
// Columns are compared as exact text, so a renamed, added or reordered column must be changed here
// too.
const std::string header =
    "Timestamp,Session,Book,Chapter,Take,Step,Location,Provider,Model,Units,Unit,Unit price (USD),"
    "Estimated (USD),Actual (USD),Reconciled,Result,Input\n";

// Fills the entry by position: one unit at a unit price of 0, with the amount carried by the
// estimate alone. Provider "P" and model "m" are fillers that a test overrides when it needs them.
NativeBillingEntry make(std::string id, NativeCostStep step, double at, double estimate) {
  return {std::move(id), at, "s1", step, NativeDataLocation::cloud, "P", "m", 1, "units", 0, estimate};
}

// Puts an entry on a take. Entries that skip this step have no take and get the result "chapter"
// instead of "kept" or "retried".
NativeBillingEntry onTake(NativeBillingEntry entry, std::string chapter, std::string take) {
  entry.chapterID = std::move(chapter);
  entry.takeID = std::move(take);
  return entry;
}

// The month key follows the local time zone; every summary test fixes it.
class BillingSummary : public ::testing::Test {
 protected:
  // Built together with the fixture, so TZ is already in place when SetUp calls tzset.
  vb::test::ScopedEnv tz{"TZ", std::string("UTC")};
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
};

// Two video charges for the same take and one writing charge without a take. The later video
// replaces the earlier one, so E1 is a retry.
TEST_F(BillingSummary, SumsResultsAndRows) {
  auto e1 = onTake(make("E1", NativeCostStep::video, 100, 1.00), "C1", "T1");
  e1.filmSeconds = 5;
  e1.provider = "fal";
  auto e2 = onTake(make("E2", NativeCostStep::video, 200, 3.00), "C1", "T1");
  // The actual charge of 2.00 replaces the 3.00 estimate: 1.00 + 2.00 + 0.50 = 3.50. The
  // unreconciled part is 1.00 + 0.50 = 1.50.
  e2.actualUSD = 2.00;
  e2.reconciled = true;
  e2.filmSeconds = 60;
  e2.provider = "fal";
  auto e3 = make("E3", NativeCostStep::writing, 150, 0.50);
  e3.provider = "OpenAI";
  std::vector<NativeBillingEntry> entries{e1, e2, e3};

  NativeBillingSummary summary(entries);
  EXPECT_DOUBLE_EQ(summary.totalUSD, 3.5);
  EXPECT_DOUBLE_EQ(summary.reconciledUSD, 2.0);
  EXPECT_DOUBLE_EQ(summary.estimatedOnlyUSD, 1.5);
  EXPECT_DOUBLE_EQ(summary.retriesUSD, 1.0);
  // The 5 seconds of the retried E1 are left out, because that film was replaced. Its cost still
  // counts: 3.5 USD over 60 seconds is 3.5 per finished minute.
  EXPECT_DOUBLE_EQ(summary.filmSeconds, 60);
  ASSERT_TRUE(summary.perFinishedMinute());
  EXPECT_DOUBLE_EQ(*summary.perFinishedMinute(), 3.5);
  EXPECT_DOUBLE_EQ(summary.retryShare(), 1.0 / 3.5);
  using Row = NativeBillingSummary::Row;
  EXPECT_EQ(summary.byStep, (std::vector<Row>{{"Video rendering", 3.0}, {"Writing and scene breakdown", 0.5}}));
  EXPECT_EQ(summary.byProvider, (std::vector<Row>{{"fal", 3.0}, {"OpenAI", 0.5}}));
  EXPECT_EQ(summary.byMonth, (std::vector<Row>{{"1970-01", 3.5}}));
  EXPECT_EQ(NativeBillingSummary::results(entries),
            (std::map<std::string, std::string>{{"E1", "retried"}, {"E2", "kept"}, {"E3", "chapter"}}));
}

// With nothing spent, the retry share must be 0 rather than the result of 0 / 0, and the cost per
// minute has no value.
TEST_F(BillingSummary, EmptyListGivesZeros) {
  NativeBillingSummary summary(std::vector<NativeBillingEntry>{});
  EXPECT_EQ(summary, NativeBillingSummary());
  EXPECT_FALSE(summary.perFinishedMinute());
  EXPECT_EQ(summary.retryShare(), 0);
  EXPECT_EQ(vb::billingCSV({}), header);
}

// An entry is retried when another one for the same chapter, take and step supersedes it. At equal
// times "b" wins over "a". The entry "h" shares its take id with "g" but belongs to chapter "D",
// so the two don't compete.
TEST_F(BillingSummary, ResultRules) {
  auto sameTime1 = onTake(make("a", NativeCostStep::voices, 10, 1), "C", "T");
  auto sameTime2 = onTake(make("b", NativeCostStep::voices, 10, 1), "C", "T");
  auto otherStep = onTake(make("c", NativeCostStep::images, 5, 1), "C", "T");
  // Images made on a rented instance don't compete with images billed without one: "d" is older
  // than "c", yet both are kept. For video the instance makes no difference, so "f" at time 1
  // gives way to "g" at time 2.
  auto rentedImages = onTake(make("d", NativeCostStep::images, 1, 1), "C", "T");
  rentedImages.instanceID = 4;
  auto rentedNoTake = make("e", NativeCostStep::images, 1, 1);
  rentedNoTake.instanceID = 4;
  auto rentedVideoOld = onTake(make("f", NativeCostStep::video, 1, 1), "C", "T");
  rentedVideoOld.instanceID = 4;
  auto videoNew = onTake(make("g", NativeCostStep::video, 2, 1), "C", "T");
  auto otherChapter = onTake(make("h", NativeCostStep::video, 0, 1), "D", "T");
  auto results = NativeBillingSummary::results(
      {sameTime1, sameTime2, otherStep, rentedImages, rentedNoTake, rentedVideoOld, videoNew, otherChapter});
  EXPECT_EQ(results, (std::map<std::string, std::string>{{"a", "retried"},
                                                          {"b", "kept"},
                                                          {"c", "kept"},
                                                          {"d", "kept"},
                                                          {"e", "chapter"},
                                                          {"f", "retried"},
                                                          {"g", "kept"},
                                                          {"h", "kept"}}));
}

// Below a full minute of film there is no per-minute figure: 59.9 seconds gives no value, while 60
// seconds gives 6 / 1 = 6.
TEST_F(BillingSummary, FilmMinuteNeedsSixtySeconds) {
  auto video = onTake(make("v", NativeCostStep::video, 0, 6), "C", "T");
  video.filmSeconds = 59.9;
  EXPECT_FALSE(NativeBillingSummary({video}).perFinishedMinute());
  video.filmSeconds = 60;
  EXPECT_DOUBLE_EQ(*NativeBillingSummary({video}).perFinishedMinute(), 6);
  // Reconciled but without an actual amount: the estimate of 2 then counts as the reconciled cost.
  auto reconciledEstimate = make("r", NativeCostStep::writing, 0, 2);
  reconciledEstimate.reconciled = true;
  EXPECT_DOUBLE_EQ(NativeBillingSummary({reconciledEstimate}).reconciledUSD, 2);
}

// December comes first in the input and has the larger amount, so the expected order can only come
// from the month itself.
TEST_F(BillingSummary, MonthsSortLatestFirstInTheLocalZone) {
  auto december = make("d", NativeCostStep::writing, 1765000000, 5);  // 2025-12-06
  auto january = make("j", NativeCostStep::writing, 1768000000, 1);   // 2026-01-09
  auto summary = NativeBillingSummary({december, january});
  ASSERT_EQ(summary.byMonth.size(), 2u);
  EXPECT_EQ(summary.byMonth[0].name, "2026-01");
  EXPECT_EQ(summary.byMonth[1].name, "2025-12");

  // 2026-01-31T23:30:00Z is already February in Berlin.
  vb::test::ScopedEnv berlin("TZ", std::string("Europe/Berlin"));
  // Berlin is one hour ahead of UTC in winter, so this moment is 00:30 on 1 February there.
  auto lateJanuary = make("l", NativeCostStep::writing, 1769902200, 1);
  EXPECT_EQ(NativeBillingSummary({lateJanuary}).byMonth[0].name, "2026-02");
}

// CSV numbers must not follow the desktop's locale: set a German one the way the app does.
class GermanLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setlocale call may overwrite the text the returned
    // pointer refers to.
    previous_ = std::setlocale(LC_ALL, nullptr);
    // If the locale is missing, SetUp stops here and the test body is skipped, but TearDown still
    // runs. It then puts back previousGlobal_, which was default-constructed as a copy of the
    // current global locale, so nothing changes.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing; scripts/setup generates it";
    // The C and C++ locales are both switched, so neither printf-style nor stream formatting can
    // bring in a decimal comma unnoticed.
    previousGlobal_ = std::locale::global(std::locale("de_DE.UTF-8"));
  }
  void TearDown() override {
    // The C++ locale goes first: setting a named global locale also sets the C locale, so the
    // saved C locale has to be restored last.
    std::locale::global(previousGlobal_);
    std::setlocale(LC_ALL, previous_.c_str());
  }

 private:
  std::string previous_;
  std::locale previousGlobal_;
};

TEST_F(GermanLocale, CsvIsTheSameUnderAGermanLocale) {
  // The time ends in .7, yet the expected text says 14:05:09: fractions of a second are cut, not
  // rounded. Units have three decimals, the unit price eight and amounts four, so 1.23456 becomes
  // 1.2346. The comma in the title forces quotes, and quotes inside the model name are doubled.
  // The unset actual amount leaves an empty cell.
  NativeBillingEntry entry{"e1", 1772373909.7, "s1", NativeCostStep::voices, NativeDataLocation::cloud,
                           "ElevenLabs", "eleven \"v2\"", 2.5, "audio seconds", 0.0001, 1.23456};
  entry.bookTitle = "Dune, Part 1";
  entry.chapterTitle = "One";
  entry.takeID = "t1";
  entry.takeNumber = 12;
  entry.input = "audio";
  EXPECT_EQ(vb::billingCSV({entry}),
            header +
                "2026-03-01T14:05:09Z,s1,\"Dune, Part 1\",One,Take 12,Character voices,Cloud,ElevenLabs,"
                "\"eleven \"\"v2\"\"\",2.500,audio seconds,0.00010000,1.2346,,no,kept,audio\n");

  // Large numbers get no thousands separators, since a comma would split the cell. Book, chapter
  // and take are unset and leave three empty cells. A line break in the input stays as it is
  // inside a quoted cell.
  NativeBillingEntry plain{"e2", 0, "s2", NativeCostStep::writing, NativeDataLocation::local, "Ollama", "ollama",
                           1234567.5, "tokens", -0.5, 1000000};
  plain.actualUSD = 12.34567;
  plain.reconciled = true;
  plain.input = "line one\nline two";
  EXPECT_EQ(vb::billingCSV({plain}),
            header +
                "1970-01-01T00:00:00Z,s2,,,,Writing and scene breakdown,Local,Ollama,ollama,1234567.500,tokens,"
                "-0.50000000,1000000.0000,12.3457,yes,chapter,\"line one\nline two\"\n");
}

}  // namespace
