/*
 * Checks the price tables and the estimate lines built from them, both the dollar range and the
 * exact text shown to the user. The fixture clears the shared synced price table and puts ICU in
 * US English before each test, so a test starts from the built-in prices and known number formats.
 * Most tests hand a workload, a route or location and retry factors to the estimator, then compare
 * the low amount, the high amount and the detail string. Tests that need synced prices or German
 * formatting switch that shared state themselves, before the call they examine.
 */
#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"

#include <clocale>
#include <locale>
#include <stdexcept>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "VellumbrightCore/Billing/NativeModelPrices.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfieldModel.hpp"

namespace vb {
namespace {

constexpr double newYear2027 = 1798761600;  // 2027-01-01T00:00:00Z

// The ICU default locale belongs to the whole process, so a switch to de_DE outlives the test that
// made it until the next SetUp sets en_US again.
void setICULocale(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale(name), status);
}

class NativeCostEstimatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A table left in the store would win over the built-in rates that most expectations here rely
    // on.
    NativeModelPrices::store(std::nullopt);
    setICULocale("en_US");
  }
  void TearDown() override { NativeModelPrices::store(std::nullopt); }

  NativeStepRoute cloud{NativeCostStep::writing, NativeDataLocation::cloud, "OpenAI", true, std::nullopt};
  // GoogleTest builds a new fixture object for each test, so a factor overridden in one test does
  // not reach the next.
  NativeRetryFactors retry;
};

// Model with prices for three resolutions and none for 4k, which lets the clip tests reach the
// fallback price. The seconds range 4 to 30 bounds the billed length of a clip, and
// referenceFactor raises the high end of the Higgsfield estimate.
NativeHiggsfieldModel seedance() {
  NativeHiggsfieldModel model;
  model.id = "seedance-2.5";
  model.name = "Seedance 2.5";
  model.resolutions = {"480p", "720p", "1080p"};
  model.defaultResolution = "720p";
  model.seconds = {4, 30};
  model.perSecond = {{"480p", 0.2056}, {"720p", 0.4622}, {"1080p", 1.1372}};
  model.referenceFactor = 1.2;
  return model;
}

// Writing has no default of its own and gets the general 1.1, while video and images have theirs.
// A value set in the map wins over the default, so images goes from 1.3 to 2.
TEST_F(NativeCostEstimatorTest, RetryFactorsFallBackToDefaultsThenOnePointOne) {
  EXPECT_EQ(retry.factor(NativeCostStep::writing), 1.1);
  EXPECT_EQ(retry.factor(NativeCostStep::video), 1.5);
  EXPECT_EQ(retry.factor(NativeCostStep::images), 1.3);
  retry.values[NativeCostStep::images] = 2;
  EXPECT_EQ(retry.factor(NativeCostStep::images), 2);
}

// A quality the model does not list still gets a price: "ultra" on gpt-image-1-mini costs 0.011,
// the same as its medium quality. An unlisted model is priced by quality too, with 0.03368 for a
// quality that is neither low nor high.
TEST_F(NativeCostEstimatorTest, ImagePrices) {
  struct Case {
    std::string model, quality;
    double price;
  };
  for (const auto& c : std::vector<Case>{{"gpt-image-1-mini", "ultra", 0.011},
                                         {"gpt-image-1-mini", "high", 0.036},
                                         {"gemini-3.1-flash-image", "high", 0.151},
                                         {"gemini-3.1-flash-image", "best", 0.067},
                                         {"grok-imagine-image-2.0", "low", 0.04},
                                         {"unlisted", "low", 0.01016},
                                         {"unlisted", "high", 0.1268},
                                         {"unlisted", "other", 0.03368}}) {
    SCOPED_TRACE(c.model + " " + c.quality);
    EXPECT_NEAR(NativePrices::image(c.model, c.quality), c.price, 1e-12);
  }
}

