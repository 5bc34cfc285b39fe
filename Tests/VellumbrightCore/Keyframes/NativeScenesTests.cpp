/*
 * Pins down how scene membership, frame mode and chaining are worked out from a chapter's JSON,
 * and which keyframes a take opens and closes on as a result. Scene ids come first, one per entry
 * of shots; mode and chaining build on them, and the opening and closing frames build on those.
 * The ids and an index of the keyframes can be passed in ready made, so several tests run one
 * lookup with and without them and expect the same answer. Wrong types, missing ids and repeats
 * are mixed into the chapters because the lookups have to put up with them.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"

using namespace vb;
using nlohmann::json;

namespace {

using Ids = NativeScenes::SceneIDs;
const std::optional<std::string> none;

// A take with an id, optional scene and optional own frame mode.
json take(const std::string& id, std::optional<std::string> sceneId = std::nullopt, json frameMode = nullptr) {
  json t = {{"id", id}};
  if (sceneId) t["sceneId"] = *sceneId;
  if (!frameMode.is_null()) t["frameMode"] = frameMode;
  return t;
}

// Asks chained() about each index in turn with one shared list of ids. The chapter has to be an
// object, because value() throws on other JSON types; without shots the result is empty.
std::vector<bool> chainedFlags(const json& chapter) {
  std::vector<bool> out;
  const Ids ids = NativeScenes::sceneIDs(chapter);
  for (std::size_t i = 0; i < chapter.value("shots", json::array()).size(); ++i) {
    out.push_back(NativeScenes::chained(chapter, static_cast<std::int64_t>(i), &ids));
  }
  return out;
}

}  // namespace

// The raw text doubles as the stored form, so changing its spelling would stop chapters saved with
// the old one from being read as that mode.
TEST(NativeFrameMode, RawValuesTitlesAndStoredValues) {
  ASSERT_EQ(NativeFrameMode::allCases.size(), 2u);
  EXPECT_EQ(NativeFrameMode::allCases[0], NativeFrameMode::single);
  EXPECT_EQ(NativeFrameMode::allCases[1], NativeFrameMode::firstLast);
  EXPECT_EQ(NativeFrameMode(NativeFrameMode::single).title(), "Opening Frame");
  EXPECT_EQ(NativeFrameMode(NativeFrameMode::firstLast).title(), "First + Last Frames");
  EXPECT_EQ(NativeFrameMode(NativeFrameMode::firstLast).id(), "firstLast");

  struct Case {
    json stored;
    std::optional<NativeFrameMode> mode;
  };
  // The spelling has to match exactly, case included, and a value of another type gives no mode
  // even when it is an array holding a valid name.
  const std::vector<Case> cases = {
      {"single", NativeFrameMode::single}, {"firstLast", NativeFrameMode::firstLast},
      {"FirstLast", std::nullopt},         {"first_last", std::nullopt},
      {1, std::nullopt},                   {nullptr, std::nullopt},
      {json::array({"single"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    EXPECT_EQ(NativeFrameMode::from(c.stored), c.mode);
  }

  // Inside another record it travels as its raw text.
  json encoded = {{"mode", NativeFrameMode(NativeFrameMode::firstLast)}};
  EXPECT_EQ(encoded.dump(), R"({"mode":"firstLast"})");
  EXPECT_EQ(encoded["mode"].get<NativeFrameMode>(), NativeFrameMode::firstLast);
  // get() has no empty result to fall back on as from() does, so an unknown text throws.
  EXPECT_THROW(json("Single").get<NativeFrameMode>(), json::type_error);
  EXPECT_NE(std::hash<NativeFrameMode>()(NativeFrameMode::single), std::hash<NativeFrameMode>()(NativeFrameMode::firstLast));
}

// One sceneId reaches forward until the next valid one, and takes ahead of the first valid one
// have none. With s1 stored on t2 alone, t1, t2 and t3 come out as none, s1, s1.
TEST(NativeScenes, SceneOfEachTakeFollowsTheNearestEarlierValidScene) {
  struct Case {
    const char* name;
    json chapter;
    Ids ids;
  };
  // An id counts when a scene row carries it as text. "gone" has no row, so t2 stays in s1, and
  // the numeric id 7 does not match the text "7". The bare 5 among the shots gets an entry too,
  // since dropping it would shift later entries against their index in shots.
  const std::vector<Case> cases = {
      {"no shots", json::object(), {}},
      {"shots of the wrong type", {{"shots", "x"}, {"scenes", json::array({{{"id", "s1"}}})}}, {}},
      {"only the second take has a scene",
       {{"scenes", json::array({{{"id", "s1"}}})}, {"shots", json::array({take("t1"), take("t2", "s1"), take("t3")})}},
       {none, "s1", "s1"}},
      {"a deleted scene counts as none",
       {{"scenes", json::array({{{"id", "s1"}}, {{"id", "s2"}}})},
        {"shots", json::array({take("t1", "s1"), take("t2", "gone"), take("t3", "s2"), take("t4")})}},
       {"s1", "s1", "s2", "s2"}},
      {"rows without a text id give no scene",
       {{"scenes", json::array({{{"id", 7}}, {{"title", "x"}}})}, {"shots", json::array({take("t1", "7")})}},
       {none}},
      {"every entry of shots has an entry, even a non-object",
       {{"scenes", json::array({{{"id", "s1"}}})}, {"shots", json::array({take("t1", "s1"), 5, take("t3")})}},
       {"s1", "s1", "s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeScenes::sceneIDs(c.chapter), c.ids);
  }
}

// Repeated scene ids are settled by position, so the row titled A hides the one titled B.
TEST(NativeScenes, SceneRowIsTheFirstRowOfThatId) {
  const json chapter = {{"scenes", json::array({{{"id", "s1"}, {"title", "A"}}, {{"id", "s1"}, {"title", "B"}}})}};
  ASSERT_NE(NativeScenes::sceneRow(chapter, "s1"), nullptr);
  EXPECT_EQ((*NativeScenes::sceneRow(chapter, "s1"))["title"], "A");
  EXPECT_EQ(NativeScenes::sceneRow(chapter, "s2"), nullptr);
  // Takes ahead of the first scene have an empty id, and the lookup accepts that as it is.
  EXPECT_EQ(NativeScenes::sceneRow(chapter, std::nullopt), nullptr);
}

// The take's own mode wins, then its scene's, then the chapter's, and an unrecognized value is
// passed over as if absent. t6 falls all the way: its own "FirstLast" is misspelled and the 3 of
// s2 is no text, so the chapter's single applies. t3 keeps its own single inside the firstLast
// scene s1.
TEST(NativeScenes, ModeCombinesTakeSceneAndChapter) {
  const json chapter = {
      {"frameMode", "single"},
      {"scenes", json::array({{{"id", "s1"}, {"frameMode", "firstLast"}}, {{"id", "s2"}, {"frameMode", 3}}})},
      {"shots", json::array({take("t1"), take("t2", "s1"), take("t3", "s1", "single"), take("t4", "s2"),
                             take("t5", "s2", "firstLast"), take("t6", "s2", "FirstLast")})}};
  const std::vector<NativeFrameMode> expected = {NativeFrameMode::single,    NativeFrameMode::firstLast,
                                                 NativeFrameMode::single,    NativeFrameMode::single,
                                                 NativeFrameMode::firstLast, NativeFrameMode::single};
  const Ids ids = NativeScenes::sceneIDs(chapter);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // Passing the ids saves deriving them again for each take and must not change the answer.
    EXPECT_EQ(NativeScenes::mode(chapter, static_cast<std::int64_t>(i), &ids), expected[i]);
    EXPECT_EQ(NativeScenes::mode(chapter, static_cast<std::int64_t>(i)), expected[i]) << "computing the ids itself";
  }
  // Outside the takes: the chapter's mode, "single" unless it is exactly "firstLast".
  EXPECT_EQ(NativeScenes::mode(chapter, -1), NativeFrameMode::single);
  json firstLastChapter = chapter;
  firstLastChapter["frameMode"] = "firstLast";
  EXPECT_EQ(NativeScenes::mode(firstLastChapter, 99), NativeFrameMode::firstLast);
  firstLastChapter["frameMode"] = "FIRSTLAST";
  // Index 0 is a real take, but t1 has neither a scene nor a mode of its own, so the misspelled
  // chapter value decides and reads as single.
  EXPECT_EQ(NativeScenes::mode(firstLastChapter, 0), NativeFrameMode::single);
}

// A take chains when it and the take before it are both firstLast and in the same scene, and
// chaining is switched on there. A scene's own chain flag overrules the chapter's chainFrames in
// either direction; a scene without the flag follows the chapter.
TEST(NativeScenes, ChainingFollowsChapterAndScenes) {
  const json fl = "firstLast";
  struct Case {
    const char* name;
    json chapter;
    std::vector<bool> chained;
  };
  // In the six-take case the scenes come out as s1, s1, s2, s2, s3, s3. a, c and e open their
  // scenes, b and d chain by the chapter's flag, and f does not because s3 says false. In the case
  // with the single take b, c is firstLast but follows b, so d is the first to chain.
  const std::vector<Case> cases = {
      {"chapter chains, no scenes: all but the first",
       {{"frameMode", "firstLast"}, {"chainFrames", true}, {"shots", json::array({take("a"), take("b"), take("c")})}},
       {false, true, true}},
      {"chapter does not chain",
       {{"frameMode", "firstLast"}, {"shots", json::array({take("a"), take("b")})}},
       {false, false}},
      {"chainFrames must be the flag true",
       {{"frameMode", "firstLast"}, {"chainFrames", "true"}, {"shots", json::array({take("a"), take("b")})}},
       {false, false}},
      {"after scene detection: the first take of each scene does not chain; chain false stops a scene",
       {{"frameMode", "firstLast"},
        {"chainFrames", true},
        {"scenes", json::array({{{"id", "s1"}}, {{"id", "s2"}}, {{"id", "s3"}, {"chain", false}}})},
        {"shots", json::array({take("a", "s1"), take("b", "s1"), take("c", "s2"), take("d"), take("e", "s3"),
                               take("f", "s3")})}},
       {false, true, false, true, false, false}},
      {"a chaining scene in a chapter that does not chain",
       {{"frameMode", "firstLast"},
        {"chainFrames", false},
        {"scenes", json::array({{{"id", "s1"}, {"chain", true}}, {{"id", "s2"}}})},
        {"shots", json::array({take("a", "s1"), take("b", "s1"), take("c", "s1"), take("d", "s2"), take("e", "s2")})}},
       {false, true, true, false, false}},
      {"a single take neither chains nor passes its frame on",
       {{"scenes", json::array({{{"id", "s1"}, {"chain", true}}})},
        {"shots", json::array({take("a", "s1", fl), take("b", "s1", "single"), take("c", "s1", fl), take("d", "s1", fl)})}},
       {false, false, false, true}},
      {"takes before the first scene never chain once scenes exist",
       {{"frameMode", "firstLast"},
        {"chainFrames", true},
        {"scenes", json::array({{{"id", "s1"}}})},
        {"shots", json::array({take("a"), take("b"), take("c", "s1")})}},
       {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chainedFlags(c.chapter), c.chained);
  }
  // This case has chaining switched on, so false comes from the index alone: 0 has no take before
  // it, and -1 and 3 lie outside the three takes.
  const json& chapter = cases[0].chapter;
  EXPECT_FALSE(NativeScenes::chained(chapter, 0));
  EXPECT_FALSE(NativeScenes::chained(chapter, -1));
  EXPECT_FALSE(NativeScenes::chained(chapter, 3));
}

// Id and owner both have to fit. For take t1 with end key k1 the first record of that id belongs
// to another take, so the search must go on to the second, b.png, and not stop at the first match
// on the id.
TEST(NativeScenes, EndFrameMatchesIdAndOwner) {
  const json frames = json::array({{{"id", "k1"}, {"shotId", "other"}},
                                   {{"id", "k1"}, {"shotId", "t1"}, {"file", "b.png"}},
                                   {{"id", "k2"}, {"file", "orphan.png"}}});
  struct Case {
    const char* name;
    json take;
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {
      {"owned by the take", {{"id", "t1"}, {"endKeyframeId", "k1"}}, "b.png"},
      {"no end key", {{"id", "t1"}}, std::nullopt},
      {"end key not text", {{"id", "t1"}, {"endKeyframeId", 4}}, std::nullopt},
      {"belongs to another take only", {{"id", "t9"}, {"endKeyframeId", "k1"}}, std::nullopt},
      {"a record without shotId matches only a take without id", {{"endKeyframeId", "k2"}}, "orphan.png"},
      {"which a take with an id does not get", {{"id", "t1"}, {"endKeyframeId", "k2"}}, std::nullopt},
  };
  // An index over the same records, built once for all cases. Its results point into frames, so
  // frames has to stay in place and unchanged while they are used.
  const NativeKeyframes::VersionsByTake versions(frames);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json* frame = NativeScenes::endFrame(c.take, frames);
    EXPECT_EQ(frame ? std::optional<std::string>((*frame)["file"].get<std::string>()) : std::nullopt, c.file);
    // Compares addresses, not contents: the index has to lead to the very record the scan found.
    EXPECT_EQ(NativeScenes::endFrame(c.take, versions), frame);
  }
  // Keyframes that are not an array hold no frame, even for the take that matched above.
  EXPECT_EQ(NativeScenes::endFrame(cases[0].take, json::object()), nullptr);
}

// A chained take opens on the closing frame of the take before it, and its own version serves when
// there is none. Without scenes, the chapter's flag alone switches chaining on. So b opens on
// a-end.png although b-open.png exists, while c opens on c-open.png.
TEST(NativeScenes, OpeningAndClosingFrames) {
  // Takes a (end a-end), b chained; c chained after a take whose closing record is missing;
  // e chained after a take whose closing record belongs to someone else; g is single.
  json chapter = {
      {"frameMode", "firstLast"},
      {"chainFrames", true},
      {"keyframes", json::array({
                        {{"id", "a-open"}, {"shotId", "a"}, {"file", "a-open.png"}},
                        {{"id", "a-end"}, {"shotId", "a"}, {"position", "end"}, {"file", "a-end.png"}},
                        {{"id", "b-open"}, {"shotId", "b"}, {"file", "b-open.png"}},
                        {{"id", "c-open"}, {"shotId", "c"}, {"file", "c-open.png"}},
                        {{"id", "d-end"}, {"shotId", "x"}, {"file", "x.png"}},
                        {{"id", "e-open"}, {"shotId", "e"}, {"file", "e-open.png"}},
                        {{"id", "g-open"}, {"shotId", "g"}, {"file", "g-open.png"}},
                        {{"id", "g-end"}, {"shotId", "g"}, {"position", "end"}, {"file", "g-end.png"}},
                    })},
      {"shots", json::array({
                    {{"id", "a"}, {"endKeyframeId", "a-end"}},
                    {{"id", "b"}, {"endKeyframeId", "gone"}},
                    {{"id", "c"}},
                    {{"id", "d"}, {"endKeyframeId", "d-end"}},
                    {{"id", "e"}},
                    {{"id", "f"}, {"frameMode", "single"}},
                    {{"id", "g"}, {"frameMode", "single"}, {"endKeyframeId", "g-end"}},
                })}};
  // Turns null into an empty optional, so a missing frame can be compared in the same way as a
  // file name.
  auto file = [](const json* frame) {
    return frame ? std::optional<std::string>((*frame)["file"].get<std::string>()) : std::nullopt;
  };
  struct Case {
    std::int64_t index;
    std::optional<std::string> opening;
    std::optional<std::string> closing;
  };
  const std::vector<Case> cases = {
      {0, "a-open.png", "a-end.png"},
      {1, "a-end.png", std::nullopt},  // chained to a; its own end record is gone
      {2, "c-open.png", std::nullopt},  // b has no closing record: c opens on its own
      {3, std::nullopt, std::nullopt},  // d has no version of its own; its end record is x's
      {4, "e-open.png", std::nullopt},  // d's end record belongs to another take
      {5, std::nullopt, std::nullopt},  // single: not chained, no versions
      {6, "g-open.png", std::nullopt},  // single: no closing frame even with an end key
      {7, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt},
  };
  const Ids ids = NativeScenes::sceneIDs(chapter);
  const json& frames = chapter["keyframes"];
  const NativeKeyframes::VersionsByTake versions(frames);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Three routes to one answer: the chapter's own keyframes with the ids derived on the spot,
    // the same list passed in, and the index. A change made to one route alone shows up here.
    EXPECT_EQ(file(NativeScenes::openingFrame(chapter, c.index)), c.opening);
    EXPECT_EQ(file(NativeScenes::openingFrame(chapter, c.index, &frames, &ids)), c.opening);
    EXPECT_EQ(file(NativeScenes::openingFrame(chapter, c.index, versions, &ids)), c.opening);
    EXPECT_EQ(file(NativeScenes::closingFrame(chapter, c.index)), c.closing);
    EXPECT_EQ(file(NativeScenes::closingFrame(chapter, c.index, versions)), c.closing);
  }
  // Frames passed in take the place of the chapter's list.
  const json noFrames = json::array();
  // An empty list still counts as given. Falling back to the chapter's keyframes would return
  // a-open.png here and a-end.png below.
  EXPECT_EQ(NativeScenes::openingFrame(chapter, 0, &noFrames), nullptr);
  EXPECT_EQ(NativeScenes::closingFrame(chapter, 0, &noFrames), nullptr);
}

// Several versions per take, interleaved, with every case of the selection rule: a chosen
// version (opening, closing, repeated id, deleted, of another take, null, not text), the newest
// version not marked "end", versions without a take, entries that are no records, and chaining
// onto the previous take's closing version.
TEST(NativeScenes, VersionsByTakeGiveTheSameFramesAsTheScan) {
  // The newest version steps in when a take has no keyframeId at all. A keyframeId that is there
  // but fits no version of the take gives no frame, which is why b with null, b with 1 and e with
  // "gone" end in none although both takes have versions not marked "end".
  const json chapter = {
      {"frameMode", "firstLast"},
      {"chainFrames", true},
      {"scenes", json::array({{{"id", "s1"}}, {{"id", "s2"}, {"chain", false}}, {{"id", "s3"}, {"frameMode", "single"}}})},
      {"keyframes", json::array({
                        {{"id", "a1"}, {"shotId", "a"}},
                        {{"id", "b1"}, {"shotId", "b"}, {"position", "start"}},
                        {{"id", "a2"}, {"shotId", "a"}, {"position", "end"}},
                        "not a record",
                        {{"id", "a3"}, {"shotId", "a"}, {"position", "start"}},
                        {{"id", "b2"}, {"shotId", "b"}, {"position", "end"}},
                        {{"id", "dup"}, {"shotId", "c"}, {"file", "first"}},
                        {{"id", "dup"}, {"shotId", "c"}, {"file", "second"}},
                        {{"id", "c9"}, {"shotId", "c"}, {"position", "end"}},
                        {{"id", "b3"}, {"shotId", "b"}},
                        {{"id", "n1"}},
                        {{"id", "n2"}, {"shotId", 7}, {"position", "end"}},
                        {{"id", "n3"}, {"shotId", nullptr}},
                        {{"id", "d1"}, {"shotId", "d"}, {"position", "end"}},
                        {{"id", "e1"}, {"shotId", "e"}, {"position", 3}},
                        {{"id", "e2"}, {"shotId", "e"}, {"position", "end"}},
                        {{"shotId", "e"}, {"file", "noid"}},
                        {{"id", "f1"}, {"shotId", "F"}},
                        {{"id", "h1"}, {"shotId", "h"}},
                        {{"id", "h2"}, {"shotId", "h"}},
                        42,
                    })},
      {"shots", json::array({
                    {{"id", "a"}, {"sceneId", "s1"}, {"endKeyframeId", "a2"}},
                    {{"id", "b"}, {"endKeyframeId", "b2"}},                      // chained onto a2
                    {{"id", "c"}, {"keyframeId", "dup"}, {"endKeyframeId", "dup"}},  // chained onto b2
                    {{"id", "a"}, {"keyframeId", "a2"}},                         // chained onto the first "dup"
                    {{"id", "d"}, {"sceneId", "s2"}, {"keyframeId", "b1"}},      // another take's version
                    {{"id", "e"}, {"endKeyframeId", "e2"}},                      // s2 does not chain
                    {{"id", "e"}, {"keyframeId", "gone"}},
                    {{"id", "b"}, {"keyframeId", nullptr}},
                    {{"id", "b"}, {"keyframeId", 1}},
                    {{"sceneId", "s3"}, {"endKeyframeId", "n2"}},                // no id: versions without a take
                    {{"keyframeId", "n3"}},
                    {{"id", 5}},
                    {{"id", "f"}},                                               // ids differ in case
                    {{"id", "d"}, {"frameMode", "firstLast"}},                   // only a closing version
                    {{"id", "h"}, {"frameMode", "firstLast"}, {"endKeyframeId", "h1"}},
                    {{"id", "h"}, {"frameMode", "firstLast"}},                   // chained onto h1 in s3
                    "not a take",
                    {{"id", "z"}},
                })}};
  const json& frames = chapter["keyframes"];
  const json& shots = chapter["shots"];
  const Ids ids = NativeScenes::sceneIDs(chapter);
  const NativeKeyframes::VersionsByTake versions(frames);
  // Joins id and file because the id alone cannot tell the two "dup" records apart. The first
  // shows as dupfirst, and the record without an id as noid.
  auto idOf = [](const json* frame) {
    return frame ? frame->value("id", "") + frame->value("file", "") : std::string("none");
  };
  // The first four entries follow the chain: a opens on a3, its newest version not marked "end", b
  // on a2, c on b2 and the second a on dupfirst. Takes without a text id share the versions
  // without one and get n3, the newer of n1 and n3, since n2 is marked "end". Even the entry that
  // is no take is handled this way.
  std::vector<std::string> openings;
  // Runs from one before the first take to one past the last, so both forms are compared outside
  // the array as well.
  for (std::int64_t i = -1; i <= static_cast<std::int64_t>(shots.size()); ++i) {
    SCOPED_TRACE(i);
    const json* opening = NativeScenes::openingFrame(chapter, i, &frames, &ids);
    EXPECT_EQ(NativeScenes::openingFrame(chapter, i, versions, &ids), opening);
    EXPECT_EQ(NativeScenes::openingFrame(chapter, i, versions), opening);
    EXPECT_EQ(NativeScenes::closingFrame(chapter, i, versions, &ids), NativeScenes::closingFrame(chapter, i, &frames, &ids));
    // The take is read straight from the array here, so the two outer indexes are left out and
    // openings gets one entry per entry of shots.
    if (i >= 0 && i < static_cast<std::int64_t>(shots.size())) {
      const json& take = shots[static_cast<std::size_t>(i)];
      // Compares the choice among a take's own versions, with chaining left aside: the second take
      // selects b3 here, although it opens on a2.
      EXPECT_EQ(NativeKeyframes::selectedFrame(take, versions), NativeKeyframes::selectedFrame(take, frames));
      EXPECT_EQ(NativeScenes::endFrame(take, versions), NativeScenes::endFrame(take, frames));
      openings.push_back(idOf(opening));
    }
  }
  // The fixture reaches each branch of the rule, so agreeing is not agreeing on nothing.
  EXPECT_EQ(openings, (std::vector<std::string>{"a3", "a2", "b2", "dupfirst", "none", "noid", "none", "none", "none", "n3",
                                                "n3", "n3", "none", "none", "h2", "h1", "n3", "none"}));
}

TEST(NativeScenes, MapOfAChapter) {
  const json chapter = {
      {"frameMode", "firstLast"},
      {"chainFrames", true},
      {"scenes", json::array({
                     {{"id", "s1"}, {"number", 1}, {"title", "Harbour"}, {"setting", "Dock"}, {"chain", false}},
                     {{"title", "no id"}},
                     {{"id", "s2"}, {"number", "2"}, {"title", 5}, {"frameMode", "single"}},
                     {{"id", "s3"}, {"number", 3}},
                 })},
      {"shots", json::array({take("pre"), take("a", "s1"), json{{"title", "no id"}}, take("b"),
                             take("c", "s2", "firstLast"), take("d", "s2"), take("c", "s2")})}};
  const NativeSceneMap map = NativeScenes::map(chapter);
  EXPECT_EQ(map.frameMode, NativeFrameMode::firstLast);
  EXPECT_TRUE(map.chainFrames);

  // The row without an id is dropped, while s3 stays with an empty list although no take uses it.
  ASSERT_EQ(map.scenes.size(), 3u);
  // The take without an id falls into s1 too, but there is nothing to list it by, so a and b
  // remain.
  EXPECT_EQ(map.scenes[0],
            (NativeScene{"s1", 1, "Harbour", "Dock", std::nullopt, false, {"a", "b"}}));
  EXPECT_EQ(map.scenes[0].label(), "Scene 1 \u00B7 Harbour");
  // Fields of the wrong type read as unset: the number "2" is text and becomes 0, and the title 5
  // becomes empty, which leaves the bare label Scene 0. c stands twice because takeIDs follows the
  // takes in order and does not merge repeats.
  EXPECT_EQ(map.scenes[1], (NativeScene{"s2", 0, "", "", NativeFrameMode::single, std::nullopt, {"c", "d", "c"}}));
  EXPECT_EQ(map.scenes[1].label(), "Scene 0");
  EXPECT_TRUE(map.scenes[2].takeIDs.empty());

  // Seven entries of shots give five here: the one without an id has no key, and the two takes
  // called c share one.
  ASSERT_EQ(map.takes.size(), 5u);
  // The members are scene, effective mode, chained and the take's own mode, which is empty when
  // the take stores none. pre does not chain even though the chapter does, because it lies outside
  // the scenes.
  EXPECT_EQ(map.takes.at("pre"), (NativeSceneMap::TakeFrames{std::nullopt, NativeFrameMode::firstLast, false, std::nullopt}));
  EXPECT_EQ(map.takes.at("a"), (NativeSceneMap::TakeFrames{"s1", NativeFrameMode::firstLast, false, std::nullopt}));
  // The take without an id keeps its place: b's previous take is it, in scene s1, and s1 does not chain.
  EXPECT_EQ(map.takes.at("b"), (NativeSceneMap::TakeFrames{"s1", NativeFrameMode::firstLast, false, std::nullopt}));
  // single comes from s2 here and not from the take, so the override stays empty.
  EXPECT_EQ(map.takes.at("d"), (NativeSceneMap::TakeFrames{"s2", NativeFrameMode::single, false, std::nullopt}));
  // A repeated id: the later take's entry stands.
  EXPECT_EQ(map.takes.at("c"), (NativeSceneMap::TakeFrames{"s2", NativeFrameMode::single, false, std::nullopt}));

  // The lookup goes by take id. Null covers two situations: pre is in the map but has no scene,
  // and "unknown" is not in the map at all.
  ASSERT_NE(map.scene("a"), nullptr);
  EXPECT_EQ(map.scene("a")->id, "s1");
  EXPECT_EQ(map.scene("pre"), nullptr);
  EXPECT_EQ(map.scene("unknown"), nullptr);
  // An id the map lacks takes the chapter's mode but not its chainFrames: chaining is false
  // although the chapter switches it on.
  EXPECT_EQ(map.mode("unknown"), NativeFrameMode::firstLast);
  EXPECT_FALSE(map.chained("unknown"));
  EXPECT_EQ(map.mode("d"), NativeFrameMode::single);
}

// The chapter stores no frameMode, so the takes' own modes are what makes chaining possible. a and
// b both store firstLast, and b chains by the chapter's flag because s1 has none; a opens the
// scene and has nothing to chain to.
TEST(NativeScenes, OverridesAndChainingInTheMap) {
  const json chapter = {
      {"chainFrames", true},
      {"scenes", json::array({{{"id", "s1"}, {"number", 2}, {"title", ""}}})},
      {"shots", json::array({take("a", "s1", "firstLast"), take("b", "s1", "firstLast"), take("c", "s1", "FirstLast")})}};
  const NativeSceneMap map = NativeScenes::map(chapter);
  EXPECT_EQ(map.frameMode, NativeFrameMode::single);
  EXPECT_EQ(map.takes.at("a").override, NativeFrameMode::firstLast);
  EXPECT_FALSE(map.chained("a"));
  EXPECT_TRUE(map.chained("b"));
  // A misspelled mode is no override either. c falls back to single and therefore cannot chain,
  // although b before it is firstLast.
  EXPECT_EQ(map.takes.at("c"), (NativeSceneMap::TakeFrames{"s1", NativeFrameMode::single, false, std::nullopt}));
  // An empty title drops the separator along with it.
  EXPECT_EQ(map.scenes[0].label(), "Scene 2");
}

// Missing shots, null shots and chapters that are not objects are treated alike: no call throws,
// and the defaults apply. The array and the null chapter matter because reading a key with value()
// would throw on them.
TEST(NativeScenes, AChapterWithoutShotsGivesTheEmptyMap) {
  for (const json& chapter : {json::object(), json{{"shots", nullptr}}, json::array(), json(nullptr)}) {
    SCOPED_TRACE(chapter.dump());
    EXPECT_TRUE(NativeScenes::sceneIDs(chapter).empty());
    EXPECT_EQ(NativeScenes::map(chapter), NativeSceneMap::empty());
    EXPECT_EQ(NativeScenes::mode(chapter, 0), NativeFrameMode::single);
    EXPECT_FALSE(NativeScenes::chained(chapter, 1));
    EXPECT_EQ(NativeScenes::openingFrame(chapter, 0), nullptr);
  }
  // Pins the contents of empty() itself, since the comparison above would also hold if map() and
  // empty() were wrong in the same way.
  const NativeSceneMap empty = NativeSceneMap::empty();
  EXPECT_TRUE(empty.scenes.empty());
  EXPECT_EQ(empty.frameMode, NativeFrameMode::single);
  EXPECT_FALSE(empty.chainFrames);
  EXPECT_TRUE(empty.takes.empty());
}

// Unordered containers need equal scenes to hash alike. The reverse is not demanded: once chain is
// changed the two have to compare unequal, but equal hashes would still be allowed.
TEST(NativeScenes, EqualScenesHashAlike) {
  const NativeScene a{"s1", 1, "T", "S", NativeFrameMode::firstLast, true, {"x"}};
  NativeScene b = a;
  EXPECT_EQ(std::hash<NativeScene>()(a), std::hash<NativeScene>()(b));
  b.chain = false;
  EXPECT_NE(a, b);
}

// The chapter has no chainFrames, so the flag on s1 alone switches chaining on. b does not follow
// it because it is single, and c finds no closing frame before it to open on.
TEST(NativeScenes, ASingleTakeBreaksItsScenesChain) {
  const json chapter = {
      {"frameMode", "firstLast"},
      {"scenes", json::array({{{"id", "s1"}, {"number", 1}, {"chain", true}}})},
      {"shots", json::array({take("a", "s1"), take("b", "s1", "single"), take("c", "s1"), take("d", "s1")})}};
  const NativeSceneMap map = NativeScenes::map(chapter);
  // b stores its own mode, so mode and override are both single. Taken from the chapter, the mode
  // would have been firstLast.
  EXPECT_EQ(map.takes.at("b"), (NativeSceneMap::TakeFrames{"s1", NativeFrameMode::single, false, NativeFrameMode::single}));
  // Neither the single take nor the take after it chains; the one after that does again.
  EXPECT_EQ(chainedFlags(chapter), (std::vector<bool>{false, false, false, true}));
  // The map has to agree with what chained() says take by take.
  EXPECT_FALSE(map.chained("c"));
  EXPECT_TRUE(map.chained("d"));
}
