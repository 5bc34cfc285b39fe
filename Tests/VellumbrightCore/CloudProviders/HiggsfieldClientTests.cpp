/*
 * Compares the results of the NativeHiggsfield functions with hand-written tables. These functions
 * price a take, turn its plan into a request, interpret the service's replies and prepare its
 * recording. A plan is a JSON object: annotate checks it and writes the model, resolution, billed
 * seconds and price into it, and submission reads fields of the same names beside a Media holding
 * the uploaded addresses. Refusals arrive as NativeFailure, which failureOf turns into text so
 * that accepted and refused cases can share a table. Two groups touch process-wide state: the
 * German run swaps the locale, and the WAV tests redirect TMPDIR and need ffmpeg on the machine.
 */
#include <algorithm>
#include <clocale>
#include <cstdint>
#include <locale>

#include <gtest/gtest.h>

#include "Platform/Text.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/WaveFile.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/ScriptPipeline/NativeScriptPrompts.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"

namespace vb {
namespace {

using nlohmann::json;

// Runs the operation and returns the message of the NativeFailure it throws, or an empty string
// when it returns normally, so a table can write "" for an accepted case. Other exception types
// pass through and fail the test instead of being mistaken for a refusal.
template <class Operation>
std::string failureOf(Operation&& operation) {
  try {
    operation();
  } catch (const NativeFailure& failure) {
    return failure.message;
  }
  return "";
}

// Throws when the id is unknown, so a renamed or removed model stops the test with its id in the
// message instead of an empty result being dereferenced.
NativeHiggsfieldModel modelNamed(const std::string& id) {
  auto found = NativeHiggsfield::model(id);
  if (!found) throw std::runtime_error("no model " + id);
  return *found;
}

// Builds reference sheets numbered from 1, so sheets(2) holds "Sheet 1" with file "s1" and "Sheet
// 2" with file "s2".
json sheets(int count) {
  // Starts from json::array() because a default json is null, and sheets(0) should still be an
  // array.
  json list = json::array();
  for (int index = 1; index <= count; ++index)
    list.push_back({{"kind", "character"}, {"name", "Sheet " + std::to_string(index)}, {"file", "s" + std::to_string(index)}});
  return list;
}

// Numbers written with German separators everywhere the C and C++ libraries look, for one scope.
class GermanNumbers {
 public:
  // Calling setlocale with a null name only queries the current setting. The result points to
  // storage a later setlocale call may overwrite, so it is copied into a string before the locale
  // changes.
  GermanNumbers() : savedC_(std::setlocale(LC_ALL, nullptr)), savedCpp_(std::locale()) {
    available_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    // The std::locale constructor throws for a name the system doesn't know, so it runs only once
    // setlocale has accepted the same name.
    if (available_) std::locale::global(std::locale("de_DE.UTF-8"));
  }
  // Runs on every way out of the scope, including a skipped test, so later tests don't inherit
  // German separators.
  ~GermanNumbers() {
    std::setlocale(LC_ALL, savedC_.c_str());
    std::locale::global(savedCpp_);
  }
  // False when the machine lacks the German locale. The test must then skip, because it would
  // otherwise pass without having exercised a decimal comma.
  bool available() const { return available_; }

