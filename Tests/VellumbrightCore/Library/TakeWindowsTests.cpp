/*
 * Checks how takes are read in slices and how changes to a take are written back. Reads come as
 * windows by position, pages by cursor, single takes, or maps from take ID to keyframe path, and a
 * keyframe whose file can't be used is left out without failing the read. Edits and locks compare
 * the caller's copy of the take with the stored one and refuse if they differ. Where a call must
 * not write, a test compares the store's whole contents before and after it.
 */
#include "VellumbrightCore/Library/TakeWindows.hpp"

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::chapterDocument;

class TakeWindowsTest : public ::testing::Test {
 protected:
  void saveChapter(int takes) { save(engine, chapterDocument(chapterA, takes), 0); }
  // Reads from the chapter's document and not from the take index, so the copy matches what is
  // stored at that moment.
  Take storedTake(int index) { return load(engine, chapterA).project["shots"][index].get<Take>(); }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
};

TEST_F(TakeWindowsTest, WindowsAreClamped) {
  saveChapter(100);
  struct Case {
    std::int64_t offset, limit;
    std::size_t items;
    std::int64_t start;
  };
  // A negative offset becomes 0 and one past the end becomes the total, so 150 gives an empty
  // window at 100. A limit is kept between 1 and 96, and the window is then cut at the last take:
  // 10 from 98 gives 2.
  std::vector<Case> cases = {{-5, 0, 1, 0}, {0, 500, 96, 0}, {10, 5, 5, 10}, {98, 10, 2, 98}, {150, 10, 0, 100}, {100, 1, 0, 100}};
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.offset) + " " + std::to_string(item.limit));
    NativeTakeWindow window = takeWindow(engine, chapterA, item.offset, item.limit);
    EXPECT_EQ(window.items.size(), item.items);
    EXPECT_EQ(window.offset, item.start);
    EXPECT_EQ(window.total, 100);
    for (std::size_t i = 0; i < window.items.size(); ++i) {
      EXPECT_EQ(window.items[i].id, "take-" + std::to_string(item.start + static_cast<std::int64_t>(i)));
    }
  }
  EXPECT_EQ(test::failureMessage([&] { takeWindow(engine, test::chapterB, 0, 1); }), "Chapter not found.");
}

TEST_F(TakeWindowsTest, OlderIndexIsRebuiltOnceOnFirstRead) {
  saveChapter(30);
  // Emptying the rows and marking the index as version 1 makes the chapter look like one whose
  // index is out of date. The first read must rebuild all 30 rows and raise the version.
  engine.command({{"delete", "native_take_rows"}, {"deletes", json::array({{{"q", json::object()}}})}});
  engine.command({{"update", "native_projects"},
                  {"updates", json::array({{{"q", {{"_id", chapterA}}}, {"u", {{"$set", {{"takeIndexVersion", 1}}}}}}})}});

  NativeTakeWindow window = takeWindow(engine, chapterA, 0, 30);
  EXPECT_EQ(window.items.size(), 30u);
  EXPECT_EQ(library.head(chapterA)["takeIndexVersion"], 2);
  EXPECT_EQ(library.rows("native_take_rows").size(), 30u);

  // Taken after the rebuild. The clock then moves on, so a lease renewed by a later read would
  // show a new expiry; both reads must leave the rows and the lease untouched.
  auto before = library.collections();
  double leaseBefore = library.rows("native_leases").at(0)["expires"];
  library.clock += 5;
  EXPECT_EQ(takeWindow(engine, chapterA, 0, 30).items, window.items);
  EXPECT_EQ(indexedTake(engine, chapterA, "take-3"), std::optional<Take>(window.items[3]));
  EXPECT_EQ(library.collections(), before);
  EXPECT_EQ(library.rows("native_leases").at(0)["expires"], leaseBefore);
}

