#include "VellumbrightCore/Audio/NativeVoiceMute.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/DemucsStandIn.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/TestCertificates.hpp"
#include "VellumbrightCore/Audio/NativeMusicRemoval.hpp"
#include "VellumbrightCore/Audio/NativeRenderRemix.hpp"
#include "VellumbrightCore/Finishing/PrimaryRender.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string chapterID = "6b1f0a52-3c1d-4e7a-9d2b-5a4c3b2a1f00";

// Media made once for the suite: a 2-second rendered clip with a tone, and a spoken take.
class TakeMedia {
 public:
  TakeMedia() {
    vb::test::makeRenderedClip(dir / "raw.mp4", 2, 440);
    vb::test::speakTake(dir / "take.wav", "The rider came over the hill.");
  }
  vb::test::TempDir dir;
};

const TakeMedia& takeMedia() {
  static const TakeMedia media;
  return media;
}

// The music-separation checkpoint's host: loopback TLS under an authority of the test's own,
// handing out a checkpoint of the published size.
class CheckpointHost {
 public:
  explicit CheckpointHost(const fs::path& folder)
      : certificates_(vb::test::makeTestCertificates(made(folder))),
        server_(certificates_.certificate.c_str(), certificates_.key.c_str()) {
    server_.set_keep_alive_max_count(1);
    server_.Get("/97d170e1-dbb4db15.th", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      const auto size = static_cast<std::size_t>(vb::NativeMusicRemoval::checkpointSize);
      response.set_content_provider(size, "application/octet-stream",
                                    [size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      static const std::string block(std::size_t(1) << 20, '\x5a');
                                      return sink.write(block.data(), std::min({length, size - offset, block.size()}));
                                    });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~CheckpointHost() {
    server_.stop();
    thread_.join();
  }

  vb::NativeMusicRemoval::Download download() const {
    vb::NativeMusicRemoval::Download settings;
    settings.modelURL = "https://127.0.0.1:" + std::to_string(port_) + "/97d170e1-dbb4db15.th";
    settings.caBundle = certificates_.authority;
    return settings;
  }

  std::atomic<int> requests{0};

 private:
  static fs::path made(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
  }

  vb::test::TestCertificates certificates_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

class NativeVoiceMuteTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(mediaFolder()); }

  fs::path mediaFolder() const { return library.dir.path() / chapterID / "media"; }

  void copyMedia(const std::string& from, const std::string& to) {
    fs::copy_file(takeMedia().dir.path() / from, mediaFolder() / to, fs::copy_options::overwrite_existing);
  }

  // A chapter of `takes` takes, take i with the clip "take-<i+1>.wav" and one completed render
  // "r<i+1>" showing the full mix of the raw render "raw-<i+1>.mp4".
  json chapter(int takes, const json& plan = {{"duration", 2}}) {
    json document = vb::test::chapterDocument(chapterID, takes);
    json jobs = json::array();
    for (int i = 0; i < takes; ++i) {
      const std::string n = std::to_string(i + 1);
      document["shots"][i]["clip"] = "take-" + n + ".wav";
      copyMedia("take.wav", "take-" + n + ".wav");
      copyMedia("raw.mp4", "raw-" + n + ".mp4");
      copyMedia("raw.mp4", "render-r" + n + "-final.mp4");
      jobs.push_back({{"id", "r" + n},
                      {"shotId", "take-" + std::to_string(i)},
                      {"status", "completed"},
                      {"file", "render-r" + n + "-final.mp4"},
                      {"rawFile", "raw-" + n + ".mp4"},
                      {"plan", plan},
                      {"mixes", {{"voice-video", "render-r" + n + "-final.mp4"}}}});
    }
    document["renderJobs"] = jobs;
    return document;
  }

  void store(const json& document) {
    const json head = library.head(chapterID);
    vb::save(*library.engine, document, head.is_object() ? head.value("revision", std::int64_t{0}) : 0);
  }

  json stored() { return vb::load(*library.engine, chapterID).project; }

  const json& take(const json& document, int index) { return document["shots"][index]; }
  json render(const json& document, const std::string& id) {
    for (const json& job : document["renderJobs"])
      if (job.value("id", "") == id) return job;
    return nullptr;
  }

  // An encoder that writes a small stand-in file and counts its calls; `real` makes it encode.
  vb::TakeAudioTools countingTools(bool real = false) {
    vb::TakeAudioTools tools;
    tools.encoder = [this, real](const fs::path& raw, const fs::path& audio, double duration,
                                 const std::optional<fs::path>& background, const fs::path& output, bool voice,
                                 std::stop_token stop) {
      ++encodes;
      voices.push_back(voice);
      if (onEncode) onEncode();
      if (real) return vb::NativeRenderFinishing::encode(raw, audio, duration, background, output, voice, stop);
      vb::test::writeFile(output, "encoded");
      return false;
    };
    tools.musicModelReady = [] { return true; };
    return tools;
  }

  vb::test::ChapterLibrary library;
  std::atomic<int> encodes = 0;
  std::vector<bool> voices;
  std::function<void()> onEncode;
};

}  // namespace

