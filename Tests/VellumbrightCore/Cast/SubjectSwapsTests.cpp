#include "VellumbrightCore/Cast/SubjectSwaps.hpp"

#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

using namespace vb;
using nlohmann::json;

namespace {

using Swaps = std::vector<NativeSubjectSwap>;

NativeSubjectSwap character(const std::string& from, const std::string& to) { return {"character", from, to}; }

json cast() {
  return {{"characters",
           {{{"name", "Anna"}}, {{"name", "Bea"}, {"elevenLabsVoiceId", "v-bea"}}, {{"name", "Zoe"}}, {{"name", "Liz"}},
            {{"name", "Cal"}}}},
          {"objects", {{{"name", "Hat"}}, {{"name", "Red Cup"}}}},
          {"references",
           {{{"id", "anna-sheet"}, {"kind", "character"}, {"name", "Anna"}},
            {{"id", "bea-sheet"}, {"kind", "character"}, {"name", "BEA"}},
            {{"id", "cal-1"}, {"kind", "character"}, {"name", "Cal"}},
            {{"id", "cal-2"}, {"kind", "character"}, {"name", "cal"}},
            {{"id", "hat-ref"}, {"kind", "object"}, {"name", "Hat"}}}}};
}

json take(const std::string& id, int number, json fields) {
  json take = {{"id", id}, {"number", number}, {"title", "Scene " + std::to_string(number)}};
  take.update(fields);
  return take;
}

class SubjectSwapsTest : public test::CastLibraryTest {
 protected:
  void putTakes(json shots, json extra = json::object()) {
    json document = cast();
    document["shots"] = std::move(shots);
    document.update(extra);
    put(document);
  }
  json storedTake(const std::string& id) {
    const json chapterNow = stored();
    for (const json& take : chapterNow["shots"]) {
      if (take["id"] == id) return take;
    }
    return nullptr;
  }
};

TEST_F(SubjectSwapsTest, NamesInDirectionsAreReplacedAsWholeWords) {
  struct Case {
    const char* name;
    std::string visual;
    Swaps swaps;
    std::string renamed;
  };
  const std::vector<Case> cases = {
      {"whole words in any case, not inside other names", "Anna greets Annabel; ANNA's hat.", {character("Anna", "Bea")},
       "Bea greets Annabel; Bea's hat."},
      {"after a dash", "Zoe-Anna waves at anna.", {character("Anna", "Bea")}, "Zoe-Bea waves at Bea."},
      {"a longer name first", "Mary Ann meets Mary.", {character("Mary", "zoe"), character("Mary Ann", "Liz")},
       "Liz meets Zoe."},
      {"two names exchanged", "Anna hugs Bea.", {character("Anna", "Bea"), character("bea", "Anna")}, "Bea hugs Anna."},
      {"objects too", "A hat on the table.", {{"object", "hat", "red cup"}}, "A Red Cup on the table."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putTakes({take("t", 1, {{"visual", c.visual}, {"reviewed", true}})});
    const NativeSubjectSwapResult result = replaceSubjects(engine(), chapter, {"t"}, c.swaps, true, false);
    EXPECT_EQ(result.changed, std::vector<std::string>{"t"});
    const json stored = storedTake("t");
    EXPECT_EQ(stored["visual"], c.renamed);
    EXPECT_EQ(stored["reviewed"], false);
    const std::string at = stored["subjectChange"]["at"];
    EXPECT_EQ(at.back(), 'Z');
  }
  putTakes({take("t", 1, {{"role", "Anna"}, {"mode", "DIALOGUE"}, {"silentCharacters", {"Bea"}}})});
  replaceSubjects(engine(), chapter, {"t"}, {character("Anna", "Bea"), character("Bea", "Anna")}, false, false);
  EXPECT_EQ(storedTake("t")["role"], "Bea") << "an exchange swaps speakers and silent characters too";
  EXPECT_EQ(storedTake("t")["silentCharacters"], json::array({"Anna"}));

  putTakes({take("t", 1, {{"visual", "Anna waits."}})});
  replaceSubjects(engine(), chapter, {"t"}, {character("Anna", "Bea")}, false, false);
  EXPECT_EQ(storedTake("t")["visual"], "Anna waits.") << "directions are renamed only on request";
}

TEST_F(SubjectSwapsTest, SwapsAreCheckedBeforeAnythingChanges) {
  const Swaps twice = {character("Anna", "Bea"), {"object", "anna", "Hat"}};
  struct Case {
    const char* name;
    Swaps swaps;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing to change", {}, "Choose what to change."},
      {"a blank name to change", {character("  ", "Bea")}, "Choose what to change."},
      {"another kind", {{"person", "Anna", "Bea"}}, "Choose characters or objects."},
      {"a target outside the chapter", {character("Anna", "Nobody")}, "Choose a character from this chapter to change Anna to."},
      {"an object target among characters", {{"object", "Hat", "Bea"}}, "Choose a object from this chapter to change Hat to."},
      {"the same subject", {character("Anna", " ANNA ")}, "Change Anna to a different character."},
      {"a name changed twice", twice, "anna is changed twice. Keep one change for each."},
      {"a name changed twice, respelled", {character("anna", "Bea"), character("Anna", "Zoe")},
       "Anna is changed twice. Keep one change for each."},
  };
  putTakes({take("t", 1, {{"role", "Anna"}, {"mode", "DIALOGUE"}, {"visual", "Anna waits."}})});
  const LoadedChapter before = load(engine(), chapter);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::failureMessage([&] { replaceSubjects(engine(), chapter, {"t"}, c.swaps, true, true); }), c.message);
    const LoadedChapter after = load(engine(), chapter);
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_EQ(after.project, before.project);
  }
}

