#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/ScriptPipeline/PlanValidation.hpp"

using namespace vb;
using namespace vb::NativeScriptPlan;
using nlohmann::json;

namespace {

json take(int first, int last, const std::string& role = "Anna") {
  return {{"firstWord", first}, {"lastWord", last}, {"role", role}, {"mode", "VOICE_OVER"},
          {"title", "T"},       {"visual", "V"},     {"voiceDirection", "D"}, {"continuity", "C"},
          {"style", "S"},       {"referenceIds", json::array()}};
}

json plan(json shots, json characters = json::array({{{"name", "Anna"}, {"description", ""}, {"voice", ""}}})) {
  return {{"characters", std::move(characters)}, {"objects", json::array()}, {"shots", std::move(shots)}};
}

json with(json value, const std::string& key, json replacement) {
  value[key] = std::move(replacement);
  return value;
}

json without(json value, const std::string& key) {
  value.erase(key);
  return value;
}

const json references = json::array({{{"id", "c1"}, {"kind", "character"}},
                                     {{"id", "obj1"}, {"kind", "object"}},
                                     {{"id", "dup"}, {"kind", "style"}},
                                     {{"id", "dup"}, {"kind", "character"}}});

std::optional<std::string> planFailure(const json& value, int wordCount = 10) {
  try {
    validatePlan(value, wordCount, references);
    return std::nullopt;
  } catch (const NativeFailure& failure) {
    return failure.message;
  }
}

const char* const coverage = "Script timestamps omit, overlap, or reorder transcript words. Try generating again.";

}  // namespace

TEST(PlanValidation, ValidatePlan) {
  const json anna = {{"name", "Anna"}, {"description", ""}, {"voice", ""}};
  struct Case {
    const char* name;
    json plan;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"takes 0-4 and 5-9", plan({take(0, 4), take(5, 9)}), std::nullopt},
      {"a gap", plan({take(0, 4), take(6, 9)}), coverage},
      {"an overlap", plan({take(0, 4), take(4, 9)}), coverage},
      {"ends past the last word", plan({take(0, 4), take(5, 10)}), coverage},
      {"last word before first", plan({take(0, 4), take(5, 4)}), coverage},
      {"first word as text", plan({with(take(0, 9), "firstWord", "0")}), coverage},
      {"first word as a real", plan({with(take(0, 9), "firstWord", 0.0)}), coverage},
      {"short of the end", plan({take(0, 4), take(5, 8)}),
       "Script did not cover the complete recording. Try generating again."},
      {"no takes", plan(json::array()), "The model returned an empty or invalid script."},
      {"characters not a list", with(plan({take(0, 9)}), "characters", json::object()),
       "The model returned an empty or invalid script."},
      {"a take that is not an entry", plan({take(0, 9), 3}), "The model returned an empty or invalid script."},
      {"no characters", plan({take(0, 9)}, json::array()),
       "Take starting at transcript word 0: speaker \"Anna\" is missing from the character catalog. Available "
       "characters: (none)."},
      {"role in another case", plan({take(0, 9, "anna")}, {anna, {{"name", "Bo b"}, {"description", ""}, {"voice", ""}}}),
       "Take starting at transcript word 0: speaker \"anna\" is missing from the character catalog. Available "
       "characters: Anna, Bo b."},
      {"invalid mode", plan({take(0, 4), with(take(5, 9), "mode", "NARRATION")}),
       "Take starting at transcript word 5: invalid audio mode \"NARRATION\" for \"Anna\". Expected DIALOGUE or "
       "VOICE_OVER."},
      {"missing mode", plan({without(take(0, 9), "mode")}),
       "Take starting at transcript word 0: invalid audio mode null for \"Anna\". Expected DIALOGUE or VOICE_OVER."},
      {"blank visual", plan({with(take(0, 9), "visual", " \n")}), "Incomplete shot direction."},
      {"missing style", plan({without(take(0, 9), "style")}), "Incomplete shot direction."},
      {"no referenceIds", plan({without(take(0, 9), "referenceIds")}),
       "Take starting at transcript word 0: referenceIds must be a list of saved character image IDs."},
      {"character image ids pass, shared ids too", plan({with(take(0, 9), "referenceIds", {"c1", "dup", "c1"})}),
       std::nullopt},
      {"object image id", plan({with(take(0, 9), "referenceIds", {"obj1"})}),
       "Take starting at transcript word 0: script references unknown character images: \"obj1\". Object/style images "
       "are not character bindings."},
      {"every unknown id in order", plan({with(take(0, 9), "referenceIds", {"x/y", "c1", 4, "x/y"})}),
       "Take starting at transcript word 0: script references unknown character images: \"x/y\", 4, \"x/y\". "
       "Object/style images are not character bindings."},
      {"blank character name", plan({take(0, 9)}, {anna, {{"name", " \t"}, {"description", ""}, {"voice", ""}}}),
       "Invalid character in script."},
      {"character name of a line break passes", plan({take(0, 9)}, {anna, {{"name", "\n"}, {"description", ""}, {"voice", ""}}}),
       std::nullopt},
      {"character without voice", plan({take(0, 9)}, {{{"name", "Anna"}, {"description", ""}}}),
       "Invalid character in script."},
      {"duplicate character", plan({take(0, 9)}, {anna, anna}), "Duplicate character names in script."},
      {"names differing by a trailing blank", plan({take(0, 9)}, {anna, {{"name", "Anna "}, {"description", ""}, {"voice", ""}}}),
       std::nullopt},
      {"scene links checked before word ranges",
       plan({with(take(0, 3), "silentCharacters", {"Nobody"}), take(9, 9)}),
       "Take 1 (starting at transcript word 0): Invalid silentCharacters in scene links; names missing from the "
       "character catalog: \"Nobody\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planFailure(c.plan), c.failure);
  }
}

