/*
 * Builds small JSON chapters, hands them to NativeRenderPlanner::plan, and checks either the
 * refusal text or the keys of the plan that comes back. Most tests make a take, wrap a copy of it
 * in a chapter and pass both along with an item naming the take; failure() turns a refusal into
 * plain text so that accepted and refused input can share one assertion. Where pictures are
 * needed, a scope object installs a fixed reference plan, so the test decides which pictures the
 * planner sees. That installed planner and ICU's default locale are process-wide, which is why
 * both are changed through objects that put the old value back.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"

namespace {

using nlohmann::json;
using vb::NativeRenderItem;
using vb::NativeRenderOptions;
using vb::NativeRenderPlanner;

// The id and the clip follow from the number: 6 gives "take-6" and "take-6.wav". Because start is
// 0, the end value is also the duration in seconds that the length checks see.
json voiceOverTake(int number, double end) {
  return {{"id", "take-" + std::to_string(number)},
          {"number", number},
          {"title", "Dawn"},
          {"role", "NARRATOR"},
          {"mode", "VOICE_OVER"},
          {"start", 0},
          {"end", end},
          {"text", "It was early."},
          {"clip", "take-" + std::to_string(number) + ".wav"}};
}

// The take is copied into the chapter, so a later change to the caller's take does not reach the
// chapter's copy. With no references and no keyframes there is nothing to upload, and the planner
// settles on the t2v workflow. json::array is spelled out because braces around a single JSON
// value are not reliably read as a one-element array.
json chapterWith(const json& take) {
  return {{"_id", "c"}, {"shots", json::array({take})}, {"keyframes", json::array()}};
}

// An empty result means the take was planned, so a table can use "" as the expected message of an
// accepted take. Only NativeFailure is caught; another exception type leaves the helper and fails
// the running test.
std::string failure(const json& chapter, const json& take, const NativeRenderItem& item,
                    const NativeRenderOptions& options = {}) {
  try {
    NativeRenderPlanner::plan(chapter, take, item, options);
  } catch (const vb::NativeFailure& error) {
    return error.message;
  }
  return "";
}

// Restores the user's locale when a test changes it.
struct LocaleScope {
  // Member initialisers run before the constructor body, so this holds the locale that was in
  // force before setDefault replaces it.
  icu::Locale saved = icu::Locale::getDefault();
  explicit LocaleScope(const char* name) {
    // ICU functions return without acting when they are handed a status that already holds an
    // error, so it has to start at U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
  }
  ~LocaleScope() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved, status);
  }
};

// Installs a stand-in reference plan for the scope.
struct PlannedPictures {
  // Filled from the return value of install, which is the planner that was in place before this
  // scope.
  NativeRenderPlanner::Planner saved;
  // Only referencePlan is set on the new planner; the rest of the planning still runs real code on
  // the pictures given here. Nested scopes unwind in reverse order, so each destructor puts back
  // what its own constructor displaced.
  explicit PlannedPictures(NativeRenderPlanner::ReferencePlan plan) {
    NativeRenderPlanner::Planner planner;
    // The plan is captured by value because the constructor parameter is gone by the time the
    // planner calls this function.
    planner.referencePlan = [plan](const json&, const json&, const NativeRenderItem&, const NativeRenderOptions&,
                                   bool) { return plan; };
    saved = NativeRenderPlanner::install(planner);
  }
  ~PlannedPictures() { NativeRenderPlanner::install(saved); }
};

// The locale is pinned because the upper limit in the length message is formatted for the user's
// locale; under a German default the 12.5 case would read 12,5.
TEST(NativeRenderPlan, RefusesTakesThatCannotBeRendered) {
  LocaleScope english("en_US");
  struct Case {
    const char* name;
    std::function<void(json& chapter, json& take, NativeRenderItem& item)> change;
    std::string message;  // empty: planned
  };
  // The length rows fence in the tolerance: 15.0005 seconds is planned and 15.002 is refused,
  // while at the lower end 0.2 passes and 0.19 does not. A missing or non-string clip is refused,
  // but an empty string counts as present.
  const std::vector<Case> cases = {
      {"locked", [](json&, json& take, NativeRenderItem&) { take["number"] = 3, take["renderLocked"] = true; },
       "Take 3 is locked. Unlock it before rendering."},
      {"too long", [](json&, json& take, NativeRenderItem&) { take["number"] = 4, take["end"] = 15.002; },
       "Take 4: rendering requires 0.2\u201315 seconds. Split the take before rendering."},
      {"within the tolerance", [](json&, json& take, NativeRenderItem&) { take["end"] = 15.0005; }, ""},
      {"shortest", [](json&, json& take, NativeRenderItem&) { take["end"] = 0.2; }, ""},
      {"too short", [](json&, json& take, NativeRenderItem&) { take["number"] = 4, take["end"] = 0.19; },
       "Take 4: rendering requires 0.2\u201315 seconds. Split the take before rendering."},
      {"chapter limit", [](json& chapter, json& take, NativeRenderItem&) {
         // Thirteen seconds would fit the usual limit of 15, so the refusal can only come from the
         // chapter's own maximum, which also appears in the message.
         chapter["maxTakeSeconds"] = 12.5, take["number"] = 4, take["end"] = 13;
       }, "Take 4: rendering requires 0.2\u201312.5 seconds. Split the take before rendering."},
      {"no clip", [](json&, json& take, NativeRenderItem&) { take["number"] = 5, take.erase("clip"); },
       "Take 5 has no processed audio clip to finish the video with."},
      {"clip not text", [](json&, json& take, NativeRenderItem&) { take["number"] = 5, take["clip"] = 1; },
       "Take 5 has no processed audio clip to finish the video with."},
      {"empty clip", [](json&, json& take, NativeRenderItem&) { take["clip"] = ""; }, ""},
      {"empty prompt", [](json&, json&, NativeRenderItem& item) { item.prompt = ""; },
       "Provide a render prompt up to 40,000 characters."},
      {"audio tag", [](json&, json&, NativeRenderItem& item) { item.prompt = "Hear <Audio 1>."; },
       "No reference audio/video is uploaded for this take; use the recorded-dialogue instructions instead."},
      {"video tag", [](json&, json&, NativeRenderItem& item) { item.prompt = "See <Video 1>."; },
       "No reference audio/video is uploaded for this take; use the recorded-dialogue instructions instead."},
      {"video tag without space", [](json&, json&, NativeRenderItem& item) { item.prompt = "See <Video1>."; }, ""},
      {"picture without pictures", [](json&, json& take, NativeRenderItem& item) {
         take["number"] = 6, item.prompt = "Show <Picture 1>.";
       }, "Take 6 (Dawn): Prompt refers to <Picture 1>, but t2v uploads 0 actor/reference images. Review the prompt bindings."},
      {"picture spelled as text", [](json&, json& take, NativeRenderItem& item) {
         // The plain spelling "Image 1" is read as a picture tag too, and the refusal quotes it in
         // the <Picture 1> form.
         take["number"] = 6, item.prompt = "Show Image 1.";
       }, "Take 6 (Dawn): Prompt refers to <Picture 1>, but t2v uploads 0 actor/reference images. Review the prompt bindings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh take, chapter and item, so one change cannot leak into the next. The
    // change runs after the chapter has copied the take, so edits to the take reach the planner
    // only through its take argument.
    json take = voiceOverTake(1, 4.25);
    json chapter = chapterWith(take);
    NativeRenderItem item(take["id"].get<std::string>());
    c.change(chapter, take, item);
    EXPECT_EQ(failure(chapter, take, item), c.message);
  }
}

TEST(NativeRenderPlan, TheLimitIsWrittenForTheUsersLocale) {
  LocaleScope german("de_DE");
  json take = voiceOverTake(4, 13);
  json chapter = chapterWith(take);
  chapter["maxTakeSeconds"] = 12.5;
  // Only the upper limit is localised: the same message keeps 0.2 with a point and writes 12.5
  // with a decimal comma.
  EXPECT_EQ(failure(chapter, take, NativeRenderItem("take-4")),
            "Take 4: rendering requires 0.2\u201312,5 seconds. Split the take before rendering.");
  // A whole number is written without a fraction, and the locale is passed in here, so the default
  // set above plays no part.
  EXPECT_EQ(NativeRenderPlanner::limitText(15, "de_DE"), "15");
  EXPECT_EQ(NativeRenderPlanner::limitText(0.1, "en_US"), "0.1");
}

TEST(NativeRenderPlan, ThePromptLimitCountsUserPerceivedCharacters) {
  json take = voiceOverTake(1, 4.25);
  json chapter = chapterWith(take);
  // Starting with the anatomy text keeps the planner from putting it in front itself, which would
  // push the prompt past the limit being measured.
  std::string prompt = NativeRenderPlanner::anatomy;
  const std::size_t filler = 40'000 - prompt.size();  // the anatomy text is ASCII
  prompt.reserve(prompt.size() + filler * 3 + 3);
  // Each filler is the letter e followed by a combining acute accent: three bytes and two code
  // points, but one character to a reader. Counting bytes or code points would put this prompt far
  // above 40,000.
  for (std::size_t i = 0; i < filler; ++i) prompt += "e\xcc\x81";
  NativeRenderItem item("take-1");
  item.prompt = prompt;
  json plan = NativeRenderPlanner::plan(chapter, take, item, {});
  EXPECT_EQ(plan["prompt"], prompt);
  // One more accented letter makes 40,001 characters, the smallest overrun.
  item.prompt = prompt + "e\xcc\x81";
  EXPECT_EQ(failure(chapter, take, item), "Provide a render prompt up to 40,000 characters.");
}

TEST(NativeRenderPlan, AFreshBridgeTakeGetsTheDefaultPromptAndTheTwentyFiveKeys) {
  json take = voiceOverTake(6, 4.25);
  json chapter = chapterWith(take);
  json plan = NativeRenderPlanner::plan(chapter, take, NativeRenderItem("take-6"), {});
  // The count is taken before the lookups below because operator[] on a mutable JSON object adds a
  // missing key as null, which would change the size.
  EXPECT_EQ(plan.size(), 25u) << plan.dump(2);
  EXPECT_EQ(plan["workflow"], "t2v");
  EXPECT_EQ(plan["seed"], nullptr);
  EXPECT_EQ(plan["aspect"], "16:9");
  EXPECT_EQ(plan["removeRenderedMusic"], false);
  EXPECT_EQ(plan["shotId"], "take-6");
  EXPECT_EQ(plan["number"], 6);
  EXPECT_EQ(plan["sourceClip"], "take-6.wav");
  EXPECT_DOUBLE_EQ(plan["duration"].get<double>(), 4.25);
  // The chapter has no style or continuity text, so those sentences keep their labels with nothing
  // between colon and full stop. The duration is written with three decimals: 4.25 becomes 4.250.
  const std::string suggested =
      std::string(NativeRenderPlanner::silentSpeech) +
      "\n\nStyle: . \n\nContinuity: . One continuous scene. No titles or subtitles.\n\nFinal edited duration 4.250 "
      "seconds. Hold the final pose for any extra renderer frames.";
  EXPECT_EQ(plan["suggestedPrompt"], suggested);
  EXPECT_EQ(plan["prompt"], std::string(NativeRenderPlanner::anatomy) + "\n\n" + suggested);
  // Planning reads only its arguments.
  EXPECT_EQ(NativeRenderPlanner::plan(chapter, take, NativeRenderItem("take-6"), {}), plan);
}

TEST(NativeRenderPlan, SoundEffectsAddTheirBlockAndDecideMusicRemoval) {
  json take = voiceOverTake(1, 4.25);
  // The blanks around the text are there to be trimmed; the expected block below starts directly
  // with "0.5 s".
  take["soundEffects"] = {{"prompt", "  0.5 s: a door creaks  "}};
  json chapter = chapterWith(take);
  NativeRenderOptions options;
  options.includeSoundEffects = true;
  json plan = NativeRenderPlanner::plan(chapter, take, NativeRenderItem("take-1"), options);
  const std::string prompt = plan["prompt"];
  EXPECT_NE(prompt.find("synchronized to this 4.250-second take. Sounds to hear, at the indicated times:\n0.5 s: a door creaks\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\nEND SOUND EFFECTS FOR THIS RENDER"));
  // With the option unset, including sound effects turns music removal on, whereas the plain take
  // above gets false. An explicit false from the run wins over that default.
  EXPECT_EQ(plan["removeRenderedMusic"], true);
  options.removeRenderedMusic = false;
  EXPECT_EQ(NativeRenderPlanner::plan(chapter, take, NativeRenderItem("take-1"), options)["removeRenderedMusic"], false);

  // A stored prompt's old block is replaced, not repeated.
  NativeRenderItem again("take-1");
  // Feeding the finished prompt back in must give the same text: the old effects block at its end
  // is cut out before the new one is added.
  again.prompt = prompt;
  const std::string replanned = NativeRenderPlanner::plan(chapter, take, again, options)["prompt"];
  EXPECT_EQ(replanned, prompt);
}

TEST(NativeRenderPlan, TagsAndStageVideo) {
  // The installed plan names the stage workflow but carries no pictures, so the item's stage video
  // is the only upload the prompt can refer to.
  NativeRenderPlanner::ReferencePlan stage;
  stage.workflow = "stage";
  PlannedPictures pictures(stage);
  json take = voiceOverTake(6, 4.25);
  json chapter = chapterWith(take);
  NativeRenderItem item("take-6");
  item.prompt = "Follow <Video 1>.";
  item.stageVideo = "stage-6.mp4";
  json plan = NativeRenderPlanner::plan(chapter, take, item, {});
  EXPECT_EQ(plan["video"], "stage-6.mp4");
  EXPECT_EQ(plan["useAudio"], false);
  EXPECT_TRUE(plan["prompt"].get<std::string>().starts_with("STAGE REFERENCE: <Video 1> is"));
  // There is a single stage video, so <Video 1> is accepted and number 2 gets the same refusal as
  // a video tag on a take without any.
  item.prompt = "Follow <Video 2>.";
  EXPECT_EQ(failure(chapter, take, item),
            "No reference audio/video is uploaded for this take; use the recorded-dialogue instructions instead.");
}

TEST(NativeRenderPlan, ACastPlanBindsTheSpellingsOfItsPictures) {
  NativeRenderPlanner::ReferencePlan cast;
  cast.workflow = "cast";
  cast.audio = true;
  // Three pictures make 1 to 3 the valid tag numbers for the prompts below.
  for (int i = 1; i <= 3; ++i)
    cast.refs.push_back({{"id", "c" + std::to_string(i)}, {"kind", "character"}, {"name", "Ann " + std::to_string(i)},
                         {"file", "c" + std::to_string(i) + ".png"}});
  PlannedPictures pictures(cast);
  json take = voiceOverTake(6, 4.25);
  json chapter = chapterWith(take);
  NativeRenderItem item("take-6");
  // "Image 2" and "@Image2" both become <Picture 2>, but the lower-case "image 2" is left as
  // ordinary words, so the match is case-sensitive.
  item.prompt = "<Picture 1> meets Image 2 and @Image2 by <Picture 3>; image 2 stays.";
  json plan = NativeRenderPlanner::plan(chapter, take, item, {});
  const std::string prompt = plan["prompt"];
  EXPECT_NE(prompt.find("<Picture 1> meets <Picture 2> and <Picture 2> by <Picture 3>; image 2 stays."),
            std::string::npos);
  ASSERT_EQ(plan["references"].size(), 3u);
  // The planned reference gains a mime type worked out from the file's extension.
  EXPECT_EQ(plan["references"][1],
            (json{{"id", "c2"}, {"kind", "character"}, {"name", "Ann 2"}, {"file", "c2.png"}, {"mime", "image/png"}}));

  item.prompt = "<Picture 1>, <Picture 2>, <Picture 3> and <Picture 4>.";
  EXPECT_EQ(failure(chapter, take, item),
            "Take 6 (Dawn): Prompt refers to <Picture 4>, but cast uploads 3 actor/reference images. Review the "
            "prompt bindings.");
  // Numbering starts at 1, so 0 is refused even though every real picture is also mentioned.
  item.prompt = "<Picture 0>, <Picture 1>, <Picture 2>, <Picture 3>.";
  EXPECT_EQ(failure(chapter, take, item),
            "Take 6 (Dawn): Prompt refers to <Picture 0>, but cast uploads 3 actor/reference images. Review the "
            "prompt bindings.");
}

TEST(NativeRenderPlan, OptionsAreChecked) {
  json take = voiceOverTake(1, 4.25);
  json chapter = chapterWith(take);
  struct Case {
    const char* name;
    std::function<void(NativeRenderOptions&)> change;
    std::string message;
  };
  // Zero is excluded and 0.98 is included in the allowed resolution range. The unnamed vector
  // stays alive for the whole loop because the range-for binds it.
  for (const Case& c : std::vector<Case>{
           {"megapixels 1", [](auto& o) { o.megapixels = 1.0; }, "Choose a resolution between 0 and 0.98 megapixels."},
           {"megapixels 0", [](auto& o) { o.megapixels = 0; }, "Choose a resolution between 0 and 0.98 megapixels."},
           {"megapixels 0.98", [](auto& o) { o.megapixels = 0.98; }, ""},
           {"aspect 5:4", [](auto& o) { o.aspect = "5:4"; }, "Unsupported aspect ratio."},
           {"aspect 21:9", [](auto& o) { o.aspect = "21:9"; }, ""},
           {"reference size", [](auto& o) { o.refImageSize = "big"; }, "Invalid reference-image size."},
           {"reference size match", [](auto& o) { o.refImageSize = "match"; }, ""},
       }) {
    SCOPED_TRACE(c.name);
    NativeRenderOptions options;
    c.change(options);
    EXPECT_EQ(failure(chapter, take, NativeRenderItem("take-1"), options), c.message);
  }
}

TEST(NativeRenderPlan, AnEmptyAspectTakesTheKeyframes) {
  NativeRenderPlanner::ReferencePlan framed;
  framed.workflow = "i2v";
  // The keyframe carries its own aspect and the options set none, so 9:16 has to replace the 16:9
  // that a take without a keyframe receives.
  framed.frame = json{{"id", "k1"}, {"kind", "keyframe"}, {"name", "Opening"}, {"file", "k1.jpg"}, {"aspect", "9:16"}};
  PlannedPictures pictures(framed);
  json take = voiceOverTake(1, 4.25);
  json plan = NativeRenderPlanner::plan(chapterWith(take), take, NativeRenderItem("take-1"), {});
  EXPECT_EQ(plan["aspect"], "9:16");
  EXPECT_EQ(plan["keyframe"]["mime"], "image/jpeg");
  EXPECT_NE(plan["suggestedPrompt"].get<std::string>().find("Use the supplied keyframe as the opening composition"),
            std::string::npos);
  // One key more than the 25 of a plain take.
  EXPECT_EQ(plan.size(), 26u);
}

TEST(NativeRenderPlan, AClosingKeyframePutsTheFirstAndLastFramesTextInFront) {
  NativeRenderPlanner::ReferencePlan framed;
  framed.workflow = "i2v";
  // Neither frame stores an aspect here, and plan.opening stays unset, which is why the result has
  // endKeyframe but no openingKeyframe.
  framed.frame = json{{"id", "k1"}, {"kind", "keyframe"}, {"name", "Opening"}, {"file", "k1.png"}};
  framed.closing = json{{"id", "k2"}, {"kind", "keyframe"}, {"name", "Closing"}, {"file", "k2.png"}};
  PlannedPictures pictures(framed);
  json take = voiceOverTake(1, 4.25);
  json plan = NativeRenderPlanner::plan(chapterWith(take), take, NativeRenderItem("take-1"), {});
  EXPECT_TRUE(plan.contains("endKeyframe"));
  EXPECT_FALSE(plan.contains("openingKeyframe"));
  const std::string prompt = plan["prompt"];
  EXPECT_TRUE(prompt.starts_with(std::string(NativeRenderPlanner::closingDirection) + "\n\n"));
  NativeRenderItem again("take-1");
  // Planning the finished prompt again must not put the closing direction in front a second time.
  again.prompt = prompt;
  EXPECT_EQ(NativeRenderPlanner::plan(chapterWith(take), take, again, {})["prompt"], prompt);
}

TEST(NativeRenderOptionsDecoding, OptionsLackingRequiredKeysNameTheFirst) {
  try {
    // The object has several other options but no megapixels, and the decoding error has to
    // mention that key.
    json({{"refImageSize", "max"}, {"lightning", true}, {"freeVram", false}, {"includeObjects", true}})
        .get<NativeRenderOptions>();
    // Without this, options that decoded successfully would let the test pass with nothing
    // checked.
    FAIL() << "decoded";
  } catch (const vb::NativeFailure& error) {
    EXPECT_NE(error.message.find("megapixels"), std::string::npos) << error.message;
  }
}

}  // namespace
