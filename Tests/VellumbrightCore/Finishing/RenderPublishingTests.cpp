/*
 * Checks how publishRender writes a finished render into the chapter: one entry in renderJobs, the
 * file names in nativeArchiveFiles and, depending on the plan, a flag on the take. The fixture
 * stores a chapter with the flag set and one archived file, so changes to both are visible. The
 * last test uses the engine's queue to slip another save between publishing's read and its own
 * save, which must then be refused.
 */
#include "VellumbrightCore/Finishing/RenderPublishing.hpp"

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/FairMutex.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

using nlohmann::json;
using vb::test::chapterA;

class RenderPublishing : public ::testing::Test {
 protected:
  RenderPublishing() {
    json chapter = vb::test::chapterDocument(chapterA, 2);
    chapter["shots"][0]["videoMusicRemoved"] = true;
    chapter["nativeArchiveFiles"] = json::array({"take-1.wav"});
    vb::save(*library.engine, chapter, 0);
    server.id = "srv-1";
    server.name = "Box";
  }

  json chapter() { return vb::load(*library.engine, chapterA).project; }
  void publish(const json& job) {
    vb::publishRender(*library.engine, job, server, "render-" + job.value("_id", "") + ".mp4",
                      "render-" + job.value("_id", "") + "-raw.mp4", "p1");
  }

  vb::test::ChapterLibrary library;
  vb::NativeRenderServer server;
};

TEST_F(RenderPublishing, AddsOneRenditionPerJob) {
  library.clock = 1'800'000'000.0;
  const json job = {{"_id", "j1"},  {"chapter", chapterA}, {"take", "take-1"},          {"plan", {{"duration", 5.0}}},
                    {"seed", 42},   {"createdAt", 1'799'999'000.5}, {"submittedAt", 1'799'999'100.0}};
  publish(job);
  // Publishing the same id twice must leave one entry and one copy of each file name in the
  // archive list.
  publish(job);

  const json stored = chapter();
  ASSERT_EQ(stored["renderJobs"].size(), 1u);
  // The clock's 1'800'000'000 stands for 08:00:00 UTC. createdAt lies 999.5 seconds earlier, at
  // 07:43:20.5, and the half second is dropped; submittedAt lies 900 seconds earlier, at 07:45:00.
  const json expected = {
      {"musicRemoved", false},
      {"mixes", {{"voice-video", "render-j1.mp4"}}},
      {"id", "j1"},
      {"shotId", "take-1"},
      {"status", "completed"},
      {"file", "render-j1.mp4"},
      {"rawFile", "render-j1-raw.mp4"},
      {"plan", {{"duration", 5.0}}},
      {"server", {{"id", "srv-1"}, {"name", "Box"}}},
      {"seed", 42},
      {"promptId", "p1"},
      {"createdAt", "2027-01-15T07:43:20Z"},
      {"submittedAt", "2027-01-15T07:45:00Z"},
      {"completedAt", "2027-01-15T08:00:00Z"},
  };
  EXPECT_EQ(stored["renderJobs"][0], expected);
  EXPECT_EQ(stored["nativeArchiveFiles"], json::array({"take-1.wav", "render-j1.mp4", "render-j1-raw.mp4"}));
  EXPECT_EQ(stored["shots"][0]["videoMusicRemoved"], true) << "a render without the renderer's sound leaves the take";
  // Publishing sets no pin, so the choice of the render to show stays with the take.
  EXPECT_FALSE(stored["shots"][0].contains("primaryRenderId"));

  // Nothing happens for a job that cannot say where it belongs.
  const auto revision = vb::load(*library.engine, chapterA).revision;
  publish(json{{"_id", "j2"}});
  publish(json{{"chapter", chapterA}});
  // An unchanged revision proves that no save took place, not just that the content is the same.
  EXPECT_EQ(vb::load(*library.engine, chapterA).revision, revision);
}

