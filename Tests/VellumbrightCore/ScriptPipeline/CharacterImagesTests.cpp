#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/ScriptPipeline/CharacterImages.hpp"

using namespace vb;
using namespace vb::NativeScriptPlan;
using nlohmann::json;

namespace {

const json references = json::array({
    {{"id", "anna-1"}, {"kind", "character"}, {"name", "Anna"}},
    {{"id", "ben-1"}, {"kind", "character"}, {"name", "Ben"}},
    {{"id", "ben-2"}, {"kind", "character"}, {"name", " BEN"}},
    {{"id", "lamp"}, {"kind", "object"}, {"name", "Cy"}},
    {{"id", "cy-1"}, {"name", "Cy"}},
    {{"id", "look"}, {"kind", "style"}, {"name", "Anna"}},
    {{"kind", "character"}, {"name", "Dee"}},
});

json planOf(json take) { return {{"shots", json::array({std::move(take)})}}; }

}  // namespace

TEST(CharacterImages, BindingGivesADialogueTakeItsSpeakersOnlyPicture) {
  struct Case {
    const char* name;
    json take;
    json expected;
  };
  const std::vector<Case> cases = {
      {"speaker with one picture", {{"mode", "DIALOGUE"}, {"role", "anna "}, {"referenceIds", {"ben-1", "lamp"}}},
       json::array({"anna-1"})},
      {"voice-over", {{"mode", "VOICE_OVER"}, {"role", "Anna"}, {"referenceIds", {"anna-1"}}}, json::array()},
      {"two pictures share the speaker's name key", {{"mode", "DIALOGUE"}, {"role", "Ben"}}, json::array()},
      {"a picture without a kind is none", {{"mode", "DIALOGUE"}, {"role", "Cy"}}, json::array()},
      {"a picture without an id binds the empty id", {{"mode", "DIALOGUE"}, {"role", "Dee"}}, json::array({""})},
      {"no picture at all", {{"mode", "DIALOGUE"}, {"role", "Eve"}, {"referenceIds", {"anna-1"}}}, json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json plan = planOf(c.take);
    bindCharacterImages(plan, references);
    EXPECT_EQ(plan["shots"][0]["referenceIds"], c.expected);
  }
}

TEST(CharacterImages, RepairDropsWhatIsNoCharacterPicture) {
  struct Case {
    const char* name;
    json take;
    json expected;  // null: no "referenceIds"
  };
  const std::vector<Case> cases = {
      {"another character and an object: the speaker comes in",
       {{"mode", "DIALOGUE"}, {"role", "Anna"}, {"referenceIds", {"ben-1", "lamp"}}}, json::array({"ben-1", "anna-1"})},
      {"character pictures only stay, speaker or not",
       {{"mode", "DIALOGUE"}, {"role", "Anna"}, {"referenceIds", {"ben-2", "ben-2"}}}, json::array({"ben-2", "ben-2"})},
      {"a number is dropped", {{"mode", "VOICE_OVER"}, {"role", "Anna"}, {"referenceIds", {7, "ben-1"}}},
       json::array({"ben-1"})},
      {"the speaker is not added twice", {{"mode", "DIALOGUE"}, {"role", "Anna"}, {"referenceIds", {"anna-1", "look"}}},
       json::array({"anna-1"})},
      {"a style picture of a voice-over take goes", {{"mode", "VOICE_OVER"}, {"role", "Anna"}, {"referenceIds", {"look"}}},
       json::array()},
      {"a speaker without an id adds nothing", {{"mode", "DIALOGUE"}, {"role", "Dee"}, {"referenceIds", {"cy-1"}}},
       json::array()},
      {"no list stays without one", {{"mode", "DIALOGUE"}, {"role", "Anna"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json plan = planOf(c.take);
    repairCharacterImages(plan, references);
    if (c.expected.is_null()) EXPECT_FALSE(plan["shots"][0].contains("referenceIds"));
    else EXPECT_EQ(plan["shots"][0]["referenceIds"], c.expected);
  }
}

TEST(CharacterImages, PlansWithoutTakesStayAsTheyAre) {
  for (const json& original : {json({{"characters", json::array()}}), json({{"shots", json::array({1})}}), json(3)}) {
    json bound = original;
    bindCharacterImages(bound, references);
    EXPECT_EQ(bound, original);
    json repaired = original;
    repairCharacterImages(repaired, references);
    EXPECT_EQ(repaired, original);
  }
}
