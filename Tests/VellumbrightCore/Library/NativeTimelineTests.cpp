/*
 * Checks the timeline's arithmetic: which version of a take is in use, how long a take lasts, how
 * a list of durations becomes spans laid end to end, and how a time maps to a span and an offset
 * inside it. The values are built in memory, so no engine or chapter is involved. Most tests run a
 * table of cases in a loop, with SCOPED_TRACE naming the case that failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VellumbrightCore/Library/NativeTimeline.hpp"

namespace {

using vb::NativeTimelineSpan;
using vb::NativeTimelineVersion;

std::vector<NativeTimelineVersion> versions(std::initializer_list<const char*> ids) {
  std::vector<NativeTimelineVersion> list;
  for (const char* id : ids) list.push_back({id, std::string("/media/") + id + ".mp4", false, "", false});
  return list;
}

TEST(Timeline, ChosenRenditionAndFollowingLatest) {
  struct Case {
    std::string label;
    std::vector<NativeTimelineVersion> versions;
    std::optional<std::string> primaryID;
    std::optional<std::string> inUse;
    bool followsLatest;
  };
  // The last version in the list is the latest. A chosen ID that matches no version falls back to
  // it, so "gone" among a, b, c gives "c" and counts as following the latest. With no versions
  // nothing is in use, even if an ID was chosen.
  const Case cases[] = {
      {"chosen exists", versions({"a", "b", "c"}), "b", "b", false},
      {"chosen deleted", versions({"a", "b", "c"}), "gone", "c", true},
      {"nothing chosen", versions({"a", "b", "c"}), std::nullopt, "c", true},
      {"no versions, chosen set", {}, "b", std::nullopt, true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    vb::NativeTakeRenders renders{item.versions, item.primaryID, false};
    EXPECT_EQ(renders.inUseID(), item.inUse);
    EXPECT_EQ(renders.followsLatest(), item.followsLatest);

    // Two types answer the same question, so both run through the same table and must agree.
    vb::NativeTimelineTake take;
    take.versions = item.versions;
    take.primaryID = item.primaryID;
    auto primary = take.primary();
    EXPECT_EQ(primary ? std::optional<std::string>(primary->id) : std::nullopt, item.inUse);
    EXPECT_EQ(take.followsLatest(), item.followsLatest);
  }
}

TEST(Timeline, TakeDurationIsAtLeastAMillisecond) {
  vb::NativeTimelineTake take;
  // A take that starts and ends at 4 would last 0, which is raised to 0.001.
  take.take.start = take.take.end = 4;
  EXPECT_DOUBLE_EQ(take.duration(), 0.001);
  take.take.end = 6.5;
  EXPECT_DOUBLE_EQ(take.duration(), 2.5);
}

TEST(Timeline, SpansAreContiguousAndNeverEmpty) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  auto spans = NativeTimelineSpan::make({2, 0, nan, 3});
  ASSERT_EQ(spans.size(), 4u);
  // Each span starts where the one before it ends. The 0 and the NaN each count as 0.001, so the
  // starts run 0, 2, 2.001, 2.002 and the final 3 ends at 5.002.
  const double expected[4][2] = {{0, 2}, {2, 2.001}, {2.001, 2.002}, {2.002, 5.002}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(spans[i].start, expected[i][0], 1e-12);
    EXPECT_NEAR(spans[i].end, expected[i][1], 1e-12);
  }
  EXPECT_TRUE(NativeTimelineSpan::make({}).empty());
  // Negative and infinite durations also become 0.001 each, which sums to 0.002.
  EXPECT_EQ(NativeTimelineSpan::make({-1, INFINITY}).back().end, 0.002);
}

TEST(Timeline, LocateFindsTheSpanAndTheTimeWithinIt) {
  const std::vector<NativeTimelineSpan> spans{{0, 2}, {2, 5}};
  struct Case {
    double time;
    std::size_t index;
    double local;
  };
  // A time on a boundary belongs to the later span, so 2 is offset 0 of span 1. A time past the
  // end stops at the end of the last span: 9 becomes 5, which is 3 into it. Negative times and NaN
  // go to the very start.
  const Case cases[] = {
      {2, 1, 0}, {1.5, 0, 1.5}, {9, 1, 3}, {-4, 0, 0}, {std::numeric_limits<double>::quiet_NaN(), 0, 0}, {0, 0, 0},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.time);
    auto found = NativeTimelineSpan::locate(item.time, spans);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->index, item.index);
    EXPECT_DOUBLE_EQ(found->local, item.local);
  }
  EXPECT_FALSE(NativeTimelineSpan::locate(1, {}));
}

}  // namespace
