/*
 * Checks how a chapter, one of its takes and a render request turn into the prompt and the ordered
 * reference pictures of a keyframe. Small builders in the unnamed namespace supply the same valid
 * chapter, take and request, and the tests change local copies, so no state passes between them.
 * The first tests run the whole plan and compare prompt text and picture order. Later ones call
 * the steps directly: stage links, subject selection, cast change, scene description, single
 * references and request validation. Most prompt checks compare exact wording, so a change to the
 * text or to the picture numbering has to be made here as well.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"

using namespace vb;
using nlohmann::json;

namespace {

// Written out by hand so that the expected prompt does not borrow its wording from the code being
// tested. It has no line break at either end; the expectations add their own.
const std::string anatomy =
    "HUMAN ANATOMY: Within the chosen visual style, depict coherent human proportions and anatomically plausible "
    "movement. Keep two arms and two legs per person, correctly attached joints, natural wrist and elbow bends, "
    "correctly oriented left and right hands, and five distinct fingers including a correctly placed thumb when "
    "visible. Maintain believable grips, contact, balance and occlusion throughout the shot. No extra, missing, fused "
    "or twisted limbs or fingers. Preserve stylization; do not force photorealism.";

// Opens the scene description, so it is shared by the whole-prompt test and the sceneDescription
// test. Like the anatomy text it ends without a line break.
const std::string castIntro =
    "Character descriptions provide static identity, appearance, personality and enduring motivation only. They are "
    "not instructions to repeat actions. If a supplied description contains plot events, gestures or speech "
    "assignments, do not stage those from the description. Derive this take's actions and dialogue from its book "
    "passage and scene directions; motivation alone must not invent an action.";

// Anna speaks, Ben is silent and Lamp is the key object. referenceIds lists just r-anna, yet plans
// made from this take also contain the lamp picture, so an object named in objectNames does not
// need its id there.
json take() {
  return {{"id", "t1"},
          {"sceneId", "scene-1"},
          {"visual", "Anna lights the lamp."},
          {"style", "Warm"},
          {"continuity", "Night"},
          {"mode", "DIALOGUE"},
          {"role", "Anna"},
          {"silentCharacters", {"Ben"}},
          {"objectNames", {"Lamp"}},
          {"referenceIds", {"r-anna"}},
          {"scriptDirection", "She whispers."}};
}

// Ben and Chair are described but have no picture, which the legend and selection tests rely on.
// No reference states a mime, so it has to come from the file name. The brace depth matters: with
// one level fewer around the single scene, the JSON library would read its two pairs as an object
// and scenes would no longer be a list.
json chapter() {
  return {{"style", "Ink wash"},
          {"characters", {{{"name", "Anna"}, {"description", "a tall pilot"}}, {{"name", "Ben"}, {"description", "her brother"}}}},
          {"objects", {{{"name", "Lamp"}, {"description", "brass lamp"}}, {{"name", "Chair"}, {"description", "oak"}}}},
          {"references",
           {{{"id", "r-anna"}, {"kind", "character"}, {"name", "Anna"}, {"file", "anna.png"}},
            {{"id", "r-lamp"}, {"kind", "object"}, {"name", "Lamp"}, {"file", "lamp.jpg"}},
            {{"id", "r-style"}, {"kind", "style"}, {"name", "Noir"}, {"file", "noir.webp"}}}},
          {"scenes", {{{"id", "scene-1"}, {"setting", "A lighthouse at night"}}}},
          {"shots", {take()}}};
}

// A request that passes validate unchanged, with empty notes and the default start slot. Tests set
// the fields they need on their own copy.
NativeKeyframeRequest request() {
  return NativeKeyframeRequest("t1", "gpt-image-2.5-flare", "high", "", "low", false, "gpt-6.1-sol", "", std::nullopt,
                               std::nullopt);
}

// Stands in for the supporting and opening pictures, which callers hand to plan separately from
// the chapter's references. Fields other than these three keep their defaults.
NativeKeyframes::Reference picture(const std::string& kind, const std::string& name) {
  NativeKeyframes::Reference r;
  r.kind = kind;
  r.name = name;
  r.mime = "image/png";
  return r;
}

// Joins kind and name, as in "object:Lamp", and keeps the order, so one comparison covers both
// which pictures were chosen and how they are ranked.
std::vector<std::string> names(const std::vector<NativeKeyframes::Reference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.kind + ":" + r.name);
  return out;
}

}  // namespace

// Pins the full default prompt once; the other tests look for the parts that differ from it.
TEST(NativeKeyframePlan, PlainRequestGivesTheWholePrompt) {
  // The text is plain ASCII, so 512 bytes are 512 characters. A slip in the hand-written copy that
  // changes its length fails here, before the long comparison below.
  ASSERT_EQ(anatomy.size(), 512u);
  // Picture numbers follow the order of the references: Anna 1, Lamp 2, Noir 3. The style line
  // joins the take's "Warm" with the chapter's "Ink wash". The empty line before it is where the
  // selection text ends when subjects are chosen, as ChosenSubjects shows.
  const std::string expected =
      anatomy +
      "\n\nGenerate ONE opening cinematic keyframe for this take, 16:9 composition within a landscape image. Not a "
      "character sheet, grid or collage. Frame the start of the action so it can animate naturally.\n"
      "Input image 1: identity and costume reference for Anna; depict this same character.\n"
      "Input image 2: OBJECT SHEET for Lamp: use the different angles to understand one object's shape and materials, "
      "then depict it once in the scene from the appropriate perspective. Do not copy the sheet layout or white "
      "background.\n"
      "Input image 3: STYLE ONLY: Noir; use lighting, palette and materials, not its subject identity.\n"
      "Shot: Anna lights the lamp.\n" +
      castIntro +
      "\nSilent on-screen characters (do not speak): Ben: her brother.\nKey objects: Lamp: brass lamp.\n"
      "Script direction (never spoken or written in the picture): She whispers.\n"
      "\n"
      "Style: Warm. Ink wash\n"
      "Continuity: Night\n"
      "Keep Anna's speaking face and mouth clear for lip-sync.\n"
      "No overlay text, subtitles, watermarks or invented logos. Preserve the exact design and specified lettering of "
      "linked signs, sigils and emblems within the scene.\n";
  const auto plan = NativeKeyframes::plan(chapter(), take(), request());
  EXPECT_EQ(plan.prompt, expected);
  EXPECT_EQ(plan.shot, take()) << "without chosen subjects the take stands";
  ASSERT_EQ(plan.refs.size(), 3u);
  EXPECT_EQ(plan.refs[1].mime, "image/jpeg") << "a reference without mime takes its file's";
  EXPECT_EQ(plan.refs[0].id, "r-anna");
  EXPECT_EQ(plan.refs[0].file, "anna.png");
  EXPECT_FALSE(plan.refs[0].bytes);

  // The style picture joins without being listed in the take, so the request needs its own way to
  // leave it out. Without Noir, Anna and Lamp remain.
  auto excluded = request();
  excluded.excludedStyleIDs = {"r-style"};
  EXPECT_EQ(NativeKeyframes::plan(chapter(), take(), excluded).refs.size(), 2u);

  // A prompt of the user's own is passed on exactly, outer blanks included, while the pictures are
  // still chosen as for the default prompt.
  auto own = request();
  own.prompt = "  my own prompt ";
  const auto ownPlan = NativeKeyframes::plan(chapter(), take(), own);
  EXPECT_EQ(ownPlan.prompt, "  my own prompt ");
  EXPECT_EQ(names(ownPlan.refs), names(plan.refs));

  // Notes made up of blanks and line breaks count as no notes. Even with directionLed set, plan
  // falls back to the default prompt; refusing that combination is the task of validate.
  auto blank = request();
  blank.notes = "   \n ";
  blank.directionLed = true;
  EXPECT_EQ(NativeKeyframes::plan(chapter(), take(), blank).prompt, expected) << "blank notes lead nothing";
  blank.directionLed = false;
  EXPECT_EQ(NativeKeyframes::plan(chapter(), take(), blank).prompt, expected) << "blank notes give no direction header";
}

// Ten chapter references plus an opening and a supporting picture make twelve candidates for nine
// places. The opening frame ranks first, then four characters, three objects and one style, which
// makes nine; style2, style3 and the supporting picture fall away.
TEST(NativeKeyframePlan, TwelveReferencesKeepNineByPriority) {
  json c = chapter();
  json t = take();
  // Emptying the three lists removes Anna, Ben and Lamp, so that the pictures added below are the
  // sole chapter candidates.
  t["referenceIds"] = json::array();
  t["silentCharacters"] = json::array();
  t["objectNames"] = json::array();
  t["mode"] = "NARRATION";
  c["references"] = json::array();
  // Styles are added first although they rank last among these kinds, so a result in plain chapter
  // order would fail.
  for (const std::string kind : {"style", "character", "object"}) {
    for (int i = 1; i <= 3; ++i) {
      const std::string id = kind + std::to_string(i);
      c["references"].push_back({{"id", id}, {"kind", kind}, {"name", id}, {"file", id + ".png"}});
      // Characters and objects are linked to the take by id. Styles are left unlinked because they
      // join anyway.
      if (kind != "style") t["referenceIds"].push_back(id);
    }
  }
  // Added after the objects, yet expected before them: kind decides first, and the chapter's order
  // counts within a kind.
  c["references"].push_back({{"id", "character4"}, {"kind", "character"}, {"name", "character4"}, {"file", "c4.png"}});
  t["referenceIds"].push_back("character4");
  const auto plan = NativeKeyframes::plan(c, t, request(), picture("supporting", "Support"), picture("opening", "Opening frame"));
  EXPECT_EQ(names(plan.refs),
            (std::vector<std::string>{"opening:Opening frame", "character:character1", "character:character2",
                                      "character:character3", "character:character4", "object:object1",
                                      "object:object2", "object:object3", "style:style1"}));
  // The numbered lines have to describe the shortened list. A tenth line would speak of a picture
  // that is not sent.
  EXPECT_NE(plan.prompt.find("Input image 9: STYLE ONLY: style1;"), std::string::npos);
  EXPECT_EQ(plan.prompt.find("Input image 10"), std::string::npos);

  // The cap depends on the model. Here the ten chapter references are cut to five.
  auto grok = request();
  grok.model = "grok-imagine-image-2.0";
  EXPECT_EQ(NativeKeyframes::plan(c, t, grok, std::nullopt, std::nullopt).refs.size(), 5u);
}

// Follows a closing keyframe through its three variants: a filled legend, an empty one and none at
// all. The same supporting picture is described as a stage layout in the first two and as an
// ordinary supporting image in the last.
TEST(NativeKeyframePlan, ClosingFrameOpeningReferenceAndStageLegend) {
  auto closing = request();
  closing.slot = NativeKeyframeSlot::end;
  // A std::map sorts by key, so Anna comes before Ben in the prompt although Ben is written first
  // here.
  closing.stageLegend = std::map<std::string, std::string>{{"Ben", "blue"}, {"Anna", "red"}};
  json c = chapter();
  // Index 2 is the style as long as chapter() lists it third.
  c["references"].erase(2);  // no style: opening, Anna, Lamp, supporting
  // The supporting picture comes before the opening one in the argument list, but the resulting
  // order is the reverse: opening first, supporting last.
  const auto plan = NativeKeyframes::plan(c, take(), closing, picture("supporting", "Stage"), picture("opening", "Opening frame"));
  ASSERT_EQ(names(plan.refs), (std::vector<std::string>{"opening:Opening frame", "character:Anna", "object:Lamp", "supporting:Stage"}));
  // The closing keyframe has to carry on from the opening picture, so this line tells the model
  // what to keep and what may have moved on. It is expected right after the closing-frame
  // introduction.
  const std::string inputs =
      "Input image 1: OPENING FRAME of this take: the video starts on this picture. Keep its setting, lighting, camera "
      "position, characters, costumes and objects consistent, and show where the action has arrived by the end of the "
      "take.\n";
  EXPECT_NE(plan.prompt.find("so the video can animate from the opening frame to this one.\n" + inputs), std::string::npos)
      << plan.prompt;
  EXPECT_NE(plan.prompt.find("Input image 4: STAGE LAYOUT, the baseline for this keyframe: a low-fidelity 3D blocking "
                             "of the end of this take from Vellumbright Stage."),
            std::string::npos);
  // Numbers come from positions in the reference list: Anna is second, so Input image 2, and the
  // stage layout fourth, so Input image 4. Ben has no picture and is therefore sent back to his
  // description.
  const std::string legend =
      "Figures in the stage layout (Input image 4), linked to their pictures:\n"
      "- The figure coloured red is Anna: draw them from Input image 2.\n"
      "- The figure coloured blue is Ben: no picture is supplied, so depict them from the description.\n"
      "The colours only identify the figures and are not their real colours; never draw the plain figures or their "
      "colours.\n";
  // "background." ends the object-sheet line of Lamp, so this also proves that nothing stands
  // between pictures 3 and 4.
  EXPECT_NE(plan.prompt.find("background.\n" + std::string("Input image 4: STAGE")), std::string::npos);
  EXPECT_NE(plan.prompt.find("Vellumbright Stage. Keep each figure's position"), std::string::npos);
  // The legend refers to picture numbers, so it belongs after the last picture line and before the
  // shot text.
  EXPECT_NE(plan.prompt.find("visual style.\n" + legend + "Shot: "), std::string::npos) << plan.prompt;

  // A given but empty legend keeps the stage-layout line and adds no figure legend.
  closing.stageLegend = std::map<std::string, std::string>{};
  const auto empty = NativeKeyframes::plan(c, take(), closing, picture("supporting", "Stage"), std::nullopt);
  EXPECT_NE(empty.prompt.find("STAGE LAYOUT"), std::string::npos);
  EXPECT_EQ(empty.prompt.find("Figures in the stage layout"), std::string::npos);
  // Clearing the optional differs from giving an empty map: now there is no stage layout to speak
  // of. Without an opening picture the supporting one moves up to number 3, after Anna and Lamp.
  closing.stageLegend.reset();
  const auto plain = NativeKeyframes::plan(c, take(), closing, picture("supporting", "Stage"), std::nullopt);
  EXPECT_NE(plain.prompt.find("Input image 3: SUPPORTING IMAGE for this render."), std::string::npos);
}

// Calls the legend step directly. It gives an empty string when there is no supporting picture, no
// legend or an empty legend, so plan can add the result without leaving a stray heading.
TEST(NativeKeyframePlan, StageLinks) {
  // The map tells the two spellings apart and keeps both; "Anna" sorts first because capitals come
  // before small letters.
  const std::map<std::string, std::string> legend = {{"Anna", "red"}, {"anna", "green"}};
  EXPECT_EQ(NativeKeyframes::stageLinks(legend, {picture("character", "Anna")}), "") << "no supporting reference";
  EXPECT_EQ(NativeKeyframes::stageLinks(std::nullopt, {picture("supporting", "S")}), "");
  EXPECT_EQ(NativeKeyframes::stageLinks(std::map<std::string, std::string>{}, {picture("supporting", "S")}), "");
  // Names are matched without regard to case and without asking for a character picture, so both
  // legend entries find the object "ANNA" at position 2. With two supporting pictures, the first
  // one, at position 3, counts as the stage layout.
  const auto text = NativeKeyframes::stageLinks(
      legend, {picture("style", "x"), picture("object", "ANNA"), picture("supporting", "S"), picture("supporting", "T")});
  EXPECT_EQ(text,
            "Figures in the stage layout (Input image 3), linked to their pictures:\n"
            "- The figure coloured red is Anna: draw them from Input image 2.\n"
            "- The figure coloured green is anna: draw them from Input image 2.\n"
            "The colours only identify the figures and are not their real colours; never draw the plain figures or "
            "their colours.\n");
}

// Compares the two ways notes can act. A direction-led prompt lets them define the action and
// reduces the shot text to background; otherwise they take priority over an unchanged default
// prompt.
TEST(NativeKeyframePlan, DirectionLedPrompt) {
  auto led = request();
  // The outer blanks reach the prompt unchanged; trimming serves to decide whether there are
  // notes, not to rewrite them.
  led.notes = "  Anna turns away. ";
  led.directionLed = true;
  led.pg13 = true;
  const auto prompt = NativeKeyframes::plan(chapter(), take(), led).prompt;
  // With position 0, rfind can match at the very start alone, which makes this a starts-with
  // check.
  EXPECT_EQ(prompt.rfind("ADDITIONAL DIRECTION \u2014 THIS DEFINES THE KEYFRAME:\n  Anna turns away. \nThis direction decides", 0), 0u);
  // The sentence about staging replaces "Frame the start of the action", which could pull against
  // the notes.
  EXPECT_NE(prompt.find("Keep the requested single-image output and the PG-13 setting when enabled.\n\n" + anatomy +
                        "\n\nGenerate ONE opening cinematic keyframe for this take, 16:9 composition within a landscape "
                        "image. Not a character sheet, grid or collage. Stage the characters as the additional direction "
                        "describes.\n"),
            std::string::npos);
  // The setting comes from the chapter's scene whose id equals the take's sceneId. The take's
  // visual, which otherwise follows "Shot:", is marked as context so that its action does not
  // compete with the direction.
  EXPECT_NE(prompt.find("\nScene setting: A lighthouse at night\nScene context \u2014 use ONLY for the location, set, "
                        "lighting, time of day, props and atmosphere. Ignore any character action, movement, pose, "
                        "gesture, expression or blocking written here; the additional direction decides those: Anna "
                        "lights the lamp.\n"),
            std::string::npos);
  EXPECT_EQ(prompt.find("Script direction"), std::string::npos) << "a led prompt leaves the script direction out";
  // The label is narrowed for the same reason: continuity may fix costumes and props here, but not
  // the action.
  EXPECT_NE(prompt.find("Continuity (costumes, props and setting only): Night\n"), std::string::npos);
  // The order at the end is fixed: lettering rule, PG-13 line, then the reminder. The reminder
  // closes the prompt without a line break, unlike the default prompt.
  EXPECT_TRUE(prompt.ends_with(
      "within the scene.\nPG-13: teen-appropriate costumes, no nudity, sexualized posing, gore or graphic injury.\n"
      "Reminder: the characters' action, pose, gesture and expression come from the ADDITIONAL DIRECTION at the top, "
      "not from the scene context."));

  // Same notes with both flags off. The heading changes, the default prompt follows from the
  // anatomy text on, and neither a PG-13 line nor a reminder comes at the end.
  auto notLed = led;
  notLed.directionLed = false;
  notLed.pg13 = false;
  const auto priority = NativeKeyframes::plan(chapter(), take(), notLed).prompt;
  EXPECT_EQ(priority.rfind("ADDITIONAL DIRECTION \u2014 PRIORITY FOR THIS RENDER:\n  Anna turns away. \nFollow this "
                           "direction over conflicting shot, style, continuity or composition defaults below. Keep the "
                           "requested single-image output and the PG-13 setting when enabled.\n\n" + anatomy,
                           0),
            0u);
  EXPECT_TRUE(priority.ends_with("emblems within the scene.\n"));

  // An empty setting drops the whole line instead of leaving a label with nothing after it.
  json noSetting = chapter();
  noSetting["scenes"][0]["setting"] = "";
  EXPECT_EQ(NativeKeyframes::plan(noSetting, take(), led).prompt.find("Scene setting: "), std::string::npos);
}

// Chosen subjects replace the take's own cast. plan returns the rewritten take as shot, and both
// the pictures and the text have to agree with it.
TEST(NativeKeyframePlan, ChosenSubjects) {
  auto chosen = request();
  chosen.subjects = NativeKeyframeSubjects{{"anna", "Ben"}, {"Chair"}};
  const auto plan = NativeKeyframes::plan(chapter(), take(), chosen);
  // Names match without regard to case, so "anna" finds r-anna. Ben is chosen too but has no
  // picture, so he adds no id.
  EXPECT_EQ(plan.shot["referenceIds"], json::array({"r-anna"}));
  EXPECT_EQ(plan.shot["silentCharacters"], json::array({"Ben"})) << "the chosen speaker is not silent";
  EXPECT_EQ(plan.shot["objectNames"], json::array({"Chair"}));
  // Lamp was not chosen, so its picture goes. Chair has none to add, and the style stays because
  // it is not a subject.
  EXPECT_EQ(names(plan.refs), (std::vector<std::string>{"character:Anna", "style:Noir"}));
  // The chapter's spelling is used, hence "Anna" for "anna". The saved cast was Anna, Ben and
  // Lamp, so compared with the choice Lamp is to be left out and Chair to be included. Without
  // that sentence the shot text, which still mentions the lamp, would contradict the selection.
  EXPECT_NE(plan.prompt.find(
                "Selected characters for this keyframe: Anna: a tall pilot; Ben: her brother. Selected objects: Chair. "
                "These selections override incidental character/object mentions in the scene defaults. Depict the "
                "selected subjects; do not add unselected named characters or key objects.\nCast changed for this "
                "keyframe: the shot text was written for the take's saved characters and objects. Leave out Lamp even "
                "where the shot text or continuity names them. Include Chair even though the shot text does not "
                "mention them; place them naturally in the scene.\nStyle: "),
            std::string::npos)
      << plan.prompt;
  EXPECT_NE(plan.prompt.find("Keep Anna's speaking face"), std::string::npos);

  // An empty list of characters is a real choice of nobody, not a return to the saved cast.
  chosen.subjects = NativeKeyframeSubjects{{}, {"Lamp"}};
  const auto silent = NativeKeyframes::plan(chapter(), take(), chosen);
  EXPECT_NE(silent.prompt.find("Selected characters for this keyframe: none. Selected objects: Lamp."), std::string::npos);
  // The mode is still DIALOGUE, but with the speaker absent there is no mouth to sync, so the
  // voice-over wording takes over.
  EXPECT_NE(silent.prompt.find("All visible people are silent. Frame mouths out or concealed for voice-over.\n"),
            std::string::npos);
  // Lamp is chosen and has a picture, yet its id is not listed: this list holds the ids of chosen
  // characters, while objects go into objectNames.
  EXPECT_EQ(silent.shot["referenceIds"], json::array());
  EXPECT_EQ(silent.shot["silentCharacters"], json::array());

  // Another character chosen, the speaker not: the take is silent, and the speaker no subject.
  chosen.subjects = NativeKeyframeSubjects{{"Ben"}, {"Lamp"}};
  const auto withoutSpeaker = NativeKeyframes::plan(chapter(), take(), chosen);
  EXPECT_NE(withoutSpeaker.prompt.find("All visible people are silent. Frame mouths out or concealed for voice-over.\n"),
            std::string::npos);
  EXPECT_EQ(withoutSpeaker.prompt.find("lip-sync"), std::string::npos);
  EXPECT_EQ(withoutSpeaker.shot["silentCharacters"], json::array({"Ben"}));
  EXPECT_NE(withoutSpeaker.prompt.find(" Leave out Anna even where"), std::string::npos);
}

// Wrong selections have to be refused with a message that names the list at fault. An unknown name
// must not slip through, because the prompt and pictures are built from these names.
TEST(NativeKeyframePlan, SubjectShotChecksTheSelection) {
  std::vector<std::string> many;
  // Lamp exists in the chapter, so the refusal of this list cannot come from an unknown name.
  for (int i = 0; i < 201; ++i) many.push_back("Lamp");
  struct Case {
    const char* name;
    NativeKeyframeSubjects subjects;
    std::optional<std::string> failure;
  };
  // Names are compared after trimming and without regard to case. That makes "Ben" and " Ben "
  // duplicates, and it also lets "  ANNA " and "lamp" pass as chapter names. An empty selection is
  // valid.
  const std::vector<Case> cases = {
      {"201 objects", {{}, many}, "Invalid keyframe objects selection. Refresh assets and try again."},
      {"characters differing in case", {{"Anna", "aNNa"}, {}}, "Invalid keyframe characters selection. Refresh assets and try again."},
      {"characters differing in blanks", {{"Ben", " Ben "}, {}}, "Invalid keyframe characters selection. Refresh assets and try again."},
      {"a character not in the chapter", {{"Zed"}, {}}, "Invalid keyframe characters selection. Refresh assets and try again."},
      {"characters are checked before objects", {{"Zed"}, {"Zed"}}, "Invalid keyframe characters selection. Refresh assets and try again."},
      {"an object not in the chapter", {{"Anna"}, {"Sword"}}, "Invalid keyframe objects selection. Refresh assets and try again."},
      {"both empty", {{}, {}}, std::nullopt},
      {"fine", {{"  ANNA "}, {"lamp"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works in both directions: a call that returns although a failure was expected fails inside
    // the try, and an unexpected failure is compared with an empty optional and fails in the
    // catch.
    try {
      const json shot = NativeKeyframes::subjectShot(chapter(), take(), c.subjects);
      EXPECT_FALSE(c.failure);
      // The three lists are present even after an empty selection, so later steps read an empty
      // list and do not find a missing key.
      EXPECT_TRUE(shot.contains("referenceIds") && shot.contains("silentCharacters") && shot.contains("objectNames"));
      EXPECT_EQ(shot["visual"], take()["visual"]);
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(std::optional<std::string>(failure.message), c.failure);
    }
  }
  // No selection at all hands the take back unchanged, unlike an empty selection, which clears its
  // subjects.
  EXPECT_EQ(NativeKeyframes::subjectShot(chapter(), take(), std::nullopt), take());
  // A reference entry without a text id is skipped.
  json c = chapter();
  c["references"].push_back({{"kind", "character"}, {"name", "Ben"}, {"file", "b.png"}});
  // This entry has an id and matches "Ben" despite the small letter. The ids come out in the
  // chapter's order, so r-anna stands first although Ben was chosen first.
  c["references"].push_back({{"id", "r-ben"}, {"kind", "character"}, {"name", "ben"}});
  EXPECT_EQ(NativeKeyframes::subjectShot(c, take(), NativeKeyframeSubjects{{"Ben", "Anna"}, {}})["referenceIds"],
            json::array({"r-anna", "r-ben"}));
}

// The cast change is the difference between the saved and the chosen subjects, in two optional
// sentences: what to leave out and what to include.
TEST(NativeKeyframePlan, CastChange) {
  const auto saved = NativeKeyframes::takeSubjects(chapter(), take(), true);  // Anna, Ben, Lamp
  // Differences in case or outer blanks are not a change, and without a change there is no text at
  // all.
  EXPECT_EQ(NativeKeyframes::castChange(saved, NativeKeyframeSubjects{{"anna", "BEN"}, {" lamp"}}), "");
  const auto dropped = NativeKeyframes::castChange(saved, NativeKeyframeSubjects{{"Anna", "Ben"}, {}});
  EXPECT_EQ(dropped,
            "\nCast changed for this keyframe: the shot text was written for the take's saved characters and objects. "
            "Leave out Lamp even where the shot text or continuity names them.");
  EXPECT_EQ(dropped.find(" Include "), std::string::npos);
  // Characters and objects are merged into one list for each sentence, characters first. Lamp is
  // on both sides and is not mentioned. Cara is not in the chapter, which this step does not
  // check; subjectShot does.
  EXPECT_EQ(NativeKeyframes::castChange(saved, {"Cara"}, {"Lamp", "Chair"}),
            "\nCast changed for this keyframe: the shot text was written for the take's saved characters and objects. "
            "Leave out Anna, Ben even where the shot text or continuity names them. Include Cara, Chair even though "
            "the shot text does not mention them; place them naturally in the scene.");
}

TEST(NativeKeyframePlan, SceneDescriptionAndReferences) {
  // "Nobody" is not in the chapter and 5 is not text, so both are dropped and the list reads as
  // unspecified. The missing objectNames is treated the same way, and an empty script direction
  // gives no line.
  json shot = {{"silentCharacters", {"Nobody", 5}}, {"scriptDirection", ""}};
  EXPECT_EQ(NativeKeyframes::sceneDescription(chapter(), shot, true),
            castIntro + "\nSilent on-screen characters (do not speak): none specified.\nKey objects: none specified.");
  // Here the take's order is kept, Ben before Anna, while spelling and description come from the
  // chapter.
  shot = {{"silentCharacters", {"ben", "Anna"}}, {"objectNames", {"Lamp"}}, {"scriptDirection", "Rain."}};
  EXPECT_EQ(NativeKeyframes::sceneDescription(chapter(), shot, true),
            castIntro + "\nSilent on-screen characters (do not speak): Ben: her brother; Anna: a tall pilot.\nKey objects: "
                        "Lamp: brass lamp.\nScript direction (never spoken or written in the picture): Rain.");
  // The last argument decides whether the script direction appears; a direction-led prompt has to
  // do without it.
  EXPECT_EQ(NativeKeyframes::sceneDescription(chapter(), shot, false).find("Script direction"), std::string::npos);

  // Missing fields get defaults, and the file extension is read without regard to case, so "x.JPG"
  // counts as JPEG.
  const auto bare = NativeKeyframes::reference({{"file", "x.JPG"}});
  EXPECT_EQ(bare.kind, "object");
  EXPECT_EQ(bare.name, "Reference");
  EXPECT_EQ(bare.mime, "image/jpeg");
  EXPECT_FALSE(bare.id);
  EXPECT_EQ(NativeKeyframes::reference(json::object()).mime, "image/png");
  // A stated mime wins over the extension; without a mime or a file the type is PNG, as the line
  // above shows.
  EXPECT_EQ(NativeKeyframes::reference({{"mime", "image/webp"}, {"file", "x.png"}, {"description", "d"}}).mime, "image/webp");
}

// Covers the checks on a request in isolation, including their limits and which message wins when
// several fields are wrong.
TEST(NativeKeyframePlan, Validate) {
  struct Case {
    const char* name;
    std::function<void(NativeKeyframeRequest&)> change;
    std::optional<std::string> failure;
  };
  // Limits count characters as a reader sees them: "e" with a combining accent is two code points
  // and three UTF-8 bytes, so 4,000 of them are 12,000 bytes and still pass. Quality is
  // case-sensitive, and the fallback quality is checked even when no fallback model is set. The
  // long prompt case assigns an empty string first because the optional must hold a value before
  // text is added to it.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, std::nullopt},
      {"valid DezeZeriv model with fallback", [](auto& r) { r.model = "dezezeriv/seedream"; r.fallbackModel = "gpt-image-1-mini"; }, std::nullopt},
      {"unknown model", [](auto& r) { r.model = "seedream"; }, "Choose a supported image model."},
      {"unknown fallback", [](auto& r) { r.fallbackModel = "x"; }, "Choose a supported secondary image model."},
      {"bad quality", [](auto& r) { r.quality = "auto"; }, "Choose low, medium or high image quality."},
      {"bad fallback quality without fallback model", [](auto& r) { r.fallbackQuality = "High"; }, "Choose low, medium or high image quality."},
      {"led without direction", [](auto& r) { r.directionLed = true; r.notes = " \n\t"; }, "Write the additional direction to render a direction-led keyframe."},
      {"4,000 characters of notes", [](auto& r) { r.notes = std::string(4000, 'a'); }, std::nullopt},
      {"4,000 user-perceived characters", [](auto& r) { for (int i = 0; i < 4000; ++i) r.notes += "e\u0301"; }, std::nullopt},
      {"4,001 characters of notes", [](auto& r) { r.notes = std::string(4001, 'a'); }, "Use up to 4,000 characters of direction."},
      {"4,001 user-perceived characters", [](auto& r) { for (int i = 0; i < 4001; ++i) r.notes += "e\u0301"; },
       "Use up to 4,000 characters of direction."},
      {"fallback quality ultra without a fallback model", [](auto& r) { r.fallbackModel = ""; r.fallbackQuality = "ultra"; },
       "Choose low, medium or high image quality."},
      {"40,000 user-perceived characters of prompt", [](auto& r) { r.prompt = ""; for (int i = 0; i < 40000; ++i) *r.prompt += "a\u0308"; },
       std::nullopt},
      {"blank prompt", [](auto& r) { r.prompt = " \n"; }, "Use a full keyframe prompt between 1 and 40,000 characters."},
      {"40,000 prompt", [](auto& r) { r.prompt = std::string(40000, 'p'); }, std::nullopt},
      {"40,001 prompt", [](auto& r) { r.prompt = std::string(40001, 'p'); }, "Use a full keyframe prompt between 1 and 40,000 characters."},
      {"model is checked first", [](auto& r) { r.model = ""; r.quality = ""; }, "Choose a supported image model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one change is the sole difference from a valid request.
    auto r = request();
    c.change(r);
    try {
      NativeKeyframes::validate(r);
      EXPECT_FALSE(c.failure);
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(std::optional<std::string>(failure.message), c.failure);
    }
  }
}
