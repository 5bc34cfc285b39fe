#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VellumbrightCore/ScriptPipeline/CharacterEvidence.hpp"

using namespace vb::NativeScriptPlan;

TEST(CharacterEvidence, KeepsTheStoryAndDropsRenderingMetadata) {
  struct Case {
    const char* name;
    std::optional<std::string> prompt;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, ""},
      {"plain text is trimmed", "\n  Ann waits.  \n", "Ann waits."},
      {"linked subjects up to the next heading",
       "Ann waits.\nLINKED SCENE SUBJECTS:\nBen: a tall man.\nCy is near.\nCAMERA MOVE: slow push.",
       "Ann waits.\nCAMERA MOVE: slow push."},
      {"linked subjects to the end", "Ann waits.\r\nLINKED SCENE SUBJECTS: \r\nBen: tall.\nMore.", "Ann waits."},
      {"picture declarations of every form",
       "<Picture 1> is the PRIMARY SHOT AND BACKGROUND.\n"
       "[Image 2] is the character sheet for Ann.\n"
       "Image 3 is the character-sheet reference for Ben.\n"
       "<picture 4> IS THE OBJECT SHEET FOR the lamp.\n"
       "Image 5 is a visual style reference only: watercolour.\n"
       "<Picture 6> is a style reference: ink.\n"
       "Ann waits by the lamp.\n"
       "Picture bindings: 1, 2, 3",
       "Ann waits by the lamp."},
      {"other lines about pictures stay", "<Picture 1> is where Ann waits.", "<Picture 1> is where Ann waits."},
      {"blank lines shortened", "One.\n\n\n\nTwo.", "One.\n\nTwo."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(characterEvidencePrompt(c.prompt), c.expected);
  }
}
