#include "VellumbrightCore/Library/MediaReferences.hpp"

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterDocument;

json rendition(const std::string& id, const std::string& take, const std::string& file, const std::string& status = "completed") {
  return {{"id", id}, {"shotId", take}, {"status", status}, {"file", file}, {"createdAt", "2027-01-01T00:00:00Z"}};
}

class MediaReferencesTest : public ::testing::Test {
 protected:
  std::filesystem::path mediaFolder() const { return library.dir.path() / chapterA / "media"; }
  void change(const std::function<void(json&)>& edit) {
    LoadedChapter loaded = load(engine, chapterA);
    edit(loaded.project);
    save(engine, loaded.project, loaded.revision);
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
};

TEST_F(MediaReferencesTest, NamesResolveOnlyToSafeFiles) {
  auto clip = library.media(chapterA, "clip.WAV");
  EXPECT_EQ(mediaURL(engine, chapterA, "clip.WAV"), clip);

  for (const std::string name : {"../clip.wav", "clip.wav/x", "clip.txt", "clip", ".wav", "cl ip.wav", "clip\xC3\xA9.wav", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::failureMessage([&] { mediaURL(engine, chapterA, name); }), "Unsafe media reference.");
  }
  EXPECT_EQ(test::failureMessage([&] { mediaURL(engine, "abc", "clip.WAV"); }), "Unsafe media reference.");
  EXPECT_EQ(test::failureMessage([&] { mediaURL(engine, "../3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a", "clip.WAV"); }),
            "Unsafe media reference.");

  test::writeFile(library.dir.path() / "secret.wav", "x");
  std::filesystem::create_symlink(library.dir.path() / "secret.wav", mediaFolder() / "link.wav");
  std::filesystem::create_directories(mediaFolder() / "folder.wav");
  EXPECT_EQ(test::failureMessage([&] { mediaURL(engine, chapterA, "link.wav"); }), "Media is missing or unsafe.");
  EXPECT_EQ(test::failureMessage([&] { mediaURL(engine, chapterA, "folder.wav"); }), "Media is missing or unsafe.");
  try {
    mediaURL(engine, chapterA, "missing.wav");
    ADD_FAILURE() << "a missing file resolved";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_such_file_or_directory));
  }
  EXPECT_EQ(mediaURLIfSafe(engine, chapterA, "missing.wav"), std::nullopt);
}

TEST_F(MediaReferencesTest, ChapterFolderRecordedInTheLibraryIsUsed) {
  auto elsewhere = library.dir.path() / "Books" / "Dune" / "chapter-1";
  test::writeFile(elsewhere / "media" / "clip.WAV", "x");
  engine.command({{"insert", "native_folders"},
                  {"documents", json::array({{{"_id", std::string("chapter:") + chapterA}, {"path", elsewhere.string()}}})}});
  {
    auto lock = engine.serialise();
    loadWorkingFolders(engine);
  }
  EXPECT_EQ(mediaURL(engine, chapterA, "clip.WAV"), elsewhere / "media" / "clip.WAV");
}

TEST_F(MediaReferencesTest, AudioOfATake) {
  json project = chapterDocument(chapterA, 4);
  project["shots"][0]["clip"] = "take0.m4a";
  project["shots"][1]["clip"] = "";
  project["shots"][2]["clip"] = "gone.m4a";
  project["shots"][3]["clip"] = 5;
  library.media(chapterA, "take0.m4a");
  save(engine, project, 0);
  EXPECT_EQ(audio(engine, chapterA, "take-0"), mediaFolder() / "take0.m4a");
  EXPECT_EQ(audio(engine, chapterA, "take-1"), std::nullopt);
  EXPECT_EQ(audio(engine, chapterA, "take-3"), std::nullopt);
  EXPECT_EQ(audio(engine, chapterA, "take-9"), std::nullopt);
  EXPECT_THROW(audio(engine, chapterA, "take-2"), std::filesystem::filesystem_error);
  EXPECT_EQ(timelinePage(engine, chapterA, 0, std::nullopt).items[2].audio, std::nullopt);
}

