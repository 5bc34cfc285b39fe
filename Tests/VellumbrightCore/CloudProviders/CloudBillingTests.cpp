#include <algorithm>

#include <gtest/gtest.h>

#include "Platform/Text.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"

namespace vb {
namespace {

using nlohmann::json;

TEST(HostedModelTables, EveryDefaultResolutionIsOfferedAndPriced) {
  for (const auto* table : {&NativeHiggsfield::models(), &NativeFal::models()}) {
    for (const NativeHiggsfieldModel& model : *table) {
      SCOPED_TRACE(model.id);
      EXPECT_NE(std::find(model.resolutions.begin(), model.resolutions.end(), model.defaultResolution),
                model.resolutions.end());
      for (const auto& resolution : model.resolutions) EXPECT_EQ(model.perSecond.count(resolution), 1u);
      EXPECT_LE(model.seconds.lowerBound, model.seconds.upperBound);
    }
  }
  EXPECT_EQ(NativeHiggsfield::models().size(), 3u);
  EXPECT_EQ(NativeFal::models().size(), 4u);
}

TEST(HostedModelTables, LookupIsExact) {
  EXPECT_EQ(NativeHiggsfield::model(std::string("kling-3.0"))->name, "Kling 3.0 Pro");
  EXPECT_EQ(NativeHiggsfield::model(std::string("kling-3.0"))->promptLimit, std::optional<int>(2500));
  EXPECT_EQ(NativeHiggsfield::model(std::string("seedance-2.0"))->perSecond.at("4k"), 1.5552);
  EXPECT_EQ(NativeFal::model(std::string("fal/minimax-h3-max"))->name, "MiniMax H3 Max");
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("Kling-3.0"),
        std::optional<std::string>("kling-3.0 "), std::optional<std::string>("fal/seedance-2.5")}) {
    EXPECT_EQ(NativeHiggsfield::model(id), std::nullopt);
  }
  EXPECT_EQ(NativeFal::model(std::string("seedance-2.5")), std::nullopt);
  EXPECT_EQ(NativeFal::model(std::string("FAL/seedance-2.5")), std::nullopt);
}

struct RuleCase {
  std::string name;
  json job, plan;
  std::string provider, model;
  double units, unitPrice, estimate;
  std::optional<double> film;
  double at;
  std::string detail;
};

