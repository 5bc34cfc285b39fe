/*
 * Checks how a run's saves get on with other writers of the same chapter, and how runs that were
 * cut off are marked. `stored` writes revision 1 and returns it as the base; a test then changes
 * its own copy, may save a rival version in between, and calls persistScript with that base. Each
 * successful save raises the revision by one, so the revision numbers show whether anything was
 * written. The recovery tests store a chapter with a given job state, run the recovery and read it
 * back.
 */
#include "VellumbrightCore/ScriptPipeline/ScriptRunState.hpp"

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptRecovery.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptWork.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterB;
using test::chapterDocument;
using test::failureMessage;

class ScriptRunStateTest : public ::testing::Test {
 protected:
  // Stores `document` as a new chapter and hands back the run's view of it.
  ScriptSaveBase stored(const json& document) {
    // Revision 0 stands for a chapter that is not in the library yet, so each id can be stored
    // this way only once per test.
    save(engine, document, 0);
    LoadedChapter loaded = load(engine, document["_id"].get<std::string>());
    return {loaded.project, loaded.revision};
  }

  // Must come before `engine`, which is bound to this library's engine during construction.
  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
};

TEST_F(ScriptRunStateTest, SaveStoresTheRunsCopyAndCopiesTheJobMessageToTheRow) {
  ScriptSaveBase base = stored(chapterDocument(chapterA, 1));
  json document = base.document;
  document["job"] = {{"status", "running"}, {"stage", "transcription"}, {"message", "Preparing timestamped audio…"}};
  // Also moves `base` on to the saved document and revision, from 1 to 2. Without that, the second
  // save below would be measured against an outdated base.
  persistScript(engine, document, base);
  EXPECT_EQ(load(engine, chapterA).project, document);
  EXPECT_EQ(library.head(chapterA)["status"], "Preparing timestamped audio…");
  EXPECT_EQ(base.revision, 2);
  // The run's next save goes through against its own last save.
  document["job"]["message"] = "Transcribing the recording with word timings…";
  persistScript(engine, document, base);
  EXPECT_EQ(load(engine, chapterA).revision, 3);
}

TEST_F(ScriptRunStateTest, SaveOfAMissingChapterOrClosedLibraryFailsAndWritesNothing) {
  ScriptSaveBase base = stored(chapterDocument(chapterA, 1));
  // Chapter B was never stored. A document without an id gets the same message, and the snapshot
  // shows that neither attempt wrote anything.
  json document = chapterDocument(chapterB, 1);
  auto before = library.collections();
  EXPECT_EQ(failureMessage([&] { persistScript(engine, document, base); }),
            "Chapter not found. It may have been deleted.");
  json anonymous = {{"title", "Dune"}};
  EXPECT_EQ(failureMessage([&] { persistScript(engine, anonymous, base); }),
            "Chapter not found. It may have been deleted.");
  EXPECT_EQ(library.collections(), before);
  // A closed library is reported as such, even for a chapter that exists.
  engine.close();
  json mine = base.document;
  EXPECT_EQ(failureMessage([&] { persistScript(engine, mine, base); }), "Open the SQLite library first.");
}

TEST_F(ScriptRunStateTest, AnotherWindowsRenameSurvivesTheRunsNextSave) {
  ScriptSaveBase base = stored(chapterDocument(chapterA, 2));
  json run = base.document;
  json other = load(engine, chapterA).project;
  other["chapter"] = "The Storm";
  // The rival save takes the chapter to revision 2 while `base` still says 1, so the run's save
  // has to merge: the name comes from the other window and the job from the run.
  save(engine, other, 1);

  run["job"] = {{"status", "running"}, {"stage", "clips"}, {"message", "Cutting each take's original audio…"}};
  persistScript(engine, run, base);
  json saved = load(engine, chapterA).project;
  EXPECT_EQ(saved["chapter"], "The Storm");
  EXPECT_EQ(saved["job"]["stage"], "clips");
  // The run's own document takes in the merged result, so its next save does not undo the rename.
  EXPECT_EQ(run, saved);
  EXPECT_EQ(base.revision, 3);
}

TEST_F(ScriptRunStateTest, BothSidesChangingTheTakesFailsAndKeepsTheOtherWindowsChapter) {
  ScriptSaveBase base = stored(chapterDocument(chapterA, 2));
  json run = base.document;
  json other = load(engine, chapterA).project;
  // The two sides edit different takes, 0 and 1, yet this is a conflict: `shots` is compared as a
  // whole, not take by take.
  other["shots"][0]["title"] = "Edited elsewhere";
  save(engine, other, 1);

  run["shots"][1]["title"] = "Edited by the run";
  EXPECT_EQ(failureMessage([&] { persistScript(engine, run, base); }),
            "Chapter changed in another window. Refresh before saving.");
  // The refused save leaves the other window's version at revision 2.
  EXPECT_EQ(load(engine, chapterA).project, other);
  EXPECT_EQ(load(engine, chapterA).revision, 2);
}

TEST_F(ScriptRunStateTest, RunStateKeysKeepTheRunsValueEvenWhenBothChanged) {
  json start = chapterDocument(chapterA, 1);
  start["scriptParts"] = {{"signature", "s"}, {"plans", json::array()}};
  ScriptSaveBase base = stored(start);
  json run = base.document;
  json other = load(engine, chapterA).project;
  other["scriptParts"]["responses"] = {{"0", "resp_other"}};
  save(engine, other, 1);
  // Both sides have now changed `scriptParts`. Unlike a clash over `shots`, this one is settled in
  // the run's favour without an error.
  run["scriptParts"]["responses"] = {{"0", "resp_run"}};
  persistScript(engine, run, base);
  EXPECT_EQ(load(engine, chapterA).project["scriptParts"]["responses"]["0"], "resp_run");
}

