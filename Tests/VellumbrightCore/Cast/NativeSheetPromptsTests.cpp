#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "VellumbrightCore/Cast/NativeCast.hpp"

using namespace vb;
using nlohmann::json;

namespace {

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> split;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) split.push_back(line);
  return split;
}

const std::string sixViews =
    "Create one six-view OBJECT REFERENCE SHEET, 3 columns by 2 rows, on a plain, flat light gray (#D9D9D9) "
    "background in EVERY panel (not white).";

class SheetPromptsTest : public test::CastLibraryTest {
 protected:
  void SetUp() override { library.media(chapter, "ada.png", test::encodedImage(".png")); }

  json chapterDocument() {
    return {{"bookId", "book-1"},
            {"text", "Ada met Mara."},
            {"style", "Ink."},
            {"characters",
             {{{"name", "Ada"}, {"description", "Tall."}},
              {{"name", "Mara"}, {"description", "Ada, older."}, {"basedOn", "Ada"}, {"likeness", "related"}},
              {{"name", "Bo"}, {"description", "Small."}}}},
            {"objects", {{{"name", "Sword"}, {"description", "Steel."}}, {{"name", "Lamp"}, {"description", "Brass."}}}},
            {"references",
             {{{"id", "ref-ada"}, {"kind", "character"}, {"name", "Ada"}, {"file", "ada.png"}},
              {{"id", "ref-lamp-1"}, {"kind", "object"}, {"name", "Lamp"}, {"file", "l1.png"}, {"prompt", "Old lamp."},
               {"model", "grok-imagine-image-2.0"}},
              {{"id", "ref-lamp-2"}, {"kind", "object"}, {"name", "lamp"}, {"file", "l2.png"}}}},
            {"shots", json::array()}};
  }
  NativeSheetPromptPreview preview(const std::string& kind, const std::string& name, bool pg13 = false,
                                   const std::string& notes = "") {
    return sheetPromptPreview(engine(), chapter, kind, name, notes, pg13, NativeSheetLayout::eightViews);
  }
};