TEST_F(MediaReferencesTest, TimelinePagesHoldFiftyTakes) {
  save(engine, chapterDocument(chapterA, 75), 0);
  struct Case {
    std::int64_t offset;
    std::optional<std::int64_t> number;
    std::int64_t start;
    std::size_t items;
  };
  std::vector<Case> cases = {{120, {}, 50, 25}, {49, {}, 0, 50}, {50, {}, 50, 25}, {-3, {}, 0, 50},
                             {0, 51, 50, 25},   {99, 50, 0, 50}, {0, 1, 0, 50}};
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.offset) + " " + std::to_string(item.number.value_or(-1)));
    NativeTimelinePage page = timelinePage(engine, chapterA, item.offset, item.number);
    EXPECT_EQ(page.offset, item.start);
    EXPECT_EQ(page.total, 75);
    ASSERT_EQ(page.items.size(), item.items);
    EXPECT_EQ(page.items.front().take.id, "take-" + std::to_string(item.start));
  }
  EXPECT_EQ(test::failureMessage([&] { timelinePage(engine, chapterA, 0, 76); }),
            "Take number not found in this chapter.");
}

TEST_F(MediaReferencesTest, EmptyChapterHasAnEmptyPage) {
  save(engine, {{"_id", chapterA}}, 0);
  NativeTimelinePage page = timelinePage(engine, chapterA, 10, std::nullopt);
  EXPECT_EQ(page.offset, 0);
  EXPECT_EQ(page.total, 0);
  EXPECT_TRUE(page.items.empty());
}

TEST_F(MediaReferencesTest, TimelineShowsMediaRenditionsAndStatus) {
  json project = chapterDocument(chapterA, 4);
  project["frameMode"] = "firstLast";
  project["shots"][0]["clip"] = "clip0.wav";
  project["shots"][0]["endKeyframeId"] = "e0";
  project["keyframes"] = json::array({{{"id", "k0"}, {"shotId", "take-0"}, {"file", "k0.png"}},
                                      {{"id", "e0"}, {"shotId", "take-0"}, {"file", "e0.png"}, {"position", "end"}}});
  json first = rendition("r1", "take-0", "r1.mp4");
  first["reviewedAt"] = "2027-01-02T00:00:00Z";
  first["completedAt"] = "2027-01-01T01:00:00Z";
  project["renderJobs"] = json::array({first, rendition("r2", "take-0", "r2.mp4"), rendition("r3", "take-0", "r3.mp4", "running"),
                                       rendition("r4", "take-1", "gone.mp4"), rendition("r5", "take-2", "gone.mp4")});
  for (const char* name : {"k0.png", "e0.png", "clip0.wav", "r1.mp4", "r2.mp4", "r3.mp4"}) library.media(chapterA, name);
  save(engine, project, 0);
  engine.command({{"insert", "native_render_jobs"},
                  {"documents", json::array({{{"_id", "v1"}, {"kind", "video"}, {"chapter", chapterA}, {"take", "take-2"}, {"status", "queued"}},
                                             {{"_id", "v2"}, {"kind", "video"}, {"chapter", chapterA}, {"take", "take-3"}, {"status", 5}},
                                             {{"_id", "v3"}, {"kind", "keyframe"}, {"chapter", chapterA}, {"take", "take-1"}, {"status", "odd"}}})}});

  NativeTimelinePage page = timelinePage(engine, chapterA, 0, std::nullopt);
  ASSERT_EQ(page.items.size(), 4u);
  const NativeTimelineTake& take0 = page.items[0];
  EXPECT_EQ(take0.keyframe, mediaFolder() / "k0.png");
  EXPECT_EQ(take0.endKeyframe, mediaFolder() / "e0.png");
  EXPECT_EQ(take0.audio, mediaFolder() / "clip0.wav");
  ASSERT_EQ(take0.versions.size(), 2u);
  EXPECT_EQ(take0.versions[0].id, "r1");
  EXPECT_EQ(take0.versions[0].file, mediaFolder() / "r1.mp4");
  EXPECT_TRUE(take0.versions[0].reviewed);
  EXPECT_EQ(take0.versions[0].date, "2027-01-01T01:00:00Z");
  EXPECT_EQ(take0.versions[1].date, "2027-01-01T00:00:00Z");
  EXPECT_FALSE(take0.versions[1].reviewed);
  EXPECT_EQ(take0.status, "Completed");
  EXPECT_EQ(take0.primaryID, std::nullopt);
  ASSERT_TRUE(take0.framing.has_value());
  EXPECT_EQ(take0.framing->mode, NativeFrameMode::firstLast);
  EXPECT_EQ(take0.framing->sceneID, std::nullopt);

  EXPECT_EQ(page.items[1].status, "Not rendered");  // its only rendition file is gone
  EXPECT_TRUE(page.items[1].versions.empty());
  EXPECT_EQ(page.items[2].status, "queued");        // an older video job gives its status
  EXPECT_EQ(page.items[3].status, "Not rendered");  // that job's status is not text
  EXPECT_EQ(page.items[1].keyframe, std::nullopt);
  EXPECT_EQ(page.scenes.frameMode, NativeFrameMode::firstLast);
}

