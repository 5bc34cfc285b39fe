#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/ScriptPipeline/SceneLinks.hpp"

using namespace vb;
using namespace vb::NativeScriptPlan;
using nlohmann::json;

namespace {

std::optional<std::string> failure(const json& characters, const json& objects, const json& shots) {
  try {
    validateSceneLinks(characters, objects, shots);
    return std::nullopt;
  } catch (const NativeFailure& failure) {
    return failure.message;
  }
}

json objectsNamed(int count) {
  json list = json::array();
  for (int i = 0; i < count; ++i) list.push_back({{"name", "Thing " + std::to_string(i)}, {"description", ""}});
  return list;
}

}  // namespace

TEST(SceneLinks, ValidateSceneLinks) {
  const json cast = json::array({{{"name", "Mary Anne"}}, {{"name", "Tom"}}});
  const json lamp = json::array({{{"name", "Old Lamp"}, {"description", "brass"}}});
  struct Case {
    const char* name;
    json characters;
    json objects;
    json shots;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"valid links in any spelling of the key", cast, lamp,
       json::array({{{"silentCharacters", {"mary  anne", "TOM"}}, {"objectNames", {" old lamp"}}, {"mode", "VOICE_OVER"}},
                    json::object()}),
       std::nullopt},
      {"200 objects pass", cast, objectsNamed(200), json::array(), std::nullopt},
      {"201 objects", cast, objectsNamed(201), json::array(), "Provide up to 200 named objects with descriptions."},
      {"object without description", cast, json::array({{{"name", "Lamp"}}}), json::array(),
       "Provide up to 200 named objects with descriptions."},
      {"object with a blank name", cast, json::array({{{"name", " \t"}, {"description", ""}}}), json::array(),
       "Provide up to 200 named objects with descriptions."},
      {"object name of a line break passes the emptiness test", cast, json::array({{{"name", "\n"}, {"description", ""}}}),
       json::array(), std::nullopt},
      {"object name over 200 characters", cast, json::array({{{"name", std::string(201, 'x')}, {"description", ""}}}),
       json::array(), "Provide up to 200 named objects with descriptions."},
      {"object description over 4,000 characters", cast,
       json::array({{{"name", "Lamp"}, {"description", std::string(4001, 'x')}}}), json::array(),
       "Provide up to 200 named objects with descriptions."},
      {"object names differing in case and blanks", cast,
       json::array({{{"name", "Old Lamp"}, {"description", ""}}, {{"name", "old  lamp"}, {"description", ""}}}),
       json::array(), "Object names must be unique."},
      {"object named like a character", cast, json::array({{{"name", "TOM"}, {"description", ""}}}), json::array(),
       "Objects must be separate from characters."},
      {"link field that is not a list", cast, lamp, json::array({{{"objectNames", "Old Lamp"}, {"firstWord", 3}}}),
       "Take 1 (starting at transcript word 3): Invalid objectNames in scene links; expected a list of names."},
      {"unknown object names, labelled by number", cast, lamp,
       json::array({{{"number", 12}, {"firstWord", 40}, {"objectNames", {7}}}}),
       "Take 12 (starting at transcript word 40): Invalid objectNames in scene links; names missing from the object "
       "catalog: 7."},
      {"unknown characters quoted, at the second take", cast, lamp,
       json::array({json::object(), {{"silentCharacters", {"Tom", "Ann/e", "Old Lamp", nullptr}}}}),
       "Take 2: Invalid silentCharacters in scene links; names missing from the character catalog: \"Ann/e\", \"Old "
       "Lamp\", null."},
      {"duplicate names by key", cast, lamp, json::array({{{"silentCharacters", {"Tom", "tom "}}}}),
       "Take 1: Invalid silentCharacters in scene links; duplicate names."},
      {"silent characters checked before objects", cast, lamp,
       json::array({{{"objectNames", {"x"}}, {"silentCharacters", {"y"}}}}),
       "Take 1: Invalid silentCharacters in scene links; names missing from the character catalog: \"y\"."},
      {"dialogue speaker also silent", cast, lamp,
       json::array({{{"mode", "DIALOGUE"}, {"role", "Mary Anne"}, {"silentCharacters", {"mary anne"}}}}),
       "A speaking character cannot also be a silent appearance in the same take."},
      {"voice-over speaker may be silent", cast, lamp,
       json::array({{{"mode", "VOICE_OVER"}, {"role", "Mary Anne"}, {"silentCharacters", {"mary anne"}}}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.characters, c.objects, c.shots), c.failure);
  }
}

