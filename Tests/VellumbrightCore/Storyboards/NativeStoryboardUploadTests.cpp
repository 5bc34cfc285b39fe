#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BoardImages.hpp"
#include "Platform/Image.hpp"
#include "StoryboardLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/Images.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardAccept.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardState.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardUpload.hpp"

using namespace vb;
using nlohmann::json;
using Frames = NativeStoryboardFrameChoice::Frames;

namespace {

const char* const refused = "Upload a PNG, JPEG or WebP storyboard up to 10 MB.";
const char* const columnsRefused = "Choose a column count between 1 and the number of selected takes.";
const char* const undecodable = "The storyboard could not be decoded as an image.";

// A 1536 x 1024 grid of 2 x 2 light panels on black.
const std::string& grid(const std::string& suffix = ".png") {
  static const std::string png = test::lightGrid(744, 488, 2, 2, 16, ".png");
  static const std::string jpeg = test::lightGrid(744, 488, 2, 2, 16, ".jpg");
  return suffix == ".png" ? png : jpeg;
}

// The grid PNG grown to exactly `size` bytes by a private chunk that readers skip.
std::string gridOfSize(std::size_t size) {
  const std::string& png = grid();
  const std::size_t end = png.size() - 12;  // the IEND chunk
  const std::size_t filler = size - png.size() - 12;
  return png.substr(0, end) + test::pngChunk("vbPd", std::string(filler, 'x')) + png.substr(end);
}

Frames fourFrames(const std::string& aspect = "16:9") {
  return {{"t1", aspect, std::nullopt}, {"t2", aspect, std::nullopt}, {"t3", aspect, std::nullopt}, {"t4", aspect, std::nullopt}};
}

class StoryboardUpload : public test::StoryboardLibraryTest {
 protected:
  // Takes t1..t4, none naming its opening; t1 already has the opening version "v".
  void SetUp() override {
    json shots = json::array();
    for (int n = 1; n <= 4; ++n) shots.push_back({{"id", "t" + std::to_string(n)}, {"number", n}});
    picture("v.png");
    store({{"shots", shots},
           {"keyframes", {test::keyframeVersion("v", "t1", "v.png")}},
           {"nativeArchiveFiles", {"v.png"}}});
  }

  std::filesystem::path upload(const std::string& name, const std::string& bytes) {
    const auto path = uploads.path() / name;
    test::writeFile(path, bytes);
    return path;
  }

  json board(const std::string& id) {
    const json chapterNow = stored();
    for (const json& entry : chapterNow["storyboards"]) {
      if (entry["id"] == id) return entry;
    }
    return nullptr;
  }
  json version(const std::string& id) {
    const json chapterNow = stored();
    for (const json& entry : chapterNow["keyframes"]) {
      if (entry["id"] == id) return entry;
    }
    return nullptr;
  }

  test::TempDir uploads;
};

TEST_F(StoryboardUpload, StoresTheBoardAndOneVersionPerFrame) {
  const std::string id = importStoryboard(engine(), chapter, upload("grid.png", grid()), fourFrames(), 2);
  const json stored = board(id);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["approach"], "upload");
  EXPECT_EQ(stored["canvasSize"], "1536x1024");
  EXPECT_EQ(stored["columns"], 2);
  EXPECT_TRUE(stored["columns"].is_number_integer());
  EXPECT_EQ(stored["originalName"], "grid.png");
  EXPECT_EQ(stored["defaultAspect"], "16:9");
  EXPECT_FALSE(stored.contains("prompt"));
  EXPECT_FALSE(stored.contains("renderRequest"));

  ASSERT_EQ(stored["frames"].size(), 4u);
  json archive = {"v.png", stored["file"]};
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const json& entry = stored["frames"][n];
    EXPECT_EQ(entry["shotId"], "t" + std::to_string(n + 1));
    EXPECT_EQ(entry["position"], "start");
    const json made = version(entry["keyframeId"]);
    ASSERT_TRUE(made.is_object());
    EXPECT_EQ(made["storyboardId"], id);
    EXPECT_EQ(made["source"], "storyboard-upload");
    EXPECT_EQ(made["mime"], "image/png");
    EXPECT_FALSE(made.contains("position"));
    const std::int64_t width = made["width"];
    const std::int64_t height = made["height"];
    EXPECT_GT(width, 0);
    EXPECT_EQ(width * 9, height * 16);
    EXPECT_EQ(entry["width"], width);
    EXPECT_EQ(entry["height"], height);
    const auto header = platform::Image::header(test::readFile(mediaFolder() / made["file"].get<std::string>()));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->format, "png");
    EXPECT_EQ(header->width, width);
    EXPECT_EQ(header->height, height);
    archive.push_back(made["file"]);
  }
  EXPECT_EQ(this->stored()["nativeArchiveFiles"], archive);
  const auto boardHeader = platform::Image::header(test::readFile(mediaFolder() / stored["file"].get<std::string>()));
  ASSERT_TRUE(boardHeader);
  EXPECT_EQ(boardHeader->format, "png");
  EXPECT_EQ(boardHeader->width, 1536);
  EXPECT_EQ(boardHeader->height, 1024);
}

