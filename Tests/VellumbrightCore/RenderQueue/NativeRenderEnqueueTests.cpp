#include "VellumbrightCore/RenderQueue/NativeRenderEnqueue.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

using nlohmann::json;
using vb::NativeRenderItem;
using vb::NativeRenderOptions;

const std::string chapterID = vb::test::chapterA;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

vb::NativeRenderServer bridge(const std::string& id, const std::string& group = "") {
  vb::NativeRenderServer made;
  made.id = id;
  made.name = id;
  made.group = group;
  made.address = "http://" + id + ".local:8189";
  return made;
}

class RenderEnqueue : public ::testing::Test {
 protected:
  void SetUp() override {
    library.engine->close();
    vb::NativeEngineOptions options;
    options.now = [this] { return library.clock; };
    options.uuid = [this] {
      char text[40];
      std::snprintf(text, sizeof text, "0A1B2C3D-0000-4000-8000-%012d", ++drawn);
      return std::string(text);
    };
    library.engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", library.dir.path(), options);
    library.engine->connect();
    configuration.servers = {bridge("b1"), bridge("b2", "G")};
    configuration.active = "server:b1";
  }

  std::string id(int n) const {
    char text[40];
    std::snprintf(text, sizeof text, "0a1b2c3d-0000-4000-8000-%012d", n);
    return text;
  }

  // A chapter of `count` voice-over takes, each with its own clip in the media folder.
  void storeChapter(int count, const std::function<void(json& take, int number)>& change = {}) {
    json shots = json::array();
    json queue = json::array();
    for (int n = 1; n <= count; ++n) {
      json take = {{"id", "take-" + std::to_string(n)}, {"number", n}, {"title", "Scene " + std::to_string(n)},
                   {"role", "NARRATOR"}, {"mode", "VOICE_OVER"}, {"start", 0}, {"end", 3.5},
                   {"text", "Line."}, {"clip", "clip-" + std::to_string(n) + ".wav"}};
      if (change) change(take, n);
      library.media(chapterID, take["clip"].get<std::string>(), "RIFF clip " + std::to_string(n));
      queue.push_back({{"shotId", take["id"]}});
      shots.push_back(std::move(take));
    }
    queue.push_back({{"shotId", "elsewhere"}});
    json chapter = vb::test::chapterDocument(chapterID, 0);
    chapter["shots"] = shots;
    chapter["queue"] = queue;
    vb::save(*library.engine, chapter, 0);
  }

  std::vector<NativeRenderItem> items(int from, int to) {
    std::vector<NativeRenderItem> made;
    for (int n = from; n <= to; ++n) made.emplace_back("take-" + std::to_string(n));
    return made;
  }

  std::vector<std::string> enqueue(const std::vector<NativeRenderItem>& list, const std::string& target = "server:b1",
                                   const NativeRenderOptions& options = {}) {
    return vb::enqueueRenders(*library.engine, chapterID, list, options, target, configuration);
  }

  std::string refusal(const std::function<void()> call) {
    try {
      call();
    } catch (const vb::NativeFailure& error) {
      return error.message;
    }
    return "";
  }

  std::set<std::string> mediaNames() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(library.dir.path() / chapterID / "media"))
      names.insert(entry.path().filename().string());
    return names;
  }

  vb::test::ChapterLibrary library;
  int drawn = 0;
  vb::NativeRenderConfiguration configuration;
};

TEST_F(RenderEnqueue, RefusalsChangeNothing) {
  storeChapter(3, [](json& take, int n) {
    if (n == 3) take["renderLocked"] = true;
  });
  auto before = library.collections();
  auto files = mediaNames();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  std::vector<NativeRenderItem> many(2'001);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].takeID = "take-" + std::to_string(i);
  const std::vector<Case> cases = {
      {"none", [&] { enqueue({}); }, "Select 1\u20132,000 distinct takes."},
      {"too many", [&] { enqueue(many); }, "Select 1\u20132,000 distinct takes."},
      {"twice", [&] { enqueue({NativeRenderItem("take-1"), NativeRenderItem("take-1")}); },
       "Select 1\u20132,000 distinct takes."},
      {"unknown group", [&] { enqueue(items(1, 1), "group:Ghost"); },
       "Group Ghost has no enabled server right now. Choose another rendering target."},
      {"unknown server", [&] { enqueue(items(1, 1), "server:zz"); },
       "The chosen server has no enabled server right now. Choose another rendering target."},
      {"unknown take", [&] { enqueue({NativeRenderItem("take-9")}); }, "Take not found."},
      {"locked third", [&] { enqueue(items(1, 3)); }, "Take 3 is locked. Unlock it before rendering."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.call), c.message);
    EXPECT_EQ(library.collections(), before);
    EXPECT_EQ(mediaNames(), files);
  }
  vb::setRenderSetting(*library.engine, {{"halted", true}});
  EXPECT_EQ(refusal([&] { enqueue(items(1, 1)); }), "Rendering is halted. Resume rendering in the Render Queue first.");
  EXPECT_EQ(library.collections(), before);
}