TEST(PlanValidation, SpeakerWithoutRoleQuotesNull) {
  json value = plan({take(0, 9)});
  value["shots"][0].erase("role");
  EXPECT_EQ(planFailure(value), "Take starting at transcript word 0: speaker null is missing from the character "
                                "catalog. Available characters: Anna.");
}

TEST(PlanValidation, ValidateShot) {
  const json good = {{"start", 1.0},  {"end", 10.0}, {"mode", "DIALOGUE"}, {"role", "Anna"},
                     {"title", "T"},  {"text", "x"}, {"visual", "V"},      {"style", "S"},
                     {"voiceDirection", "D"}, {"continuity", "C"}, {"reviewed", false}};
  const char* const clip = "Clip times must satisfy 0 \u2264 start < end \u2264 audio duration.";
  struct Case {
    const char* name;
    json take;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"valid", good, std::nullopt},
      {"end within a millisecond past the duration", with(good, "end", 10.0005), std::nullopt},
      {"end two milliseconds past", with(good, "end", 10.002), clip},
      {"start equal to end", with(good, "start", 10.0), clip},
      {"negative start", with(good, "start", -0.1), clip},
      {"missing end", without(good, "end"), clip},
      {"integer times", with(with(good, "start", 0), "end", 10), std::nullopt},
      {"other mode", with(good, "mode", "dialogue"), "Invalid audio mode."},
      {"blank voice direction", with(good, "voiceDirection", " "), "Invalid voiceDirection."},
      {"missing text", without(good, "text"), "Invalid text."},
      {"role checked before title", with(with(good, "role", 3), "title", ""), "Invalid role."},
      {"continuity over 20,000 characters", with(good, "continuity", std::string(20001, 'c')), "Invalid continuity."},
      {"continuity of 20,000 characters", with(good, "continuity", std::string(20000, 'c')), std::nullopt},
      {"review status missing", without(good, "reviewed"), "Invalid review status."},
      {"review status as a number", with(good, "reviewed", 0), "Invalid review status."},
      {"prompt null", with(good, "videoPrompt", json()), std::nullopt},
      {"prompt empty", with(good, "videoPrompt", ""),
       "Provide a video prompt up to 40,000 characters, or restore the script prompt."},
      {"prompt over 40,000 characters", with(good, "videoPrompt", std::string(40001, 'p')),
       "Provide a video prompt up to 40,000 characters, or restore the script prompt."},
      {"prompt of 40,000 characters", with(good, "videoPrompt", std::string(40000, 'p')), std::nullopt},
      {"prompt of another type", with(good, "videoPrompt", 1),
       "Provide a video prompt up to 40,000 characters, or restore the script prompt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      validateShot(c.take, 10);
      EXPECT_FALSE(c.failure);
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, c.failure);
    }
  }
}

TEST(PlanValidation, LocalCoverage) {
  auto range = [](json first, json last) { return json{{"firstWord", std::move(first)}, {"lastWord", std::move(last)}}; };
  struct Case {
    const char* name;
    json plan;
    std::int64_t maxTakes;
    std::int64_t end;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"covers part of the batch", {{"shots", {range(0, 2), range(3, 5)}}}, 3, 6, std::nullopt},
      {"four takes for three", {{"shots", {range(0, 1), range(2, 3), range(4, 5), range(6, 9)}}}, 3, 10,
       "expected 1\u20133 takes; received 4"},
      {"no take list", json::object(), 3, 0, "expected 1\u20133 takes; received no take list"},
      {"empty take list", {{"shots", json::array()}}, 2, 0, "expected 1\u20132 takes; received 0"},
      {"missing last word keeps the expected word", {{"shots", {{{"firstWord", 0}}, range(0, 9)}}}, 3, 10,
       "take 1 lastWord must be an inclusive index from 0 to 9, received null"},
      {"both issues of one take, then the next take from the out-of-range end",
       {{"shots", {range(1, 12), range(13, 13)}}}, 3, 14,
       "take 1 must start at word 0, received 1; take 1 lastWord must be an inclusive index from 0 to 9, received 12; "
       "take 2 lastWord must be an inclusive index from 13 to 9, received 13"},
      {"values of other types quoted", {{"shots", {range("0", 2.5)}}}, 3, 0,
       "take 1 must start at word 0, received \"0\"; take 1 lastWord must be an inclusive index from 0 to 9, received "
       "2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(localCoverage(c.plan, 10, c.maxTakes), c.end);
      EXPECT_FALSE(c.message);
    } catch (const LocalRangeError& error) {
      ASSERT_TRUE(c.message) << error.message;
      EXPECT_EQ(error.message, *c.message);
      EXPECT_EQ(error.errorDescription(),
                "Invalid Ollama transcript ranges: " + *c.message + ". Each batch uses local word IDs starting at 0.");
      EXPECT_STREQ(error.what(), error.errorDescription().c_str());
    }
  }
}
