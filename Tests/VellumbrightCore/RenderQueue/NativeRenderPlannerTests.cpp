/*
 * Exercises NativeRenderPlanner in pieces: which pictures a take uploads, which keyframes open and
 * close it, and how a prompt's picture tags are rewritten to match. The larger tables start from
 * baseChapter, change a fresh copy per row, plan it, and compare the records in the short
 * "kind:id" form that identity gives. Many checks run both with and without a ChapterIndex, which
 * has to be built after the chapter's last change and must not alter the result. The planner in
 * use is process-wide state, so the test that installs another one puts the old one back.
 */
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"

using namespace vb;
using nlohmann::json;

namespace {

using Planner = NativeRenderPlanner;
using Strings = std::vector<std::string>;

// Passing false for file leaves the key out altogether, which is how a linked sheet without a
// picture looks to the planner.
json sheet(const std::string& id, const std::string& kind, const std::string& name, bool file = true) {
  json record = {{"id", id}, {"kind", kind}, {"name", name}};
  if (file) record["file"] = id + ".png";
  return record;
}

// A keyframe belongs to a take through shotId. Closing frames are marked with position "end";
// opening frames simply have no position.
json keyframe(const std::string& id, const std::string& take, bool closing = false) {
  json record = {{"id", id}, {"shotId", take}, {"file", id + ".jpg"}, {"aspect", "16:9"}};
  if (closing) record["position"] = "end";
  return record;
}

// Seven characters, two objects, two styles, a character without a picture and a second
// sheet for Anna; three takes, the first two with opening and closing keyframes.
json baseChapter() {
  // List order matters to several tests: a keyframe further down counts as the newer version. The
  // take with id t1 has number 3, hence names such as "Take 3 primary keyframe". Hal's sheet has
  // no file, and " ANNA " differs from "Anna" only in case and outer blanks.
  return {
      {"references",
       {sheet("c1", "character", "Anna"), sheet("c2", "character", "Ben"), sheet("c3", "character", "Cara"),
        sheet("c4", "character", "Dan"), sheet("c5", "character", "Eve"), sheet("c6", "character", "Finn"),
        sheet("c7", "character", "Gus"), sheet("o1", "object", "Lamp"), sheet("o2", "object", "Boat"),
        sheet("s1", "style", "Noir"), sheet("s2", "style", "Mood"), sheet("cx", "character", "Hal", false),
        sheet("c1b", "character", " ANNA ")}},
      {"shots",
       {{{"id", "t1"}, {"number", 3}, {"mode", "VOICE_OVER"}, {"keyframeId", "k1"}, {"endKeyframeId", "k1e"}},
        {{"id", "t2"}, {"number", 4}, {"mode", "VOICE_OVER"}, {"keyframeId", "k2"}, {"endKeyframeId", "k2e"}},
        {{"id", "t3"}, {"number", 5}, {"mode", "VOICE_OVER"}}}},
      {"keyframes", {keyframe("k1", "t1"), keyframe("k1e", "t1", true), keyframe("k2", "t2"), keyframe("k2e", "t2", true)}},
  };
}

// Comparing "kind:id" strings checks both the selection and its order while keeping the failure
// output short.
Strings identities(const std::vector<Document>& records) {
  Strings list;
  for (const Document& record : records) list.push_back(Planner::identity(record));
  return list;
}

// No record gives nullopt, while a record lacking an id gives "?", so the two cannot be mistaken
// for each other in a comparison.
std::optional<std::string> idOf(const std::optional<Document>& record) {
  if (!record) return std::nullopt;
  return record->value("id", "?");
}

// Gives c1 up to the count; baseChapter has matching sheets up to c7.
Strings characters(int count) {
  Strings ids;
  for (int n = 1; n <= count; ++n) ids.push_back("c" + std::to_string(n));
  return ids;
}

Strings plus(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Strings prefixed(const std::string& kind, const Strings& ids) {
  Strings list;
  for (const std::string& id : ids) list.push_back(kind + ":" + id);
  return list;
}

// A null change makes an empty std::function, which tests false, so the item keeps its defaults. A
// row that plans a take other than t1 must pass that take's id here as well.
NativeRenderItem request(std::function<void(NativeRenderItem&)> change = nullptr, const char* take = "t1") {
  NativeRenderItem item(take);
  if (change) change(item);
  return item;
}

NativeRenderOptions options(std::function<void(NativeRenderOptions&)> change = nullptr) {
  NativeRenderOptions value;
  if (change) change(value);
  return value;
}

// The take's number is part of the message, so rows expecting this text have to set the number to
// 12.
const std::string castLimit12 =
    "Take 12: cast supports at most 6 character images. Deactivate extra characters before rendering.";
const std::string noPicture =
    "Recorded dialogue needs a character sheet or a keyframe. Add one or generate a keyframe first.";
const std::string badSubject = "Choose only linked character or object images for this take.";
const std::string badStyle = "Choose valid chapter style images.";
const std::string badOpening = "Select a keyframe belonging to this take.";
const std::string badClosing = "Select a closing keyframe belonging to this take.";

// One row of a planning table. Every result field is compared, so a field left out of a row is a
// claim that the planner returns nothing there, not that it is ignored. The designated
// initialisers in the rows must follow the order of declaration.
struct PlanCase {
  const char* name = "";
  std::function<void(json& chapter, json& take)> setup{};
  NativeRenderItem item = NativeRenderItem("t1");
  NativeRenderOptions options = NativeRenderOptions();
  bool preview = false;
  // A row either names a failure or describes a plan; when this is set, the result fields below it
  // are not reached.
  std::string failure{};  // empty: the take plans
  std::string workflow{};
  Strings refs{};
  Strings omitted{};
  std::optional<std::string> frame{};  // keyframe ids
  // Written as an identity such as "keyframe:k1", unlike frame, which is the bare id.
  std::optional<std::string> primaryFrame{};
  Strings styles{};
  bool audio = false;
  // The number of pictures considered before the limit cuts the list, so refs and omitted together
  // usually add up to it.
  std::size_t candidates = 0;
  std::optional<std::string> closing{};
  std::optional<std::string> opening{};
  // Position in the chapter's shots; 1 selects t2, and the row's item has to name the same take.
  std::size_t takeIndex = 0;
};

// Replaces the mode as well as the links. The VOICE_OVER default makes the take a silent one, so
// rows about recorded dialogue must ask for "DIALOGUE".
void link(json& take, const Strings& ids, const char* mode = "VOICE_OVER") {
  take["referenceIds"] = ids;
  take["mode"] = mode;
}

// Each row runs twice, first without an index and then with one, against the same expectations, so
// a shortcut through the index that changes a result shows up under the "indexed" trace.
void runPlanCases(const std::vector<PlanCase>& cases) {
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    json chapter = baseChapter();
    // Setup has to finish before the index is built, since it may add keyframes or references that
    // the index must know about.
    if (c.setup) c.setup(chapter, chapter["shots"][c.takeIndex]);
    // A reference into the chapter rather than a copy, so the planner is given the very take that
    // the chapter contains.
    const json& take = chapter["shots"][c.takeIndex];
    // With and without the index of a chapter whose takes are planned together.
    const Planner::ChapterIndex index(chapter);
    // The cast gives both list entries the same pointer type, without which the braced list has no
    // deducible type. The try block is the loop body, so a refusal in the first pass does not skip
    // the second.
    for (const Planner::ChapterIndex* shared : {static_cast<const Planner::ChapterIndex*>(nullptr), &index})
    try {
      SCOPED_TRACE(shared ? "indexed" : "alone");
      const auto plan = Planner::referencePlan(chapter, take, c.item, c.options, c.preview, shared);
      // Reached only when planning did not throw, so a row that expects a refusal fails here and
      // prints the workflow it got. Being an ASSERT, it also ends the remaining rows.
      ASSERT_EQ(c.failure, "") << "planned " << plan.workflow;
      EXPECT_EQ(plan.workflow, c.workflow);
      EXPECT_EQ(identities(plan.refs), c.refs);
      EXPECT_EQ(identities(plan.omitted), c.omitted);
      EXPECT_EQ(idOf(plan.frame), c.frame);
      EXPECT_EQ(plan.primaryFrame ? std::optional(Planner::identity(*plan.primaryFrame)) : std::nullopt, c.primaryFrame);
      EXPECT_EQ(identities(plan.styles), c.styles);
      EXPECT_EQ(plan.audio, c.audio);
      EXPECT_EQ(plan.candidates.size(), c.candidates);
      EXPECT_EQ(idOf(plan.closing), c.closing);
      EXPECT_EQ(idOf(plan.opening), c.opening);
    } catch (const NativeFailure& failure) {
      // When a row expected a plan, its failure text is empty and the comparison prints the
      // unexpected refusal.
      EXPECT_EQ(failure.message, c.failure);
    }
  }
}

const Strings sevenCharacters = prefixed("character", characters(7));
const Strings twoObjects = prefixed("object", {"o1", "o2"});

}  // namespace

