#include "VellumbrightCore/ScriptPipeline/SceneDetectionStep.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptModelFake.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;

const std::string geminiBase = "https://generativelanguage.googleapis.com/";

std::string answer(const json& scenes) {
  const json text = {{"scenes", scenes}};
  return json({{"candidates", {{{"content", {{"parts", {{{"text", text.dump()}}}}}}, {"finishReason", "STOP"}}}}}).dump();
}

json scene(const std::string& first, bool continues = false) {
  return {{"firstShotId", first}, {"continuesOpenScene", continues}, {"title", "Harbour"}, {"setting", "Night quay"}};
}

// A progress value with the run's stored last message at the moment it arrived.
struct Heard {
  NativeScriptProgress value;
  std::string stored;
};

class SceneDetectionStepTest : public ::testing::Test {
 protected:
  void store(int takes) {
    json chapter = test::chapterDocument(chapterA, takes);
    chapter["scriptModel"] = "gemini-2.5-flash";
    save(engine, chapter, 0);
  }
  json stored() { return load(engine, chapterA).project; }

  void run() {
    std::vector<NativeScriptProgress> unused;
    ScriptRun script = test::scriptRun(engine, chapterA, unused, [this](double seconds) { waits.push_back(seconds); });
    script.context.send = [this](platform::HttpRequest request) {
      if (request.url.rfind(geminiBase, 0) == 0) request.url = server.base() + request.url.substr(geminiBase.size());
      platform::HttpResponse reply = platform::Http::send(request);
      if (reply.status < 200 || reply.status > 299) throw NativeProviderError::fromBody(reply.status, reply.body, 1);
      return reply.body;
    };
    auto memory = script.context.memory;
    script.context.progress = [this, memory](const NativeScriptProgress& value) {
      std::lock_guard guard(memory->lock);
      heard.push_back({value, memory->last.message});
    };
    runSceneDetection(script);
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
  test::ProviderServer server;
  std::vector<Heard> heard;
  std::vector<double> waits;
};

TEST_F(SceneDetectionStepTest, FindsTheScenesAndRelaysTheDetectorsLines) {
  store(61);
  server.reply(200, answer(json::array({scene("take-0")})));
  server.reply(200, answer(json::array({scene("take-60", true)})));
  run();

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const json body = json::parse(received[i].body);
    const json message = json::parse(body["contents"][0]["parts"][0]["text"].get<std::string>());
    EXPECT_EQ(message["takes"].size(), i == 0 ? 60u : 1u);
  }
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard.front().value,
            (NativeScriptProgress{"scenes", "Finding the chapter’s scenes…", std::nullopt, std::nullopt, std::nullopt}));
  for (std::size_t i = 1; i + 1 < heard.size(); ++i) {
    SCOPED_TRACE(heard[i].value.message);
    EXPECT_EQ(heard[i].value.stage, "scenes");
    EXPECT_EQ(heard[i].value.message.rfind("Finding scenes in ", 0), 0u);
    EXPECT_EQ(heard[i].stored, "Finding the chapter’s scenes…") << "a detector line is not stored";
  }
  EXPECT_EQ(heard.back().value, (NativeScriptProgress{"scenes", "Found 1 scene.", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(heard.back().stored, "Found 1 scene.");

  const json chapter = stored();
  EXPECT_EQ(chapter["job"], json({{"status", "running"}, {"stage", "scenes"}, {"message", "Found 1 scene."}}));
  ASSERT_EQ(chapter["scenes"].size(), 1u);
  EXPECT_EQ(chapter["shots"][60]["sceneId"], chapter["scenes"][0]["id"]);
}

TEST_F(SceneDetectionStepTest, AServerErrorWaitsThroughTheRun) {
  store(2);
  server.reply(503, R"({"error":{"message":"busy"}})");
  server.reply(200, answer(json::array({scene("take-0"), scene("take-1")})));
  run();
  EXPECT_EQ(waits, std::vector<double>{10});
  EXPECT_EQ(heard.back().value.message, "Found 2 scenes.");
}

TEST_F(SceneDetectionStepTest, AChapterWithoutTakesKeepsItsScenes) {
  store(0);
  EXPECT_EQ(test::failureMessage([&] { run(); }), "This chapter has no takes yet.");
  const json chapter = stored();
  EXPECT_FALSE(chapter.contains("scenes"));
  EXPECT_EQ(chapter["job"]["message"], "Finding the chapter’s scenes…");
  EXPECT_TRUE(server.received().empty());
}

}  // namespace
}  // namespace vb
