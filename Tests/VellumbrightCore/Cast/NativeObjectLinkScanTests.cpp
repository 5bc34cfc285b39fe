#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "Platform/Http.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Cast/NativeCast.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

using namespace vb;
using nlohmann::json;

namespace {

std::string providerSend(const platform::HttpRequest& request) {
  const platform::HttpResponse response = platform::Http::send(request);
  if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
  return response.body;
}

const std::string model = "gemini-3.8-flash";

class ObjectLinkScanTest : public test::CastLibraryTest {
 protected:
  void SetUp() override {
    gemini.server().Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(gate);
      paths.push_back(request.path);
      const json body = json::parse(request.body);
      const json payload = json::parse(body["contents"][0]["parts"][0]["text"].get<std::string>());
      asked.push_back(payload);
      const json reply = {{"candidates",
                           {{{"content", {{"parts", {{{"text", answer(payload, asked.size())}}}}}},
                             {"finishReason", "STOP"}}}}};
      response.set_content(reply.dump(), "application/json");
    });
    gemini.start();
    services.credentials = [](const std::string& provider) -> std::optional<std::string> {
      if (provider == "gemini") return "gemini-key";
      return std::nullopt;
    };
    services.send = providerSend;
    services.text.gemini = gemini.base();
    services.wait = [](double) {};
    services.progress = [this](const std::string& line) { progress.push_back(line); };
  }
  void TearDown() override { gemini.stop(); }

  void putTakes(std::size_t count) {
    json shots = json::array();
    for (std::size_t i = 1; i <= count; ++i) {
      shots.push_back(
          {{"id", "t" + std::to_string(i)}, {"number", i}, {"title", "Gate"}, {"text", "Take " + std::to_string(i)}});
    }
    shots[1]["objectNames"] = {"SWORD"};
    put({{"bookId", "book-1"},
         {"chapter", "Chapter 1"},
         {"characterLinkModel", model},
         {"objects", {{{"name", "Sword"}, {"description", "Steel."}}}},
         {"shots", shots}});
  }
  // An answer for every take asked, the sword appearing in odd takes.
  static std::string everyTake(const json& payload, std::size_t) {
    json takes = json::array();
    for (const json& take : payload["takes"]) {
      const int number = take["number"];
      takes.push_back({{"shotId", take["shotId"]}, {"appears", number % 2 == 1}, {"reason", "Seen."}});
    }
    return json{{"takes", takes}}.dump();
  }
  std::vector<NativeObjectLinkSuggestion> scan(const std::string& name = "sword") {
    return scanObjectLinks(engine(), chapter, name, services);
  }

  std::mutex gate;
  test::LoopbackHttpServer gemini;
  std::function<std::string(const json&, std::size_t)> answer = everyTake;
  std::vector<std::string> paths;
  std::vector<json> asked;
  std::vector<std::string> progress;
  NativeCastServices services;
};

TEST_F(ObjectLinkScanTest, ScansEveryTakeInBatchesOfFifteen) {
  putTakes(31);
  const json head = library.head(chapter);

  const auto suggestions = scan();

  EXPECT_EQ(progress, (std::vector<std::string>{"Scanning takes 1\u201315 of 31 for Sword\u2026",
                                                "Scanning takes 16\u201330 of 31 for Sword\u2026",
                                                "Scanning takes 31\u201331 of 31 for Sword\u2026"}));
  ASSERT_EQ(suggestions.size(), 31u);
  EXPECT_EQ(paths, std::vector<std::string>(3, "/v1beta/models/" + model + ":generateContent"));
  EXPECT_EQ(asked[0]["object"], (json{{"name", "Sword"}, {"description", "Steel."}}));
  EXPECT_TRUE(asked[0]["takes"][0].contains("bookPassage"));
  EXPECT_EQ(suggestions[0], (NativeObjectLinkSuggestion{"t1", 1, "Gate", "Take 1", false, true, true, "Seen."}));
  EXPECT_TRUE(suggestions[1].linked);
  EXPECT_FALSE(suggestions[1].appears);
  EXPECT_EQ(library.head(chapter), head) << "the scan writes nothing";

  const NativeCostEstimate estimate = estimateObjectLinkScan(engine(), chapter, "Sword");
  EXPECT_EQ(estimate.title, "Scan takes for Sword");
}

