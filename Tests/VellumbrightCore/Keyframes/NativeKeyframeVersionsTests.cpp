#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KeyframeLibrary.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"

using namespace vb;
using nlohmann::json;
using test::version;

namespace {

std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const NativeFailure& failure) {
    return failure.message;
  }
  return "(no failure)";
}

class KeyframeVersions : public test::KeyframeLibraryTest {
 protected:
  // Take 1 (t1) with two opening versions and a closing one, take 2 (t2) first and last.
  json chapterDocument() {
    return {{"shots",
             {{{"id", "t1"}, {"number", 1}, {"title", "Dock"}},
              {{"id", "t2"}, {"number", 2}, {"title", "Pier"}, {"frameMode", "firstLast"}, {"keyframeId", "v2-b"},
               {"endKeyframeId", "v2-end"}}}},
            {"keyframes",
             {version("v1-a", "t1", "kf-1-a.png"), version("v1-b", "t1", "kf-1-b.png"),
              version("v2-a", "t2", "kf-2-a.png", {{"mime", "image/png"}, {"model", "gpt-image-1-mini"}}),
              version("v2-b", "t2", "kf-2-b.png"), version("v2-end", "t2", "kf-2-end.png", {{"position", "end"}}),
              version("v2-c", "t2", "kf-2-c.png")}},
            {"queue", {{{"shotId", "t1"}, {"n", 1}}, {{"shotId", "t2"}, {"n", 2}}}},
            {"nativeArchiveFiles", {"kf-1-a.png"}}};
  }
  void SetUp() override {
    for (const char* name : {"kf-1-a.png", "kf-1-b.png", "kf-2-a.png", "kf-2-b.png", "kf-2-end.png", "kf-2-c.png"}) {
      picture(name);
    }
  }
  json take(const json& document, const std::string& id) {
    for (const json& shot : document["shots"]) {
      if (shot["id"] == id) return shot;
    }
    return nullptr;
  }
};

TEST(KeyframeSlots, PinningKeepsTheImpliedOpeningAndContainsStringSearchesValuesOnly) {
  const json frames = {version("a", "t", "a.png"), version("b", "t", "b.png"), version("e", "t", "e.png", {{"position", "end"}})};
  json implied = {{"id", "t"}};
  pinOpening(implied, frames);
  EXPECT_EQ(implied["keyframeId"], "b");
  json none = {{"id", "u"}};
  pinOpening(none, frames);
  EXPECT_TRUE(none["keyframeId"].is_null());
  json kept = {{"id", "t"}, {"keyframeId", nullptr}};
  pinOpening(kept, frames);
  EXPECT_TRUE(kept["keyframeId"].is_null());

  const json value = {{"a.png", 1}, {"list", {{{"deep", "x.png"}}}}};
  EXPECT_TRUE(containsString(value, "x.png"));
  EXPECT_FALSE(containsString(value, "a.png"));
  EXPECT_TRUE(containsString(json("a.png"), "a.png"));
}

TEST_F(KeyframeVersions, ChoosingTheLockedChoiceAgainStillClearsReviewAndQueue) {
  json document = chapterDocument();
  document["shots"][0]["keyframeId"] = "v1-a";
  document["shots"][0]["keyframeLocked"] = true;
  document["shots"][0]["reviewed"] = true;
  store(document);

  selectKeyframe(engine(), chapter, "t1", "v1-a");
  const json after = stored();
  EXPECT_EQ(take(after, "t1")["reviewed"], false);
  EXPECT_EQ(after["queue"], json::array({{{"shotId", "t2"}, {"n", 2}}}));

  struct Case {
    const char* name;
    std::function<void(json&)> prepare;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another version of a keyframe-locked take", [](json&) {},
       [&] { selectKeyframe(engine(), chapter, "t1", "v1-b"); }, "Unlock this take\u2019s keyframe before replacing it."},
      {"a render-locked take", [](json& d) { d["shots"][0]["renderLocked"] = true; },
       [&] { selectKeyframe(engine(), chapter, "t1", "v1-a"); }, "Unlock the take before changing its keyframe."},
      {"a version of another take", [](json& d) { d["shots"][0]["keyframeLocked"] = false; },
       [&] { selectKeyframe(engine(), chapter, "t1", "v2-a"); }, "Invalid keyframe for this take."},
      {"locking without a chosen keyframe", [](json& d) { d["shots"][0].erase("keyframeId"); },
       [&] { setKeyframeLocked(engine(), chapter, "t1", true); }, "Select a keyframe before locking it."},
      {"locking on a version of another take", [](json& d) { d["shots"][0]["keyframeId"] = "v2-a"; },
       [&] { setKeyframeLocked(engine(), chapter, "t1", true); }, "Select a keyframe before locking it."},
      {"changing the closing keyframe of a locked take", [](json& d) { d["shots"][1]["keyframeLocked"] = true; },
       [&] { selectEndKeyframe(engine(), chapter, "t2", std::nullopt); },
       "Unlock this take\u2019s keyframes before replacing them."},
      {"a missing take", [](json&) {}, [&] { selectKeyframe(engine(), chapter, "t9", "v1-a"); }, "Take not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json prepared = document;
    c.prepare(prepared);
    store(prepared);
    const auto before = library.collections();
    EXPECT_EQ(messageOf(c.call), c.message);
    EXPECT_EQ(library.collections(), before);
  }
}

