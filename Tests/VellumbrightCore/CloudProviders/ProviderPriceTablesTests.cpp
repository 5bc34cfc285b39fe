/*
 * Holds the built-in price and model tables to exact values. The first test looks up per-second
 * rates by resolution, with a separate table for reference input, and the second looks up video
 * models by id. Each then walks its table to check that the lists agree with one another.
 */
#include <gtest/gtest.h>

#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"

namespace vb {
namespace {

TEST(NativeHeyGenPrices, RatesFallBackTo768p) {
  struct Case {
    std::string resolution;
    bool reference;
    double rate;
  };
  // "4k" and the empty text are not in the resolution list, so both get the 768p rate of their
  // table: 0.036 without a reference, 0.1 with one.
  for (const auto& c : std::vector<Case>{{"480p", false, 0.036}, {"1080p", false, 0.108}, {"2k", true, 0.3},
                                         {"768p", true, 0.1}, {"4k", false, 0.036}, {"", true, 0.1}}) {
    SCOPED_TRACE(c.resolution);
    EXPECT_EQ(NativeHeyGen::rate(c.resolution, c.reference), c.rate);
  }
  EXPECT_EQ(NativeHeyGen::resolutions(), (std::vector<std::string>{"480p", "768p", "1080p", "2k"}));
  for (const auto& resolution : NativeHeyGen::resolutions()) {
    EXPECT_EQ(NativeHeyGen::perSecond().count(resolution), 1u);
    EXPECT_EQ(NativeHeyGen::referencePerSecond().count(resolution), 1u);
  }
}

TEST(NativeDezeZerivVideoModels, TableAndLookup) {
  const auto& models = NativeDezeZeriv::videoModels();
  ASSERT_EQ(models.size(), 5u);
  EXPECT_EQ(models[0].id, "dezezeriv/seedance-2-5-safari");
  EXPECT_EQ(models[1].slug, "seedance-2-5");
  EXPECT_EQ(NativeDezeZeriv::videoModel("dezezeriv/hailuo-3-max")->name, "MiniMax H3 Max");
  EXPECT_EQ(NativeDezeZeriv::videoModel("dezezeriv/seedance-2")->aspects.size(), 5u);
  // The lookup needs the full prefixed id; a bare name finds nothing.
  EXPECT_FALSE(NativeDezeZeriv::videoModel("hailuo-3-max"));
  EXPECT_FALSE(NativeDezeZeriv::videoModel(std::nullopt));
  for (const auto& model : models) {
    SCOPED_TRACE(model.id);
    EXPECT_NE(std::find(model.resolutions.begin(), model.resolutions.end(), model.defaultResolution),
              model.resolutions.end());
  }
}

}  // namespace
}  // namespace vb
