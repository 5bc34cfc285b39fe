#include <unordered_set>

#include <gtest/gtest.h>

#include "VellumbrightCore/Storyboards/NativeStyleReference.hpp"

using namespace vb;

TEST(NativeStyleReference, EqualityCoversEveryField) {
  const NativeStyleReference a{"s1", "Style", std::filesystem::path("/media/a.png")};
  EXPECT_EQ(a, (NativeStyleReference{"s1", "Style", std::filesystem::path("/media/a.png")}));
  EXPECT_NE(a, (NativeStyleReference{"s1", "Style", std::nullopt}));
  EXPECT_NE(a, (NativeStyleReference{"s1", "Other", std::filesystem::path("/media/a.png")}));
  const std::unordered_set<NativeStyleReference> set = {a, a, {"s2", "Style", std::nullopt}};
  EXPECT_EQ(set.size(), 2u);
}
