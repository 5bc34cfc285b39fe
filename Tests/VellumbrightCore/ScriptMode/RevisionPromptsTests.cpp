#include "VellumbrightCore/ScriptMode/RevisionPrompts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptRevisions.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"

namespace vb {
namespace {

using nlohmann::json;
namespace prompts = NativeScriptPrompts;

TEST(RevisionPrompts, TheFixedTextsHaveTheirLengths) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t characters;
  };
  const std::vector<Case> cases = {
      {"full revision", prompts::fullRevisionInstructions(), 1'588},
      {"prompt only", prompts::promptOnlyInstructions(), 1'952},
      {"rewrite rules", prompts::promptOnlyRewriteRules(), 2'025},
      {"script direction", prompts::scriptDirectionSentence(), 155},
      {"context note", prompts::contextNote(), 319},
      {"default directions", NativeRevisionRequest::defaultPromptDirections(), 210},
      {"links", prompts::linkInstructions(true, {}, {}), 470},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::Text::graphemeCount(c.text), c.characters);
    EXPECT_TRUE(platform::Text::isValidUTF8(c.text));
  }
}

TEST(RevisionPrompts, TypographicMarksAreTheRealCharacters) {
  EXPECT_NE(prompts::fullRevisionInstructions().find("Include each take\u2019s supplied referenceBindings"),
            std::string::npos);
  EXPECT_NE(prompts::promptOnlyRewriteRules().find("identify 2\u20134 specific changes"), std::string::npos);
  EXPECT_EQ(prompts::promptOnlyRewriteRules().find("2-4"), std::string::npos);
}

TEST(RevisionPrompts, TextsBeginAndEndWhereTheyJoin) {
  EXPECT_EQ(prompts::promptOnlyRewriteRules().rfind("\nFor EACH selected take", 0), 0u);
  std::size_t paragraphs = 0;
  for (char c : prompts::promptOnlyRewriteRules()) paragraphs += c == '\n';
  EXPECT_EQ(paragraphs, 4u);
  const std::string& lead = prompts::promptOnlyInstructions();
  EXPECT_NE(lead.find("for each selected take. HUMAN ANATOMY:"), std::string::npos);
  EXPECT_EQ(lead.substr(lead.size() - prompts::anatomy().size()), prompts::anatomy());
  EXPECT_EQ(prompts::scriptDirectionSentence().rfind(" When a take has scriptDirection", 0), 0u);
  EXPECT_EQ(prompts::scriptDirectionSentence().substr(prompts::scriptDirectionSentence().size() - 19),
            "It is never spoken.");
}

TEST(RevisionPrompts, LinkInstructionsNameTheRequiredSubjects) {
  struct Case {
    bool scan;
    std::vector<std::string> characters, objects;
    std::string expected;
  };
  const std::string links = prompts::linkInstructions(true, {}, {});
  const std::vector<Case> cases = {
      {false,
       {"Ann"},
       {"Sword"},
       " REQUIRED SUBJECTS: the author asked that every selected take reference Ann, Sword. Depict them in each "
       "revised take's scene and videoPrompt."},
      {false, {}, {}, ""},
      {true,
       {},
       {"Sword"},
       links + " REQUIRED SUBJECTS: the author asked that every selected take reference Sword. Depict them in each "
               "revised take's scene and videoPrompt, and include them in silentCharacters and objectNames (except a "
               "character who is the take's speaker)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(prompts::linkInstructions(c.scan, c.characters, c.objects), c.expected);
  }
  EXPECT_EQ(links.rfind(" LINKS: also return, for every take, silentCharacters", 0), 0u);
}

TEST(RevisionPrompts, PromptOnlyAnswersCarryExactlyThreeTexts) {
  const json schema = prompts::promptOnlySchema();
  EXPECT_EQ(schema["required"], json({"takes"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  const json& item = schema["properties"]["takes"]["items"];
  EXPECT_EQ(item["required"], json({"reason", "shotId", "videoPrompt"}));
  EXPECT_EQ(item["additionalProperties"], false);
  EXPECT_EQ(item["properties"]["videoPrompt"], json({{"type", "string"}}));
}

TEST(RevisionPrompts, LinkFieldsJoinEveryAnsweredTake) {
  const json schema = prompts::withLinkFields(prompts::promptOnlySchema(), {"Ann"}, {});
  const json& item = schema["properties"]["takes"]["items"];
  EXPECT_EQ(item["required"], json({"objectNames", "reason", "shotId", "silentCharacters", "videoPrompt"}));
  EXPECT_EQ(item["properties"]["silentCharacters"],
            json({{"type", "array"}, {"items", {{"type", "string"}, {"enum", {"Ann"}}}}}));
  EXPECT_EQ(item["properties"]["objectNames"], json({{"type", "array"}, {"items", {{"type", "string"}}}}));
  EXPECT_EQ(item["additionalProperties"], false);
  EXPECT_EQ(schema["required"], json({"takes"}));

  const json full = prompts::withLinkFields(prompts::revisionSchema(), {"Ann"}, {"Sword"});
  EXPECT_EQ(full["properties"]["takes"]["items"]["required"].size(), 10u);
  EXPECT_EQ(full["properties"]["takes"]["items"]["properties"]["objectNames"]["items"]["enum"], json({"Sword"}));
}

TEST(RevisionPrompts, SchemasWithoutTakeItemsComeBackUnchanged) {
  const std::vector<json> schemas = {
      {{"type", "object"}},
      {{"type", "object"}, {"properties", {{"takes", {{"type", "array"}}}}}},
      {{"type", "object"}, {"properties", {{"takes", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}},
      {{"type", "object"}, {"properties", "takes"}},
  };
  for (const json& schema : schemas) {
    SCOPED_TRACE(schema.dump());
    EXPECT_EQ(prompts::withLinkFields(schema, {"Ann"}, {"Sword"}), schema);
  }
}

}  // namespace
}  // namespace vb