// The time passed in decides the built-in Flash rate: one second before 2027 gives 0.75 and 3.75,
// and the first second of 2027 gives twice that. The other model checked at the later time keeps
// its plain rates, and an unknown name gives no value at all.
TEST_F(NativeCostEstimatorTest, TextRatesPreferTheSyncedTableAndDoubleOnlyTheBuiltInFlash) {
  EXPECT_EQ(NativePrices::textRates("gemini-3.8-flash", newYear2027 - 1), std::make_pair(0.75, 3.75));
  EXPECT_EQ(NativePrices::textRates("gemini-3.8-flash", newYear2027), std::make_pair(1.5, 7.5));
  EXPECT_EQ(NativePrices::textRates("gpt-6-sol", newYear2027), std::make_pair(2.0, 10.0));
  EXPECT_FALSE(NativePrices::textRates("no-such-model", newYear2027));

  // The synced key has dashes where the requested name has a dot, and they must still match. The
  // returned pair is the first and third of the three stored figures, and it is not doubled
  // although the time is already in 2027.
  NativeModelPrices::store(NativeModelPrices::Synced{0, {{"gemini-3-8-flash", {0.6, 0.1, 3}}}});
  EXPECT_EQ(NativePrices::textRates("gemini-3.8-flash", newYear2027), std::make_pair(0.6, 3.0));
}

TEST_F(NativeCostEstimatorTest, DisclaimerNamesWherePricesComeFrom) {
  std::string builtIn = NativePrices::disclaimer();
  // Searching backwards from position 0 can match just at the start, so this is a prefix check.
  // The list of providers goes on after the prefix and is left open.
  EXPECT_EQ(builtIn.rfind("Estimates only. Actual charges are set by each provider (OpenAI, Google, Anthropic, xAI, "
                          "ElevenLabs, fal, Higgsfield, HeyGen, DezeZeriv, ",
                          0),
            0u);
  EXPECT_NE(builtIn.find(") and can differ; check their current pricing and your billing dashboards for details. "
                         "Language-model prices from Vellumbright’s built-in list (October 4, 2026) until "
                         "OpenRouter’s model list can be synced; other prices from the providers’ pricing pages "
                         "(checked October 4, 2026)."),
            std::string::npos);

  // An empty price map is enough to change the wording, because the sentence depends on a sync
  // having been stored and on its time, not on how many models it held.
  NativeModelPrices::store(NativeModelPrices::Synced{1793448000, {}});  // 2026-10-31T12:00:00Z
  EXPECT_NE(NativePrices::disclaimer().find("Language-model prices from OpenRouter’s public model list, synced "
                                            "October 31, 2026; other prices"),
            std::string::npos);
}

// Writing takes no retry factors, so the whole spread from 0.0574 to 0.123 comes from the estimate
// itself.
TEST_F(NativeCostEstimatorTest, WritingEstimate) {
  auto line = NativeCostEstimator::writing("Chapter", NativeCostStep::writing, 4000, 10, 2, "gpt-6.1-sol", cloud);
  EXPECT_EQ(line.detail, "≈16,200 tokens · gpt-6.1-sol");
  EXPECT_NEAR(line.lowUSD, 0.0574, 1e-12);
  EXPECT_NEAR(line.highUSD, 0.123, 1e-12);
  EXPECT_EQ(line.provider, "OpenAI");
  EXPECT_EQ(line.location, NativeDataLocation::cloud);

  // The older model name is replaced by its successor in the text. The step comes from the
  // argument, not from the route, which says writing here.
  auto retired = NativeCostEstimator::writing("", NativeCostStep::soundEffects, 4000, 10, 2, "gpt-6-sol", cloud);
  EXPECT_EQ(retired.detail, "≈16,200 tokens · gpt-6.1-sol");
  EXPECT_EQ(retired.step, NativeCostStep::soundEffects);

  // A local route costs nothing even though the model has a cloud price, and the token count gives
  // way to a plain statement.
  NativeStepRoute local{NativeCostStep::writing, NativeDataLocation::local, "Ollama", false, std::nullopt};
  auto here = NativeCostEstimator::writing("", NativeCostStep::writing, 4000, 10, 2, "gpt-6.1-sol", local);
  EXPECT_EQ(here.detail, "Runs on your machine");
  EXPECT_EQ(here.highUSD, 0);
  EXPECT_EQ(here.location, NativeDataLocation::local);

  // A model without a price still yields a line, with zero cost and a text that says why, so a
  // caller gets no exception for it.
  auto unknown = NativeCostEstimator::writing("", NativeCostStep::writing, 10, 1, 1, "mystery", cloud);
  EXPECT_EQ(unknown.detail, "No published price for mystery");
  EXPECT_EQ(unknown.lowUSD, 0);

  // Token counts follow the ICU locale, so the thousands separator becomes a point. Dollar amounts
  // do not follow it, as the German locale test below shows.
  setICULocale("de_DE");
  EXPECT_EQ(NativeCostEstimator::writing("", NativeCostStep::writing, 4000, 10, 2, "gpt-6.1-sol", cloud).detail,
            "≈16.200 tokens · gpt-6.1-sol");
}

