#include "VellumbrightCore/Voices/NativeNarration.hpp"

#include <gtest/gtest.h>

namespace vb {
namespace {

TEST(NativeNarration, PricesDoubleFromNewYear2027UTC) {
  constexpr double newYear2027 = 1798761600;
  EXPECT_FALSE(NativeNarration::doubled(newYear2027 - 1));
  EXPECT_TRUE(NativeNarration::doubled(newYear2027));
  EXPECT_TRUE(NativeNarration::doubled(newYear2027 + 86400 * 400));
}

TEST(NativeNarration, FallbackTextRates) {
  const auto& rates = NativeNarration::textRates();
  EXPECT_EQ(rates.size(), 15u);
  EXPECT_EQ(rates.at("gpt-6.1-sol"), std::make_pair(2.0, 10.0));
  EXPECT_EQ(rates.at("gemini-3.8-flash"), std::make_pair(0.75, 3.75));
  EXPECT_EQ(rates.at("ollama"), std::make_pair(0.0, 0.0));
  EXPECT_EQ(rates.count("GPT-6.1-SOL"), 0u);
}

}  // namespace
}  // namespace vb