TEST_F(StoryboardUpload, NewFramesAreDraftsUntilTheBoardIsAccepted) {
  const std::string id = importStoryboard(engine(), chapter, upload("grid.png", grid()), fourFrames(), 2);

  const json shots = stored()["shots"];
  EXPECT_EQ(shots[0]["keyframeId"], "v");
  for (int n = 1; n < 4; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(shots[n].contains("keyframeId"));
    EXPECT_TRUE(shots[n]["keyframeId"].is_null());
  }

  const auto before = storyboardState(engine(), chapter);
  ASSERT_EQ(before.boards.size(), 1u);
  ASSERT_EQ(before.boards[0].frames.size(), 4u);
  for (const auto& frame : before.boards[0].frames) EXPECT_EQ(frame.status, NativeStoryboardFrame::Status::draft);
  EXPECT_EQ(before.takes[0].keyframeID, "v");
  for (int n = 1; n < 4; ++n) EXPECT_EQ(before.takes[n].keyframeID, std::nullopt);

  EXPECT_EQ(acceptStoryboard(engine(), chapter, id, std::nullopt, false), 4);
  const auto after = storyboardState(engine(), chapter);
  for (const auto& frame : after.boards[0].frames) EXPECT_EQ(frame.status, NativeStoryboardFrame::Status::selected);
  EXPECT_EQ(after.takes[0].keyframeID, after.boards[0].frames[0].id);
}

TEST_F(StoryboardUpload, AJpegIsStoredAsAPngBoard) {
  const std::string id = importStoryboard(engine(), chapter, upload("Harbour Grid.JPG", grid(".jpg")), fourFrames(), 2);
  const json stored = board(id);
  EXPECT_EQ(stored["originalName"], "Harbour Grid.JPG");
  const std::string file = stored["file"];
  EXPECT_TRUE(file.starts_with("storyboard-") && file.ends_with(".png")) << file;
  const auto header = platform::Image::header(test::readFile(mediaFolder() / file));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->format, "png");
  EXPECT_EQ(header->width, 1536);
}

TEST_F(StoryboardUpload, RefusalsLeaveTheChapterAndItsMediaAlone) {
  const auto pipe = uploads.path() / "pipe.png";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::filesystem::path file;
    Frames frames;
    std::int64_t columns;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a GIF", upload("grid.gif", test::gifImage()), fourFrames(), 2, refused},
      {"text named like a PNG", upload("grid.png", "a storyboard, honestly"), fourFrames(), 2, refused},
      {"an empty file", upload("empty.png", ""), fourFrames(), 2, refused},
      {"one byte over 10 MB", upload("large.png", gridOfSize(10'485'761)), fourFrames(), 2, refused},
      {"a file whose size cannot be read", pipe, fourFrames(), 2, refused},
      {"no such file", uploads.path() / "missing.png", fourFrames(), 2, refused},
      {"0 columns", upload("zero-columns.png", grid()), fourFrames(), 0, columnsRefused},
      {"more columns than frames", upload("five-columns.png", grid()), fourFrames(), 5, columnsRefused},
      {"a deleted take, before the file is read", uploads.path() / "never-written.png",
       {{"t1", "16:9", std::nullopt}, {"gone", "16:9", std::nullopt}}, 2, "Take no longer exists in this script."},
      {"a picture over the pixel cap", upload("huge.png", test::pngDeclaring(20'000, 20'000)), fourFrames(), 2,
       undecodable},
  };
  const auto collections = library.collections();
  const auto files = mediaFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::failureMessage([&] { importStoryboard(engine(), chapter, c.file, c.frames, c.columns); }), c.message);
    EXPECT_EQ(library.collections(), collections);
    EXPECT_EQ(mediaFiles(), files);
  }
}

TEST_F(StoryboardUpload, APictureOfExactly10MBPassesTheSizeCheck) {
  const std::string bytes = gridOfSize(10'485'760);
  ASSERT_EQ(bytes.size(), 10'485'760u);
  const std::string id = importStoryboard(engine(), chapter, upload("grid.png", bytes), fourFrames(), 2);
  EXPECT_EQ(board(id)["frames"].size(), 4u);
}

TEST_F(StoryboardUpload, ReportsThePromptOfAGeneratedBoardOnly) {
  const std::string uploaded = importStoryboard(engine(), chapter, upload("grid.png", grid()), fourFrames(), 2);
  json document = stored();
  document["storyboards"].push_back({{"id", "older"}, {"renderRequest", {{"prompt", 7}}}, {"prompt", "abc"}});
  document["storyboards"].push_back({{"id", "sent"}, {"renderRequest", {{"prompt", "xyz!"}}}, {"prompt", "abc"}});
  store(document);

  EXPECT_EQ(test::failureMessage([&] { storyboardPrompt(engine(), chapter, uploaded); }),
            "This storyboard has no saved render prompt (it was uploaded).");
  EXPECT_EQ(test::failureMessage([&] { storyboardPrompt(engine(), chapter, "nowhere"); }), "Storyboard not found.");
  const std::string older = storyboardPrompt(engine(), chapter, "older");
  EXPECT_NE(older.find("FINAL PROMPT (3 characters)\n\nabc"), std::string::npos) << older;
  EXPECT_NE(older.find("ATTACHED REFERENCE IMAGES"), std::string::npos) << older;
  const std::string sent = storyboardPrompt(engine(), chapter, "sent");
  EXPECT_NE(sent.find("FINAL PROMPT (4 characters)\n\nxyz!"), std::string::npos) << sent;
}

TEST(StoryboardReportJSON, PrintsOnlyListsAndDocumentsWithSortedKeys) {
  const json text = "a text";
  const json number = 7;
  const json document = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}, {"mid", json::array({"x", 2.5})}};
  struct Case {
    const char* name;
    const json* value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing", nullptr, "null"},
      {"a text", &text, "null"},
      {"a number", &number, "null"},
      {"a document",
       &document,
       "{\n  \"alpha\": {\n    \"b\": null,\n    \"y\": true\n  },\n  \"mid\": [\n    \"x\",\n    2.5\n  ],\n  \"zeta\": 1\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeStoryboardReport::json(c.value), c.expected);
  }
  const json broken = json::array({std::string("\xff\xfe")});
  EXPECT_EQ(NativeStoryboardReport::json(&broken), "null");
}

}  // namespace