TEST_F(NativeVoiceMuteTest, MutingTheVoiceEncodesItsMixOnceAndUnmutingSwitchesBackWithoutEncoding) {
  store(chapter(1));
  const vb::TakeAudioTools tools = countingTools(true);

  const vb::NativeBackgroundAudioResult muted = vb::setVoiceMuted(*library.engine, chapterID, {"take-0"}, true, {}, tools);
  EXPECT_EQ(muted, (vb::NativeBackgroundAudioResult{1, {}, false}));
  json document = stored();
  json shown = render(document, "r1");
  EXPECT_EQ(shown["file"], "render-r1-novoice.mp4");
  EXPECT_EQ(shown["voiceMuted"], true);
  EXPECT_EQ(shown["backgroundRemoved"], false);
  EXPECT_EQ(shown["musicRemoved"], false);
  EXPECT_EQ(shown["mixes"], json({{"voice-video", "render-r1-final.mp4"}, {"novoice-video", "render-r1-novoice.mp4"}}));
  EXPECT_EQ(take(document, 0)["voiceMuted"], true);
  EXPECT_NE(std::find(document["nativeArchiveFiles"].begin(), document["nativeArchiveFiles"].end(),
                      json("render-r1-novoice.mp4")),
            document["nativeArchiveFiles"].end());
  EXPECT_EQ(encodes, 1);
  const json probe = vb::test::probeMedia(mediaFolder() / "render-r1-novoice.mp4");
  EXPECT_EQ(vb::test::streamsOf(probe, "video").size(), 1u);
  EXPECT_TRUE(vb::test::streamsOf(probe, "audio").empty());

  encodes = 0;
  const vb::NativeBackgroundAudioResult unmuted = vb::setVoiceMuted(*library.engine, chapterID, {"take-0"}, false, {}, tools);
  EXPECT_EQ(unmuted, (vb::NativeBackgroundAudioResult{1, {}, false}));
  document = stored();
  shown = render(document, "r1");
  EXPECT_EQ(shown["file"], "render-r1-final.mp4");
  EXPECT_EQ(shown["voiceMuted"], false);
  EXPECT_FALSE(take(document, 0).contains("voiceMuted"));
  EXPECT_EQ(encodes, 0);
}

TEST_F(NativeVoiceMuteTest, EachCombinationOfSettingsGetsItsTagAndFlags) {
  struct Case {
    const char* name;
    vb::TakeAudioSettings settings;
    std::string file;
    bool voiceMuted, backgroundRemoved, musicRemoved;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"video sound muted, music removed, voice kept", {std::nullopt, true, true}, "render-r1-voiceonly.mp4", false, true,
       false, "voice-novideo"},
      {"everything muted", {true, true, std::nullopt}, "render-r1-silent.mp4", true, true, false, "novoice-novideo"},
      {"music removed", {std::nullopt, std::nullopt, true}, "render-r1-mixed-nomusic.mp4", false, false, true,
       "voice-effects"},
      {"voice muted, music removed", {true, std::nullopt, true}, "render-r1-novoice-nomusic.mp4", true, false, true,
       "novoice-effects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(chapter(1));
    encodes = 0;
    const vb::TakeAudioTools tools = countingTools();
    EXPECT_EQ(vb::setTakeAudio(*library.engine, chapterID, {"take-0"}, c.settings, {}, {}, tools).changed, 1);
    const json shown = render(stored(), "r1");
    EXPECT_EQ(shown["file"], c.file);
    EXPECT_EQ(shown["voiceMuted"], c.voiceMuted);
    EXPECT_EQ(shown["backgroundRemoved"], c.backgroundRemoved);
    EXPECT_EQ(shown["musicRemoved"], c.musicRemoved);
    EXPECT_EQ(shown["mixes"].value(c.key, ""), c.file);
    EXPECT_EQ(encodes, 1);

    // Asking again for what the take already has changes no key and counts nothing.
    const json before = stored();
    const vb::NativeBackgroundAudioResult again =
        vb::setTakeAudio(*library.engine, chapterID, {"take-0"}, c.settings, {}, {}, tools);
    EXPECT_EQ(again, (vb::NativeBackgroundAudioResult{0, {}, false}));
    EXPECT_EQ(take(stored(), 0), take(before, 0));
    EXPECT_EQ(encodes, 1);
  }
}

