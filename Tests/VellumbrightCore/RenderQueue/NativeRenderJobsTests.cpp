/*
 * Checks how stored job documents become NativeRenderJobRecord values and how the job store and
 * the rendering settings behave. The record tests hand JSON straight to from() and use the library
 * for its engine and media files. The store tests insert raw documents through an engine command,
 * then read them back with queueJobs. One settings test relies on a new library having no
 * rendering settings, so that the first write can be seen to create them.
 */
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderQueue.hpp"

namespace {

using nlohmann::json;

const std::string chapterID = "6f1c2a40-8d3e-4b5a-9c7d-0e1f2a3b4c5d";

// from() gives an empty optional for an unusable document. Throwing here turns that into a clear
// test failure instead of a read through an empty optional; the test for unusable documents calls
// from() itself.
vb::NativeRenderJobRecord record(vb::test::ChapterLibrary& library, const json& document) {
  auto made = vb::NativeRenderJobRecord::from(*library.engine, document);
  if (!made) throw std::runtime_error("no record");
  return *made;
}

// An ID and a chapter are enough for a record. Status defaults to waiting, lightning to on and the
// take number to 0, while the creation time and seed stay unset, which is distinct from 0.
TEST(NativeRenderJobRecord, AMinimalDocumentReadsAsAWaitingActiveJobWithDefaults) {
  vb::test::ChapterLibrary library;
  auto job = record(library, {{"_id", "j"}, {"chapter", "c"}});
  EXPECT_EQ(job.status, "waiting");
  EXPECT_TRUE(job.lightning);
  EXPECT_TRUE(job.active());
  EXPECT_FALSE(job.failed());
  EXPECT_EQ(job.takeNumber, 0);
  EXPECT_FALSE(job.createdAt);
  EXPECT_FALSE(job.seed);
  EXPECT_FALSE(job.archived);
}

TEST(NativeRenderJobRecord, DocumentsWithoutTextIdOrChapterGiveNoRecord) {
  vb::test::ChapterLibrary library;
  for (const json& document : {json{{"_id", "j"}}, json{{"chapter", "c"}}, json{{"_id", 4}, {"chapter", "c"}},
                               json{{"_id", "j"}, {"chapter", nullptr}}, json::array()}) {
    SCOPED_TRACE(document.dump());
    EXPECT_FALSE(vb::NativeRenderJobRecord::from(*library.engine, document));
  }
}

TEST(NativeRenderJobRecord, ReadsFieldsLenientlyFromTheDocumentAndItsPlan) {
  vb::test::ChapterLibrary library;
  // Only the final file is created, so of the two file names in the document just this one
  // resolves to a path.
  library.media(chapterID, "render-j-final.mp4");
  // Mixes usable values with null, zero and wrongly typed ones. Text in nextCheckAt, for example,
  // reads as unset and does not make the whole record fail.
  json document = {{"_id", "j"},
                   {"chapter", chapterID},
                   {"take", "t"},
                   {"status", "running"},
                   {"serverID", "b1"},
                   {"target", "server:b1"},
                   {"seed", nullptr},
                   {"promptId", "p"},
                   {"message", "Rendering."},
                   {"createdAt", 0},
                   {"checkedAt", 12.5},
                   {"nextCheckAt", "soon"},
                   {"file", "render-j-final.mp4"},
                   {"rawFile", "render-j-raw.mp4"},
                   {"archivedAt", nullptr},
                   {"cancelRequested", true},
                   {"haltCancellation", "not submitted"},
                   {"plan",
                    {{"number", 3},
                     {"title", "Dawn"},
                     {"workflow", "t2v"},
                     {"duration", 4.25},
                     {"seed", 7},
                     {"prompt", "A field."},
                     {"aspect", "16:9"},
                     {"megapixels", 0.5},
                     {"lightning", false}}}};
  auto job = record(library, document);
  EXPECT_EQ(job.takeID, "t");
  EXPECT_EQ(job.takeNumber, 3);
  EXPECT_EQ(job.takeTitle, "Dawn");
  EXPECT_EQ(job.serverID, "b1");
  EXPECT_EQ(job.workflow, "t2v");
  EXPECT_DOUBLE_EQ(job.duration, 4.25);
  EXPECT_EQ(job.seed, 7);  // a null seed on the job falls back to the plan's
  EXPECT_EQ(job.promptID, "p");
  EXPECT_EQ(job.note, "Rendering.");
  EXPECT_EQ(job.prompt, "A field.");
  EXPECT_FALSE(job.lightning);
  EXPECT_FALSE(job.createdAt);  // 0 is not set
  EXPECT_EQ(job.checkedAt, 12.5);
  EXPECT_FALSE(job.nextCheckAt);
  ASSERT_TRUE(job.file);
  EXPECT_EQ(job.file->filename(), "render-j-final.mp4");
  EXPECT_FALSE(job.rawFile);  // not on disk
  EXPECT_TRUE(job.archived);  // the key alone counts
  EXPECT_FALSE(job.active());
  EXPECT_TRUE(job.cancelRequested);
  EXPECT_EQ(job.haltCancellation, "not submitted");
  EXPECT_FALSE(job.failoverCancellation);

  // The job's own seed 11 is read without help from the plan. A plan that is not an object counts
  // as absent, so lightning returns to true and workflow to empty.
  document["seed"] = 11;
  document["plan"] = "not a plan";
  job = record(library, document);
  EXPECT_EQ(job.seed, 11);
  EXPECT_TRUE(job.lightning);
  EXPECT_EQ(job.workflow, "");
}

TEST(NativeRenderJobRecord, ActiveAndFailedFollowTheStatusSets) {
  vb::test::ChapterLibrary library;
  struct Case {
    const char* status;
    bool active;
    bool failed;
  };
  // An unfamiliar status word from a bridge keeps a job active, because active() is lost only
  // through statuses known to end a job. Completed, cancelled and halted jobs are neither active
  // nor failed, while both unknown outcomes count as failed.
  for (const Case& c : {Case{"waiting", true, false}, Case{"queued", true, false}, Case{"bridge-word", true, false},
                        Case{"completed", false, false}, Case{"failed", false, true}, Case{"error", false, true},
                        Case{"cancelled", false, false}, Case{"halted", false, false},
                        Case{"terminal_unknown", false, true}, Case{"submission_unknown", false, true}}) {
    SCOPED_TRACE(c.status);
    auto job = record(library, {{"_id", "j"}, {"chapter", "c"}, {"status", c.status}});
    EXPECT_EQ(job.active(), c.active);
    EXPECT_EQ(job.failed(), c.failed);
  }
  // The record looks at archiving and status only, not at halting.
  EXPECT_TRUE(record(library, {{"_id", "j"}, {"chapter", "c"}, {"haltedAt", 5}}).active());
}

TEST(RenderJobStore, QueueJobsReturnsRenderJobsOnlyWhateverKindIsAsked) {
  vb::test::ChapterLibrary library;
  library.engine->command({{"insert", "native_render_jobs"},
                           {"documents",
                            {{{"_id", "r1"}, {"kind", "render"}, {"chapter", "c"}},
                             {{"_id", "v1"}, {"kind", "video"}, {"chapter", "c"}},
                             {{"_id", "r2"}, {"kind", "render"}, {"chapter", "d"}}}}});
  auto ids = [](const std::vector<json>& rows) {
    std::set<std::string> found;
    for (const auto& row : rows) found.insert(row["_id"].get<std::string>());
    return found;
  };
  // The requested kind is replaced by render, so asking for video still gives r1 and r2. Other
  // conditions are kept: chapter c narrows the result to r1.
  EXPECT_EQ(ids(vb::queueJobs(*library.engine, {{"kind", "video"}})), (std::set<std::string>{"r1", "r2"}));
  EXPECT_EQ(ids(vb::queueJobs(*library.engine, {{"chapter", "c"}})), (std::set<std::string>{"r1"}));
}

TEST(RenderJobStore, UpdateRenderSetsAndUnsetsAndIgnoresAnUnknownId) {
  vb::test::ChapterLibrary library;
  library.engine->command({{"insert", "native_render_jobs"},
                           {"documents", {{{"_id", "r1"}, {"kind", "render"}, {"message", "old"}, {"promptId", "p"}}}}});
  // The last argument names keys to remove, so promptId disappears in the same update that changes
  // status and message.
  vb::updateRender(*library.engine, "r1", {{"status", "queued"}, {"message", "Queued."}}, {"promptId"});
  auto job = vb::queueJobs(*library.engine, json::object()).at(0);
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["message"], "Queued.");
  EXPECT_FALSE(job.contains("promptId"));