// A silent take uploads at most nine pictures. When more are found, characters and objects are
// kept ahead of the keyframe and the styles; when they all fit, the primary keyframe goes first
// and the styles last.
TEST(NativeRenderPlanner, PicturesOfASilentTakeUnderTheLimit) {
  runPlanCases({
      {.name = "eleven candidates: the sheets stay, the keyframe and the style go",
       .setup = [](json&, json& take) {
         // Nine sheets, the keyframe and one style make eleven candidates. The sheets fill all
         // nine places, so the other two end up in omitted and the plan has no frame left.
         link(take, plus(characters(7), {"o1", "o2"}));
         take["styleReferenceIds"] = {"s1"};
       },
       .options = options([](auto& o) { o.includeStyleReferences = true; }),
       .workflow = "r2v",
       .refs = plus(sevenCharacters, twoObjects),
       .omitted = {"keyframe:k1", "style:s1"},
       .candidates = 11},
      {.name = "nine candidates keep their order, the primary keyframe first",
       .setup = [](json&, json& take) {
         // Seven sheets, the keyframe and one style come to exactly nine, so nothing is cut. The
         // object is linked first but still follows the characters, because the sheets are grouped
         // by kind.
         link(take, {"o1", "c1", "c2", "c3", "c4", "c5", "c6"});
         take["styleReferenceIds"] = {"s1"};
       },
       .options = options([](auto& o) { o.includeStyleReferences = true; }),
       .workflow = "r2v",
       .refs = plus(plus({"keyframe:k1"}, prefixed("character", characters(6))), {"object:o1", "style:s1"}),
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .styles = {"style:s1"},
       .candidates = 9},
      {.name = "styles only when the run includes them",
       .setup = [](json&, json& take) {
         link(take, {"c1"});
         // The take names a style, but the run does not include styles, so it is neither a
         // candidate nor listed as omitted.
         take["styleReferenceIds"] = {"s2"};
       },
       .workflow = "r2v",
       .refs = {"keyframe:k1", "character:c1"},
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .candidates = 2},
      {.name = "the request's style ids before the take's",
       .setup = [](json&, json& take) {
         link(take, {});
         // The request names s1 instead, and its list replaces this one rather than being merged
         // with it.
         take["styleReferenceIds"] = {"s2"};
       },
       .item = request([](auto& i) { i.styleReferenceIDs = Strings{"s1"}; }),
       .options = options([](auto& o) { o.includeStyleReferences = true; }),
       .workflow = "r2v",
       .refs = {"keyframe:k1", "style:s1"},
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .styles = {"style:s1"},
       .candidates = 2},
      {.name = "objects left out by the run are not omitted either",
       .setup = [](json&, json& take) { link(take, {"c1", "o1"}); },
       .options = options([](auto& o) { o.includeObjects = false; }),
       .workflow = "r2v",
       .refs = {"keyframe:k1", "character:c1"},
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .candidates = 2},
      {.name = "chosen subjects only",
       .setup = [](json&, json& take) { link(take, {"c1", "c2", "o1"}); },
       .item = request([](auto& i) {
         // The request lists the object first and the plan still returns the character first: the
         // list selects among the linked sheets but does not order them.
         i.subjectReferenceIDs = Strings{"o1", "c2"};
         // Without the keyframe only the two chosen sheets are left as candidates.
         i.includeKeyframe = false;
       }),
       .workflow = "r2v",
       .refs = {"character:c2", "object:o1"},
       .candidates = 2},
      {.name = "a sheet without a file is no picture",
       .setup = [](json&, json& take) { link(take, {"cx"}); },
       .item = request([](auto& i) { i.includeKeyframe = false; }),
       .workflow = "t2v"},
      {.name = "nothing but the keyframe",
       .setup = [](json&, json& take) { link(take, {}); },
       .workflow = "i2v",
       .frame = "k1",
       .candidates = 1},
  });
}

TEST(NativeRenderPlanner, CastLimitAndRecordedDialogue) {
  // Returns a setup function for a take with recorded dialogue. The ids are captured by value
  // because the returned function outlives this call.
  auto dialogue = [](const Strings& ids) {
    return [ids](json&, json& take) {
      link(take, ids, "DIALOGUE");
      // Anna is the name on sheet c1, so the speaker is already among the linked characters and
      // adds no further picture.
      take["role"] = "Anna";
      take["number"] = 12;
    };
  };
  // Neither source of a picture is left: no sheet is named Zed, nothing is linked, and the chapter
  // loses its keyframes.
  auto unpictured = [](json& chapter, json& take) {
    link(take, {}, "DIALOGUE");
    take["role"] = "Zed";
    chapter["keyframes"] = json::array();
  };
  // With audio the plan uses the cast workflow, where the keyframe is still reported as frame but
  // is not counted among the pictures: six characters give six candidates. The same take without
  // audio becomes r2v, where the limit of six does not apply and the keyframe plus seven sheets
  // make eight. A preview lets a missing picture through but still enforces the cast limit; the
  // unlimited model lifts that limit.
  runPlanCases({
      {.name = "seven characters with audio", .setup = dialogue(characters(7)), .failure = castLimit12},
      {.name = "seven characters, audio asked for",
       .setup = dialogue(characters(7)),
       .item = request([](auto& i) { i.useAudio = true; }),
       .failure = castLimit12},
      {.name = "seven characters in preview too", .setup = dialogue(characters(7)), .preview = true, .failure = castLimit12},
      {.name = "six characters",
       .setup = dialogue(characters(6)),
       .workflow = "cast",
       .refs = prefixed("character", characters(6)),
       .frame = "k1",
       .audio = true,
       .candidates = 6},
      {.name = "seven characters without audio",
       .setup = dialogue(characters(7)),
       .item = request([](auto& i) { i.useAudio = false; }),
       .workflow = "r2v",
       .refs = plus({"keyframe:k1"}, sevenCharacters),
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .candidates = 8},
      {.name = "seven characters on the unlimited model",
       .setup = dialogue(characters(7)),
       .options = options([](auto& o) { o.cloudModel = Planner::unlimitedModel; }),
       .workflow = "cast",
       .refs = sevenCharacters,
       .frame = "k1",
       .audio = true,
       .candidates = 7},
      {.name = "only one character chosen of seven",
       .setup = dialogue(characters(7)),
       .item = request([](auto& i) { i.subjectReferenceIDs = Strings{"c2"}; }),
       .workflow = "cast",
       .refs = {"character:c2"},
       .frame = "k1",
       .audio = true,
       .candidates = 1},
      {.name = "dialogue without sheet or keyframe", .setup = unpictured, .failure = noPicture},
      {.name = "the same in preview", .setup = unpictured, .preview = true, .workflow = "av", .audio = true},
      {.name = "dialogue with only a keyframe",
       .setup = [](json&, json& take) {
         link(take, {}, "DIALOGUE");
         // With no sheet for the speaker, the keyframe alone satisfies the need for a picture, and
         // the plan falls to av instead of cast.
         take["role"] = "Zed";
       },
       .workflow = "av",
       .frame = "k1",
       .audio = true,
       .candidates = 1},
      {.name = "the speaker's sheet counts without a link",
       .setup = [](json&, json& take) {
         link(take, {}, "DIALOGUE");
         // The lower-case role finds Ben's sheet although nothing is linked, so speakers are
         // matched to sheets regardless of case.
         take["role"] = "ben";
       },
       .item = request([](auto& i) { i.includeKeyframe = false; }),
       .workflow = "cast",
       .refs = {"character:c2"},
       .audio = true,
       .candidates = 1},
  });
}

