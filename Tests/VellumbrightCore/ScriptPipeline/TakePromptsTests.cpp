#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ScopedLocale.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"

using namespace vb;
using namespace vb::NativeScriptPlan;
using nlohmann::json;

namespace {

// A small render planner: a render sends the take's character sheets, and binding puts one
// line per picture over the prompt. It records what it was asked.
struct ScopedPlanner {
  NativeRenderPlanner::Planner previous;
  std::vector<NativeRenderItem> items;
  std::vector<NativeRenderOptions> options;
  std::vector<bool> previews;
  int binds = 0;
  std::optional<std::string> refusal;

  ScopedPlanner() {
    previous = NativeRenderPlanner::install(
        {[this](const Document& chapter, const Document& take, const NativeRenderItem& item,
                const NativeRenderOptions& opts, bool preview) {
           items.push_back(item);
           options.push_back(opts);
           previews.push_back(preview);
           if (refusal) throw NativeFailure(*refusal);
           NativeRenderPlanner::ReferencePlan plan;
           for (const json& reference : chapter.value("references", json::array()))
             for (const json& id : take.value("referenceIds", json::array()))
               if (reference.value("id", "") == id && reference.value("kind", "") == "character")
                 plan.refs.push_back(reference);
           return plan;
         },
         [this](const Document& chapter, const Document& take, const std::string& prompt, const NativeRenderItem& item,
                const NativeRenderOptions& opts) {
           ++binds;
           std::string lines;
           const auto refs = NativeRenderPlanner::referencePlan(chapter, take, item, opts, true).refs;
           for (std::size_t i = 0; i < refs.size(); ++i)
             lines += "<Picture " + std::to_string(i + 1) + "> is " + refs[i].value("name", "") + "\n";
           return lines + prompt;
         }});
  }
  ~ScopedPlanner() { NativeRenderPlanner::install(previous); }
};

json narration() {
  return {{"id", "t7"},         {"number", 7},          {"mode", "VOICE_OVER"}, {"role", "Narrator"},
          {"start", 1.25},      {"end", 5.5},           {"voiceDirection", "Calm"}, {"visual", "A pier at dusk."},
          {"style", "Muted"},   {"continuity", "Same coat."}};
}

const json chapter = {
    {"references",
     {{{"id", "c1"}, {"kind", "character"}, {"name", "Anna"}, {"description", "Tall."}, {"originalName", "anna.png"}},
      {{"id", "c2"}, {"kind", "character"}, {"name", "Bo"}, {"description", "Short."}},
      {{"id", "s1"}, {"kind", "style"}, {"name", "Noir"}},
      {{"id", "o1"}, {"kind", "object"}, {"name", "Lamp"}},
      {{"id", "c1"}, {"kind", "character"}, {"name", "Anna twin"}, {"description", "Same id."}}}}};

}  // namespace

TEST(TakePrompts, DefaultPromptOfANarratedTake) {
  ScopedLocale german("de_DE.UTF-8");
  const std::string prompt = scriptPrompt(json::object(), narration());
  const std::string expected =
      "Final edit duration: 4.250000 seconds. If the renderer requires a longer minimum duration, extend the visual "
      "hold only and trim to this duration; never stretch the audio.\n\n"
      "No character reference sheets attached. Character identity needs visual review.\n\n"
      "SILENT PICTURE RENDER. Do not attach narration audio to the video generator. Generate no speech, lip-sync, "
      "audible reactions or additional audio. All visible people remain silent; conceal or frame out mouths. In "
      "editing, place take-007.wav at local 00:00. The entire voice belongs to Narrator as off-screen narration. "
      "Performance: Calm.\n\n" +
      NativeScriptPrompts::anatomy() +
      "\n\n"
      "PICTURE BINDINGS: None. Use these exact numbered images for the named characters.\n\n"
      "A pier at dusk.\n\n"
      "STYLE: Muted\nProject direction: Cinematic realism, 16:9, 24 fps.\n\n"
      "CONTINUITY: Same coat.\nPreserve identity, costume, props, eyelines and spatial continuity from supplied "
      "sheets. Use each character sheet only for its named person. Render one continuous cinematic scene, not a "
      "reference sheet, collage or turnaround. No titles or subtitles.";
  EXPECT_EQ(prompt, expected);
}