TEST_F(KeyframeVersions, SettingAClosingKeyframePinsTheImpliedOpening) {
  store(chapterDocument());
  // No "keyframeId" and two opening versions: the later one shows.
  EXPECT_EQ(slotFrameID(stored(), take(stored(), "t1"), NativeKeyframeSlot::start), "v1-b");
  selectEndKeyframe(engine(), chapter, "t1", "v1-a");
  json after = take(stored(), "t1");
  EXPECT_EQ(after["keyframeId"], "v1-b");
  EXPECT_EQ(after["endKeyframeId"], "v1-a");
  EXPECT_EQ(after["reviewed"], false);

  // An opening version added afterwards leaves the pinned opening as it was.
  json later = stored();
  later["keyframes"].push_back(version("v1-later", "t1", "kf-1-a.png"));
  store(later);
  EXPECT_EQ(slotFrameID(stored(), take(stored(), "t1"), NativeKeyframeSlot::start), "v1-b");

  json document = chapterDocument();
  document["keyframes"] = json::array({version("v1-end", "t1", "kf-1-a.png", {{"position", "end"}})});
  store(document);
  selectEndKeyframe(engine(), chapter, "t1", "v1-end");
  after = take(stored(), "t1");
  EXPECT_TRUE(after.contains("keyframeId"));
  EXPECT_TRUE(after["keyframeId"].is_null());

  // A locked take without a closing keyframe may "clear" it.
  document = chapterDocument();
  document["shots"][0]["keyframeLocked"] = true;
  store(document);
  EXPECT_EQ(messageOf([&] { selectEndKeyframe(engine(), chapter, "t1", std::nullopt); }), "(no failure)");
  setKeyframeLocked(engine(), chapter, "t1", false);
  selectKeyframe(engine(), chapter, "t1", "v1-a");
  setKeyframeLocked(engine(), chapter, "t1", true);
  EXPECT_EQ(take(stored(), "t1")["keyframeLocked"], true);
}

