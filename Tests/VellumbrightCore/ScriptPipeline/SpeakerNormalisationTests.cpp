#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/ScriptPipeline/SpeakerNormalisation.hpp"

using namespace vb;
using namespace vb::NativeScriptPlan;
using nlohmann::json;

namespace {

json character(const std::string& name, const std::string& description = "Someone.", const std::string& voice = "Low.") {
  return {{"name", name}, {"description", description}, {"voice", voice}};
}

json plan(json characters, json shots, json objects = json::array()) {
  return {{"characters", std::move(characters)}, {"shots", std::move(shots)}, {"objects", std::move(objects)}};
}

const json noContext = {{"characters", json::array()}, {"objects", json::array()}};

}  // namespace

TEST(SpeakerNormalisation, ModesTakeThePlanFormsTheTableKnows) {
  struct Case {
    json mode;
    json expected;
  };
  const std::vector<Case> cases = {
      {"voice over", "VOICE_OVER"},   {"Voice-Over", "VOICE_OVER"}, {"vo", "VOICE_OVER"},
      {"silent_v.o", "silent_v.o"},   {"Silent VO", "VOICE_OVER"},  {"silent voice-over", "VOICE_OVER"},
      {"dialog", "DIALOGUE"},         {"Lip sync", "DIALOGUE"},     {"dialogue + lip-sync", "DIALOGUE"},
      {"V.O.", "V.O."},               {"Narration", "Narration"},   {"d\u0131alogue", "DIALOGUE"},
      {7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.dump());
    json p = plan(json::array(), json::array({{{"mode", c.mode}}}));
    normalizeSpeakers(p, noContext);
    // A take without a role gets its mode and nothing else.
    EXPECT_EQ(p["shots"][0], json({{"mode", c.expected}}));
  }
}

TEST(SpeakerNormalisation, RolesBecomeExactCharacterNamesWithoutGuessing) {
  struct Case {
    const char* name;
    json characters;
    json context;
    json role;
    json expectedRole;  // null: no role key afterwards
    json expectedCharacters;
  };
  const json maryAnne = json::array({character("Mary Anne")});
  const json twoAnnas = json::array({character("Anna"), character("anna ")});
  const json obrien = json::array({character("O'Brien")});
  const json context = {{"characters", json::array({character("Tom", "Tall.", ""), character("Lantern Man")})},
                        {"objects", json::array({{{"name", "lantern"}}})}};
  const json tomCopied = json::array({character("Mary Anne"), character("Tom", "Tall.", "Follow the original performance.")});
  const std::vector<Case> cases = {
      {"same name key", maryAnne, noContext, "  MARY   anne ", "Mary Anne", maryAnne},
      {"words run together find the name by its loose key", maryAnne, noContext, "maryanne", "Mary Anne", maryAnne},
      {"a curly apostrophe finds the plain one", obrien, noContext, "O\u2019Brien", "O'Brien", obrien},
      {"two candidates: left as written", twoAnnas, noContext, "ANNA", "ANNA", twoAnnas},
      {"a known object stays and adds no character", maryAnne, context, "Lantern", "Lantern", maryAnne},
      {"a context character is taken over with a default voice", maryAnne, context, "tom", "Tom", tomCopied},
      {"no match anywhere", maryAnne, context, "Ghost", "Ghost", maryAnne},
      {"a blank role stays", maryAnne, noContext, " \t", " \t", maryAnne},
      {"a role that is not text stays", maryAnne, noContext, 3, 3, maryAnne},
      {"the one candidate has no name: the role goes", json::array({{{"description", "x"}}}), noContext, "\n", nullptr,
       json::array({{{"description", "x"}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json p = plan(c.characters, json::array({{{"mode", "DIALOGUE"}, {"role", c.role}}}));
    normalizeSpeakers(p, c.context);
    const json& take = p["shots"][0];
    if (c.expectedRole.is_null()) EXPECT_FALSE(take.contains("role"));
    else EXPECT_EQ(take["role"], c.expectedRole);
    EXPECT_EQ(p["characters"], c.expectedCharacters);
  }
}

TEST(SpeakerNormalisation, AVoiceOverNarratorIsCreatedOnceAndFoundByLaterTakes) {
  json p = plan(json::array({character("Ann")}), json::array({
                                                     {{"mode", "voice over"}, {"role", " Narrator\t"}},
                                                     {{"mode", "VOICE_OVER"}, {"role", "narrator"}},
                                                     {{"mode", "DIALOGUE"}, {"role", "Narrator"}},
                                                 }));
  normalizeSpeakers(p, noContext);
  EXPECT_EQ(p["characters"], json::array({character("Ann"), {{"name", "Narrator"},
                                                             {"description", "Off-screen narrator."},
                                                             {"voice", "Follow the original narration."}}}));
  for (const json& take : p["shots"]) EXPECT_EQ(take["role"], "Narrator");

  // A dialogue take never creates one.
  json dialogue = plan(json::array(), json::array({{{"mode", "DIALOGUE"}, {"role", "Narrator"}}}));
  normalizeSpeakers(dialogue, noContext);
  EXPECT_EQ(dialogue["characters"], json::array());
  EXPECT_EQ(dialogue["shots"][0]["role"], "Narrator");
}

TEST(SpeakerNormalisation, ContextCharactersKeepTheirOwnDescriptionAndGetDefaultsForBlanks) {
  const json context = {{"characters", json::array({{{"name", "Reed"}, {"description", ""}, {"voice", 4}},
                                                   {{"name", "Ivy"}, {"description", "Quiet."}, {"voice", ""}},
                                                   {{"name", "Twin"}}, {{"name", "twin"}}})}};
  json p = plan(json::array(), json::array({{{"mode", "DIALOGUE"}, {"role", "reed"}},
                                            {{"mode", "DIALOGUE"}, {"role", "IVY"}},
                                            {{"mode", "DIALOGUE"}, {"role", "Twin"}},
                                            {{"mode", "DIALOGUE"}, {"role", "Reed"}}}));
  normalizeSpeakers(p, context);
  EXPECT_EQ(p["characters"],
            json::array({{{"name", "Reed"}, {"description", "Preserve the established chapter identity."},
                          {"voice", "Follow the original performance."}},
                         {{"name", "Ivy"}, {"description", "Quiet."}, {"voice", "Follow the original performance."}}}));
  EXPECT_EQ(p["shots"][0]["role"], "Reed");
  EXPECT_EQ(p["shots"][1]["role"], "Ivy");
  EXPECT_EQ(p["shots"][2]["role"], "Twin");  // two context characters: ambiguous
  EXPECT_EQ(p["shots"][3]["role"], "Reed");  // found in the plan now, not copied twice
}

TEST(SpeakerNormalisation, PlansWithoutCharactersOrTakesAreLeftUntouched) {
  const std::vector<json> plans = {
      {{"shots", json::array({{{"mode", "voice over"}, {"role", "Narrator"}}})}},
      {{"characters", "none"}, {"shots", json::array({{{"mode", "voice over"}}})}},
      {{"characters", json::array({character("A"), 5})}, {"shots", json::array({{{"mode", "voice over"}}})}},
      {{"characters", json::array()}, {"shots", json::array({{{"mode", "voice over"}}, "take"})}},
      {{"characters", json::array()}},
  };
  for (const json& original : plans) {
    SCOPED_TRACE(original.dump());
    json p = original;
    normalizeSpeakers(p, noContext);
    EXPECT_EQ(p, original);
  }
}
