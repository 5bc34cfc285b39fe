/*
 * Checks the cost entry of a stage test video and the trip of such a video through a bridge:
 * building the form, submitting, polling, downloading and cancelling. The fixture joins a real
 * engine to a fake bridge on loopback; request() says what to render, and calls() supplies a
 * transport, clock, wait and progress hook that record what passes. A test scripts the bridge's
 * replies first, then runs stageTestVideo, and afterwards compares the bridge's log with the
 * recorded waits, progress lines and UUIDs.
 */
#include "VellumbrightCore/StagePlan/StageTestVideo.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "StageLibrary.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/Images.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

using namespace vb;
using nlohmann::json;
using test::FakeBridge;
using test::FakeBridgeReply;

namespace {

TEST(StageTestVideoCost, NoEntryWithoutARentedServerOrAnEstimate) {
  test::ChapterLibrary library;
  NativeRenderServer own;
  // A server without a vastInstanceID is not rented, so even a positive estimate gives no entry.
  EXPECT_FALSE(stageTestVideoCost(*library.engine, own, test::chapterA, "t1", 0.4, 20));
  NativeRenderServer rented;
  rented.vastInstanceID = 4242;
  EXPECT_FALSE(stageTestVideoCost(*library.engine, rented, test::chapterA, "t1", 0, 20));
  EXPECT_FALSE(stageTestVideoCost(*library.engine, rented, test::chapterA, "t1", -1, 20));
}

TEST(StageTestVideoCost, RentedServerGetsAnEstimateUntilReconciled) {
  test::ChapterLibrary library;
  NativeRenderServer rented;
  rented.vastInstanceID = 4242;
  // The last argument is the render time in seconds. With 0 there is nothing to divide by, so the
  // unit price is expected to be 0 while the estimate itself is kept.
  const auto none = stageTestVideoCost(*library.engine, rented, test::chapterA, "t1", 0.40, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->unitPrice, 0);
  EXPECT_EQ(none->unit, "GPU seconds");
  EXPECT_EQ(none->model, "MiniMax H3 (Stage test)");
  EXPECT_EQ(none->step, NativeCostStep::video);
  EXPECT_EQ(none->location, NativeDataLocation::cloud);
  EXPECT_EQ(none->provider, "Vast.ai");
  EXPECT_EQ(none->detail, std::optional<std::string>("Vellumbright Stage test render (estimate until reconciled)"));
  EXPECT_EQ(none->estimatedUSD, 0.40);
  EXPECT_EQ(none->chapterID, std::optional<std::string>(test::chapterA));
  EXPECT_EQ(none->takeID, std::optional<std::string>("t1"));
  EXPECT_EQ(none->instanceID, std::optional<std::int64_t>(4242));
  EXPECT_EQ(none->at, library.clock);
  EXPECT_EQ(none->session, NativeMeter::sessionID());
  // The entry starts out as an estimate only: not reconciled, and with no actual amount rather
  // than an actual amount of 0.
  EXPECT_FALSE(none->reconciled);
  EXPECT_FALSE(none->actualUSD);
  EXPECT_FALSE(none->bookID);
  EXPECT_FALSE(none->takeNumber);

  const auto timed = stageTestVideoCost(*library.engine, rented, test::chapterA, "t1", 0.40, 20);
  ASSERT_TRUE(timed);
  // The estimate spread over the seconds: 0.40 / 20 = 0.02 per GPU second.
  EXPECT_DOUBLE_EQ(timed->unitPrice, 0.02);
  EXPECT_EQ(timed->units, 20);
  // Two entries for the same take and estimate still need separate ids.
  EXPECT_NE(timed->id, none->id);
  EXPECT_EQ(timed->id, platform::Text::lowercased(timed->id));
}

// ---- The test video on a bridge ----

const char* const serverName = "Studio GPU";

using Parts = std::vector<test::FakeBridgePart>;

std::vector<std::string> namesOf(const Parts& parts) {
  std::vector<std::string> names;
  for (const auto& part : parts) names.push_back(part.name);
  return names;
}

// This overload takes the parts as the form builder returns them; the one above takes them as the
// bridge received them.
std::vector<std::string> namesOf(const std::vector<platform::Http::Part>& parts) {
  std::vector<std::string> names;
  for (const auto& part : parts) names.push_back(part.name);
  return names;
}

// Returns the first part of that name, so repeated parts such as "images" need a loop of their
// own. The result refers into the given vector, which must outlive it. A missing name throws,
// which fails the test instead of reading past the end.
template <class Part>
const Part& named(const std::vector<Part>& parts, const std::string& name) {
  const auto found = std::find_if(parts.begin(), parts.end(), [&](const Part& part) { return part.name == name; });
  if (found == parts.end()) throw std::runtime_error("no part " + name);
  return *found;
}

FakeBridgeReply jsonReply(int status, const json& body) { return FakeBridgeReply::with(status, body.dump()); }

// A real library whose engine hands out UUIDs it remembers, a chapter with two takes (one staged
// with an opening keyframe, one spoken by Alice with Bob and a key), their pictures and clip in
// the media folder, and a bridge on loopback. Waiting moves the fake clock by 0.75 s.
class StageTestVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library's first engine is closed before another one opens the same folder with the
    // test's own clock and UUIDs.
    library.engine->close();
    NativeEngineOptions options;
    // Reads library.clock at each call, so a later change to it reaches the engine.
    options.now = [this] { return library.clock; };
    options.uuid = [this] {
      std::lock_guard hold(mutex);
      // The number is taken before the push, so the first UUID ends in 000000000ABC and the second
      // in 000000000ABD. The hex letters make a change of case visible, which the boundary and
      // client_ref checks depend on.
      uuids.push_back(fmt::format("5E1F0C2A-7B3D-4C8E-9A10-{:012X}", uuids.size() + 0xABC));
      return uuids.back();
    };
    library.engine = std::make_unique<NativeEngine>("vellumbright_desktop", library.dir.path(), options);
    library.engine->connect();