TEST_F(TakeWindowsTest, KeyframeLookups) {
  json project = chapterDocument(chapterA, 120);
  project["keyframes"] = json::array();
  for (int i = 0; i < 120; ++i) {
    std::string name = "k" + std::to_string(i) + ".png";
    project["keyframes"].push_back({{"id", "k" + std::to_string(i)}, {"shotId", "take-" + std::to_string(i)}, {"file", name}});
    // Take 7 has a keyframe entry but gets no file.
    if (i != 7) library.media(chapterA, name);
  }
  // Take 5's keyframe is a link to a file outside the library, take 6's names an unsafe file.
  test::writeFile(library.dir.path() / "outside.png", "x");
  // The ordinary file has to go first, because a link can't be created where a file already
  // exists.
  std::filesystem::remove(library.dir.path() / chapterA / "media" / "k5.png");
  std::filesystem::create_symlink(library.dir.path() / "outside.png", library.dir.path() / chapterA / "media" / "k5.png");
  project["keyframes"][6]["file"] = "../k6.png";
  save(engine, project, 0);

  NativeTakeWindow window = takeWindow(engine, chapterA, 0, 10);
  EXPECT_EQ(window.items.size(), 10u);
  EXPECT_EQ(window.keyframes.count("take-5"), 0u);
  EXPECT_EQ(window.keyframes.count("take-6"), 0u);
  EXPECT_EQ(window.keyframes.count("take-7"), 0u);  // missing file
  EXPECT_EQ(window.keyframes.at("take-4"), library.dir.path() / chapterA / "media" / "k4.png");
  // Ten takes, less take 5 (link), take 6 (unsafe name) and take 7 (no file).
  EXPECT_EQ(window.keyframes.size(), 7u);
  EXPECT_TRUE(window.endKeyframes.empty());

  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back("take-" + std::to_string(i));
  // A repeated ID and an unknown one add nothing to the result, which is keyed by take.
  ids.push_back("take-0");
  ids.push_back("no-such-take");
  auto found = takeKeyframes(engine, chapterA, ids);
  EXPECT_EQ(found.size(), 97u);  // 100, less the link, the unsafe name and the missing file
  EXPECT_EQ(found.at("take-99"), library.dir.path() / chapterA / "media" / "k99.png");
  EXPECT_TRUE(takeEndKeyframes(engine, chapterA, ids).empty());
  EXPECT_EQ(indexedTake(engine, chapterA, "no-such-take"), std::nullopt);
}

TEST_F(TakeWindowsTest, OneTakesKeyframe) {
  json project = chapterDocument(chapterA, 4);
  project["keyframes"] = json::array({{{"id", "k0"}, {"shotId", "take-0"}, {"file", "k0.png"}},
                                      {{"id", "k1"}, {"shotId", "take-1"}, {"file", "missing.png"}},
                                      {{"id", "k2"}, {"shotId", "take-2"}, {"file", "../k2.png"}}});
  library.media(chapterA, "k0.png");
  // Puts a real file where "../k2.png" leads, so take-2 is refused for its name and not because
  // the file is missing.
  test::writeFile(library.dir.path() / chapterA / "k2.png", "x");
  save(engine, project, 0);
  struct Case {
    std::string take;
    std::optional<std::filesystem::path> file;
  };
  const std::vector<Case> cases = {{"take-0", library.dir.path() / chapterA / "media" / "k0.png"},
                                   {"take-1", std::nullopt},  // its file is gone
                                   {"take-2", std::nullopt},  // names a file outside the media folder
                                   {"take-3", std::nullopt},  // has no keyframe
                                   {"no-such-take", std::nullopt}};
  for (const Case& item : cases) {
    SCOPED_TRACE(item.take);
    EXPECT_EQ(keyframe(engine, chapterA, item.take), item.file);
  }
  EXPECT_EQ(test::failureMessage([&] { keyframe(engine, test::chapterB, "take-0"); }), "Chapter not found.");
}