TEST_F(KeyframeVersions, UploadStoresAPictureOfUpToTenMegabytesAsTheSlotsNewVersion) {
  store(chapterDocument());
  test::TempDir outside;
  std::string exact = test::encodedImage(".png");
  exact.resize(10'485'760, '\0');  // a PNG with trailing bytes still reads as a PNG
  test::writeFile(outside / "Exact Upload.png", exact);
  const auto filesBefore = mediaFiles();

  uploadKeyframe(engine(), chapter, "t1", outside / "Exact Upload.png", std::string("v1-b"), NativeKeyframeSlot::start);
  json after = stored();
  const json added = after["keyframes"].back();
  const std::string file = added["file"];
  EXPECT_EQ(file.rfind("keyframe-", 0), 0u);
  EXPECT_EQ(file.substr(file.size() - 4), ".png");
  EXPECT_NE(file.substr(9, 36), added["id"].get<std::string>());
  EXPECT_EQ(added["mime"], "image/png");
  EXPECT_EQ(added["originalName"], "Exact Upload.png");
  EXPECT_EQ(added["createdAt"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(take(after, "t1")["keyframeId"], added["id"]);
  EXPECT_EQ(after["nativeArchiveFiles"].back(), file);
  EXPECT_EQ(test::readFile(mediaFolder() / file), exact);
  EXPECT_EQ(mediaFiles().size(), filesBefore.size() + 1);

  // JPEG bytes named ".png" are stored as ".jpg".
  test::writeFile(outside / "x.png", test::encodedImage(".jpg"));
  uploadKeyframe(engine(), chapter, "t1", outside / "x.png", added["id"].get<std::string>(), NativeKeyframeSlot::start);
  const json jpeg = stored()["keyframes"].back();
  EXPECT_EQ(jpeg["mime"], "image/jpeg");
  EXPECT_EQ(jpeg["file"].get<std::string>().substr(jpeg["file"].get<std::string>().size() - 4), ".jpg");
}

TEST_F(KeyframeVersions, ARefusedUploadLeavesNoFileAndNoArchiveEntry) {
  store(chapterDocument());
  test::TempDir outside;
  std::string over = test::encodedImage(".png");
  over.resize(10'485'761, '\0');
  test::writeFile(outside / "over.png", over);
  test::writeFile(outside / "empty.png", "");
  test::writeFile(outside / "anim.gif", test::gifImage());
  test::writeFile(outside / "ok.png", test::encodedImage(".png"));
  const std::string refused = "Upload a PNG, JPEG or WebP up to 10 MB.";
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> expected;
    NativeKeyframeSlot slot;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one byte over", "over.png", "v1-b", NativeKeyframeSlot::start, refused},
      {"empty", "empty.png", "v1-b", NativeKeyframeSlot::start, refused},
      {"a GIF", "anim.gif", "v1-b", NativeKeyframeSlot::start, refused},
      {"a missing file", "none.png", "v1-b", NativeKeyframeSlot::start, refused},
      {"a stale expected opening", "ok.png", "v1-a", NativeKeyframeSlot::start,
       "This take\u2019s selected keyframe changed. Review the keyframe editor before uploading again."},
      {"no expected id while the take shows one", "ok.png", std::nullopt, NativeKeyframeSlot::start,
       "This take\u2019s selected keyframe changed. Review the keyframe editor before uploading again."},
      {"a stale expected closing", "ok.png", "v1-a", NativeKeyframeSlot::end,
       "This take\u2019s selected keyframe changed. Review the keyframe editor before uploading again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = mediaFiles();
    const auto before = library.collections();
    EXPECT_EQ(messageOf([&] { uploadKeyframe(engine(), chapter, "t1", outside / c.file, c.expected, c.slot); }), c.message);
    EXPECT_EQ(mediaFiles(), files);
    EXPECT_EQ(library.collections(), before);
  }

  json locked = chapterDocument();
  locked["shots"][0]["keyframeLocked"] = true;
  store(locked);
  const auto files = mediaFiles();
  EXPECT_EQ(messageOf([&] {
              uploadKeyframe(engine(), chapter, "t1", outside / "ok.png", std::string("v1-b"), NativeKeyframeSlot::start);
            }),
            "Unlock this take\u2019s keyframe before replacing it.");
  EXPECT_EQ(mediaFiles(), files);
}

TEST_F(KeyframeVersions, CopySourcesListOpeningClosingThenOtherVersionsNewestFirst) {
  store(chapterDocument());
  const auto sources = keyframeCopySources(engine(), chapter, "t1");
  std::vector<std::string> ids;
  for (const auto& source : sources) ids.push_back(source.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"v2-b", "v2-end", "v2-c", "v2-a"}));
  EXPECT_EQ(sources[0].use, NativeKeyframeCopySource::Use::opening);
  EXPECT_EQ(sources[1].use, NativeKeyframeCopySource::Use::closing);
  EXPECT_EQ(sources[2].takeTitle, "Pier");
  EXPECT_EQ(sources[2].file, mediaFolder() / "kf-2-c.png");

  // A single-mode take's closing-marked version is a plain version.
  json single = chapterDocument();
  single["shots"][1].erase("frameMode");
  store(single);
  EXPECT_EQ(keyframeCopySources(engine(), chapter, "t1")[1].use, NativeKeyframeCopySource::Use::version);
}

TEST_F(KeyframeVersions, CopyIntoTheClosingSlotPinsTheOpeningAndNamesTheSourceTake) {
  store(chapterDocument());
  const std::string id = copyKeyframe(engine(), chapter, "t1", "v2-a", std::nullopt, NativeKeyframeSlot::end);
  json after = stored();
  const json copied = after["keyframes"].back();
  EXPECT_EQ(copied["id"], id);
  EXPECT_EQ(copied["position"], "end");
  EXPECT_EQ(copied["notes"], "Copied from take 2\u2019s keyframe.");
  EXPECT_EQ(copied["copiedFrom"], "v2-a");
  EXPECT_EQ(copied["mime"], "image/png");
  EXPECT_EQ(copied["model"], "gpt-image-1-mini");
  EXPECT_FALSE(copied.contains("prompt"));
  EXPECT_EQ(take(after, "t1")["endKeyframeId"], id);
  EXPECT_EQ(take(after, "t1")["keyframeId"], "v1-b");
  EXPECT_EQ(test::readFile(mediaFolder() / copied["file"].get<std::string>()), test::readFile(mediaFolder() / "kf-2-a.png"));

  // An editor that showed the closing slot empty copies only while it still is.
  const auto files = mediaFiles();
  const auto before = library.collections();
  EXPECT_EQ(messageOf([&] { copyKeyframe(engine(), chapter, "t1", "v2-b", std::nullopt, NativeKeyframeSlot::end); }),
            "This take\u2019s selected keyframe changed. Review the keyframe editor before copying again.");
  EXPECT_EQ(mediaFiles(), files);
  EXPECT_EQ(library.collections(), before);

  // The source's take is gone.
  json orphan = stored();
  orphan["shots"].erase(1);
  store(orphan);
  copyKeyframe(engine(), chapter, "t1", "v2-c", std::string("v1-b"), NativeKeyframeSlot::start);
  EXPECT_EQ(stored()["keyframes"].back()["notes"], "Copied from take ?\u2019s keyframe.");
}

