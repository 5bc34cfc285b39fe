#include <clocale>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"

namespace vb {
namespace {

using nlohmann::json;

const json keyframe = {{"file", "key.png"}, {"kind", "keyframe"}};

// A take as the planner hands it over: numbered, with a keyframe and a prompt.
json take(const json& fields = json::object()) {
  json plan = {{"number", 3}, {"duration", 4.0}, {"keyframe", keyframe}, {"prompt", "The keeper lights the lamp."}};
  plan.update(fields);
  return plan;
}

std::string refusal(json plan, const std::string& model = "dezezeriv/seedance-2",
                    const std::optional<std::string>& resolution = std::nullopt) {
  return test::failureMessage([&] { NativeDezeZeriv::annotate(plan, model, resolution); });
}

json annotated(json plan, const std::string& model = "dezezeriv/hailuo-3-max",
               const std::optional<std::string>& resolution = std::nullopt) {
  NativeDezeZeriv::annotate(plan, model, resolution);
  return plan;
}

// The C and C++ libraries' locale for one scope.
class Locale {
 public:
  explicit Locale(const char* name) : savedC_(std::setlocale(LC_ALL, nullptr)), savedCpp_(std::locale()) {
    available_ = std::setlocale(LC_ALL, name) != nullptr;
    if (available_) std::locale::global(std::locale(name));
  }
  ~Locale() {
    std::setlocale(LC_ALL, savedC_.c_str());
    std::locale::global(savedCpp_);
  }
  Locale(const Locale&) = delete;
  Locale& operator=(const Locale&) = delete;
  bool available() const { return available_; }

 private:
  std::string savedC_;
  std::locale savedCpp_;
  bool available_ = false;
};

TEST(DezeZerivPlanRules, TakesTheToolEndpointCannotRenderAreRefused) {
  const std::string tooLong = "Take 7 is 10.0 s; DezeZeriv renders are limited to 10 s. Split the take.";
  const std::string stage =
      "Take 3: DezeZeriv can’t follow a 3D Stage video. Render this take from its keyframe, or choose another render "
      "target.";
  const std::string noFrame =
      "Take 3 has no keyframe to start from. DezeZeriv renders start from the take’s keyframe.";
  json unnumbered = take({{"duration", 10.002}});
  unnumbered.erase("number");
  json frameless = take();
  frameless.erase("keyframe");
  struct Case {
    const char* name;
    json plan;
    std::string model;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"past the limit", take({{"number", 7}, {"duration", 10.002}}), "dezezeriv/seedance-2", tooLong},
      {"within the tolerance", take({{"number", 7}, {"duration", 10.0005}}), "dezezeriv/seedance-2", "(no failure)"},
      {"no number", unnumbered, "dezezeriv/seedance-2",
       "Take 0 is 10.0 s; DezeZeriv renders are limited to 10 s. Split the take."},
      {"no duration", take({{"duration", nullptr}}), "dezezeriv/seedance-2", "(no failure)"},
      {"unknown model", take(), "dezezeriv/seedance-9", "Choose an DezeZeriv model."},
      {"image model", take(), "dezezeriv/nano-banana", "Choose an DezeZeriv model."},
      {"stage video with a keyframe", take({{"video", "stage.mp4"}}), "dezezeriv/seedance-2", stage},
      {"stage video of no value", take({{"video", nullptr}}), "dezezeriv/hailuo-3-max", stage},
      {"no opening frame", frameless, "dezezeriv/seedance-2", noFrame},
      {"a closing frame only", take({{"keyframe", nullptr}, {"endKeyframe", keyframe}}), "dezezeriv/seedance-2",
       noFrame},
      {"a keyframe among the references", take({{"keyframe", nullptr}, {"references", json::array({keyframe})}}),
       "dezezeriv/seedance-2", "(no failure)"},
      {"a reference of another kind", take({{"keyframe", nullptr}, {"references", json::array({{{"file", "a.png"}}})}}),
       "dezezeriv/seedance-2-5", noFrame},
  };
  for (const char* name : {"C", "de_DE.UTF-8"}) {
    const Locale locale(name);
    if (!locale.available()) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      EXPECT_EQ(refusal(c.plan, c.model), c.message);
    }
  }
}