TEST_F(TakeWindowsTest, ClosingKeyframeLookups) {
  json project = chapterDocument(chapterA, 2);
  project["frameMode"] = "firstLast";
  project["shots"][1]["endKeyframeId"] = "e1";
  project["keyframes"] = json::array({{{"id", "e1"}, {"shotId", "take-1"}, {"file", "e1.png"}, {"position", "end"}}});
  library.media(chapterA, "e1.png");
  save(engine, project, 0);
  // Take-0 has no closing keyframe, so it is absent from the map and has no empty entry. The
  // window must report the same map as the direct lookup.
  auto found = takeEndKeyframes(engine, chapterA, {"take-0", "take-1"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at("take-1"), library.dir.path() / chapterA / "media" / "e1.png");
  EXPECT_EQ(takeWindow(engine, chapterA, 0, 2).endKeyframes, found);
}

// The engine is constructed and nothing more. An empty list of takes must return before the engine
// is used, while a single ID leads to a read, which throws.
TEST(TakeWindowsClosed, EmptyKeyframeLookupReadsNothing) {
  test::TempDir dir;
  NativeEngine engine("vellumbright_desktop", dir.path());
  EXPECT_TRUE(takeKeyframes(engine, chapterA, {}).empty());
  EXPECT_ANY_THROW(takeKeyframes(engine, chapterA, {"take-0"}));
}

// A page holds up to 50 takes, and its cursor is the ID of its last take; the next page starts
// just after that one. 120 takes give pages of 50, 50 and 20, and the last has no cursor. An
// unknown cursor starts again from the first take.
TEST_F(TakeWindowsTest, TakesPageByCursor) {
  json project = chapterDocument(chapterA, 120);
  project["keyframes"] = json::array({{{"id", "k51"}, {"shotId", "take-51"}, {"file", "k.png"}}});
  // The swap names the keyframe the take still has, which makes it stale. Take-51 is the second
  // item of the second page, so this shows that later pages carry the flags too.
  project["shots"][51]["subjectChange"] = {{"keyframeId", "k51"}};
  save(engine, project, 0);

  TakePage first = takes(engine, chapterA, std::nullopt);
  EXPECT_EQ(first.items.size(), 50u);
  EXPECT_EQ(first.total, 120);
  EXPECT_EQ(first.nextCursor, std::optional<std::string>("take-49"));

  TakePage second = takes(engine, chapterA, std::string("take-49"));
  ASSERT_EQ(second.items.size(), 50u);
  EXPECT_EQ(second.items.front().id, "take-50");
  EXPECT_EQ(second.items.back().id, "take-99");
  EXPECT_EQ(second.items[1].keyframeStale, std::optional<bool>(true));
  EXPECT_EQ(second.nextCursor, std::optional<std::string>("take-99"));

  TakePage last = takes(engine, chapterA, std::string("take-99"));
  EXPECT_EQ(last.items.size(), 20u);
  EXPECT_EQ(last.nextCursor, std::nullopt);
  EXPECT_EQ(takes(engine, chapterA, std::string("unknown")).items.front().id, "take-0");
}

TEST_F(TakeWindowsTest, EditsCheckTheCallersTake) {
  saveChapter(3);
  Take current = storedTake(1);
  Take stale = current;
  stale.title = "Old title";
  Take unknown = current;
  unknown.id = "take-9";

  struct Case {
    const char* name;
    bool lockFirst;
    Take take;
    std::string message;
  };
  // The first case is both locked and out of date, and the message about the lock must win. The
  // second has the same old title without the lock, so it gets the refresh message.
  std::vector<Case> cases = {
      {"locked and stale", true, stale, "Unlock the take before revising it."},
      {"unlocked and stale", false, stale, "This take changed. Refresh before saving."},
      {"unknown take", false, unknown, "Take not found."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    if (item.lockFirst) setTakeLocked(engine, chapterA, storedTake(1), true);
    Take sent = item.take;
    // Brings the caller's copy in line with the lock just set, so that the old title is the
    // difference that remains.
    if (item.lockFirst) sent.renderLocked = true;
    // Taken after the lock is set, so the comparison covers only the refused edit.
    auto before = library.collections();
    EXPECT_EQ(test::failureMessage([&] { editTake(engine, chapterA, sent, "T", "Text", "V", "P"); }), item.message);
    EXPECT_EQ(library.collections(), before);
    // Unlocks again with a freshly read take, since the lock changed the stored one and the next
    // case expects it unlocked.
    if (item.lockFirst) setTakeLocked(engine, chapterA, storedTake(1), false);
  }

  // Read again because the take was locked and unlocked above, and an edit is checked against the
  // take as it is stored now.
  current = storedTake(1);
  editTake(engine, chapterA, current, "New title", "New text", "A harbour at dusk", "Slow pan");
  json stored = load(engine, chapterA).project["shots"][1];
  EXPECT_EQ(stored["title"], "New title");
  EXPECT_EQ(stored["text"], "New text");
  EXPECT_EQ(stored["visual"], "A harbour at dusk");
  EXPECT_EQ(stored["videoPrompt"], "Slow pan");
  // An edit leaves the take marked as not reviewed.
  EXPECT_EQ(stored["reviewed"], false);
  // The index must show the new title as well as the document, since indexedTake reads from there.
  EXPECT_EQ(indexedTake(engine, chapterA, "take-1")->title, "New title");
}

TEST_F(TakeWindowsTest, LockingChecksTheCallersTake) {
  saveChapter(2);
  Take current = storedTake(0);
  Take stale = current;
  stale.renderLocked = false;  // absent in the store: a different take
  auto before = library.collections();
  EXPECT_EQ(test::failureMessage([&] { setTakeLocked(engine, chapterA, stale, true); }),
            "The take changed. Refresh before locking it.");
  EXPECT_EQ(library.collections(), before);

  setTakeLocked(engine, chapterA, current, true);
  json stored = load(engine, chapterA).project["shots"][0];
  EXPECT_TRUE(stored["renderLocked"].is_boolean());
  EXPECT_EQ(stored["renderLocked"], true);
  // The lock must reach both the stored document, checked above, and the take index.
  EXPECT_TRUE(indexedTake(engine, chapterA, "take-0")->isLocked());
}

}  // namespace
}  // namespace vb