TEST(TakePrompts, PicturesAreNumberedCharactersFirst) {
  json take = narration();
  take["referenceIds"] = {"c2", "o1", "s1", "missing", "c1"};
  take["styleReferenceIds"] = {"s1"};
  const std::string prompt = scriptPrompt(chapter, take);
  EXPECT_NE(prompt.find("\n\n<Picture 1> is the character-sheet reference for Bo. Short. []\n<Picture 2> is the "
                        "character-sheet reference for Anna. Tall. [anna.png]\n\n<Picture 3> is a visual style reference "
                        "only: Noir. Match its lighting, palette, materials and image treatment; do not copy its subject "
                        "identity.\n\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("PICTURE BINDINGS: Bo = <Picture 1>; Anna = <Picture 2>. Use these"), std::string::npos);
  EXPECT_NE(prompt.find("Project direction: Follow the supplied chapter style references for the look and feel of every "
                        "take.\n\nCONTINUITY"),
            std::string::npos);
  EXPECT_EQ(prompt.find("No character reference sheets"), std::string::npos);
}

TEST(TakePrompts, SilentCharactersGetNoPicture) {
  json take = narration();
  take["referenceIds"] = {"c1", "c2", "c2"};
  take["silentCharacters"] = {"  \uFF21nna ", "ANNA   TWIN"};  // a full-width A folds to A
  take["styleReferenceIds"] = json::array();
  const std::string prompt = scriptPrompt(chapter, take);
  EXPECT_NE(prompt.find("<Picture 1> is the character-sheet reference for Bo. Short. []\n<Picture 2> is the "
                        "character-sheet reference for Bo."),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("Anna"), std::string::npos);
  EXPECT_EQ(prompt.find("style reference only"), std::string::npos);
}

TEST(TakePrompts, SameIdPassesOverAnExcludedEntry) {
  json take = narration();
  take["referenceIds"] = {"c1"};
  take["silentCharacters"] = {"anna"};
  EXPECT_NE(scriptPrompt(chapter, take).find("<Picture 1> is the character-sheet reference for Anna twin. Same id. []"),
            std::string::npos);
}

TEST(TakePrompts, OwnPromptAndFallbacks) {
  json take = narration();
  take["videoPrompt"] = "";
  EXPECT_EQ(scriptPrompt(chapter, take), "");
  take["videoPrompt"] = " mine ";
  EXPECT_EQ(scriptPrompt(chapter, take), " mine ");
  take["videoPrompt"] = nullptr;
  EXPECT_TRUE(scriptPrompt(chapter, take).starts_with("Final edit duration: 4.250000 seconds."));

  // No times, no number, no mode: a silent picture of take-000 lasting zero seconds.
  const std::string bare = scriptPrompt({{"style", "Watercolour"}}, json::object());
  EXPECT_TRUE(bare.starts_with("Final edit duration: 0.000000 seconds."));
  EXPECT_NE(bare.find("place take-000.wav at local 00:00. The entire voice belongs to  as off-screen narration. "
                      "Performance: ."),
            std::string::npos);
  EXPECT_NE(bare.find("\n\nSTYLE: \nProject direction: Watercolour\n\nCONTINUITY: \n"), std::string::npos);
  EXPECT_NE(scriptPrompt({}, {{"number", 1234}}).find("take-1234.wav"), std::string::npos);
}

TEST(TakePrompts, DialogueTakeCarriesAudioLineAndDialogueBlock) {
  json take = narration();
  take["mode"] = "DIALOGUE";
  take["role"] = "Anna";
  take["text"] = " Go/stay ";
  const std::string prompt = scriptPrompt(json::object(), take);
  EXPECT_NE(prompt.find("Attach only take-007.wav. The entire supplied audio belongs to Anna. Synchronize the sole "
                        "speaker's visible lips to the original recording, preserving exact timing, pauses and "
                        "performance. Voice direction: Calm. Do not invent, repeat or paraphrase speech. No narrator, "
                        "second voice, reaction dialogue or other visible speaking mouth. Keep the speaker on camera "
                        "throughout; do not cut to listeners.\n\nHUMAN ANATOMY:"),
            std::string::npos);
  EXPECT_NE(prompt.find("photorealism.\n\n" + NativeRenderPlanner::dialoguePrompt(take) + "\n\nPICTURE BINDINGS: None."),
            std::string::npos);
  EXPECT_EQ(prompt.find("SILENT PICTURE"), std::string::npos);
}

TEST(TakePrompts, BindPromptChecksLength) {
  const std::string limit = "Provide a video prompt up to 40,000 characters.";
  std::string accents;  // 40,000 characters of two code points each
  for (int i = 0; i < 40000; ++i) accents += "e\u0301";
  struct Case {
    std::string prompt;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(40000, 'a'), true}, {std::string(40001, 'a'), false}, {" \n", false},
      {"", false},                     {accents, true},                   {accents + "e", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt.size());
    try {
      EXPECT_EQ(bindPrompt(json::object(), narration(), c.prompt, false), c.prompt);
      EXPECT_TRUE(c.accepted);
    } catch (const NativeFailure& failure) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(failure.message, limit);
    }
  }
}

