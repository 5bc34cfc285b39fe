/*
 * Checks how fal renders are planned, sent, followed and billed, by passing JSON and strings to
 * the NativeFal functions and comparing what comes back. A take's plan goes first through
 * annotate, which either refuses it or writes the provider, model, resolution, billed seconds and
 * list price into it. From a plan with those fields and a Media of encoded files, submission makes
 * a request path and JSON body. The later tests read fal's replies, build parts of requests and
 * make the cost entry. The tests share a few small builders but no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"

namespace vb {
namespace {

using nlohmann::json;

// Turns a refusal into text that a table row can compare: the message of a NativeFailure, or an
// empty string when the operation returns normally. Other exception types pass through, so they
// cannot be mistaken for a refusal.
template <class Operation>
std::string failureOf(Operation&& operation) {
  try {
    operation();
  } catch (const NativeFailure& failure) {
    return failure.message;
  }
  return "";
}

// Names count from 1, as the picture numbers in prompts do. Starting from json::array() means a
// count of 0 would give an empty array and not null.
json sheets(int count) {
  json list = json::array();
  for (int index = 1; index <= count; ++index)
    list.push_back({{"kind", "character"}, {"name", "Sheet " + std::to_string(index)}});
  return list;
}

// One row holds the arguments for annotate and what the plan must contain afterwards. The defaults
// let a refused row end at its message, while a passing row has to spell out the empty failure to
// reach the last three fields.
struct AnnotateCase {
  std::string name;
  std::string model;
  // Without a value the model's default applies; the passing rows that leave it out use Seedance
  // 2.0 and come out as 720p.
  std::optional<std::string> resolution;
  json plan;
  std::string failure = "";  // empty when the take passes
  std::string writtenResolution = "";
  int billed = 0;
  // The total for the take, not the rate: 8 billed seconds at 0.3024 make 2.4192.
  double price = 0;
};

// Some rows break two rules at once to pin the order of the checks. The row with the wrong model
// id also has no picture, yet gets the model message, and the 20-second row is told about its
// length before its missing picture.
TEST(NativeFalAnnotate, ChecksAndPricesEachTake) {
  // Keyframes count towards the image limit, so 8 sheets with an opening and a closing frame make
  // 10, one more than the 9 allowed. Starting from a keyframe also changes the rate: Seedance 2.5
  // at 1080p costs 13.968 / 12 = 1.164 a second from one, but 16.7616 / 12 = 1.3968 after a stage
  // video.
  const json keyframe = {{"kind", "keyframe"}};
  // Seconds round up with about a millisecond of slack, then rise to the model's minimum: 4.0005
  // bills 4, 4.002 bills 5, and 2.3 bills 4 on Seedance 2.0 but 5 on MiniMax. The same slack
  // accepts 15.001 as 15 and refuses 15.0011, although the message rounds that to 15.0. A
  // resolution the model lacks is replaced without an error, as when 1080p becomes 768p on
  // MiniMax.
  const std::vector<AnnotateCase> cases = {
      {"Seedance 2.5 after a stage video", "fal/seedance-2.5", "1080p",
       {{"number", 3}, {"duration", 12.0}, {"video", "stage.mp4"}}, "", "1080p", 12, 16.7616},
      {"Seedance 2.5 from its keyframe", "fal/seedance-2.5", "1080p",
       {{"number", 3}, {"duration", 12.0}, {"keyframe", keyframe}}, "", "1080p", 12, 13.968},
      {"two sheets", "fal/seedance-2.0", "720p", {{"number", 3}, {"duration", 7.2}, {"references", sheets(2)}}, "",
       "720p", 8, 2.4192},
      {"a millisecond over", "fal/seedance-2.0", std::nullopt,
       {{"number", 3}, {"duration", 15.001}, {"references", sheets(1)}}, "", "720p", 15, 0.3024 * 15},
      {"too long", "fal/seedance-2.0", std::nullopt, {{"number", 3}, {"duration", 15.0011}, {"references", sheets(1)}},
       "Take 3 is 15.0 s; Seedance 2.0 renders up to 15 s. Split the take."},
      {"MiniMax lip sync is checked before the stage video", "fal/minimax-h3-max", std::nullopt,
       {{"number", 3}, {"duration", 6.0}, {"useAudio", true}, {"video", "stage.mp4"}},
       "Take 3: MiniMax H3 Max on fal can’t lip sync to the take’s recording. Choose Seedance, or turn off Send "
       "recorded audio for this take."},
      {"MiniMax after a stage video", "fal/minimax-h3-max", std::nullopt,
       {{"number", 3}, {"duration", 6.0}, {"video", "stage.mp4"}},
       "Take 3: MiniMax H3 Max on fal can’t follow a 3D Stage video. Choose Seedance, or render this take from its "
       "storyboard."},
      {"eight sheets and both keyframes", "fal/seedance-2.0", std::nullopt,
       {{"number", 3}, {"duration", 6.0}, {"references", sheets(8)}, {"keyframe", keyframe}, {"endKeyframe", keyframe}},
       "Take 3 sends 10 images; Seedance 2.0 accepts up to 9. Unselect some references."},
      {"nothing to start from", "fal/seedance-2.0", std::nullopt, {{"number", 3}, {"duration", 6.0}},
       "Take 3: Seedance 2.0 needs a keyframe or a character or object sheet."},
      {"a stage video alone", "fal/seedance-2.0-fast", "1080p", {{"number", 3}, {"duration", 6.0}, {"video", true}}, "",
       "720p", 6, 0.2419 * 6},
      {"MiniMax from its keyframe", "fal/minimax-h3-max", "1080p",
       {{"number", 3}, {"duration", 2.3}, {"keyframe", keyframe}, {"references", json::array()}}, "", "768p", 5,
       0.08 * 5},
      {"no duration or number", "fal/seedance-2.0", "480p", {{"keyframe", keyframe}}, "", "480p", 4, 0.134 * 4},
      {"short take", "fal/seedance-2.0", std::nullopt, {{"duration", 2.3}, {"keyframe", keyframe}}, "", "720p", 4,
       0.3024 * 4},
      {"just over four seconds", "fal/seedance-2.0", std::nullopt, {{"duration", 4.0005}, {"keyframe", keyframe}}, "",
       "720p", 4, 0.3024 * 4},
      {"into the fifth second", "fal/seedance-2.0", std::nullopt, {{"duration", 4.002}, {"keyframe", keyframe}}, "",
       "720p", 5, 0.3024 * 5},
      {"numbers as text are not durations", "fal/seedance-2.0", std::nullopt,
       {{"duration", "40"}, {"keyframe", keyframe}}, "", "720p", 4, 0.3024 * 4},
      {"Higgsfield's id is not fal's", "seedance-2.5", std::nullopt, {{"duration", 5.0}}, "Choose a fal model."},
      {"too long, without a number", "fal/minimax-h3-max", std::nullopt, {{"duration", 20.0}},
       "Take 0 is 20.0 s; MiniMax H3 Max renders up to 15 s. Split the take."},
  };
  for (const AnnotateCase& item : cases) {
    SCOPED_TRACE(item.name);
    // annotate writes into its argument, so it gets a copy and item.plan stays as the reference
    // for the comparison below.
    json plan = item.plan;
    EXPECT_EQ(failureOf([&] { NativeFal::annotate(plan, item.model, item.resolution); }), item.failure);
    if (!item.failure.empty()) {
      // A refused take must come back unchanged; a field written before the failure was thrown
      // would show up here.
      EXPECT_EQ(plan, item.plan);
      continue;
    }
    EXPECT_EQ(plan["provider"], "fal");
    EXPECT_EQ(plan["model"], item.model);
    EXPECT_EQ(plan["resolution"], item.writtenResolution);
    // JSON numbers compare by value, so 12.0 would pass the equality check below. The type needs
    // its own check.
    EXPECT_TRUE(plan["billedSeconds"].is_number_integer());
    EXPECT_EQ(plan["billedSeconds"], item.billed);
    // Rate times seconds, such as 0.3024 * 15, is not exact in binary, hence the tolerance.
    EXPECT_NEAR(plan["listPriceUSD"].get<double>(), item.price, 1e-9);
  }
}

TEST(NativeFalModels, LookupAndKindAreExactAndCaseSensitive) {
  EXPECT_TRUE(NativeFal::isMiniMax(*NativeFal::model(std::string("fal/minimax-h3-max"))));
  EXPECT_FALSE(NativeFal::isMiniMax(*NativeFal::model(std::string("fal/seedance-2.5"))));
  // The copy keeps the other fields of a MiniMax model, so the changed id alone is what turns the
  // answer to false.
  NativeHiggsfieldModel shouted = *NativeFal::model(std::string("fal/minimax-h3-max"));
  shouted.id = "fal/MiniMax-h3";
  EXPECT_FALSE(NativeFal::isMiniMax(shouted));
  // One trailing space is enough to find nothing: the id is not trimmed before the lookup.
  EXPECT_FALSE(NativeFal::model(std::string("fal/seedance-2.5 ")));
}

// Builds a plan that already has the fields annotate writes and submission reads. The keys in
// extra replace the defaults, and extra must be an object because update throws on other types.
// The prompt names its pictures in reverse order, so a rewrite that went by order of appearance
// would be caught.
json plan(const std::string& model, json extra = json::object()) {
  json result = {{"number", 3}, {"model", model}, {"billedSeconds", 8}, {"resolution", "1080p"},
                 {"prompt", "<Picture 2> greets <Picture 1>. <Video 1> plays."}};
  result.update(extra);
  return result;
}

// Frames are sent after the sheets, so with two sheets the keyframe becomes picture 3.
NativeFal::Media sheetsAndKeyframe() {
  NativeFal::Media media;
  media.references = {"data:s1", "data:s2"};
  media.keyframe = "data:k";
  return media;
}

TEST(NativeFalSubmission, SeedanceReferenceBodyNamesPicturesByPosition) {
  // The seed is in the plan but not in the expected body, because Seedance 2.0 is not sent one.
  const json take = plan("fal/seedance-2.0", {{"references", sheets(2)}, {"keyframe", true}, {"seed", 42}});
  const auto request = NativeFal::submission(take, sheetsAndKeyframe());
  EXPECT_EQ(request.path, "bytedance/seedance-2.0/reference-to-video");
  // Comparing the whole body also catches fields that should not be there. The prompt does not
  // mention the keyframe, so a sentence introducing it as @Image3 is put in front. Seedance wants
  // the duration as text, so 8 becomes "8", and a plan without an aspect gets 16:9.
  EXPECT_EQ(request.body,
            (json{{"prompt",
                   "@Image3 is the opening frame: start from its composition, characters, setting and lighting.\n\n"
                   "@Image2 greets @Image1. @Video1 plays."},
                  {"duration", "8"},
                  {"resolution", "1080p"},
                  {"generate_audio", false},
                  {"bitrate_mode", "standard"},
                  {"codec", "H264"},
                  {"image_urls", {"data:s1", "data:s2", "data:k"}},
                  {"aspect_ratio", "16:9"}}));
}

TEST(NativeFalSubmission, SeedanceAudioVideoAndClosingFrame) {
  // The plan has no keyframe or video entry. On a reference take, their presence in media is
  // enough to send them.
  json take = plan("fal/seedance-2.5", {{"references", sheets(1)}, {"useAudio", true}, {"seed", 7}, {"aspect", "2:3"}});
  // Both sentences are recognised and rewritten where they stand, the first with @Image2 because
  // one sheet comes before the frame. That is why no opening-frame sentence is added in front,
  // while the closing frame, which the prompt leaves out, still gets one.
  take["prompt"] = "Use the supplied keyframe as the opening composition. The uploaded audio starts at frame 0.";
  NativeFal::Media media;
  media.references = {"data:s1"};
  media.keyframe = "data:k";
  media.endKeyframe = "data:e";
  media.audio = "data:audio/wav;base64,AAAA";
  media.video = "data:video/mp4;base64,BBBB";
  const json body = NativeFal::submission(take, media).body;
  EXPECT_EQ(body["prompt"],
            "@Image3 is the closing frame: end the video on its composition, characters, setting and lighting.\n\n"
            "Use @Image2 as the opening composition. The uploaded audio @Audio1 starts at frame 0.");
  EXPECT_EQ(body["image_urls"], json::array({"data:s1", "data:k", "data:e"}));
  EXPECT_EQ(body["audio_urls"], json::array({"data:audio/wav;base64,AAAA"}));
  EXPECT_EQ(body["video_urls"], json::array({"data:video/mp4;base64,BBBB"}));
  EXPECT_EQ(body["generate_audio"], true);
  // The plan's 2:3 is not passed on; the service is told to choose.
  EXPECT_EQ(body["aspect_ratio"], "auto");
  EXPECT_EQ(body["seed"], 7);

  // The recording needs both the file and the plan's useAudio: media.audio is still set, yet
  // audio_urls disappears. With neither known sentence in the prompt, both frames are introduced
  // in front, the closing one first.
  take["useAudio"] = false;
  take["prompt"] = "Plain.";
  EXPECT_EQ(NativeFal::submission(take, media).body["prompt"],
            "@Image3 is the closing frame: end the video on its composition, characters, setting and lighting.\n\n"
            "@Image2 is the opening frame: start from its composition, characters, setting and lighting.\n\nPlain.");
  EXPECT_FALSE(NativeFal::submission(take, media).body.contains("audio_urls"));
}

TEST(NativeFalSubmission, MiniMaxBodies) {
  const json reference = plan("fal/minimax-h3-max", {{"references", sheets(1)}, {"seed", 9}, {"aspect", "2:3"}});
  NativeFal::Media media;
  media.references = {"data:s1"};
  media.keyframe = "data:k";
  media.endKeyframe = "data:e";
  auto request = NativeFal::submission(reference, media);
  EXPECT_EQ(request.path, "minimax/h3-max/reference-to-video");
  // MiniMax differs from Seedance in several ways: the duration is a number, picture names keep
  // their angle brackets, and 2:3 is sent as "adaptive". The plan's 1080p goes out as "768P", with
  // a capital P. After one sheet, the opening and closing frames are pictures 2 and 3.
  EXPECT_EQ(request.body,
            (json{{"prompt",
                   "<Picture 3> is the closing frame: end the video on its composition, characters, setting and "
                   "lighting.\n\n<Picture 2> is the opening frame: start from its composition, characters, setting "
                   "and lighting.\n\n<Picture 2> greets <Picture 1>. <Video 1> plays."},
                  {"duration", 8},
                  {"resolution", "768P"},
                  {"prompt_expansion_mode", "balanced"},
                  {"seed", 9},
                  {"reference_image_urls", {"data:s1", "data:k", "data:e"}},
                  {"aspect_ratio", "adaptive"}}));

  // A take with nothing to show still lists its (empty) pictures.
  request = NativeFal::submission(plan("fal/minimax-h3-max", {{"billedSeconds", 12}}), {});
  EXPECT_EQ(request.body["reference_image_urls"], json::array());
  EXPECT_TRUE(request.body["duration"].is_number_integer());
  EXPECT_EQ(request.body["duration"], 12);

  // The plan picks the route, not the media. A keyframe without references means image-to-video,
  // so the two sheets in media are left out of the body, and so is the plan's aspect.
  const json image = plan("fal/minimax-h3-max", {{"keyframe", true}, {"seed", 9}, {"aspect", "2:3"}});
  request = NativeFal::submission(image, sheetsAndKeyframe());
  EXPECT_EQ(request.path, "minimax/h3-max/image-to-video");
  EXPECT_EQ(request.body, (json{{"prompt", "<Picture 2> greets <Picture 1>. <Video 1> plays."},
                                {"duration", 8},
                                {"resolution", "768P"},
                                {"prompt_expansion_mode", "balanced"},
                                {"seed", 9},
                                {"image_url", "data:k"}}));
}

TEST(NativeFalSubmission, SeedanceImageBodyStartsFromTheKeyframe) {
  NativeFal::Media media;
  media.keyframe = "data:k";
  media.endKeyframe = "data:e";
  for (const std::string model : {"fal/seedance-2.5", "fal/seedance-2.0-fast"}) {
    SCOPED_TRACE(model);
    // A take with references renders from them, so an image take has no picture names to use.
    const auto request = NativeFal::submission(plan(model, {{"keyframe", true}, {"seed", 5}, {"aspect", "1:1"}}), media);
    // The path is read from the model's own entry, so each round of the loop checks the right one.
    EXPECT_EQ(request.path, NativeFal::model(model)->imagePath);
    EXPECT_EQ(request.body["image_url"], "data:k");
    // On this route the closing frame has a field of its own and needs no sentence in the prompt.
    EXPECT_EQ(request.body["end_image_url"], "data:e");
    EXPECT_EQ(request.body["aspect_ratio"], "auto");
    // Seedance 2.5 does take a seed on reference takes, so the route matters here as well as the
    // model.
    EXPECT_FALSE(request.body.contains("seed"));
    EXPECT_EQ(request.body["prompt"], "the subject greets the subject. <Video 1> plays.");
    EXPECT_EQ(request.body["codec"], "H264");
  }
}

TEST(NativeFalSubmission, SeedOnlyWhereTheModelTakesOne) {
  struct Case {
    std::string model;
    json extra;
    bool seeded;
  };
  // The first two rows use the same model and differ just in route: references allow a seed, a
  // keyframe alone does not. MiniMax takes one on both routes.
  for (const Case& item : std::vector<Case>{{"fal/seedance-2.5", {{"references", sheets(1)}}, true},
                                            {"fal/seedance-2.5", {{"keyframe", true}}, false},
                                            {"fal/seedance-2.0", {{"references", sheets(1)}}, false},
                                            {"fal/minimax-h3-max", {{"references", sheets(1)}}, true},
                                            {"fal/minimax-h3-max", {{"keyframe", true}}, true}}) {
    SCOPED_TRACE(item.model + " " + item.extra.dump());
    json take = plan(item.model, item.extra);
    take["seed"] = 1234;
    const json body = NativeFal::submission(take, sheetsAndKeyframe()).body;
    EXPECT_EQ(body.contains("seed"), item.seeded);
    // A fractional seed is dropped, not rounded to 12, and the submission still goes ahead.
    take["seed"] = 12.5;
    EXPECT_FALSE(NativeFal::submission(take, sheetsAndKeyframe()).body.contains("seed"));
  }
}

TEST(NativeFalSubmission, RefusesWhatCannotBeSent) {
  EXPECT_EQ(failureOf([] { NativeFal::submission(plan("fal/veo"), {}); }),
            "This render’s fal model is no longer available.");
  // The plan promises a keyframe but media holds just a sheet. The sheet is not used in its place.
  NativeFal::Media references;
  references.references = {"data:s1"};
  EXPECT_EQ(failureOf([&] { NativeFal::submission(plan("fal/seedance-2.0", {{"keyframe", true}}), references); }),
            "Take 3 has no keyframe to start from.");
}

TEST(NativeFalSubmission, BilledSecondsComeFromThePlanElseTheDuration) {
  json take = plan("fal/seedance-2.0", {{"references", sheets(1)}, {"duration", 9.3}});
  // The builder's 8 would win over the duration, so it has to go before 9.3 can be rounded up to
  // "10".
  take.erase("billedSeconds");
  EXPECT_EQ(NativeFal::submission(take, sheetsAndKeyframe()).body["duration"], "10");
  take.erase("resolution");
  EXPECT_EQ(NativeFal::submission(take, sheetsAndKeyframe()).body["resolution"], "720p");
}

TEST(NativeFalReplies, ResultAddressOrTheReasonThereIsNone) {
  struct Case {
    json reply;
    std::optional<std::string> video;
    std::string error;
  };
  // The address must begin with lowercase https. Otherwise the reason comes from detail, either as
  // text or as a list whose msg values are joined, skipping entries without one: a and c give "a;
  // c". Text in detail wins over error; a detail of another type, such as 5, falls back to error.
  // Empty details and a reply that is not an object give the general sentence.
  for (const Case& item : std::vector<Case>{
           {{{"video", {{"url", "https://v3.fal.media/out.mp4"}}}}, "https://v3.fal.media/out.mp4", ""},
           {{{"video", {{"url", "http://x"}}}}, std::nullopt, "fal finished without a video."},
           {{{"video", {{"url", "HTTPS://v3.fal.media/out.mp4"}}}}, std::nullopt, "fal finished without a video."},
           {{{"detail", {{{"msg", "a"}}, {{"loc", "b"}}, {{"msg", "c"}}}}}, std::nullopt, "fal: a; c"},
           {{{"detail", "Payment required"}, {"error", "ignored"}}, std::nullopt, "fal: Payment required"},
           {{{"detail", 5}, {"error", "Timed out"}}, std::nullopt, "fal: Timed out"},
           {{{"detail", json::array()}}, std::nullopt, "fal finished without a video."},
           {{{"detail", ""}}, std::nullopt, "fal finished without a video."},
           {json::array(), std::nullopt, "fal finished without a video."},
       }) {
    SCOPED_TRACE(item.reply.dump());
    const auto result = NativeFal::video(item.reply);
    EXPECT_EQ(result.video, item.video);
    EXPECT_EQ(result.error, item.error);
  }
}

TEST(NativeFalReplies, StatusWordsMatchExactly) {
  struct Case {
    json reply;
    std::string status;
  };
  // Two exact uppercase words are recognised. Other words, a missing status and a reply that is a
  // bare string all count as queued, not as errors.
  for (const Case& item : std::vector<Case>{{{{"status", "IN_PROGRESS"}}, "running"},
                                            {{{"status", "COMPLETED"}}, "completed"},
                                            {{{"status", "in_progress"}}, "queued"},
                                            {{{"status", "completed"}}, "queued"},
                                            {{{"status", "IN_QUEUE"}}, "queued"},
                                            {json::object(), "queued"},
                                            {"COMPLETED", "queued"}}) {
    SCOPED_TRACE(item.reply.dump());
    EXPECT_EQ(NativeFal::status(item.reply), item.status);
  }
}

TEST(NativeFalRequests, QueueRootKeepsTheFirstTwoParts) {
  struct Case {
    std::string path;
    std::string root;
  };
  // Empty parts between slashes are skipped before counting, so "//a//b/c/" gives "/a/b". The
  // result starts with one slash even for an empty path.
  for (const Case& item : std::vector<Case>{{"bytedance/seedance-2.0/fast/reference-to-video", "/bytedance/seedance-2.0"},
                                            {"minimax/h3-max/image-to-video", "/minimax/h3-max"},
                                            {"", "/"},
                                            {"//a//b/c/", "/a/b"},
                                            {"solo", "/solo"},
                                            {"/solo/", "/solo"}}) {
    SCOPED_TRACE(item.path);
    EXPECT_EQ(NativeFal::queueRoot(item.path), item.root);
  }
}

TEST(NativeFalRequests, AuthorizationTakesTheKeyWithOrWithoutItsPrefix) {
  const std::string missing = NativeProviderKey::missingMessage("fal", "Rendering with fal");
  // An empty message would look the same as no failure in the rows below, so the test stops here
  // if the expected text is not in it.
  ASSERT_NE(missing.find("Rendering with fal needs a fal API key"), std::string::npos);
  struct Case {
    std::optional<std::string> stored;
    std::string value;
    std::string failure;
  };
  // White space is trimmed first and the prefix is then optional. "Key" with nothing after it
  // counts as a missing key, not as a key spelled that way.
  for (const Case& item : std::vector<Case>{{"  Key k \n", "Key k", ""},
                                            {"k", "Key k", ""},
                                            {"\r\nKey \t k", "Key k", ""},
                                            {"id:secret", "Key id:secret", ""},
                                            {"Key ", "", missing},
                                            {"  Key\n", "", missing},
                                            {" \t\n", "", missing},
                                            {std::nullopt, "", missing}}) {
    SCOPED_TRACE(item.stored.value_or("none"));
    std::string value;
    // On a refusal the assignment does not happen, so value keeps its empty start, which is what
    // those rows expect.
    EXPECT_EQ(failureOf([&] { value = NativeFal::authorization(item.stored); }), item.failure);
    EXPECT_EQ(value, item.value);
  }
}

TEST(NativeFalRequests, ContentTypeGoesByTheExtension) {
  struct Case {
    std::string file;
    std::optional<std::string> type;
  };
  // Capitals in the extension do not matter. An unlisted or absent extension gives no type, not a
  // general fallback.
  for (const Case& item : std::vector<Case>{{"a.JPG", "image/jpeg"},
                                            {"a.jpeg", "image/jpeg"},
                                            {"a.png", "image/png"},
                                            {"a.webp", "image/webp"},
                                            {"a.wav", "audio/wav"},
                                            {"a.MP3", "audio/mpeg"},
                                            {"a.mp4", "video/mp4"},
                                            {"a.gif", std::nullopt},
                                            {"a.mov", std::nullopt},
                                            {"a", std::nullopt}}) {
    SCOPED_TRACE(item.file);
    EXPECT_EQ(NativeFal::contentType(item.file), item.type);
  }
}

TEST(NativeFalBilling, EntryCarriesTheListPriceOfThePlan) {
  const json job = {{"status", "completed"}, {"completedAt", 1000.5}, {"chapter", "c1"}, {"take", "t1"}, {"runID", "r1"}};
  const json take = {{"model", "fal/seedance-2.0"}, {"resolution", "720p"}, {"billedSeconds", 8},
                     {"listPriceUSD", 2.4192}, {"duration", 7.2}};
  const NativeBillingEntry entry = NativeFal::billingEntry(job, take, 5);
  EXPECT_EQ(entry.provider, "fal");
  EXPECT_EQ(entry.model, "Seedance 2.0 720p");
  EXPECT_EQ(entry.detail, std::optional<std::string>("List price (October 24, 2026); check fal’s billing for the actual charge"));
  EXPECT_EQ(entry.units, 8);
  // The rate is worked back from the plan, 2.4192 / 8 = 0.3024, so it needs a tolerance; the
  // estimate below is the plan's own figure and is compared exactly.
  EXPECT_NEAR(entry.unitPrice, 0.3024, 1e-12);
  EXPECT_EQ(entry.unit, "video seconds");
  EXPECT_EQ(entry.estimatedUSD, 2.4192);
  EXPECT_EQ(entry.actualUSD, std::nullopt);
  EXPECT_FALSE(entry.reconciled);
  EXPECT_EQ(entry.filmSeconds, std::optional<double>(7.2));
  // The job's completedAt is used, not the 5 passed as the third argument.
  EXPECT_EQ(entry.at, 1000.5);
  EXPECT_EQ(entry.chapterID, std::optional<std::string>("c1"));
  EXPECT_EQ(entry.takeID, std::optional<std::string>("t1"));
  EXPECT_EQ(entry.runID, std::optional<std::string>("r1"));
  // A cancelled job adds no film time, even though the plan still has a duration of 7.2.
  EXPECT_EQ(NativeFal::billingEntry({{"status", "cancelled"}}, take, 5).filmSeconds, std::nullopt);
}

}  // namespace
}  // namespace vb