TEST_F(NativeCostEstimatorTest, TranscriptionVoicesAndImages) {
  // The argument is in seconds. The text rounds 1.5 minutes to 2, but the price uses the exact
  // length: 1.5 × 0.006 = 0.009. No retry factor applies, so low and high are equal.
  auto heard = NativeCostEstimator::transcription(90);
  EXPECT_EQ(heard.detail, "2 min of audio · whisper-1");
  EXPECT_NEAR(heard.lowUSD, 0.009, 1e-12);
  EXPECT_EQ(heard.lowUSD, heard.highUSD);

  auto voices = NativeCostEstimator::voices(90.4, retry);
  EXPECT_EQ(voices.detail, "90 s of take audio × $0.12/min");
  EXPECT_NEAR(voices.highUSD, voices.lowUSD * 1.1, 1e-12);

  // Low is 4 × 0.011 = 0.044, and high multiplies that by the image retry factor: 0.044 × 1.3 =
  // 0.0572.
  auto four = NativeCostEstimator::images(4, "gpt-image-1-mini", "medium", "openai", retry);
  EXPECT_EQ(four.detail, "4 images × $0.011 · gpt-image-1-mini");
  EXPECT_EQ(four.provider, "OpenAI");
  EXPECT_NEAR(four.lowUSD, 0.044, 1e-12);
  EXPECT_NEAR(four.highUSD, 0.0572, 1e-12);
  EXPECT_EQ(NativeCostEstimator::images(1, "gpt-image-1-mini", "low", "openai", retry).detail,
            "1 image × $0.005 · gpt-image-1-mini");
}

TEST_F(NativeCostEstimatorTest, BridgeVideo) {
  // 120 film seconds at 60 GPU seconds each make 7200 s, or 2 hours, which cost 0.90 at 0.45 an
  // hour. Spread over 12 takes that is 0.075 each. Low is 0.90 × 0.7 = 0.63, and high is 0.90 ×
  // 1.5 = 1.35.
  auto priced = NativeCostEstimator::video(120, 0.45, "Your GPU server", NativeDataLocation::cloud, 60, retry, 12,
                                           std::nullopt);
  EXPECT_EQ(priced.detail, "120 s of film · ≈120 GPU min at $0.450/hr ≈ $0.075 per take");
  EXPECT_NEAR(priced.lowUSD, 0.63, 1e-12);
  EXPECT_NEAR(priced.highUSD, 1.35, 1e-12);

  // With no takes there is nothing to divide by, so the price per take is left out of the text.
  auto noTakes = NativeCostEstimator::video(120, 0.45, "x", NativeDataLocation::cloud, 60, retry, 0, std::nullopt);
  EXPECT_EQ(noTakes.detail, "120 s of film · ≈120 GPU min at $0.450/hr");

  // A measured pace replaces the assumed 60 GPU seconds: 120 × 30 = 3600 s, or 60 minutes. The 240
  // seconds per take give 3600 / 240 = 15 takes an hour.
  NativeFarmPace pace{240, 30, 8};
  // Three ways to end up free: no hourly price, a price of zero, and a local server whose price is
  // then ignored. The location passed in is reported unchanged in each case.
  for (auto [hourly, location] : std::vector<std::pair<std::optional<double>, NativeDataLocation>>{
           {std::nullopt, NativeDataLocation::cloud}, {0.0, NativeDataLocation::cloud}, {0.45, NativeDataLocation::local}}) {
    auto free = NativeCostEstimator::video(120, hourly, "Your GPU server", location, 60, retry, 12, pace);
    EXPECT_EQ(free.detail, "120 s of film · ≈60 GPU min · recent pace ≈15 takes/hr per server on your server");
    EXPECT_EQ(free.highUSD, 0);
    EXPECT_EQ(free.location, location);
  }
}

