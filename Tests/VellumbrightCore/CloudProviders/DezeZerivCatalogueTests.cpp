#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

namespace vb {
namespace {

using nlohmann::json;

TEST(DezeZerivCatalogue, BillsFiveSecondsUpToFiveAndAMillisecond) {
  const std::vector<std::pair<double, int>> cases = {{0, 5}, {5.0, 5}, {5.001, 5}, {5.0011, 10}, {10, 10}, {12, 10}};
  for (const auto& [duration, billed] : cases) {
    SCOPED_TRACE(duration);
    EXPECT_EQ(NativeDezeZeriv::billedSeconds(duration), billed);
  }
}

TEST(DezeZerivCatalogue, ModelLookupsAreExact) {
  EXPECT_EQ(NativeDezeZeriv::videoModel("dezezeriv/seedance-2")->name, "Seedance 2.0");
  EXPECT_EQ(NativeDezeZeriv::videoModel("seedance-2"), std::nullopt) << "a slug is no id";
  EXPECT_EQ(NativeDezeZeriv::videoModel("dezezeriv/seedance-2-5-safari")->name, "Seedance 2.5 (browser)");

  const auto flux = NativeDezeZeriv::imageModel("dezezeriv/flux-dev");
  ASSERT_TRUE(flux);
  EXPECT_EQ(flux->credits, 4);
  EXPECT_FALSE(flux->acceptsImage);
  EXPECT_EQ(flux->aspects, NativeDezeZeriv::wider());
  for (const char* id : {"Dezezeriv/flux-dev", "flux-dev", "dezezeriv/", "dezezeriv/Flux-dev", "fal/flux-dev"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(NativeDezeZeriv::imageModel(id), std::nullopt);
  }
  const auto grok = NativeDezeZeriv::imageModel("dezezeriv/grok-imagine-image");
  ASSERT_TRUE(grok);
  EXPECT_EQ(grok->aspects, (std::vector<std::string>{"1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "2:1", "1:2"}));
  EXPECT_EQ(NativeDezeZeriv::imageModel("dezezeriv/gpt-image-2")->qualities,
            (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_TRUE(NativeDezeZeriv::imageModel("dezezeriv/imagen-ultra")->aspects.empty());
  EXPECT_EQ(NativeDezeZeriv::imageModels().size(), 15u);
}

TEST(DezeZerivCatalogue, ToolEndpointFollowsTheApiRoot) {
  NativeDezeZeriv::api.set("https://dz.example:8443/");
  EXPECT_EQ(NativeDezeZeriv::mcp(), "https://dz.example:8443/mcp");
  NativeDezeZeriv::api.set(std::nullopt);
}

TEST(DezeZerivQuotes, ReadThePriceOfAPreview) {
  struct Case {
    const char* name;
    json answer;
    NativeDezeZerivQuote quote;
  };
  const std::vector<Case> cases = {
      {"only the most", {{"quote_id", "q1"}, {"max_credits", 40}}, {"q1", 40, 40, false, std::nullopt, "credits", ""}},
      {"an expected fraction rounds up",
       {{"quote_id", "q2"}, {"max_credits", 40}, {"estimated_credits", 12.5}},
       {"q2", 40, 13, false, std::nullopt, "credits", ""}},
      {"everything",
       {{"quote_id", "q3"}, {"max_credits", 12.2}, {"estimated_credits", 9}, {"plan_included", true},
        {"wallet_remaining", 300.01}, {"wallet_label", "renders"}, {"notice", "Busy hour"}},
       {"q3", 13, 9, true, 301, "renders", "Busy hour"}},
      {"mistyped values count as missing",
       {{"quote_id", "q4"}, {"max_credits", "40"}, {"estimated_credits", nullptr}, {"plan_included", 1},
        {"wallet_remaining", "9"}, {"wallet_label", 3}},
       {"q4", 0, 0, false, std::nullopt, "credits", ""}},
      {"a number beyond 64 bits counts as missing",
       {{"quote_id", "q5"}, {"max_credits", 1e300}, {"estimated_credits", 7}},
       {"q5", 0, 7, false, std::nullopt, "credits", ""}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(NativeDezeZeriv::quote(item.answer), item.quote);
  }
}

TEST(DezeZerivQuotes, NoticesAndMissingPricesFail) {
  struct Case {
    const char* name;
    json answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a notice view even with a quote", {{"view", "notice"}, {"quote_id", "q"}}, "DezeZeriv: DezeZeriv did not start it."},
      {"the notice's words", {{"view", "notice"}, {"notice", "Out of credits"}, {"error", "e"}}, "DezeZeriv: Out of credits"},
      {"an error without a view", {{"error", "Model offline"}, {"quote_id", "q"}}, "DezeZeriv: Model offline"},
      {"no quote id", {{"max_credits", 40}}, "DezeZeriv returned no price for these settings."},
      {"an empty error and no quote id", {{"error", ""}}, "DezeZeriv returned no price for these settings."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(test::failureMessage([&] { NativeDezeZeriv::quote(item.answer); }), item.message);
  }
  EXPECT_NO_THROW(NativeDezeZeriv::requireNoNotice({{"error", ""}, {"view", "done"}}));
  EXPECT_NO_THROW(NativeDezeZeriv::requireNoNotice(json::array()));
}

TEST(DezeZerivResults, TakeOnlyAnHttpsAddress) {
  struct Case {
    const char* name;
    json answer;
    NativeDezeZerivResult result;
  };
  const std::vector<Case> cases = {
      {"https", {{"result_url", "https://cdn.example/v.mp4"}, {"error", "ignored"}}, {"https://cdn.example/v.mp4", ""}},
      {"http", {{"result_url", "http://cdn.example/v.mp4"}}, {std::nullopt, "DezeZeriv finished without a result."}},
      {"scheme written in capitals", {{"result_url", "HTTPS://cdn.example/v.mp4"}},
       {std::nullopt, "DezeZeriv finished without a result."}},
      {"only a status label", {{"status_label", "Busy"}}, {std::nullopt, "DezeZeriv: Busy"}},
      {"the error comes first", {{"error", "Refused"}, {"notice", "n"}, {"status_label", "s"}}, {std::nullopt, "DezeZeriv: Refused"}},
      {"an empty first text", {{"error", ""}, {"status_label", "Busy"}}, {std::nullopt, "DezeZeriv finished without a result."}},
      {"not an object", json::array(), {std::nullopt, "DezeZeriv finished without a result."}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(NativeDezeZeriv::result(item.answer), item.result);
  }
}

TEST(DezeZerivBilling, ChargesCreditsAtTheMaxPackRateInEveryLocale) {
  const json job = {{"status", "completed"}, {"omniCredits", 12}, {"completedAt", 5}, {"take", "t1"}};
  const json plan = {{"model", "dezezeriv/seedance-2"}, {"resolution", "720p"}, {"billedSeconds", 10}, {"duration", 7.5}};
  const std::string detail = "12 DezeZeriv credits charged, at $0.0121 a credit (DezeZeriv’s Max pack rate)";
  const char* old = std::setlocale(LC_ALL, nullptr);
  const std::string saved = old ? old : "C";
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    SCOPED_TRACE(locale);
    if (!std::setlocale(LC_ALL, locale)) continue;
    const NativeBillingEntry entry = NativeDezeZeriv::billingEntry(job, plan, 99);
    EXPECT_DOUBLE_EQ(entry.estimatedUSD, 0.1452);
    EXPECT_DOUBLE_EQ(entry.units, 10);
    EXPECT_DOUBLE_EQ(entry.unitPrice, 0.01452);
    EXPECT_EQ(entry.detail, std::optional<std::string>(detail));
    EXPECT_EQ(entry.filmSeconds, std::optional<double>(7.5));
    EXPECT_EQ(entry.model, "Seedance 2.0 720p");
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(DezeZerivBilling, EdgeCases) {
  const json browser = {{"model", "dezezeriv/seedance-2-5"}, {"omniRoute", "studio-seedance-2-5"},
                        {"resolution", "720p"}, {"billedSeconds", 5}, {"duration", 4}};
  const NativeBillingEntry viaBrowser = NativeDezeZeriv::billingEntry({{"status", "completed"}, {"omniCredits", 1}}, browser, 9);
  EXPECT_EQ(viaBrowser.model, "Seedance 2.5 (browser) 720p");
  EXPECT_EQ(viaBrowser.detail,
            std::optional<std::string>("1 DezeZeriv credit charged, at $0.0121 a credit (DezeZeriv’s Max pack rate)"));

  const NativeBillingEntry none = NativeDezeZeriv::billingEntry({{"status", "completed"}}, browser, 9);
  EXPECT_EQ(none.estimatedUSD, 0);
  EXPECT_EQ(none.unitPrice, 0);
  EXPECT_EQ(none.detail->rfind("0 DezeZeriv credits charged", 0), 0u);

  const NativeBillingEntry cancelled = NativeDezeZeriv::billingEntry({{"status", "cancelled"}, {"omniCredits", 3}}, browser, 9);
  EXPECT_EQ(cancelled.filmSeconds, std::nullopt);
  EXPECT_DOUBLE_EQ(cancelled.at, 9);

  const NativeBillingEntry noSeconds =
      NativeDezeZeriv::billingEntry({{"status", "completed"}, {"omniCredits", 3}}, {{"model", "dezezeriv/seedance-2"}}, 9);
  EXPECT_EQ(noSeconds.units, 0);
  EXPECT_EQ(noSeconds.unitPrice, 0) << "no division by zero seconds";
  EXPECT_DOUBLE_EQ(noSeconds.estimatedUSD, 0.0363);
}

}  // namespace
}  // namespace vb