    for (const char* name : {"c1.png", "c2.png", "o1.png", "k7.png"}) {
      // The right side is evaluated before media[name] adds its entry, so the first size runs 8,
      // 9, 10, 11. Each picture therefore has different bytes, and a content check can tell when
      // the wrong one was sent.
      media[name] = test::encodedImage(".png", 8 + static_cast<int>(media.size()), 6);
      library.media(test::chapterA, name, media[name]);
    }
    // The clips are short texts, not playable audio; the tests compare only their bytes.
    media["tc.wav"] = "RIFF-CLIP";
    library.media(test::chapterA, "tc.wav", media["tc.wav"]);
    media["t7.wav"] = "RIFF-SEVEN";
    library.media(test::chapterA, "t7.wav", media["t7.wav"]);

    json chapter = test::chapterDocument(test::chapterA, 0);
    // nlohmann::json turns a brace list into an object when every item is a pair starting with a
    // string. Each reference is such a list, while the list around them holds objects and so stays
    // an array.
    chapter["references"] = {{{"id", "c1"}, {"kind", "character"}, {"name", "Alice"}, {"file", "c1.png"}},
                             {{"id", "c2"}, {"kind", "character"}, {"name", "Bob"}, {"file", "c2.png"}},
                             {{"id", "o1"}, {"kind", "object"}, {"name", "Key"}, {"file", "o1.png"}}};
    // Take t7 lasts 4.5 - 0 = 4.5 s and has a keyframe but no references. Take tc lasts 7.5 - 4.5
    // = 3 s and has three references but no keyframe. The two lead to different workflows in the
    // tests below.
    chapter["shots"] = {{{"id", "t7"}, {"number", 7}, {"title", "Galley"}, {"role", "NARRATOR"}, {"mode", "NARRATION"},
                         {"start", 0}, {"end", 4.5}, {"text", "The galley was quiet."}, {"clip", "t7.wav"},
                         {"keyframeId", "k7"}},
                        {{"id", "tc"}, {"number", 8}, {"title", "Garden"}, {"role", "Alice"}, {"mode", "DIALOGUE"},
                         {"start", 4.5}, {"end", 7.5}, {"text", "Where is the key?"}, {"clip", "tc.wav"},
                         {"referenceIds", {"c1", "c2", "o1"}}, {"voiceDirection", "Curious."}}};
    chapter["keyframes"] = {{{"id", "k7"}, {"shotId", "t7"}, {"file", "k7.png"}, {"aspect", "16:9"}}};
    save(*library.engine, chapter, 0);
    look = test::encodedImage(".png", 16, 9);
  }

  // The bridge is a parameter because several tests run one of their own, with a key or with
  // replies that must not mix with the fixture's.
  StageTestVideoRequest request(const std::string& takeID, const FakeBridge& on) {
    StageTestVideoRequest made;
    made.chapterID = test::chapterA;
    made.takeID = takeID;
    made.server.name = serverName;
    made.server.address = on.address();
    made.output = library.dir.path() / "tests" / "videos" / (takeID + ".mp4");
    return made;
  }

  // The key is what the credentials lookup answers for whatever it is asked; nullopt stands for no
  // stored key.
  StageTestVideoCalls calls(std::optional<std::string> key) {
    StageTestVideoCalls made;
    made.transport = NativeRenderTransport({}, {}, [key](const std::string&) { return key; });
    // The capture copies the original fetch before the assignment replaces it, so requests still
    // travel over loopback. onFetch runs first, and if it throws, the request never reaches the
    // bridge.
    made.transport.fetch = [this, sent = made.transport.fetch](const platform::HttpRequest& request,
                                                              std::stop_token stop) {
      if (onFetch) onFetch(request);
      return sent(request, stop);
    };
    // No test really waits this long: the value is only handed to the wait hook below, which
    // records it and returns.
    made.pollEvery = 5;
    made.wait = [this](double seconds, std::stop_token stop) {
      std::size_t count = 0;
      {
        // The lock covers only the bookkeeping. It is released before onWait runs, so a hook may
        // throw or use the fixture's locked helpers without blocking on a mutex that is not
        // recursive.
        std::lock_guard hold(mutex);
        waits.push_back(seconds);
        now += 0.75;
        count = waits.size();
      }
      if (onWait) onWait(count, stop);
    };
    made.clock = [this] {
      std::lock_guard hold(mutex);
      return now;
    };
    made.progress = [this](const std::string& line) {
      std::lock_guard hold(mutex);
      progress.push_back(line);
    };
    return made;
  }

  // The UUID the engine handed out after `uuid`, when there is one.
  std::string after(const std::string& uuid) {
    std::lock_guard hold(mutex);
    const auto found = std::find(uuids.begin(), uuids.end(), uuid);
    // The order of the two tests matters: found + 1 may only be formed once found is known not to
    // be the end. An unknown UUID and the last one handed out both give an empty string.
    return found == uuids.end() || found + 1 == uuids.end() ? "" : *(found + 1);
  }

  test::ChapterLibrary library;
  FakeBridge bridge;
  // The bytes of each media file by name, kept as the expected content for the parts the bridge
  // receives.
  std::map<std::string, std::string> media;
  std::string look;
  // Guards uuids, waits, progress and now, which the hooks change. The tests read waits and
  // progress without it, after stageTestVideo has returned.
  std::mutex mutex;
  std::vector<std::string> uuids;
  std::vector<double> waits;
  std::vector<std::string> progress;
  // The starting value is arbitrary, since the progress lines show only the time that has passed.
  double now = 100;
  // Both hooks are empty unless a test sets them, and calls() checks for that before calling.
  std::function<void(std::size_t, std::stop_token)> onWait;
  std::function<void(const platform::HttpRequest&)> onFetch;
};