 private:
  std::string savedC_;
  std::locale savedCpp_;
  bool available_ = false;
};

TEST(NativeHiggsfieldPrices, BilledSecondsRoundUpPastAMillisecondWithinTheModelsRange) {
  struct Case {
    const char* model;
    double duration;
    int billed;
  };
  // Seconds round up only when they pass a whole second by more than a millisecond: 5.0005 stays
  // 5, while 5.002 becomes 6. The result is then held to the model's range, so 2.0 becomes 4 on
  // Seedance but 3 on Kling, and 40 becomes 15 on Seedance 2.0.
  for (const Case& item : std::vector<Case>{{"seedance-2.5", 5.0005, 5},
                                            {"seedance-2.5", 5.002, 6},
                                            {"seedance-2.5", 2.0, 4},
                                            {"seedance-2.0", 2.0, 4},
                                            {"kling-3.0", 2.0, 3},
                                            {"seedance-2.5", 30.0009, 30},
                                            {"seedance-2.0", 40, 15},
                                            {"kling-3.0", 0, 3}}) {
    SCOPED_TRACE(std::string(item.model) + " " + std::to_string(item.duration));
    EXPECT_EQ(NativeHiggsfield::billedSeconds(modelNamed(item.model), item.duration), item.billed);
  }
}

TEST(NativeHiggsfieldPrices, ListPriceUsesTheResolutionsRateAndTheReferenceFactor) {
  const NativeHiggsfieldModel seedance = modelNamed("seedance-2.0");
  // 8.4 s is billed as 9, and 9 × 0.3024 × 1.2 = 3.26592. The last argument adds the 1.2 reference
  // factor. A small tolerance is allowed because the product is floating point.
  EXPECT_NEAR(NativeHiggsfield::price(seedance, "720p", 8.4, true), 3.26592, 1e-9);
  struct Case {
    std::string resolution;
    bool reference;
    double price;
  };
  // A resolution the model has no rate for, here "2k" or an empty string, is charged at the 720p
  // rate of 0.3024 instead of being refused.
  for (const Case& item : std::vector<Case>{{"2k", true, 0.3024 * 9 * 1.2},
                                            {"720p", false, 0.3024 * 9},
                                            {"4k", false, 1.5552 * 9},
                                            {"", false, 0.3024 * 9}}) {
    SCOPED_TRACE(item.resolution);
    EXPECT_NEAR(NativeHiggsfield::price(seedance, item.resolution, 8.4, item.reference), item.price, 1e-9);
  }
  // With the rate table emptied there is no 720p rate to fall back on either, and the price is 0
  // rather than an error.
  NativeHiggsfieldModel unpriced = seedance;
  unpriced.perSecond.clear();
  EXPECT_EQ(NativeHiggsfield::price(unpriced, "720p", 8.4, true), 0);
}

// One take and what annotate should make of it. The fields after failure are compared only when
// failure is empty, so refused rows leave them at their defaults.
struct AnnotateCase {
  std::string name;
  std::string model;
  // The resolution asked for, or nullopt when none was chosen. It can differ from
  // writtenResolution, since annotate replaces one the model doesn't offer.
  std::optional<std::string> resolution;
  json plan;
  std::string failure = "";  // empty when the take passes
  std::string writtenResolution = "";
  int billed = 0;
  double price = 0;
};

std::vector<AnnotateCase> annotateCases() {
  const json keyframe = {{"kind", "keyframe"}, {"name", "Opening"}, {"file", "k.png"}};
  // Nine sheets and a keyframe make ten pictures, one over the Seedance 2.0 limit. The "nine
  // sheets" row sends the same take without the keyframe and passes, which pins the limit from
  // both sides.
  json nineAndKeyframe = {{"number", 12}, {"duration", 6.0}, {"references", sheets(9)}, {"keyframe", keyframe}};
  // Prices are written as rate × billed seconds, times 1.2 in reference mode, so a row shows which
  // mode it expects. A closing keyframe alone counts as a reference: 3.0 s bills as 4, giving
  // 0.2056 × 4 × 1.2. Adding an opening keyframe switches to image mode and drops the 1.2. The
  // length limit shares the millisecond tolerance of billing: 30.0009 s passes as 30, while
  // 30.0011 s is refused, though its message still prints 30.0. A plan without a number is
  // reported as take 0.
  return {
      {"Kling too long", "kling-3.0", std::nullopt, {{"number", 7}, {"duration", 16.4}, {"keyframe", keyframe}},
       "Take 7 is 16.4 s; Kling 3.0 Pro renders up to 15 s. Split the take."},
      {"Seedance 2.5 a hair over 30 s", "seedance-2.5", std::nullopt,
       {{"number", 4}, {"duration", 30.0009}, {"references", sheets(1)}}, "", "720p", 30, 0.4622 * 30 * 1.2},
      {"Seedance 2.5 too long", "seedance-2.5", std::nullopt,
       {{"number", 4}, {"duration", 30.0011}, {"references", sheets(1)}},
       "Take 4 is 30.0 s; Seedance 2.5 renders up to 30 s. Split the take."},
      {"nine sheets and a keyframe", "seedance-2.0", std::nullopt, nineAndKeyframe,
       "Take 12 sends 10 images; Seedance 2.0 accepts up to 9. Unselect some references, or choose Seedance 2.5."},
      {"nine sheets", "seedance-2.0", "1080p", {{"number", 12}, {"duration", 6.0}, {"references", sheets(9)}}, "",
       "1080p", 6, 0.6804 * 6 * 1.2},
      {"4k is not offered on Seedance 2.5", "seedance-2.5", "4k", {{"number", 1}, {"duration", 5.5}, {"keyframe", keyframe}},
       "", "720p", 6, 0.4622 * 6},
      {"closing keyframe alone is one reference picture", "seedance-2.5", "480p",
       {{"number", 2}, {"duration", 3.0}, {"endKeyframe", keyframe}}, "", "480p", 4, 0.2056 * 4 * 1.2},
      {"keyframe and closing keyframe stay image mode", "seedance-2.5", "480p",
       {{"number", 2}, {"duration", 3.0}, {"keyframe", keyframe}, {"endKeyframe", keyframe}}, "", "480p", 4, 0.2056 * 4},
      {"no picture at all", "seedance-2.5", std::nullopt, {{"number", 3}, {"duration", 5.0}},
       "Take 3: Seedance 2.5 needs a keyframe or a character or object sheet."},
      {"unknown model", "veo-3", std::nullopt, {{"number", 3}, {"duration", 5.0}}, "Choose a Higgsfield model."},
      {"Kling with recorded audio", "kling-3.0", std::nullopt,
       {{"number", 5}, {"duration", 5.0}, {"useAudio", true}, {"keyframe", keyframe}},
       "Take 5: Kling 3.0 Pro on Higgsfield can’t lip sync to the take’s recording. Choose Seedance, or turn off Send "
       "recorded audio for this take."},
      {"Kling with a stage video", "kling-3.0", std::nullopt,
       {{"number", 5}, {"duration", 5.0}, {"video", "stage.mp4"}, {"keyframe", keyframe}},
       "Take 5: Kling 3.0 Pro can’t follow a 3D Stage video. Choose Seedance, or render this take from its storyboard."},
      {"Kling without a keyframe", "kling-3.0", std::nullopt, {{"duration", 5.0}, {"references", sheets(2)}},
       "Take 0: Kling 3.0 Pro starts from the take’s keyframe, and none is selected. Generate or select a keyframe, or "
       "choose Seedance."},
      {"Kling with a keyframe among the references", "kling-3.0", "720p",
       {{"number", 9}, {"duration", 2.0}, {"references", json::array({sheets(1)[0], keyframe})}}, "", "1080p", 3,
       0.168 * 3},
  };
}

// Kept apart from the tests so that the same table can run under the normal locale and again under
// the German one.
void checkAnnotations() {
  for (const AnnotateCase& item : annotateCases()) {
    SCOPED_TRACE(item.name);
    // annotate writes into the plan it is given, so it works on a copy and item.plan stays
    // available for comparison.
    json plan = item.plan;
    const std::string failure = failureOf([&] { NativeHiggsfield::annotate(plan, item.model, item.resolution); });
    EXPECT_EQ(failure, item.failure);
    if (!item.failure.empty()) {
      EXPECT_EQ(plan, item.plan);  // a refused take's plan is left as it was
      continue;
    }
    EXPECT_EQ(plan["provider"], "higgsfield");
    EXPECT_EQ(plan["model"], item.model);
    EXPECT_EQ(plan["resolution"], item.writtenResolution);
    // The type is checked separately because json compares numbers by value, so 6.0 would also
    // equal 6 in the next check.
    EXPECT_TRUE(plan["billedSeconds"].is_number_integer());
    EXPECT_EQ(plan["billedSeconds"], item.billed);
    EXPECT_NEAR(plan["listPriceUSD"].get<double>(), item.price, 1e-9);
  }
}

TEST(NativeHiggsfieldAnnotate, ChecksAndPricesEachTake) { checkAnnotations(); }

// Messages such as "Take 7 is 16.4 s" are compared letter for letter, so formatting that followed
// the locale would give "16,4" and fail here.
TEST(NativeHiggsfieldAnnotate, MessagesKeepTheirDecimalPointUnderGermanNumbers) {
  GermanNumbers german;
  if (!german.available()) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  checkAnnotations();
}

// A take in reference mode with both keyframes and a recording. billedSeconds (8) differs from
// duration (7.5) so a test can tell which one is sent, and "02" is zero-padded to show that the
// digits are carried over as written.
json referencePlan() {
  return {{"number", 6},
          {"model", "seedance-2.0"},
          {"resolution", "720p"},
          {"billedSeconds", 8},
          {"duration", 7.5},
          {"references", sheets(2)},
          {"keyframe", {{"kind", "keyframe"}, {"name", "Opening"}}},
          {"endKeyframe", {{"kind", "keyframe"}, {"name", "Closing"}}},
          {"useAudio", true},
          {"prompt", "Ann waves at <Picture 02> while <Video 1> plays."}};
}

// Addresses matching referencePlan: two references for its two sheets, one for each keyframe and
// one for the recording. No video is set, so a test that wants one adds it.
NativeHiggsfield::Media allMedia() {
  NativeHiggsfield::Media media;
  media.references = {"https://cdn/r1", "https://cdn/r2"};
  media.keyframe = "https://cdn/k";
  media.endKeyframe = "https://cdn/e";
  media.audio = "https://cdn/a.wav";
  return media;
}

TEST(NativeHiggsfieldSubmission, ReferenceModeNamesEveryPictureAndTheAudio) {
  const auto request = NativeHiggsfield::submission(referencePlan(), allMedia());
  EXPECT_EQ(request.path, "bytedance/seedance-2.0/reference-to-video");
  const json& body = request.body;
  // Pictures are numbered from 1 in the order of image_urls: two references, then the opening
  // keyframe as 3 and the closing one as 4. The prompt mentions neither keyframe nor the audio, so
  // a sentence for each is put in front, separated by blank lines. The picture and video tags
  // already in the prompt are converted where they stand.
  EXPECT_EQ(body["prompt"],
            "@Audio1 is the take’s recorded performance and starts at frame 0.\n\n"
            "@Image4 is the closing frame: end the video on its composition, characters, setting and lighting.\n\n"
            "@Image3 is the opening frame: start from its composition, characters, setting and lighting.\n\n"
            "Ann waves at @Image02 while @Video1 plays.");
  EXPECT_EQ(body["image_urls"], json::array({"https://cdn/r1", "https://cdn/r2", "https://cdn/k", "https://cdn/e"}));
  EXPECT_EQ(body["audio_urls"], json::array({"https://cdn/a.wav"}));
  // Tested with contains because operator[] on a const json requires the key to exist.
  EXPECT_FALSE(body.contains("video_urls"));
  EXPECT_TRUE(body["duration"].is_number_integer());
  // The billed 8 seconds are sent, not the take's own 7.5.
  EXPECT_EQ(body["duration"], 8);
  EXPECT_EQ(body["resolution"], "720p");
  EXPECT_EQ(body["generate_audio"], true);
  EXPECT_EQ(body["aspect_ratio"], "16:9");
}

// When the prompt already contains planning's sentence about the keyframe or the audio, the tag
// goes into that sentence and no extra paragraph is put in front. The keyframe sentence appears
// twice to show that each occurrence is rewritten.
TEST(NativeHiggsfieldSubmission, PlanningsOwnSentencesAreRewrittenInPlace) {
  json plan = referencePlan();
  plan["prompt"] =
      "Use the supplied keyframe as the opening composition. The uploaded audio starts at frame 0. Again: Use the "
      "supplied keyframe as the opening composition.";
  // The closing keyframe is removed from both the plan and the media, which leaves two sheets and
  // one keyframe, so the keyframe is still @Image3.
  plan.erase("endKeyframe");
  NativeHiggsfield::Media media = allMedia();
  media.endKeyframe.reset();
  media.video = "https://cdn/stage.mp4";
  const json body = NativeHiggsfield::submission(plan, media).body;
  EXPECT_EQ(body["prompt"],
            "Use @Image3 as the opening composition. The uploaded audio @Audio1 starts at frame 0. Again: Use @Image3 as "
            "the opening composition.");
  EXPECT_EQ(body["video_urls"], json::array({"https://cdn/stage.mp4"}));
}

TEST(NativeHiggsfieldSubmission, ReferenceModeSendsOnlyAspectsTheServiceTakes) {
  struct Case {
    std::optional<std::string> aspect;
    std::optional<std::string> sent;
  };
  // A plan without an aspect gets 16:9. One the service doesn't take, such as 2:1, is left out of
  // the body altogether instead of being swapped for the default.
  for (const Case& item : std::vector<Case>{{std::nullopt, "16:9"}, {"2:1", std::nullopt}, {"9:16", "9:16"},
                                            {"21:9", "21:9"}, {"2:3", std::nullopt}}) {
    SCOPED_TRACE(item.aspect.value_or("none"));
    json plan = referencePlan();
    if (item.aspect) plan["aspect"] = *item.aspect;
    const json body = NativeHiggsfield::submission(plan, allMedia()).body;
    if (item.sent) EXPECT_EQ(body["aspect_ratio"], *item.sent);
    else EXPECT_FALSE(body.contains("aspect_ratio"));
  }
}

// Image mode has no numbered pictures to point at, so picture tags become the names of the plan's
// references, and a number with no reference behind it becomes "the subject". Whole bodies are
// compared, so an unexpected extra key fails too: the plans set an aspect, and it must not be
// sent.
TEST(NativeHiggsfieldSubmission, ImageModeNamesPicturesAndBuildsEachModelsBody) {
  const json named = {{{"kind", "character"}, {"name", "Ann"}}, {{"kind", "object"}, {"name", "Lamp"}}};
  // There is no billedSeconds here, so the length comes from duration: 4.2 is sent as 5. With two
  // named references, <Picture 3> has no match.
  json kling = {{"number", 3},
                {"model", "kling-3.0"},
                {"duration", 4.2},
                {"references", named},
                {"keyframe", {{"kind", "keyframe"}}},
                {"includeSoundEffects", false},
                {"aspect", "16:9"},
                {"prompt", "<Picture 1> lifts <Picture 2> beside <Picture 3>."}};
  NativeHiggsfield::Media media;
  media.keyframe = "https://cdn/k";
  media.references = {"https://cdn/r1"};
  auto request = NativeHiggsfield::submission(kling, media);
  EXPECT_EQ(request.path, "kling-video/v3.0/pro/image-to-video");
  EXPECT_EQ(request.body, (json{{"image_url", "https://cdn/k"},
                                {"prompt", "Ann lifts Lamp beside the subject."},
                                {"duration", 5},
                                {"sound", "off"}}));

  kling["includeSoundEffects"] = true;
  // Without a keyframe address, the first reference address takes its place as the starting
  // picture.
  media.keyframe.reset();
  request = NativeHiggsfield::submission(kling, media);
  EXPECT_EQ(request.body["image_url"], "https://cdn/r1");
  EXPECT_EQ(request.body["sound"], "on");

  // This plan has no resolution, so 720p is sent, and no references, so <Picture 1> turns into
  // "the subject".
  const json seedance = {{"number", 3},     {"model", "seedance-2.5"}, {"billedSeconds", 5},
                         {"keyframe", {{"kind", "keyframe"}}}, {"endKeyframe", true},
                         {"aspect", "1:1"}, {"prompt", "<Picture 1> runs."}, {"includeSoundEffects", true}};
  NativeHiggsfield::Media frames;
  frames.keyframe = "https://cdn/k";
  frames.endKeyframe = "https://cdn/e";
  request = NativeHiggsfield::submission(seedance, frames);
  EXPECT_EQ(request.path, "bytedance/seedance-2.5/image-to-video");
  EXPECT_EQ(request.body, (json{{"image_url", "https://cdn/k"},
                                {"end_image_url", "https://cdn/e"},
                                {"prompt", "the subject runs."},
                                {"duration", 5},
                                {"resolution", "720p"},
                                {"generate_audio", true}}));
}

TEST(NativeHiggsfieldSubmission, RefusesWhatCannotBeSent) {
  EXPECT_EQ(failureOf([] { NativeHiggsfield::submission({{"model", "kling-2.0"}}, {}); }),
            "This render’s Higgsfield model is no longer available.");
  // The plan lists a keyframe, but the media holds no address for one. The uploaded addresses
  // decide whether there is a picture to start from.
  EXPECT_EQ(failureOf([] {
              NativeHiggsfield::submission({{"model", "kling-3.0"}, {"number", 5}, {"keyframe", json::object()}}, {});
            }),
            "Take 5 has no keyframe to start from.");
}

TEST(NativeHiggsfieldFit, DropsTheStandardParagraphsThenParagraphsFromTheFront) {
  const std::string anatomy = NativeScriptPrompts::anatomy();
  // Written out in full because fit has to recognise this paragraph to drop it early. If the
  // standard wording changes, this copy has to change with it.
  const std::string silent =
      "Generate silent visual action. All people remain silent. No speech, lip sync, vocal reactions or music; the "
      "take’s current processed voice-over will be added in editing.";
  const std::string prompt = "Opening beat.\n\n" + anatomy + "\n\nMiddle beat.\n\n" + silent + "\n\nFinal beat.";
  // Counts characters as a reader sees them, the unit the limit uses, not bytes.
  const auto length = [](const std::string& text) { return static_cast<int>(platform::Text::graphemeCount(text)); };
  struct Case {
    std::string name;
    std::string prompt;
    int limit;
    std::string fitted;
  };
  const std::string decomposed = "e\xCC\x81";  // e and a combining acute: one character
  std::string tenAccents;
  for (int index = 0; index < 10; ++index) tenAccents += decomposed;
  // One character over the limit removes both standard paragraphs, wherever they stand. If the
  // rest is still too long, paragraphs go from the front, so at limit 12 only "Final beat." (11
  // characters) remains. A last paragraph that is too long by itself is cut at the limit. Each
  // accented letter takes 3 bytes but counts as one character, so a limit of 5 keeps 15 bytes and
  // never splits a letter from its accent.
  for (const Case& item : std::vector<Case>{
           {"exactly at the limit", prompt, length(prompt), prompt},
           {"standard paragraphs go first", prompt, length(prompt) - 1, "Opening beat.\n\nMiddle beat.\n\nFinal beat."},
           {"then the front", prompt, length("Middle beat.\n\nFinal beat."), "Middle beat.\n\nFinal beat."},
           {"the end survives", prompt, 12, "Final beat."},
           {"one long paragraph is cut", "abcdefghij", 4, "abcd"},
           {"characters as users see them", tenAccents, 5, tenAccents.substr(0, 5 * decomposed.size())},
       }) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(NativeHiggsfield::fit(item.prompt, item.limit), item.fitted);
  }
}

// Shows that submission itself applies fit to a Kling prompt. The text is 3000 + 2 + 17 = 3019
// characters, over the limit, so the long first paragraph is dropped whole and the ending is kept.
TEST(NativeHiggsfieldFit, KlingPromptsAreFittedToItsLimit) {
  std::string prompt = std::string(3000, 'a') + "\n\nKeep this ending.";
  const json plan = {{"model", "kling-3.0"}, {"duration", 5.0}, {"keyframe", json::object()}, {"prompt", prompt}};
  NativeHiggsfield::Media media;
  media.keyframe = "https://cdn/k";
  EXPECT_EQ(NativeHiggsfield::submission(plan, media).body["prompt"], "Keep this ending.");
}

TEST(NativeHiggsfieldReplace, RewritesFromTheLastMatchAndLeavesBadPatterns) {
  // Receives the text of the first capture group and doubles it, so the expected strings show
  // exactly what was captured.
  const auto twice = [](const std::string& digits) { return "[" + digits + digits + "]"; };
  EXPECT_EQ(NativeHiggsfield::replace("<Picture 1> and <Picture\t22>", R"(<Picture\s+(\d+)>)", twice),
            "[11] and [2222]");
  // A pattern that doesn't compile returns the text unchanged instead of throwing.
  EXPECT_EQ(NativeHiggsfield::replace("<Picture 1>", "(unclosed", twice), "<Picture 1>");
  // The match on "a" leaves the group unset, so that match stays as it was; only "b" has a capture
  // to pass on.
  EXPECT_EQ(NativeHiggsfield::replace("ab", "a|(b)", twice), "a[bb]");
  // Each accented letter takes two bytes in UTF-8, so this would come out garbled if match
  // positions counted in characters were used as byte offsets.
  EXPECT_EQ(NativeHiggsfield::replace("é <Video 3> ü", R"(<Video\s+(\d+)>)", twice), "é [33] ü");
}

TEST(NativeHiggsfieldAuthorization, AcceptsKeyIdAndSecretWithOrWithoutThePrefix) {
  const std::string keyForm =
      "The Higgsfield key must be the key ID and secret joined by a colon (KEY_ID:KEY_SECRET). Update it in Settings → "
      "Connections.";
  const std::string missing = NativeProviderKey::missingMessage("higgsfield", "Rendering with Higgsfield");
  // Makes sure the expected message is a real one. If it were empty, the blank and absent rows
  // would pass even when the key was accepted.
  ASSERT_NE(missing.find("Rendering with Higgsfield needs a Higgsfield API key"), std::string::npos);
  struct Case {
    std::optional<std::string> stored;
    std::string value;
    std::string failure;
  };
  // Outer whitespace is trimmed, and a "Key" prefix is accepted, with its spacing reduced to one
  // space, or added when absent. Whitespace inside the ID or secret is refused, including the
  // no-break space, which is easily pasted unseen. Blank or absent input gets the message about a
  // missing key, not the one about its form.
  for (const Case& item : std::vector<Case>{{"  Key id:secret \n", "Key id:secret", ""},
                                            {"id:secret", "Key id:secret", ""},
                                            {"\tKey   id:secret\r\n", "Key id:secret", ""},
                                            {"Key ", "", keyForm},
                                            {"id secret:x", "", keyForm},
                                            {"idsecret", "", keyForm},
                                            {"id:sec\u00A0ret", "", keyForm},
                                            {" \n ", "", missing},
                                            {std::nullopt, "", missing}}) {
    SCOPED_TRACE(item.stored.value_or("none"));
    std::string value;
    // A refusal throws before the assignment, so value stays empty, as the refused rows expect.
    EXPECT_EQ(failureOf([&] { value = NativeHiggsfield::authorization(item.stored); }), item.failure);
    EXPECT_EQ(value, item.value);
  }
}

TEST(NativeHiggsfieldUpload, PutsTheFileWhereTheReplySaysWithItsHeaders) {
  const json reply = {{"upload_url", "https://bucket.example/put?sig=1"},
                      {"public_url", "https://cdn.example/file.png"},
                      {"content_type", "image/png"},
                      {"upload_headers", {{"x-amz-acl", "private"}}}};
  const auto upload = NativeHiggsfield::upload(reply, "PNGBYTES");
  EXPECT_EQ(upload.publicURL, "https://cdn.example/file.png");
  EXPECT_EQ(upload.request.method, "PUT");
  EXPECT_EQ(upload.request.url, "https://bucket.example/put?sig=1");
  EXPECT_EQ(upload.request.body, "PNGBYTES");
  EXPECT_EQ(upload.request.timeout, 300);
  EXPECT_EQ(upload.request.headers,
            (platform::HttpHeaders{{"x-amz-acl", "private"}, {"Content-Type", "image/png"}}));
  // Header names are case-insensitive, so the name is lowercased before the comparison. The upload
  // goes to an address taken from the reply and must not carry an authorization header.
  for (const auto& header : upload.request.headers) EXPECT_NE(platform::Text::lowercased(header.first), "authorization");

  struct Case {
    std::string name;
    json headers;
    platform::HttpHeaders sent;
  };
  // A content type among the reply's headers is kept, whatever the case of its name, and no second
  // one is added. One value that isn't text discards the whole set, so "x-a" goes along with
  // "x-b", and the type is then taken from content_type.
  for (const Case& item : std::vector<Case>{
           {"a type of its own wins", {{"content-type", "image/webp"}}, {{"content-type", "image/webp"}}},
           {"headers that are not all text are dropped", {{"x-a", "1"}, {"x-b", 2}}, {{"Content-Type", "image/png"}}},
           {"no headers", json::array(), {{"Content-Type", "image/png"}}},
       }) {
    SCOPED_TRACE(item.name);
    json changed = reply;
    changed["upload_headers"] = item.headers;
    EXPECT_EQ(NativeHiggsfield::upload(changed, "x").request.headers, item.sent);
  }
  json untyped = reply;
  untyped.erase("upload_headers");
  // With no headers and a content_type that isn't text, no type is guessed and the request carries
  // no headers.
  untyped["content_type"] = 7;
  EXPECT_TRUE(NativeHiggsfield::upload(untyped, "x").request.headers.empty());
}

TEST(NativeHiggsfieldUpload, RefusesAddressesThatAreNotHttps) {
  struct Case {
    json upload;
    json publicURL;
  };
  for (const Case& item : std::vector<Case>{{"http://bucket.example/put", "https://cdn.example/f"},
                                            {"https://bucket.example/put", "HTTPS://cdn.example/f"},
                                            {"HTTPS://bucket.example/put", "https://cdn.example/f"},
                                            {"https://bucket.example/put", "http://cdn.example/f"},
                                            {"not an address", "https://cdn.example/f"},
                                            {nullptr, "https://cdn.example/f"},
                                            {"https://bucket.example/put", 5}}) {
    SCOPED_TRACE(item.upload.dump() + " " + item.publicURL.dump());
    json reply = {{"public_url", item.publicURL}};
    // A null in the table stands for a reply that lacks the key altogether.
    if (!item.upload.is_null()) reply["upload_url"] = item.upload;
    EXPECT_EQ(failureOf([&] { NativeHiggsfield::upload(reply, "x"); }), "Higgsfield did not return an upload address.");
  }
}

TEST(NativeHiggsfieldStatus, ReadsEachStatusWord) {
  struct Case {
    json reply;
    std::string status;
    std::string error;
    std::optional<std::string> video;
  };
  const std::string failed = "Higgsfield reported that the generation failed. Failed requests are not charged.";
  // Status words are matched exactly, and anything unrecognised, even "FAILED" or a reply that
  // isn't an object, reads as queued instead of throwing. A completed reply counts only with an
  // https video address; otherwise it becomes a failure. A video address that arrives while the
  // job is still in progress is ignored. An error may be plain text or an object with a message,
  // and the general sentence is used when neither is there.
  for (const Case& item : std::vector<Case>{
           {{{"status", "completed"}, {"video", {{"url", "https://cdn/v.mp4"}}}}, "completed", "", "https://cdn/v.mp4"},
           {{{"status", "completed"}, {"video", {{"url", ""}}}}, "failed", "Higgsfield finished without a video.", {}},
           {{{"status", "completed"}, {"video", {{"url", "http://cdn/v.mp4"}}}}, "failed",
            "Higgsfield finished without a video.", {}},
           {{{"status", "completed"}}, "failed", "Higgsfield finished without a video.", {}},
           {{{"status", "in_progress"}, {"video", {{"url", "https://cdn/v.mp4"}}}}, "running", "", {}},
           {{{"status", "failed"}, {"error", {{"message", "Bad prompt"}}}}, "failed", "Bad prompt", {}},
           {{{"status", "failed"}, {"error", "Out of credits"}}, "failed", "Out of credits", {}},
           {{{"status", "failed"}, {"error", {{"code", 3}}}}, "failed", failed, {}},
           {{{"status", "nsfw"}}, "failed",
            "Higgsfield’s content moderation rejected this take’s input or output. It was not charged; revise the "
            "prompt or references.",
            {}},
           {{{"status", "canceled"}}, "cancelled", "", {}},
           {{{"status", "cancelled"}}, "cancelled", "", {}},
           {{{"status", "FAILED"}}, "queued", "", {}},
           {{{"status", 3}}, "queued", "", {}},
           {json::array(), "queued", "", {}},
       }) {
    SCOPED_TRACE(item.reply.dump());
    const auto status = NativeHiggsfield::status(item.reply);
    EXPECT_EQ(status.status, item.status);
    EXPECT_EQ(status.error, item.error);
    EXPECT_EQ(status.video, item.video);
  }
}

TEST(NativeHiggsfieldContentType, GoesByTheExtensionInLowerCase) {
  struct Case {
    std::string file;
    std::optional<std::string> type;
  };
  // The type is chosen from the name alone, so these files needn't exist. Extensions outside the
  // table, such as mov and mp3, give nullopt instead of a general type.
  for (const Case& item : std::vector<Case>{{"Frame.JPG", "image/jpeg"},
                                            {"/takes/a.jpeg", "image/jpeg"},
                                            {"sheet.png", "image/png"},
                                            {"s.webp", "image/webp"},
                                            {"s.gif", "image/gif"},
                                            {"voice.wav", "audio/wav"},
                                            {"stage.mp4", "video/mp4"},
                                            {"clip.mov", std::nullopt},
                                            {"voice.mp3", std::nullopt},
                                            {"noextension", std::nullopt}}) {
    SCOPED_TRACE(item.file);
    EXPECT_EQ(NativeHiggsfield::contentType(item.file), item.type);
  }
}

// Writes a mono 16-bit 440 Hz tone at 48000 samples a second. std::to_string follows the C locale,
// and ffmpeg needs a decimal point in the duration, so this must not run while GermanNumbers is
// alive.
void sine(const std::filesystem::path& file, double seconds) {
  test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds), "-ac", "1", "-c:a",
                    "pcm_s16le", file.string()});
}

