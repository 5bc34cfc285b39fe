/*
 * Tests how a stored chapter is turned into the state of the storyboard screen, and how a style
 * picture is added to a chapter. The first fixture stores a chapter full of gaps and odd entries,
 * and its tests read back takes, styles and boards with their defaults. The second copies picked
 * pictures into the media folder and checks the file, the stored entry and the returned reference
 * against each other. Refused pictures and failed saves must leave the collections and the media
 * folder as they were.
 */
#include <filesystem>
#include <functional>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "StoryboardLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardState.hpp"

using namespace vb;
using nlohmann::json;
using test::keyframeVersion;
using Status = NativeStoryboardFrame::Status;

namespace {

// Accepts upper-case hex digits only. Ids made up for frames have this form, while the ids of
// style references are lower case.
bool isUpperCaseUUID(const std::string& text) {
  static const platform::Regex pattern("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  return pattern.matchesWhole(text);
}

class StoryboardState : public test::StoryboardLibraryTest {
 protected:
  // Scene s1 (number 2, "Harbour", chained, first and last) holds t1 and t2; scene s2 (number 3,
  // untitled) holds the rest. t1 closes on k1-end, which t2 opens on. t3 has no title, number or
  // mode and is keyframe-locked; t4's picture is a symbolic link; an entry without an id sits
  // between t4 and t5.
  json chapterDocument() {
    // t2, t4 and t5 name no scene. The tests expect t2 in s1 and t5 in s2, so such a take belongs
    // to the scene of the takes before it, and the order of this list matters.
    return {
        {"scenes",
         {{{"id", "s1"}, {"number", 2}, {"title", "Harbour"}, {"chain", true}, {"frameMode", "firstLast"}},
          {{"id", "s2"}, {"number", 3}, {"title", ""}}}},
        {"shots",
         {{{"id", "t1"}, {"number", 1}, {"title", "Dock"}, {"mode", "DIALOGUE"}, {"sceneId", "s1"}, {"keyframeId", "k1"},
           {"endKeyframeId", "k1-end"}, {"renderLocked", true}},
          {{"id", "t2"}, {"number", 2}, {"title", "Pier"}, {"keyframeId", "k2"}},
          {{"id", "t3"}, {"sceneId", "s2"}, {"keyframeId", "k3"}, {"keyframeLocked", true}},
          {{"id", "t4"}, {"number", 4}, {"title", "Boat"}, {"keyframeId", "k4"}},
          {{"number", 5}, {"title", "No id"}},
          {{"id", "t5"}, {"number", 6}, {"title", "Gull"}, {"keyframeLocked", "yes"}}}},
        {"keyframes",
         {keyframeVersion("k1", "t1", "k1.png", {{"aspect", "16:9"}}),
          keyframeVersion("k1-end", "t1", "k1-end.png", {{"aspect", "9:16"}, {"position", "end"}, {"width", 720}, {"height", 1280}}),
          keyframeVersion("k2", "t2", "k2.png", {{"storyboardId", "b1"}}),
          keyframeVersion("k3", "t3", "k3.png"),
          keyframeVersion("k4", "t4", "k4-link.png"),
          keyframeVersion("k4b", "t4", "k4b.png", {{"storyboardId", "b1"}, {"width", 1280}, {"height", 720}}),
          keyframeVersion("k1", "t4", "k4.png")}},  // a repeated id: the first record wins
        {"references",
         {{{"id", "r1"}, {"kind", "style"}, {"name", "Mood"}, {"file", "style-a.png"}},
          {{"id", "r2"}, {"kind", "style"}, {"file", "missing.png"}},
          {{"id", "r3"}, {"kind", "character"}, {"name", "Anna"}, {"file", "style-a.png"}},
          {{"kind", "style"}, {"name", "No id"}, {"file", "style-a.png"}}}},
        {"style", "Ink wash"},
    };
  }

  void SetUp() override {
    // "missing.png" is left out on purpose: r2 names it and has to come back without a file.
    for (const char* name : {"k1.png", "k1-end.png", "k2.png", "k3.png", "k4.png", "k4b.png", "style-a.png", "board.png"}) {
      picture(name);
    }
    // The link leads to a picture that exists, so a test that finds no file for k4 shows that
    // links are turned down, not that the target was absent.
    std::filesystem::create_symlink(mediaFolder() / "k4.png", mediaFolder() / "k4-link.png");
  }
};

TEST_F(StoryboardState, TakesCarryTheirOpeningKeyframeFramingAndScene) {
  storeAsWritten(chapterDocument());
  const NativeStoryboardState state = storyboardState(engine(), chapter);
  ASSERT_EQ(state.takes.size(), 5u);  // the entry without an id is left out
  std::vector<std::string> ids;
  for (const auto& take : state.takes) ids.push_back(take.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));

  const NativeStoryboardTake& t1 = state.takes[0];
  EXPECT_EQ(t1.number, 1);
  EXPECT_EQ(t1.title, "Dock");
  EXPECT_EQ(t1.mode, "DIALOGUE");
  // As the first take t1 has nothing to chain on, even though its scene is chained.
  EXPECT_FALSE(t1.previousID.has_value());
  EXPECT_FALSE(t1.previousHasEnd);
  EXPECT_FALSE(t1.chained);
  EXPECT_TRUE(t1.takeLocked);
  EXPECT_EQ(t1.frameMode, NativeFrameMode::firstLast);
  EXPECT_EQ(t1.keyframeID, "k1");
  EXPECT_EQ(t1.keyframe, mediaFolder() / "k1.png");
  EXPECT_EQ(t1.aspect, "16:9");
  EXPECT_EQ(t1.endKeyframe, mediaFolder() / "k1-end.png");
  EXPECT_EQ(t1.sceneLabel, "Scene 2 \u00B7 Harbour");
  EXPECT_FALSE(t1.storyboarded);

  // Chained on t1's closing keyframe: its id, picture and aspect stand as t2's own.
  const NativeStoryboardTake& t2 = state.takes[1];
  EXPECT_TRUE(t2.chained);
  EXPECT_EQ(t2.previousID, "t1");
  EXPECT_TRUE(t2.previousHasEnd);
  EXPECT_EQ(t2.keyframeID, "k1-end");
  EXPECT_EQ(t2.keyframe, mediaFolder() / "k1-end.png");
  EXPECT_EQ(t2.aspect, "9:16");
  // Depends on the take's versions and not on the picture it opens on: k2 carries a storyboardId
  // while t2 opens on k1-end. No board is stored in this chapter, so the field on the version is
  // enough.
  EXPECT_TRUE(t2.storyboarded);
  EXPECT_EQ(t2.sceneLabel, "Scene 2 \u00B7 Harbour");
  EXPECT_FALSE(t2.endKeyframe.has_value());

  const NativeStoryboardTake& t3 = state.takes[2];
  EXPECT_EQ(t3.title, "Take");
  EXPECT_EQ(t3.number, 0);
  EXPECT_EQ(t3.mode, "");
  EXPECT_TRUE(t3.keyframeLocked);
  // The scene s2 has no chain flag, so t3 opens on its own k3. It has no frame mode either, which
  // is read as single.
  EXPECT_FALSE(t3.chained);
  EXPECT_FALSE(t3.previousHasEnd);
  EXPECT_EQ(t3.frameMode, NativeFrameMode::single);
  EXPECT_EQ(t3.sceneLabel, "Scene 3");
  EXPECT_EQ(t3.keyframeID, "k3");
  // An aspect missing on the version stays unknown for a take, whereas a board's frame without one
  // is given 16:9.
  EXPECT_FALSE(t3.aspect.has_value());

  // A picture that is a symbolic link is left out, without an error.
  const NativeStoryboardTake& t4 = state.takes[3];
  // The id is kept although the picture is not, so a missing file must not be read as a take
  // without an opening.
  EXPECT_EQ(t4.keyframeID, "k4");
  EXPECT_FALSE(t4.keyframe.has_value());
  // Again not the version in use: k4b came from a board, and t4 opens on k4.
  EXPECT_TRUE(t4.storyboarded);

  // Its stored neighbour has no id, so t5 has no previous id; a flag that is not a yes/no is no.
  const NativeStoryboardTake& t5 = state.takes[4];
  EXPECT_FALSE(t5.previousID.has_value());
  EXPECT_FALSE(t5.keyframeLocked);
  EXPECT_FALSE(t5.keyframeID.has_value());
  EXPECT_EQ(t5.sceneLabel, "Scene 3");

  EXPECT_EQ(state.style, "Ink wash");
  // The chapter names no model, so this is the default.
  EXPECT_EQ(state.scriptModel, "gpt-6.1-sol");
}

TEST_F(StoryboardState, StylesAndTheChapterTexts) {
  json document = chapterDocument();
  document["scriptModel"] = "claude-fable-5";
  // A number is not a text, so the style is read as empty and does not fail the whole chapter.
  document["style"] = 5;
  storeAsWritten(document);
  const NativeStoryboardState state = storyboardState(engine(), chapter);
  // Two of the four references remain: r3 is a character and the last has no id. r2 has neither a
  // name nor a file on disk, so it is called "Style" and carries no path.
  ASSERT_EQ(state.styles.size(), 2u);
  EXPECT_EQ(state.styles[0], (NativeStyleReference{"r1", "Mood", mediaFolder() / "style-a.png"}));
  EXPECT_EQ(state.styles[1], (NativeStyleReference{"r2", "Style", std::nullopt}));
  EXPECT_EQ(state.scriptModel, "claude-fable-5");
  EXPECT_EQ(state.style, "");
}

TEST_F(StoryboardState, AnEmptyChapterShowsNothing) {
  storeAsWritten(json::object());
  const NativeStoryboardState state = storyboardState(engine(), chapter);
  EXPECT_TRUE(state.takes.empty());
  EXPECT_TRUE(state.styles.empty());
  EXPECT_TRUE(state.boards.empty());
  EXPECT_EQ(state.scriptModel, "gpt-6.1-sol");
  // A chapter that holds nothing is shown as empty, but one that was never stored is an error.
  EXPECT_EQ(test::failureMessage([&] { storyboardState(engine(), test::chapterB); }), "Chapter not found.");
}

TEST_F(StoryboardState, BoardsComeNewestFirstWithEachFramesStatus) {
  json document = chapterDocument();
  document["storyboards"] = {
      {{"id", "b-old"}, {"createdAt", "2026-01-01T00:00:00Z"}},
      {{"file", "board.png"}, {"frames", json::array()}},  // no id: skipped
      {{"id", "b-new"},
       {"file", "board.png"},
       {"approach", "zovod"},
       {"defaultAspect", "9:16"},
       {"acceptedAt", "2026-02-01T00:00:00Z"},
       {"model", "gpt-image-1-mini"},
       {"notes", "soft light"},
       {"pg13", true},
       {"prompt", "Draw it."},
       {"styleIds", {"r1"}},
       {"columns", 3},
       {"frames",
        {{{"shotId", "t1"}, {"keyframeId", "k1"}, {"position", "start"}, {"aspect", "16:9"}},
         {{"shotId", "t1"}, {"keyframeId", "k1-end"}, {"position", "end"}},
         {{"shotId", "t3"}, {"keyframeId", "gone"}},
         {{"shotId", "t4"}, {"keyframeId", "k4b"}, {"width", 640}},
         {{"shotId", "t9"}, {"keyframeId", "k1"}}}}},
  };
  storeAsWritten(document);
  const NativeStoryboardState state = storyboardState(engine(), chapter);
  ASSERT_EQ(state.boards.size(), 2u);
  // Stored last, shown first. Sorting by the text of createdAt would give another result, since
  // b-new has no date and would come after b-old.
  EXPECT_EQ(state.boards[0].id, "b-new");
  EXPECT_EQ(state.boards[1].id, "b-old");

  const NativeStoryboard& old = state.boards[1];
  // b-old stores just an id and a date, so the values below are the defaults for a bare record.
  EXPECT_EQ(old.approach, "direct");
  EXPECT_EQ(old.defaultAspect, "16:9");
  EXPECT_FALSE(old.accepted);
  EXPECT_FALSE(old.hasPrompt);
  EXPECT_FALSE(old.file.has_value());
  EXPECT_EQ(old.createdAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(old.acceptable());  // a board without frames

  const NativeStoryboard& board = state.boards[0];
  EXPECT_EQ(board.approach, "zovod");
  EXPECT_EQ(board.defaultAspect, "9:16");
  EXPECT_TRUE(board.accepted);
  EXPECT_TRUE(board.hasPrompt);
  EXPECT_TRUE(board.pg13);
  EXPECT_EQ(board.notes, "soft light");
  EXPECT_EQ(board.model, "gpt-image-1-mini");
  // A missing requested model stays empty and is not filled in from the model that is stored.
  EXPECT_FALSE(board.requestedModel.has_value());
  EXPECT_EQ(board.styleIDs, (std::vector<std::string>{"r1"}));
  EXPECT_EQ(board.columns, 3);
  EXPECT_EQ(board.file, mediaFolder() / "board.png");
  EXPECT_EQ(board.createdAt, "");

  ASSERT_EQ(board.frames.size(), 5u);
  struct Expected {
    std::string id;
    Status status;
    bool closing;
    std::optional<std::int64_t> takeNumber;
    std::optional<std::filesystem::path> file;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
  };
  // The take's own choice decides the status. t1 names k1 and k1-end, so both are selected; t4
  // opens on k4, so k4b is a draft. The frame of t3 is locked although its version is gone,
  // because the take is keyframe-locked. t9 is not in the chapter, yet its frame still finds the
  // picture of k1.
  const std::vector<Expected> expected = {
      {"k1", Status::selected, false, 1, mediaFolder() / "k1.png", std::nullopt, std::nullopt},
      {"k1-end", Status::selected, true, 1, mediaFolder() / "k1-end.png", 720, 1280},
      {"gone", Status::locked, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"k4b", Status::draft, false, 4, mediaFolder() / "k4b.png", 640, 720},
      {"k1", Status::missingTake, false, std::nullopt, mediaFolder() / "k1.png", std::nullopt, std::nullopt},
  };
  for (std::size_t at = 0; at < expected.size(); ++at) {
    SCOPED_TRACE(at);
    const NativeStoryboardFrame& frame = board.frames[at];
    EXPECT_EQ(frame.id, expected[at].id);
    EXPECT_EQ(frame.status, expected[at].status);
    EXPECT_EQ(frame.closing, expected[at].closing);
    // t3 exists but stores no number, so its frame has none, while the list of takes shows 0 for
    // it. The frame of t9 has none because there is no take to ask.
    EXPECT_EQ(frame.takeNumber, expected[at].takeNumber);
    EXPECT_EQ(frame.file, expected[at].file);
    // Width and height are settled separately: the fourth frame's own 640 beats the 1280 of k4b,
    // while its height is missing and comes from the version as 720.
    EXPECT_EQ(frame.width, expected[at].width);
    EXPECT_EQ(frame.height, expected[at].height);
  }
  EXPECT_EQ(board.frames[0].aspect, "16:9");
  EXPECT_EQ(board.frames[1].aspect, "16:9");  // missing: 16:9
  // The lock is carried on the frame as well, so it can be read without looking up the take.
  EXPECT_TRUE(board.frames[2].keyframeLocked);
  EXPECT_EQ(board.frames[4].shotID, "t9");
  EXPECT_FALSE(board.acceptable());  // the frame of a deleted take
}

TEST_F(StoryboardState, AcceptabilityOfStoredBoards) {
  struct Case {
    const char* name;
    json frames;
    bool acceptable;
  };
  // A frame whose take or version is gone stops the board from being accepted, except that a
  // keyframe-locked take, here t3, needs no version. The picture counts and not just the record:
  // k4 is stored, but its file is a link and so is left out. A board without frames has nothing to
  // stop it.
  const std::vector<Case> cases = {
      {"every picture there", {{{"shotId", "t1"}, {"keyframeId", "k1"}}, {{"shotId", "t4"}, {"keyframeId", "k4b"}}}, true},
      {"a take deleted", {{{"shotId", "t1"}, {"keyframeId", "k1"}}, {{"shotId", "gone"}, {"keyframeId", "k1"}}}, false},
      {"a version gone", {{{"shotId", "t4"}, {"keyframeId", "deleted"}}}, false},
      {"a version gone of a keyframe-locked take", {{{"shotId", "t3"}, {"keyframeId", "deleted"}}}, true},
      {"a picture that is a link", {{{"shotId", "t4"}, {"keyframeId", "k4"}}}, false},
      {"a frame whose version was deleted for good", {{{"shotId", "t4"}, {"keyframeId", nullptr}, {"deleted", true}}}, false},
      {"no frames", json::array(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = chapterDocument();
    // Each case starts from a fresh document with a single board, so nothing carries over from the
    // case before.
    document["storyboards"] = {{{"id", "b"}, {"frames", c.frames}}};
    storeAsWritten(document);
    const NativeStoryboardState state = storyboardState(engine(), chapter);
    ASSERT_EQ(state.boards.size(), 1u);
    EXPECT_EQ(state.boards[0].acceptable(), c.acceptable);
  }
}

TEST_F(StoryboardState, AFrameWithoutAKeyframeIdGetsAFreshUpperCaseId) {
  json document = chapterDocument();
  document["storyboards"] = {{{"id", "b"}, {"frames", {{{"shotId", "t4"}}}}}};
  storeAsWritten(document);
  // auto copies the frame, which is needed because the state it sits in is a temporary that ends
  // with this statement.
  const auto first = storyboardState(engine(), chapter).boards.at(0).frames.at(0);
  const auto second = storyboardState(engine(), chapter).boards.at(0).frames.at(0);
  EXPECT_TRUE(isUpperCaseUUID(first.id)) << first.id;
  EXPECT_TRUE(isUpperCaseUUID(second.id)) << second.id;
  // The id is made anew at each read and is not stored, so it cannot be used to find the same
  // frame in a later read.
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.status, Status::draft);
  EXPECT_FALSE(first.file.has_value());
}

// Starts from a chapter with one character reference and one archived file, so an added style is
// expected at index 1 and its file at the end of the archive list. No picture is put in the media
// folder, so the files found there later were added by the call under test.
class StyleReferences : public test::StoryboardLibraryTest {
 protected:
  void SetUp() override {
    store({{"shots", json::array()}, {"references", {{{"id", "c1"}, {"kind", "character"}, {"name", "Anna"}}}},
           {"nativeArchiveFiles", {"old.png"}}});
    std::filesystem::create_directories(mediaFolder());
    // A folder apart from the media folder, so the picked originals do not show up among the media
    // files.
    std::filesystem::create_directories(picked);
  }
  std::filesystem::path pick(const std::string& name, const std::string& bytes) {
    const auto path = picked / name;
    test::writeFile(path, bytes);
    return path;
  }
  // A PNG padded with trailing bytes to exactly `size` bytes.
  std::string pngOfSize(std::size_t size) {
    std::string bytes = test::encodedImage(".png");
    // A size smaller than the encoded picture would cut it short instead of padding it.
    bytes.resize(size, '\0');
    return bytes;
  }

  // The library belongs to the base class and is therefore already built when this initialiser
  // runs.
  std::filesystem::path picked = library.dir.path() / "picked";
};

TEST_F(StyleReferences, AJPEGIsStoredAsJpgAndRecorded) {
  const auto source = pick("Mood board.jpeg", test::encodedImage(".jpg"));
  const NativeStyleReference reference = addStyleReference(engine(), chapter, source);

  const json after = stored();
  ASSERT_EQ(after["references"].size(), 2u);
  const json& entry = after["references"][1];
  // The ending follows the kind of picture and not the picked name: ".jpeg" is stored as ".jpg".
  // The name on disk comes from the new id, so equal names cannot collide.
  const std::string file = reference.id + ".jpg";
  // The entire entry is compared, so a field added to or dropped from the record fails here.
  EXPECT_EQ(entry, (json{{"id", reference.id},
                         {"kind", "style"},
                         {"name", "Mood board.jpeg"},
                         {"description", ""},
                         {"originalName", "Mood board.jpeg"},
                         {"mime", "image/jpeg"},
                         {"file", file}}));
  EXPECT_TRUE(platform::Regex("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$").matchesWhole(reference.id));
  EXPECT_EQ(after["nativeArchiveFiles"], (json{"old.png", file}));
  EXPECT_EQ(reference.name, "Mood board.jpeg");
  EXPECT_EQ(reference.file, mediaFolder() / file);
  EXPECT_EQ(mediaFiles(), (std::set<std::string>{file}));
  // The bytes are copied as they are; the picture is not encoded again.
  EXPECT_EQ(test::readFile(mediaFolder() / file), test::readFile(source));

  // The storyboard screen lists it.
  const auto styles = storyboardState(engine(), chapter).styles;
  ASSERT_EQ(styles.size(), 1u);
  EXPECT_EQ(styles[0], reference);
}

TEST_F(StyleReferences, TheFileLandsInTheRecordedChapterFolder) {
  const std::filesystem::path moved = library.dir.path() / "Books" / "Dune" / "Chapter 1";
  std::filesystem::create_directories(moved / "media");
  {
    // The lock covers the change to the shared state, and the braces release it before
    // addStyleReference is called.
    auto lock = engine().serialise();
    engine().state<WorkingFolders>().chapterLocations[chapter] = moved;
  }
  const NativeStyleReference reference = addStyleReference(engine(), chapter, pick("a.webp", test::encodedImage(".webp")));
  EXPECT_EQ(reference.file, moved / "media" / (reference.id + ".webp"));
  EXPECT_TRUE(std::filesystem::is_regular_file(*reference.file));
  // The usual media folder stays empty, so the picture was not written to both places.
  EXPECT_TRUE(mediaFiles().empty());
  EXPECT_EQ(stored()["references"][1]["mime"], "image/webp");
}

TEST_F(StyleReferences, ALongNameIsStoredCutWhileTheReferenceKeepsItWhole) {
  // 246 + 4 = 250 characters: within the usual limit of 255 bytes for a file name, but over the
  // 200 kept as the entry's name. The cut therefore drops the ".png" there, while originalName and
  // the returned reference keep it.
  const std::string name = std::string(246, 'n') + ".png";
  const NativeStyleReference reference = addStyleReference(engine(), chapter, pick(name, test::encodedImage(".png")));
  const json entry = stored()["references"][1];
  EXPECT_EQ(entry["name"], name.substr(0, 200));
  EXPECT_EQ(entry["originalName"], name);
  EXPECT_EQ(entry["file"], reference.id + ".png");
  EXPECT_EQ(reference.name, name);
}

TEST_F(StyleReferences, APNGOfExactlyTenMegabytesIsAccepted) {
  // The limit is 10 x 1024 x 1024 = 10,485,760 bytes and is itself allowed; the refusals below
  // include a file one byte larger.
  const NativeStyleReference reference = addStyleReference(engine(), chapter, pick("big.png", pngOfSize(10'485'760)));
  EXPECT_EQ(std::filesystem::file_size(*reference.file), 10'485'760u);
}

TEST_F(StyleReferences, RefusedPicturesChangeNothing) {
  struct Case {
    const char* name;
    // A function and not a path, so that a file is written when its case runs and the large one is
    // not built ahead of time.
    std::function<std::filesystem::path()> source;
  };
  // The six share one message, a missing file and a folder included. The contents count and not
  // the name: text called "notes.png" is refused.
  const std::vector<Case> cases = {
      {"an empty file", [&] { return pick("empty.png", ""); }},
      {"one byte too many", [&] { return pick("huge.png", pngOfSize(10'485'761)); }},
      {"a GIF", [&] { return pick("anim.gif", test::gifImage()); }},
      {"text named like a PNG", [&] { return pick("notes.png", "not a picture"); }},
      {"a missing file", [&] { return picked / "nowhere.png"; }},
      {"a folder", [&] { return picked; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = library.collections();
    EXPECT_EQ(test::failureMessage([&] { addStyleReference(engine(), chapter, c.source()); }),
              "Choose a PNG, JPEG or WebP style image up to 10 MB.");
    EXPECT_EQ(library.collections(), before);
    EXPECT_TRUE(mediaFiles().empty());
  }
}

TEST_F(StyleReferences, AFailedSaveRemovesTheCopy) {
  // A chapter that does not exist yet has a media folder but no document.
  const std::filesystem::path otherMedia = library.dir.path() / test::chapterB / "media";
  std::filesystem::create_directories(otherMedia);
  const auto before = library.collections();
  EXPECT_EQ(test::failureMessage([&] { addStyleReference(engine(), test::chapterB, pick("a.png", test::encodedImage(".png"))); }),
            "Chapter not found.");
  // The media folder exists, so a copy can be made before the missing chapter stops the save; none
  // may be left behind.
  EXPECT_TRUE(std::filesystem::is_empty(otherMedia));
  EXPECT_EQ(library.collections(), before);
}

TEST_F(StyleReferences, TheSameFileTwiceGivesTwoReferencesAndTwoCopies) {
  // One path is used for both calls, so name and bytes are equal and only the new ids keep the
  // copies apart.
  const auto source = pick("Mood.png", test::encodedImage(".png"));
  const auto first = addStyleReference(engine(), chapter, source);
  const auto second = addStyleReference(engine(), chapter, source);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(mediaFiles(), (std::set<std::string>{first.id + ".png", second.id + ".png"}));
  // The character reference from the start and the two new styles; equal pictures are not merged.
  EXPECT_EQ(stored()["references"].size(), 3u);
}

}  // namespace