TEST_F(StageTestVideoTest, StagedTakeIsSentOnceAndItsVideoLandsWhole) {
  const std::string mp4 = test::readFile(test::StagePreviewFiles::shared().video());
  FakeBridgeReply created = FakeBridgeReply::with(201);
  created.storeJob = true;
  created.jobID = "job-7";
  bridge.script("POST", "/jobs", created);
  // A 502 while polling does not end the job: it is reported as "waiting" and the next poll goes
  // ahead. Replies scripted for the same target are used in the order they were added, so the
  // polls see 502, running, complete.
  FakeBridgeReply gateway = FakeBridgeReply::with(502, "Bad gateway");
  gateway.contentType = "text/plain";
  bridge.script("GET", "/jobs/job-7", gateway);
  bridge.script("GET", "/jobs/job-7", jsonReply(200, {{"status", "running"}}));
  bridge.script("GET", "/jobs/job-7", jsonReply(200, {{"status", "complete"}}));
  FakeBridgeReply video = FakeBridgeReply::with(200, mp4);
  video.contentType = "video/mp4";
  bridge.script("GET", "/jobs/job-7/video", video);

  StageTestVideoRequest made = request("t7", bridge);
  made.stageVideo = test::StagePreviewFiles::shared().video();
  made.legend = std::map<std::string, std::string>{{"Alice", "#C4583A"}};
  made.look = look;
  const std::string prompt = stageTestVideo(*library.engine, made, calls(""));

  EXPECT_NE(prompt.find("STAGE REFERENCE: <Video 1>"), std::string::npos);
  EXPECT_EQ(test::readFile(made.output), mp4);
  // The folder must hold the video and nothing else, so no partial download may stay beside it.
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(made.output.parent_path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<std::filesystem::path>{made.output});

  const auto log = bridge.log();
  // One POST, three status requests and one download.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].method, "POST");
  // The key lookup answered with an empty string, and that must send no key at all.
  for (const auto& seen : log) EXPECT_FALSE(seen.apiKey) << seen.target;
  EXPECT_EQ(log[4].target, "/jobs/job-7/video");

  const Parts& parts = log[0].parts;
  EXPECT_EQ(namesOf(parts), (std::vector<std::string>{"workflow", "prompt", "duration", "aspect", "megapixels", "lightning",
                                                      "free_vram", "client_ref", "ref_image_size", "images", "video"}));
  EXPECT_EQ(named(parts, "workflow").content, "stage");
  EXPECT_EQ(named(parts, "prompt").content, prompt);
  // The take's end minus its start, 4.5 - 0.
  EXPECT_EQ(named(parts, "duration").content, "4.5");
  EXPECT_EQ(named(parts, "lightning").content, "true");
  EXPECT_EQ(named(parts, "free_vram").content, "false");
  // The opening keyframe travels as the stage's look, and the look stands in for it.
  EXPECT_EQ(named(parts, "images").filename, "stage-test-look.png");
  EXPECT_EQ(named(parts, "images").content, look);
  EXPECT_EQ(named(parts, "video").filename, "stage-take-7.mp4");
  EXPECT_EQ(named(parts, "video").contentType, "video/mp4");
  EXPECT_EQ(named(parts, "video").content, mp4);

  const std::string boundaryPrefix = "multipart/form-data; boundary=vellumbright-stage-";
  ASSERT_TRUE(log[0].contentType);
  // rfind with position 0 can only match at the very start, so this is a test for the prefix.
  ASSERT_EQ(log[0].contentType->rfind(boundaryPrefix, 0), 0u);
  const std::string boundaryUUID = log[0].contentType->substr(boundaryPrefix.size());
  EXPECT_EQ(boundaryUUID, platform::Text::uppercased(boundaryUUID));
  // The boundary takes its UUID from the engine first and the client reference takes the next one.
  // Drawing another UUID between them would break this check.
  const std::string clientUUID = after(boundaryUUID);
  ASSERT_FALSE(clientUUID.empty());
  EXPECT_EQ(named(parts, "client_ref").content, "stage-test-" + platform::Text::lowercased(clientUUID));
  // The client reference identifies this submission, so a count of one shows that the job was not
  // posted a second time.
  EXPECT_EQ(bridge.posts(named(parts, "client_ref").content), 1);

  // Three waits for three status requests: there is a wait before the first poll as well.
  EXPECT_EQ(waits, (std::vector<double>{5, 5, 5}));
  // The first two polls come 0.75 s and 1.5 s after the start and show 0 s and 1 s, so seconds are
  // cut off, not rounded. The third poll finds the job complete and goes straight to the download
  // line.
  EXPECT_EQ(progress, (std::vector<std::string>{"Sending take 7 to Studio GPU (stage)\u2026",
                                                "Rendering on Studio GPU \u00b7 waiting \u00b7 0 s",
                                                "Rendering on Studio GPU \u00b7 running \u00b7 1 s",
                                                "Downloading the video\u2026"}));
}

