/*
 * Checks the HeyGen side of cloud rendering, from the plan of a take to the cost entry, through
 * the NativeHeyGen functions. annotate chooses a mode, refuses what that mode cannot render, and
 * otherwise writes mode, resolution, billed seconds and price into the plan. submission builds the
 * JSON body from such a plan and the ids of uploaded assets, and the mode decides which fields it
 * has. Uploads and addresses depend on a shared API root, which two tests replace for their own
 * duration. The rest reads replies and keys.
 */
#include <cctype>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"

namespace vb {
namespace {

using nlohmann::json;

// Gives the message of a NativeFailure, or an empty string when nothing was thrown, so refusals
// and successes fit one table column. Other exceptions are left to the test framework.
template <class Operation>
std::string failureOf(Operation&& operation) {
  try {
    operation();
  } catch (const NativeFailure& failure) {
    return failure.message;
  }
  return "";
}

// The records matter for their number and their names; the files themselves are passed separately
// as asset ids.
json sheets(int count) {
  json list = json::array();
  for (int index = 1; index <= count; ++index)
    list.push_back({{"kind", "character"}, {"name", "Sheet " + std::to_string(index)}});
  return list;
}

// Points the API root at a test host for one scope.
class TestBase {
 public:
  // The root is shared by the whole process, so an instance must live as long as the calls that
  // depend on it.
  explicit TestBase(const std::string& address) { NativeHeyGen::base.set(address); }
  // Runs even when an ASSERT leaves the test early, so later tests do not inherit the test host.
  // It clears the override and does not bring back an earlier one, so these objects should not be
  // nested.
  ~TestBase() { NativeHeyGen::base.set(std::nullopt); }
};

TEST(NativeHeyGenPrices, BilledSecondsStayWithinFiveToFifteen) {
  struct Case {
    double duration;
    int billed;
  };
  // Seconds round up with about a millisecond of slack and are then held between 5 and 15: 5.0005
  // stays 5, 5.002 becomes 6, and 0 becomes 5. A length of 20 gives 15 here without complaint;
  // refusing long takes is left to annotate.
  for (const Case& item : std::vector<Case>{{0, 5}, {5.0005, 5}, {5.002, 6}, {14.9, 15}, {20, 15}, {15.001, 15}}) {
    SCOPED_TRACE(item.duration);
    EXPECT_EQ(NativeHeyGen::billedSeconds(item.duration), item.billed);
  }
  // The price applies the five-second minimum itself, so 3 seconds cost 5 * 0.036 = 0.18. The last
  // argument selects the reference rate, which makes 1080p 5 * 0.30 = 1.5. An unknown resolution
  // such as 8k is charged 0.10 a second, the same as a 768p reference take.
  EXPECT_NEAR(NativeHeyGen::price("768p", 3, false), 0.18, 1e-12);
  EXPECT_NEAR(NativeHeyGen::price("1080p", 3, true), 1.5, 1e-12);
  EXPECT_NEAR(NativeHeyGen::price("8k", 3, true), 0.5, 1e-12);
}

// One row of input and expected result. A refused row stops at its message and leaves the
// remaining fields at their defaults, which are not looked at.
struct AnnotateCase {
  std::string name;
  // What the user asked for, which may differ from writtenResolution: no value and 4k both end up
  // as 768p.
  std::optional<std::string> resolution;
  json plan;
  std::string failure = "";  // empty when the take passes
  std::string mode = "";
  std::string writtenResolution = "";
  int billed = 0;
  double price = 0;
};

// Unlike a reference take, a text take passes with no picture at all. Recorded audio turns a take
// into a reference take, and then it needs something to show.
TEST(NativeHeyGenAnnotate, ChecksAndPricesEachTake) {
  // The keyframe counts as an image when there are references: nine sheets pass, while nine and a
  // keyframe make 10 and are refused.
  const json keyframe = {{"kind", "keyframe"}, {"name", "Opening"}};
  // For reference takes, 1080p and 2k need an aspect of 16:9 or 9:16, and a missing aspect is
  // refused just like 1:1. The same 1:1 at 2k passes for a text take, so the mode has to be
  // settled before this check. Prices follow the mode too: 6 seconds at 768p cost 0.216 from a
  // keyframe but 0.6 from references.
  const std::vector<AnnotateCase> cases = {
      {"a short text take", "768p", {{"number", 2}, {"duration", 3.0}}, "", "text_to_video", "768p", 5, 0.18},
      {"half a millisecond over", "768p", {{"number", 2}, {"duration", 15.0005}}, "", "text_to_video", "768p", 15, 0.54},
      {"a millisecond over", std::nullopt, {{"number", 2}, {"duration", 15.001}, {"references", sheets(1)}}, "",
       "reference_to_video", "768p", 15, 1.5},
      {"too long", std::nullopt, {{"number", 2}, {"duration", 15.002}},
       "Take 2 is 15.0 s; HeyGen Video renders up to 15 s. Split the take."},
      {"nine sheets and a keyframe", std::nullopt,
       {{"number", 2}, {"duration", 6.0}, {"references", sheets(9)}, {"keyframe", keyframe}},
       "Take 2 sends 10 images; HeyGen Video accepts up to 9. Unselect some references."},
      {"nine sheets", std::nullopt, {{"number", 2}, {"duration", 6.0}, {"references", sheets(9)}}, "",
       "reference_to_video", "768p", 6, 0.6},
      {"2k reference take at a square aspect", "2k",
       {{"number", 2}, {"duration", 6.0}, {"references", sheets(1)}, {"aspect", "1:1"}},
       "Take 2: HeyGen Video renders 2k only at 16:9 or 9:16. Choose 768p, or set the take’s aspect ratio to 16:9 or "
       "9:16."},
      {"1080p reference take without an aspect", "1080p", {{"number", 2}, {"duration", 6.0}, {"useAudio", true}, {"keyframe", keyframe}},
       "Take 2: HeyGen Video renders 1080p only at 16:9 or 9:16. Choose 768p, or set the take’s aspect ratio to 16:9 "
       "or 9:16."},
      {"2k text take at a square aspect", "2k", {{"number", 2}, {"duration", 6.0}, {"aspect", "1:1"}}, "",
       "text_to_video", "2k", 6, 0.648},
      {"1080p upright reference take", "1080p",
       {{"number", 2}, {"duration", 6.0}, {"references", sheets(1)}, {"aspect", "9:16"}}, "", "reference_to_video",
       "1080p", 6, 1.8},
      {"recorded audio and nothing to show", std::nullopt, {{"number", 2}, {"duration", 6.0}, {"useAudio", true}},
       "Take 2: HeyGen Video needs a keyframe, a character or object sheet, or a 3D Stage video."},
      {"a stage video alone", "480p", {{"number", 2}, {"duration", 6.0}, {"video", "stage.mp4"}}, "",
       "reference_to_video", "480p", 6, 0.6},
      {"a keyframe alone", "4k", {{"number", 2}, {"duration", 6.0}, {"keyframe", keyframe}}, "", "image_to_video",
       "768p", 6, 0.216},
      {"a keyframe among the references is still a reference take", "768p",
       {{"duration", 6.0}, {"references", json::array({keyframe})}}, "", "reference_to_video", "768p", 6, 0.6},
  };
  for (const AnnotateCase& item : cases) {
    SCOPED_TRACE(item.name);
    // annotate changes the plan in place; the copy leaves item.plan untouched for the comparison
    // after a refusal.
    json plan = item.plan;
    EXPECT_EQ(failureOf([&] { NativeHeyGen::annotate(plan, item.resolution); }), item.failure);
    if (!item.failure.empty()) {
      // A refusal must not leave a mode or a price behind in the plan.
      EXPECT_EQ(plan, item.plan);
      continue;
    }
    EXPECT_EQ(plan["provider"], "heygen");
    EXPECT_EQ(plan["model"], "heygen-video-1");
    EXPECT_EQ(plan["mode"], item.mode);
    EXPECT_EQ(plan["resolution"], item.writtenResolution);
    // 5 and 5.0 are equal as JSON values, so the integer type is checked separately.
    EXPECT_TRUE(plan["billedSeconds"].is_number_integer());
    EXPECT_EQ(plan["billedSeconds"], item.billed);
    EXPECT_NEAR(plan["listPriceUSD"].get<double>(), item.price, 1e-9);
  }
}

TEST(NativeHeyGenMode, FirstMatchingRuleWins) {
  struct Case {
    json plan;
    std::string mode;
  };
  // Audio, video or a non-empty reference list makes a reference take. After that a keyframe
  // counts if it is an object; a string in its place is ignored and the take falls through to
  // text. An empty list and a false useAudio do not count, while a video of 1 does.
  for (const Case& item : std::vector<Case>{{json::object(), "text_to_video"},
                                            {{{"keyframe", {{"kind", "keyframe"}}}}, "image_to_video"},
                                            {{{"keyframe", "not a record"}}, "text_to_video"},
                                            {{{"references", json::array()}, {"useAudio", false}}, "text_to_video"},
                                            {{{"useAudio", true}}, "reference_to_video"},
                                            {{{"video", 1}}, "reference_to_video"}}) {
    SCOPED_TRACE(item.plan.dump());
    EXPECT_EQ(NativeHeyGen::mode(item.plan), item.mode);
  }
}

// Short ids stand for uploaded assets. With two references in front of it, K becomes picture 3.
// There is no stage video, so a test that needs one adds it.
NativeHeyGen::Media assets() {
  NativeHeyGen::Media media;
  media.references = {"A", "B"};
  media.keyframe = "K";
  media.audio = "VOICE";
  return media;
}

TEST(NativeHeyGenSubmission, ReferenceBodyListsPicturesAndTheVoice) {
  // The plan itself mentions neither a keyframe nor a video; they reach the body because media has
  // their ids.
  const json plan = {{"number", 2},      {"mode", "reference_to_video"}, {"billedSeconds", 8},
                     {"resolution", "1080p"}, {"references", sheets(2)},     {"useAudio", true},
                     {"seed", 77},       {"prompt", "<Picture 1> talks to <Picture 2>."}};
  NativeHeyGen::Media media = assets();
  media.video = "STAGE";
  const json body = NativeHeyGen::submission(plan, media);
  // The whole body is compared, so an extra field would fail as well. The added sentences come
  // before the prompt, audio first and then the opening frame, each followed by a blank line. With
  // no aspect in the plan, 16:9 is sent.
  EXPECT_EQ(body, (json{{"model", "heygen-video-1"},
                        {"mode", "reference_to_video"},
                        {"duration", 8},
                        {"resolution", "1080p"},
                        {"prompt_enhancement", "disabled"},
                        {"seed", 77},
                        {"prompt",
                         "<Audio 1> is the take’s recorded performance and starts at frame 0; the speaker’s lips follow "
                         "it.\n\n<Picture 3> is the opening frame: start from its composition, characters, setting and "
                         "lighting.\n\n<Picture 1> talks to <Picture 2>."},
                        {"reference_audio", {{{"type", "asset_id"}, {"asset_id", "VOICE"}}}},
                        {"reference_images",
                         {{{"type", "asset_id"}, {"asset_id", "A"}},
                          {{"type", "asset_id"}, {"asset_id", "B"}},
                          {{"type", "asset_id"}, {"asset_id", "K"}}}},
                        {"reference_videos", {{{"type", "asset_id"}, {"asset_id", "STAGE"}}}},
                        {"aspect_ratio", "16:9"}}));
}

TEST(NativeHeyGenSubmission, PlanningsOwnSentencesAreRewrittenInPlace) {
  // Picture numbers come from the assets, not from the plan: it lists no references, yet the
  // keyframe is <Picture 3> because A and B come first. As both sentences are rewritten in place,
  // none is added in front.
  const json plan = {{"mode", "reference_to_video"}, {"useAudio", true},
                     {"prompt", "Use the supplied keyframe as the opening composition. The uploaded audio starts at "
                                "frame 0."}};
  EXPECT_EQ(NativeHeyGen::submission(plan, assets())["prompt"],
            "Use <Picture 3> as the opening composition. The uploaded audio <Audio 1> starts at frame 0.");
  // Without the voice asset, nothing is said about audio.
  NativeHeyGen::Media silent = assets();
  // useAudio is still true here, so it is the missing asset that leaves out both the audio name
  // and the reference_audio field.
  silent.audio.reset();
  const json body = NativeHeyGen::submission(plan, silent);
  EXPECT_EQ(body["prompt"], "Use <Picture 3> as the opening composition. The uploaded audio starts at frame 0.");
  EXPECT_FALSE(body.contains("reference_audio"));
}

TEST(NativeHeyGenSubmission, AspectRatioByMode) {
  struct Case {
    std::string mode;
    std::optional<std::string> aspect;
    std::optional<std::string> sent;
  };
  // What happens to 2:3 depends on the mode: "adaptive" for a reference take, 16:9 for a text
  // take. An image take sends no aspect, even when the plan has one the other modes would accept.
  for (const Case& item : std::vector<Case>{{"reference_to_video", std::nullopt, "16:9"},
                                            {"reference_to_video", "2:3", "adaptive"},
                                            {"reference_to_video", "21:9", "21:9"},
                                            {"text_to_video", "2:3", "16:9"},
                                            {"text_to_video", "9:16", "9:16"},
                                            {"image_to_video", "9:16", std::nullopt},
                                            {"image_to_video", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(item.mode + " " + item.aspect.value_or("none"));
    json plan = {{"mode", item.mode}};
    // The key is left out when there is no aspect, so these rows test an absent entry and not a
    // null one.
    if (item.aspect) plan["aspect"] = *item.aspect;
    const json body = NativeHeyGen::submission(plan, assets());
    if (item.sent) EXPECT_EQ(body["aspect_ratio"], *item.sent);
    else EXPECT_FALSE(body.contains("aspect_ratio"));
  }
}

TEST(NativeHeyGenSubmission, TextAndImageBodiesNamePictures) {
  // The names replace picture numbers in modes that send no reference list. Picture 2 becomes
  // "Bo", and picture 7, which has no record, becomes "the subject".
  const json named = json::array({{{"name", "Ann"}}, {{"name", "Bo"}}});
  json plan = {{"mode", "text_to_video"}, {"references", named}, {"prompt", "<Picture 2> and <Picture 7>."},
               {"duration", 6.2}};
  json body = NativeHeyGen::submission(plan, {});
  EXPECT_EQ(body["prompt"], "Bo and the subject.");
  // With no billedSeconds in the plan, the duration of 6.2 is rounded up to 7; a missing
  // resolution becomes 768p.
  EXPECT_EQ(body["duration"], 7);
  EXPECT_EQ(body["resolution"], "768p");
  EXPECT_FALSE(body.contains("image"));

  plan["mode"] = "image_to_video";
  body = NativeHeyGen::submission(plan, assets());
  // The keyframe is preferred although two references are there as well.
  EXPECT_EQ(body["image"], (json{{"type", "asset_id"}, {"asset_id", "K"}}));
  EXPECT_EQ(body["prompt"], "Bo and the subject.");
  NativeHeyGen::Media references;
  references.references = {"A"};
  // Without a keyframe the first reference takes its place. The refusal below therefore needs
  // media with neither.
  EXPECT_EQ(NativeHeyGen::submission(plan, references)["image"]["asset_id"], "A");
  plan["number"] = 4;
  EXPECT_EQ(failureOf([&] { NativeHeyGen::submission(plan, {}); }), "Take 4 has no keyframe to start from.");
}

TEST(NativeHeyGenSubmission, PromptIsCutToSixteenThousandCharacters) {
  std::string prompt;
  // Two bytes to a character lets the test tell a limit in characters from one in bytes: 16000
  // characters must keep 32000 bytes.
  for (int index = 0; index < 17000; ++index) prompt += "\xC3\xA9";  // é, two bytes each
  const json body = NativeHeyGen::submission({{"mode", "text_to_video"}, {"prompt", prompt}}, {});
  const std::string sent = body["prompt"];
  EXPECT_EQ(platform::Text::graphemeCount(sent), 16000u);
  EXPECT_EQ(sent, prompt.substr(0, 32000));
}

TEST(NativeHeyGenRequests, IdempotencyKeyIsHeaderSafe) {
  struct Case {
    std::string name;
    std::string text;
    std::string key;
  };
  // Characters outside the kept set become one hyphen each, counted as a reader sees them. An e
  // with a separate accent gives a single hyphen and does not leave a bare e, and a carriage
  // return with its line feed also counts as one. The result is cut at 255, and empty text stays
  // empty.
  for (const Case& item : std::vector<Case>{
           {"precomposed", "job 12/\xC3\xA9", "job-12--"},
           {"decomposed", "job 12/e\xCC\x81", "job-12--"},
           {"kept punctuation", "run_1:take.2-a", "run_1:take.2-a"},
           {"line break", "a\r\nb\tc", "a-b-c"},
           {"long", std::string(300, 'x'), std::string(255, 'x')},
           {"empty", "", ""},
       }) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(NativeHeyGen::idempotencyKey(item.text), item.key);
  }
}

TEST(NativeHeyGenRequests, UploadIsTheExactMultipartBody) {
  TestBase base("https://api.heygen.test");
  // The length is given because the bytes include a zero, where a plain string literal would end.
  // The line break and two hyphens after it resemble the start of a boundary line, so the test
  // shows that file content is copied unchanged.
  const std::string bytes = std::string("PNG\0\r\n--data", 12);
  // The last argument supplies the UUID, which makes the boundary known in advance and the whole
  // body comparable. The stored key has spaces and a line break around it to show that it is
  // trimmed before it goes into the header.
  const auto request = NativeHeyGen::upload(bytes, "take 1.png", "image/png", std::string("  hg-key\n"),
                                            [] { return std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); });
  const std::string boundary = "vellumbright-E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  EXPECT_EQ(request.url, "https://api.heygen.test/v3/assets");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.timeout, 300);
  EXPECT_EQ(request.headers, (platform::HttpHeaders{{"x-api-key", "hg-key"},
                                                    {"Accept", "application/json"},
                                                    {"Content-Type", "multipart/form-data; boundary=" + boundary}}));
  // The boundary in the header has no leading hyphens. In the body each use adds two in front, and
  // the closing one adds two more behind.
  EXPECT_EQ(request.body, "--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"take 1.png\"\r\nContent-Type: "
                              "image/png\r\n\r\n" +
                              bytes + "\r\n--" + boundary + "--\r\n");

  // Leaving out the last argument uses the built-in generator, so here just the form of the
  // boundary can be checked. Reading the last header relies on Content-Type being added after the
  // others.
  const auto fresh = NativeHeyGen::upload("x", "a.wav", "audio/wav", std::string("k"));
  const std::string header = fresh.headers.back().second;
  const std::string prefix = "multipart/form-data; boundary=vellumbright-";
  // Stops the test if the prefix is missing, because the substr below would then cut at the wrong
  // place.
  ASSERT_EQ(header.rfind(prefix, 0), 0u);
  const std::string uuid = header.substr(prefix.size());
  EXPECT_TRUE(platform::Uuid::isValid(uuid));
  // The generated UUID must be in capitals, so it is compared with an uppercase copy of itself.
  EXPECT_EQ(uuid, [&] {
    std::string upper = uuid;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());

  // Key problems are reported while the request is being built, before there is anything to send.
  EXPECT_EQ(failureOf([] { NativeHeyGen::upload("x", "a.wav", "audio/wav", std::string("a b")); }),
            "The HeyGen API key has spaces in it. Paste it again in Settings → Connections.");
  EXPECT_EQ(failureOf([] { NativeHeyGen::upload("x", "a.wav", "audio/wav", std::nullopt); }),
            NativeProviderKey::missingMessage("heygen", "Rendering with HeyGen"));
}

TEST(NativeHeyGenRequests, AddressesStayOnTheApiHost) {
  TestBase base("https://api.heygen.test");
  // The slash at the start is optional and is not doubled.
  EXPECT_EQ(NativeHeyGen::address("/v3/models/videos/abc"), "https://api.heygen.test/v3/models/videos/abc");
  EXPECT_EQ(NativeHeyGen::address("v3/models/videos"), "https://api.heygen.test/v3/models/videos");
  // A path starting with two slashes can be read as a new host, just like a full address, so both
  // are refused and not joined to the root.
  for (const std::string path : {"//evil.example/v3/assets", "https://evil.example/v3/assets"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failureOf([&] { NativeHeyGen::address(path); }), "Invalid HeyGen address.");
  }
}

TEST(NativeHeyGenRequests, ApiKeyIsTrimmedAndMustHoldNoSpaces) {
  const std::string missing = NativeProviderKey::missingMessage("heygen", "Rendering with HeyGen");
  // Guards the rows below: an empty message there would mean that no failure is expected.
  ASSERT_NE(missing.find("Rendering with HeyGen needs a HeyGen API key"), std::string::npos);
  const std::string spaces = "The HeyGen API key has spaces in it. Paste it again in Settings → Connections.";
  struct Case {
    std::optional<std::string> stored;
    std::string key;
    std::string failure;
  };
  // White space at the ends is removed, but inside the key it is an error with its own message.
  // That includes a line break and the wide space U+2003, which a check for plain ASCII blanks
  // would miss. A key of blanks alone counts as missing.
  for (const Case& item : std::vector<Case>{{" \tabc123\r\n", "abc123", ""},
                                            {"a b", "", spaces},
                                            {"a\nb", "", spaces},
                                            {"a\u2003b", "", spaces},
                                            {"  ", "", missing},
                                            {std::nullopt, "", missing}}) {
    SCOPED_TRACE(item.stored.value_or("none"));
    std::string key;
    EXPECT_EQ(failureOf([&] { key = NativeHeyGen::apiKey(item.stored); }), item.failure);
    EXPECT_EQ(key, item.key);
  }
}

TEST(NativeHeyGenRequests, ContentTypeGoesByTheExtension) {
  struct Case {
    std::string file;
    std::optional<std::string> type;
  };
  // The extension is matched without regard to case. A webp file has no type here, so such a
  // picture cannot be labelled for upload by this function.
  for (const Case& item : std::vector<Case>{{"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.png", "image/png"},
                                            {"a.mp4", "video/mp4"},   {"a.WEBM", "video/webm"},  {"a.wav", "audio/wav"},
                                            {"a.mp3", "audio/mpeg"},  {"a.webp", std::nullopt}, {"a", std::nullopt}}) {
    SCOPED_TRACE(item.file);
    EXPECT_EQ(NativeHeyGen::contentType(item.file), item.type);
  }
}

TEST(NativeHeyGenReplies, DataIsTheInnerObjectElseTheWholeOne) {
  struct Case {
    std::string reply;
    json data;
  };
  // The inner object is used just when data really is an object; with a list there, the whole
  // reply is returned, list included. A reply that is an array, is not JSON or is empty gives an
  // empty object, so callers need not handle a parse error.
  for (const Case& item : std::vector<Case>{{R"({"data":{"id":"v1"},"error":null})", {{"id", "v1"}}},
                                            {R"({"id":"v2","data":[1]})", {{"id", "v2"}, {"data", {1}}}},
                                            {R"([{"data":{}}])", json::object()},
                                            {"not json", json::object()},
                                            {"", json::object()}}) {
    SCOPED_TRACE(item.reply);
    EXPECT_EQ(NativeHeyGen::data(item.reply), item.data);
  }
}

TEST(NativeHeyGenReplies, ReadsEachStatusWord) {
  struct Case {
    json video;
    std::string status;
    std::string error;
    std::optional<std::string> address;
  };
  // A completed video counts as failed unless it comes with an https address. The service's
  // message gets a "HeyGen: " prefix on failure but stays bare on cancellation, and both spellings
  // of cancelled are accepted. An address that arrives with another status, such as pending, is
  // not passed on.
  for (const Case& item : std::vector<Case>{
           {{{"status", "completed"}, {"video_url", "https://files.heygen.ai/v.mp4"}}, "completed", "",
            "https://files.heygen.ai/v.mp4"},
           {{{"status", "completed"}}, "failed", "HeyGen finished without a video.", {}},
           {{{"status", "completed"}, {"video_url", "http://files.heygen.ai/v.mp4"}}, "failed",
            "HeyGen finished without a video.", {}},
           {{{"status", "completed"}, {"video_url", "not an address"}}, "failed", "HeyGen finished without a video.", {}},
           {{{"status", "processing"}}, "running", "", {}},
           {{{"status", "failed"}, {"failure_message", "Face not found"}}, "failed", "HeyGen: Face not found", {}},
           {{{"status", "failed"}}, "failed", "HeyGen reported that the generation failed.", {}},
           {{{"status", "cancelled"}, {"failure_message", "By user"}}, "cancelled", "By user", {}},
           {{{"status", "canceled"}}, "cancelled", "", {}},
           {{{"status", "pending"}, {"video_url", "https://files.heygen.ai/v.mp4"}}, "queued", "", {}},
           {json::object(), "queued", "", {}},
       }) {
    SCOPED_TRACE(item.video.dump());
    const auto status = NativeHeyGen::status(item.video);
    EXPECT_EQ(status.status, item.status);
    EXPECT_EQ(status.error, item.error);
    EXPECT_EQ(status.video, item.address);
  }
}

TEST(NativeHeyGenBilling, EntryCarriesTheListPriceOfThePlan) {
  struct Case {
    std::string name;
    json job;
    json plan;
    double units;
    double unitPrice;
    double estimate;
    std::optional<double> film;
    std::string model;
  };
  const json completed = {{"status", "completed"}, {"checkedAt", 40.0}, {"chapter", "c"}, {"take", "t"}};
  // The rate is the list price over the billed seconds, 0.288 / 8 = 0.036. Without billed seconds
  // both units and rate are 0, which avoids dividing by zero, and the estimate is kept. A
  // cancelled job keeps its estimate too but has no film seconds.
  for (const Case& item : std::vector<Case>{
           {"completed", completed,
            {{"resolution", "768p"}, {"billedSeconds", 8}, {"listPriceUSD", 0.288}, {"duration", 7.4}}, 8, 0.036,
            0.288, 7.4, "HeyGen Video 768p"},
           {"no billed seconds", completed, {{"resolution", "2k"}, {"listPriceUSD", 0.288}, {"duration", 7.4}}, 0, 0,
            0.288, 7.4, "HeyGen Video 2k"},
           {"cancelled", {{"status", "cancelled"}},
            {{"resolution", "768p"}, {"billedSeconds", 8}, {"listPriceUSD", 0.288}, {"duration", 7.4}}, 8, 0.036,
            0.288, std::nullopt, "HeyGen Video 768p"},
       }) {
    SCOPED_TRACE(item.name);
    const NativeBillingEntry entry = NativeHeyGen::billingEntry(item.job, item.plan, 99);
    EXPECT_EQ(entry.units, item.units);
    EXPECT_NEAR(entry.unitPrice, item.unitPrice, 1e-12);
    // The estimate is copied from the plan, so it can be compared exactly, unlike the divided rate
    // above.
    EXPECT_EQ(entry.estimatedUSD, item.estimate);
    EXPECT_EQ(entry.model, item.model);
    EXPECT_EQ(entry.unit, "video seconds");
    EXPECT_EQ(entry.detail,
              std::optional<std::string>("List price (October 19, 2026); check HeyGen’s billing for the actual charge"));
    EXPECT_FALSE(entry.reconciled);
    EXPECT_EQ(entry.actualUSD, std::nullopt);
    EXPECT_EQ(entry.filmSeconds, item.film);
    EXPECT_EQ(entry.step, NativeCostStep::video);
    EXPECT_EQ(entry.location, NativeDataLocation::cloud);
  }
}

}  // namespace
}  // namespace vb