  vb::updateRender(*library.engine, "r1", json::object(), {});
  EXPECT_EQ(vb::queueJobs(*library.engine, json::object()).at(0), job);
  // An unknown ID is no failure and inserts nothing; otherwise the count below would be 2.
  EXPECT_NO_THROW(vb::updateRender(*library.engine, "gone", {{"status", "failed"}}, {}));
  EXPECT_EQ(vb::queueJobs(*library.engine, json::object()).size(), 1u);
}

TEST(RenderSettings, TheFirstSpeedResetCreatesTheSettingsWithOnlyItsTime) {
  vb::test::ChapterLibrary library;
  EXPECT_FALSE(vb::renderSetting(*library.engine, "speedResetAt"));
  EXPECT_FALSE(vb::renderingHalted(*library.engine));
  vb::resetQueueSpeed(*library.engine);
  auto settings = library.rows("native_settings", {{"_id", "rendering"}});
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0], (json{{"_id", "rendering"}, {"speedResetAt", library.clock}}));
}

TEST(RenderSettings, HaltedReadsOnlyATrueBoolean) {
  vb::test::ChapterLibrary library;
  for (const auto& [value, halted] : std::vector<std::pair<json, bool>>{{true, true}, {false, false}, {"yes", false}, {1, false}}) {
    SCOPED_TRACE(value.dump());
    // Each pass overwrites the same key. Values such as 1 and yes are stored unchanged but do not
    // halt rendering; that takes a JSON true.
    vb::setRenderSetting(*library.engine, {{"halted", value}});
    EXPECT_EQ(vb::renderingHalted(*library.engine), halted);
    EXPECT_EQ(vb::renderSetting(*library.engine, "halted"), value);
  }
}

}  // namespace
