#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Uuid.hpp"
#include "VellumbrightCore/ScriptPipeline/PlanTakes.hpp"

using namespace vb;
using namespace vb::NativeScriptPlan;
using nlohmann::json;

namespace {

const std::vector<Word> words = {{"The", 0.4, 0.9}, {"cat.", 1.0, 1.6}, {"Run!", 2.1, 2.5}};

json range(json first, json last) { return {{"firstWord", std::move(first)}, {"lastWord", std::move(last)}}; }

}  // namespace

TEST(PlanTakes, TakesAbutAndCoverTheRecording) {
  json plan = {{"shots", {range(0, 1), range(2, 2)}}};
  plan["shots"][0]["role"] = "Narrator";
  plan["shots"][1]["reviewed"] = true;
  plan["shots"][1]["clipVersion"] = 4;
  plan["shots"][1]["id"] = "old";
  const std::vector<json> takes = materializeShots(plan, words, 3.0);
  ASSERT_EQ(takes.size(), 2u);
  EXPECT_EQ(takes[0]["start"], 0.0);
  EXPECT_TRUE(takes[0]["start"].is_number_float());
  EXPECT_EQ(takes[0]["end"], 2.1);
  EXPECT_EQ(takes[0]["text"], "The cat.");
  EXPECT_EQ(takes[0]["role"], "Narrator");
  EXPECT_EQ(takes[0]["firstWord"], 0);
  EXPECT_EQ(takes[1]["start"], 2.1);
  EXPECT_EQ(takes[1]["end"], 3.0);
  EXPECT_EQ(takes[1]["text"], "Run!");
  for (std::size_t i = 0; i < takes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(takes[i]["number"], i + 1);
    EXPECT_TRUE(takes[i]["number"].is_number_integer());
    EXPECT_EQ(takes[i]["reviewed"], false);
    EXPECT_EQ(takes[i]["clipVersion"], 0);
    EXPECT_TRUE(takes[i]["clipVersion"].is_number_integer());
    const std::string id = takes[i]["id"];
    EXPECT_TRUE(platform::Uuid::isValid(id)) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
  }
  std::set<std::string> ids;
  for (int call = 0; call < 3; ++call)
    for (const json& take : materializeShots(plan, words, 3.0)) ids.insert(take["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 6u);
}

TEST(PlanTakes, SingleTakeSpansTheRecording) {
  const std::vector<json> takes =
      materializeShots({{"shots", {range(0, 2)}}}, words, 9.5, [] { return std::string("ABCDEF00-0000-4000-8000-000000000000"); });
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0]["start"], 0.0);
  EXPECT_EQ(takes[0]["end"], 9.5);
  EXPECT_EQ(takes[0]["text"], "The cat. Run!");
  EXPECT_EQ(takes[0]["id"], "abcdef00-0000-4000-8000-000000000000");
}

TEST(PlanTakes, MissingIndexesReadAsTheFirstWord) {
  const std::vector<json> takes = materializeShots({{"shots", {range(nullptr, "x"), {{"firstWord", 1}}, range(2, 2)}}}, words, 3);
  ASSERT_EQ(takes.size(), 3u);
  EXPECT_EQ(takes[0]["text"], "The");
  EXPECT_EQ(takes[1]["text"], "cat.");
  EXPECT_EQ(takes[1]["start"], 1.0);
  EXPECT_EQ(takes[1]["end"], 2.1);
}

TEST(PlanTakes, NoShotsGiveNone) {
  EXPECT_TRUE(materializeShots(json::object(), words, 3).empty());
  EXPECT_TRUE(materializeShots({{"shots", "x"}}, words, 3).empty());
  EXPECT_TRUE(materializeShots({{"shots", json::array()}}, words, 3).empty());
}

TEST(PlanTakes, IndexesOutsideTheWordsAreRefused) {
  const std::vector<json> plans = {
      {{"shots", {range(0, 3)}}},
      {{"shots", {range(0, 1), range(3, 3)}}},
      {{"shots", {range(-1, 1)}}},
      {{"shots", {range(2, 1)}}},
      {{"shots", {range(0, 9223372036854775807LL)}}},
  };
  for (const json& plan : plans) {
    SCOPED_TRACE(plan.dump());
    try {
      materializeShots(plan, words, 3);
      ADD_FAILURE() << "accepted";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, "Script timestamps omit, overlap, or reorder transcript words. Try generating again.");
    }
  }
  EXPECT_THROW(materializeShots({{"shots", {range(0, 0)}}}, {}, 3), NativeFailure);
}