TEST_F(MediaReferencesTest, UndecodableTakeFailsThePage) {
  json project = chapterDocument(chapterA, 3);
  save(engine, project, 0);
  project["shots"][2].erase("title");
  engine.command({{"update", "native_parts"},
                  {"updates", json::array({{{"q", {{"index", 0}}}, {"u", {{"$set", {{"text", project.dump()}}}}}}})}});
  EXPECT_ANY_THROW(timelinePage(engine, chapterA, 0, std::nullopt));
}

TEST(MediaReferencesPins, ChosenRenderFollowsThePinStates) {
  json one = json::array({rendition("a", "t", "a.mp4")});
  json two = json::array({rendition("a", "t", "a.mp4"), rendition("b", "t", "b.mp4")});
  json otherTake = json::array({rendition("a", "u", "a.mp4")});
  json running = json::array({rendition("a", "t", "a.mp4"), rendition("b", "t", "b.mp4", "running")});
  struct Case {
    const char* name;
    json take;
    json renditions;
    std::optional<std::string> chosen;
  };
  std::vector<Case> cases = {
      {"following the latest", {{"id", "t"}}, two, std::nullopt},
      {"unchosen pin on the latest", {{"id", "t"}, {"primaryRenderId", "a"}}, one, std::nullopt},
      {"unchosen pin once a newer one exists", {{"id", "t"}, {"primaryRenderId", "a"}}, two, "a"},
      {"unchosen pin, newer one still running", {{"id", "t"}, {"primaryRenderId", "a"}}, running, std::nullopt},
      {"chosen pin on the latest", {{"id", "t"}, {"primaryRenderId", "a"}, {"primaryRenderChosen", true}}, one, "a"},
      {"pin to a deleted rendition", {{"id", "t"}, {"primaryRenderId", "z"}, {"primaryRenderChosen", true}}, two, std::nullopt},
      {"pin to another take's rendition", {{"id", "t"}, {"primaryRenderId", "a"}, {"primaryRenderChosen", true}}, otherTake,
       std::nullopt},
      {"no renditions", {{"id", "t"}, {"primaryRenderId", "a"}}, json::array(), std::nullopt},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(chosenRender(item.take, item.renditions), item.chosen);
  }
}

TEST_F(MediaReferencesTest, PinsAndVideo) {
  json project = chapterDocument(chapterA, 2);
  project["shots"][0]["primaryRenderId"] = "a";
  project["renderJobs"] = json::array({rendition("a", "take-0", "a.mp4")});
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) library.media(chapterA, name);
  save(engine, project, 0);
  EXPECT_EQ(timelinePage(engine, chapterA, 0, std::nullopt).items[0].primaryID, std::nullopt);
  EXPECT_EQ(video(engine, chapterA, "take-0"), mediaFolder() / "a.mp4");

  // Render finishing appends a newer rendition: the pin now differs from the latest.
  change([](json& chapter) { chapter["renderJobs"].push_back(rendition("b", "take-0", "b.mp4")); });
  EXPECT_EQ(timelinePage(engine, chapterA, 0, std::nullopt).items[0].primaryID, std::optional<std::string>("a"));
  EXPECT_EQ(takeRenders(engine, chapterA, "take-0").primaryID, std::optional<std::string>("a"));
  EXPECT_EQ(video(engine, chapterA, "take-0"), mediaFolder() / "a.mp4");

  // The pinned rendition disappears: the take follows its latest.
  change([](json& chapter) { chapter["renderJobs"].erase(0); });
  EXPECT_EQ(timelinePage(engine, chapterA, 0, std::nullopt).items[0].primaryID, std::nullopt);
  EXPECT_EQ(video(engine, chapterA, "take-0"), mediaFolder() / "b.mp4");
  EXPECT_EQ(load(engine, chapterA).project["shots"][0]["primaryRenderId"], "a");

  change([](json& chapter) { chapter["renderJobs"].push_back(rendition("c", "take-0", "c.mp4")); });
  setPrimaryTimelineRender(engine, chapterA, "take-0", std::string("b"));
  json stored = load(engine, chapterA).project["shots"][0];
  EXPECT_EQ(stored["primaryRenderId"], "b");
  EXPECT_EQ(stored["primaryRenderChosen"], true);
  EXPECT_EQ(video(engine, chapterA, "take-0"), mediaFolder() / "b.mp4");
  setPrimaryTimelineRender(engine, chapterA, "take-0", std::nullopt);
  stored = load(engine, chapterA).project["shots"][0];
  EXPECT_FALSE(stored.contains("primaryRenderId"));
  EXPECT_FALSE(stored.contains("primaryRenderChosen"));
  EXPECT_EQ(video(engine, chapterA, "take-0"), mediaFolder() / "c.mp4");
  EXPECT_EQ(video(engine, chapterA, "take-1"), std::nullopt);
}