TEST_F(SheetPromptsTest, PreviewNotesSayWhereThePromptComesFrom) {
  put(chapterDocument());
  struct Case {
    std::string kind;
    std::string name;
    std::string note;
    std::string promptStart;
  };
  const std::vector<Case> cases = {
      {"object", "sword", "What a render would send now (no sheet rendered by Vellumbright yet).", sixViews},
      {"object", "LAMP", "Used for the current object sheet (grok-imagine-image-2.0).", "Old lamp."},
      {"character", "Bo", "No sheet yet: gpt-6.1-sol writes the character direction from the chapter when you render.",
       ""},
      {"character", "Nobody", "No sheet yet: gpt-6.1-sol writes the character direction from the chapter when you render.",
       ""},
      {"character", " mara ", "No sheet yet: Ada\u2019s sheet is edited, and gpt-6.1-sol lists the changes when you render.",
       "EDIT THE FIRST SUPPLIED IMAGE. It is the character reference sheet of Ada. Return the SAME sheet edited to "
       "show  mara : keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.name);
    const NativeSheetPromptPreview shown = preview(c.kind, c.name);
    EXPECT_EQ(shown.note, c.note);
    EXPECT_FALSE(shown.direction);
    EXPECT_TRUE(startsWith(shown.prompt, c.promptStart)) << shown.prompt;
  }
  const std::string edit = preview("character", "Mara").prompt;
  EXPECT_NE(edit.find("Keep a clear likeness to the face in the sheet; change it only as the changes below ask."),
            std::string::npos);
  EXPECT_NE(edit.find("<changes written by gpt-6.1-sol when rendering>\n"), std::string::npos);
  EXPECT_NE(preview("character", "Bo").prompt.find("<direction written by gpt-6.1-sol when rendering>"),
            std::string::npos);
}

TEST_F(SheetPromptsTest, TheLatestSheetAloneCounts) {
  json document = chapterDocument();
  document["generatedSheets"] = {
      {{"name", "Bo"}, {"prompt", "Old prompt."}, {"direction", "Old."}, {"model", "gpt-image-2.5-flare"}}};
  put(document);
  EXPECT_EQ(preview("character", "Bo"),
            (NativeSheetPromptPreview{"Old prompt.", "Old.",
                                      "Used for the latest sheet (gpt-image-2.5-flare). A new render writes new direction."}));
  document["generatedSheets"].push_back({{"name", "Bo"}, {"model", "gpt-image-2.5-flare"}});
  put(document);
  EXPECT_EQ(preview("character", "Bo").note,
            "No sheet yet: gpt-6.1-sol writes the character direction from the chapter when you render.");
}

TEST_F(SheetPromptsTest, ObjectPromptsCarryHintsAndPG13) {
  put(chapterDocument());
  const std::string plain = preview("object", "Sword").prompt;
  EXPECT_TRUE(endsWith(plain, "Object: Sword. Steel.. Visual treatment: Ink.. Style images guide materials and rendering "
                              "technique only; the light gray background and six-view layout override conflicting style "
                              "directions. "));
  EXPECT_TRUE(endsWith(preview("object", "Sword", true).prompt, "PG-13: non-graphic, nonsexual depiction."));
  EXPECT_EQ(preview("object", "Sword", false, " \n ").prompt, plain);
  EXPECT_EQ(preview("object", "Sword", false, "  Rusty.\n").prompt,
            "APPEARANCE HINTS FOR THIS RENDER:\nRusty.\nUse these hints to update the object's appearance over "
            "conflicting description defaults. Keep the required six-view sheet, light gray backgrounds and PG-13 "
            "rules when enabled.\n\n" +
                plain);
}

TEST_F(SheetPromptsTest, ExportsAnObjectsPrompt) {
  put(chapterDocument());
  const std::string exported = sheetPromptExport(engine(), chapter, "object", "Sword", NativeSheetRequest{});

  const std::vector<std::string> expected = {
      "Vellumbright render prompt export",
      "Object: Sword",
      "Book:  \u00B7 Chapter: ",
      "Exported: 2027-01-15T08:00:00Z",
      "Image model: gpt-image-2.5-flare \u00B7 quality low \u00B7 fallback grok-imagine-image-2.0 (high)",
      "PG-13: off",
      "",
      "Images sent with the prompt (style references, in order):",
      "None (character sheets need at least one chapter style image).",
  };
  const auto split = lines(exported);
  ASSERT_GE(split.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(split.begin(), split.begin() + 9), expected);
  const std::size_t sections = exported.find("\n=== IMAGE PROMPT ===\n");
  ASSERT_NE(sections, std::string::npos);
  EXPECT_TRUE(startsWith(exported.substr(sections), "\n=== IMAGE PROMPT ===\n" + sixViews));

  NativeSheetRequest pg13;
  pg13.pg13 = true;
  pg13.fallbackModel = "";
  const std::string adapted = sheetPromptExport(engine(), chapter, "object", "Sword", pg13);
  EXPECT_TRUE(endsWith(adapted, "PG-13: non-graphic, nonsexual depiction.\n"));
  EXPECT_NE(adapted.find("\nImage model: gpt-image-2.5-flare \u00B7 quality low\nPG-13: on (the prompt may be adapted by "
                         "the PG-13 model before rendering)\n"),
            std::string::npos);
}

TEST_F(SheetPromptsTest, ExportsACharactersTwoSteps) {
  json document = chapterDocument();
  document["references"].push_back({{"id", "style-1"}, {"kind", "style"}, {"name", "Dusk"}, {"file", "style.png"},
                                    {"description", "Warm light."}});
  document["references"].push_back({{"id", "style-2"}, {"kind", "style"}, {"name", "Night"}, {"file", "night.png"}});
  document["generatedSheets"] = {{{"name", "Ada"},
                                  {"prompt", "Ada's prompt."},
                                  {"direction", "Tall woman."},
                                  {"planner", "gpt-6.1-sol"},
                                  {"createdAt", "2026-12-01T10:00:00Z"},
                                  {"model", "gpt-image-2.5-flare"}}};
  put(document);

  const std::string bo = sheetPromptExport(engine(), chapter, "character", "Bo", NativeSheetRequest{});
  EXPECT_NE(bo.find("\n- Dusk: Warm light.\n- Night\n"), std::string::npos);
  EXPECT_NE(bo.find("=== STEP 1: GPT-6.1-SOL INSTRUCTIONS ==="), std::string::npos);
  EXPECT_NE(bo.find("\"chapterText\": \"(the full chapter text, 13 characters, is sent here)\""), std::string::npos);
  EXPECT_EQ(bo.find("Ada met Mara."), std::string::npos) << "the chapter text stays out";
  EXPECT_NE(bo.find("<direction written by gpt-6.1-sol in step 1>"), std::string::npos);

  const std::string ada = sheetPromptExport(engine(), chapter, "character", "Ada", NativeSheetRequest{});
  EXPECT_TRUE(endsWith(ada, "\nThe prompt used for Ada's latest sheet (2026-12-01T10:00:00Z, gpt-image-2.5-flare). "
                            "Rendering again writes new direction, so the next prompt will differ in the CHARACTER "
                            "IDENTITY section.\n\n=== DIRECTION WRITTEN BY GPT-6.1-SOL ===\nTall woman.\n\n=== IMAGE "
                            "PROMPT ===\nAda's prompt.\n"));

  for (const std::string& name : {std::string("ada"), std::string("Nobody")}) {
    SCOPED_TRACE(name);
    try {
      sheetPromptExport(engine(), chapter, "character", name, NativeSheetRequest{});
      ADD_FAILURE() << "exported";
    } catch (const NativeFailure& error) {
      EXPECT_EQ(error.message, name + " is no longer in this chapter.");
    }
  }
}

}  // namespace