TEST(TakePrompts, BindingAsksThePlannerWithThePreviewRequest) {
  ScopedPlanner planner;
  const std::string prompt = "  Keep\n\nthis as is  \n";
  EXPECT_EQ(bindPrompt(chapter, narration(), prompt, false), prompt);
  EXPECT_EQ(planner.binds, 0);
  ASSERT_EQ(planner.items.size(), 1u);
  EXPECT_EQ(planner.items[0], NativeRenderItem("t7"));
  EXPECT_EQ(planner.options[0], NativeRenderOptions());
  EXPECT_TRUE(planner.previews[0]);

  json take = narration();
  take["referenceIds"] = {"c2"};
  EXPECT_EQ(referenceRefs(chapter, take).size(), 1u);
  EXPECT_EQ(bindPrompt(chapter, take, "Bo waits.", false), "<Picture 1> is Bo\nBo waits.");
  EXPECT_EQ(bindPrompt(chapter, narration(), "Alone.", true), "Alone.");
  EXPECT_EQ(planner.binds, 2);

  planner.refusal = "Choose valid chapter style images.";
  EXPECT_TRUE(referenceRefs(chapter, take).empty());
  EXPECT_EQ(bindPrompt(chapter, take, "Bo waits.", false), "Bo waits.");
  try {
    bindPrompt(chapter, take, "Bo waits.", true);
    ADD_FAILURE() << "bound";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message, "Choose valid chapter style images.");
  }
}

TEST(TakePrompts, WithoutAStandInTheRenderPlannerBinds) {
  // The chapter's sheets have no picture files, so a render would send nothing.
  EXPECT_TRUE(referenceRefs(chapter, narration()).empty());
  EXPECT_EQ(bindPrompt(chapter, narration(), "As is.", false), "As is.");
  EXPECT_EQ(bindPrompt(chapter, narration(), "As is.", true), "As is.");

  json pictured = chapter;
  pictured["references"][1]["file"] = "bo.png";
  json take = narration();
  take["referenceIds"] = {"c2"};
  EXPECT_EQ(referenceRefs(pictured, take).size(), 1u);
  EXPECT_EQ(bindPrompt(pictured, take, "Bo waits.", false),
            "<Picture 1> is the character sheet for Bo. Preserve this identity and costume.\n\nBo waits.");
}

TEST(TakePrompts, RefreshedPromptRebuildsWithLinkedSubjects) {
  ScopedPlanner planner;
  json take = narration();
  take["videoPrompt"] = "custom";
  take["referenceIds"] = {"c2"};
  json linked = chapter;
  linked["characters"] = {{{"name", "Bo"}, {"description", "Short and quick."}}};
  take["silentCharacters"] = {"Bo"};
  take["scriptDirection"] = "Bo hesitates.";
  const std::string refreshed = refreshedPrompt(linked, take);
  const std::string subjects = NativeKeyframes::sceneDescription(linked, take, true);
  EXPECT_NE(subjects.find("Short and quick."), std::string::npos) << subjects;
  json copy = take;
  copy.erase("videoPrompt");
  EXPECT_EQ(refreshed, "<Picture 1> is Bo\n" + scriptPrompt(linked, copy) + "\n\nLINKED SCENE SUBJECTS:\n" + subjects);
  EXPECT_EQ(planner.binds, 1);
  EXPECT_EQ(removeLinkedSceneSubjects(refreshed), "<Picture 1> is Bo\n" + scriptPrompt(linked, copy));
}

TEST(TakePrompts, RemoveLinkedSceneSubjects) {
  struct Case {
    std::string prompt;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"Intro\n\nLINKED SCENE SUBJECTS:\nAnna: tall\nBo, short\nSTYLE: Muted\nLast", "Intro\n\nSTYLE: Muted\nLast"},
      {"Intro\nLINKED SCENE SUBJECTS:  \r\nAnna\nmore\n", "Intro"},
      {"  No section here \n", "No section here"},
      {"LINKED SCENE SUBJECTS:\nx\n  CONTINUITY: y", "CONTINUITY: y"},
      {"A\n\tLINKED SCENE SUBJECTS:\nx\nNotAHeading: y\nZ", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(removeLinkedSceneSubjects(c.prompt), c.result);
  }
}