TEST_F(MediaReferencesTest, RefusedPinsWriteNothing) {
  json project = chapterDocument(chapterA, 2);
  project["shots"][1]["renderLocked"] = true;
  project["shots"][1]["primaryRenderId"] = "x";
  project["renderJobs"] = json::array({rendition("a", "take-0", "a.mp4"), rendition("b", "take-0", "b.mp4", "running"),
                                       rendition("x", "take-1", "x.mp4")});
  save(engine, project, 0);
  struct Case {
    const char* name;
    std::string take;
    std::optional<std::string> render;
  };
  std::vector<Case> cases = {{"locked take", "take-1", std::string("x")},
                             {"clearing on a locked take", "take-1", std::nullopt},
                             {"running rendition", "take-0", std::string("b")},
                             {"another take's rendition", "take-0", std::string("x")},
                             {"unknown rendition", "take-0", std::string("q")},
                             {"unknown take", "take-7", std::nullopt}};
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    auto before = library.collections();
    EXPECT_EQ(test::failureMessage([&] { setPrimaryTimelineRender(engine, chapterA, item.take, item.render); }),
              "Choose a completed rendition on an unlocked take.");
    EXPECT_EQ(library.collections(), before);
  }
}

TEST_F(MediaReferencesTest, TakeRendersAndReviews) {
  json project = chapterDocument(chapterA, 2);
  json stale = rendition("a", "take-0", "a.mp4");
  stale["staleAudio"] = true;
  project["shots"][0]["renderLocked"] = true;
  project["renderJobs"] = json::array({stale, rendition("b", "take-0", "b.mp4"), rendition("c", "take-0", "c.mp4", "failed"),
                                       rendition("d", "take-1", "d.mp4"), rendition("e", "take-0", "gone.mp4")});
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}) library.media(chapterA, name);
  save(engine, project, 0);

  NativeTakeRenders renders = takeRenders(engine, chapterA, "take-0");
  ASSERT_EQ(renders.versions.size(), 2u);
  EXPECT_TRUE(renders.versions[0].staleAudio);
  EXPECT_FALSE(renders.versions[1].staleAudio);
  EXPECT_TRUE(renders.locked);
  EXPECT_EQ(renders.primaryID, std::nullopt);
  EXPECT_FALSE(timelinePage(engine, chapterA, 0, std::nullopt).items[0].versions[0].staleAudio);
  EXPECT_EQ(test::failureMessage([&] { takeRenders(engine, chapterA, "take-9"); }), "Take not found.");

  reviewTimelineRenders(engine, chapterA, {"take-0"});
  library.clock += 60;
  reviewTimelineRenders(engine, chapterA, {"take-0"});
  json jobs = load(engine, chapterA).project["renderJobs"];
  EXPECT_EQ(jobs[0]["reviewedAt"], "2027-01-15T08:01:00Z");
  EXPECT_EQ(jobs[1]["reviewedAt"], "2027-01-15T08:01:00Z");
  EXPECT_FALSE(jobs[2].contains("reviewedAt"));
  EXPECT_FALSE(jobs[3].contains("reviewedAt"));
  EXPECT_EQ(load(engine, chapterA).revision, 3);
}

TEST(MediaReferencesVast, JobsThatHoldTheirServer) {
  struct Case {
    json job;
    bool holds;
  };
  std::vector<Case> cases = {
      {{{"status", "completed"}, {"haltCancellation", "unconfirmed since 10:00"}}, true},
      {{{"status", "cancelled"}, {"failoverCancellation", "unconfirmed"}}, true},
      {{{"status", "queued"}}, true},
      {{{"status", "submission_unknown"}}, true},
      {{{"status", "terminal_unknown"}}, true},
      {json::object(), true},
      {{{"status", "cancelled"}, {"haltCancellation", "confirmed"}}, false},
      {{{"status", "result-saved"}}, false},
      {{{"status", "halted"}}, false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.job.dump());
    EXPECT_EQ(holdsVastIdle(item.job), item.holds);
  }
}

}  // namespace
}  // namespace vb