TEST_F(NativeVoiceMuteTest, FalseOnlyRemovesAStoredTrue) {
  json document = chapter(2);
  document["shots"][1]["videoMusicRemoved"] = true;
  store(document);
  const vb::NativeBackgroundAudioResult result = vb::setTakeAudio(
      *library.engine, chapterID, {"take-0", "take-1"}, {std::nullopt, std::nullopt, false}, {}, {}, countingTools());
  document = stored();
  EXPECT_FALSE(take(document, 0).contains("videoMusicRemoved"));
  EXPECT_FALSE(take(document, 1).contains("videoMusicRemoved"));
  // Take 1 had nothing to change and already shows its mix; take 2 lost its setting.
  EXPECT_EQ(result.changed, 1);
}

TEST_F(NativeVoiceMuteTest, TakesThatCannotBeRemixedAreReportedAndKeepTheirNewSettings) {
  json document = chapter(5);
  document["shots"][2]["renderLocked"] = true;
  document["shots"][4]["renderLocked"] = true;
  document["renderJobs"][3].erase("rawFile");
  document["renderJobs"][1]["id"] = "../../x";
  document["shots"][1]["primaryRenderId"] = "../../x";
  store(document);
  auto list = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(library.dir.path())) {
      // The store's own files change with every save.
      if (entry.path().string().find("vellumbright_desktop") == std::string::npos) names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  const std::vector<std::string> before = list();
  const vb::NativeBackgroundAudioResult result = vb::setTakeAudio(
      *library.engine, chapterID, {"take-1", "take-2", "take-3", "take-4"}, {true, std::nullopt, std::nullopt}, {}, {},
      countingTools());
  EXPECT_EQ(result.skipped, (std::vector<std::string>{
                                "Take 3: locked", "Take 5: locked", "Take 2: Unsafe media reference.",
                                "Take 4: its raw render isn't available, so its audio can't be remixed."}));
  EXPECT_EQ(result.changed, 0);
  EXPECT_EQ(encodes, 0);
  document = stored();
  EXPECT_EQ(take(document, 1)["voiceMuted"], true);
  EXPECT_EQ(take(document, 3)["voiceMuted"], true);
  EXPECT_FALSE(take(document, 2).contains("voiceMuted"));
  EXPECT_EQ(render(document, "../../x")["file"], "render-r2-final.mp4");
  // Nothing was written or removed outside the media folder, nor inside it.
  EXPECT_EQ(list(), before);
}

TEST_F(NativeVoiceMuteTest, LockedTakesAloneReportNoWork) {
  json document = chapter(5);
  document["shots"][2]["renderLocked"] = true;
  document["shots"][4]["renderLocked"] = true;
  store(document);
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> reports;
  const vb::NativeBackgroundAudioResult result = vb::setTakeAudio(
      *library.engine, chapterID, {"take-2", "take-4"}, {true, std::nullopt, std::nullopt}, {},
      [&](std::int64_t done, std::int64_t total, const std::string& message) { reports.emplace_back(done, total, message); },
      countingTools());
  EXPECT_EQ(result, (vb::NativeBackgroundAudioResult{0, {"Take 3: locked", "Take 5: locked"}, false}));
  EXPECT_EQ(reports, (std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>{{0, 0, ""}}));
}

TEST_F(NativeVoiceMuteTest, ARenderWithoutAUsableClipIsReported) {
  json document = chapter(1);
  document["shots"][0]["clip"] = "gone.wav";
  store(document);
  const vb::NativeBackgroundAudioResult result =
      vb::setVoiceMuted(*library.engine, chapterID, {"take-0"}, true, {}, countingTools());
  EXPECT_EQ(result.skipped, (std::vector<std::string>{"Take 1: its recording is missing."}));
  EXPECT_EQ(take(stored(), 0)["voiceMuted"], true);
}

