/*
 * Google Tests for the life of a converted voice: a preview is listed, then kept or discarded, and
 * a kept one can later be reverted to the first recording. The fixture tests save a chapter as
 * JSON through the library's engine, run one operation and reload the chapter to compare it with
 * the copy the fixture kept. Refused operations are checked by comparing the library's collections
 * before and after. The pure functions that decide on stale renditions, walk the chain of
 * conversions and restore a take are also run on small hand-made JSON values. Many assertions
 * address jobs, items and renditions by index, so the order in the fixtures matters.
 */
#include "VellumbrightCore/Voices/VoiceChanges.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"

using namespace vb;
using nlohmann::json;
namespace fs = std::filesystem;

// A take with a voiceChange record needs a render until some completed rendition with a file and
// without a true staleAudio exists for it. Malformed values are covered too: a voiceChange that is
// not an object means no need, while a renderJobs that is not an array counts as having no
// renditions.
TEST(NewVoiceNeedsRender, UntilACompletedRenditionWithTheNewVoiceExists) {
  const json take = {{"id", "t"}, {"voiceChange", {{"jobID", "j"}, {"itemID", "i"}}}};
  // The defaults describe a rendition that satisfies the check, and each case overrides what it
  // wants to differ. update replaces a key, so {"file", nullptr} leaves the key present with a
  // null value.
  auto render = [](json changes) {
    json r = {{"id", "r"}, {"shotId", "t"}, {"status", "completed"}, {"file", "render.mp4"}};
    r.update(changes);
    return r;
  };
  struct Case {
    const char* name;
    json take;
    json renders;
    bool needed;
  };
  const std::vector<Case> cases = {
      {"no voice change", {{"id", "t"}}, json::array(), false},
      {"a voice change that is not a record", {{"id", "t"}, {"voiceChange", true}}, json::array(), false},
      {"no renders", take, json::array(), true},
      {"renderJobs of the wrong type", take, "x", true},
      {"a completed rendition", take, json::array({render(json::object())}), false},
      {"explicitly not stale", take, json::array({render({{"staleAudio", false}})}), false},
      {"a staleAudio that is not a flag counts as not stale", take, json::array({render({{"staleAudio", "true"}})}), false},
      {"the rendition was marked stale by a later conversion", take, json::array({render({{"staleAudio", true}})}), true},
      {"not completed", take, json::array({render({{"status", "rendering"}})}), true},
      {"no file", take, json::array({render({{"file", nullptr}})}), true},
      {"another take's rendition", take, json::array({render({{"shotId", "u"}})}), true},
      {"a stale one and a fresh one", take, json::array({render({{"staleAudio", true}}), render({{"id", "r2"}})}), false},
      {"a take without id and a rendition without shotId", {{"voiceChange", json::object()}},
       json::array({render({{"shotId", nullptr}})}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(newVoiceNeedsRender({{"renderJobs", c.renders}}, c.take), c.needed);
  }
  // A chapter with no renderJobs key gives the same answer as an empty list.
  EXPECT_TRUE(newVoiceNeedsRender(json::object(), take));
}

namespace {

// Both stamps are UTC and have the same width, so their text order is also their time order. D1 is
// exactly one day before D2, and the revert tests place renditions around D1.
const char* const D1 = "2026-03-01T10:00:00Z";
const char* const D2 = "2026-03-02T10:00:00Z";

// Starts from the shared take template, whose index is zero-based while number starts at 1, and
// overrides the fields these tests rely on. For example, spoken("t1", 1, ...) begins with
// takeObject(0) and gets the text "Line of t1.".
json spoken(const std::string& id, int number, const std::string& role, const std::string& clip) {
  json take = test::takeObject(number - 1);
  take.update(json{{"id", id}, {"number", number}, {"role", role}, {"mode", "DIALOGUE"}, {"clip", clip},
                   {"text", "Line of " + id + "."}});
  return take;
}

// Copies the take's number, role, text and clip as they are at the moment of the call, so later
// edits to the take don't reach the preview. That lets a test make the two disagree. The take must
// hold all the fields read here, since indexing a const json object with an absent key is
// undefined.
json preview(const std::string& id, const json& take, const std::string& voice, const std::string& status = "ready") {
  return {{"id", id},
          {"shotId", take["id"]},
          {"number", take["number"]},
          {"role", take["role"]},
          {"text", take["text"]},
          {"sourceClip", take["clip"]},
          {"file", "voice-" + id + ".wav"},
          {"voiceId", voice},
          {"status", status}};
}

json rendition(const std::string& id, const std::string& take, const std::string& createdAt) {
  return {{"id", id}, {"shotId", take}, {"status", "completed"}, {"file", id + ".mp4"}, {"createdAt", createdAt}};
}

class VoiceChangesTest : public ::testing::Test {
 protected:
  json stored() { return load(*library.engine, test::chapterA).project; }
  std::int64_t revision() { return load(*library.engine, test::chapterA).revision; }
  // Loads first just to get the current revision, which save needs to replace the stored chapter.
  // This lets a test store several edits in a row without counting revisions itself.
  void store(const json& chapter) {
    LoadedChapter loaded = load(*library.engine, test::chapterA);
    save(*library.engine, chapter, loaded.revision);
  }
  // Gives a copy of the take, or a JSON null when the id is absent. Two copies can be compared
  // with ==, which is how tests show that a take was left alone.
  static json takeNamed(const json& chapter, const std::string& id) {
    for (const json& take : chapter["shots"])
      if (take["id"] == id) return take;
    return nullptr;
  }
  // Formats the library's clock as it stands now, so call it after any change to the clock when
  // comparing it with a decidedAt.
  std::string stamp() const { return platform::Clock::iso8601(library.clock); }

  // GoogleTest builds a new fixture object for each test, so stored chapters, media files and
  // clock changes don't carry over between tests.
  test::ChapterLibrary library;
};

// A chapter awaiting review: job J converted takes t1 and t2 to Anna's voice "va"; the newer job
// J2 holds a failed item and one for a take that was deleted since.
class VoiceReviewTest : public VoiceChangesTest {
 protected:
  VoiceReviewTest() {
    chapter = test::chapterDocument(test::chapterA, 0);
    // The music fields and reviewed = true are set so that keeping a preview has something to
    // clear and reset.
    json t1 = spoken("t1", 1, "Anna", "take-1.wav");
    t1["musicOriginalClip"] = "take-1-music.wav";
    t1["musicLevel"] = 0.4;
    t1["reviewed"] = true;
    const json t2 = spoken("t2", 2, "Anna", "take-2.wav");
    chapter["shots"] = json::array({t1, t2});
    // t9 is never put into shots. It exists just long enough to build preview i9, which therefore
    // points at a take the chapter doesn't have.
    json gone = spoken("t9", 9, "Anna", "take-9.wav");
    json failed = preview("f1", t2, "va", "failed");
    failed["error"] = "ElevenLabs couldn't change the take's voice (HTTP 500).";
    failed.erase("file");
    json i1 = preview("i1", t1, "va");
    i1["timingAdjusted"] = true;
    // Tests use these positions: J2 is 0, J3 is 1 and J is 2. J3 has no items key, so code that
    // walks the jobs must cope with that.
    chapter["voiceJobs"] = json::array({{{"id", "J2"}, {"items", json::array({failed, preview("i9", gone, "va")})}},
                                        {{"id", "J3"}},
                                        {{"id", "J"}, {"items", json::array({i1, preview("i2", t2, "va")})}}});
    chapter["renderJobs"] = json::array({rendition("r1", "t1", D1), rendition("r2", "t2", D1), rendition("r3", "t1", D2)});
    // t1 is queued twice to show that keeping its preview removes both entries, not just the
    // first. The entry without a shotId belongs to no take and has to survive.
    chapter["queue"] = json::array({{{"shotId", "t1"}, {"at", 1}}, {{"shotId", "t2"}}, {{"shotId", "t1"}, {"at", 2}}, {{"x", 1}}});
    // voice-i2.wav is listed beforehand so that keeping i2 would reveal a duplicate entry.
    chapter["nativeArchiveFiles"] = json::array({"take-1.wav", "voice-i2.wav"});
    save(*library.engine, chapter, 0);
    // take-9.wav is left out on purpose, which is why the listing has no original recording for
    // i9.
    for (const char* name : {"take-1.wav", "take-2.wav", "voice-i1.wav", "voice-i2.wav", "voice-i9.wav"})
      library.media(test::chapterA, name);
  }
  fs::path media(const std::string& name) const { return library.dir.path() / test::chapterA / "media" / name; }

  // The chapter as first saved. Tests edit copies of it and use this one as the baseline, so it
  // must stay unmodified.
  json chapter;
};

TEST_F(VoiceReviewTest, PreviewsAreListedNewestJobFirstWithTheFilesThatAreThere) {
  // The preview of i2 is missing, and i9's is named outside the media folder.
  fs::remove(media("voice-i2.wav"));
  json edited = stored();
  edited["voiceJobs"][0]["items"][1]["file"] = "../x.wav";
  store(edited);

  const std::vector<NativeVoiceChange> listed = voiceChanges(*library.engine, test::chapterA);
  std::vector<std::string> ids;
  for (const NativeVoiceChange& change : listed) ids.push_back(change.id);
  // Jobs come in stored order and items in their order within the job: f1 and i9 from J2, nothing
  // from J3, then i1 and i2 from J. Items with a failed status or a missing file are still listed.
  EXPECT_EQ(ids, std::vector<std::string>({"f1", "i9", "i1", "i2"}));

  // The fields are positional: item id, job id, take id, take number, role, status, error,
  // original recording, converted file and the timing flag. Reordering the struct's members would
  // change what this checks.
  const NativeVoiceChange expected{"i1", "J", "t1", 1, "Anna", "ready", std::nullopt, media("take-1.wav"),
                                   media("voice-i1.wav"), true};
  EXPECT_EQ(listed[2], expected);
  EXPECT_EQ(listed[0].error, "ElevenLabs couldn't change the take's voice (HTTP 500).");
  EXPECT_EQ(listed[0].status, "failed");
  EXPECT_FALSE(listed[0].converted);
  EXPECT_EQ(listed[1].jobID, "J2");
  EXPECT_FALSE(listed[1].converted) << "a name outside the media folder";
  EXPECT_FALSE(listed[1].original) << "the deleted take's recording is gone";
  EXPECT_FALSE(listed[3].converted) << "a missing preview";
  EXPECT_EQ(listed[3].original, media("take-2.wav"));
  EXPECT_FALSE(listed[3].timingAdjusted);

  // A chapter without the voiceJobs key gives an empty list instead of an error.
  edited.erase("voiceJobs");
  store(edited);
  EXPECT_TRUE(voiceChanges(*library.engine, test::chapterA).empty());
}

TEST_F(VoiceReviewTest, AKeptPreviewBecomesTheTakesAudioAndNeedsANewRender) {
  // Confirms that the flag starts out false, so that the true values at the end come from the
  // decision.
  ASSERT_FALSE(takeWindow(*library.engine, test::chapterA, 0, 2).items[0].newVoice);
  // Moves the clock an hour past the fixture's time, so decidedAt matches stamp() below only if it
  // is taken when the decision is made.
  library.clock += 3600;
  decideVoiceChanges(*library.engine, test::chapterA, {"i1", "i2"}, true);

  const json after = stored();
  const json t1 = takeNamed(after, "t1");
  EXPECT_EQ(t1["clip"], "voice-i1.wav");
  EXPECT_EQ(t1["voiceChange"], json({{"voiceId", "va"}, {"jobId", "J"}, {"itemId", "i1"}}));
  EXPECT_EQ(t1["reviewed"], false);
  EXPECT_FALSE(t1.contains("musicOriginalClip"));
  EXPECT_FALSE(t1.contains("musicLevel"));
  EXPECT_EQ(takeNamed(after, "t2")["clip"], "voice-i2.wav");

  // Each file once, the one already listed included.
  EXPECT_EQ(after["nativeArchiveFiles"], json({"take-1.wav", "voice-i2.wav", "voice-i1.wav"}));
  // r1 and r3 show t1 and r2 shows t2. With both previews kept, all three renditions carry
  // outdated audio.
  for (const json& render : after["renderJobs"]) {
    SCOPED_TRACE(render.dump());
    EXPECT_EQ(render["staleAudio"], true);
  }
  // Both entries of t1 and the one of t2 are gone, leaving the entry that names no take.
  EXPECT_EQ(after["queue"], json::array({{{"x", 1}}}));

  const json item = after["voiceJobs"][2]["items"][0];
  EXPECT_EQ(item["status"], "accepted");
  EXPECT_EQ(item["decidedAt"], stamp());
  EXPECT_THAT(item["decidedAt"].get<std::string>(), ::testing::EndsWith("Z"));
  EXPECT_EQ(after["voiceJobs"][0], chapter["voiceJobs"][0]) << "other jobs are left alone";

  // The take grid reads the flag from the take index.
  const NativeTakeWindow window = takeWindow(*library.engine, test::chapterA, 0, 2);
  EXPECT_EQ(window.items[0].newVoice, true);
  EXPECT_EQ(window.items[1].newVoice, true);
}

// The effects of a decision are limited to the takes it names. Keeping i1 marks r1 and r3 stale
// and drops both queue entries of t1, while r2, the queue entry of t2, item i2 and take t2 stay as
// they were.
TEST_F(VoiceReviewTest, KeepingOnlyTheFirstPreviewKeepsTheOtherTakesQueueEntriesAndRenders) {
  decideVoiceChanges(*library.engine, test::chapterA, {"i1"}, true);
  const json after = stored();
  EXPECT_EQ(after["queue"], json::array({{{"shotId", "t2"}}, {{"x", 1}}}));
  EXPECT_EQ(after["renderJobs"][0]["staleAudio"], true);
  // Checks that the key is absent, not that it is false: an unaffected rendition isn't written to
  // at all.
  EXPECT_FALSE(after["renderJobs"][1].contains("staleAudio"));
  EXPECT_EQ(after["renderJobs"][2]["staleAudio"], true);
  EXPECT_EQ(after["voiceJobs"][2]["items"][1]["status"], "ready");
  EXPECT_EQ(takeNamed(after, "t2"), takeNamed(chapter, "t2"));
}

// A decision is all or nothing. In the first case i1 alone could be kept, but the unknown id
// beside it refuses the whole list, and the collections must equal the snapshot taken just before
// the call.
TEST_F(VoiceReviewTest, RefusedDecisionsLeaveTheChapterAsItWas) {
  json textChanged = chapter;
  // Preview i2 still holds "Line of t2.", so its text no longer matches the take and keeping it is
  // refused.
  textChanged["shots"][1]["text"] = "A line written after the conversion.";
  store(textChanged);
  json twoOfOne = stored();
  // A second preview made from the same recording as i1, take-1.wav. Keeping either one replaces
  // the clip of t1, so the other no longer fits the take and the pair is refused.
  json second = preview("i1b", takeNamed(chapter, "t1"), "vb");
  twoOfOne["voiceJobs"][2]["items"].push_back(second);
  store(twoOfOne);

  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool keep;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an unknown id", {"i1", "nope"}, true, "Voice change not found."},
      {"an unknown id when discarding", {"nope"}, false, "Voice change not found."},
      {"the same id twice", {"i1", "i1"}, true, "Select only audio awaiting review."},
      {"the same id twice when discarding", {"i1", "i1"}, false, "Select only audio awaiting review."},
      {"an item that is not ready", {"f1"}, false, "Select only audio awaiting review."},
      {"two previews of one take", {"i1", "i1b"}, true, "Take 1 changed after conversion. Generate a new voice preview."},
      {"a take whose text changed", {"i2"}, true, "Take 2 changed after conversion. Generate a new voice preview."},
      {"a deleted take", {"i9"}, true, "Take 9 changed after conversion. Generate a new voice preview."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = library.collections();
    EXPECT_EQ(test::failureMessage([&] { decideVoiceChanges(*library.engine, test::chapterA, c.ids, c.keep); }), c.message);
    EXPECT_EQ(library.collections(), before);
  }
}

// Discarding i9 works although keeping it is refused, because a rejection doesn't need the take.
// It sets the item's status and decision time and leaves the preview files on disk.
TEST_F(VoiceReviewTest, ADiscardedPreviewOfADeletedTakeKeepsItsFile) {
  decideVoiceChanges(*library.engine, test::chapterA, {"i9", "i2"}, false);
  const json after = stored();
  EXPECT_EQ(after["voiceJobs"][0]["items"][1]["status"], "rejected");
  EXPECT_EQ(after["voiceJobs"][0]["items"][1]["decidedAt"], stamp());
  EXPECT_EQ(after["voiceJobs"][2]["items"][1]["status"], "rejected");
  EXPECT_TRUE(fs::exists(media("voice-i9.wav")));
  EXPECT_TRUE(fs::exists(media("voice-i2.wav")));
  // Swaps the original jobs back in before comparing, so a difference anywhere outside voiceJobs
  // fails the test.
  json unchanged = after;
  unchanged["voiceJobs"] = chapter["voiceJobs"];
  EXPECT_EQ(unchanged, chapter) << "discarding changes nothing but the items";
}

// An empty selection is not an error, whether keeping or discarding. The chapter is still saved,
// which raises the revision by one, with the same content.
TEST_F(VoiceReviewTest, AnEmptyListSavesTheChapterUnchanged) {
  const std::int64_t before = revision();
  decideVoiceChanges(*library.engine, test::chapterA, {}, true);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(stored(), chapter);

  // Nor does it add the lists a chapter doesn't have.
  const json bare = test::chapterDocument(test::chapterB, 1);
  save(*library.engine, bare, 0);
  decideVoiceChanges(*library.engine, test::chapterB, {}, false);
  EXPECT_EQ(load(*library.engine, test::chapterB).project, bare);
}

// Take t1 of Anna was recorded as take-a.wav, converted to voice-k1.wav (kept at D1), and that
// converted again to voice-k2.wav (kept at D2). Take t3 was converted once and is locked.
class VoiceRevertTest : public VoiceChangesTest {
 protected:
  VoiceRevertTest() {
    chapter = test::chapterDocument(test::chapterA, 0);
    // The clip of t1 is the result of the second conversion. Going back from there, k2 leads from
    // voice-k2.wav to voice-k1.wav, and k1 leads from voice-k1.wav to take-a.wav.
    json t1 = spoken("t1", 1, "Anna", "voice-k2.wav");
    t1["voiceChange"] = {{"voiceId", "v2"}, {"jobId", "J2"}, {"itemId", "k2"}};
    t1["musicLevel"] = 0.3;
    t1["reviewed"] = true;
    json t2 = spoken("t2", 2, "Ben", "voice-b1.wav");
    t2["voiceChange"] = {{"voiceId", "vb"}, {"jobId", "J1"}, {"itemId", "b1"}};
    // The role differs from "Anna" in case and has a trailing space, yet the take must be found
    // when the character is given as "anna".
    json t3 = spoken("t3", 3, "ANNA ", "take-3.wav");
    json k1 = preview("k1", spoken("t1", 1, "Anna", "take-a.wav"), "v1", "accepted");
    k1["decidedAt"] = D1;
    json k2 = preview("k2", spoken("t1", 1, "Anna", "voice-k1.wav"), "v2", "accepted");
    k2["decidedAt"] = D2;
    json b1 = preview("b1", spoken("t2", 2, "Ben", "take-b.wav"), "vb", "accepted");
    b1["decidedAt"] = D1;
    // Must run before the clip of t3 changes below, because preview copies the clip as sourceClip.
    // Built later, k3 would name voice-k3.wav as its own source and the way back to take-3.wav
    // would be lost.
    json k3 = preview("k3", t3, "v1", "accepted");
    k3["decidedAt"] = D2;
    t3["clip"] = "voice-k3.wav";
    t3["voiceChange"] = {{"voiceId", "v1"}, {"jobId", "J2"}, {"itemId", "k3"}};
    chapter["shots"] = json::array({t1, t2, t3});
    chapter["voiceJobs"] = json::array({{{"id", "J2"}, {"items", json::array({k2, k3})}},
                                        {{"id", "J1"}, {"items", json::array({k1, b1})}}});
    json undated = rendition("r4", "t1", "");
    // The renditions of t1 lie around D1, when its first conversion was kept: r1 the day before,
    // r2 at exactly that moment and r3 four days later. r5 belongs to Ben's take and starts out
    // stale, so a revert of Anna that touched it would show.
    chapter["renderJobs"] = json::array({rendition("r1", "t1", "2026-02-28T09:00:00Z"), rendition("r2", "t1", D1),
                                         rendition("r3", "t1", "2026-03-05T09:00:00Z"), undated,
                                         rendition("r5", "t2", "2026-02-28T09:00:00Z")});
    chapter["renderJobs"][4]["staleAudio"] = true;
    chapter["queue"] = json::array({{{"shotId", "t1"}}, {{"shotId", "t2"}}});
    save(*library.engine, chapter, 0);
    for (const char* name : {"take-a.wav", "take-b.wav", "take-3.wav", "voice-k1.wav", "voice-k2.wav", "voice-k3.wav"})
      library.media(test::chapterA, name);
  }
  // Erasing a key that isn't there does nothing, so this can also be called when the take has no
  // lock.
  void unlockTake3() {
    json edited = stored();
    edited["shots"][2].erase("renderLocked");
    store(edited);
  }

  json chapter;
};

// originalAudio works from the JSON alone, while originalRecording also needs the file on disk.
// The date returned is that of the oldest kept conversion: D1 for t1, converted twice, and D2 for
// t3, converted once.
TEST_F(VoiceRevertTest, AChainOfKeptConversionsLeadsBackToTheFirstRecording) {
  EXPECT_EQ(originalAudio(chapter, chapter["shots"][0]), (NativeOriginalAudio{"take-a.wav", D1}));
  EXPECT_EQ(originalRecording(*library.engine, test::chapterA, chapter, chapter["shots"][0]),
            (NativeOriginalAudio{"take-a.wav", D1}));
  EXPECT_EQ(originalAudio(chapter, chapter["shots"][2]), (NativeOriginalAudio{"take-3.wav", D2}));

  fs::remove(library.dir.path() / test::chapterA / "media" / "take-a.wav");
  EXPECT_FALSE(originalRecording(*library.engine, test::chapterA, chapter, chapter["shots"][0]));
  // take-3.wav exists, but a take built by spoken gets no voiceChange there, so it has no earlier
  // recording to return to.
  EXPECT_FALSE(originalRecording(*library.engine, test::chapterA, chapter, spoken("t1", 1, "Anna", "take-3.wav")));
}

TEST_F(VoiceRevertTest, RevertingPutsTheCharactersTakesBackOnTheirFirstRecordings) {
  json locked = stored();
  locked["shots"][2]["renderLocked"] = true;
  store(locked);
  // t1 and t3 are counted. The count includes a locked take, but the revert below refuses because
  // of it and leaves the unlocked t1 unchanged as well.
  EXPECT_EQ(revertibleVoiceTakes(*library.engine, test::chapterA, "anna"), 2) << "locks don't matter for the count";
  const auto before = library.collections();
  EXPECT_EQ(test::failureMessage([&] { revertVoice(*library.engine, test::chapterA, "anna"); }),
            "Take 3 is locked. Unlock it before reverting its voice.");
  EXPECT_EQ(library.collections(), before);

  unlockTake3();
  EXPECT_EQ(revertVoice(*library.engine, test::chapterA, "anna"), 2);
  const json after = stored();
  const json t1 = takeNamed(after, "t1");
  EXPECT_EQ(t1["clip"], "take-a.wav");
  EXPECT_FALSE(t1.contains("voiceChange"));
  EXPECT_FALSE(t1.contains("musicLevel"));
  EXPECT_EQ(t1["reviewed"], false);
  EXPECT_EQ(takeNamed(after, "t3")["clip"], "take-3.wav");
  EXPECT_EQ(takeNamed(after, "t2"), takeNamed(chapter, "t2")) << "Ben's take is not Anna's";

  struct Expected {
    const char* id;
    bool stale;
  };
  // r1 was made before D1, when t1 still had its first recording, so it becomes valid again. r2
  // falls exactly on D1 and counts as made after the change. r5 keeps the mark it had, as its take
  // isn't reverted.
  for (const Expected& e : {Expected{"r1", false}, Expected{"r2", true}, Expected{"r3", true}, Expected{"r4", true},
                            Expected{"r5", true}}) {
    SCOPED_TRACE(e.id);
    for (const json& render : after["renderJobs"]) {
      if (render["id"] == e.id) {
        EXPECT_EQ(render["staleAudio"], e.stale);
      }
    }
  }
  EXPECT_EQ(after["queue"], json::array({{{"shotId", "t2"}}}));
  // The accepted items stay in the jobs as they were. What ends the conversion is the removal of
  // voiceChange from the take, which is why the count below drops to 0.
  EXPECT_EQ(after["voiceJobs"], chapter["voiceJobs"]);
  EXPECT_EQ(revertibleVoiceTakes(*library.engine, test::chapterA, "Anna"), 0);
}

// Covers two ways in which the first recording can't be used. A symlink is refused even though its
// target exists in the same folder, and a missing file surfaces as a filesystem_error. Neither
// changes the stored chapter, not even for t3, whose recording is intact.
TEST_F(VoiceRevertTest, AFirstRecordingThatIsALinkOrMissingRefusesTheRevert) {
  unlockTake3();
  const fs::path first = library.dir.path() / test::chapterA / "media" / "take-a.wav";
  fs::remove(first);
  fs::create_symlink(library.dir.path() / test::chapterA / "media" / "take-3.wav", first);
  auto before = library.collections();
  EXPECT_EQ(test::failureMessage([&] { revertVoice(*library.engine, test::chapterA, "Anna"); }),
            "Media is missing or unsafe.");
  EXPECT_EQ(library.collections(), before);

  fs::remove(first);
  EXPECT_THROW(revertVoice(*library.engine, test::chapterA, "Anna"), std::filesystem::filesystem_error);
  EXPECT_EQ(library.collections(), before);
}

// A name with nothing to revert gives 0 and not an error, and the collections stay equal, so no
// save takes place.
TEST_F(VoiceRevertTest, ACharacterWithoutConvertedTakesRevertsNothing) {
  const auto before = library.collections();
  for (const char* name : {"Cara", "NARRATOR"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(revertibleVoiceTakes(*library.engine, test::chapterA, name), 0);
    EXPECT_EQ(revertVoice(*library.engine, test::chapterA, name), 0);
  }
  EXPECT_EQ(library.collections(), before);
}

TEST(OriginalAudio, FollowsKeptConversionsBackAndStopsWhereTheChainEnds) {
  // A null date leaves the decidedAt key out, which is how the undated cases are made.
  auto item = [](const char* id, const char* source, const char* file, const char* status, json decidedAt) {
    json made = {{"id", id}, {"sourceClip", source}, {"file", file}, {"status", status}};
    if (!decidedAt.is_null()) made["decidedAt"] = decidedAt;
    return made;
  };
  auto chapterOf = [](json items) { return json{{"voiceJobs", json::array({{{"id", "J"}, {"items", items}}})}}; };
  // Takes the clip as json and not as a string, so that a case can pass a number.
  auto takeOn = [](json clip, json itemID) {
    return json{{"id", "t"}, {"clip", clip}, {"voiceChange", {{"itemId", itemID}}}};
  };
  struct Case {
    const char* name;
    json chapter;
    json take;
    std::optional<NativeOriginalAudio> expected;
  };
  // Each item turns sourceClip into file: k1 makes b.wav from a.wav, and k2 makes c.wav from
  // b.wav. From c.wav the walk goes through b.wav to a.wav and ends with the date of k1.
  const json chain = json::array({item("k1", "a.wav", "b.wav", "accepted", D1), item("k2", "b.wav", "c.wav", "accepted", D2)});
  // In the loop case k2 leads from a.wav to b.wav and k1 would lead back to a.wav, the starting
  // clip, so the result stays at b.wav with D2. A rejected k1 also ends the walk at b.wav. If an
  // accepted k1 has no source, however, there is no result at all, not b.wav.
  const std::vector<Case> cases = {
      {"two kept conversions", chapterOf(chain), takeOn("c.wav", "k2"), NativeOriginalAudio{"a.wav", D1}},
      {"one", chapterOf(chain), takeOn("b.wav", "k1"), NativeOriginalAudio{"a.wav", D1}},
      {"a loop stops at the first repeated name",
       chapterOf(json::array({item("k1", "a.wav", "b.wav", "accepted", D1), item("k2", "b.wav", "a.wav", "accepted", D2)})),
       takeOn("a.wav", "k2"), NativeOriginalAudio{"b.wav", D2}},
      {"an earlier conversion that was discarded is no link",
       chapterOf(json::array({item("k1", "a.wav", "b.wav", "rejected", D1), item("k2", "b.wav", "c.wav", "accepted", D2)})),
       takeOn("c.wav", "k2"), NativeOriginalAudio{"b.wav", D2}},
      {"an earlier link without a date keeps the later date",
       chapterOf(json::array({item("k1", "a.wav", "b.wav", "accepted", nullptr), item("k2", "b.wav", "c.wav", "accepted", D2)})),
       takeOn("c.wav", "k2"), NativeOriginalAudio{"a.wav", D2}},
      {"the kept item is undated", chapterOf(json::array({item("k1", "a.wav", "b.wav", "accepted", nullptr)})),
       takeOn("b.wav", "k1"), NativeOriginalAudio{"a.wav", std::nullopt}},
      {"the take's audio changed since by other means", chapterOf(chain), takeOn("d.wav", "k2"), std::nullopt},
      {"the item is gone", chapterOf(chain), takeOn("c.wav", "k7"), std::nullopt},
      {"no voice jobs", json::object(), takeOn("c.wav", "k2"), std::nullopt},
      {"no voice change", chapterOf(chain), {{"id", "t"}, {"clip", "c.wav"}}, std::nullopt},
      {"a clip that is not text", chapterOf(chain), takeOn(7, "k2"), std::nullopt},
      {"an earlier link without a source", chapterOf(json::array({{{"id", "k1"}, {"file", "b.wav"}, {"status", "accepted"}},
                                                                  item("k2", "b.wav", "c.wav", "accepted", D2)})),
       takeOn("c.wav", "k2"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(originalAudio(c.chapter, c.take), c.expected);
  }
}

// restoreOriginal edits the take and the list of renditions in place. It sets the clip, drops
// voiceChange and the music fields, resets reviewed and leaves unrelated fields such as keep
// alone.
TEST(RestoreOriginal, MarksRenditionsByWhenTheyWereMade) {
  json take = {{"id", "t"}, {"clip", "c.wav"}, {"voiceChange", {{"itemId", "k"}}}, {"musicOriginalClip", "m.wav"},
               {"musicLevel", 0.5}, {"reviewed", true}, {"keep", 1}};
  // In order: made before D1 but marked stale, made exactly at D1, undated, of another take, and
  // not an object at all.
  json renders = json::array({{{"shotId", "t"}, {"createdAt", "2026-02-01T00:00:00Z"}, {"staleAudio", true}},
                              {{"shotId", "t"}, {"createdAt", D1}},
                              {{"shotId", "t"}},
                              {{"shotId", "u"}, {"createdAt", "2026-02-01T00:00:00Z"}},
                              "not a record"});
  // The copy has to be made before the first call, which changes staleAudio in renders.
  json undatedRenders = renders;
  restoreOriginal(take, {"a.wav", D1}, renders);
  EXPECT_EQ(take, json({{"id", "t"}, {"clip", "a.wav"}, {"reviewed", false}, {"keep", 1}}));
  // The February rendition predates the conversion, so it already has the restored audio and its
  // stale mark is cleared. One made at D1 itself, or without a date, can't be shown to be older
  // and is marked stale.
  EXPECT_EQ(renders[0]["staleAudio"], false);
  EXPECT_EQ(renders[1]["staleAudio"], true);
  EXPECT_EQ(renders[2]["staleAudio"], true);
  EXPECT_FALSE(renders[3].contains("staleAudio"));
  EXPECT_EQ(renders[4], "not a record");

  json again = {{"id", "t"}, {"clip", "c.wav"}};
  // With no conversion date there is nothing to compare against, so the February rendition that
  // the dated call cleared stays stale here.
  restoreOriginal(again, {"a.wav", std::nullopt}, undatedRenders);
  EXPECT_EQ(undatedRenders[0]["staleAudio"], true) << "without a date every rendition is stale";
}

}  // namespace
