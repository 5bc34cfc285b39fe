/*
 * Pins down the JSON form of a stage test render through round trips between toJSON and
 * stageTestRender. Each test starts from the value keyframe() builds, changes that value or its
 * JSON, and compares the result or the failure text. The tests share no state, so their order does
 * not matter.
 */
#include "VellumbrightCore/StagePlan/StageTestRender.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"

using namespace vb;
using nlohmann::json;

namespace {

// Leaves closing unset. The quarter second is exact in binary, so createdAt can be compared with
// == after a round trip.
StageTestRender keyframe() {
  return StageTestRender("r1", "t7", "image", "/home/u/Stage/tests/r1.png", true, "GPT Image 1 Mini", "Paint Alice.",
                         "Warm light.", 0.04, 1'800'000'000.25);
}

TEST(StageTestRender, ReadsBackWhatItWrites) {
  StageTestRender made = keyframe();
  EXPECT_FALSE(made.closing);
  EXPECT_FALSE(made.isClosing());
  EXPECT_EQ(made.url(), std::filesystem::path("/home/u/Stage/tests/r1.png"));

  const json open = toJSON(made);
  EXPECT_FALSE(open.contains("closing"));
  // Ten keys are the ones the next test removes one by one; an unset closing adds no eleventh, not
  // even as null.
  EXPECT_EQ(open.size(), 10u);
  EXPECT_EQ(open["createdAt"], "2027-01-15T08:00:00.250Z");
  EXPECT_EQ(open["baseline"], true);
  EXPECT_EQ(stageTestRender(open), made);

  made.closing = true;
  EXPECT_TRUE(made.isClosing());
  EXPECT_NE(made, keyframe());
  const json closing = toJSON(made);
  EXPECT_EQ(closing["closing"], true);
  EXPECT_EQ(stageTestRender(closing), made);

  // An explicit false must survive as false and not fall back to unset, though isClosing() answers
  // the same for both.
  made.closing = false;
  EXPECT_FALSE(made.isClosing());
  EXPECT_EQ(stageTestRender(toJSON(made)).closing, std::optional<bool>(false));
}

TEST(StageTestRender, EveryKeyButClosingIsRequiredAndTyped) {
  const json whole = toJSON(keyframe());
  for (const char* key :
       {"id", "takeID", "kind", "file", "baseline", "model", "prompt", "notes", "estimatedUSD", "createdAt"}) {
    SCOPED_TRACE(key);
    json missing = whole;
    missing.erase(key);
    EXPECT_EQ(test::failureMessage([&] { stageTestRender(missing); }),
              "Can't read the stage test result: \"" + std::string(key) + "\" is missing.");
    json mistyped = whole;
    // An empty array is the wrong type for the strings, the flag and the numbers alike, so one
    // value serves for every key.
    mistyped[key] = json::array();
    EXPECT_NE(test::failureMessage([&] { stageTestRender(mistyped); }), "(no failure)");
  }
  json badDate = whole;
  badDate["createdAt"] = "yesterday";
  EXPECT_EQ(test::failureMessage([&] { stageTestRender(badDate); }),
            "Can't read the stage test result: \"createdAt\" is not an ISO 8601 date.");
  json badClosing = whole;
  badClosing["closing"] = "yes";
  EXPECT_NE(test::failureMessage([&] { stageTestRender(badClosing); }), "(no failure)");
  // A null closing reads as unset, whereas the string above is refused.
  json nullClosing = whole;
  nullClosing["closing"] = nullptr;
  EXPECT_FALSE(stageTestRender(nullClosing).closing);
}

TEST(StageTestRender, NumbersThatAreNotFiniteAreNotWritten) {
  StageTestRender made = keyframe();
  // JSON has no form for NaN or infinity, so writing must fail and name the field.
  made.estimatedUSD = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(test::failureMessage([&] { toJSON(made); }),
            "Can't write the stage test result: \"estimatedUSD\" is not a finite number.");
  made = keyframe();
  made.createdAt = std::numeric_limits<double>::infinity();
  EXPECT_EQ(test::failureMessage([&] { toJSON(made); }),
            "Can't write the stage test result: \"createdAt\" is not a finite number.");
}

}  // namespace