TEST(NativeHiggsfieldWav, PadsTheRecordingWithSilenceAndKeepsALongerOne) {
  test::TempDir media;
  test::TempDir temporary;
  // Points temporary files at an empty directory of the test's own, so that anything left behind
  // can be noticed.
  test::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
  sine(media / "short.wav", 3.2);
  sine(media / "long.wav", 7);
  const test::Wave source = test::readWave(test::readFile(media / "short.wav"));
  // 3.2 s × 48000 = 153600 samples. The silent tail expected below is worked out from this count,
  // so the test stops here if the source is wrong.
  ASSERT_EQ(source.samples.size(), 153600u);

  struct Case {
    std::string file;
    std::size_t frames;
    std::size_t silentTail;
  };
  // Both are asked to fill 5 s, which is 240000 frames. The short file gets 240000 − 153600 =
  // 86400 frames of silence, while the 7 s file keeps its 336000 frames uncut.
  for (const Case& item : std::vector<Case>{{"short.wav", 240000, 86400}, {"long.wav", 336000, 0}}) {
    SCOPED_TRACE(item.file);
    const test::Wave wave = test::readWave(NativeHiggsfield::wav(media / item.file, 5));
    EXPECT_EQ(wave.format == 1 || wave.format == 0xFFFE, true);
    EXPECT_EQ(wave.channels, 1);
    EXPECT_EQ(wave.rate, 48000);
    EXPECT_EQ(wave.bits, 16);
    // Must be an ASSERT: with too few samples, the subtraction that follows would step back past
    // the beginning of the vector.
    ASSERT_EQ(wave.samples.size(), item.frames);
    const auto tail = wave.samples.end() - static_cast<std::ptrdiff_t>(item.silentTail);
    EXPECT_TRUE(std::all_of(tail, wave.samples.end(), [](std::int16_t sample) { return sample == 0; }));
    if (item.silentTail) {
      // The recording has to come through sample for sample, with silence only after it.
      EXPECT_TRUE(std::equal(source.samples.begin(), source.samples.end(), wave.samples.begin()));
    } else {
      // 7 s holds 3080 whole cycles, so the last sample lies one step before a zero crossing and
      // isn't zero itself. A zero here would mean that silence had been added.
      EXPECT_NE(wave.samples.back(), 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
  }
}

// Covers a file whose content isn't a WAV and one that was never written. The kind of exception
// isn't fixed; what matters is that wav throws and still removes its temporary files.
TEST(NativeHiggsfieldWav, LeavesNoTemporaryFileWhenTheAudioCannotBeRead) {
  test::TempDir media;
  test::TempDir temporary;
  test::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
  test::writeFile(media / "broken.wav", "RIFF nonsense");
  EXPECT_ANY_THROW(NativeHiggsfield::wav(media / "broken.wav", 5));
  EXPECT_ANY_THROW(NativeHiggsfield::wav(media / "missing.wav", 5));
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

}  // namespace
}  // namespace vb
