#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

namespace vb {
namespace {

using nlohmann::json;

json plan(json fields) {
  json made = {{"model", "dezezeriv/seedance-2-5"}, {"prompt", "A walk."}};
  made.update(fields);
  return made;
}

TEST(DezeZerivVideoArguments, BuildsTheToolArgumentsOfAPlannedTake) {
  EXPECT_EQ(NativeDezeZeriv::videoArguments(plan({{"billedSeconds", 10}, {"resolution", "1080p"}, {"aspect", "9:16"}}),
                                            "https://files.example/k.png"),
            json({{"model", "seedance-2-5"},
                  {"prompt", "A walk."},
                  {"duration", 10},
                  {"resolution", "1080p"},
                  {"aspect_ratio", "9:16"},
                  {"included_only", false},
                  {"image_url", "https://files.example/k.png"}}));
  EXPECT_FALSE(NativeDezeZeriv::videoArguments(plan(json::object()), std::nullopt).contains("image_url"));
}

TEST(DezeZerivVideoArguments, BrowserSessionAndRetiredModelsAreRefused) {
  const std::string browser = "Seedance 2.5 (browser) must use the browser rendering path, not the API.";
  const std::string gone = "This render’s DezeZeriv model is no longer available.";
  struct Case {
    const char* name;
    json plan;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"browser model", plan({{"model", "dezezeriv/seedance-2-5-safari"}}), browser},
      {"API model on the browser route", plan({{"omniRoute", "studio-seedance-2-5"}}), browser},
      {"API model on no route", plan({{"omniRoute", "other"}}), "(no failure)"},
      {"model gone from the table", plan({{"model", "dezezeriv/seedance-1"}}), gone},
      {"model not text", plan({{"model", 3}}), gone},
      {"no model", {{"prompt", "x"}}, gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::failureMessage([&] { NativeDezeZeriv::videoArguments(c.plan, std::nullopt); }), c.message);
  }
}

TEST(DezeZerivVideoArguments, DurationResolutionAndAspect) {
  struct Case {
    const char* name;
    json fields;
    int duration;
    std::string resolution, aspect;
  };
  const std::vector<Case> cases = {
      {"nothing set", json::object(), 5, "720p", "16:9"},
      {"billed seconds win over the duration", {{"billedSeconds", 5}, {"duration", 9.0}}, 5, "720p", "16:9"},
      {"billed seconds written as a real", {{"billedSeconds", 10.0}}, 10, "720p", "16:9"},
      {"duration at the short limit", {{"duration", 5.001}}, 5, "720p", "16:9"},
      {"duration past the short limit", {{"duration", 5.0011}}, 10, "720p", "16:9"},
      {"billed seconds not whole", {{"billedSeconds", 7.5}, {"duration", 3}}, 5, "720p", "16:9"},
      {"resolution passes unchecked", {{"resolution", "4k"}}, 5, "4k", "16:9"},
      {"resolution not text", {{"resolution", 1080}}, 5, "720p", "16:9"},
      {"aspect the model does not offer", {{"model", "dezezeriv/seedance-2"}, {"aspect", "21:9"}}, 5, "720p", "16:9"},
      {"aspect the model offers", {{"model", "dezezeriv/seedance-2"}, {"aspect", "3:4"}}, 5, "720p", "3:4"},
      {"another model's default", {{"model", "dezezeriv/hailuo-3-max"}}, 5, "768p", "16:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json arguments = NativeDezeZeriv::videoArguments(plan(c.fields), std::nullopt);
    EXPECT_EQ(arguments["duration"], c.duration);
    EXPECT_TRUE(arguments["duration"].is_number_integer());
    EXPECT_EQ(arguments["resolution"], c.resolution);
    EXPECT_EQ(arguments["aspect_ratio"], c.aspect);
    EXPECT_EQ(arguments["included_only"], false);
  }
}

TEST(DezeZerivVideoArguments, PictureTagsAreNamedAfterTheReferences) {
  const json references = {{{"name", "Ana"}}, {{"name", "the <Picture 1> lamp"}}, {{"file", "c.png"}}};
  struct Case {
    std::string prompt, sent;
  };
  const std::vector<Case> cases = {
      {"<Picture 2> beside <Picture  1>.", "the <Picture 1> lamp beside Ana."},
      {"<Picture 4> and <Picture 0> and <Picture 3>", "the subject and the subject and the subject"},
      {"<Picture 99999999999999999999999> waits", "the subject waits"},
      {"<Picture1> and <picture 1> stay", "<Picture1> and <picture 1> stay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const json arguments =
        NativeDezeZeriv::videoArguments(plan({{"prompt", c.prompt}, {"references", references}}), std::nullopt);
    EXPECT_EQ(arguments["prompt"], c.sent);
  }
  EXPECT_EQ(NativeDezeZeriv::videoArguments(plan({{"prompt", "<Picture 1>"}, {"references", "none"}}), std::nullopt)
                .at("prompt"),
            "the subject");
  EXPECT_EQ(NativeDezeZeriv::videoArguments({{"model", "dezezeriv/seedance-2"}}, std::nullopt).at("prompt"), "");
}

TEST(DezeZerivVideoArguments, EachTagIsNamedOnceFromThePromptAsWritten) {
  struct Case {
    json references;
    std::string prompt, sent;
  };
  const std::vector<Case> cases = {
      {{{{"name", "A"}}, {{"name", "B"}}},
       "<Picture 2> greets <Picture 3>, <Picture 0>, <picture 1> and <Picture1>",
       "B greets the subject, the subject, <picture 1> and <Picture1>"},
      {{{{"name", "<Picture 2>"}}, {{"name", "B"}}}, "<Picture 1> then <Picture 2>", "<Picture 2> then B"},
      {{{{"name", 7}}, {{"file", "b.png"}}}, "<Picture 1>, <Picture 2>", "the subject, the subject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(NativeDezeZeriv::videoArguments(plan({{"prompt", c.prompt}, {"references", c.references}}),
                                              std::nullopt)["prompt"],
              c.sent);
  }
}

TEST(DezeZerivVideoArguments, APlanAnnotatedForTheToolEndpointLeavesTheBrowserRoute) {
  json planned = {{"number", 2},
                  {"duration", 4.0},
                  {"prompt", "A walk."},
                  {"keyframe", {{"file", "key.png"}}},
                  {"omniRoute", "studio-seedance-2-5"}};
  planned["model"] = "dezezeriv/seedance-2-5";
  EXPECT_EQ(test::failureMessage([&] { NativeDezeZeriv::videoArguments(planned, std::nullopt); }),
            "Seedance 2.5 (browser) must use the browser rendering path, not the API.");
  NativeDezeZeriv::annotate(planned, "dezezeriv/seedance-2-5", std::nullopt);
  EXPECT_FALSE(planned.contains("omniRoute"));
  EXPECT_EQ(NativeDezeZeriv::videoArguments(planned, "https://cdn.example/key.png"),
            json({{"model", "seedance-2-5"},
                  {"prompt", "A walk."},
                  {"duration", 5},
                  {"resolution", "720p"},
                  {"aspect_ratio", "16:9"},
                  {"included_only", false},
                  {"image_url", "https://cdn.example/key.png"}}));
}

TEST(DezeZerivVideoArguments, GenerationStatusesFoldIntoTheQueuesWords) {
  struct Case {
    json record;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{{"status", "Succeeded"}}, "completed"}, {{{"status", "success"}}, "completed"},
      {{{"status", "COMPLETED"}}, "completed"}, {{{"status", "IN_PROGRESS"}}, "running"},
      {{{"status", "Rendering"}}, "running"},   {{{"status", "processing"}}, "running"},
      {{{"status", "canceled"}}, "cancelled"},  {{{"status", "Cancelled"}}, "cancelled"},
      {{{"status", "Error"}}, "failed"},        {{{"status", "failed"}}, "failed"},
      {{{"status", "pending"}}, "queued"},      {{{"status", 3}}, "queued"},
      {json::object(), "queued"},               {json::array(), "queued"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(NativeDezeZeriv::status(c.record), c.status);
  }
}

TEST(DezeZerivVideoArguments, LongPromptsAreCutAtTwentyThousandCharacters) {
  std::string prompt;
  for (int i = 0; i < 25000; ++i) prompt += "é";  // two bytes each
  const json arguments = NativeDezeZeriv::videoArguments(plan({{"prompt", prompt}}), std::nullopt);
  EXPECT_EQ(arguments["prompt"].get<std::string>(), prompt.substr(0, 40000));

  // An accented letter written as a letter and a combining mark is one character the user sees.
  std::string combined;
  for (int i = 0; i < 25000; ++i) combined += "e\u0301";
  const json cut = NativeDezeZeriv::videoArguments(plan({{"prompt", combined}}), std::nullopt);
  EXPECT_EQ(cut["prompt"].get<std::string>(), combined.substr(0, 20000 * 3));
}

}  // namespace
}  // namespace vb
