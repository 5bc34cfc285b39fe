/*
 * Checks what the keyframe editor shows for one take and what prompt and inputs it previews for a
 * request. A test builds a chapter as JSON, alters it, stores it, and then calls keyframeEditor or
 * keyframePrompt, which read it back through the engine. Picture files are written separately from
 * the document, so a reference can name a file that does not exist, and the state then carries no
 * path for it. The preview tests inherit the same chapter and add a request for take t7.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KeyframeLibrary.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeEditor.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"

using namespace vb;
using nlohmann::json;
using test::version;

namespace {

// SetUp writes only the pictures; each test must store a document itself before calling the
// engine, which leaves it free to change the JSON or the media folder first.
class KeyframeEditor : public test::KeyframeLibraryTest {
 protected:
  // Takes numbered 4 (first and last), 2 (single, with a closing id that its mode ignores), the
  // edited take 7 and take 9, in that chapter order.
  json chapterDocument() {
    // Tests reach takes by index, so [1] must stay t2 and [2] must stay t7. The array order, not
    // the number, is the chapter order: t4 comes before t2, and t2 before t7.
    json shots = json::array({
        {{"id", "t4"}, {"number", 4}, {"title", "Harbour"}, {"frameMode", "firstLast"}, {"keyframeId", "v4-open"},
         {"endKeyframeId", "v4-close"}},
        {{"id", "t2"}, {"number", 2}, {"endKeyframeId", "v2-close"}},
        {{"id", "t7"}, {"number", 7}, {"title", "Edited"}, {"mode", "NARRATION"},
         {"silentCharacters", {"Ade\u0301le ", "Nobody"}}, {"objectNames", {"LAMP", "Sword"}}},
        {{"id", "t9"}, {"number", 9}, {"keyframeId", nullptr}},
    });
    // Take t7's versions are expected back in this order, and v7-new has to stay the later of its
    // two opening versions to be the one picked by default.
    json keyframes = json::array({
        version("v4-open", "t4", "kf-4-open.png"),
        version("v4-close", "t4", "kf-4-close.png", {{"position", "end"}}),
        version("v2-open", "t2", "kf-2-open.png"),
        version("v2-close", "t2", "kf-2-close.png", {{"position", "end"}}),
        version("v7-old", "t7", "kf-7-old.png", {{"model", "gpt-image-2.5-flare"}, {"prompt", "A harbour"}, {"pg13", true}}),
        version("v7-new", "t7", "kf-7-new.png"),
        version("v7-end", "t7", "kf-7-end.png", {{"position", "end"}}),
        version("v9", "t9", "kf-9.png"),
    });
    // In these brace lists nlohmann makes an object when every item is a pair that starts with a
    // string, and an array otherwise, so each list of entries needs its extra pair of braces.
    return {{"shots", shots},
            {"keyframes", keyframes},
            {"characters", {{{"name", "Ad\u00e9le"}, {"description", "a pilot"}}}},
            {"objects", {{{"name", "Lamp"}}}},
            {"references",
             {{{"kind", "character"}, {"name", "ad\u00e9le"}, {"file", "adele.png"}},
              {{"kind", "style"}, {"id", "s1"}, {"name", "Noir"}, {"file", "noir.png"}},
              {{"kind", "style"}, {"name", "No id"}, {"file", "noir.png"}},
              {{"kind", "style"}, {"id", "s2"}, {"file", "missing.png"}}}}};
  }

  void SetUp() override {
    // The document also names missing.png, which must not be added here: style s2 is expected to
    // have no file.
    for (const char* name : {"kf-4-open.png", "kf-4-close.png", "kf-2-open.png", "kf-2-close.png", "kf-7-old.png",
                             "kf-7-new.png", "kf-7-end.png", "kf-9.png", "adele.png", "noir.png"}) {
      picture(name);
    }
  }
};

TEST_F(KeyframeEditor, ShowsTheTakesSlotsCandidatesCastAndStylesFromOneRead) {
  store(chapterDocument());
  const NativeKeyframeEditorState state = keyframeEditor(engine(), chapter, "t7");

  EXPECT_EQ(state.take.id, "t7");
  // The count includes v7-end, as closing versions are listed with the opening ones. ASSERT stops
  // the test here, before the indexing below could run past the end.
  ASSERT_EQ(state.versions.size(), 3u);
  EXPECT_EQ(state.versions[0].id, "v7-old");
  EXPECT_EQ(state.versions[0].model, "gpt-image-2.5-flare");
  EXPECT_TRUE(state.versions[0].pg13);
  EXPECT_EQ(state.versions[0].file, mediaFolder() / "kf-7-old.png");
  // No "keyframeId": the newest version not marked "end".
  EXPECT_EQ(state.selectedID, "v7-new");
  // v7-end exists, but the take has no "endKeyframeId", and the closing slot is not filled with
  // the newest version as the opening slot is.
  EXPECT_EQ(state.endSelectedID, std::nullopt);

  struct Expected {
    std::string id;
    std::int64_t number;
    bool closing;
  };
  // Sorted by take number, so 2 precedes 4 although t4 comes first in the chapter. Take 2 adds no
  // closing entry because it is not in firstLast mode, take 9 adds nothing because its keyframeId
  // is null, and the edited take 7 is left out.
  const std::vector<Expected> expected = {{"v2-open", 2, false}, {"v4-open", 4, false}, {"v4-close", 4, true}};
  ASSERT_EQ(state.supportingCandidates.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(state.supportingCandidates[i].id, expected[i].id);
    EXPECT_EQ(state.supportingCandidates[i].takeNumber, expected[i].number);
    EXPECT_EQ(state.supportingCandidates[i].closing, expected[i].closing);
  }
  EXPECT_EQ(state.supportingCandidates[1].takeTitle, "Harbour");

  ASSERT_EQ(state.catalog.size(), 2u);
  // The reference spells the name with a small "a" and the character with a capital, and they
  // still match. Lamp has no reference picture, hence no thumbnail below.
  EXPECT_EQ(state.catalog[0].thumbnail, mediaFolder() / "adele.png");
  EXPECT_EQ(state.catalog[1].thumbnail, std::nullopt);
  // The take writes the name with a combining accent and a trailing space, yet the result has the
  // catalog's spelling. "Nobody" matches no character and is dropped.
  EXPECT_EQ(state.linked.characters, std::vector<std::string>{"Ad\u00e9le"});
  EXPECT_EQ(state.linked.objects, std::vector<std::string>{"Lamp"}) << "an object without a catalog entry is left out";

  // The document has three style references; the one without an id is left out.
  ASSERT_EQ(state.styles.size(), 2u);
  EXPECT_EQ(state.styles[0].name, "Noir");
  EXPECT_EQ(state.styles[0].file, mediaFolder() / "noir.png");
  EXPECT_EQ(state.styles[1].id, "s2");
  // A style without a name gets this default, and one whose file is not in the media folder is
  // still listed.
  EXPECT_EQ(state.styles[1].name, "Style");
  EXPECT_EQ(state.styles[1].file, std::nullopt);
}

// Only an absent "keyframeId" falls back to the newest opening version. Take 9 has a version but a
// null id, and take 7 names an id that matches none, so both show nothing selected.
TEST_F(KeyframeEditor, AChosenIdThatIsNullOrGoneShowsNoSelection) {
  json document = chapterDocument();
  document["shots"][2]["keyframeId"] = "v7-deleted";
  store(document);
  EXPECT_EQ(keyframeEditor(engine(), chapter, "t7").selectedID, std::nullopt);
  EXPECT_EQ(keyframeEditor(engine(), chapter, "t9").selectedID, std::nullopt);
  EXPECT_THROW(
      {
        try {
          keyframeEditor(engine(), chapter, "nope");
        } catch (const NativeFailure& failure) {
          EXPECT_EQ(failure.message, "Take not found.");
          // EXPECT_THROW sees only the type, so the message is checked inside and the failure
          // thrown again; without this the outer check would report that nothing was thrown.
          throw;
        }
      },
      NativeFailure);
}

TEST_F(KeyframeEditor, ChainingNamesThePreviousTakeEvenWithoutItsClosingKeyframe) {
  json document = chapterDocument();
  document["frameMode"] = "firstLast";
  document["chainFrames"] = true;
  // Take 4 sets its own frameMode; with it removed, all takes follow the chapter's firstLast.
  for (auto& take : document["shots"]) take.erase("frameMode");
  store(document);

  EXPECT_FALSE(keyframeEditor(engine(), chapter, "t4").chainedFrom.has_value());
  // Take 4 is first in the chapter, so nothing chains into it, and the number given here is that
  // of the next take in chapter order: 2, not 7.
  EXPECT_EQ(keyframeEditor(engine(), chapter, "t4").chainsInto, 2);

  // Take 2's predecessor has a closing keyframe; take 7's predecessor (take 2) has none.
  const auto fromFour = keyframeEditor(engine(), chapter, "t2").chainedFrom;
  ASSERT_TRUE(fromFour.has_value());
  EXPECT_EQ(fromFour->frameID, "v4-close");
  EXPECT_EQ(fromFour->file, mediaFolder() / "kf-4-close.png");

  // The version v2-close stays in the document; only take 2's choice of it goes. The link to take
  // 2 must then still be reported, with its id and number but without a frame or file.
  json noClosing = document;
  noClosing["shots"][1].erase("endKeyframeId");
  store(noClosing);
  const auto state = keyframeEditor(engine(), chapter, "t7");
  ASSERT_TRUE(state.chainedFrom.has_value());
  EXPECT_EQ(state.chainedFrom->takeID, "t2");
  EXPECT_EQ(state.chainedFrom->takeNumber, 2);
  EXPECT_EQ(state.chainedFrom->frameID, std::nullopt);
  EXPECT_EQ(state.chainedFrom->file, std::nullopt);
  EXPECT_EQ(state.frameMode, NativeFrameMode::firstLast);
}

TEST_F(KeyframeEditor, AVersionWhoseFileIsALinkShowsNoFile) {
  // The old file has to go first, since create_symlink fails when the path already exists. The
  // link points at a real picture in the same folder, so the empty path below comes from its being
  // a link and not from a missing target.
  std::filesystem::remove(mediaFolder() / "kf-7-new.png");
  std::filesystem::create_symlink(mediaFolder() / "kf-7-old.png", mediaFolder() / "kf-7-new.png");
  store(chapterDocument());
  const auto state = keyframeEditor(engine(), chapter, "t7");
  ASSERT_EQ(state.versions.size(), 3u);
  EXPECT_EQ(state.versions[1].id, "v7-new");
  EXPECT_EQ(state.versions[1].file, std::nullopt);
  EXPECT_EQ(state.versions[0].file, mediaFolder() / "kf-7-old.png");
}

class KeyframePreview : public KeyframeEditor {
 protected:
  static NativeKeyframeRequest request() {
    NativeKeyframeRequest made("t7", "gpt-image-2.5-flare", "high", "", "low", false, "", "", std::nullopt,
                               std::string("MY OWN PROMPT"));
    return made;
  }
  // Success gives a fixed text, so a table of cases can compare passing and failing calls in the
  // same way. Other exception types are not caught and fail the test.
  static std::string messageOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const NativeFailure& failure) {
      return failure.message;
    }
    return "(no failure)";
  }
};

TEST_F(KeyframePreview, ShowsThePlannedPromptWithNumberedInputs) {
  json document = chapterDocument();
  // Replaces the whole reference list, styles included, so the three inputs expected below are
  // Adéle's picture, the supporting keyframe and the opening keyframe.
  document["references"] = json::array({{{"id", "r-adele"}, {"kind", "character"}, {"name", "Ad\u00e9le"}, {"file", "adele.png"}}});
  document["shots"][2]["referenceIds"] = {"r-adele"};
  document["shots"][2]["keyframeId"] = "v7-old";
  store(document);
  NativeKeyframeRequest closing = request();
  closing.slot = NativeKeyframeSlot::end;
  closing.supporting = NativeSupportingImage::keyframe("v2-open");

  const NativeKeyframePromptPreview preview = keyframePrompt(engine(), chapter, closing);
  // The preview shows the prompt that planning composes, even when the request brings its own.
  EXPECT_NE(preview.prompt, "MY OWN PROMPT");
  ASSERT_EQ(preview.inputs.size(), 3u);
  for (std::size_t i = 0; i < preview.inputs.size(); ++i) EXPECT_EQ(preview.inputs[i].number, static_cast<std::int64_t>(i) + 1);

  // The same plan as planning itself makes for the request without its prompt.
  const json stored = this->stored();
  NativeKeyframeRequest planned = closing;
  // With the request's prompt left in place, the plan would not be the composed one that the
  // preview is compared with.
  planned.prompt.reset();
  NativeKeyframes::Reference supporting{"supporting", "Take 2 - kf-2-open.png", std::nullopt, std::nullopt,
                                        std::nullopt, "image/png", ""};
  NativeKeyframes::Reference opening{"opening", "Opening frame", "v7-old", "kf-7-old.png", std::nullopt, "image/png", ""};
  const auto plan = NativeKeyframes::plan(stored, stored["shots"][2], planned, supporting, opening);
  EXPECT_EQ(preview.prompt, plan.prompt);
  for (std::size_t i = 0; i < plan.refs.size(); ++i) {
    EXPECT_EQ(preview.inputs[i].kind, plan.refs[i].kind);
    EXPECT_EQ(preview.inputs[i].name, plan.refs[i].name);
  }
}

TEST_F(KeyframePreview, RefusesWhatCannotBeSent) {
  store(chapterDocument());
  test::TempDir outside;
  // The content is only the letter x, yet the file of exactly 10 x 1024 x 1024 bytes passes, so
  // the preview goes by name and size and does not decode the picture.
  auto sized = [&](const std::string& name, std::size_t size) {
    test::writeFile(outside / name, std::string(size, 'x'));
    return outside / name;
  };
  const std::string fileRefused = "Supporting image must be a PNG, JPEG or WebP up to 10 MB.";
  struct Case {
    const char* name;
    std::function<void(NativeKeyframeRequest&)> change;
    std::string message;
  };
  // The files are written when a case's change runs in the loop, not here, so the helper and the
  // folder captured by reference must outlive the table.
  const std::vector<Case> cases = {
      {"a closing request whose opening keyframe was deleted",
       [](NativeKeyframeRequest& r) {
         r.slot = NativeKeyframeSlot::end;
         r.openingKeyframeID = "v7-deleted";
       },
       "The opening keyframe for this closing frame is no longer in the chapter."},
      {"a supporting file of 10,485,760 bytes",
       [&](NativeKeyframeRequest& r) { r.supporting = NativeSupportingImage::file(sized("exact.png", 10'485'760)); },
       "(no failure)"},
      {"a supporting file of 10,485,761 bytes",
       [&](NativeKeyframeRequest& r) { r.supporting = NativeSupportingImage::file(sized("over.png", 10'485'761)); },
       fileRefused},
      {"an empty supporting file",
       [&](NativeKeyframeRequest& r) { r.supporting = NativeSupportingImage::file(sized("empty.png", 0)); }, fileRefused},
      {"a supporting keyframe of the same take",
       [](NativeKeyframeRequest& r) { r.supporting = NativeSupportingImage::keyframe("v7-old"); },
       "Choose a keyframe from another take in this chapter."},
      {"a closing request without an opening keyframe id plans without one",
       [](NativeKeyframeRequest& r) { r.slot = NativeKeyframeSlot::end; }, "(no failure)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case keeps one case's slot or supporting image out of the next.
    NativeKeyframeRequest changed = request();
    c.change(changed);
    EXPECT_EQ(messageOf([&] { keyframePrompt(engine(), chapter, changed); }), c.message);
  }
}

}  // namespace