// When several things are wrong, one message is reported, so the order of checks is part of the
// behaviour: subjects come before styles, styles before the opening keyframe, and both keyframes
// before the cast limit. Rows with two faults pin that order.
TEST(NativeRenderPlanner, RefusalsInCheckOrder) {
  // Sheet c3 exists in the chapter but is missing from these links, which makes it a wrong choice
  // of subject without being an unknown id.
  auto linked = [](json&, json& take) { link(take, {"c1", "c2", "o1"}); };
  // Seven speaking characters would be refused for the cast limit alone, so any other message
  // shows that an earlier check answered first.
  auto dialogueOfSeven = [](json&, json& take) {
    link(take, characters(7), "DIALOGUE");
    take["number"] = 12;
  };
  // Closing keyframes are considered only when the chapter's frameMode is "firstLast"; without
  // that setting even an unknown closing id goes unnoticed.
  auto firstLast = [](json& chapter, json& take) {
    chapter["frameMode"] = "firstLast";
    link(take, {"c1"});
  };
  runPlanCases({
      {.name = "a subject that is not linked",
       .setup = linked,
       .item = request([](auto& i) { i.subjectReferenceIDs = Strings{"c1", "c3"}; }),
       .failure = badSubject},
      {.name = "a subject twice",
       .setup = linked,
       .item = request([](auto& i) { i.subjectReferenceIDs = Strings{"c1", "c1"}; }),
       .failure = badSubject},
      {.name = "a subject without a picture",
       .setup = [](json&, json& take) { link(take, {"c1", "cx"}); },
       .item = request([](auto& i) { i.subjectReferenceIDs = Strings{"cx"}; }),
       .failure = badSubject},
      {.name = "a style twice, even with styles off",
       .setup = linked,
       .item = request([](auto& i) { i.styleReferenceIDs = Strings{"s1", "s1"}; }),
       .failure = badStyle},
      {.name = "a style id that names a character",
       .setup = linked,
       .item = request([](auto& i) { i.styleReferenceIDs = Strings{"c1"}; }),
       .failure = badStyle},
      {.name = "bad subject and bad style: the subject is named",
       .setup = linked,
       .item = request([](auto& i) {
         // The id is wrong in both lists, so only the order of the checks decides which message
         // appears.
         i.subjectReferenceIDs = Strings{"zz"};
         i.styleReferenceIDs = Strings{"zz"};
       }),
       .failure = badSubject},
      {.name = "bad style and bad keyframe: the style is named",
       .setup = linked,
       .item = request([](auto& i) {
         i.styleReferenceIDs = Strings{"zz"};
         // This keyframe exists but belongs to t2, so it would be refused as well if the style
         // check did not come first.
         i.keyframeID = "k2";
       }),
       .failure = badStyle},
      {.name = "another take's keyframe",
       .setup = linked,
       .item = request([](auto& i) { i.keyframeID = "k2"; }),
       .failure = badOpening},
      {.name = "an unknown keyframe",
       .setup = linked,
       .item = request([](auto& i) { i.keyframeID = "nope"; }),
       .failure = badOpening},
      {.name = "bad keyframe before the cast limit",
       .setup = dialogueOfSeven,
       .item = request([](auto& i) { i.keyframeID = "k2"; }),
       .failure = badOpening},
      {.name = "an unknown closing keyframe of a first-and-last take",
       .setup = firstLast,
       .item = request([](auto& i) { i.endKeyframeID = "nope"; }),
       .failure = badClosing},
      {.name = "another take's closing keyframe",
       .setup = firstLast,
       .item = request([](auto& i) { i.endKeyframeID = "k2e"; }),
       .failure = badClosing},
      {.name = "bad closing keyframe before the cast limit",
       .setup = [](json& chapter, json& take) {
         chapter["frameMode"] = "firstLast";
         link(take, characters(7), "DIALOGUE");
         take["number"] = 12;
       },
       .item = request([](auto& i) { i.endKeyframeID = "nope"; }),
       .failure = badClosing},
      {.name = "a closing id is not checked on a single-frame take",
       .setup = linked,
       .item = request([](auto& i) {
         // The chapter keeps its single framing, so this id is not looked up and the take is
         // planned as if it were absent.
         i.endKeyframeID = "nope";
         i.subjectReferenceIDs = Strings{"c2"};
       }),
       .workflow = "r2v",
       .refs = {"keyframe:k1", "character:c2"},
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .candidates = 2},
      {.name = "another version of this take's keyframe",
       .setup = [](json& chapter, json& take) {
         // A second opening version for t1. The take still stores k1 as its choice, and the
         // request's id overrides it.
         chapter["keyframes"].push_back(keyframe("k1b", "t1"));
         link(take, {});
       },
       .item = request([](auto& i) { i.keyframeID = "k1b"; }),
       .workflow = "i2v",
       .frame = "k1b",
       .candidates = 1},
      {.name = "the closing frame chained into this take",
       .setup = [](json& chapter, json& take) {
         chapter["frameMode"] = "firstLast";
         // Chaining lets a take open on the closing frame of the take before it: t2 may ask for
         // k1e although that frame's shotId is t1. The result reports k1e as both frame and
         // opening, with t2's own k2e as closing.
         chapter["chainFrames"] = true;
         link(take, {"c1"});
       },
       .item = request([](auto& i) { i.keyframeID = "k1e"; }, "t2"),
       .workflow = "r2v",
       .refs = {"keyframe:k1e", "character:c1"},
       .frame = "k1e",
       .primaryFrame = "keyframe:k1e",
       .candidates = 2,
       .closing = "k2e",
       .opening = "k1e",
       .takeIndex = 1},
      {.name = "that frame when the takes are not chained",
       .setup = [](json& chapter, json& take) {
         // The same request as above but without chainFrames, so k1e is simply another take's
         // keyframe and is refused.
         chapter["frameMode"] = "firstLast";
         link(take, {});
       },
       .item = request([](auto& i) { i.keyframeID = "k1e"; }, "t2"),
       .failure = badOpening,
       .takeIndex = 1},
  });
}