TEST_F(ScriptRunStateTest, CheckpointResponseRecordsTheIdOfTheMatchingPlanOnly) {
  stored(chapterDocument(chapterA, 1));
  // With no `scriptParts` stored, the call creates them with the given signature and an empty plan
  // list. The index 3 becomes the text key "3".
  checkpointResponse(engine, chapterA, "sig-1", 3, "resp_a");
  EXPECT_EQ(load(engine, chapterA).project["scriptParts"],
            json({{"signature", "sig-1"}, {"plans", json::array()}, {"responses", {{"3", "resp_a"}}}}));
  // The same signature and index replace the earlier id instead of adding a second one.
  checkpointResponse(engine, chapterA, "sig-1", 3, "resp_b");
  EXPECT_EQ(load(engine, chapterA).project["scriptParts"]["responses"], json({{"3", "resp_b"}}));

  std::int64_t revision = load(engine, chapterA).revision;
  // A different signature belongs to another plan, so nothing is saved and even the revision stays
  // put.
  checkpointResponse(engine, chapterA, "sig-2", 4, "resp_c");
  EXPECT_EQ(load(engine, chapterA).revision, revision);
  EXPECT_EQ(load(engine, chapterA).project["scriptParts"]["responses"], json({{"3", "resp_b"}}));
}

TEST_F(ScriptRunStateTest, CheckpointOnAChapterWithoutPlanButAnotherSignatureSavesNothing) {
  stored(chapterDocument(chapterA, 1));
  // Existing parts keep their signature even when they hold no plans yet. Revision 2 comes from
  // the test's own save, not from the checkpoint.
  json parts = {{"signature", "old"}, {"plans", json::array()}};
  json document = load(engine, chapterA).project;
  document["scriptParts"] = parts;
  save(engine, document, 1);
  checkpointResponse(engine, chapterA, "new", 0, "resp");
  EXPECT_EQ(load(engine, chapterA).project["scriptParts"], parts);
  EXPECT_EQ(load(engine, chapterA).revision, 2);
}

// Adds nothing to the fixture; it gives the recovery tests a suite name of their own.
class ScriptRecoveryTest : public ScriptRunStateTest {};

TEST_F(ScriptRecoveryTest, ARunCutOffDuringTheSecondPassIsMarkedInterrupted) {
  json document = chapterDocument(chapterA, 1);
  // Only `status` and `message` may change. The stage, which shows where the run was cut off, and
  // the unrelated `extra` have to survive.
  document["job"] = {{"status", "running"}, {"stage", "directions"}, {"message", "Enriching…"}, {"extra", 7}};
  document["directionJob"] = {{"status", "running"}, {"message", "Preparing second script pass…"}, {"completed", 0}};
  // A pass that had already finished must keep its state.
  document["sceneJob"] = {{"status", "complete"}, {"message", "done"}};
  stored(document);
  recoverInterruptedScripts(engine);
  json recovered = load(engine, chapterA).project;
  std::string sentence = scriptInterruptedMessage;
  EXPECT_EQ(recovered["job"], json({{"status", "failed"}, {"stage", "directions"}, {"message", sentence}, {"extra", 7}}));
  EXPECT_EQ(recovered["directionJob"],
            json({{"status", "failed"}, {"message", sentence}, {"completed", 0}}));
  EXPECT_EQ(recovered["sceneJob"], document["sceneJob"]);
  EXPECT_EQ(library.head(chapterA)["status"], sentence);
  EXPECT_EQ(sentence.size(), 123u);
}

TEST_F(ScriptRecoveryTest, LeavesFinishedUnrecordedAndLiveRunsAlone) {
  struct Case {
    const char* name;
    json job;
    bool alive;
  };
  // The main job decides: each case also has a scene pass marked running, which is not enough to
  // trigger recovery. A running job with an empty message is left alone too.
  std::vector<Case> cases = {
      {"complete with a scene pass still running", {{"status", "complete"}, {"stage", "character-links"}, {"message", "ready"}}, false},
      {"running without a message", {{"status", "running"}, {"stage", "script"}, {"message", ""}}, false},
      {"running in this engine", {{"status", "running"}, {"stage", "script"}, {"message", "Planning"}}, true},
      {"job that is not a record", "running", false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A library per case, so that recovery finds only that case's chapter.
    test::ChapterLibrary fresh;
    json document = chapterDocument(chapterA, 1);
    document["job"] = each.job;
    document["sceneJob"] = {{"status", "running"}, {"message", "Linking"}};
    save(*fresh.engine, document, 0);
    // Lists the chapter as being worked on by this very engine, which tells a live run from an
    // abandoned one.
    if (each.alive) fresh.engine->state<ScriptWork>().chapters.insert(chapterA);
    auto before = fresh.collections();
    recoverInterruptedScripts(*fresh.engine);
    // Comparing whole collections also rules out a save that changes nothing but the revision.
    EXPECT_EQ(fresh.collections(), before);
  }
}

TEST_F(ScriptRecoveryTest, ConnectRecoversRunsLeftByAnEngineThatStopped) {
  json document = chapterDocument(chapterA, 1);
  document["job"] = {{"status", "running"}, {"stage", "transcription"}, {"message", "Transcribing"}};
  stored(document);
  engine.close();
  library.clock += 31;
  // The test never calls the recovery itself; connecting has to do it, and the result must be
  // readable straight afterwards.
  engine.connect();
  EXPECT_EQ(load(engine, chapterA).project["job"]["status"], "failed");
  EXPECT_EQ(load(engine, chapterA).project["job"]["message"], scriptInterruptedMessage);
}

}  // namespace
}  // namespace vb