TEST_F(RenderPublishing, RecordsTheRenderersMusicOnlyForRendersWithItsSound) {
  struct Case {
    const char* name;
    json plan;
    json takeFlag;  // the take's videoMusicRemoved afterwards
    bool musicRemoved;
    const char* mix;
  };
  // The take's flag changes only for a plan with includeSoundEffects that also holds a
  // removeRenderedMusic key, and a value of another type, such as the text yes, stores false. The
  // rendition's musicRemoved follows removeRenderedMusic alone and goes with the mix:
  // voice-effects when true, voice-video otherwise.
  const std::vector<Case> cases = {
      {"sound effects with the music kept", {{"includeSoundEffects", true}, {"removeRenderedMusic", false}}, false, false,
       "voice-video"},
      {"music removal alone", {{"removeRenderedMusic", true}}, true, true, "voice-effects"},
      {"sound effects without a music choice", {{"includeSoundEffects", true}}, true, false, "voice-video"},
      {"a choice of another type", {{"includeSoundEffects", true}, {"removeRenderedMusic", "yes"}}, false, false,
       "voice-video"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the take's flag set.
    auto loaded = vb::load(*library.engine, chapterA);
    loaded.project["shots"][0]["videoMusicRemoved"] = true;
    vb::save(*library.engine, loaded.project, loaded.revision);

    const std::string id = "m" + std::to_string(++number);
    publish({{"_id", id}, {"chapter", chapterA}, {"take", "take-0"}, {"plan", c.plan}});
    const json stored = chapter();
    const json& rendition = stored["renderJobs"].back();
    EXPECT_EQ(rendition["id"], id);
    EXPECT_EQ(rendition["musicRemoved"], c.musicRemoved);
    EXPECT_EQ(rendition["mixes"], json({{c.mix, "render-" + id + ".mp4"}}));
    // A job without createdAt is dated to time zero, while a missing submittedAt or seed is
    // written as null.
    EXPECT_EQ(rendition["createdAt"], "1970-01-01T00:00:00Z");
    EXPECT_TRUE(rendition["submittedAt"].is_null());
    EXPECT_TRUE(rendition["seed"].is_null());
    EXPECT_EQ(stored["shots"][0]["videoMusicRemoved"], c.takeFlag);
  }

  // A take the job names that the chapter does not have still gets its rendition.
  publish({{"_id", "lost"}, {"chapter", chapterA}, {"take", "take-9"}, {"plan", {{"includeSoundEffects", true}, {"removeRenderedMusic", true}}}});
  const json stored = chapter();
  EXPECT_EQ(stored["renderJobs"].back()["shotId"], "take-9");
  // This false is left over from the last case of the loop; a job for an unknown take must not
  // touch it or add the flag to another take.
  EXPECT_EQ(stored["shots"][0]["videoMusicRemoved"], false);
  EXPECT_FALSE(stored["shots"][1].contains("videoMusicRemoved"));
}

TEST_F(RenderPublishing, AChapterSavedElsewhereMeanwhileIsNotOverwritten) {
  vb::FairMutex& mutex = *library.engine->serialise().mutex();
  auto elsewhere = vb::load(*library.engine, chapterA);
  elsewhere.project["chapter"] = "Renamed elsewhere";

  // The engine serves callers in arrival order: publishing reads the chapter, the other save
  // goes through, then publishing saves.
  std::promise<void> release;
  std::promise<void> held;
  // One holder is enough here, since publishRender begins by reading the chapter. The queue is
  // built up as holder, publishing, saver, and the counts 2 and 3 below include the holder.
  std::jthread holder([&] {
    auto lock = library.engine->serialise();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::optional<std::string> thrown;
  std::jthread publishing([&] {
    try {
      publish({{"_id", "j1"}, {"chapter", chapterA}, {"take", "take-0"}});
    } catch (const vb::NativeFailure& failure) {
      thrown = failure.message;
    }
  });
  while (mutex.queued() != 2) std::this_thread::yield();
  std::jthread saver([&] { vb::save(*library.engine, elsewhere.project, elsewhere.revision); });
  while (mutex.queued() != 3) std::this_thread::yield();
  // From here publishing reads the old revision, the saver stores its change, and publishing's
  // save comes last with a revision that is out of date.
  release.set_value();
  publishing.join();
  saver.join();

  EXPECT_EQ(thrown, std::optional<std::string>("Chapter changed in another window. Refresh before saving."));
  const json stored = chapter();
  EXPECT_EQ(stored["chapter"], "Renamed elsewhere");
  EXPECT_FALSE(stored.contains("renderJobs"));
}

}  // namespace