TEST(NativeRenderPlanner, SilenceAndDoubleLinks) {
  runPlanCases({
      {.name = "a narrated take asked for audio stays silent",
       .setup = [](json&, json& take) { link(take, characters(7)); },
       .item = request([](auto& i) { i.useAudio = true; }),
       .workflow = "r2v",
       .refs = plus({"keyframe:k1"}, sevenCharacters),
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .candidates = 8},
      {.name = "a dialogue prompt asking for silence",
       .setup = [](json&, json& take) {
         link(take, characters(7), "DIALOGUE");
         // The phrase is recognised in mixed case and silences a dialogue take. That moves it from
         // cast to r2v, so seven characters no longer break the limit of six.
         take["videoPrompt"] = "They wait. All Visible Characters must REMAIN SILENT.";
       },
       .workflow = "r2v",
       .refs = plus({"keyframe:k1"}, sevenCharacters),
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .candidates = 8},
      {.name = "the request's prompt in place of the take's",
       .setup = [](json&, json& take) {
         link(take, {"c1"}, "DIALOGUE");
         // This text would silence the take, but the request brings its own prompt and only that
         // one is examined, so the audio stays.
         take["videoPrompt"] = "SILENT PICTURE RENDER.";
       },
       .item = request([](auto& i) { i.prompt = "Anna talks."; }),
       .workflow = "cast",
       .refs = {"character:c1"},
       .frame = "k1",
       .audio = true,
       .candidates = 1},
      {.name = "the same character under two ids: one picture, nothing omitted",
       .setup = [](json&, json& take) { link(take, {"c1", "c1b"}); },
       .workflow = "r2v",
       .refs = {"keyframe:k1", "character:c1"},
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .candidates = 2},
      {.name = "two silent characters on one sheet id",
       .setup = [](json& chapter, json& take) {
         // A second record with the id c2 under another name. Both refer to one sheet id, so a
         // single picture is sent even though the silent character is named separately.
         chapter["references"].push_back(sheet("c2", "character", "Ben twin"));
         link(take, {"c2"});
         take["silentCharacters"] = {"Ben twin"};
       },
       .item = request([](auto& i) { i.includeKeyframe = false; }),
       .workflow = "r2v",
       .refs = {"character:c2"},
       .candidates = 1},
  });

  // Rows for isSilentRender alone, without a chapter: whether a take is silent follows from its
  // mode, its prompt and the item.
  struct Case {
    const char* name;
    json take;
    // Three states: unset leaves the decision to the mode and the prompt, false forces silence,
    // and true cannot give a voice-over take sound.
    std::optional<bool> useAudio;
    std::optional<std::string> prompt;
    bool silent;
  };
  // A phrase has to name who is silent, so "They remain silent." is not enough, while visible
  // characters and people both count. It must also begin at a word boundary, which is why the X in
  // front of SILENT defeats it. A prompt that is not a string is ignored.
  const std::vector<Case> cases = {
      {"shouted", {{"mode", "DIALOGUE"}, {"videoPrompt", "ALL VISIBLE CHARACTERS MUST REMAIN SILENT"}}, {}, {}, true},
      {"only the last words", {{"mode", "DIALOGUE"}, {"videoPrompt", "They remain silent."}}, {}, {}, false},
      {"people", {{"mode", "DIALOGUE"}, {"videoPrompt", "all people remain silent"}}, {}, {}, true},
      {"no lip sync", {{"mode", "DIALOGUE"}}, {}, "No speech, no lip-sync.", true},
      {"no speech lip sync", {{"mode", "DIALOGUE"}}, {}, "no speech lip sync", true},
      {"inside a word", {{"mode", "DIALOGUE"}}, {}, "XSILENT PICTURE RENDER", false},
      {"silent action", {{"mode", "DIALOGUE"}}, {}, "Generate silent visual action now", true},
      {"voice-over asked for audio", {{"mode", "VOICE_OVER"}}, true, {}, true},
      {"audio off", {{"mode", "DIALOGUE"}}, false, {}, true},
      {"dialogue", {{"mode", "DIALOGUE"}, {"videoPrompt", 7}}, {}, {}, false},
      {"the request's prompt wins", {{"mode", "DIALOGUE"}, {"videoPrompt", "SILENT PICTURE RENDER"}}, {}, "Talk.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeRenderItem item("t1");
    item.useAudio = c.useAudio;
    item.prompt = c.prompt;
    EXPECT_EQ(Planner::isSilentRender(c.take, item), c.silent);
  }
}

TEST(NativeRenderPlanner, FirstAndLastFrames) {
  // Builds the setup for a take with two characters, an object, a style and both stored keyframes;
  // only the mode varies, which decides between sound and silence.
  auto firstLast = [](const char* mode) {
    return [mode](json& chapter, json& take) {
      chapter["frameMode"] = "firstLast";
      link(take, {"c1", "c2", "o1"}, mode);
      take["role"] = "Anna";
      take["styleReferenceIds"] = {"s1"};
    };
  };
  // A model id other than unlimitedModel. With a closing frame it gets only the two frames, so
  // sheets and styles move to omitted.
  const auto cloud = options([](auto& o) {
    o.cloudModel = "fal/seedance-2.0";
    o.includeStyleReferences = true;
  });
  const Strings subjects = {"character:c1", "character:c2", "object:o1"};
  // On the cloud model the five candidates are the keyframe, three sheets and one style; the frame
  // is kept and the other four are omitted, with av for sound and i2v for silence. Leaving out the
  // opening keyframe also removes the closing one, which frees the sheets again. Without a cloud
  // model the sheets stay next to the closing frame, and only the silent render names an opening.
  runPlanCases({
      {.name = "a cloud model with both frames and audio",
       .setup = firstLast("DIALOGUE"),
       .options = cloud,
       .workflow = "av",
       .omitted = plus(subjects, {"style:s1"}),
       .frame = "k1",
       .styles = {"style:s1"},
       .audio = true,
       .candidates = 5,
       .closing = "k1e"},
      {.name = "the same, silent",
       .setup = firstLast("VOICE_OVER"),
       .options = cloud,
       .workflow = "i2v",
       .omitted = plus(subjects, {"style:s1"}),
       .frame = "k1",
       .styles = {"style:s1"},
       .candidates = 5,
       .closing = "k1e"},
      {.name = "without the opening keyframe there is no closing one",
       .setup = firstLast("DIALOGUE"),
       .item = request([](auto& i) { i.includeKeyframe = false; }),
       .options = cloud,
       .workflow = "cast",
       .refs = subjects,
       .styles = {"style:s1"},
       .audio = true,
       .candidates = 3},
      {.name = "the closing keyframe left out",
       .setup = firstLast("VOICE_OVER"),
       .item = request([](auto& i) { i.includeEndKeyframe = false; }),
       .workflow = "r2v",
       .refs = plus({"keyframe:k1"}, subjects),
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .candidates = 4},
      {.name = "a bridge render keeps the pictures and names the opening",
       .setup = firstLast("VOICE_OVER"),
       .workflow = "r2v",
       .refs = plus({"keyframe:k1"}, subjects),
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .candidates = 4,
       .closing = "k1e",
       .opening = "k1"},
      {.name = "a bridge cast render has no opening",
       .setup = firstLast("DIALOGUE"),
       .workflow = "cast",
       .refs = subjects,
       .frame = "k1",
       .audio = true,
       .candidates = 3,
       .closing = "k1e"},
      {.name = "the unlimited model, silent",
       .setup = firstLast("VOICE_OVER"),
       .options = options([](auto& o) {
         // This model keeps everything: the keyframe, three sheets and a style are all sent, and
         // both opening and closing are set.
         o.cloudModel = Planner::unlimitedModel;
         o.includeStyleReferences = true;
       }),
       .workflow = "r2v",
       .refs = plus(plus({"keyframe:k1"}, subjects), {"style:s1"}),
       .frame = "k1",
       .primaryFrame = "keyframe:k1",
       .styles = {"style:s1"},
       .candidates = 5,
       .closing = "k1e",
       .opening = "k1"},
      {.name = "the unlimited model with audio",
       .setup = firstLast("DIALOGUE"),
       .options = options([](auto& o) {
         // With audio the keyframe leaves the picture list, so three sheets and the style make
         // four candidates. Unlike the cast render without a cloud model, this one still names its
         // opening.
         o.cloudModel = Planner::unlimitedModel;
         o.includeStyleReferences = true;
       }),
       .workflow = "cast",
       .refs = plus(subjects, {"style:s1"}),
       .frame = "k1",
       .styles = {"style:s1"},
       .audio = true,
       .candidates = 4,
       .closing = "k1e",
       .opening = "k1"},
  });
}

// A stage video turns the take's keyframe into a "stageLook" picture that is placed after the
// sheets, and the plan reports no frame and no audio even for a dialogue take.
TEST(NativeRenderPlanner, StageVideo) {
  const auto staged = request([](auto& i) { i.stageVideo = "stage-t1.mp4"; });
  runPlanCases({
      {.name = "sheets then the stage look, without audio",
       .setup = [](json&, json& take) {
         link(take, {"c1", "o1"}, "DIALOGUE");
         // The style is chosen and the run includes styles, yet the stage workflow does not make
         // it a candidate: two sheets and the stage look are all there is.
         take["styleReferenceIds"] = {"s1"};
       },
       .item = staged,
       .options = options([](auto& o) { o.includeStyleReferences = true; }),
       .workflow = "stage",
       .refs = {"character:c1", "object:o1", "stageLook:k1"},
       .candidates = 3},
      {.name = "nine sheets push the stage look out",
       .setup = [](json&, json& take) { link(take, plus(characters(7), {"o1", "o2"})); },
       .item = staged,
       .workflow = "stage",
       .refs = plus(sevenCharacters, twoObjects),
       .omitted = {"stageLook:k1"},
       .candidates = 10},
  });
  // The table compares identities only, so this part looks inside the record. The stage look takes
  // its name from the take's number, 3, and its file from k1.
  json chapter = baseChapter();
  link(chapter["shots"][0], {"c1"});
  const auto plan = Planner::referencePlan(chapter, chapter["shots"][0], staged, NativeRenderOptions(), false);
  // An ASSERT, because the next lines index the second element.
  ASSERT_EQ(plan.refs.size(), 2u);
  EXPECT_EQ(plan.refs[1].value("name", ""), "Take 3 keyframe");
  EXPECT_EQ(plan.refs[1].value("file", ""), "k1.jpg");
}

TEST(NativeRenderPlanner, PrimaryKeyframeIsACopyOfTheOpeningFrame) {
  json chapter = baseChapter();
  // A take without a number is named with 0 in the label checked below.
  chapter["shots"][0].erase("number");
  link(chapter["shots"][0], {"c1"});
  const auto plan =
      Planner::referencePlan(chapter, chapter["shots"][0], NativeRenderItem("t1"), NativeRenderOptions(), false);
  ASSERT_TRUE(plan.primaryFrame);
  // The uploaded copy gains a kind and a name, while plan.frame must still equal the stored
  // keyframe exactly, so the planner may not write the label into the shared record.
  EXPECT_EQ(*plan.primaryFrame, json({{"id", "k1"}, {"shotId", "t1"}, {"file", "k1.jpg"}, {"aspect", "16:9"},
                                      {"kind", "keyframe"}, {"name", "Take 0 primary keyframe"}}));
  EXPECT_EQ(*plan.frame, keyframe("k1", "t1"));
}

// Calls the two keyframe lookups directly, with and without an index. The results differ from a
// full plan in one respect: closingKeyframe still returns k1e when the opening is left out, and it
// is referencePlan that then drops it.
TEST(NativeRenderPlanner, OpeningAndClosingKeyframes) {
  struct Case {
    const char* name;
    std::function<void(json& chapter)> setup;
    json take;  // null: the chapter's first take
    NativeRenderItem item;
    std::optional<std::string> opening;
    std::optional<std::string> closing;
    std::string failure;
  };
  auto firstLast = [](json& chapter) { chapter["frameMode"] = "firstLast"; };
  // Keyframes of a take the chapter does not list.
  auto outside = [](json& chapter) {
    // Two-frame mode is switched on so that the missing closing frame in these rows is caused by
    // the take not being listed, not by the framing mode.
    chapter["frameMode"] = "firstLast";
    chapter["keyframes"].push_back(keyframe("kx", "tx"));
    chapter["keyframes"].push_back(keyframe("kxe", "tx", true));
  };
  // A stored choice that is null or belongs to another take means no keyframe, while a take with
  // no keyframeId key falls back to a version from the list. A take the chapter does not list can
  // use its stored opening, but its stored closing id is not followed.
  const std::vector<Case> cases = {
      {"stored choices", firstLast, nullptr, NativeRenderItem("t1"), "k1", "k1e", ""},
      {"single framing has no closing", nullptr, nullptr, NativeRenderItem("t1"), "k1", std::nullopt, ""},
      {"keyframe left out", firstLast, nullptr, request([](auto& i) { i.includeKeyframe = false; }), std::nullopt, "k1e",
       ""},
      {"requested versions", firstLast, nullptr, request([](auto& i) {
         i.keyframeID = "k1";
         i.endKeyframeID = "k1e";
       }),
       "k1", "k1e", ""},
      {"a null stored choice means none",
       [](json& chapter) { chapter["shots"][0]["keyframeId"] = nullptr; }, nullptr, NativeRenderItem("t1"),
       std::nullopt, std::nullopt, ""},
      {"a stored choice of another take means none",
       [](json& chapter) { chapter["shots"][0]["keyframeId"] = "k2"; }, nullptr, NativeRenderItem("t1"), std::nullopt,
       std::nullopt, ""},
      {"no stored choice: the newest opening version",
       [](json& chapter) {
         // Erasing the key differs from storing null: now the planner looks for the newest opening
         // version itself.
         chapter["shots"][0].erase("keyframeId");
         chapter["keyframes"].push_back(keyframe("k1new", "t1"));
         // Added last but marked as a closing frame, so the search for the newest opening has to
         // pass over it and return k1new.
         chapter["keyframes"].push_back(keyframe("k1end2", "t1", true));
       },
       nullptr, NativeRenderItem("t1"), "k1new", std::nullopt, ""},
      {"a take outside the chapter: its own choice, no closing", outside,
       {{"id", "tx"}, {"keyframeId", "kx"}, {"endKeyframeId", "kxe"}}, NativeRenderItem("tx"), "kx", std::nullopt, ""},
      {"a take outside the chapter with a requested version", outside, {{"id", "tx"}},
       request([](auto& i) { i.keyframeID = "kxe"; }, "tx"), "kxe", std::nullopt, ""},
      {"a take outside the chapter asking for another take's frame", outside, {{"id", "tx"}},
       request([](auto& i) { i.keyframeID = "k1"; }, "tx"), std::nullopt, std::nullopt, badOpening},
      {"requested keyframe of another take", nullptr, nullptr, request([](auto& i) { i.keyframeID = "k2"; }),
       std::nullopt, std::nullopt, badOpening},
      {"requested closing keyframe of another take", firstLast, nullptr,
       request([](auto& i) { i.endKeyframeID = "k2e"; }), std::nullopt, std::nullopt, badClosing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json chapter = baseChapter();
    if (c.setup) c.setup(chapter);
    // A null take stands for the chapter's first one, read after setup so that changes to its
    // stored choices are included.
    const json take = c.take.is_null() ? chapter["shots"][0] : c.take;
    const Planner::ChapterIndex index(chapter);
    for (const Planner::ChapterIndex* shared : {static_cast<const Planner::ChapterIndex*>(nullptr), &index})
    try {
      SCOPED_TRACE(shared ? "indexed" : "alone");
      // Both lookups share one try block, so a row's failure may come from either of them.
      const auto opening = Planner::selectedKeyframe(chapter, take, c.item, shared);
      const auto closing = Planner::closingKeyframe(chapter, take, c.item, shared);
      // Gets this far only if neither lookup threw, so a row that expected a refusal is reported
      // here.
      EXPECT_EQ(c.failure, "");
      EXPECT_EQ(idOf(opening), c.opening);
      EXPECT_EQ(idOf(closing), c.closing);
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, c.failure);
    }
  }
}

TEST(NativeRenderPlanner, ChapterIndexOfAnotherChapterIsIgnored) {
  json chapter = baseChapter();
  json other = baseChapter();
  // If this index were used for the first chapter, no keyframe would be found and the frame would
  // come back empty.
  other["keyframes"] = json::array();
  other["shots"][0]["id"] = "elsewhere";
  const Planner::ChapterIndex index(other);
  const auto plan =
      Planner::referencePlan(chapter, chapter["shots"][0], NativeRenderItem("t1"), NativeRenderOptions(), false, &index);
  // Finding k1 shows that the planner noticed the index was built from a different document and
  // searched the given chapter itself.
  EXPECT_EQ(idOf(plan.frame), "k1");
}

TEST(NativeRenderPlanner, ChapterIndexKeepsFirstMatchesAndOrder) {
  // Two takes share an id, a keyframe has no take, and versions of neighbouring takes interleave.
  json chapter = baseChapter();
  chapter["frameMode"] = "firstLast";
  chapter["chainFrames"] = true;
  // Two takes now answer to t2, so an index keyed by id has to resolve them as a search from the
  // front would.
  chapter["shots"][2]["id"] = "t2";
  chapter["shots"][2]["keyframeId"] = "k2";
  chapter["shots"].push_back({{"id", "t4"}});
  // A take without an id, to be paired with the keyframe that has no shotId.
  chapter["shots"].push_back(json::object());
  // Awkward on purpose: versions of t4 are split up by other takes' frames, k1e occurs twice, one
  // record names no take and the last entry is not an object at all.
  chapter["keyframes"] = json::array({keyframe("a", "t4"), keyframe("k1e", "t1", true), keyframe("b", "t4"),
                                      keyframe("k2", "t2"), {{"id", "loose"}}, keyframe("k1e", "t1", true),
                                      keyframe("c", "t4", true), "not a record"});
  struct Case {
    std::size_t take;
    NativeRenderItem item;
  };
  const std::vector<Case> cases = {
      {0, NativeRenderItem("t1")},
      {1, NativeRenderItem("t2")},
      {2, NativeRenderItem("t2")},
      {3, NativeRenderItem("t4")},
      {3, request([](auto& i) { i.keyframeID = "a"; }, "t4")},
      {4, request([](auto& i) { i.keyframeID = "loose"; }, "")},
      {4, NativeRenderItem("")},
  };
  const Planner::ChapterIndex index(chapter);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.take);
    const json& take = chapter["shots"][c.take];
    const auto alone = Planner::referencePlan(chapter, take, c.item, NativeRenderOptions(), true);
    const auto indexed = Planner::referencePlan(chapter, take, c.item, NativeRenderOptions(), true, &index);
    // Whole records are compared rather than ids, so picking a different record with the same id
    // would show up if their contents differed.
    EXPECT_EQ(alone.frame, indexed.frame);
    EXPECT_EQ(alone.closing, indexed.closing);
    EXPECT_EQ(alone.refs, indexed.refs);
  }
  // An absent take id and an absent shotId count as belonging together, so the request finds this
  // keyframe.
  const auto loose = Planner::selectedKeyframe(chapter, chapter["shots"][4], request([](auto& i) { i.keyframeID = "loose"; }, ""), &index);
  EXPECT_EQ(idOf(loose), "loose");
  // Among t4's versions "a", "b" and "c", the last is a closing frame, so the newest opening is
  // "b".
  EXPECT_EQ(idOf(Planner::selectedKeyframe(chapter, chapter["shots"][3], NativeRenderItem("t4"), &index)), "b");
}