TEST_F(NativeVoiceMuteTest, AStopBeforeTheThirdTakePutsBackTheSettingsOfTheRest) {
  json document = chapter(5);
  document["shots"][2]["voiceMuted"] = false;
  document["shots"][3]["videoAudioMuted"] = true;
  store(document);
  const json original = stored();
  std::stop_source stopper;
  vb::TakeAudioTools tools = countingTools();
  onEncode = [&] {
    if (encodes == 2) stopper.request_stop();
  };
  const vb::NativeBackgroundAudioResult result =
      vb::setTakeAudio(*library.engine, chapterID, {"take-0", "take-1", "take-2", "take-3", "take-4"},
                       {true, std::nullopt, std::nullopt}, {}, {}, tools, stopper.get_token());
  EXPECT_EQ(result, (vb::NativeBackgroundAudioResult{2, {}, true}));
  document = stored();
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(take(document, i)["voiceMuted"], true);
    EXPECT_EQ(render(document, "r" + std::to_string(i + 1))["file"], "render-r" + std::to_string(i + 1) + "-novoice.mp4");
  }
  for (int i : {2, 3, 4}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(take(document, i), take(original, i));
    EXPECT_EQ(render(document, "r" + std::to_string(i + 1)), render(original, "r" + std::to_string(i + 1)));
  }
}

TEST_F(NativeVoiceMuteTest, ALibraryTakenOverDuringTheBatchStopsItBeforeTheNextTake) {
  store(chapter(2));
  std::unique_ptr<vb::NativeEngine> other;
  onEncode = [&] {
    if (other) return;
    // Another window takes the library over once this one's lease has run out.
    library.clock += 60;
    vb::NativeEngineOptions options;
    options.now = [this] { return library.clock; };
    other = std::make_unique<vb::NativeEngine>("vellumbright_desktop", library.dir.path(), options);
    other->connect();
  };
  EXPECT_THROW(vb::setVoiceMuted(*library.engine, chapterID, {"take-0", "take-1"}, true, {}, countingTools()),
               vb::NativeLeaseLost);
  EXPECT_EQ(encodes, 1);
  ASSERT_TRUE(other);
  // The settings were stored while the lease was held; no render was recorded after it was lost.
  const json seen = vb::load(*other, chapterID).project;
  EXPECT_EQ(take(seen, 0)["voiceMuted"], true);
  EXPECT_EQ(render(seen, "r1")["file"], "render-r1-final.mp4");
  EXPECT_EQ(render(seen, "r2")["file"], "render-r2-final.mp4");
  other->close();
}

TEST_F(NativeVoiceMuteTest, AGivenRenderOfTheTakeIsRemixedInsteadOfTheShownOne) {
  json document = chapter(1);
  json older = document["renderJobs"][0];
  older["id"] = "r0";
  older["file"] = "render-r0-final.mp4";
  older["mixes"] = {{"voice-video", "render-r0-final.mp4"}};
  copyMedia("raw.mp4", "render-r0-final.mp4");
  document["renderJobs"].insert(document["renderJobs"].begin(), older);
  store(document);
  vb::setVoiceMuted(*library.engine, chapterID, {"take-0"}, true, std::string("r0"), countingTools());
  document = stored();
  EXPECT_EQ(render(document, "r0")["file"], "render-r0-novoice.mp4");
  EXPECT_EQ(render(document, "r1")["file"], "render-r1-final.mp4");
}