TEST_F(SubjectSwapsTest, SpeakersListsAndSheetsFollowTheSwap) {
  json keyframes = json::array({{{"id", "K1"}, {"shotId", "a"}, {"file", "k1.png"}},
                                {{"id", "E1"}, {"shotId", "a"}, {"file", "e1.png"}, {"position", "end"}}});
  putTakes({take("a", 1, {{"role", "Anna"}, {"mode", "DIALOGUE"}, {"silentCharacters", {"Bea", "Zoe"}},
                          {"referenceIds", {"anna-sheet", "x", "bea-sheet"}}, {"keyframeId", "K1"}, {"endKeyframeId", "E1"},
                          {"reviewed", true}}),
            take("b", 2, {{"role", "Cal"}, {"mode", "VOICE_OVER"}, {"silentCharacters", {"Anna", "anna"}},
                          {"referenceIds", {"cal-1", "anna-sheet"}}, {"reviewed", true}}),
            take("c", 3, {{"role", "Liz"}, {"objectNames", {"hat"}}, {"referenceIds", {"hat-ref", "cal-2"}}}),
            take("d", 4, {{"role", "Liz"}, {"reviewed", true}, {"videoPrompt", "Kept."}}),
            take("e", 5, {{"role", "Anna"}, {"mode", "DIALOGUE"}})},
           {{"keyframes", keyframes}, {"queue", json::array({{{"shotId", "a"}}, {{"shotId", "d"}}, {{"x", 1}}})}});
  const NativeSubjectSwapResult result =
      replaceSubjects(engine(), chapter, {"e", "d", "c", "b", "a", "zz"},
                      {character("Anna", "bea"), character("Cal", "Zoe"), {"object", "Hat", "Red Cup"}}, false, true);
  EXPECT_EQ(result.changed, (std::vector<std::string>{"a", "b", "c", "e"})) << "chapter order; unknown ids ignored";
  EXPECT_TRUE(result.speakerTakes.empty()) << "no changed speaker has a clip";

  struct Expected {
    std::string id;
    json role, silent, objects, referenceIds;
  };
  const std::vector<Expected> expected = {
      {"a", "Bea", {"Zoe"}, nullptr, {"bea-sheet", "x"}},
      {"b", "Zoe", {"Bea"}, nullptr, {"cal-1", "bea-sheet"}},
      {"c", "Liz", nullptr, {"Red Cup"}, {"cal-2"}},
      {"e", "Bea", nullptr, nullptr, nullptr},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    const json stored = storedTake(e.id);
    EXPECT_EQ(stored["role"], e.role);
    EXPECT_EQ(stored.contains("silentCharacters") ? stored["silentCharacters"] : json(nullptr), e.silent);
    EXPECT_EQ(stored.contains("objectNames") ? stored["objectNames"] : json(nullptr), e.objects);
    EXPECT_EQ(stored.contains("referenceIds") ? stored["referenceIds"] : json(nullptr), e.referenceIds);
    EXPECT_EQ(stored["reviewed"], false);
    EXPECT_NE(stored["videoPrompt"].get<std::string>().find("LINKED SCENE SUBJECTS:"), std::string::npos);
  }
  EXPECT_EQ(storedTake("a")["subjectChange"]["keyframeId"], "K1");
  EXPECT_EQ(storedTake("a")["subjectChange"]["endKeyframeId"], "E1");
  EXPECT_EQ(storedTake("b")["subjectChange"]["keyframeId"], nullptr);
  const json untouched = storedTake("d");
  EXPECT_EQ(untouched["reviewed"], true);
  EXPECT_EQ(untouched["videoPrompt"], "Kept.");
  EXPECT_FALSE(untouched.contains("subjectChange"));
  EXPECT_EQ(stored()["queue"], json::array({{{"shotId", "d"}}, {{"x", 1}}}));
}