TEST_F(NativeCostEstimatorTest, AmountsKeepThePointUnderAGermanLocale) {
  setICULocale("de_DE");
  // Setting the classic locale first returns the one in force, which is kept so it can be put back
  // after the estimates are made.
  std::locale previous = std::locale::global(std::locale::classic());
  try {
    std::locale::global(std::locale("de_DE.UTF-8"));
  } catch (const std::runtime_error&) {
    // Without the German C library locale the ICU one still applies.
  }
  // Number formatting may go through C functions or C++ streams, so both are switched. If the
  // system lacks this locale, setlocale returns null and changes nothing.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  auto priced = NativeCostEstimator::video(120, 0.45, "x", NativeDataLocation::cloud, 60, retry, 12, std::nullopt);
  auto heygen = NativeCostEstimator::heygen({5}, "1080p", retry);
  std::setlocale(LC_ALL, "C");
  std::locale::global(previous);
  EXPECT_EQ(priced.detail, "120 s of film · ≈120 GPU min at $0.450/hr ≈ $0.075 per take");
  EXPECT_EQ(heygen.detail, "HeyGen Video 1080p · 5 billed s at $0.108–$0.300/s list (October 19, 2026)");
}

TEST_F(NativeCostEstimatorTest, CloudClipsBillWholeSecondsWithinTheModelRange) {
  // The clips last 23 seconds together but 20 are billed. Low is 20 × 0.036 = 0.72, and high is 20
  // × 0.100 × 1.5 = 3.0 with the video retry factor.
  auto heygen = NativeCostEstimator::heygen({3, 20}, "4k", retry);
  EXPECT_EQ(heygen.detail, "HeyGen Video 4k · 20 billed s at $0.036–$0.100/s list (October 19, 2026)");
  EXPECT_NEAR(heygen.lowUSD, 0.72, 1e-12);
  EXPECT_NEAR(heygen.highUSD, 3.0, 1e-12);
  EXPECT_EQ(heygen.provider, "HeyGen");

  auto model = seedance();
  // Lengths are rounded up per clip with a small tolerance: 5.0004 counts as 5 and 5.002 as 6,
  // which makes 11. The high end carries both the reference factor 1.2 and the retry factor 1.5.
  auto higgsfield = NativeCostEstimator::higgsfield({5.0004, 5.002}, model, "1080p", retry);
  EXPECT_EQ(higgsfield.detail, "Seedance 2.5 1080p · 11 billed s at $1.137/s list (October 17, 2026)");
  EXPECT_NEAR(higgsfield.lowUSD, 1.1372 * 11, 1e-9);
  EXPECT_NEAR(higgsfield.highUSD, 1.1372 * 11 * 1.2 * 1.5, 1e-9);

  // A 2 second clip is raised to the model's minimum of 4. As 4k has no price, the amount uses
  // that of the default resolution, 720p: 0.4622 × 4.
  auto unpriced = NativeCostEstimator::higgsfield({2}, model, "4k", retry);
  EXPECT_EQ(unpriced.detail, "Seedance 2.5 4k · 4 billed s at $0.000/s list (October 17, 2026)");
  EXPECT_NEAR(unpriced.lowUSD, 0.4622 * 4, 1e-9);

  // The 40 second clip is cut to the maximum of 30. The high end is 0.4622 × 30 × 1.5, without the
  // reference factor that the Higgsfield estimate includes.
  auto fal = NativeCostEstimator::fal({40}, model, "4k", retry);
  EXPECT_EQ(fal.detail, "Seedance 2.5 4k · 30 billed s at $0.462/s list (October 24, 2026)");
  EXPECT_NEAR(fal.highUSD, 0.4622 * 30 * 1.5, 1e-9);

  // No clips means zero seconds and zero cost, since the minimum length applies per clip and not
  // to the whole estimate.
  auto none = NativeCostEstimator::fal({}, model, "720p", retry);
  EXPECT_EQ(none.lowUSD, 0);
  EXPECT_NE(none.detail.find(" · 0 billed s"), std::string::npos);
}

}  // namespace
}  // namespace vb
