#include "VellumbrightCore/StagePlan/StageEstimates.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StageModelServer.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"
#include "VellumbrightCore/Billing/NativeModelPrices.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"

using namespace vb;
using nlohmann::json;

namespace {

class StageEstimatesTest : public test::StagePlanFixture {
 protected:
  void SetUp() override { NativeModelPrices::store(std::nullopt); }
  void TearDown() override { NativeModelPrices::store(std::nullopt); }

  void storeTakes(const std::string& model) {
    json takes = json::array();
    for (int n = 1; n <= 4; ++n) takes.push_back(test::stageTakeObject("t" + std::to_string(n), n, {"Alice", "Bob"}));
    store(takes, model);
  }

  NativeCostLine writing(const std::optional<std::vector<std::string>>& takeIDs) {
    const NativeCostEstimate estimate =
        estimateWriting(*library.engine, test::chapterA, "", takeIDs, NativeCostStep::writing, std::nullopt);
    EXPECT_EQ(estimate.lines.size(), 1u);
    return estimate.lines.at(0);
  }
};

TEST_F(StageEstimatesTest, NoSwitchOnGivesATitleWithoutALineAndReadsNoChapter) {
  // A chapter that does not exist shows that no writing estimate is asked.
  const NativeCostEstimate estimate =
      estimateStagePlan(*library.engine, "no-such-chapter", {"t1"}, false, false, false, true);
  EXPECT_EQ(estimate.title, "3D scene planning");
  EXPECT_TRUE(estimate.lines.empty());
  EXPECT_FALSE(estimate.credits);
  EXPECT_FALSE(estimate.filmSeconds);
  EXPECT_EQ(estimate.chapterID, std::optional<std::string>("no-such-chapter"));
  EXPECT_EQ(test::failureMessage([&] {
              estimateStagePlan(*library.engine, "no-such-chapter", {"t1"}, true, false, false, false);
            }),
            "Chapter not found.");
  EXPECT_EQ(test::failureMessage([&] { estimateStageRevision(*library.engine, "no-such-chapter", {"t1"}); }),
            "Chapter not found.");
}

TEST_F(StageEstimatesTest, EachPlanPartScalesTheWritingEstimate) {
  storeTakes(test::openAI);
  const NativeCostLine chapter = writing(std::nullopt);
  const NativeCostLine one = writing(std::vector<std::string>{"t1"});
  const NativeCostLine three = writing(std::vector<std::string>{"t1", "t2", "t3"});
  const auto rates = NativePrices::textRates(test::openAI, library.clock);
  ASSERT_TRUE(rates);
  ASSERT_GT(rates->first, 0);
  const double pictures = 3 * 800 * rates->first / 1'000'000.0;
  EXPECT_EQ(stageViewTokens, 800);

  struct Case {
    std::string name;
    std::vector<std::string> takes;
    bool scenes, placement, camera, views;
    std::string detail;
    double low, high;
  };
  const std::vector<Case> cases = {
      {"scenes only", {"t1"}, true, false, false, true, "scenes for the whole chapter · " + chapter.detail,
       chapter.lowUSD, chapter.highUSD},
      {"placement and camera", {"t1"}, false, true, true, false,
       "placement and paths and camera for 1 take · " + one.detail, 3.6 * one.lowUSD, 3.6 * one.highUSD},
      {"camera with views", {"t1", "t2", "t3"}, false, false, true, true,
       "camera for 3 takes + 3 scene pictures · " + three.detail, 1.6 * three.lowUSD + 0.8 * pictures,
       1.6 * three.highUSD + 1.5 * pictures},
      {"views without camera", {"t1", "t2", "t3"}, false, true, false, true,
       "placement and paths for 3 takes · " + three.detail, 2.0 * three.lowUSD, 2.0 * three.highUSD},
      {"scenes and placement", {"t1"}, true, true, false, false,
       "scenes for the whole chapter + placement and paths for 1 take · " + chapter.detail,
       chapter.lowUSD + 2.0 * one.lowUSD, chapter.highUSD + 2.0 * one.highUSD},
      // Ids naming no take still count in the takes and pictures named.
      {"unknown ids count", {"t1", "x", "y"}, false, false, true, true,
       "camera for 3 takes + 3 scene pictures · " + one.detail, 1.6 * one.lowUSD + 0.8 * pictures,
       1.6 * one.highUSD + 1.5 * pictures},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NativeCostEstimate estimate =
        estimateStagePlan(*library.engine, test::chapterA, c.takes, c.scenes, c.placement, c.camera, c.views);
    EXPECT_EQ(estimate.title, "3D scene planning");
    ASSERT_EQ(estimate.lines.size(), 1u);
    const NativeCostLine& line = estimate.lines[0];
    EXPECT_EQ(line.detail, c.detail);
    EXPECT_EQ(line.step, NativeCostStep::writing);
    EXPECT_EQ(line.location, NativeDataLocation::cloud);
    EXPECT_EQ(line.provider, one.provider);
    EXPECT_NEAR(line.lowUSD, c.low, 1e-12);
    EXPECT_NEAR(line.highUSD, c.high, 1e-12);
    EXPECT_GT(line.highUSD, 0);
  }
}

TEST_F(StageEstimatesTest, LocalModelGetsNoPicturesPart) {
  storeTakes(test::ollama);
  const NativeCostLine three = writing(std::vector<std::string>{"t1", "t2", "t3"});
  const NativeCostEstimate estimate =
      estimateStagePlan(*library.engine, test::chapterA, {"t1", "t2", "t3"}, false, false, true, true);
  ASSERT_EQ(estimate.lines.size(), 1u);
  EXPECT_EQ(estimate.lines[0].detail, "camera for 3 takes · " + three.detail);
  EXPECT_EQ(estimate.lines[0].location, NativeDataLocation::local);
  EXPECT_EQ(estimate.lines[0].highUSD, 0);
}

TEST_F(StageEstimatesTest, RevisionCountsTwoAndAHalfPasses) {
  storeTakes(test::openAI);
  const NativeCostLine one = writing(std::vector<std::string>{"t2"});
  const NativeCostLine two = writing(std::vector<std::string>{"t2", "t3"});
  const NativeCostEstimate single = estimateStageRevision(*library.engine, test::chapterA, {"t2"});
  EXPECT_EQ(single.title, "Revise 3D blocking");
  EXPECT_EQ(single.chapterID, std::optional<std::string>(test::chapterA));
  ASSERT_EQ(single.lines.size(), 1u);
  EXPECT_EQ(single.lines[0].detail, "revise 1 take · " + one.detail);
  EXPECT_EQ(single.lines[0].provider, one.provider);
  EXPECT_NEAR(single.lines[0].lowUSD, 2.5 * one.lowUSD, 1e-12);
  EXPECT_NEAR(single.lines[0].highUSD, 2.5 * one.highUSD, 1e-12);
  const NativeCostEstimate pair = estimateStageRevision(*library.engine, test::chapterA, {"t2", "t3"});
  ASSERT_EQ(pair.lines.size(), 1u);
  EXPECT_EQ(pair.lines[0].detail, "revise 2 takes · " + two.detail);
}

}  // namespace