TEST_F(SubjectSwapsTest, ProgressCountsTheChosenTakesThenTheSave) {
  using Step = std::tuple<std::int64_t, std::int64_t, std::string>;
  putTakes({take("a", 1, {{"role", "Anna"}}), take("b", 2, {{"role", "Anna"}}), take("c", 3, {{"role", "Cal"}})});
  std::vector<Step> steps;
  auto record = [&](std::int64_t done, std::int64_t total, const std::string& label) { steps.emplace_back(done, total, label); };
  replaceSubjects(engine(), chapter, {"a", "b"}, {character("Anna", "Bea")}, false, false, record);
  EXPECT_EQ(steps, (std::vector<Step>{{0, 2, "Take 1 · Scene 1"}, {1, 2, "Take 2 · Scene 2"}, {2, 2, "Saving…"}}));

  steps.clear();
  const std::int64_t revision = load(engine(), chapter).revision;
  EXPECT_EQ(replaceSubjects(engine(), chapter, {"nope"}, {character("Bea", "Anna")}, false, false, record),
            NativeSubjectSwapResult{});
  EXPECT_EQ(steps, (std::vector<Step>{{0, 0, "Saving…"}}));
  EXPECT_EQ(load(engine(), chapter).revision, revision);
}

TEST_F(SubjectSwapsTest, AStopBeforeTheSaveChangesNothing) {
  putTakes({take("a", 1, {{"role", "Anna"}}), take("b", 2, {{"role", "Anna"}})});
  const LoadedChapter before = load(engine(), chapter);
  for (std::int64_t stopAt : {1, 2}) {
    SCOPED_TRACE(stopAt);
    std::stop_source stop;
    auto progress = [&](std::int64_t done, std::int64_t, const std::string&) {
      if (done == stopAt) stop.request_stop();
    };
    EXPECT_THROW(replaceSubjects(engine(), chapter, {"a", "b"}, {character("Anna", "Bea")}, false, false, progress,
                                 stop.get_token()),
                 platform::TaskCancelled);
    EXPECT_EQ(load(engine(), chapter).revision, before.revision);
  }
}