TEST_F(StageTestVideoTest, SpokenTakeSendsItsCastItsClipAndTheKey) {
  // No reply is scripted for the POST here. The fake bridge accepts the job by itself under the id
  // job-1, which the two scripted targets use.
  FakeBridge keyed("bridge-key");
  keyed.script("GET", "/jobs/job-1", jsonReply(200, {{"status", "complete"}}));
  // A 200 without a body counts as a failed download, which is why the message below names HTTP
  // 200 and no output file may appear.
  keyed.script("GET", "/jobs/job-1/video", FakeBridgeReply::with(200));
  StageTestVideoRequest made = request("tc", keyed);
  made.look = look;  // no keyframe and no stage look to stand in for

  EXPECT_EQ(test::failureMessage([&] { stageTestVideo(*library.engine, made, calls("bridge-key")); }),
            "Studio GPU finished but the video could not be downloaded (HTTP 200).");
  EXPECT_FALSE(std::filesystem::exists(made.output));

  const auto log = keyed.log();
  ASSERT_EQ(log.size(), 3u);
  // The key must go with the submission, the status request and the download alike.
  for (const auto& seen : log) EXPECT_EQ(seen.apiKey, std::optional<std::string>("bridge-key")) << seen.target;
  const Parts& parts = log[0].parts;
  EXPECT_EQ(namesOf(parts), (std::vector<std::string>{"workflow", "prompt", "duration", "aspect", "megapixels",
                                                      "lightning", "free_vram", "client_ref", "ref_image_size",
                                                      "character_count", "images", "images", "images", "audio"}));
  EXPECT_EQ(named(parts, "workflow").content, "cast");
  EXPECT_EQ(named(parts, "ref_image_size").content, "max");
  // Only Alice and Bob count as characters. The key is an object, so it adds a third picture but
  // leaves the count at 2.
  EXPECT_EQ(named(parts, "character_count").content, "2");
  std::vector<std::string> images;
  // Goes through all the parts because named() would find only the first of the three pictures.
  // Their order must follow the take's referenceIds.
  for (const auto& part : parts) {
    if (part.name != "images") continue;
    images.push_back(part.filename);
    EXPECT_EQ(part.content, media[part.filename]);
    EXPECT_EQ(part.contentType, "image/png");
  }
  EXPECT_EQ(images, (std::vector<std::string>{"c1.png", "c2.png", "o1.png"}));
  // Named after the take's number, 8, and not after its id or its file tc.wav.
  EXPECT_EQ(named(parts, "audio").filename, "take-8.wav");
  EXPECT_EQ(named(parts, "audio").contentType, "audio/wav");
  EXPECT_EQ(named(parts, "audio").content, "RIFF-CLIP");
}