TEST_F(ObjectLinkScanTest, AsksOnceMoreForTheTakesLeftOut) {
  putTakes(31);
  answer = [](const json& payload, std::size_t call) {
    if (call == 1) {  // 13 of the first 15, one answer for a take of another batch and one mistyped
      json takes = json::array();
      for (std::size_t i = 0; i < 13; ++i) {
        takes.push_back({{"shotId", payload["takes"][i]["shotId"]}, {"appears", true}, {"reason", std::string(400, 'r')}});
      }
      takes.push_back({{"shotId", "t20"}, {"appears", true}, {"reason", "Elsewhere."}});
      takes.push_back({{"shotId", "t14"}, {"appears", "yes"}, {"reason", "Mistyped."}});
      return json{{"takes", takes}}.dump();
    }
    if (call == 2) return std::string("{}");
    return everyTake(payload, call);
  };

  const auto suggestions = scan();

  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[1], "Scanning takes 1\u201315 of 31 for Sword (asking again for 2)\u2026");
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[1]["takes"].size(), 2u);
  ASSERT_EQ(suggestions.size(), 31u);
  EXPECT_EQ(suggestions[0].reason, std::string(300, 'r'));
  for (std::size_t i : {13u, 14u}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(suggestions[i].checked);
    EXPECT_FALSE(suggestions[i].appears);
    EXPECT_EQ(suggestions[i].reason, "The model did not answer for this take.");
  }
  EXPECT_TRUE(suggestions[19].checked);
}

TEST_F(ObjectLinkScanTest, ScansThatCannotRunSendNothing) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string object;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an object that is gone", [this] { putTakes(3); }, "Lamp", "Lamp is no longer in this chapter."},
      {"a chapter without takes",
       [this] {
         put({{"bookId", "book-1"}, {"objects", {{{"name", "Sword"}}}}, {"shots", json::array()}});
       },
       "Sword", "This chapter has no takes to scan."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    try {
      scan(c.object);
      ADD_FAILURE() << "scanned";
    } catch (const NativeFailure& error) {
      EXPECT_EQ(error.message, c.message);
    }
  }
  EXPECT_TRUE(paths.empty());
}

TEST_F(ObjectLinkScanTest, AnUnusableAnswerEndsTheScan) {
  putTakes(3);
  struct Case {
    std::string name;
    std::string reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not JSON", "Sure, here you go", model + " returned invalid JSON. Try again."},
      // Gemini's client refuses an empty text itself, before the scan sees an answer.
      {"empty", "", "gemini did not complete the script response (STOP)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = [&c](const json&, std::size_t) { return c.reply; };
    try {
      scan();
      ADD_FAILURE() << "scanned";
    } catch (const NativeFailure& error) {
      EXPECT_EQ(error.message, c.message);
    }
  }
}

// Gemini's client refuses an empty text before the scan sees it, so the scan's own sentence for
// an empty answer shows with a model whose client hands the empty text on: the default
// character-link model, an OpenAI one.
TEST_F(ObjectLinkScanTest, AnEmptyAnswerEndsTheScanWithTheModelsSentence) {
  test::LoopbackHttpServer openAI;
  std::vector<json> bodies;
  openAI.server().Post("/v1/responses", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard guard(gate);
    bodies.push_back(json::parse(request.body));
    const json reply = {{"id", "resp-1"},
                        {"status", "completed"},
                        {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", ""}}}}}}}};
    response.set_content(reply.dump(), "application/json");
  });
  openAI.start();
  services.text.openAI = openAI.base();
  services.credentials = [](const std::string& provider) -> std::optional<std::string> {
    if (provider == "openai") return "sk-openai";
    return std::nullopt;
  };
  putTakes(3);
  json document = storedChapter(chapter);
  document.erase("characterLinkModel");
  put(document);

  try {
    scan();
    ADD_FAILURE() << "scanned";
  } catch (const NativeFailure& error) {
    EXPECT_EQ(error.message, "gpt-6-luna returned no result. The response may have been refused.");
  }
  ASSERT_EQ(bodies.size(), 1u) << "no second attempt after an empty answer";
  EXPECT_EQ(bodies[0]["model"], "gpt-6-luna");
  EXPECT_TRUE(paths.empty());
  openAI.stop();
}

TEST_F(ObjectLinkScanTest, AStopEndsTheScanWithoutSuggestions) {
  putTakes(31);
  std::stop_source stop;
  services.stop = stop.get_token();
  answer = [&stop](const json& payload, std::size_t call) {
    if (call == 1) stop.request_stop();
    return everyTake(payload, call);
  };
  EXPECT_THROW(scan(), platform::TaskCancelled);
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
