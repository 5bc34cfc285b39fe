#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace {

using nlohmann::json;
using vb::test::failureMessage;

const std::string chapterID = vb::test::chapterA;

json take(int n) {
  return {{"id", "t" + std::to_string(n)}, {"number", n},         {"title", "Take " + std::to_string(n)},
          {"text", "Line."},               {"mode", "NARRATION"}, {"role", "NARRATOR"}, {"start", (n - 1) * 2.0},
          {"end", (n - 1) * 2.0 + 1.5}};
}

class TakeTrash : public ::testing::Test {
 protected:
  // Takes numbered as given, in that order.
  void store(const std::vector<int>& numbers, const std::function<void(json& chapter)>& change = {}) {
    json chapter = vb::test::chapterDocument(chapterID, 0);
    for (int n : numbers) chapter["shots"].push_back(take(n));
    if (change) change(chapter);
    vb::save(engine(), chapter, revision());
  }

  vb::NativeEngine& engine() { return *library.engine; }
  std::int64_t revision() { return library.head(chapterID).is_null() ? 0 : vb::load(engine(), chapterID).revision; }
  json chapter() { return vb::load(engine(), chapterID).project; }
  std::vector<std::string> takeIDs() {
    std::vector<std::string> ids;
    const json stored = chapter();
    for (const auto& shot : stored["shots"]) ids.push_back(shot["id"]);
    return ids;
  }
  void job(const std::string& take, const json& fields) {
    static int next = 0;
    json document = {{"_id", "job-" + std::to_string(++next)}, {"kind", "render"}, {"chapter", chapterID}, {"take", take}};
    document.update(fields);
    engine().command({{"insert", "native_render_jobs"}, {"documents", json::array({document})}});
  }

  vb::test::ChapterLibrary library;
};

TEST_F(TakeTrash, DeletedTakesAreListedLatestFirstThenByNumber) {
  store({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(vb::deleteTakes(engine(), chapterID, {"t5", "t2", "t5"}), 2);
  library.clock += 60;
  EXPECT_EQ(vb::deleteTakes(engine(), chapterID, {"t4"}), 1);
  EXPECT_EQ(takeIDs(), (std::vector<std::string>{"t1", "t3", "t6"}));

  const auto trash = vb::trashedTakes(engine(), chapterID);
  ASSERT_EQ(trash.size(), 3u);
  EXPECT_EQ(trash[0].id, "t4");
  EXPECT_EQ(trash[1].id, "t2");
  EXPECT_EQ(trash[2].id, "t5");
  EXPECT_EQ(trash[1].deletedAt, trash[2].deletedAt);
  EXPECT_EQ(trash[0].deletedAt, library.clock);
  EXPECT_EQ(trash[1], (vb::NativeTrashedTake{"t2", 2, "Take 2", "Line.", "NARRATION", 1.5, library.clock - 60, 0, 0}));
}

TEST_F(TakeTrash, TrashedTakesCountCompletedRendersAndKeyframesAndSkipUnreadableEntries) {
  store({1, 2}, [](json& chapter) {
    chapter["renderJobs"] = {{{"shotId", "t2"}, {"status", "completed"}},
                             {{"shotId", "t2"}, {"status", "failed"}},
                             {{"shotId", "t1"}, {"status", "completed"}}};
    chapter["keyframes"] = {{{"id", "k1"}, {"shotId", "t2"}}, {{"id", "k2"}, {"shotId", "t2"}}};
    chapter["deletedTakes"] = {{{"shot", "not a take"}, {"deletedAt", 1}}, {{"shot", {{"title", "no id"}}}}};
  });
  vb::deleteTakes(engine(), chapterID, {"t2"});
  const auto trash = vb::trashedTakes(engine(), chapterID);
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].renders, 1);
  EXPECT_EQ(trash[0].keyframes, 2);
}

TEST_F(TakeTrash, RefusalsLeaveTheLibraryUnchanged) {
  store({1, 2, 3, 4, 7, 9}, [](json& chapter) {
    for (auto& shot : chapter["shots"])
      if (shot["number"] == 3 || shot["number"] == 7) shot["renderLocked"] = true;
  });
  job("t4", {{"status", "queued"}});
  job("t4", {{"status", "rendering"}});
  job("t9", {{"status", "waiting"}});
  const auto before = library.collections();
  struct Case {
    std::vector<std::string> ids;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "Select takes to delete."},
      {{"nope"}, "Some selected takes are no longer in this chapter. Refresh and try again."},
      {{"t1", "nope"}, "Some selected takes are no longer in this chapter. Refresh and try again."},
      {{"t3"}, "Unlock take 3 before deleting."},
      {{"t7", "t3", "t1"}, "Unlock takes 3, 7 before deleting."},
      {{"t4"}, "Take 4 is queued or rendering. Cancel those renders first."},
      {{"t9", "t4", "t1"}, "Takes 4, 9 are queued or rendering. Cancel those renders first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(failureMessage([&] { vb::deleteTakes(engine(), chapterID, c.ids); }), c.message);
    EXPECT_EQ(library.collections(), before);
  }
}

