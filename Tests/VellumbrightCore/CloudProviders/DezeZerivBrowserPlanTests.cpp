#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

namespace vb {
namespace {

using nlohmann::json;

const char* const browserModel = "dezezeriv/seedance-2-5-safari";
const std::string firstFrame = "is the first frame. Preserve its composition, staging, identities and lighting.";
const std::string lastFrame = "is the last frame. Preserve its composition, staging, identities and lighting.";
const std::string warning = "No character reference sheets attached. Character identity needs visual review.";

json picture(const std::string& file, const std::string& kind = "object") { return {{"file", file}, {"kind", kind}}; }

// A silent take with one reference picture and no keyframes.
json take(const json& fields = json::object()) {
  json plan = {{"duration", 4.0}, {"prompt", "<Picture 1> rings the bell."}, {"references", {picture("bell.png")}}};
  plan.update(fields);
  return plan;
}

json merged(json plan, const json& more) {
  plan.update(more);
  return plan;
}

json annotated(json plan, const std::optional<std::string>& resolution = std::nullopt) {
  NativeDezeZeriv::annotate(plan, browserModel, resolution);
  return plan;
}

std::vector<std::string> files(const std::vector<json>& pictures) {
  std::vector<std::string> names;
  for (const json& entry : pictures) names.push_back(entry.value("file", "(none)"));
  return names;
}

TEST(DezeZerivBrowserPlan, OnlyAPlanOnTheRouteTakesTheBrowserSession) {
  struct Case {
    json plan;
    bool browser;
  };
  const std::vector<Case> cases = {
      {{{"model", "dezezeriv/seedance-2-5"}, {"omniRoute", "studio-seedance-2-5"}}, true},
      {{{"model", browserModel}, {"omniRoute", "studio-seedance-2-5"}}, true},
      {{{"model", "dezezeriv/seedance-2-5"}}, false},
      {{{"model", browserModel}}, false},
      {{{"model", "dezezeriv/seedance-2"}, {"omniRoute", "studio-seedance-2-5"}}, false},
      {{{"model", browserModel}, {"omniRoute", 1}}, false},
      {json::array(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan.dump());
    EXPECT_EQ(NativeDezeZerivBrowser::uses(c.plan), c.browser);
  }
}

TEST(DezeZerivBrowserPlan, PicturesAreTheReferencesThenEachFrameOnce) {
  const json three = {picture("a.png"), picture("b.png"), picture("c.png")};
  struct Case {
    const char* name;
    json plan;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"references, opening and closing",
       {{"references", three}, {"keyframe", picture("k.png", "keyframe")}, {"endKeyframe", picture("e.png")}},
       {"a.png", "b.png", "c.png", "k.png", "e.png"}},
      {"the opening keyframe among the references",
       {{"references", {picture("k.png", "keyframe"), picture("a.png")}}},
       {"k.png", "a.png"}},
      {"a keyframe of the same file as a reference",
       {{"references", three}, {"keyframe", picture("b.png", "keyframe")}},
       {"a.png", "b.png", "c.png"}},
      {"opening and closing of one file", {{"keyframe", picture("k.png")}, {"endKeyframe", picture("k.png")}},
       {"k.png"}},
      {"frames without files", {{"keyframe", {{"kind", "keyframe"}}}, {"endKeyframe", json::object()}}, {"(none)"}},
      {"references not all pictures", {{"references", {picture("a.png"), "b.png"}}, {"keyframe", picture("k.png")}},
       {"k.png"}},
      {"a closing frame that is no picture", {{"references", three}, {"endKeyframe", "e.png"}},
       {"a.png", "b.png", "c.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files(NativeDezeZerivBrowser::images(c.plan)), c.files);
  }
}

TEST(DezeZerivBrowserPlan, ThePromptNamesPicturesAudioAndFramesByTheirMentions) {
  const json three = {picture("a.png"), picture("b.png"), picture("c.png")};
  struct Case {
    const char* name;
    json fields;
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {"references, opening and closing",
       {{"references", three},
        {"keyframe", picture("k.png", "keyframe")},
        {"endKeyframe", picture("e.png")},
        {"prompt", "<Picture 1> and <Picture\t2> meet."}},
       "@Image 1 and @Image 2 meet.\n\n@Image 4 " + firstFrame + "\n\n@Image 5 " + lastFrame},
      {"the opening keyframe is reference 1",
       {{"references", {picture("k.png", "keyframe"), picture("a.png")}}, {"prompt", "Go."}},
       "Go.\n\n@Image 1 " + firstFrame},
      {"one file opens and closes",
       {{"references", json::array()}, {"keyframe", picture("k.png")}, {"endKeyframe", picture("k.png")},
        {"prompt", "Go."}},
       "Go.\n\n@Image 1 " + firstFrame + "\n\n@Image 1 " + lastFrame},
      {"mention spellings",
       {{"references", three}, {"prompt", "@Image2, @Image  2, @Image\n2 and @Image 3."}},
       "@Image 2, @Image 2, @Image 2 and @Image 3."},
      {"recorded dialogue",
       {{"useAudio", true}, {"sourceClip", "take.wav"}, {"prompt", "@Audio1 over <Picture 1>."}},
       "@Audio 1 over @Image 1.\n\n@Audio 1 is the recorded performance, starting at frame 0. Match its exact words, "
       "timing, pauses and lip movements; do not add speech."},
      {"a character sheet goes",
       {{"references", {picture("ann.png", "character")}}, {"prompt", "Ann waves. " + warning + " End."}},
       "Ann waves.  End."},
      {"no character sheet",
       {{"references", {picture("lamp.png")}}, {"prompt", "A lamp. " + warning}},
       "A lamp. " + warning},
      {"nothing to add", {{"prompt", "A quiet street."}}, "A quiet street."},
      {"no prompt", {{"prompt", nullptr}, {"keyframe", picture("k.png")}}, "\n\n@Image 2 " + firstFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeDezeZerivBrowser::prompt(take(c.fields)), c.prompt);
    EXPECT_EQ(annotated(take(c.fields))["prompt"], c.prompt);
  }
}

TEST(DezeZerivBrowserPlan, AnnotationMarksThePlanForTheBrowserSession) {
  struct Case {
    std::optional<std::string> asked;
    std::string resolution;
  };
  const std::vector<Case> cases = {{"4k", "720p"}, {std::nullopt, "720p"}, {"1080p", "1080p"}, {"480p", "480p"},
                                   {"768p", "720p"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.value_or("none"));
    const json plan = annotated(take({{"model", "dezezeriv/seedance-2-5"}, {"aspect", "9:16"}}), c.asked);
    EXPECT_EQ(plan["resolution"], c.resolution);
    EXPECT_EQ(plan["omniRoute"], "studio-seedance-2-5");
    EXPECT_EQ(plan["model"], browserModel);
    EXPECT_EQ(plan["provider"], "dezezeriv");
    EXPECT_EQ(plan["aspect"], "9:16");
    EXPECT_TRUE(plan["listPriceUSD"].is_number_float());
    EXPECT_EQ(plan["listPriceUSD"], 0.0);
    EXPECT_TRUE(NativeDezeZerivBrowser::uses(plan));
  }
  struct Billed {
    double duration;
    int seconds;
  };
  for (const Billed& b : std::vector<Billed>{{5.001, 5}, {5.002, 10}, {10.001, 10}, {0.5, 5}}) {
    SCOPED_TRACE(b.duration);
    const json plan = annotated(take({{"duration", b.duration}}));
    EXPECT_EQ(plan["billedSeconds"], b.seconds);
    EXPECT_TRUE(plan["billedSeconds"].is_number_integer());
  }
  // A voice-over take sends no recorded audio, clip or not.
  const json voiceOver = annotated(take({{"mode", "VOICE_OVER"}, {"useAudio", true}}));
  EXPECT_EQ(voiceOver["useAudio"], false);
}

TEST(DezeZerivBrowserPlan, TakesThePathCannotRenderAreRefused) {
  const std::string count = "DezeZeriv Seedance 2.5 accepts up to 10 images total, including opening and closing frames. "
                            "This take has ";
  const std::string audio = "The Seedance prompt names audio that is not attached. Recorded dialogue uses @Audio 1; "
                            "voice-over stays local.";
  const std::string image = "The Seedance prompt names an image that is not attached.";
  const std::string length = "DezeZeriv Seedance 2.5 supports takes up to 10 seconds here. Split the take.";
  json ten = json::array();
  for (int i = 1; i <= 10; ++i) ten.push_back(picture("r" + std::to_string(i) + ".png"));
  json noDuration = take();
  noDuration.erase("duration");
  const json five = {picture("a.png"), picture("b.png"), picture("c.png"), picture("d.png"), picture("e.png")};
  const json dialogue = {{"useAudio", true}, {"sourceClip", "take.wav"}};
  struct Case {
    const char* name;
    json plan;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"eleven pictures", take({{"references", ten}, {"keyframe", picture("k.png")}}),
       count + "11; unselect extra references."},
      {"ten pictures", take({{"references", ten}}), "(no failure)"},
      {"no pictures", take({{"references", json::array()}, {"prompt", "A street."}}),
       count + "0; unselect extra references."},
      {"a picture without a file", take({{"references", {{{"kind", "object"}}}}}),
       "A Seedance reference has no image file."},
      {"a picture with an empty file", take({{"references", {picture("")}}}), "A Seedance reference has no image file."},
      {"a second audio", take(merged(dialogue, {{"prompt", "@Audio 2 speaks."}})), audio},
      {"audio written 01", take(merged(dialogue, {{"prompt", "@Audio 01 speaks."}})), audio},
      {"the dialogue", take(merged(dialogue, {{"prompt", "@Audio 1 speaks."}})), "(no failure)"},
      {"audio on a voice-over take",
       take(merged(dialogue, {{"mode", "VOICE_OVER"}, {"prompt", "@Audio 1 speaks."}})), audio},
      {"audio without recorded dialogue", take({{"prompt", "@Audio 1 speaks."}}), audio},
      {"both faults", take({{"prompt", "@Image 9 and @Audio 2."}}), audio},
      {"image 0", take({{"references", five}, {"prompt", "@Image 0 waits."}}), image},
      {"image 6 of five", take({{"references", five}, {"prompt", "@Image 6 waits."}}), image},
      {"image 5 of five", take({{"references", five}, {"prompt", "@Image 5 waits."}}), "(no failure)"},
      {"a number past 64 bits", take({{"references", five}, {"prompt", "@Image 99999999999999999999 waits."}}), image},
      {"a picture tag past the list", take({{"prompt", "<Picture 2> waits."}}), image},
      {"duration 0", take({{"duration", 0}}), length},
      {"duration -1", take({{"duration", -1}}), length},
      {"no duration", noDuration, length},
      {"duration 10.002", take({{"duration", 10.002}}), length},
      {"duration not a number", take({{"duration", "4"}}), length},
      {"an empty stage video", take({{"video", ""}}),
       "DezeZeriv Seedance 2.5 currently accepts image references and recorded dialogue; choose a keyframe instead of "
       "a Stage video."},
      {"recorded dialogue without its clip", take({{"useAudio", true}}), "Recorded dialogue needs the take’s audio file."},
      {"recorded dialogue with an empty clip", take({{"useAudio", true}, {"sourceClip", ""}}),
       "Recorded dialogue needs the take’s audio file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json plan = c.plan;
    EXPECT_EQ(test::failureMessage([&] { NativeDezeZeriv::annotate(plan, browserModel, "720p"); }), c.message);
  }
}

}  // namespace
}  // namespace vb