TEST(CloudBillingRules, EntriesCarryTheListOrCreditPrice) {
  const std::vector<RuleCase> cases = {
      {"HeyGen completed",
       {{"status", "completed"}, {"completedAt", 50}, {"checkedAt", 60}, {"chapter", "c"}, {"take", "t"}, {"runID", "r"}},
       {{"resolution", "1080p"}, {"billedSeconds", 5}, {"listPriceUSD", 0.54}, {"duration", 4.5}},
       "HeyGen", "HeyGen Video 1080p", 5, 0.108, 0.54, 4.5, 50,
       "List price (October 19, 2026); check HeyGen’s billing for the actual charge"},
      {"HeyGen cancelled without plan prices", {{"status", "cancelled"}, {"checkedAt", 60}}, json::object(), "HeyGen",
       "HeyGen Video ", 0, 0, 0, std::nullopt, 60,
       "List price (October 19, 2026); check HeyGen’s billing for the actual charge"},
      {"fal completed",
       {{"status", "completed"}},
       {{"model", "fal/seedance-2.0"}, {"resolution", "720p"}, {"billedSeconds", 4}, {"listPriceUSD", 1.2096}, {"duration", 3}},
       "fal", "Seedance 2.0 720p", 4, 0.3024, 1.2096, 3.0, 99,
       "List price (October 24, 2026); check fal’s billing for the actual charge"},
      {"fal retired model, zero seconds",
       {{"status", "cancelled"}},
       {{"model", "fal/old"}, {"billedSeconds", 0}, {"listPriceUSD", 1.0}, {"duration", 3}},
       "fal", "fal/old ", 0, 0, 1.0, std::nullopt, 99,
       "List price (October 24, 2026); check fal’s billing for the actual charge"},
      {"DezeZeriv twelve credits",
       {{"status", "completed"}, {"omniCredits", 12}, {"completedAt", 7}},
       {{"model", "dezezeriv/seedance-2"}, {"resolution", "720p"}, {"billedSeconds", 5}, {"duration", 4}},
       "DezeZeriv", "Seedance 2.0 720p", 5, 0.02904, 0.1452, 4.0, 7,
       "12 DezeZeriv credits charged, at $0.0121 a credit (DezeZeriv’s Max pack rate)"},
      {"DezeZeriv one credit through the browser",
       {{"status", "failed"}, {"omniCredits", 1.6}},
       {{"model", "dezezeriv/seedance-2-5"}, {"omniRoute", "studio-seedance-2-5"}, {"billedSeconds", 10}, {"duration", 4}},
       "DezeZeriv", "Seedance 2.5 (browser) ", 10, 0.00194, 0.0194, std::nullopt, 99,
       "1 DezeZeriv credit charged, at $0.0121 a credit (DezeZeriv’s Max pack rate)"},
      {"DezeZeriv without credits", {{"status", "completed"}}, {{"model", "unknown"}, {"billedSeconds", 5}},
       "DezeZeriv", "unknown ", 5, 0, 0, std::nullopt, 99,
       "0 DezeZeriv credits charged, at $0.0121 a credit (DezeZeriv’s Max pack rate)"},
  };
  for (const RuleCase& item : cases) {
    SCOPED_TRACE(item.name);
    NativeBillingEntry entry;
    if (item.provider == "HeyGen") entry = NativeHeyGen::billingEntry(item.job, item.plan, 99);
    else if (item.provider == "fal") entry = NativeFal::billingEntry(item.job, item.plan, 99);
    else entry = NativeDezeZeriv::billingEntry(item.job, item.plan, 99);
    EXPECT_TRUE(platform::Uuid::isValid(entry.id));
    EXPECT_EQ(entry.id, platform::Text::lowercased(entry.id));
    EXPECT_EQ(entry.session, NativeMeter::sessionID());
    EXPECT_EQ(entry.step, NativeCostStep::video);
    EXPECT_EQ(entry.location, NativeDataLocation::cloud);
    EXPECT_EQ(entry.provider, item.provider);
    EXPECT_EQ(entry.model, item.model);
    EXPECT_EQ(entry.unit, "video seconds");
    EXPECT_DOUBLE_EQ(entry.units, item.units);
    EXPECT_NEAR(entry.unitPrice, item.unitPrice, 1e-12);
    EXPECT_DOUBLE_EQ(entry.estimatedUSD, item.estimate);
    EXPECT_EQ(entry.actualUSD, std::nullopt);
    EXPECT_FALSE(entry.reconciled);
    EXPECT_EQ(entry.filmSeconds, item.film);
    EXPECT_DOUBLE_EQ(entry.at, item.at);
    EXPECT_EQ(entry.detail, std::optional<std::string>(item.detail));
    EXPECT_EQ(entry.bookID, std::nullopt);
    EXPECT_EQ(entry.instanceID, std::nullopt);
  }
}

TEST(CloudBillingRules, BrowserPathNeedsBothModelAndRoute) {
  EXPECT_TRUE(NativeDezeZerivBrowser::uses({{"model", "dezezeriv/seedance-2-5-safari"}, {"omniRoute", "studio-seedance-2-5"}}));
  EXPECT_TRUE(NativeDezeZerivBrowser::uses({{"model", "dezezeriv/seedance-2-5"}, {"omniRoute", "studio-seedance-2-5"}}));
  EXPECT_FALSE(NativeDezeZerivBrowser::uses({{"model", "dezezeriv/seedance-2"}, {"omniRoute", "studio-seedance-2-5"}}));
  EXPECT_FALSE(NativeDezeZerivBrowser::uses({{"model", "dezezeriv/seedance-2-5"}}));
  EXPECT_FALSE(NativeDezeZerivBrowser::uses({{"model", "dezezeriv/seedance-2-5"}, {"omniRoute", 1}}));
  EXPECT_FALSE(NativeDezeZerivBrowser::uses(json::array()));
}

}  // namespace
}  // namespace vb