TEST_F(RenderEnqueue, AHostedModelsRefusalReachesTheCallerAndStoresNothing) {
  storeChapter(2);
  configuration.dezeZerivEnabled = true;
  const auto before = library.collections();
  const auto files = mediaNames();
  struct Case {
    const char* model;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"dezezeriv/seedance-2-5-safari",
       "DezeZeriv Seedance 2.5 accepts up to 10 images total, including opening and closing frames. This take has 0; "
       "unselect extra references."},
      {"dezezeriv/seedance-2",
       "Take 1 has no keyframe to start from. DezeZeriv renders start from the take’s keyframe."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    NativeRenderOptions options;
    options.cloudModel = c.model;
    EXPECT_EQ(refusal([&] { enqueue(items(1, 2), "server:dezezeriv", options); }), c.message);
    EXPECT_EQ(library.collections(), before);
    EXPECT_EQ(mediaNames(), files);
  }
}

TEST_F(RenderEnqueue, StoresWaitingJobsWithTheirOwnAudioCopies) {
  storeChapter(120, [](json& take, int n) {
    if (n == 7) take["clip"] = "clip-7.m4a";
  });
  drawn = 0;
  const auto ids = enqueue(items(1, 120));
  ASSERT_EQ(ids.size(), 120u);
  const auto jobs = vb::queueJobs(*library.engine, json::object());
  ASSERT_EQ(jobs.size(), 120u);
  std::map<std::string, json> byID;
  for (const auto& job : jobs) byID[job["_id"]] = job;
  for (int i = 0; i < 120; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ids[i], id(i + 1));
    const json& job = byID.at(ids[i]);
    EXPECT_EQ(job["status"], "waiting");
    EXPECT_EQ(job["serverID"], "b1");
    EXPECT_EQ(job["target"], "server:b1");
    EXPECT_EQ(job["take"], "take-" + std::to_string(i + 1));
    EXPECT_EQ(job["title"], "Take " + std::to_string(i + 1) + " \u00b7 Scene " + std::to_string(i + 1));
    EXPECT_EQ(job["message"], "Waiting for a free slot in the render target.");
    EXPECT_DOUBLE_EQ(job["createdAt"].get<double>(), library.clock + i / 1000.0);
    const std::string extension = i == 6 ? "m4a" : "wav";
    const std::string copy = "render-" + ids[i] + "-source." + extension;
    EXPECT_EQ(job["plan"]["sourceClip"], copy);
    EXPECT_EQ(slurp(library.dir.path() / chapterID / "media" / copy),
              "RIFF clip " + std::to_string(i + 1));
  }
  const auto chapter = vb::load(*library.engine, chapterID).project;
  EXPECT_EQ(chapter["queue"], json::array({{{"shotId", "elsewhere"}}}));

  EXPECT_EQ(refusal([&] { enqueue(items(1, 1)); }),
            "Take 1 already has an active render. Wait for it or cancel it first.");
  std::string last = ids[0];
  for (const auto& [field, value] :
       std::vector<std::pair<std::string, json>>{{"status", "failed"}, {"haltedAt", 5}, {"archivedAt", nullptr}}) {
    SCOPED_TRACE(field);
    vb::updateRender(*library.engine, last, {{field, value}}, {});
    const auto again = enqueue(items(1, 1));
    ASSERT_EQ(again.size(), 1u);
    last = again[0];
  }
}

TEST_F(RenderEnqueue, ALaterFailedBatchKeepsTheStoredJobsAndTheirCopies) {
  storeChapter(120);
  drawn = 0;
  library.engine->command({{"insert", "native_render_jobs"}, {"documents", {{{"_id", id(60)}, {"kind", "keyframe"}}}}});
  EXPECT_EQ(refusal([&] { enqueue(items(1, 120)); }), "E11000: SQLite record already exists.");
  const auto jobs = vb::queueJobs(*library.engine, json::object());
  EXPECT_EQ(jobs.size(), 50u);
  auto files = mediaNames();
  for (int n = 1; n <= 120; ++n) {
    SCOPED_TRACE(n);
    const bool kept = files.contains("render-" + id(n) + "-source.wav");
    EXPECT_EQ(kept, n <= 50);
  }
}

TEST_F(RenderEnqueue, AWaitingGroupSaysSo) {
  storeChapter(1);
  configuration.declaredGroups = std::vector<std::string>{"G2"};
  configuration.active = "group:G2";
  const auto ids = enqueue(items(1, 1), "");
  const auto job = vb::queueJobs(*library.engine, json::object()).at(0);
  EXPECT_EQ(job["message"],
            "Waiting for a server in group G2. Order servers in Vast GPU Management; rendering starts as soon as one "
            "is ready.");
  EXPECT_FALSE(job.contains("serverID"));
}

TEST(RenderTargetOptions, FitTheCloudModelToTheTarget) {
  NativeRenderOptions options;
  options.cloudModel = "something";
  EXPECT_EQ(vb::targetOptions(options, "server:heygen").cloudModel, "heygen-video-1");
  EXPECT_FALSE(vb::targetOptions(options, "group:G").cloudModel);
  EXPECT_FALSE(vb::targetOptions(options, "server:b1").cloudModel);
  options.cloudModel.reset();
  try {
    vb::targetOptions(options, "server:fal");
    FAIL();
  } catch (const vb::NativeFailure& error) {
    EXPECT_EQ(error.message, "Choose a fal model in the Render dialog.");
  }
}

}  // namespace