TEST(KnownMixes, TheCurrentFileAndTheFileWithBackgroundFillFreeKeysOnly) {
  struct Case {
    const char* name;
    json render;
    json mixes;
  };
  const std::vector<Case> cases = {
      {"no file", json::object(), json::object()},
      {"a plain render", {{"file", "a.mp4"}}, {{"voice-video", "a.mp4"}}},
      {"flags name the key", {{"file", "a.mp4"}, {"voiceMuted", true}, {"musicRemoved", true}}, {{"novoice-effects", "a.mp4"}}},
      {"muted background wins over music", {{"file", "a.mp4"}, {"backgroundRemoved", true}, {"musicRemoved", true}},
       {{"voice-novideo", "a.mp4"}}},
      {"stored entries win", {{"file", "a.mp4"}, {"mixes", {{"voice-video", "b.mp4"}, {"odd", 3}}}},
       {{"voice-video", "b.mp4"}}},
      {"the file with background", {{"file", "a.mp4"}, {"voiceMuted", true}, {"fileWithBackground", "c.mp4"}},
       {{"novoice-video", "a.mp4"}, {"voice-video", "c.mp4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vb::knownMixes(c.render), c.mixes);
  }
}

TEST(ShownRender, PicksThePinnedCompletedRenderElseTheLast) {
  const json chapter = {
      {"shots", {{{"id", "a"}, {"primaryRenderId", "r1"}}, {{"id", "b"}}, {{"id", "c"}, {"primaryRenderId", "f"}}}},
      {"renderJobs",
       {{{"id", "r1"}, {"shotId", "a"}, {"status", "completed"}, {"file", "1.mp4"}},
        {{"id", "r2"}, {"shotId", "a"}, {"status", "completed"}, {"file", "2.mp4"}},
        {{"id", "r3"}, {"shotId", "b"}, {"status", "completed"}, {"file", "3.mp4"}},
        {{"id", "r4"}, {"shotId", "b"}, {"status", "completed"}, {"file", "4.mp4"}},
        {{"id", "f"}, {"shotId", "c"}, {"status", "failed"}, {"file", "5.mp4"}},
        {{"id", "g"}, {"shotId", "c"}, {"status", "completed"}},
        {{"shotId", "d"}, {"status", "completed"}, {"file", "6.mp4"}},
        {{"id", "r7"}, {"shotId", "d"}, {"status", "completed"}, {"file", "7.mp4"}}}}};
  struct Case {
    const char* take;
    const char* id;  // nullptr: none
  };
  for (const Case& c : std::vector<Case>{{"a", "r1"}, {"b", "r4"}, {"c", nullptr}, {"d", nullptr}, {"x", nullptr}}) {
    SCOPED_TRACE(c.take);
    const vb::Document* shown = vb::shownRender(chapter, c.take);
    if (!c.id) {
      // "d" is not among the takes, so it picks its completed render without an id.
      if (std::string(c.take) == "d") {
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ((*shown)["file"], "6.mp4");
      } else {
        EXPECT_EQ(shown, nullptr);
      }
      continue;
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ((*shown)["id"], c.id);
  }
}

TEST_F(NativeVoiceMuteTest, MismatchesCompareTheShownRenderWithTheTakeSettings) {
  struct Case {
    const char* name;
    json take;
    json render;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"nothing set anywhere", json::object(), json::object(), false},
      {"a muted voice on a full mix", {{"voiceMuted", true}}, json::object(), true},
      {"muted video sound agrees whatever the music setting",
       {{"videoAudioMuted", true}, {"videoMusicRemoved", true}},
       {{"backgroundRemoved", true}, {"musicRemoved", false}},
       false},
      {"music removed under muted video sound disagrees", {{"videoAudioMuted", true}},
       {{"backgroundRemoved", true}, {"musicRemoved", true}}, true},
      {"music removed agrees", {{"videoMusicRemoved", true}}, {{"musicRemoved", true}}, false},
      {"a locked take is never listed", {{"voiceMuted", true}, {"renderLocked", true}}, json::object(), false},
      {"a render without a raw render is never listed", {{"voiceMuted", true}}, {{"rawFile", nullptr}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = chapter(1);
    document["shots"][0].update(c.take);
    for (const auto& [key, value] : c.render.items()) {
      if (value.is_null())
        document["renderJobs"][0].erase(key);
      else
        document["renderJobs"][0][key] = value;
    }
    store(document);
    EXPECT_EQ(vb::takeAudioMismatches(*library.engine, chapterID),
              c.listed ? std::vector<std::string>{"take-0"} : std::vector<std::string>{});
  }
}

TEST_F(NativeVoiceMuteTest, ReconcilingRemixesOnlyMismatchedTakesAndReportsNothingWithoutThem) {
  store(chapter(2));
  int reports = 0;
  const auto count = [&](std::int64_t, std::int64_t, const std::string&) { ++reports; };
  EXPECT_EQ(vb::reconcileTakeAudio(*library.engine, chapterID, count, countingTools()), vb::NativeBackgroundAudioResult{});
  EXPECT_EQ(reports, 0);

  json document = stored();
  document["shots"][1]["voiceMuted"] = true;
  store(document);
  EXPECT_EQ(vb::mutedVoiceTakeIDs(*library.engine, chapterID), (std::set<std::string>{"take-1"}));
  const vb::NativeBackgroundAudioResult result =
      vb::reconcileTakeAudio(*library.engine, chapterID, count, countingTools());
  EXPECT_EQ(result, (vb::NativeBackgroundAudioResult{1, {}, false}));
  EXPECT_EQ(encodes, 1);
  EXPECT_EQ(render(stored(), "r2")["file"], "render-r2-novoice.mp4");
  EXPECT_TRUE(vb::takeAudioMismatches(*library.engine, chapterID).empty());
}

TEST_F(NativeVoiceMuteTest, AFinishedRenderFollowsItsTakeOnlyWhenSomethingIsSet) {
  json document = chapter(1);
  store(document);
  const json before = stored();
  vb::muteFinishedRender(*library.engine, chapterID, "r1");
  vb::muteFinishedRender(*library.engine, chapterID, "unknown");
  EXPECT_EQ(stored(), before);

  // Published with its music removed, for a take that asks for the full mix.
  document = stored();
  document["renderJobs"][0]["musicRemoved"] = true;
  document["renderJobs"][0]["mixes"] = {{"voice-effects", "render-r1-final.mp4"}};
  store(document);
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(mediaFolder())) names.insert(entry.path().filename().string());
    return names;
  };
  std::set<std::string> expected = files();
  vb::muteFinishedRender(*library.engine, chapterID, "r1");
  const json shown = render(stored(), "r1");
  EXPECT_EQ(shown["file"], "render-r1-mixed.mp4");
  EXPECT_EQ(shown["musicRemoved"], false);
  // One re-mix: the full mix is the one new file.
  expected.insert("render-r1-mixed.mp4");
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(shown["mixes"], json({{"voice-effects", "render-r1-final.mp4"}, {"voice-video", "render-r1-mixed.mp4"}}));
}

TEST_F(NativeVoiceMuteTest, AFinishedRenderThatCannotFollowItsTakeSaysWhyInTheEngineLog) {
  // An engine with a log in place of the library's own; the log outlives this test's body
  // with the engine.
  struct Log {
    std::mutex guard;
    std::vector<std::string> lines;
  };
  const auto log = std::make_shared<Log>();
  library.engine->close();
  vb::NativeEngineOptions options;
  options.now = [this] { return library.clock; };
  options.log = [log](const std::string& line) {
    std::lock_guard<std::mutex> hold(log->guard);
    log->lines.push_back(line);
  };
  std::vector<std::string>& logged = log->lines;
  library.engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", library.dir.path(), options);
  library.engine->connect();

  json document = chapter(1);
  document["shots"][0]["voiceMuted"] = true;
  store(document);
  fs::remove(mediaFolder() / "raw-1.mp4");
  const json before = render(stored(), "r1");
  vb::muteFinishedRender(*library.engine, chapterID, "r1");
  EXPECT_EQ(render(stored(), "r1"), before);
  EXPECT_EQ(logged, std::vector<std::string>{"Couldn't give a finished render its take's sound: Take 1: its raw render "
                                             "isn't available, so its audio can't be remixed."});

  // A chapter that cannot be loaded is dropped the same way.
  logged.clear();
  vb::muteFinishedRender(*library.engine, chapterID + "0", "r1");
  EXPECT_EQ(logged, std::vector<std::string>{"Couldn't give a finished render its take's sound: Chapter not found."});
}

TEST_F(NativeVoiceMuteTest, OtherWorkReachesTheLibraryWhileABatchDownloadsSeparatesEncodesOrReports) {
  store(chapter(1, {{"duration", 2}, {"includeSoundEffects", true}}));
  // A read of the chapter from another thread finishes while the batch is at each of these
  // steps; a batch holding the library's lock through one would keep the read waiting there.
  std::set<std::string> reached;
  std::vector<std::future<std::int64_t>> held;
  auto readElsewhere = [&](const std::string& step) {
    auto read = std::async(std::launch::async, [&] { return vb::load(*library.engine, chapterID).revision; });
    if (read.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      reached.insert(step);
    else
      held.push_back(std::move(read));  // it finishes once the batch lets the library go
  };
  vb::TakeAudioTools tools = countingTools();
  tools.musicModelReady = [] { return false; };
  tools.separation.locate = [] { return std::optional<vb::NativeDemucs>(vb::NativeDemucs{"/nonexistent/demucs", "test", {}, {}}); };
  tools.prepareMusicModel = [&](const std::function<void(double)>& fraction, std::stop_token) {
    readElsewhere("model download");
    fraction(1);
  };
  tools.separation.effectsAudio = [&](const fs::path& raw, double, std::stop_token) {
    readElsewhere("separation");
    return vb::NativeVideoExporter::VoiceFree::success(raw);
  };
  onEncode = [&] { readElsewhere("encode"); };
  const vb::NativeBackgroundAudioResult result = vb::setTakeAudio(
      *library.engine, chapterID, {"take-0"}, {std::nullopt, std::nullopt, true}, {},
      [&](std::int64_t, std::int64_t, const std::string& message) { readElsewhere("progress: " + message); }, tools);
  EXPECT_EQ(result, (vb::NativeBackgroundAudioResult{1, {}, false}));
  EXPECT_EQ(reached, (std::set<std::string>{"model download",
                                            "progress: Downloading the music-separation model (54 MB, first time only) · 100%",
                                            "progress: Take 1 · separating its music from its sound effects",
                                            "separation", "encode", "progress: "}));
}

TEST_F(NativeVoiceMuteTest, SpeakersAreCountedByNormalNameAndMutedByAnySpelling) {
  json document = chapter(8);
  const std::vector<json> roles = {"Anna", "Ben", " Anna", "BEN", "Cara", "Cara", "Cara", "  "};
  for (std::size_t i = 0; i < roles.size(); ++i) document["shots"][i]["role"] = roles[i];
  document["shots"][1]["voiceMuted"] = true;
  store(document);

  EXPECT_EQ(vb::speakers(*library.engine, chapterID, {"take-0", "take-3", "take-9"}),
            (std::vector<vb::NativeSpeaker>{{"Cara", 3, 0, 0}, {"Anna", 2, 0, 1}, {"Ben", 2, 1, 1}}));

  const vb::NativeBackgroundAudioResult anna =
      vb::setSpeakerMuted(*library.engine, chapterID, " anna ", true, std::nullopt, {}, countingTools());
  EXPECT_EQ(anna.changed, 2);
  document = stored();
  EXPECT_EQ(take(document, 0)["voiceMuted"], true);
  EXPECT_EQ(take(document, 2)["voiceMuted"], true);
  EXPECT_FALSE(take(document, 4).contains("voiceMuted"));

  // Limited to chosen takes, other speakers' takes among them are left alone.
  vb::setSpeakerMuted(*library.engine, chapterID, "cara", true, std::vector<std::string>{"take-5", "take-0"}, {},
                      countingTools());
  document = stored();
  EXPECT_EQ(take(document, 5)["voiceMuted"], true);
  EXPECT_FALSE(take(document, 4).contains("voiceMuted"));

  // An empty name is the takes without a speaker.
  vb::setSpeakerMuted(*library.engine, chapterID, "", true, std::nullopt, {}, countingTools());
  document = stored();
  EXPECT_EQ(take(document, 7)["voiceMuted"], true);
  EXPECT_FALSE(take(document, 4).contains("voiceMuted"));
  EXPECT_FALSE(take(document, 6).contains("voiceMuted"));

  int reports = 0;
  const vb::NativeBackgroundAudioResult nobody = vb::setSpeakerMuted(
      *library.engine, chapterID, "Dora", true, std::nullopt,
      [&](std::int64_t, std::int64_t, const std::string&) { ++reports; }, countingTools());
  EXPECT_EQ(nobody, vb::NativeBackgroundAudioResult{});
  EXPECT_EQ(reports, 0);
}

TEST_F(NativeVoiceMuteTest, RemovingMusicPreparesTheModelOnlyForRendersWithSoundEffects) {
  vb::test::TempDir home;
  vb::test::ScopedEnv dataHome("XDG_DATA_HOME", (home / "data").string());
  vb::test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", (home / "runtime").string());
  fs::create_directories(home / "runtime");
  const vb::test::DemucsStandIn standIn(home / "standin");
  vb::test::ScopedEnv demucsPath("DEMUCS_PATH", standIn.demucs().string());
  CheckpointHost host(home / "certificates");

  vb::test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=3", "-f", "lavfi",
                        "-i", "sine=f=500:d=3", "-ac", "2", (mediaFolder() / "raw.mp4").string()});
  json document = chapter(2, {{"includeSoundEffects", true}, {"duration", 3}});
  document["renderJobs"][0]["rawFile"] = "raw.mp4";
  document["renderJobs"][1]["plan"] = {{"duration", 2}};
  store(document);

  // The program's own encoder, model check, separation and download, from the test's host.
  vb::TakeAudioTools tools;
  int locates = 0;
  tools.separation.locate = [&] {
    ++locates;
    return vb::NativeVocalSeparation::locate(vb::platform::UserDefaults::standard());
  };
  tools.prepareMusicModel = [&](const std::function<void(double)>& fraction, std::stop_token stop) {
    vb::NativeMusicRemoval::prepareModel(fraction, stop, host.download());
  };

  // Only take 2's render, made without sound effects, is in the batch: no Demucs, no download.
  EXPECT_EQ(vb::setTakeAudio(*library.engine, chapterID, {"take-1"}, {std::nullopt, std::nullopt, true}, {}, {}, tools),
            (vb::NativeBackgroundAudioResult{1, {}, false}));
  EXPECT_EQ(locates, 0);
  EXPECT_EQ(host.requests, 0);
  EXPECT_FALSE(vb::NativeMusicRemoval::isModelDownloaded());
  EXPECT_TRUE(standIn.log().empty());

  std::vector<std::string> messages;
  const vb::NativeBackgroundAudioResult result = vb::setTakeAudio(
      *library.engine, chapterID, {"take-0"}, {std::nullopt, std::nullopt, true}, {},
      [&](std::int64_t, std::int64_t, const std::string& message) { messages.push_back(message); }, tools);
  EXPECT_EQ(result, (vb::NativeBackgroundAudioResult{1, {}, false}));
  const std::string downloading = "Downloading the music-separation model (54 MB, first time only) · ";
  const auto separating =
      std::find(messages.begin(), messages.end(), "Take 1 · separating its music from its sound effects");
  ASSERT_NE(separating, messages.end());
  ASSERT_GT(separating - messages.begin(), 1);
  EXPECT_EQ(messages.front(), downloading + "1%");
  EXPECT_EQ(*(separating - 1), downloading + "100%");
  for (auto message = messages.begin(); message != separating; ++message)
    EXPECT_EQ(message->substr(0, downloading.size()), downloading) << *message;
  EXPECT_EQ(std::vector<std::string>(separating + 1, messages.end()), std::vector<std::string>{""});
  EXPECT_EQ(host.requests, 1);
  EXPECT_TRUE(vb::NativeMusicRemoval::isModelDownloaded());
  EXPECT_EQ(standIn.starts().size(), 1u);

  json shown = render(stored(), "r1");
  EXPECT_EQ(shown["file"], "render-r1-mixed-nomusic.mp4");
  EXPECT_EQ(shown["musicRemoved"], true);
  EXPECT_EQ(shown["mixes"].value("voice-effects", ""), "render-r1-mixed-nomusic.mp4");
  EXPECT_TRUE(fs::is_regular_file(mediaFolder() / "raw.effects.wav"));
  const json probe = vb::test::probeMedia(mediaFolder() / "render-r1-mixed-nomusic.mp4");
  const std::vector<json> pictures = vb::test::streamsOf(probe, "video");
  const std::vector<json> sounds = vb::test::streamsOf(probe, "audio");
  ASSERT_EQ(pictures.size(), 1u);
  ASSERT_EQ(sounds.size(), 1u);
  EXPECT_EQ(pictures[0]["codec_name"], "h264");
  EXPECT_EQ(sounds[0]["codec_name"], "aac");
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 3.0, 0.05);

  // Off and on again: both mixes exist, nothing is separated, encoded or downloaded.
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(mediaFolder())) names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> before = files();
  vb::setTakeAudio(*library.engine, chapterID, {"take-0"}, {std::nullopt, std::nullopt, false}, {}, {}, tools);
  EXPECT_EQ(render(stored(), "r1")["file"], "render-r1-final.mp4");
  vb::setTakeAudio(*library.engine, chapterID, {"take-0"}, {std::nullopt, std::nullopt, true}, {}, {}, tools);
  EXPECT_EQ(render(stored(), "r1")["file"], "render-r1-mixed-nomusic.mp4");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(standIn.starts().size(), 1u);
  EXPECT_EQ(host.requests, 1);
}

TEST_F(NativeVoiceMuteTest, RemovingMusicWithoutDemucsChangesNothing) {
  store(chapter(1, {{"duration", 2}, {"includeSoundEffects", true}}));
  const json before = stored();
  vb::TakeAudioTools tools = countingTools();
  tools.musicModelReady = [] { return false; };
  tools.separation.locate = [] { return std::optional<vb::NativeDemucs>(); };
  try {
    vb::setTakeAudio(*library.engine, chapterID, {"take-0"}, {std::nullopt, std::nullopt, true}, {}, {}, tools);
    ADD_FAILURE() << "no failure";
  } catch (const vb::NativeFailure& failure) {
    EXPECT_EQ(failure.message, "Removing music needs Demucs. Install it in Settings → Vocal Removal.");
  }
  EXPECT_EQ(stored(), before);
}