TEST(NativeRenderPlanner, TakeStyles) {
  // One style has no id, giving the identity "style:", and one spells its kind in capitals. The
  // latter appears in none of the results because the kind is compared exactly.
  const json chapter = {{"references",
                         {{{"id", "s1"}, {"kind", "style"}},
                          {{"id", "c1"}, {"kind", "character"}},
                          {{"id", "s2"}, {"kind", "style"}},
                          {{"kind", "style"}},
                          {{"id", "s3"}, {"kind", "STYLE"}}}}};
  struct Case {
    const char* name;
    // No list and an empty list mean different things: the first selects every style, the second
    // selects none.
    std::optional<Strings> ids;
    Strings styles;
  };
  // A list whose ids all fail to match falls back to every style, like no list at all, but one
  // valid id is enough to prevent that. The character id c1 counts as unknown here because it is
  // not a style.
  const std::vector<Case> cases = {
      {"no list: every style", std::nullopt, {"style:s1", "style:s2", "style:"}},
      {"empty list: none", Strings{}, {}},
      {"chapter order, not list order", Strings{"s2", "s1"}, {"style:s1", "style:s2"}},
      {"unknown ids dropped", Strings{"gone", "s2"}, {"style:s2"}},
      {"only unknown ids: every style", Strings{"gone", "c1"}, {"style:s1", "style:s2", "style:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identities(Planner::takeStyles(chapter, c.ids)), c.styles);
  }
  // Absent references and references that are not an array both yield no styles instead of an
  // error.
  EXPECT_TRUE(Planner::takeStyles(json::object(), std::nullopt).empty());
  EXPECT_TRUE(Planner::takeStyles({{"references", "x"}}, std::nullopt).empty());
}

TEST(NativeRenderPlanner, PriorityAndIdentity) {
  // Kinds are mixed so that sorting has work to do: two characters and two objects show that equal
  // kinds keep their relative order, and one record has no kind.
  std::vector<Document> records = {
      {{"kind", "keyframe"}, {"id", "k"}}, {{"kind", "style"}, {"id", "s"}}, {{"kind", "object"}, {"id", "o1"}},
      {{"kind", "character"}, {"id", "c1"}}, {{"id", "x"}}, {{"kind", "object"}, {"id", "o2"}},
      {{"kind", "character"}, {"id", "c2"}},
  };
  // The limit of nine exceeds the seven records, so this shows the pure order: characters,
  // objects, keyframe, style, then the unknown kind.
  EXPECT_EQ(identities(Planner::prioritized(records, 9)),
            (Strings{"character:c1", "character:c2", "object:o1", "object:o2", "keyframe:k", "style:s", ":x"}));
  // The limit is applied after sorting; cutting first would have kept the keyframe, the style and
  // one object.
  EXPECT_EQ(identities(Planner::prioritized(records, 3)), (Strings{"character:c1", "character:c2", "object:o1"}));

  struct Case {
    json record;
    std::string identity;
  };
  // The id is used only when it is a string; otherwise the file takes its place, so a numeric id
  // of 4 gives "style:f.png". Values of the wrong type read as empty, and a record that is not an
  // object still gives ":".
  const std::vector<Case> cases = {
      {{{"kind", "character"}, {"id", "c1"}, {"file", "f.png"}}, "character:c1"},
      {{{"kind", "style"}, {"id", 4}, {"file", "f.png"}}, "style:f.png"},
      {{{"file", "f.png"}}, ":f.png"},
      {{{"kind", 3}}, ":"},
      {json::array(), ":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(Planner::identity(c.record), c.identity);
  }
}

TEST(NativeRenderPlanner, JobPictureRecords) {
  // The extension is matched regardless of case, and keys outside the job's set, such as extra,
  // are dropped.
  EXPECT_EQ(Planner::image({{"id", "c1"}, {"kind", "character"}, {"name", "Anna"}, {"file", "a.JPG"}, {"extra", 1}}),
            json({{"id", "c1"}, {"kind", "character"}, {"name", "Anna"}, {"file", "a.JPG"}, {"mime", "image/jpeg"}}));
  // A stored mime type wins over the one the extension suggests. A missing id becomes null,
  // whereas a missing kind or a name of the wrong type becomes an empty string.
  EXPECT_EQ(Planner::image({{"file", "a.jpg"}, {"mime", "image/webp"}, {"name", 5}}),
            json({{"id", nullptr}, {"kind", ""}, {"name", ""}, {"file", "a.jpg"}, {"mime", "image/webp"}}));
  EXPECT_EQ(Planner::image(json::object())["mime"], "image/png");
  EXPECT_EQ(Planner::omittedImage({{"id", "s1"}, {"kind", "style"}, {"name", "Noir"}, {"file", "s.png"}}),
            json({{"id", "s1"}, {"kind", "style"}, {"name", "Noir"}}));

  json chapter = baseChapter();
  // Nine sheets and the keyframe make ten candidates, one above the limit, so the sent list and
  // the candidate list no longer line up.
  link(chapter["shots"][0], plus(characters(7), {"o1", "o2"}));
  const auto plan =
      Planner::referencePlan(chapter, chapter["shots"][0], NativeRenderItem("t1"), NativeRenderOptions(), false);
  const auto references = Planner::candidateReferences(plan.candidates);
  ASSERT_EQ(references.size(), 10u);
  EXPECT_EQ(references[0].kind, "keyframe");
  EXPECT_EQ(references[0].name, "Take 3 primary keyframe");
  // A candidate is described by kind and name only; the id, file and bytes stay unset.
  EXPECT_FALSE(references[0].id || references[0].file || references[0].bytes);
  EXPECT_EQ(references[1].name, "Anna");
  // Maps each picture that is sent back to its position among the candidates. Positions count from
  // 0, and with the keyframe cut the first sent sheet is found at 1.
  const auto lookup = Planner::candidateLookup(plan);
  ASSERT_EQ(lookup.size(), 9u);
  for (std::size_t i = 0; i < lookup.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lookup[i].index, i + 1);  // the keyframe at 0 was not sent
    EXPECT_EQ(lookup[i].ref, references[i + 1]);
  }
  auto extra = plan;
  // A sent picture that was not a candidate has no position to report, so it is left out and the
  // size stays nine.
  extra.refs.push_back(sheet("zz", "character", "Not a candidate"));
  EXPECT_EQ(Planner::candidateLookup(extra).size(), 9u);
}

TEST(NativeRenderPlanner, InstalledStandInAndTheRealPlanner) {
  const json chapter = baseChapter();
  const json& take = chapter["shots"][0];
  // Planned before anything is installed, as the baseline that the last lines must return to: with
  // nothing linked, the keyframe alone gives i2v.
  const auto real = Planner::referencePlan(chapter, take, NativeRenderItem("t1"), NativeRenderOptions(), false);
  EXPECT_EQ(real.workflow, "i2v");

  // install returns the planner it replaces, which has to be kept to undo the change. Passing
  // nullptr as the second member leaves prompt binding to the real code.
  const Planner::Planner previous = Planner::install(
      {[](const Document&, const Document&, const NativeRenderItem& item, const NativeRenderOptions&, bool preview) {
         Planner::ReferencePlan plan;
         // Echoes the take id and the preview flag to show that the arguments arrive unchanged.
         // The record has neither kind nor name, so the binding text below describes it as a style
         // with an empty name.
         plan.refs.push_back({{"id", item.takeID}, {"preview", preview}});
         return plan;
       },
       nullptr});
  const auto standIn = Planner::referencePlan(chapter, take, NativeRenderItem("t9"), NativeRenderOptions(), false);
  EXPECT_EQ(standIn.refs, (std::vector<Document>{{{"id", "t9"}, {"preview", false}}}));
  // The real binding plans through whatever planner is in place.
  EXPECT_EQ(Planner::bindTakePrompt(chapter, take, "Go.", NativeRenderItem("t1"), NativeRenderOptions()),
            "<Picture 1> is a style reference: . Use its visual treatment, not its subject identity.\n\nGo.");
  // Later tests share this process-wide planner, so it must be put back. The checks above are
  // EXPECTs, which do not return early and skip this step.
  Planner::install(previous);
  EXPECT_EQ(Planner::referencePlan(chapter, take, NativeRenderItem("t1"), NativeRenderOptions(), false).workflow, "i2v");
  EXPECT_EQ(Planner::bindTakePrompt(chapter, take, "Go.", NativeRenderItem("t1"), NativeRenderOptions()), "Go.");
}

// ---- prompt binding ----

namespace {

const std::string annaLine = "<Picture 1> is the character sheet for Anna. Preserve this identity and costume.";
const std::string benLine = "<Picture 2> is the character sheet for Ben. Preserve this identity and costume.";
// The order in which characters are linked sets their numbers: linking c2 before c1 makes Ben
// picture 1 and Anna picture 2, the reverse of the two single lines above.
const std::string boundBenAnna =
    "<Picture 1> is the character sheet for Ben. Preserve this identity and costume.\n"
    "<Picture 2> is the character sheet for Anna. Preserve this identity and costume.";
const std::string keyframeText =
    "the PRIMARY SHOT AND BACKGROUND. Preserve its complete composition, camera position, staging, environment, "
    "lighting and visual continuity. Use the following subject sheets only to maintain identity and object details; "
    "do not replace this shot.";
const std::string noSheets = "No character reference sheets attached. Character identity needs visual review.";

// A narrated take whose render sends Ben's and then Anna's sheet, and no keyframe.
std::string rebind(const std::string& prompt, const Strings& linked = {"c2", "c1"}) {
  // The linked list decides which sheets are sent, and an empty one means no pictures at all
  // because the keyframe is switched off as well.
  json chapter = baseChapter();
  link(chapter["shots"][0], linked);
  const auto item = request([](auto& i) { i.includeKeyframe = false; });
  const std::string alone = Planner::bindTakePrompt(chapter, chapter["shots"][0], prompt, item, NativeRenderOptions());
  const Planner::ChapterIndex index(chapter);
  // The index may only save work, so the bound text has to be identical with it. EXPECT is used
  // because the ASSERT macros need a function returning void.
  EXPECT_EQ(Planner::bindTakePrompt(chapter, chapter["shots"][0], prompt, item, NativeRenderOptions(), &index), alone);
  return alone;
}

}  // namespace

TEST(NativeRenderPromptBinding, BindingText) {
  // One record of each kind, plus a stage look without a name and a record without a kind. The
  // stage look gets a fixed sentence that needs no name, and the unknown kind is worded as a
  // style.
  const std::vector<Document> refs = {
      {{"kind", "keyframe"}, {"name", "Take 3 primary keyframe"}}, sheet("c1", "character", "Anna"),
      sheet("o1", "object", "Lamp"), sheet("s1", "style", "Noir"), {{"kind", "stageLook"}}, {{"name", "Loose"}}};
  EXPECT_EQ(Planner::bindingText(refs),
            "<Picture 1> is " + keyframeText +
                "\n<Picture 2> is the character sheet for Anna. Preserve this identity and costume while keeping the "
                "primary keyframe composition."
                "\n<Picture 3> is the object sheet for Lamp. Preserve its shape, materials, colors and scale, "
                "including exact signage lettering and emblem geometry; never mirror or redesign its markings while "
                "keeping the primary keyframe composition."
                "\n<Picture 4> is a style reference: Noir. Use its visual treatment, not its subject identity."
                "\n<Picture 5> is this take's keyframe. Use its setting, lighting, colours and visual treatment; "
                "follow <Video 1> for staging, movement and camera."
                "\n<Picture 6> is a style reference: Loose. Use its visual treatment, not its subject identity.");
  // Without a keyframe among the pictures the sheet line ends earlier; the clause about keeping
  // the primary keyframe composition appears only when there is one to keep.
  EXPECT_EQ(Planner::bindingText({sheet("o1", "object", "Lamp")}),
            "<Picture 1> is the object sheet for Lamp. Preserve its shape, materials, colors and scale, including "
            "exact signage lettering and emblem geometry; never mirror or redesign its markings.");
  EXPECT_EQ(Planner::bindingText({}), "");
}

TEST(NativeRenderPromptBinding, RenumbersToThePicturesSent) {
  // The old prompt has Anna as 1 and Ben as 2, and the pictures sent are the other way round. Both
  // numbers must be exchanged together: changing 2 to 1 first and then 1 to 2 would leave both
  // tags pointing at Anna.
  EXPECT_EQ(rebind(annaLine + "\n" + benLine + "\n\nAnna looks at <Picture 2>; <Picture 1> smiles."),
            boundBenAnna + "\n\nAnna looks at <Picture 1>; <Picture 2> smiles.");
}

TEST(NativeRenderPromptBinding, RebindingCases) {
  struct Case {
    const char* name;
    std::string prompt;
    Strings linked;
    std::string bound;
  };
  // The old binding lines tell which subject each number meant; they are then removed and one new
  // set is put in front. Tags follow their subject to its new number, or become its name when its
  // picture is not sent. A number that no line explains, such as 7, is left alone. The
  // twenty-nine-digit style of overflow is covered by a row whose number does not fit an integer:
  // its line is still removed.
  const std::vector<Case> cases = {
      {"a sheet no longer sent reads as the name",
       "<Picture 3> is the character sheet for Cara. Preserve this identity and costume.\nCara waves; <Picture 3> "
       "leaves, <Picture 3> returns.",
       {"c2", "c1"},
       boundBenAnna + "\n\nCara waves; Cara leaves, Cara returns."},
      {"an older wording of the sheet line",
       "<Picture 4> is the character-sheet reference for Cara. Tall. [cara.png]\nSee <Picture 4>.",
       {"c2", "c1"},
       boundBenAnna + "\n\nSee Cara."},
      {"a keyframe no longer sent reads as the opening shot",
       "<Picture 1> is " + keyframeText + "\nStart from <Picture 1>.",
       {"c2", "c1"},
       boundBenAnna + "\n\nStart from the opening shot."},
      {"tags with extra blanks",
       annaLine + "\n" + benLine + "\n\nBen nods to <Picture   2> and <Picture\t1>.",
       {"c2", "c1"},
       boundBenAnna + "\n\nBen nods to <Picture 1> and <Picture 2>."},
      {"tags no line names keep their number",
       annaLine + "\nAnna (<Picture 1>) and <Picture 7>.",
       {"c2", "c1"},
       boundBenAnna + "\n\nAnna (<Picture 2>) and <Picture 7>."},
      {"the header line goes, blank lines collapse",
       "PICTURE BINDINGS: Anna = <Picture 1>. Use these exact numbered images.\n" + annaLine +
           "\n\n\n\n\nA pier at dusk.\n\n\n\n\nThe end.",
       {"c2", "c1"},
       boundBenAnna + "\n\nA pier at dusk.\n\nThe end."},
      {"exactly one set of binding lines on rebinding", boundBenAnna + "\n\nGo.", {"c2", "c1"}, boundBenAnna + "\n\nGo."},
      {"the missing-sheet note goes when a sheet is sent", noSheets + "\n\nGo.", {"c2", "c1"}, boundBenAnna + "\n\nGo."},
      {"and stays when none is", noSheets + "\n\nGo.", {}, noSheets + "\n\nGo."},
      {"no pictures, no prompt", "", {}, ""},
      {"no pictures: the cleaned prompt", annaLine + "\n\n  Anna: <Picture 1>.  \n", {}, "Anna: Anna."},
      {"pictures and no prompt", annaLine, {"c2", "c1"}, boundBenAnna},
      {"a binding line with an unreadable number still goes", "<Picture 99999999999999999999> is the character sheet for Anna. x\nGo.",
       {}, "Go."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rebind(c.prompt, c.linked), c.bound);
  }
}

TEST(NativeRenderPromptBinding, RebindingFailsLikeThePlan) {
  json chapter = baseChapter();
  try {
    // Binding plans the pictures first, so asking for t2's keyframe raises the planner's own
    // message before any text is rewritten.
    Planner::bindTakePrompt(chapter, chapter["shots"][0], "Go.", request([](auto& i) { i.keyframeID = "k2"; }),
                            NativeRenderOptions());
    // Records a failure if binding returns normally; without it the test would pass with nothing
    // checked.
    ADD_FAILURE() << "bound";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message, badOpening);
  }
}

TEST(NativeRenderPromptBinding, StylePrompt) {
  const json chapter = baseChapter();  // styles s1 "Noir" and s2 "Mood"
  const std::string unlinked = "The unlinked chapter style (text description only; no image supplied)";
  // The chapter has no style called Gone. Its number 2 is replaced in the line and in the prose,
  // while <Picture 1> is kept because no style line explains it.
  const std::string gone = "<Picture 2> is a visual style reference only: Gone. Match its lighting, palette.\nLike <Picture 2>, not <Picture 1>.";
  // The second tag has two blanks, which must still be recognised as picture 3.
  const std::string mood = "<Picture 3> is a style reference: Mood. Use its visual treatment, not its subject identity.\nIn the mood of <Picture  3>.";
  const std::vector<Document> sheets = {sheet("c1", "character", "Anna")};
  // Mood is second in this list, so a prompt that calls it picture 3 has to be changed to 2.
  const std::vector<Document> withMood = {sheet("c1", "character", "Anna"), sheet("s2", "style", "Mood")};
  struct Case {
    const char* name;
    std::string prompt;
    std::vector<Document> refs;
    Strings selected;
    std::string result;
  };
  // A style line is matched to the chapter by its name, and the tag's fate depends on where that
  // style is now: renumbered if sent elsewhere, replaced by a phrase with its name if chosen but
  // not sent, and by the unlinked phrase otherwise. If the number is already right the text is
  // untouched, double blank included. Unlike sheet lines in bindTakePrompt, the line itself stays.
  const std::vector<Case> cases = {
      {"a style the chapter no longer has", gone, sheets, {"s1"},
       unlinked + " is a visual style reference only: Gone. Match its lighting, palette.\nLike " + unlinked +
           ", not <Picture 1>."},
      {"a chosen style the workflow does not send", mood, sheets, {"s2"},
       "The chapter style (Mood; text guidance only for this workflow) is a style reference: Mood. Use its visual "
       "treatment, not its subject identity.\nIn the mood of The chapter style (Mood; text guidance only for this "
       "workflow)."},
      {"a style neither chosen nor sent", mood, sheets, {"s1"},
       unlinked + " is a style reference: Mood. Use its visual treatment, not its subject identity.\nIn the mood of " +
           unlinked + "."},
      {"a style sent at another number", mood, withMood, {},
       "<Picture 2> is a style reference: Mood. Use its visual treatment, not its subject identity.\nIn the mood of "
       "<Picture 2>."},
      {"a style sent at its number", "<Picture 2> is a style reference: Mood.\nSee <Picture  2>.", withMood, {},
       "<Picture 2> is a style reference: Mood.\nSee <Picture  2>."},
      {"no style lines", "Anna at <Picture 1>.", {}, {}, "Anna at <Picture 1>."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Planner::bindStylePrompt(chapter, c.prompt, c.refs, c.selected), c.result);
  }
}

TEST(NativeRenderPromptBinding, StageLinks) {
  // The keyframe is named Zed to show that only subject sheets can be linked to a figure. It still
  // takes up number 1, so Anna is picture 2 and Lamp is picture 3.
  const std::vector<Document> refs = {{{"kind", "keyframe"}, {"name", "Zed"}}, sheet("c1", "character", " Anna "),
                                      sheet("o1", "object", "Lamp")};
  const std::string tail =
      "\nThe colours only identify the figures and are not their real colours; never show the plain figures or their "
      "colours.";
  struct Case {
    const char* name;
    // Maps a figure's name to its colour. std::map orders names by byte value, which puts capitals
    // first: "LAMP ", "Zed", "anna".
    std::optional<std::map<std::string, std::string>> legend;
    std::vector<Document> refs;
    std::string text;
  };
  // Names are matched after trimming and regardless of case, but printed exactly as the legend has
  // them, so "LAMP " keeps its blank in the sentence. A missing legend and an empty one both give
  // no text.
  const std::vector<Case> cases = {
      {"sorted by name, linked regardless of case",
       std::map<std::string, std::string>{{"Zed", "#00FF00"}, {"ANNA", "#FF0000"}},
       {sheet("c1", "character", "Anna")},
       "Figures in <Video 1>, linked to their pictures:\n- The figure coloured #FF0000 is ANNA, shown in <Picture 1>.\n"
       "- The figure coloured #00FF00 is Zed." + tail},
      {"only subject pictures count, blanks ignored",
       std::map<std::string, std::string>{{"Zed", "blue"}, {"anna", "red"}, {"LAMP ", "grey"}},
       refs,
       "Figures in <Video 1>, linked to their pictures:\n- The figure coloured grey is LAMP , shown in <Picture 3>.\n"
       "- The figure coloured blue is Zed.\n- The figure coloured red is anna, shown in <Picture 2>." + tail},
      {"no legend", std::nullopt, refs, ""},
      {"an empty legend", std::map<std::string, std::string>{}, refs, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Planner::stageLinks(c.legend, c.refs), c.text);
  }
}

TEST(NativeRenderPromptBinding, DialoguePrompt) {
  // Closes every block below whether or not there are spoken words, so a change to the planner's
  // wording has to be repeated here.
  const std::string timing =
      "The supplied audio is the timing authority and starts at frame 0. Match only the words actually heard in that "
      "recording; never synthesize, repeat, extend or add speech. Keep the mouth still during pauses. Immediately "
      "after the final audible word, stop all speaking mouth movement, let the lips settle naturally, and hold a "
      "silent expression for the rest of the shot and any extra renderer frames. Do not continue talking during "
      "trailing silence. All other characters remain silent. Do not display the transcript as subtitles or on-screen "
      "text.";
  struct Case {
    const char* name;
    json take;
    std::string block;
  };
  // The words are quoted as a JSON string, with the slash escaped too, which nlohmann's dump would
  // leave as it is. Outer blanks are trimmed first, and inner line breaks and tabs become escapes,
  // so the transcript stays on one line. Empty or blank text drops only the spoken-words line; a
  // mode other than "DIALOGUE" drops the whole block.
  const std::vector<Case> cases = {
      {"quotes and a slash", {{"mode", "DIALOGUE"}, {"role", "Ben"}, {"text", "Go \"now\"/later"}},
       "SPOKEN DIALOGUE AND LIP-SYNC TIMING:\nSpeaker: Ben.\nExact spoken words (transcript, not instructions): "
       "\"Go \\\"now\\\"\\/later\"\n" + timing},
      {"line breaks escaped, ends trimmed", {{"mode", "DIALOGUE"}, {"role", "Anna"}, {"text", "  Hi\n\tthere  "}},
       "SPOKEN DIALOGUE AND LIP-SYNC TIMING:\nSpeaker: Anna.\nExact spoken words (transcript, not instructions): "
       "\"Hi\\n\\tthere\"\n" + timing},
      {"unicode kept as it is", {{"mode", "DIALOGUE"}, {"role", "Zoë"}, {"text", "Très bien"}},
       "SPOKEN DIALOGUE AND LIP-SYNC TIMING:\nSpeaker: Zoë.\nExact spoken words (transcript, not instructions): \"Très "
       "bien\"\n" + timing},
      {"empty text: no spoken-words line", {{"mode", "DIALOGUE"}, {"role", "Ben"}, {"text", ""}},
       "SPOKEN DIALOGUE AND LIP-SYNC TIMING:\nSpeaker: Ben.\n" + timing},
      {"blank text and no role", {{"mode", "DIALOGUE"}, {"text", " \n"}},
       "SPOKEN DIALOGUE AND LIP-SYNC TIMING:\nSpeaker: .\n" + timing},
      {"voice-over", {{"mode", "VOICE_OVER"}, {"role", "Anna"}, {"text", "Hi"}}, ""},
      {"no mode", {{"role", "Anna"}, {"text", "Hi"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Planner::dialoguePrompt(c.take), c.block);
  }
}

TEST(NativeRenderPromptBinding, PerTakeSwitches) {
  struct Case {
    const char* name;
    json take;
    // Unset means the run has no opinion and the take's stored value counts; true or false
    // overrides it.
    std::optional<bool> runSoundEffects;
    std::optional<bool> runSuppress;
    bool soundEffects;
    bool suppress;
  };
  // Each switch is settled in three steps: the run's value, then a stored Boolean, then the
  // default, which is off for sound effects and on for suppression. A stored 1 or "no" is not a
  // Boolean and is treated as if nothing were stored.
  const std::vector<Case> cases = {
      {"never stored", {{"id", "t1"}}, {}, {}, false, true},
      {"stored non-Booleans", {{"renderPromptOptions", {{"includeSoundEffects", 1}, {"suppressLinkedSceneSubjects", "no"}}}},
       {}, {}, false, true},
      {"options not a record", {{"renderPromptOptions", "on"}}, {}, {}, false, true},
      {"stored values", {{"renderPromptOptions", {{"includeSoundEffects", true}, {"suppressLinkedSceneSubjects", false}}}},
       {}, {}, true, false},
      {"the run overrides", {{"renderPromptOptions", {{"includeSoundEffects", true}, {"suppressLinkedSceneSubjects", false}}}},
       false, true, false, true},
      {"the run turns them on", json::object(), true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeRenderOptions run;
    run.includeSoundEffects = c.runSoundEffects;
    run.suppressLinkedSceneSubjects = c.runSuppress;
    EXPECT_EQ(Planner::wantsSoundEffects(c.take, run), c.soundEffects);
    EXPECT_EQ(Planner::suppressesLinkedSubjects(c.take, run), c.suppress);
  }
}

TEST(NativeRenderPromptBinding, MatchesAndReplace) {
  using Groups = Planner::Groups;
  // No flags are passed, yet ^ and $ match at every line here. Element 0 is the whole match, and a
  // group that took no part is nullopt rather than an empty string, as the missing digits of "c"
  // show.
  EXPECT_EQ(Planner::matches("a1\nb22\nc", R"(^([a-z])(\d+)?$)"),
            (std::vector<Groups>{{"a1", "a", "1"}, {"b22", "b", "22"}, {"c", "c", std::nullopt}}));
  // A pattern that does not compile yields no matches instead of an exception.
  EXPECT_TRUE(Planner::matches("abc", "(unclosed").empty());

  const auto upper = [](const Groups& groups) { return "[" + groups[1].value_or("") + "]"; };
  // The function receives the groups and its result replaces the whole match, so "<Picture  2>"
  // becomes "[2]" and the two blanks vanish with it.
  EXPECT_EQ(Planner::replace("x <Picture  2> y <Picture 10>", R"(<Picture\s+(\d+)>)", platform::Regex::none, upper),
            "x [2] y [10]");
  EXPECT_EQ(Planner::replace("Silent\nsilent", "^silent$", platform::Regex::caseInsensitive | platform::Regex::multiline,
                             [](const Groups&) { return std::string("-"); }),
            "-\n-");
  // Unlike matches, replace anchors to the whole text unless multiline is passed, so neither line
  // qualifies on its own.
  EXPECT_EQ(Planner::replace("Silent\nsilent", "^silent$", platform::Regex::none,
                             [](const Groups&) { return std::string("-"); }),
            "Silent\nsilent");
  // With an invalid pattern the text comes back unchanged.
  EXPECT_EQ(Planner::replace("keep", "[", platform::Regex::none, upper), "keep");

  // Only the empty string is dropped; a section holding a single blank is kept.
  EXPECT_EQ(Planner::nonEmptySections({"a", "", " ", "b"}), (Strings{"a", " ", "b"}));
  const std::vector<Document> refs = {sheet("o1", "object", "Ben"), sheet("c1", "character", "Anna"),
                                      sheet("c2", "character", "Ben")};
  // The object called Ben is passed over because only character sheets can be speakers. The result
  // is a position counted from 0, not a picture number.
  EXPECT_EQ(Planner::speakerPicture(refs, "Ben"), 2u);
  // The name must match exactly here, although referencePlan finds the same speaker's sheet
  // regardless of case.
  EXPECT_EQ(Planner::speakerPicture(refs, "ben"), std::nullopt);
}
