#include "VellumbrightCore/StagePlan/StageTestVideo.hpp"

#include <gtest/gtest.h>

#include "Platform/Text.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"

using namespace vb;

namespace {

TEST(StageTestVideoCost, NoEntryWithoutARentedServerOrAnEstimate) {
  test::ChapterLibrary library;
  NativeRenderServer own;
  EXPECT_FALSE(stageTestVideoCost(*library.engine, own, test::chapterA, "t1", 0.4, 20));
  NativeRenderServer rented;
  rented.vastInstanceID = 4242;
  EXPECT_FALSE(stageTestVideoCost(*library.engine, rented, test::chapterA, "t1", 0, 20));
  EXPECT_FALSE(stageTestVideoCost(*library.engine, rented, test::chapterA, "t1", -1, 20));
}

TEST(StageTestVideoCost, RentedServerGetsAnEstimateUntilReconciled) {
  test::ChapterLibrary library;
  NativeRenderServer rented;
  rented.vastInstanceID = 4242;
  const auto none = stageTestVideoCost(*library.engine, rented, test::chapterA, "t1", 0.40, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->unitPrice, 0);
  EXPECT_EQ(none->unit, "GPU seconds");
  EXPECT_EQ(none->model, "MiniMax H3 (Stage test)");
  EXPECT_EQ(none->step, NativeCostStep::video);
  EXPECT_EQ(none->location, NativeDataLocation::cloud);
  EXPECT_EQ(none->provider, "Vast.ai");
  EXPECT_EQ(none->detail, std::optional<std::string>("Vellumbright Stage test render (estimate until reconciled)"));
  EXPECT_EQ(none->estimatedUSD, 0.40);
  EXPECT_EQ(none->chapterID, std::optional<std::string>(test::chapterA));
  EXPECT_EQ(none->takeID, std::optional<std::string>("t1"));
  EXPECT_EQ(none->instanceID, std::optional<std::int64_t>(4242));
  EXPECT_EQ(none->at, library.clock);
  EXPECT_EQ(none->session, NativeMeter::sessionID());
  EXPECT_FALSE(none->reconciled);
  EXPECT_FALSE(none->actualUSD);
  EXPECT_FALSE(none->bookID);
  EXPECT_FALSE(none->takeNumber);

  const auto timed = stageTestVideoCost(*library.engine, rented, test::chapterA, "t1", 0.40, 20);
  ASSERT_TRUE(timed);
  EXPECT_DOUBLE_EQ(timed->unitPrice, 0.02);
  EXPECT_EQ(timed->units, 20);
  EXPECT_NE(timed->id, none->id);
  EXPECT_EQ(timed->id, platform::Text::lowercased(timed->id));
}

}  // namespace
