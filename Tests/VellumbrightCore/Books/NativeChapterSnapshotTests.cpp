/*
 * Pins down how a stored chapter document becomes a snapshot for an archive: a trimmed project
 * JSON and an ordered list of the media files it needs. Most of the work is selection, as one
 * render, an opening and a closing keyframe and the storyboards behind them are chosen per take,
 * and media of entries that lose out is left off the file list. The tests change a shared fixture
 * chapter, run it through NativeChapterSnapshot::current and compare the outcome. A chapter that
 * does not fit an archive raises NativeFailure with an exact message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Uuid.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Books/NativeChapterSnapshot.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

using nlohmann::json;

// Lower-case UUIDs, because a take whose id is short or has upper-case letters is refused. Renders
// and keyframes point at a take by putting this id in shotId.
const std::string take1 = "11111111-1111-4111-8111-111111111111";
const std::string take2 = "22222222-2222-4222-8222-222222222222";

// Makes a take that the snapshot accepts, always 2.5 long: one that starts at 2.5 ends at 5. Clip,
// prompt, pins and effects are left out, so a test adds just the keys it is about.
json takeEntry(const std::string& id, int number, double start) {
  return {{"id", id},          {"number", number}, {"title", "Take " + std::to_string(number)},
          {"role", "NARRATOR"}, {"mode", "NARRATION"}, {"start", start},
          {"end", start + 2.5}, {"text", "Line"},   {"referenceIds", json::array()}};
}

// A chapter with two takes, one character with a reference and sheet, and library bookkeeping
// that an archive leaves out.
json chapter() {
  // Several entries carry a key that the snapshot strips, such as peaks, extra, age and seed, so
  // exact comparisons reveal the filtering. The second scene has neither id nor title and is
  // dropped whole. Reference r1 points at sheet g2, which keeps g2 and leaves g1 behind. Each call
  // builds a new document, so a test can change its copy freely.
  return {{"_id", "abc"},
          {"bookId", "book-1"},
          {"sourceMode", "audio"},
          {"revision", 7},
          {"generation", "g"},
          {"file", "source.wav"},
          {"title", "Dune"},
          {"chapter", "Chapter 1"},
          {"text", "Once."},
          {"duration", 120.5},
          {"history", json::array({1, 2})},
          {"audio", {{"file", "source.wav"}, {"originalName", "Recording.wav"}, {"peaks", json::array()}}},
          {"scenes", json::array({{{"id", "s1"}, {"number", 1}, {"title", "Desert"}, {"extra", 1}}, {{"number", 2}}})},
          {"characters", json::array({{{"name", "Paul"}, {"description", "A boy"}, {"voice", "v"}, {"age", 15}}})},
          {"references", json::array({{{"id", "r1"}, {"kind", "character"}, {"name", "Paul"}, {"generatedSheetId", "g2"}},
                                      {{"id", "r2"}, {"kind", "style"}, {"name", "Look"}, {"file", "style.png"}}})},
          {"generatedSheets", json::array({{{"id", "g1"}, {"name", "Paul"}, {"file", "sheet1.png"}},
                                           {{"id", "g2"}, {"name", "Paul"}, {"file", "sheet2.png"}, {"seed", 4}}})},
          {"shots", json::array({takeEntry(take1, 1, 0), takeEntry(take2, 2, 2.5)})},
          {"keyframes", json::array()},
          {"storyboards", json::array()},
          {"renderJobs", json::array()},
          {"queue", json::array({{{"id", "q"}}})},
          {"job", {{"status", "running"}}}};
}

NativeChapterSnapshot::Result snapshot(const json& document) {
  // The counter restarts with each call, so the first new job gets the id ending in 0 and the
  // second the one ending in 1. The letters are upper-case, while the tests expect lower-case job
  // ids, which shows that the snapshot folds them. One digit is appended, so the ids keep their 36
  // characters for up to ten jobs.
  int next = 0;
  return NativeChapterSnapshot::current(document, [&] { return "AAAAAAAA-0000-4000-8000-00000000000" + std::to_string(next++); });
}

TEST(NativeChapterSnapshot, KeepsTheCurrentChapterAndDropsLibraryBookkeeping) {
  json input = chapter();
  const json before = input;
  auto result = snapshot(input);
  EXPECT_EQ(input, before);
  const json& project = result.project;
  for (const char* gone : {"_id", "bookId", "sourceMode", "revision", "generation", "file", "history"}) {
    EXPECT_FALSE(project.contains(gone)) << gone;
  }
  EXPECT_EQ(project["title"], "Dune");
  EXPECT_EQ(project["duration"], 120.5);
  EXPECT_EQ(project["audio"], (json{{"file", "source.wav"}, {"originalName", "Recording.wav"}}));
  EXPECT_EQ(project["scenes"], json::array({{{"id", "s1"}, {"number", 1}, {"title", "Desert"}}}));
  EXPECT_EQ(project["characters"], json::array({{{"name", "Paul"}, {"description", "A boy"}, {"voice", "v"}}}));
  EXPECT_EQ(project["generatedSheets"], json::array({{{"id", "g2"}, {"name", "Paul"}, {"file", "sheet2.png"}}}));
  // The queued entry and the running job describe work that cannot go on in an imported copy. The
  // queue is emptied, and the job is replaced by a finished one because the chapter has takes.
  EXPECT_EQ(project["queue"], json::array());
  EXPECT_EQ(project["job"], (json{{"status", "complete"},
                                  {"message", "Chapter imported. Current media is ready; no previous jobs will resume."}}));
  EXPECT_EQ(project["shots"].size(), 2u);
  // The recording comes first, then reference pictures, then sheets. Reference r1 has no file and
  // adds nothing to the list.
  EXPECT_EQ(result.files, (std::vector<std::string>{"source.wav", "style.png", "sheet2.png"}));
}

TEST(NativeChapterSnapshot, ChapterWithoutTakesIsIdle) {
  json input = chapter();
  // This is the only change to the fixture, so the idle status follows from the empty take list,
  // even though the stored job says running.
  input["shots"] = json::array();
  auto result = snapshot(input);
  EXPECT_EQ(result.project["job"]["status"], "idle");
  EXPECT_EQ(result.project["renderJobs"], json::array());
  EXPECT_EQ(result.project["keyframes"], json::array());
}

TEST(NativeChapterSnapshot, ExportsEachTakesPrimaryRenderAsAnImportedFinishedJob) {
  json input = chapter();
  input["shots"][0]["clip"] = "clip1.wav";
  input["shots"][0]["videoPrompt"] = "A dune at dusk";
  // The first take has no pin, so its last completed render with a file is chosen. That is v3.mp4:
  // v1 and v2 stand earlier in the list, and v4 stands later but failed.
  input["renderJobs"] = json::array({
      {{"id", "j1"}, {"shotId", take1}, {"status", "completed"}, {"file", "v1.mp4"}},
      {{"id", "j2"}, {"shotId", take1}, {"status", "completed"}, {"file", "v2.mp4"}},
      {{"id", "j3"}, {"shotId", take1}, {"status", "completed"}, {"file", "v3.mp4"}, {"staleAudio", true},
       {"createdAt", "c"}, {"completedAt", "d"}, {"plan", {{"aspect", "9:16"}}}},
      {{"id", "j4"}, {"shotId", take1}, {"status", "failed"}, {"file", "v4.mp4"}},
      // The second take pins a render that has no file: its last finished one stands.
      {{"id", "k1"}, {"shotId", take2}, {"status", "completed"}, {"file", "w1.mp4"}, {"plan", {{"prompt", "Pinned"}}}},
      {{"id", "k2"}, {"shotId", take2}, {"status", "completed"}},
  });
  input["shots"][1]["primaryRenderId"] = "k2";
  auto result = snapshot(input);
  const json& jobs = result.project["renderJobs"];
  // Six renders shrink to one per take, in the order of the takes. ASSERT stops the test here on a
  // wrong count, before the entries are indexed.
  ASSERT_EQ(jobs.size(), 2u);
  // The job is rebuilt, not copied, with a new id, the imported mark and a fixed server id. Its
  // plan mixes two sources: number, title, mode and clip come from the take, and the aspect 9:16
  // comes from j3's own plan. The duration is end minus start, 2.5 - 0 = 2.5. The prompt is the
  // take's videoPrompt, as j3's plan has none.
  EXPECT_EQ(jobs[0], (json{{"id", "aaaaaaaa-0000-4000-8000-000000000000"},
                           {"shotId", take1},
                           {"imported", true},
                           {"server", {{"id", "attached-video"}}},
                           {"status", "completed"},
                           {"file", "v3.mp4"},
                           {"staleAudio", true},
                           {"createdAt", "c"},
                           {"completedAt", "d"},
                           {"plan",
                            {{"shotId", take1},
                             {"number", 1},
                             {"title", "Take 1"},
                             {"mode", "NARRATION"},
                             {"duration", 2.5},
                             {"sourceClip", "clip1.wav"},
                             {"prompt", "A dune at dusk"},
                             {"aspect", "9:16"},
                             {"workflow", "imported"}}}}));
  EXPECT_EQ(jobs[1]["file"], "w1.mp4");
  // Render k1 has no staleAudio, no dates and no aspect. They become false, null and "16:9", so an
  // exported job has these keys even when the stored one did not.
  EXPECT_EQ(jobs[1]["staleAudio"], false);
  EXPECT_TRUE(jobs[1]["createdAt"].is_null());
  EXPECT_EQ(jobs[1]["plan"]["prompt"], "Pinned");
  EXPECT_EQ(jobs[1]["plan"]["aspect"], "16:9");
  // The pin named k2, an id that no exported job carries, so it is removed from the take.
  EXPECT_FALSE(result.project["shots"][1].contains("primaryRenderId"));
  EXPECT_EQ(result.files, (std::vector<std::string>{"source.wav", "clip1.wav", "style.png", "sheet2.png", "v3.mp4", "w1.mp4"}));
}

TEST(NativeChapterSnapshot, PrimaryRenderFollowsAPinThatNamesAFinishedRender) {
  json input = chapter();
  input["renderJobs"] = json::array({{{"id", "j1"}, {"shotId", take1}, {"status", "completed"}, {"file", "v1.mp4"}},
                                     {{"id", "j2"}, {"shotId", take1}, {"status", "completed"}, {"file", "v2.mp4"}}});
  json take = input["shots"][0];
  // The pin wins although j2 is later in the list. Once it is erased the last completed render is
  // taken, and a take without renders gives an empty optional.
  take["primaryRenderId"] = "j1";
  EXPECT_EQ((*NativeChapterSnapshot::primaryRender(input, take))["id"], "j1");
  take.erase("primaryRenderId");
  EXPECT_EQ((*NativeChapterSnapshot::primaryRender(input, take))["id"], "j2");
  EXPECT_FALSE(NativeChapterSnapshot::primaryRender(input, input["shots"][1]).has_value());
}

TEST(NativeChapterSnapshot, KeepsEachTakesOpeningAndClosingKeyframeAndTheirStoryboards) {
  json input = chapter();
  input["shots"][0].erase("keyframeId");
  // No keyframe has this id, so the key is removed from the take and no closing keyframe is
  // exported. k2 is marked "end" and belongs to the same take, but it does not step in.
  input["shots"][0]["endKeyframeId"] = "k-missing";
  // One keyframe serves as both opening and closing here. It is exported once, and the take keeps
  // both keys. The pin also beats k4, which comes later in the list for the same take.
  input["shots"][1]["keyframeId"] = "k3";
  input["shots"][1]["endKeyframeId"] = "k3";
  input["keyframes"] = json::array({
      {{"id", "k1"}, {"shotId", take1}, {"file", "k1.png"}, {"storyboardId", "b1"}, {"seed", 1}},
      {{"id", "k2"}, {"shotId", take1}, {"file", "k2.png"}, {"position", "end"}},
      {{"id", "k3"}, {"shotId", take2}, {"file", "k3.png"}},
      {{"id", "k4"}, {"shotId", take2}, {"file", "old.png"}, {"storyboardId", "b2"}},
  });
  input["storyboards"] = json::array({
      {{"id", "b1"}, {"file", "b1.png"}, {"frames", json::array({{{"keyframeId", "k1"}}, {{"keyframeId", "k4"}}, {{"x", 1}}})}},
      {{"id", "b2"}, {"file", "b2.png"}},
  });
  auto result = snapshot(input);
  const json& takes = result.project["shots"];
  EXPECT_FALSE(takes[0].contains("endKeyframeId"));
  // k1 is exported for this take through its shotId alone; the take itself is not given a
  // keyframeId.
  EXPECT_FALSE(takes[0].contains("keyframeId"));
  EXPECT_EQ(takes[1]["keyframeId"], "k3");
  EXPECT_EQ(takes[1]["endKeyframeId"], "k3");
  EXPECT_EQ(result.project["keyframes"],
            json::array({{{"id", "k1"}, {"shotId", take1}, {"file", "k1.png"}, {"storyboardId", "b1"}},
                         {{"id", "k3"}, {"shotId", take2}, {"file", "k3.png"}}}));
  // b1 stays because the exported k1 names it. Its frames are narrowed to exported keyframes: k4
  // was dropped, and the frame with only x names none. b2 is named by k4 alone, so it goes
  // together with its file.
  EXPECT_EQ(result.project["storyboards"],
            json::array({{{"id", "b1"}, {"file", "b1.png"}, {"frames", json::array({{{"keyframeId", "k1"}}})}}}));
  // Keyframe pictures follow the references, then come storyboards, then sheets.
  EXPECT_EQ(result.files,
            (std::vector<std::string>{"source.wav", "style.png", "k1.png", "k3.png", "b1.png", "sheet2.png"}));
}

TEST(NativeChapterSnapshot, ClosingKeyframeIsExportedAfterTheOpeningOne) {
  json input = chapter();
  input["shots"][0]["keyframeId"] = "k1";
  input["shots"][0]["endKeyframeId"] = "k2";
  // The closing keyframe is stored first, so the order of the result cannot come from the order of
  // this list.
  input["keyframes"] = json::array({{{"id", "k2"}, {"shotId", take1}, {"file", "k2.png"}, {"position", "end"}},
                                    {{"id", "k1"}, {"shotId", take1}, {"file", "k1.png"}, {"position", "start"}}});
  auto result = snapshot(input);
  // The position "start" is dropped and "end" is kept, so an exported keyframe without a position
  // is an opening one.
  EXPECT_EQ(result.project["keyframes"],
            json::array({{{"id", "k1"}, {"shotId", take1}, {"file", "k1.png"}},
                         {{"id", "k2"}, {"shotId", take1}, {"file", "k2.png"}, {"position", "end"}}}));
}

TEST(NativeChapterSnapshot, SoundEffectsKeepOnlyTheActiveVersionWithinLimits) {
  json input = chapter();
  // Version e1 is left out because activeId names e2. The missing dialogueVolume is filled in with
  // 1.0, and the unknown key extra is stripped from the version that stays.
  input["shots"][0]["soundEffects"] = {{"prompt", "Wind"},
                                       {"volume", 1.0},
                                       {"activeId", "e2"},
                                       {"versions", json::array({{{"id", "e1"}, {"file", "e1.wav"}},
                                                                 {{"id", "e2"}, {"file", "e2.wav"}, {"extra", 1}}})}};
  auto result = snapshot(input);
  EXPECT_EQ(result.project["shots"][0]["soundEffects"],
            (json{{"prompt", "Wind"},
                  {"volume", 1.0},
                  {"dialogueVolume", 1.0},
                  {"activeId", "e2"},
                  {"versions", json::array({{{"id", "e2"}, {"file", "e2.wav"}}})}}));
  // Sound effect files are listed ahead of the chapter's own recording.
  EXPECT_EQ(result.files.front(), "e2.wav");

  // An empty object is valid settings: each key gets its default, with effects at 0.5 and dialogue
  // at 1.0, and no version is active.
  input["shots"][1]["soundEffects"] = json::object();
  EXPECT_EQ(snapshot(input).project["shots"][1]["soundEffects"],
            (json{{"prompt", ""}, {"volume", 0.5}, {"dialogueVolume", 1.0}, {"activeId", ""}, {"versions", json::array()}}));
}

TEST(NativeChapterSnapshot, VoiceChangeKeepsOnlyTheNewVoice) {
  json input = chapter();
  input["shots"][0]["voiceChange"] = {{"voiceId", "v9"}, {"previous", "v1"}};
  // An empty voiceId counts as no voice change, so the whole key is dropped and not just its
  // value.
  input["shots"][1]["voiceChange"] = {{"voiceId", ""}};
  auto result = snapshot(input);
  EXPECT_EQ(result.project["shots"][0]["voiceChange"], (json{{"voiceId", "v9"}}));
  EXPECT_FALSE(result.project["shots"][1].contains("voiceChange"));
}

TEST(NativeChapterSnapshot, TakesKeepOnlyCharacterReferencesAndNoNulls) {
  json input = chapter();
  // r2 is a style reference and "gone" matches no reference, so only r1 is left. The style picture
  // still travels with the chapter, as the other tests list style.png although no take names it.
  input["shots"][0]["referenceIds"] = json::array({"r2", "r1", "gone"});
  input["shots"][0]["visual"] = nullptr;
  auto result = snapshot(input);
  EXPECT_EQ(result.project["shots"][0]["referenceIds"], json::array({"r1"}));
  EXPECT_FALSE(result.project["shots"][0].contains("visual"));
}

TEST(NativeChapterSnapshot, CharacterWithoutReferenceTakesItsLatestSheet) {
  json input = chapter();
  // Without r1 there is no generatedSheetId to follow, so the sheet is found by the character's
  // name. Both g1 and g2 are called Paul, and the later one wins.
  input["references"] = json::array();
  auto result = snapshot(input);
  EXPECT_EQ(result.project["generatedSheets"], json::array({{{"id", "g2"}, {"name", "Paul"}, {"file", "sheet2.png"}}}));
  // Now only g1 carries Paul's name. Jessica is not a character of the chapter, so her sheet is
  // not exported.
  input["generatedSheets"][1]["name"] = "Jessica";
  EXPECT_EQ(snapshot(input).project["generatedSheets"], json::array({{{"id", "g1"}, {"name", "Paul"}, {"file", "sheet1.png"}}}));
}

TEST(NativeChapterSnapshot, SameMediaNameIsListedOnce) {
  json input = chapter();
  input["shots"][0]["clip"] = "same.wav";
  input["shots"][1]["clip"] = "same.wav";
  // The shared name keeps the place of its first use, straight after the recording.
  EXPECT_EQ(snapshot(input).files, (std::vector<std::string>{"source.wav", "same.wav", "style.png", "sheet2.png"}));
}

// One way to spoil a valid chapter: change edits a fresh fixture in place, and message is the
// complete text that the failure must carry.
struct Refusal {
  std::string label;
  std::function<void(json&)> change;
  std::string message;
};

TEST(NativeChapterSnapshot, RefusesChaptersThatDoNotFitAnArchive) {
  // The two size cases depend on the order of the checks: empty objects are not valid takes or
  // characters either, yet the size message has to come first. Other rows sit at an edge, such as
  // volume 1.01, or end 0 on a take that starts at 0 and so has no length. Failures about sound
  // effects name the take, while the other take failures do not.
  const std::vector<Refusal> cases = {
      {"no title", [](json& c) { c.erase("title"); }, "Invalid chapter data."},
      {"text a number", [](json& c) { c["text"] = 1; }, "Invalid chapter data."},
      {"takes not objects", [](json& c) { c["shots"] = json::array({1}); }, "Invalid chapter data."},
      {"no references", [](json& c) { c.erase("references"); }, "Invalid chapter data."},
      {"too many takes", [](json& c) { c["shots"] = json::array(); for (int i = 0; i < 10001; i++) c["shots"].push_back(json::object()); },
       "Chapter exceeds supported size."},
      {"too many characters", [](json& c) { c["characters"] = json::array(); for (int i = 0; i < 1001; i++) c["characters"].push_back(json::object()); },
       "Chapter exceeds supported size."},
      {"blank character", [](json& c) { c["characters"][0]["name"] = " \t "; }, "Invalid character in chapter archive."},
      {"character without description", [](json& c) { c["characters"][0].erase("description"); },
       "Invalid character in chapter archive."},
      {"reference kind", [](json& c) { c["references"][0]["kind"] = "prop"; }, "Invalid reference in chapter archive."},
      {"reference without id", [](json& c) { c["references"][0].erase("id"); }, "Invalid reference in chapter archive."},
      {"sound effects a list", [](json& c) { c["shots"][1]["soundEffects"] = json::array(); },
       "Take 2: Invalid sound effects settings."},
      {"volume above one", [](json& c) { c["shots"][0]["soundEffects"] = {{"volume", 1.01}}; },
       "Take 1: Invalid sound effects settings."},
      {"negative dialogue volume", [](json& c) { c["shots"][0]["soundEffects"] = {{"dialogueVolume", -0.1}}; },
       "Take 1: Invalid sound effects settings."},
      {"long prompt", [](json& c) { c["shots"][0]["soundEffects"] = {{"prompt", std::string(4001, 'a')}}; },
       "Take 1: Invalid sound effects settings."},
      {"empty media name", [](json& c) { c["audio"]["file"] = ""; }, "Chapter contains a missing or unsafe media filename."},
      {"path in media name", [](json& c) { c["shots"][0]["clip"] = "../a.wav"; },
       "Chapter contains a missing or unsafe media filename."},
      {"unknown extension", [](json& c) { c["shots"][0]["clip"] = "a.txt"; },
       "Chapter contains a missing or unsafe media filename."},
      {"upper-case take id", [](json& c) { c["shots"][0]["id"] = "AAAAAAAA-1111-4111-8111-111111111111"; },
       "Invalid take in chapter archive."},
      {"end at start", [](json& c) { c["shots"][0]["end"] = 0; }, "Invalid take in chapter archive."},
      {"no reference list", [](json& c) { c["shots"][0].erase("referenceIds"); }, "Invalid take in chapter archive."},
      {"reference ids not texts", [](json& c) { c["shots"][0]["referenceIds"] = json::array({1}); },
       "Invalid take in chapter archive."},
      {"no duration", [](json& c) { c.erase("duration"); }, "Invalid chapter duration."},
      {"zero duration", [](json& c) { c["duration"] = 0; }, "Invalid chapter duration."},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    // Each row gets its own fixture, so the damage done by one row cannot cause the failure
    // expected from the next.
    json input = chapter();
    item.change(input);
    try {
      snapshot(input);
      // Reached only if the chapter was accepted. ADD_FAILURE records that and lets the remaining
      // rows run.
      ADD_FAILURE() << "accepted";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, item.message);
    }
  }
}

TEST(NativeChapterSnapshot, ThreeFinishedRendersExportTheLastAsOneImportedJob) {
  json input = chapter();
  // The aspects are numbers here instead of text. j3 is the last finished render and is chosen,
  // but its 9 is not usable as an aspect, so the plan falls back to "16:9".
  input["renderJobs"] = json::array({
      {{"id", "j1"}, {"shotId", take1}, {"status", "completed"}, {"file", "v1.mp4"}, {"plan", {{"aspect", 3}}}},
      {{"id", "j2"}, {"shotId", take1}, {"status", "completed"}, {"file", "v2.mp4"}},
      {{"id", "j3"}, {"shotId", take1}, {"status", "completed"}, {"file", "v3.mp4"}, {"plan", {{"aspect", 9}}}},
  });
  const auto result = NativeChapterSnapshot::current(input);  // ids from the system's generator
  const json& jobs = result.project["renderJobs"];
  ASSERT_EQ(jobs.size(), 1u);
  const json& job = jobs[0];
  EXPECT_EQ(job["file"], "v3.mp4");
  EXPECT_EQ(job["imported"], true);
  EXPECT_EQ(job["server"], (json{{"id", "attached-video"}}));
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["plan"]["workflow"], "imported");
  EXPECT_EQ(job["plan"]["aspect"], "16:9");
  // This id is different on each run, so the test checks its form: a valid UUID without the
  // letters A to F in upper case, and none of the old render ids.
  const std::string id = job["id"].get<std::string>();
  EXPECT_TRUE(platform::Uuid::isValid(id)) << id;
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
  for (const char* old : {"j1", "j2", "j3"}) EXPECT_NE(id, old);
  EXPECT_EQ(result.project["job"]["message"], "Chapter imported. Current media is ready; no previous jobs will resume.");
}

TEST(NativeChapterSnapshot, TakeChecksNameTheTake) {
  const std::string take3 = "33333333-3333-4333-8333-333333333333";
  struct Case {
    std::string label;
    std::function<void(json&)> change;
    std::string message;  // empty: accepted
  };
  // The limits themselves are allowed: 1.0 for effects and 0 for dialogue pass, while 1.01 fails.
  // A dialogue volume that is text is accepted too, unlike a number out of range.
  const std::vector<Case> cases = {
      {"effects volume just above one", [](json& take) { take["soundEffects"] = {{"volume", 1.01}}; },
       "Take 3: Invalid sound effects settings."},
      {"effects volume of one", [](json& take) { take["soundEffects"] = {{"volume", 1.0}, {"dialogueVolume", 0}}; }, ""},
      {"dialogue volume not a number", [](json& take) { take["soundEffects"] = {{"dialogueVolume", "loud"}}; }, ""},
      {"upper-case take id", [](json& take) { take["id"] = "33333333-3333-4333-8333-33333333333A"; },
       "Invalid take in chapter archive."},
      {"short take id", [](json& take) { take["id"] = "3333"; }, "Invalid take in chapter archive."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.label);
    json input = chapter();
    // Starts at 5, where the second take ends, and is valid as built, so a refusal can come only
    // from the change.
    json take = takeEntry(take3, 3, 5);
    item.change(take);
    input["shots"].push_back(take);
    // Called on the spot to turn the outcome into text, with an empty string for an accepted
    // chapter. The return type is spelled out because the two branches return different types, a
    // literal and a std::string.
    const std::string message = [&]() -> std::string {
      try {
        snapshot(input);
        return "";
      } catch (const NativeFailure& failure) {
        return failure.message;
      }
    }();
    EXPECT_EQ(message, item.message);
  }
}

TEST(NativeChapterSnapshot, LargeChaptersKeepEachTakesOwnKeyframesAndSheets) {
  json input = chapter();
  input["shots"] = json::array();
  input["keyframes"] = json::array();
  input["characters"] = json::array();
  input["references"] = json::array();
  input["generatedSheets"] = json::array();
  // Keyframes listed in the reverse order of their takes, and a sheet per character.
  for (int n = 0; n < 300; ++n) {
    // Eight digits and 28 fixed characters make 36, and the 37th byte holds the terminating zero.
    // For n = 7 the id is 00000007-0000-4000-8000-000000000000.
    char id[37];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", n);
    input["shots"].push_back(takeEntry(id, n + 1, n * 3.0));
    // The description may be empty but has to be there, since a character without one is refused.
    input["characters"].push_back({{"name", "C" + std::to_string(n)}, {"description", ""}});
    input["generatedSheets"].push_back({{"id", "g" + std::to_string(n)}, {"name", "C" + std::to_string(n)}});
  }
  for (int n = 299; n >= 0; --n) {
    char id[37];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", n);
    input["keyframes"].push_back({{"id", "k" + std::to_string(n)}, {"shotId", id}});
    // A second keyframe for the same take, marked as closing. No take sets endKeyframeId, so none
    // of these may appear in the result.
    input["keyframes"].push_back({{"id", "e" + std::to_string(n)}, {"shotId", id}, {"position", "end"}});
  }
  const auto result = snapshot(input);
  const json& keyframes = result.project["keyframes"];
  // Of the 600 keyframes put in, the 300 opening ones are left. The count is asserted first
  // because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(keyframes.size(), 300u);
  for (int n = 0; n < 300; ++n) {
    // The input began with k299, so finding k0 at index 0 shows that the result follows the order
    // of the takes. The sheets are matched to their characters by name, as there are no
    // references.
    EXPECT_EQ(keyframes[n]["id"], "k" + std::to_string(n));
    EXPECT_EQ(result.project["generatedSheets"][n]["id"], "g" + std::to_string(n));
  }
}

TEST(ChapterExportSummary, CountsTheSnapshotAndItsMedia) {
  test::ChapterLibrary library;
  const std::string id = test::chapterA;
  json document = chapter();
  // Replaces the fixture's "abc", so that the saved document and the media files stored below
  // belong to the same chapter id.
  document["_id"] = id;
  document["renderJobs"] = json::array({{{"id", "j1"}, {"shotId", take2}, {"status", "completed"}, {"file", "v1.mp4"}}});
  save(*library.engine, document, 0);
  library.media(id, "source.wav", std::string(3'000, 'a'));
  library.media(id, "v1.mp4", std::string(5'000, 'v'));
  // style.png and sheet2.png are listed but missing: they count 0 bytes.
  const NativeChapterExportSummary summary = chapterExportSummary(*library.engine, id);
  // The 4 files are source.wav, style.png, sheet2.png and v1.mp4. The size is 3,000 + 5,000 =
  // 8,000 bytes from the two that exist.
  EXPECT_EQ(summary, (NativeChapterExportSummary{2, 4, 8'000, 0, 1}));
}

TEST(NativeChapterSnapshot, PickCopiesPresentNonNullKeysWhole) {
  json source = {{"a", {{"deep", 1}}}, {"b", nullptr}, {"c", 3}};
  // "b" is null and "d" is absent, so both are skipped without an error, and "c" was not asked
  // for. The nested object under "a" comes along whole.
  EXPECT_EQ(NativeChapterSnapshot::pick(&source, {"a", "b", "d"}), (json{{"a", {{"deep", 1}}}}));
  // A null source gives an empty object and not a JSON null, so the caller can add keys to the
  // result straight away.
  EXPECT_EQ(NativeChapterSnapshot::pick(nullptr, {"a"}), json::object());
}

}  // namespace
}  // namespace vb