TEST(SceneLinks, NormalizeSceneLinks) {
  struct Case {
    const char* name;
    json plan;
    json context;
    json expected;
  };
  const json anna = {{"name", "Mary Anne"}, {"voice", "warm"}};
  const std::vector<Case> cases = {
      {"name key and compact key find the catalog name; repeats go",
       {{"characters", {anna}}, {"shots", {{{"silentCharacters", {"mary  anne", "MaryAnne", "Mary Anne", 5}}}}}},
       json::object(),
       {{"characters", {anna}}, {"shots", {{{"silentCharacters", {"Mary Anne", 5}}}}}}},
      {"dialogue speaker removed after normalising",
       {{"characters", {anna}},
        {"shots", {{{"mode", "DIALOGUE"}, {"role", "Mary Anne"}, {"silentCharacters", {"mary  anne", "MaryAnne"}}}}}},
       json::object(),
       {{"characters", {anna}},
        {"shots", {{{"mode", "DIALOGUE"}, {"role", "Mary Anne"}, {"silentCharacters", json::array()}}}}}},
      {"known cast member taken over with a default voice",
       {{"characters", json::array()}, {"shots", {{{"mode", "VOICE_OVER"}, {"silentCharacters", {"tom"}}}}}},
       {{"characters", {{{"name", "Tom"}}}}},
       {{"characters", {{{"name", "Tom"}, {"voice", "Follow the original performance."}}}},
        {"shots", {{{"mode", "VOICE_OVER"}, {"silentCharacters", {"Tom"}}}}}}},
      {"known cast member keeps its voice",
       {{"characters", json::array()}, {"shots", {{{"silentCharacters", {"T om"}}}}}},
       {{"characters", {{{"name", "Tom"}, {"voice", "low"}}}}},
       {{"characters", {{{"name", "Tom"}, {"voice", "low"}}}}, {"shots", {{{"silentCharacters", {"Tom"}}}}}}},
      {"known object added, objects key created",
       {{"characters", json::array()}, {"shots", {{{"objectNames", {"old lamp"}}}}}},
       {{"objects", {{{"name", "Old Lamp"}, {"description", "brass"}}}}},
       {{"characters", json::array()},
        {"objects", {{{"name", "Old Lamp"}, {"description", "brass"}}}},
        {"shots", {{{"objectNames", {"Old Lamp"}}}}}}},
      {"known character clashing with a plan object is not added",
       {{"characters", json::array()},
        {"objects", {{{"name", "Tom"}, {"description", ""}}}},
        {"shots", {{{"silentCharacters", {"tom"}}}}}},
       {{"characters", {{{"name", "Tom"}}}}},
       {{"characters", json::array()},
        {"objects", {{{"name", "Tom"}, {"description", ""}}}},
        {"shots", {{{"silentCharacters", {"tom"}}}}}}},
      {"compact key shared by two: stays as written",
       {{"characters", {{{"name", "Mary Anne"}}, {{"name", "Maryanne"}}}},
        {"shots", {{{"silentCharacters", {"MARYANNE", "Mar yanne"}}}}}},
       json::object(),
       {{"characters", {{{"name", "Mary Anne"}}, {{"name", "Maryanne"}}}},
        {"shots", {{{"silentCharacters", {"Maryanne", "Mar yanne"}}}}}}},
      {"a field that is not a list stays",
       {{"characters", json::array()}, {"shots", {{{"objectNames", "lamp"}}}}},
       json::object(),
       {{"characters", json::array()}, {"shots", {{{"objectNames", "lamp"}}}}}},
      {"no characters list: untouched",
       {{"shots", {{{"silentCharacters", {"tom"}}}}}},
       {{"characters", {{{"name", "Tom"}}}}},
       {{"shots", {{{"silentCharacters", {"tom"}}}}}}},
      {"a number among object names stays",
       {{"characters", json::array()}, {"objects", json::array()}, {"shots", {{{"objectNames", {7}}}}}},
       json::object(),
       {{"characters", json::array()}, {"objects", json::array()}, {"shots", {{{"objectNames", {7}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json plan = c.plan;
    normalizeSceneLinks(plan, c.context);
    EXPECT_EQ(plan, c.expected);
  }
}

TEST(SceneLinks, NormalisedPlanPassesTheCheck) {
  json plan = {{"characters", {{{"name", "Mary Anne"}}}},
               {"shots",
                {{{"mode", "DIALOGUE"}, {"role", "Mary Anne"}, {"silentCharacters", {"mary  anne", "tom"}}},
                 {{"mode", "VOICE_OVER"}, {"role", "Mary Anne"}, {"silentCharacters", {"TOM"}}, {"objectNames", {"lamp"}}}}}};
  const json context = {{"characters", {{{"name", "Tom"}}}}, {"objects", {{{"name", "Lamp"}, {"description", "x"}}}}};
  EXPECT_TRUE(failure(plan["characters"], json::array(), plan["shots"]));
  normalizeSceneLinks(plan, context);
  EXPECT_EQ(plan["shots"][0]["silentCharacters"], json::array({"Tom"}));
  EXPECT_EQ(plan["shots"][1]["objectNames"], json::array({"Lamp"}));
  EXPECT_EQ(failure(plan["characters"], plan["objects"], plan["shots"]), std::nullopt);
}