TEST(DezeZerivPlanRules, ResolutionAndBilledSecondsAreStamped) {
  struct Case {
    const char* name;
    json fields;
    std::optional<std::string> resolution;
    std::string stamped;
    int billed;
  };
  const std::vector<Case> cases = {
      {"a resolution the model does not offer", {{"duration", 5.001}}, "720p", "768p", 5},
      {"an offered resolution", {{"duration", 5.0011}}, "1080p", "1080p", 10},
      {"none asked for", json::object(), std::nullopt, "768p", 5},
      {"no duration", {{"duration", nullptr}}, "480p", "480p", 5},
      {"the longest take", {{"duration", 10.001}}, "4k", "768p", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json plan = annotated(take(c.fields), "dezezeriv/hailuo-3-max", c.resolution);
    EXPECT_EQ(plan["provider"], "dezezeriv");
    EXPECT_EQ(plan["model"], "dezezeriv/hailuo-3-max");
    EXPECT_EQ(plan["resolution"], c.stamped);
    EXPECT_EQ(plan["billedSeconds"], c.billed);
    EXPECT_TRUE(plan["billedSeconds"].is_number_integer());
    EXPECT_TRUE(plan["listPriceUSD"].is_number_float());
    EXPECT_EQ(plan["listPriceUSD"], 0.0);
    EXPECT_FALSE(plan.contains("lipSyncDropped"));
    EXPECT_FALSE(plan.contains("closingFrameDropped"));
  }
}

TEST(DezeZerivPlanRules, AudioRouteAndClosingFrameAreTakenOut) {
  const std::string paragraph = NativeRenderPlanner::closingDirection;
  const std::string prompt = paragraph + "\n\nThe keeper lights the lamp.";
  struct Case {
    const char* name;
    json fields;
    json expected;  // the fields as stamped; null where the key must be gone
  };
  const std::vector<Case> cases = {
      {"recorded audio",
       {{"useAudio", true}, {"sourceClip", "take.wav"}},
       {{"useAudio", false}, {"lipSyncDropped", true}, {"sourceClip", "take.wav"}}},
      {"no recorded audio", {{"useAudio", false}}, {{"useAudio", false}, {"lipSyncDropped", nullptr}}},
      {"a closing frame and the planner's paragraph",
       {{"endKeyframe", {{"file", "end.png"}}}, {"prompt", prompt}},
       {{"endKeyframe", nullptr}, {"prompt", "The keeper lights the lamp."}, {"closingFrameDropped", true}}},
      {"the paragraph twice",
       {{"endKeyframe", {{"file", "end.png"}}}, {"prompt", prompt + "\n\n" + paragraph + "\n\nEnd."}},
       {{"prompt", "The keeper lights the lamp.\n\nEnd."}, {"closingFrameDropped", true}}},
      {"the paragraph without its line feeds",
       {{"endKeyframe", {{"file", "end.png"}}}, {"prompt", "Opening. " + paragraph}},
       {{"endKeyframe", nullptr}, {"prompt", "Opening. " + paragraph}, {"closingFrameDropped", true}}},
      {"a closing frame and no prompt",
       {{"endKeyframe", {{"file", "end.png"}}}, {"prompt", nullptr}},
       {{"endKeyframe", nullptr}, {"closingFrameDropped", nullptr}}},
      {"the paragraph and no closing frame",
       {{"prompt", prompt}},
       {{"prompt", prompt}, {"closingFrameDropped", nullptr}}},
      {"the browser route", {{"omniRoute", "studio-seedance-2-5"}}, {{"omniRoute", nullptr}}},
      {"other fields", {{"aspect", "9:16"}, {"seed", 7}}, {{"aspect", "9:16"}, {"seed", 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json plan = take(c.fields);
    if (plan["prompt"].is_null()) plan.erase("prompt");
    const json stamped = annotated(plan, "dezezeriv/seedance-2-5");
    for (const auto& [key, value] : c.expected.items()) {
      SCOPED_TRACE(key);
      if (value.is_null()) EXPECT_FALSE(stamped.contains(key));
      else EXPECT_EQ(stamped[key], value);
    }
    EXPECT_EQ(stamped["model"], "dezezeriv/seedance-2-5");
  }
  // The paragraph goes with exactly its two line feeds.
  json plan = take({{"endKeyframe", {{"file", "end.png"}}}, {"prompt", prompt}});
  EXPECT_EQ(annotated(plan)["prompt"].get<std::string>().size(), prompt.size() - 293);
}

}  // namespace
}  // namespace vb
