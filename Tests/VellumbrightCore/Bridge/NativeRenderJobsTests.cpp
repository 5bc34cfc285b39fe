/*
 * Checks the list renderJobs builds from the native_render_jobs collection. The fixture stores raw
 * documents through engine commands, so a test can give a job any shape, and then compares the
 * returned jobs field by field. The list runs from the last stored document back, fills in
 * defaults and stops at a hundred entries.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Bridge/NativeRenderJobs.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

class RenderJobsTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.connect(); }
  void TearDown() override { engine.close(); }
  void insert(const Document& document) {
    engine.command({{"insert", "native_render_jobs"}, {"documents", Document::array({document})}});
  }
  // The folder is declared before the engine because the engine is built on its path and must be
  // destroyed first.
  test::TempDir folder;
  NativeEngine engine{"vellumbright_desktop", folder.path()};
};

TEST_F(RenderJobsTest, EmptyLibraryListsNothing) { EXPECT_TRUE(renderJobs(engine).empty()); }

TEST_F(RenderJobsTest, NewestFirstWithFallbacksForMissingFields) {
  insert({{"_id", "a"}, {"kind", "video"}, {"title", "Take 1"}, {"status", "completed"}, {"message", "Done"}});
  insert({{"_id", "b"}, {"kind", "video"}});
  // A title that is a number and a null status count as missing, while the message is text and is
  // kept.
  insert({{"_id", "c"}, {"kind", "video"}, {"title", 5}, {"status", Document()}, {"message", "x"}});
  const auto jobs = renderJobs(engine);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0], (NativeRenderJob{"c", "Render", "unknown", "x"}));
  EXPECT_EQ(jobs[1], (NativeRenderJob{"b", "Render", "unknown", ""}));
  EXPECT_EQ(jobs[2], (NativeRenderJob{"a", "Take 1", "completed", "Done"}));
}

TEST_F(RenderJobsTest, KeepsOnlyTheHundredStoredLast) {
  // Of jobs 0 to 249 the last hundred, 150 to 249, should be listed. 249 is 3 * 83, so that job
  // gets no title; 200 and 248 do.
  for (int i = 0; i < 250; ++i) {
    Document job = {{"_id", "job" + std::to_string(i)}, {"kind", i % 2 ? "video" : "render"}, {"status", "queued"},
                    {"plan", {{"prompt", std::string(200, 'p')}}}};
    if (i % 3) job["title"] = "Take " + std::to_string(i);
    insert(job);
  }
  // An update keeps a document's place.
  engine.command({{"update", "native_render_jobs"},
                  {"updates", Document::array({{{"q", {{"_id", "job200"}}}, {"u", {{"$set", {{"status", "failed"}}}}}}})}});
  engine.command({{"update", "native_render_jobs"},
                  {"updates", Document::array({{{"q", {{"_id", "job249"}}}, {"u", {{"$unset", {{"status", ""}}}}}}})}});
  const auto jobs = renderJobs(engine);
  ASSERT_EQ(jobs.size(), 100u);
  EXPECT_EQ(jobs.front(), (NativeRenderJob{"job249", "Render", "unknown", ""}));
  // job200 stands at 249 - 200 = 49, although it was updated after job249 was stored.
  EXPECT_EQ(jobs[49], (NativeRenderJob{"job200", "Take 200", "failed", ""}));
  EXPECT_EQ(jobs[1].title, "Take 248");
  EXPECT_EQ(jobs.back().id, "job150");
}

}  // namespace
}  // namespace vb