TEST_F(KeyframeVersions, ACopyRefusedOrBeatenLeavesNoNewFile) {
  store(chapterDocument());
  auto files = mediaFiles();
  EXPECT_EQ(messageOf([&] { copyKeyframe(engine(), chapter, "t1", "v2-a", std::string("v1-a"), NativeKeyframeSlot::start); }),
            "This take\u2019s selected keyframe changed. Review the keyframe editor before copying again.");
  EXPECT_EQ(messageOf([&] { copyKeyframe(engine(), chapter, "t1", "v-none", std::nullopt, NativeKeyframeSlot::start); }),
            "That keyframe no longer exists.");
  EXPECT_EQ(mediaFiles(), files);

  // A save made elsewhere lands between the copy's second load and its save: the version id is
  // drawn there, so the injected UUID source makes that save.
  library.engine->close();
  int calls = 0;
  bool armed = false;
  NativeEngineOptions options;
  options.now = [this] { return library.clock; };
  options.uuid = [&] {
    ++calls;
    if (armed && calls == 2) {
      LoadedChapter loaded = load(*library.engine, chapter);
      loaded.project["title"] = "Changed elsewhere";
      save(*library.engine, loaded.project, loaded.revision);
    }
    char text[40];
    std::snprintf(text, sizeof text, "0A1B2C3D-0000-4000-8000-%012d", calls);
    return std::string(text);
  };
  library.engine = std::make_unique<NativeEngine>("vellumbright_desktop", library.dir.path(), options);
  library.engine->connect();
  files = mediaFiles();
  armed = true;
  calls = 0;
  EXPECT_EQ(messageOf([&] { copyKeyframe(engine(), chapter, "t1", "v2-a", std::string("v1-b"), NativeKeyframeSlot::start); }),
            "Chapter changed in another window. Refresh before saving.");
  armed = false;
  EXPECT_EQ(mediaFiles(), files);
  EXPECT_EQ(stored()["title"], "Changed elsewhere");
}

TEST_F(KeyframeVersions, DeletingTheChosenOpeningLeavesTheTakeWithoutOne) {
  json document = chapterDocument();
  document["shots"][0]["keyframeId"] = "v1-a";
  document["shots"][0]["reviewed"] = true;
  document["keyframes"][1]["supportingKeyframeId"] = "v1-a";
  document["nativeArchiveFiles"] = {"kf-1-a.png", "kf-1-b.png"};
  store(document);

  EXPECT_EQ(deleteKeyframeVersion(engine(), chapter, "v1-a"),
            "Selected keyframe deleted. The take has no selected keyframe until you choose another.");
  const json after = stored();
  EXPECT_TRUE(take(after, "t1")["keyframeId"].is_null());
  EXPECT_EQ(take(after, "t1")["reviewed"], false);
  EXPECT_EQ(after["nativeArchiveFiles"], json::array({"kf-1-b.png"}));
  EXPECT_FALSE(std::filesystem::exists(mediaFolder() / "kf-1-a.png"));
  EXPECT_EQ(after["keyframes"][0]["id"], "v1-b");
  EXPECT_TRUE(after["keyframes"][0]["supportingKeyframeId"].is_null());
  EXPECT_EQ(after["queue"], json::array({{{"shotId", "t2"}, {"n", 2}}}));
}

