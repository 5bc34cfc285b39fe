/*
 * Tests publishing a storyboard and cutting a stored one again: a test writes a chapter document,
 * calls publishStoryboard or recutStoryboard, then reads the stored chapter and the media folder
 * back. The first fixture hands over ready-made crops, so its tests are about the records. The
 * second uploads a grid picture and then swaps the board's file for a smaller one, so that a
 * second cut shows up in sizes and file names. Where a call must change nothing, the stored
 * collections and the media files are compared with copies taken before it. Many checks find takes
 * and versions by position, so they depend on the order in which the fixtures store them.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BoardImages.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Image.hpp"
#include "StoryboardLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/Images.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPublishing.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardUpload.hpp"

using namespace vb;
using nlohmann::json;
using Frames = NativeStoryboardFrameChoice::Frames;
using Rect = NativeStoryboardLayout::Rect;

namespace {

// Expected both for bytes that are no picture and for a picture over the pixel limit, so the
// message does not tell the two apart.
const char* const undecodable = "The storyboard could not be decoded as an image.";

// 2 x 2 grids of light panels on black: 1536 x 1024 with 744 x 488 panels, and a smaller one.
const std::string& largeGrid() {
  // Kept in a static, so the grid is encoded once, on first use, and the returned reference stays
  // valid for later tests. The sizes add up with a gap of 16 around and between the panels: 2 x
  // 744 + 3 x 16 = 1536 and 2 x 488 + 3 x 16 = 1024.
  static const std::string png = test::lightGrid(744, 488, 2, 2, 16);
  return png;
}
const std::string& smallGrid() {
  static const std::string png = test::lightGrid(640, 360, 2, 2, 16);
  return png;
}

// No position stands for the opening; the board's frame then stores it as "start".
NativeStoryboardFrameChoice opening(const std::string& take) { return {take, "16:9", std::nullopt}; }
NativeStoryboardFrameChoice closing(const std::string& take) { return {take, "16:9", std::string("end")}; }

// Takes t1..t4, none naming its opening; t1 already has the opening version "v".
class StoryboardPublishing : public test::StoryboardLibraryTest {
 protected:
  void SetUp() override {
    json shots = json::array();
    for (int n = 1; n <= 4; ++n) shots.push_back({{"id", "t" + std::to_string(n)}, {"number", n}});
    picture("v.png");
    // "v.png" is in the archive list from the beginning, so later counts of that list include it.
    store({{"shots", shots},
           {"keyframes", {test::keyframeVersion("v", "t1", "v.png")}},
           {"nativeArchiveFiles", {"v.png"}}});
  }

  std::string publish(const Frames& frames, const std::vector<Rect>& layout,
                      const std::optional<std::string>& canvasSize = std::nullopt, const json& extra = json::object(),
                      const json& metadata = json::object()) {
    // The crops are 16 x 9 whatever the layout says, so a width of 767 read back by a test can
    // only come from the layout rectangle.
    const std::vector<std::string> crops(frames.size(), test::encodedImage(".png", 16, 9));
    return publishStoryboard(engine(), chapter, test::encodedImage(".png", 32, 18), crops, frames, layout, canvasSize,
                             extra, "16:9", metadata);
  }

  json board(const std::string& id) {
    const json chapterNow = stored();
    // The chapter is const, and operator[] on a const json needs the key to exist, so these
    // lookups rely on the chapter having the list.
    for (const json& entry : chapterNow["storyboards"]) {
      if (entry["id"] == id) return entry;
    }
    // An unknown id gives a JSON null, which is_object() tells apart from a record.
    return nullptr;
  }
  json version(const std::string& id) {
    const json chapterNow = stored();
    for (const json& entry : chapterNow["keyframes"]) {
      if (entry["id"] == id) return entry;
    }
    return nullptr;
  }
  // The clock is a plain value that tests move by hand, so a time written during a call can be
  // compared exactly afterwards.
  std::string now() const { return platform::Clock::iso8601(library.clock); }
};

TEST_F(StoryboardPublishing, CallerFieldsNeverReplaceTheRecordsOwn) {
  // The metadata goes to each new version and the extra fields go to the board. A field that
  // publishing writes itself keeps its own value (file, id and mime; frames, createdAt and id),
  // while the others come through, as source and model do.
  const json metadata = {{"file", "elsewhere.png"}, {"id", "mine"}, {"mime", "image/gif"}, {"source", "test"}};
  const json extra = {{"frames", json::array()}, {"createdAt", "1999-01-01T00:00:00Z"}, {"id", "other"}, {"model", "m"}};
  const std::string id = publish({opening("t1"), opening("t2")}, {{0, 0, 16, 9}, {16, 0, 16, 9}}, "32x18", extra, metadata);

  const json stored = board(id);
  // The lookup used the returned id, so finding a record also proves that the caller's "other" did
  // not become the board's id.
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["createdAt"], now());
  EXPECT_EQ(stored["model"], "m");
  EXPECT_EQ(stored["canvasSize"], "32x18");
  EXPECT_EQ(stored["defaultAspect"], "16:9");
  ASSERT_EQ(stored["frames"].size(), 2u);
  const std::string boardFile = stored["file"];
  EXPECT_TRUE(boardFile.starts_with("storyboard-") && boardFile.ends_with(".png")) << boardFile;
  EXPECT_TRUE(std::filesystem::is_regular_file(mediaFolder() / boardFile));

  std::set<std::string> ids = {id};
  for (const json& entry : stored["frames"]) {
    const json made = version(entry["keyframeId"]);
    ASSERT_TRUE(made.is_object());
    const std::string file = made["file"];
    EXPECT_TRUE(file.starts_with("keyframe-") && file.ends_with(".png")) << file;
    EXPECT_TRUE(std::filesystem::is_regular_file(mediaFolder() / file));
    EXPECT_EQ(made["mime"], "image/png");
    EXPECT_EQ(made["source"], "test");
    EXPECT_EQ(made["createdAt"], now());
    EXPECT_EQ(made["storyboardId"], id);
    EXPECT_EQ(made["width"], 16);
    EXPECT_EQ(made["height"], 9);
    ids.insert(made["id"].get<std::string>());
  }
  // Board id and the two version ids are separate draws.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.count("mine"));
}

TEST_F(StoryboardPublishing, CanvasSizeIsGivenOrTakenFromTheFarthestEdges) {
  struct Case {
    const char* name;
    std::vector<Rect> layout;
    std::optional<std::string> canvas;
    std::string stored;
    std::int64_t firstWidth;
    std::int64_t secondWidth;
  };
  // Without a given size the canvas reaches to the farthest right and bottom edges, cut down to
  // whole numbers: 768 + 767.6 = 1535.6 gives 1535, and 592 + 432 gives 1024. The second frame's
  // 767.6 becomes 767 in the same way; rounding would give 1536 and 768.
  const std::vector<Case> cases = {
      {"given", {{0, 0, 16, 9}, {16, 0, 16, 9}}, "1536x1024", "1536x1024", 16, 16},
      {"from the edges", {{0, 0, 768, 432}, {768, 592, 767.6, 432}}, std::nullopt, "1535x1024", 768, 767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases add their boards to one chapter, so the returned id is needed to find the right
    // one.
    const std::string id = publish({opening("t1"), opening("t2")}, c.layout, c.canvas);
    const json stored = board(id);
    EXPECT_EQ(stored["canvasSize"], c.stored);
    EXPECT_EQ(stored["frames"][0]["width"], c.firstWidth);
    EXPECT_EQ(stored["frames"][1]["width"], c.secondWidth);
    EXPECT_EQ(version(stored["frames"][1]["keyframeId"])["width"], c.secondWidth);
  }
}

TEST_F(StoryboardPublishing, ClosingFramesAloneCarryAPosition) {
  // One take may be framed twice when one frame is its opening and the other its closing; two
  // openings of a take are refused.
  const std::string id = publish({opening("t2"), closing("t2")}, {{0, 0, 16, 9}, {16, 0, 16, 9}});
  const json stored = board(id);
  EXPECT_EQ(stored["frames"][0]["position"], "start");
  // The board's frame spells out "start", but the opening version lacks the field altogether, so
  // code reading versions has to take its absence as an opening.
  EXPECT_FALSE(version(stored["frames"][0]["keyframeId"]).contains("position"));
  EXPECT_EQ(stored["frames"][1]["position"], "end");
  EXPECT_EQ(version(stored["frames"][1]["keyframeId"])["position"], "end");
}

TEST_F(StoryboardPublishing, PinsWhatEachFramedTakeOpensOnAndNothingElse) {
  json document = stored();
  document["shots"][1]["keyframeId"] = "v";  // names a version of another take: left as it is
  document["shots"][3]["keyframeLocked"] = true;
  store(document);
  const json before = stored()["shots"];

  // Publishing adds versions, so a framed take that named no opening has its present one written
  // down: t1 gets "v" and not the version just made. t3 had no version at all and gets an explicit
  // null, although only its closing is framed.
  publish({opening("t1"), opening("t2"), closing("t3")}, {{0, 0, 16, 9}, {16, 0, 16, 9}, {0, 9, 16, 9}});
  json shots = stored()["shots"];
  EXPECT_EQ(shots[0]["keyframeId"], "v");
  EXPECT_EQ(shots[1]["keyframeId"], "v");
  // Must come before the next line: shots is not const, so shots[2]["keyframeId"] would create a
  // missing key as null and the null check would pass by itself.
  ASSERT_TRUE(shots[2].contains("keyframeId"));
  EXPECT_TRUE(shots[2]["keyframeId"].is_null());
  EXPECT_FALSE(shots[3].contains("keyframeId"));  // not on the board
  // With the two pins removed the whole list must equal the earlier one, which covers the other
  // fields of the takes, t4's lock included.
  shots[0].erase("keyframeId");
  shots[2].erase("keyframeId");
  EXPECT_EQ(shots, before);
}

TEST_F(StoryboardPublishing, AFailedFrameCheckLeavesNoNewFile) {
  const auto collections = library.collections();
  const auto files = mediaFiles();
  struct Case {
    const char* name;
    Frames frames;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a deleted take", {opening("t1"), opening("gone")}, "Take no longer exists in this script."},
      {"a take twice", {opening("t1"), opening("t1")}, "Select each take only once."},
      {"an unknown aspect", {opening("t1"), {"t2", "4:3", std::nullopt}}, "Choose 16:9 or 9:16 for every frame."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Crops and rectangles match the two frames in number, so the refusal comes from the frames
    // themselves. The comparisons after it show that neither the board's picture nor a crop stayed
    // behind.
    EXPECT_EQ(test::failureMessage([&] { publish(c.frames, {{0, 0, 16, 9}, {16, 0, 16, 9}}); }), c.message);
    EXPECT_EQ(mediaFiles(), files);
    EXPECT_EQ(library.collections(), collections);
  }
}

// A board uploaded from a 1536 x 1024 grid of four 744 x 488 panels, to cut again.
class StoryboardRecut : public StoryboardPublishing {
 protected:
  void SetUp() override {
    // Has to run first, as it stores the chapter and the takes that the upload refers to.
    StoryboardPublishing::SetUp();
    const auto file = uploads.path() / "grid.png";
    test::writeFile(file, largeGrid());
    // The four versions are stored after "v" in the order of the frames, so frame n has its
    // version at keyframes[n + 1]: frame 2 is t3's and its version is keyframes[3]. The tests
    // below count on this.
    id = importStoryboard(engine(), chapter, file, {opening("t1"), opening("t2"), opening("t3"), opening("t4")}, 2);
    first = stored();
    // The picture now holds smaller panels, so a new cut differs from the first.
    test::writeFile(mediaFolder() / board(id)["file"].get<std::string>(), smallGrid());
    // Without this step a recutAt equal to now() could not be told from the time of the upload.
    library.clock += 60;
  }

  test::TempDir uploads;
  std::string id;
  json first;  // the chapter after the upload
};

TEST_F(StoryboardRecut, CutsEveryFrameAgainIntoNewPicturesOfTheSameVersions) {
  // The result is the number of frames that were cut.
  EXPECT_EQ(recutStoryboard(engine(), chapter, id), 4);
  const json stored = board(id);
  EXPECT_EQ(stored["recut"], true);
  const json before = first["storyboards"][0];
  ASSERT_EQ(stored["frames"].size(), 4u);
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const json& entry = stored["frames"][n];
    EXPECT_EQ(entry["keyframeId"], before["frames"][n]["keyframeId"]);
    const json made = version(entry["keyframeId"]);
    const json old = first["keyframes"][n + 1];
    // Guards the n + 1 index: if the order of versions changed, the comparisons below would set
    // different takes against each other.
    ASSERT_EQ(old["id"], made["id"]);
    // A new cut gets a new file name instead of overwriting, which is what lets the earlier
    // picture survive.
    EXPECT_NE(made["file"], old["file"]);
    EXPECT_EQ(made["recutAt"], now());
    EXPECT_EQ(made["createdAt"], old["createdAt"]);
    const std::int64_t width = made["width"];
    const std::int64_t height = made["height"];
    EXPECT_LT(width, old["width"].get<std::int64_t>());
    // Whole numbers leave no room for rounding: 640 x 360 would give 5760 on both sides, while 744
    // x 418 would give 6696 against 6688 and fail.
    EXPECT_EQ(width * 9, height * 16);
    EXPECT_EQ(entry["width"], width);
    EXPECT_EQ(entry["height"], height);
    // The size is read from the file itself, since frame and version could agree with each other
    // and still both be wrong about the picture.
    const auto header = platform::Image::header(test::readFile(mediaFolder() / made["file"].get<std::string>()));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, width);
    EXPECT_EQ(header->height, height);
  }
}

TEST_F(StoryboardRecut, EarlierPicturesStayOnDiskAndInTheArchiveList) {
  std::vector<std::string> files;
  for (const json& version : first["keyframes"]) {
    if (version["id"] != "v") files.push_back(version["file"]);
  }
  ASSERT_EQ(recutStoryboard(engine(), chapter, id), 4);
  const json once = stored();
  // Collected before the next cut, which puts other file names into the same versions.
  for (int n = 1; n <= 4; ++n) files.push_back(once["keyframes"][n]["file"]);
  ASSERT_EQ(recutStoryboard(engine(), chapter, id), 4);

  const json archive = stored()["nativeArchiveFiles"];
  // The 2 are "v.png" and the board's picture; the 12 are four crops each from the upload and the
  // two cuts. The last four are counted here but are not in files.
  ASSERT_EQ(archive.size(), 2u + 12u);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(std::filesystem::is_regular_file(mediaFolder() / file));
    EXPECT_NE(std::find(archive.begin(), archive.end(), file), archive.end());
  }
}

TEST_F(StoryboardRecut, BoardsThatCannotBeCutChangeNothing) {
  json document = stored();
  // "empty" borrows a good picture, so its lack of frames alone decides; "fileless" has good
  // frames, but its file is a number and not a name.
  document["storyboards"].push_back({{"id", "empty"}, {"file", document["storyboards"][0]["file"]}, {"frames", json::array()}});
  document["storyboards"].push_back({{"id", "fileless"}, {"file", 7}, {"frames", document["storyboards"][0]["frames"]}});
  store(document);
  const auto collections = library.collections();
  const auto files = mediaFiles();

  // Having nothing to cut is no error, yet the board is not marked as recut either, as the
  // unchanged collections show.
  EXPECT_EQ(recutStoryboard(engine(), chapter, "empty"), 0);
  EXPECT_EQ(library.collections(), collections);
  EXPECT_EQ(test::failureMessage([&] { recutStoryboard(engine(), chapter, "nowhere"); }), "Storyboard not found.");
  EXPECT_EQ(test::failureMessage([&] { recutStoryboard(engine(), chapter, "fileless"); }), "Storyboard not found.");

  struct Case {
    const char* name;
    std::string picture;
  };
  // The second picture declares 20,000 x 20,000, that is 400,000,000 pixels.
  const std::vector<Case> cases = {
      {"not a picture", "not a picture"},
      {"over the pixel cap", test::pngDeclaring(20'000, 20'000)},
  };
  const auto boardFile = mediaFolder() / document["storyboards"][0]["file"].get<std::string>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the board's picture under its old name, so the list of media files stays equal
    // unless the call adds or removes one.
    test::writeFile(boardFile, c.picture);
    EXPECT_EQ(test::failureMessage([&] { recutStoryboard(engine(), chapter, id); }), undecodable);
    EXPECT_EQ(library.collections(), collections);
    EXPECT_EQ(mediaFiles(), files);
  }
}

TEST_F(StoryboardRecut, AFrameWhoseVersionIsGoneOnlyGetsItsNewSize) {
  json document = stored();
  document["storyboards"][0]["frames"][1]["keyframeId"] = "gone";
  store(document);
  // The frame without a version still counts, hence 4 and not 3.
  ASSERT_EQ(recutStoryboard(engine(), chapter, id), 4);

  const json after = stored();
  const json& entry = after["storyboards"][0]["frames"][1];
  EXPECT_LT(entry["width"].get<std::int64_t>(), first["storyboards"][0]["frames"][1]["width"].get<std::int64_t>());
  EXPECT_EQ(after["keyframes"].size(), first["keyframes"].size());
  EXPECT_EQ(after["keyframes"][2], first["keyframes"][2]);  // t2's version, no longer named
  // t1's version, one of those still named, does get its new picture.
  EXPECT_NE(after["keyframes"][1]["file"], first["keyframes"][1]["file"]);
}

TEST_F(StoryboardRecut, FramesOfLockedTakesAreLeftAsTheyAre) {
  json document = stored();
  document["shots"][2]["keyframeLocked"] = true;
  store(document);
  const auto files = mediaFiles();

  EXPECT_EQ(recutStoryboard(engine(), chapter, id), 3);
  const json after = stored();
  // Three and not four: no picture is written for the locked frame, not even an unused one.
  EXPECT_EQ(mediaFiles().size(), files.size() + 3);
  EXPECT_EQ(after["keyframes"][3], first["keyframes"][3]);  // t3's version
  EXPECT_EQ(after["storyboards"][0]["frames"][2], first["storyboards"][0]["frames"][2]);
  EXPECT_EQ(after["nativeArchiveFiles"].size(), first["nativeArchiveFiles"].size() + 3);
  // Index 3 is left out because it holds t3's version, checked above.
  for (int n : {1, 2, 4}) EXPECT_NE(after["keyframes"][n]["file"], first["keyframes"][n]["file"]) << n;
}

TEST_F(StoryboardRecut, ARenderLockedTakeKeepsItsFrameToo) {
  json document = stored();
  for (json& take : document["shots"]) take["renderLocked"] = true;
  store(document);
  const auto collections = library.collections();
  const auto files = mediaFiles();
  // With all takes locked nothing is cut, and nothing is saved either, not even the mark that the
  // board was recut.
  EXPECT_EQ(recutStoryboard(engine(), chapter, id), 0);
  EXPECT_EQ(library.collections(), collections);
  EXPECT_EQ(mediaFiles(), files);
}

}  // namespace