TEST_F(SubjectSwapsTest, LockedTakesAreReportedAndLeftAsTheyWere) {
  putTakes({take("a", 1, {{"role", "Anna"}}), take("b", 4, {{"role", "Anna"}, {"renderLocked", true}, {"visual", "Anna."}}),
            take("c", 5, {{"role", "Cal"}, {"renderLocked", true}})});
  const std::string lockedBefore = storedTake("b").dump();
  const NativeSubjectSwapResult result =
      replaceSubject(engine(), chapter, {"a", "b", "c"}, "character", "Anna", "Bea", true);
  EXPECT_EQ(result.locked, std::vector<std::int64_t>{4}) << "a locked take that would not change is not reported";
  EXPECT_EQ(result.changed, std::vector<std::string>{"a"});
  EXPECT_EQ(storedTake("b").dump(), lockedBefore);

  putTakes({take("b", 4, {{"role", "Anna"}, {"renderLocked", true}})});
  const std::int64_t revision = load(engine(), chapter).revision;
  const NativeSubjectSwapResult onlyLocked = replaceSubject(engine(), chapter, {"b"}, "character", "Anna", "Bea", false);
  EXPECT_EQ(onlyLocked.locked, std::vector<std::int64_t>{4});
  EXPECT_TRUE(onlyLocked.changed.empty());
  EXPECT_EQ(load(engine(), chapter).revision, revision) << "nothing changed, nothing saved";
}

TEST_F(SubjectSwapsTest, ANewSpeakerGetsTheFirstRecordingBack) {
  // Take "a" plays a kept conversion of take-a.wav; "b" has only its own recording.
  json a = take("a", 1, {{"role", "Anna"}, {"mode", "VOICE_OVER"}, {"clip", "voice-k1.wav"},
                         {"voiceChange", {{"voiceId", "v-anna"}, {"jobId", "J"}, {"itemId", "k1"}}}});
  json b = take("b", 2, {{"role", "ANNA"}, {"mode", "VOICE_OVER"}, {"clip", "take-b.wav"}});
  json jobs = json::array({{{"id", "J"},
                            {"items",
                             {{{"id", "k1"}, {"shotId", "a"}, {"status", "accepted"}, {"file", "voice-k1.wav"},
                               {"sourceClip", "take-a.wav"}, {"decidedAt", "2026-03-01T09:00:00Z"}}}}}});
  json renders = json::array({{{"id", "r1"}, {"shotId", "a"}, {"createdAt", "2026-02-01T00:00:00Z"}},
                              {{"id", "r2"}, {"shotId", "a"}, {"createdAt", "2026-04-01T00:00:00Z"}}});
  putTakes({a, b}, {{"voiceJobs", jobs}, {"renderJobs", renders}});
  for (const char* file : {"take-a.wav", "voice-k1.wav", "take-b.wav"}) library.media(chapter, file);

  const NativeSubjectSwapResult result =
      replaceSubjects(engine(), chapter, {"a", "b"}, {character("Anna", "Bea")}, false, false);
  EXPECT_EQ(result.restored, 1);
  EXPECT_EQ(result.speakerTakes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(result.speakers, std::vector<std::string>{"Bea"});
  EXPECT_EQ(result.convertible, (std::vector<std::string>{"a", "b"}));
  const json restored = storedTake("a");
  EXPECT_EQ(restored["clip"], "take-a.wav");
  EXPECT_FALSE(restored.contains("voiceChange"));
  EXPECT_EQ(stored()["renderJobs"][0]["staleAudio"], false);
  EXPECT_EQ(stored()["renderJobs"][1]["staleAudio"], true);

  // Without a voice for the new speaker the swap still stands; nothing is convertible.
  putTakes({b});
  const NativeSubjectSwapResult noVoice = replaceSubjects(engine(), chapter, {"b"}, {character("Anna", "Cal")}, false, false);
  EXPECT_EQ(noVoice.speakerTakes, std::vector<std::string>{"b"});
  EXPECT_TRUE(noVoice.convertible.empty());
  EXPECT_EQ(storedTake("b")["role"], "Cal");
}

TEST_F(SubjectSwapsTest, AFailedPromptRefreshLeavesTheChapterAsItWas) {
  // A take whose prompt can't be rebuilt: its visual direction alone is over the prompt limit.
  putTakes({take("a", 1, {{"role", "Anna"}}), take("b", 2, {{"role", "Anna"}, {"visual", std::string(40'001, 'x')}})});
  const LoadedChapter before = load(engine(), chapter);
  EXPECT_EQ(test::failureMessage([&] { replaceSubject(engine(), chapter, {"a", "b"}, "character", "Anna", "Bea", false); }),
            "Provide a video prompt up to 40,000 characters.");
  EXPECT_EQ(load(engine(), chapter).project, before.project);
}

}  // namespace
