#include "VellumbrightCore/Finishing/NativeBackgroundAudio.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

using nlohmann::json;

const std::string chapterID = test::chapterA;

json job(const std::string& id, const std::string& take, const std::string& status, json extra = json::object()) {
  json render = {{"id", id}, {"shotId", take}, {"status", status}, {"file", "render-" + id + "-final.mp4"}};
  render.update(extra);
  return render;
}

class BackgroundAudio : public ::testing::Test {
 protected:
  void store(const json& document) {
    const json head = library.head(chapterID);
    save(*library.engine, document, head.is_object() ? head.value("revision", std::int64_t{0}) : 0);
  }
  json stored() { return load(*library.engine, chapterID).project; }
  json render(const json& document, const std::string& id) {
    for (const json& entry : document["renderJobs"])
      if (entry.value("id", "") == id) return entry;
    return nullptr;
  }

  test::ChapterLibrary library;
};

TEST_F(BackgroundAudio, AsksTheRenderTheTakeShows) {
  json document = test::chapterDocument(chapterID, 7);
  document["shots"][4]["primaryRenderId"] = "e-failed";
  document["shots"][5]["primaryRenderId"] = "f-early";
  json noFile = job("e-nofile", "take-4", "completed");
  noFile.erase("file");
  document["renderJobs"] = json::array({
      job("a-early", "take-0", "completed", {{"backgroundRemoved", false}}),
      job("a-late", "take-0", "completed", {{"backgroundRemoved", true}}),
      job("b-early", "take-1", "completed", {{"backgroundRemoved", true}}),
      job("b-late", "take-1", "completed"),
      job("c-only", "take-2", "completed", {{"backgroundRemoved", "yes"}}),
      job("d-queued", "take-3", "queued", {{"backgroundRemoved", true}}),
      job("e-failed", "take-4", "failed", {{"backgroundRemoved", true}}),
      noFile,
      job("f-early", "take-5", "completed", {{"backgroundRemoved", true}}),
      job("f-late", "take-5", "completed", {{"backgroundRemoved", false}}),
  });
  store(document);
  struct Case {
    std::string name;
    std::string take;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases = {
      {"two completed renders and no primaryRenderId: the later one", "take-0", true},
      {"a shown render never re-mixed", "take-1", false},
      {"a flag that isn't one", "take-2", false},
      {"only an unfinished render", "take-3", std::nullopt},
      {"a failed render and one without a file, the failed one named", "take-4", std::nullopt},
      {"primaryRenderId names the earlier render", "take-5", true},
      {"a take without renders", "take-6", std::nullopt},
      {"a take the chapter doesn't have", "take-99", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backgroundAudioRemoved(*library.engine, chapterID, c.take), c.expected);
  }
  EXPECT_EQ(test::failureMessage([&] { backgroundAudioRemoved(*library.engine, test::chapterB, "take-0"); }),
            "Chapter not found.");
}

// Take 1 shows its pinned earlier render; takes 1 and 2 have their voice muted and their music
// removed; take 2's video sound is muted; take 3 is locked. The stand-in encoder writes a small
// file for each mix it is asked for.
TEST_F(BackgroundAudio, SwitchesOnlyTheVideosOwnSoundOfTheShownRenders) {
  json document = test::chapterDocument(chapterID, 3);
  for (int i = 0; i < 3; ++i) {
    document["shots"][i]["clip"] = "take-" + std::to_string(i) + ".wav";
    library.media(chapterID, "take-" + std::to_string(i) + ".wav");
    document["shots"][i]["voiceMuted"] = true;
    document["shots"][i]["videoMusicRemoved"] = true;
  }
  document["shots"][0]["primaryRenderId"] = "r1";
  document["shots"][1]["videoAudioMuted"] = true;
  document["shots"][2]["renderLocked"] = true;
  document["renderJobs"] = json::array();
  for (const auto& [id, take] : std::vector<std::pair<std::string, std::string>>{
           {"r1", "take-0"}, {"r1-later", "take-0"}, {"r2", "take-1"}, {"r3", "take-2"}}) {
    library.media(chapterID, "render-" + id + "-final.mp4");
    library.media(chapterID, "raw-" + id + ".mp4");
    document["renderJobs"].push_back(job(id, take, "completed", {{"rawFile", "raw-" + id + ".mp4"}}));
  }
  store(document);

  std::vector<std::string> encoded;
  TakeAudioTools tools;
  tools.encoder = [&](const std::filesystem::path&, const std::filesystem::path&, double,
                      const std::optional<std::filesystem::path>&, const std::filesystem::path& output, bool,
                      std::stop_token) {
    encoded.push_back(output.filename().string());
    test::writeFile(output, "encoded");
    return false;
  };

  struct Case {
    std::string name;
    bool keep;
    std::vector<std::string> takes;
    std::string take;
    std::string shown;
    std::optional<bool> videoAudioMuted;
    std::string file;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"removing it", false, {"take-0", "take-2"}, "take-0", "r1", true, "render-r1-silent.mp4", "Take 1"},
      {"keeping it", true, {"take-1", "take-2"}, "take-1", "r2", std::nullopt, "render-r2-novoice-nomusic.mp4",
       "Take 2 · separating its music from its sound effects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> reports;
    const NativeBackgroundAudioResult result = setBackgroundAudio(
        *library.engine, chapterID, c.takes, c.keep,
        [&](std::int64_t done, std::int64_t total, const std::string& text) { reports.emplace_back(done, total, text); },
        tools);
    EXPECT_EQ(result, (NativeBackgroundAudioResult{1, {"Take 3: locked"}, false}));
    EXPECT_EQ(reports, (std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>{{0, 1, c.report}, {1, 1, ""}}));
    const json after = stored();
    const json& take = after["shots"][c.take.back() - '0'];
    EXPECT_EQ(take.contains("videoAudioMuted") ? std::optional<bool>(take["videoAudioMuted"].get<bool>()) : std::nullopt,
              c.videoAudioMuted);
    // The voice and music settings stay as they were.
    EXPECT_EQ(take["voiceMuted"], true);
    EXPECT_EQ(take["videoMusicRemoved"], true);
    const json shown = render(after, c.shown);
    EXPECT_EQ(shown["file"], c.file);
    EXPECT_EQ(shown["backgroundRemoved"], !c.keep);
    EXPECT_EQ(backgroundAudioRemoved(*library.engine, chapterID, c.take), !c.keep);
    EXPECT_EQ(encoded.back(), c.file);
  }
  // Neither the render take 1 doesn't show nor the locked take's was touched.
  const json after = stored();
  EXPECT_EQ(render(after, "r1-later"), render(document, "r1-later"));
  EXPECT_EQ(render(after, "r3"), render(document, "r3"));
  EXPECT_EQ(after["shots"][2], document["shots"][2]);
  EXPECT_EQ(encoded.size(), 2u);

  // A batch stopped before its first take comes back as the take-audio operation reports it,
  // with the settings put back.
  std::stop_source stop;
  stop.request_stop();
  const json before = stored();
  const NativeBackgroundAudioResult stopped =
      setBackgroundAudio(*library.engine, chapterID, {"take-0"}, true, {}, tools, stop.get_token());
  EXPECT_EQ(stopped, (NativeBackgroundAudioResult{0, {}, true}));
  EXPECT_EQ(stored()["shots"], before["shots"]);
}

}  // namespace
}  // namespace vb