TEST_F(KeyframeVersions, DeletionMessagesAndSharedFiles) {
  struct Case {
    const char* name;
    std::function<void(json&)> prepare;
    std::string id;
    std::string message;
    bool fileKept;
  };
  const std::string selected = "Selected keyframe deleted. The take has no selected keyframe until you choose another.";
  const std::string shared = " Its image is shared with other chapter items and was kept.";
  const std::vector<Case> cases = {
      {"both opening and closing", [](json& d) {
         d["shots"][1]["keyframeId"] = "v2-end";
       }, "v2-end", selected, false},
      {"the closing keyframe only", [](json&) {}, "v2-end",
       "Closing keyframe deleted. The take has no closing keyframe until you choose another.", false},
      {"an implied opening", [](json&) {}, "v1-b", "Keyframe version deleted.", false},
      {"a file a storyboard frame shows",
       [](json& d) {
         d["storyboards"] = {{{"frames", {{{"keyframeId", "v2-c"}, {"file", "kf-2-c.png"}}}}}};
       },
       "v2-c", "Keyframe version deleted." + shared, true},
      {"a name only in the archive list", [](json& d) { d["nativeArchiveFiles"] = {"kf-2-c.png"}; }, "v2-c",
       "Keyframe version deleted.", false},
      {"a version whose take is gone", [](json& d) { d["shots"].erase(0); }, "v1-a", "Keyframe version deleted.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    json document = chapterDocument();
    c.prepare(document);
    store(document);
    std::string file;
    for (const json& frame : document["keyframes"]) {
      if (frame["id"] == c.id) file = frame["file"];
    }
    EXPECT_EQ(deleteKeyframeVersion(engine(), chapter, c.id), c.message);
    EXPECT_EQ(std::filesystem::exists(mediaFolder() / file), c.fileKept);
    const json after = stored();
    if (after.contains("storyboards")) {
      EXPECT_EQ(after["storyboards"][0]["frames"][0]["keyframeId"], nullptr);
      EXPECT_EQ(after["storyboards"][0]["frames"][0]["deleted"], true);
    }
    if (!c.fileKept) {
      EXPECT_EQ(after["nativeArchiveFiles"].dump().find(file), std::string::npos);
    }
  }
}

TEST_F(KeyframeVersions, DeletingAVersionWhoseFileLeadsOutsideTheMediaFolderDeletesNothingThere) {
  test::TempDir elsewhere;
  test::writeFile(elsewhere / "target.png", "not the library's");
  std::filesystem::create_symlink(elsewhere / "target.png", mediaFolder() / "kf-link.png");
  // "../../outside.png" from the media folder is the library root.
  const std::filesystem::path climbed = library.dir.path() / "outside.png";
  test::writeFile(climbed, "not the chapter's");

  json document = chapterDocument();
  document["keyframes"].push_back(version("v-climb", "t1", "../../outside.png"));
  document["keyframes"].push_back(version("v-link", "t1", "kf-link.png"));
  document["nativeArchiveFiles"] = {"../../outside.png", "kf-link.png", "kf-1-a.png"};
  store(document);

  struct Case {
    const char* id;
    std::filesystem::path outside;
  };
  for (const Case& c : std::vector<Case>{{"v-climb", climbed}, {"v-link", elsewhere / "target.png"}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(deleteKeyframeVersion(engine(), chapter, c.id), "Keyframe version deleted.");
    EXPECT_TRUE(std::filesystem::exists(c.outside));
  }
  const json after = stored();
  EXPECT_EQ(after["nativeArchiveFiles"], json::array({"kf-1-a.png"}));
  EXPECT_EQ(after["keyframes"].size(), document["keyframes"].size() - 2);
  EXPECT_EQ(test::readFile(elsewhere / "target.png"), "not the library's");
  EXPECT_EQ(test::readFile(climbed), "not the chapter's");
}

TEST_F(KeyframeVersions, DeletionRefusalsChangeNothing) {
  json document = chapterDocument();
  document["shots"][1]["keyframeLocked"] = true;
  store(document);
  const auto before = library.collections();
  EXPECT_EQ(messageOf([&] { deleteKeyframeVersion(engine(), chapter, "v2-b"); }), "Unlock this keyframe before deleting it.");
  EXPECT_EQ(messageOf([&] { deleteKeyframeVersion(engine(), chapter, "nope"); }), "Version not found.");
  EXPECT_EQ(library.collections(), before);
  EXPECT_TRUE(std::filesystem::exists(mediaFolder() / "kf-2-b.png"));
  // Another version of the locked take may go.
  EXPECT_EQ(deleteKeyframeVersion(engine(), chapter, "v2-a"), "Keyframe version deleted.");

  document["shots"][1]["renderLocked"] = true;
  store(document);
  EXPECT_EQ(messageOf([&] { deleteKeyframeVersion(engine(), chapter, "v2-c"); }),
            "Unlock the take before deleting its keyframes.");
}

}  // namespace