TEST_F(TakeTrash, OnlyLiveJobsBlockDeletion) {
  struct Case {
    json fields;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {{{"status", "completed"}}, false},
      {{{"status", "failed"}}, false},
      {{{"status", "cancelled"}}, false},
      {{{"status", "halted"}}, false},
      {{{"status", "submission_unknown"}}, false},
      {{{"status", "queued"}, {"archivedAt", 5}}, false},
      {{{"status", "queued"}, {"haltedAt", 5}}, false},
      {{{"status", "waiting"}}, true},
      {{{"status", "queued"}}, true},
      {{{"status", "needs-attention"}}, true},
      {json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    library.engine->command({{"delete", "native_render_jobs"}, {"deletes", {{{"q", json::object()}, {"limit", 0}}}}});
    store({1});
    job("t1", c.fields);
    const std::string message = failureMessage([&] { vb::deleteTakes(engine(), chapterID, {"t1"}); });
    EXPECT_EQ(message, c.blocks ? "Take 1 is queued or rendering. Cancel those renders first." : "(no failure)");
  }
}

TEST_F(TakeTrash, RestoringPutsTakesBackAtTheirPlace) {
  struct Case {
    const char* name;
    std::vector<int> numbers;                 // the chapter's takes before deleting
    std::vector<std::string> deleted;         // moved to the trash
    std::function<void(json&)> change;        // applied to the stored chapter afterwards
    std::vector<std::string> restored;
    std::int64_t count;
    std::vector<std::string> shots;
  };
  const std::vector<Case> cases = {
      {"between its neighbours", {1, 2, 3, 4}, {"t3"}, {}, {"t3"}, 1, {"t1", "t2", "t3", "t4"}},
      {"after a take of the same number and start",
       {1, 2, 3},
       {"t2"},
       [](json& chapter) { chapter["shots"].insert(chapter["shots"].begin() + 1, json{{"id", "x"}, {"number", 2}, {"title", "X"}, {"role", "NARRATOR"}, {"mode", "NARRATION"}, {"text", "x"}, {"end", 10.0}, {"start", 2.0}}); },
       {"t2"},
       1,
       {"t1", "x", "t2", "t3"}},
      {"before a take of the same number that starts later",
       {1, 2, 3},
       {"t2"},
       [](json& chapter) { chapter["shots"].insert(chapter["shots"].begin() + 1, json{{"id", "x"}, {"number", 2}, {"title", "X"}, {"role", "NARRATOR"}, {"mode", "NARRATION"}, {"text", "x"}, {"end", 10.0}, {"start", 9.0}}); },
       {"t2"},
       1,
       {"t1", "t2", "x", "t3"}},
      {"already back: counted, not doubled",
       {1, 2},
       {"t2"},
       [](json& chapter) { chapter["shots"].push_back(take(2)); },
       {"t2", "nope"},
       1,
       {"t1", "t2"}},
      {"two in trash order", {1, 2, 3, 4, 5}, {"t4", "t2"}, {}, {"t2", "t4"}, 2, {"t1", "t2", "t3", "t4", "t5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.numbers, [](json& chapter) { chapter["deletedTakes"] = json::array(); });
    vb::deleteTakes(engine(), chapterID, c.deleted);
    if (c.change) {
      json stored = chapter();
      c.change(stored);
      vb::save(engine(), stored, revision());
    }
    EXPECT_EQ(vb::restoreTakes(engine(), chapterID, c.restored), c.count);
    EXPECT_EQ(takeIDs(), c.shots);
    EXPECT_TRUE(vb::trashedTakes(engine(), chapterID).empty());
  }
}

TEST_F(TakeTrash, RestoringWhatIsNotInTheTrashIsRefused) {
  store({1, 2});
  vb::deleteTakes(engine(), chapterID, {"t2"});
  const auto before = library.collections();
  for (const auto& ids : std::vector<std::vector<std::string>>{{}, {"t1"}, {"nope"}}) {
    EXPECT_EQ(failureMessage([&] { vb::restoreTakes(engine(), chapterID, ids); }),
              "Those takes are no longer in the trash.");
    EXPECT_EQ(library.collections(), before);
  }
}

TEST_F(TakeTrash, FlushingRemovesWhatOnlyTheTakeUsed) {
  store({5, 6}, [&](json& chapter) {
    chapter["shots"][0]["text"] = "He left.";
    chapter["shots"][0]["keyframeId"] = "k5";
    chapter["shots"][0]["endKeyframeId"] = "k5end";
    chapter["shots"][1]["keyframeId"] = "k6";
    chapter["keyframes"] = {{{"id", "k5"}, {"shotId", "t5"}, {"file", "keyframe-aa.png"}},
                            {{"id", "k5b"}, {"shotId", "t5"}, {"file", "shared.png"}},
                            {{"id", "k5end"}, {"shotId", "t5"}, {"file", "keyframe-bb.png"}},
                            {{"id", "k6"}, {"shotId", "t6"}, {"file", "shared.png"}}};
    chapter["renderJobs"] = {{{"id", "r5"}, {"shotId", "t5"}, {"status", "completed"}, {"file", "render-5.mp4"},
                              {"rawFile", "render-5-raw.mp4"}}};
    chapter["queue"] = {{{"shotId", "t5"}}, {{"shotId", "t6"}}};
    chapter["storyboards"] = {{{"id", "b1"}, {"frames", {{{"keyframeId", "k5"}}, {{"keyframeId", "k6"}}}}},
                              {{"id", "b2"}}};
    chapter["nativeArchiveFiles"] = {"keyframe-aa.png", "shared.png", "keyframe-bb.png", "render-5.mp4",
                                     "render-5-raw.mp4", "unrelated.wav"};
  });
  for (const char* name : {"keyframe-aa.png", "shared.png", "keyframe-bb.png", "render-5.mp4", "render-5-raw.mp4"})
    library.media(chapterID, name);
  job("t6", {{"status", "queued"}, {"plan", {{"endKeyframe", {{"file", "keyframe-bb.png"}}}}}});
  job("t5", {{"status", "completed"}});
  vb::deleteTakes(engine(), chapterID, {"t5"});
  const auto otherJobs = library.rows("native_render_jobs", {{"take", "t6"}});

  const auto flushed = vb::flushTakes(engine(), chapterID, std::vector<std::string>{"t5"});
  EXPECT_EQ(flushed, (vb::NativeTakeFlush{1, 3}));

  const auto media = library.dir.path() / chapterID / "media";
  for (const char* gone : {"keyframe-aa.png", "render-5.mp4", "render-5-raw.mp4"})
    EXPECT_FALSE(std::filesystem::exists(media / gone)) << gone;
  for (const char* kept : {"shared.png", "keyframe-bb.png"}) EXPECT_TRUE(std::filesystem::exists(media / kept)) << kept;

  const json stored = chapter();
  EXPECT_EQ(stored["nativeArchiveFiles"], json({"shared.png", "keyframe-bb.png", "unrelated.wav"}));
  EXPECT_EQ(stored["deletedTakes"], json::array());
  EXPECT_EQ(stored["renderJobs"], json::array());
  EXPECT_EQ(stored["keyframes"], json({{{"id", "k6"}, {"shotId", "t6"}, {"file", "shared.png"}}}));
  EXPECT_EQ(stored["queue"], json({{{"shotId", "t6"}}}));
  EXPECT_EQ(stored["storyboards"][0]["frames"],
            json({{{"keyframeId", nullptr}, {"deleted", true}}, {{"keyframeId", "k6"}}}));
  EXPECT_EQ(stored["storyboards"][1]["frames"], json::array());
  EXPECT_TRUE(library.rows("native_render_jobs", {{"take", "t5"}}).empty());
  EXPECT_EQ(library.rows("native_render_jobs", {{"take", "t6"}}), otherJobs);
}

TEST_F(TakeTrash, FlushingNothingWritesNothingAndNoIdsEmptiesTheTrash) {
  store({1, 2, 3});
  vb::deleteTakes(engine(), chapterID, {"t1", "t3"});
  const auto before = revision();
  EXPECT_EQ(vb::flushTakes(engine(), chapterID, std::vector<std::string>{"t2", "nope"}), (vb::NativeTakeFlush{0, 0}));
  EXPECT_EQ(vb::flushTakes(engine(), chapterID, std::vector<std::string>{}), (vb::NativeTakeFlush{0, 0}));
  EXPECT_EQ(revision(), before);

  EXPECT_EQ(vb::flushTakes(engine(), chapterID, std::nullopt), (vb::NativeTakeFlush{2, 0}));
  EXPECT_TRUE(vb::trashedTakes(engine(), chapterID).empty());
  EXPECT_EQ(takeIDs(), std::vector<std::string>{"t2"});
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(TakeTrash, AFlushedTextNamesAFileOnlyWhenTheMediaLookupAcceptsIt) {
  // "He left." names no file; "odd name.png" exists but isn't a media name, so it is counted
  // and leaves the list while the file stays.
  store({1}, [](json& chapter) {
    chapter["shots"][0]["text"] = "He left.";
    chapter["shots"][0]["note"] = "odd name.png";
    chapter["nativeArchiveFiles"] = {"odd name.png"};
  });
  library.media(chapterID, "odd name.png");
  vb::deleteTakes(engine(), chapterID, {"t1"});
  EXPECT_EQ(vb::flushTakes(engine(), chapterID, std::nullopt), (vb::NativeTakeFlush{1, 1}));
  EXPECT_TRUE(std::filesystem::exists(library.dir.path() / chapterID / "media" / "odd name.png"));
  EXPECT_EQ(chapter()["nativeArchiveFiles"], json::array());
}

}  // namespace