TEST_F(StageTestVideoTest, FormReadsThePlanWithItsDefaults) {
  struct Case {
    std::string name;
    json plan;
    bool look = false;
    bool endLook = false;
    std::vector<std::string> names;
    std::map<std::string, std::string> values;     // text parts
    std::map<std::string, std::string> filenames;  // the last file part of each name
  };
  // These eight parts are expected for every plan in this order; plus() appends what a particular
  // plan adds.
  const std::vector<std::string> fixed = {"workflow", "prompt",    "duration",  "aspect",
                                          "megapixels", "lightning", "free_vram", "client_ref"};
  const auto plus = [&](std::vector<std::string> more) {
    std::vector<std::string> all = fixed;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // An empty plan is sent as i2v with a duration of 0.2 and 0.98 megapixels. Values above the
  // range are lowered, 20 s to 15 and 1.5 megapixels to 0.98, while 4.5 s and 0.5 megapixels pass
  // unchanged. A seed of 42 is sent, but 4.5 is no integer and its part is left out.
  const std::vector<Case> cases = {
      {"an empty plan with a closing look",
       json::object(),
       false,
       true,
       plus({"last_image"}),
       {{"workflow", "i2v"}, {"prompt", ""}, {"duration", "0.2"}, {"aspect", "16:9"}, {"megapixels", "0.98"},
        {"lightning", "true"}, {"free_vram", "false"}, {"client_ref", "stage-test-ref"}},
       {{"last_image", "stage-test-closing.png"}}},
      {"numbers held to the bridge's ranges",
       {{"workflow", "t2v"}, {"duration", 20}, {"megapixels", 1.5}, {"lightning", false}, {"freeVram", true}, {"seed", 42}},
       false,
       true,
       plus({"seed"}),
       {{"duration", "15"}, {"megapixels", "0.98"}, {"lightning", "false"}, {"free_vram", "true"}, {"seed", "42"}},
       {}},
      {"a fractional duration and a seed that is no integer",
       {{"workflow", "t2v"}, {"duration", 4.5}, {"megapixels", 0.5}, {"seed", 4.5}},
       false,
       false,
       fixed,
       {{"duration", "4.5"}, {"megapixels", "0.5"}},
       {}},
      {"the look stands in for the stage look only",
       {{"workflow", "stage"},
        {"number", 7},
        {"references", {{{"kind", "character"}, {"file", "c1.png"}}, {{"kind", "stageLook"}, {"file", "k7.png"}}}}},
       true,
       false,
       plus({"ref_image_size", "images", "images"}),
       {{"ref_image_size", "match"}},
       {{"images", "stage-test-look.png"}}},
      {"the look stands in for the keyframe",
       {{"workflow", "i2v"}, {"keyframe", {{"file", "k7.png"}}}, {"endKeyframe", {{"file", "o1.png"}}}},
       true,
       false,
       plus({"image", "last_image"}),
       {},
       {{"image", "stage-test-look.png"}, {"last_image", "o1.png"}}},
      {"without a look the keyframe comes from the media folder",
       {{"workflow", "r2v"}, {"keyframe", {{"file", "k7.png"}}}, {"endKeyframe", {{"file", "o1.png"}}}},
       false,
       true,
       plus({"ref_image_size", "image"}),
       {},
       {{"image", "k7.png"}}},
      {"a look without a keyframe sends no image",
       {{"workflow", "av"}, {"useAudio", true}, {"sourceClip", "tc.wav"}, {"number", 8}},
       true,
       false,
       plus({"audio"}),
       {},
       {{"audio", "take-8.wav"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageTestVideoRequest made = request("t7", bridge);
    if (c.look) made.look = look;
    // The closing look is sent as last_image for the empty plan, which becomes i2v. The t2v and
    // r2v cases set it too and must send no last_image.
    if (c.endLook) made.endLook = "CLOSING";
    // Builds the form without contacting the bridge. The contents follow the plan and not the
    // requested take: the request names t7, yet a plan with number 8 yields take-8.wav.
    const auto parts = stageTestVideoForm(*library.engine, test::chapterA, c.plan, made, "stage-test-ref");
    EXPECT_EQ(namesOf(parts), c.names);
    for (const auto& [name, value] : c.values) {
      EXPECT_EQ(named(parts, name).value, value) << name;
      // In a multipart form a filename marks a file, so plain values must not carry one.
      EXPECT_FALSE(named(parts, name).filename) << name;
    }
    for (const auto& [name, filename] : c.filenames) {
      // Searches from the back because "images" can occur twice. In the stage case this finds the
      // second picture, the one the look replaced.
      const auto last = std::find_if(parts.rbegin(), parts.rend(), [&](const auto& part) { return part.name == name; });
      ASSERT_NE(last, parts.rend()) << name;
      EXPECT_EQ(last->filename, std::optional<std::string>(filename)) << name;
      // The two looks come from the request and have no media file, and take-8.wav is tc.wav under
      // its sent name. The remaining files keep their own names.
      const std::string expected = filename == "stage-test-look.png"      ? look
                                   : filename == "stage-test-closing.png" ? std::string("CLOSING")
                                   : filename == "take-8.wav"              ? media["tc.wav"]
                                                                           : media[filename];
      EXPECT_EQ(last->value, expected) << name;
    }
  }

  // A picture without a file fails its media lookup, so nothing can be sent.
  const json unnamed = {{"workflow", "r2v"}, {"references", {{{"kind", "object"}}}}};
  EXPECT_EQ(test::failureMessage([&] {
              stageTestVideoForm(*library.engine, test::chapterA, unnamed, request("t7", bridge), "stage-test-ref");
            }),
            "Unsafe media reference.");
}

TEST_F(StageTestVideoTest, SubmissionAndPollingEndAsTheBridgeSays) {
  struct Case {
    std::string name;
    FakeBridgeReply submit;
    // Empty when the submission already fails and no status request should follow.
    std::optional<FakeBridgeReply> status;
    std::string failure;
    std::size_t requests;
  };
  // Shared by the last three cases; its job id must match the /jobs/job-9 target scripted in the
  // loop.
  FakeBridgeReply stored = FakeBridgeReply::with(200);
  stored.storeJob = true;
  stored.jobID = "job-9";
  // A 200 without a job id is a failure, since there is nothing to poll. A 404 for the status ends
  // the test, unlike the 502 above, which is polled again. Without a reason from the bridge the
  // message still ends in a full stop and a space.
  const std::vector<Case> cases = {
      {"accepted without a job id", jsonReply(200, {{"seed", 1}}), std::nullopt, "Bridge returned HTTP 200.", 1},
      {"refused", jsonReply(422, {{"detail", "Prompt too long."}}), std::nullopt,
       "Bridge rejected the job (HTTP 422): Prompt too long.", 1},
      {"cancelled on the bridge", stored, jsonReply(200, {{"status", "cancelled"}, {"error", "Stopped by the user."}}),
       "Studio GPU: the render cancelled. Stopped by the user.", 2},
      {"failed without a reason", stored, jsonReply(200, {{"status", "failed"}}), "Studio GPU: the render failed. ", 2},
      {"gone", stored, jsonReply(404, {{"detail", "Job not found"}}), "Studio GPU: the render was not found. ", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge own;
    own.script("POST", "/jobs", c.submit);
    if (c.status) own.script("GET", "/jobs/job-9", *c.status);
    const StageTestVideoRequest made = request("t7", own);
    EXPECT_EQ(test::failureMessage([&] { stageTestVideo(*library.engine, made, calls(std::nullopt)); }), c.failure);
    // One request means only the POST went out. Two means a single status request followed, with
    // no repeat and no DELETE, as the job is already over on the bridge.
    EXPECT_EQ(own.log().size(), c.requests);
    EXPECT_FALSE(std::filesystem::exists(made.output));
  }
}

TEST_F(StageTestVideoTest, CancellingWhileWaitingCallsTheJobOff) {
  // An id that would climb out of the jobs folder reaches the bridge only escaped.
  const std::string escaped = "/jobs/%2E%2E%2Fx";
  struct Case {
    std::string name;
    std::string status;       // what the bridge says of the job
    std::string cancelledAt;  // "wait", "status" or "video"
    std::vector<std::string> methods;
  };
  const std::vector<Case> cases = {
      {"while waiting", "running", "wait", {"POST", "GET", "DELETE"}},
      {"while asking for the status", "running", "status", {"POST", "GET", "DELETE"}},
      // The job is done by then: there is nothing left to call off.
      {"while downloading", "complete", "video", {"POST", "GET"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge own;
    // The id arrives as prompt_id here and is accepted as the job's id. Each dot becomes %2E and
    // the slash %2F, so "../x" stays a single path segment.
    own.script("POST", "/jobs", jsonReply(200, {{"prompt_id", "../x"}}));
    // Answers by method, so the DELETE is told "cancelled" while status requests get the case's
    // status. Returning nullopt leaves the POST to the scripted reply.
    own.rule([&](const test::FakeBridgeRequest& seen, double) -> std::optional<FakeBridgeReply> {
      if (seen.target != escaped) return std::nullopt;
      return jsonReply(200, {{"status", seen.method == "DELETE" ? "cancelled" : c.status}});
    });
    // The two hooks below refer to this round's source and counter, so each round must set both
    // again before it calls stageTestVideo.
    std::stop_source source;
    onWait = [&](std::size_t count, std::stop_token) {
      // Lets the first wait pass so that one status request goes out, then stops in the second.
      // That gives POST, GET and, for the cancelled job, DELETE.
      if (c.cancelledAt != "wait" || count < 2) return;
      source.request_stop();
      throw platform::TaskCancelled();
    };
    int statusRequests = 0;
    onFetch = [&](const platform::HttpRequest& sent) {
      const bool video = sent.url.ends_with("/video");
      if (sent.method != "GET" || sent.url.ends_with("/jobs")) return;
      // The counter moves only in the "status" case, because && stops before it otherwise. The
      // second status request is stopped before it is sent, so the log shows one GET here too.
      if (!video && c.cancelledAt == "status" && ++statusRequests == 2) {
        source.request_stop();
        platform::HttpTransportError stopped("The request was cancelled.");
        // Marks the error as a cancellation, which sets it apart from a broken connection.
        stopped.cancelled = true;
        throw stopped;
      }
      if (video && c.cancelledAt == "video") {
        source.request_stop();
        platform::HttpTransportError stopped("The request was cancelled.");
        stopped.cancelled = true;
        throw stopped;
      }
    };
    const StageTestVideoRequest made = request("t7", own);
    // A transport error from a stopped status request comes out as TaskCancelled, after the job
    // was called off. The same error during the download comes out unchanged, and no DELETE is
    // sent.
    if (c.cancelledAt == "video")
      EXPECT_THROW(stageTestVideo(*library.engine, made, calls(std::nullopt), source.get_token()),
                   platform::HttpTransportError);
    else
      EXPECT_THROW(stageTestVideo(*library.engine, made, calls(std::nullopt), source.get_token()),
                   platform::TaskCancelled);

    const auto log = own.log();
    std::vector<std::string> methods;
    for (const auto& seen : log) methods.push_back(seen.method);
    EXPECT_EQ(methods, c.methods);
    // Starts at 1 because the first entry is the POST to /jobs, sent before there was an id.
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].target, escaped);
    EXPECT_FALSE(std::filesystem::exists(made.output));
  }
}

TEST_F(StageTestVideoTest, AFailedStatusRequestEndsTheTestWithoutCancelling) {
  FakeBridgeReply stored = FakeBridgeReply::with(200);
  stored.storeJob = true;
  bridge.script("POST", "/jobs", stored);
  FakeBridgeReply cut = jsonReply(200, {{"status", "running"}});
  // The connection breaks during the status reply. Unlike an HTTP error such as 502, this ends the
  // polling at once.
  cut.cut = true;
  bridge.script("GET", "/jobs/job-1", cut);
  const StageTestVideoRequest made = request("t7", bridge);
  EXPECT_THROW(stageTestVideo(*library.engine, made, calls(std::nullopt)), platform::HttpTransportError);
  const auto log = bridge.log();
  // Just the POST and one GET: without a request to stop, the job on the bridge is left alone and
  // gets no DELETE.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].method, "GET");
}

TEST_F(StageTestVideoTest, NothingIsSentForAnUnknownTakeABadAddressOrAFailedKeyLookup) {
  EXPECT_EQ(test::failureMessage([&] { stageTestVideo(*library.engine, request("t404", bridge), calls(std::nullopt)); }),
            "Take not found.");
  StageTestVideoRequest badAddress = request("t7", bridge);
  // request() uses the bridge's address bare; with a scheme in front and a path behind, it is
  // refused.
  badAddress.server.address = "http://" + bridge.address() + "/bridge";
  EXPECT_EQ(test::failureMessage([&] { stageTestVideo(*library.engine, badAddress, calls(std::nullopt)); }),
            "Invalid bridge address.");
  StageTestVideoCalls locked = calls(std::nullopt);
  // A lookup that throws differs from one that finds no key: the failure must reach the caller
  // instead of the job going out without a key.
  locked.transport.credentials = [](const std::string&) -> std::optional<std::string> {
    throw NativeFailure("The keyring is locked.");
  };
  EXPECT_EQ(test::failureMessage([&] { stageTestVideo(*library.engine, request("t7", bridge), locked); }),
            "The keyring is locked.");
  // Checked after all three attempts, so none of them may have reached the bridge, not even with a
  // status request.
  EXPECT_EQ(bridge.requests(), 0);
}

}  // namespace
