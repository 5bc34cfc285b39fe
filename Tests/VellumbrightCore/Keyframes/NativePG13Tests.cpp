/*
 * Drives keyframe rendering and the PG-13 prompt rewrite end to end, over real HTTP to a loopback
 * server, then checks both the requests that arrived and the run they left behind. The tests set
 * the queued image replies, the scripted rewrite and fields of the shared run as they need, then
 * mostly call render() or adapt() on the fixture. A rewrite takes two model calls, an analysis and
 * then the rewrite itself, and the handlers tell them apart by counting requests. The run is
 * changed in place, so a test that loops over renders has to reset what the case before it left.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/Images.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Keyframes/NativeImageJobs.hpp"
#include "VellumbrightCore/Keyframes/NativePG13.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

using namespace vb;
using nlohmann::json;

namespace {

// Gives back the body for a status from 200 to 299. Other statuses leave as NativeProviderError
// with status and body inside, the form in which a refusal reaches the retry logic; returning the
// error body as text would make a 400 look like a finished reply.
std::string providerSend(const platform::HttpRequest& request) {
  const platform::HttpResponse response = platform::Http::send(request);
  if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
  return response.body;
}

// The lookup is dereferenced unchecked, so the id has to be one that named() knows.
NativeImageModel model(const std::string& id) { return *NativeImageModel::named(id); }

// An OpenAI image service and a language model on loopback. Image replies and rewrite texts
// are taken from queues, in order.
class PG13 : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server().Post(R"(/v1/images/(edits|generations))", [this](const httplib::Request&, httplib::Response& response) {
      ++imagePosts;
      // With the queue empty the answer is 599, so an image request the test did not plan for
      // surfaces as a provider error. imagePosts has been raised already and counts it too.
      if (imageReplies.empty()) {
        response.status = 599;
        return;
      }
      const auto [status, body] = imageReplies.front();
      imageReplies.erase(imageReplies.begin());
      response.status = status;
      response.set_content(body, "application/json");
    });
    server.server().Post("/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      const json body = json::parse(request.body);
      // The user message is itself JSON text, hence the second parse. It is stored before the
      // reply is chosen: the first request makes the size 1, which is odd, and gets the analysis;
      // the second makes it 2 and gets the rewrite. Clearing the vector between two adaptations
      // keeps this in step, clearing it halfway through one would swap the replies.
      chatPayloads.push_back(json::parse(body["messages"][1]["content"].get<std::string>()));
      chatSystems.push_back(body["messages"][0]["content"]);
      const std::string text = chatPayloads.size() % 2 == 1 ? "Looks fine." : rewrite;
      response.set_content(json{{"choices", json::array({{{"message", {{"content", text}}}}})}}.dump(), "application/json");
    });
    server.server().Post("/api/chat", [this](const httplib::Request& request, httplib::Response& response) {
      const json body = json::parse(request.body);
      ollamaModels.push_back(body.value("model", ""));
      // Raised before the parity test, so request 1 gets the analysis and request 2 the rewrite.
      // The content here is a JSON object with a text field, where the chat completions handler
      // returns the bare text.
      ++ollamaPosts;
      const std::string text = ollamaPosts % 2 == 1 ? "Looks fine." : rewrite;
      response.set_content(json{{"message", {{"content", json{{"text", text}}.dump()}}}}.dump(), "application/json");
    });
    server.start();
    // Both option sets need the loopback address: imageOptions goes with the image request,
    // options with the chat calls of the rewrite.
    imageOptions.request.endpoints.openAI = server.base();
    options.endpoints.openAI = server.base();
    job = NativeImageJobs::createKeyframeJob(*library.engine, test::chapterA, {{"id", "t1"}, {"number", 3}},
                                             NativeKeyframeSlot::start, "gpt-image-1-mini");
    run.jobID = job;
    run.takeNumber = 3;
    run.prompt = "A duel at dawn.";
    run.textModel = "gpt-pg13-outside-the-list";
    // The same 64 by 64 as the PNG that picture() serves.
    run.canvas = {64, 64};
  }
  void TearDown() override { server.stop(); }

  std::string picture() const {
    return json{{"data", json::array({{{"b64_json", platform::Crypto::base64Encode(test::encodedImage(".png", 64, 64))}}})}}
        .dump();
  }
  // Notes each account asked for, so a test can tell how often a key was looked up and for whom.
  // The lambda holds this and must not outlive the fixture.
  NativePG13::Credentials keys() {
    return [this](const std::string& account) -> std::optional<std::string> {
      asked.push_back(account);
      return "key-" + account;
    };
  }
  // The image key is handed over directly as "sk", so the accounts in asked come from the rewrite.
  // run is updated by the call, and the tests read its prompt, pg13 and safetyRetry afterwards.
  NativeKeyframes::ImageResult render(const std::string& id = "gpt-image-1-mini") {
    return primaryWithSafetyRetry(*library.engine, run, model(id), "low", "sk", keys(), providerSend,
                                  [this](const std::string& text) { progress.push_back(text); }, imageOptions, options);
  }
  // Calls the rewrite on its own, outside a render, so that the returned prompt or the failure can
  // be looked at directly.
  std::string adapt() {
    return adaptPG13(*library.engine, run, std::nullopt, keys(), providerSend,
                     [this](const std::string& text) { progress.push_back(text); }, options);
  }

  test::ChapterLibrary library;
  test::LoopbackHttpServer server;
  std::vector<std::pair<int, std::string>> imageReplies;
  int imagePosts = 0;
  int ollamaPosts = 0;
  std::vector<std::string> ollamaModels;
  std::vector<json> chatPayloads;
  std::vector<std::string> chatSystems;
  std::vector<std::string> asked;
  std::vector<std::string> progress;
  std::string rewrite = "A tense standoff at dawn.";
  NativeImageCalls::Options imageOptions;
  NativePG13::Options options;
  std::string job;
  NativeKeyframeRun run;
};

// The moderation_blocked reply sets off one rewrite and one more render: two image requests in
// all, with two chat requests between them.
TEST_F(PG13, ARefusalIsRewrittenOnceAndRenderedAgain) {
  imageReplies = {{400, R"({"error":{"code":"moderation_blocked","message":"Your request was rejected."}})"}, {200, picture()}};
  const auto result = render();

  EXPECT_EQ(imagePosts, 2);
  ASSERT_EQ(chatPayloads.size(), 2u);
  EXPECT_EQ(chatPayloads[0]["rejection"]["status"], 400);
  EXPECT_EQ(chatPayloads[0]["promptBudget"]["maxCharacters"], 32000);
  EXPECT_EQ(chatPayloads[0]["originalPrompt"], "A duel at dawn.");
  // The refusal goes to the analysis step alone; the second step gets the analysis text.
  EXPECT_FALSE(chatPayloads[1].contains("rejection"));
  EXPECT_EQ(chatPayloads[1]["analysis"], "Looks fine.");
  EXPECT_EQ(chatSystems[0], NativePG13::preamble() + NativePG13::analysisStep());
  // One lookup covers both chat steps.
  EXPECT_EQ(asked, (std::vector<std::string>{"openai"}));

  const std::vector<std::string> steps = {"PG-13 1/2: reviewing full prompt\u2026", "PG-13 2/2: rewriting full prompt\u2026",
                                          "PG-13 prompt ready; rendering keyframe\u2026"};
  std::vector<std::string> pg13Steps;
  // Other progress texts may be mixed in, so the comparison keeps those that start with PG-13, in
  // the order they came.
  for (const auto& text : progress)
    if (text.rfind("PG-13", 0) == 0) pg13Steps.push_back(text);
  EXPECT_EQ(pg13Steps, steps);

  // The run now counts as adapted and carries the rewrite as its prompt. A run in this state gets
  // no retry if it is rendered again.
  EXPECT_TRUE(run.pg13);
  EXPECT_EQ(run.prompt, rewrite);
  EXPECT_EQ(result.prompt, rewrite);
  ASSERT_TRUE(run.safetyRetry);
  EXPECT_EQ((*run.safetyRetry)["reason"], "safety");
  EXPECT_EQ((*run.safetyRetry)["pg13"], true);
  ASSERT_TRUE(run.adaptation);
  EXPECT_EQ((*run.adaptation)["updatedPrompt"], rewrite);
  EXPECT_EQ((*run.adaptation)["model"], run.textModel);
}

// A 400 is retried even when its message says nothing about safety, with http_400 as the reason.
// The 422 qualifies through the words BLOCKED and Safety, matched without regard to case, while
// the 500 goes straight to the caller.
TEST_F(PG13, OnlyRefusalsOfAPromptNotYetRewrittenAreRetried) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> reason;  // none: no retry
  };
  const std::vector<Case> cases = {
      {"a neutral 400", 400, R"({"error":{"code":"bad_request","message":"Invalid size."}})", "http_400"},
      {"a 500", 500, R"({"error":{"message":"Server error."}})", std::nullopt},
      {"blocked ... safety in the detail of a 422", 422, R"({"error":{"message":"Request BLOCKED by our Safety filter."}})",
       "safety"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left over from the case before, pg13 would put a rewrite ahead of the first render and rule
    // out the retry. Assigning imageReplies below also drops the 200 that the 500 case leaves
    // unused.
    run.pg13 = false;
    run.safetyRetry.reset();
    run.prompt = "A duel at dawn.";
    imagePosts = 0;
    chatPayloads.clear();
    imageReplies = {{c.status, c.body}, {200, picture()}};
    try {
      render();
      EXPECT_TRUE(c.reason.has_value());
      ASSERT_TRUE(run.safetyRetry);
      EXPECT_EQ((*run.safetyRetry)["reason"], *c.reason);
      EXPECT_EQ(imagePosts, 2);
    } catch (const NativeProviderError& error) {
      EXPECT_FALSE(c.reason.has_value());
      EXPECT_EQ(error.status, c.status);
      EXPECT_EQ(imagePosts, 1);
      EXPECT_TRUE(chatPayloads.empty()) << "no rewrite";
      EXPECT_FALSE(run.pg13);
    }
  }
}

// With pg13 set beforehand the rewrite runs first, and the refusal after it ends the render. A
// retry would end in NativeProviderError as well, since the queue is then empty and answers 599,
// so the count of image requests is what proves there was none.
TEST_F(PG13, APromptRewrittenFirstIsNeverRetried) {
  run.pg13 = true;
  imageReplies = {{400, R"({"error":{"code":"moderation_blocked","message":"Blocked."}})"}};
  EXPECT_THROW(render(), NativeProviderError);
  EXPECT_EQ(imagePosts, 1);
  EXPECT_EQ(chatPayloads.size(), 2u) << "one rewrite, before the render";
  EXPECT_FALSE(chatPayloads[0].contains("rejection"));
}

// Tags may change places but have to survive with the same spelling. Swapping the two passes;
// losing Picture 2 fails, and so does writing it with a small p.
TEST_F(PG13, TheRewriteKeepsEveryReferenceTag) {
  run.pg13 = true;
  run.prompt = "Hero <Picture 1> meets <Picture 2>";
  struct Case {
    const char* rewrite;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"Hero <Picture 1> meets someone", false},
      {"<Picture 2> greets hero <Picture 1>", true},
      {"Hero <Picture 1> meets <picture 2>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rewrite);
    rewrite = c.rewrite;
    try {
      EXPECT_EQ(adapt(), c.rewrite);
      // A bad rewrite that comes back trips this expectation, and a good one that is rejected
      // trips its counterpart in the catch block.
      EXPECT_TRUE(c.passes);
    } catch (const NativePG13Failure& failure) {
      EXPECT_FALSE(c.passes);
      EXPECT_EQ(failure.message,
                "PG-13 adaptation failed: The PG-13 rewrite changed required reference tags. No image was rendered.");
    }
  }
  rewrite = "Hero <Picture 1> meets someone";
  imagePosts = 0;
  // pg13 makes render() rewrite before it asks for an image, so the failed rewrite stops it there.
  EXPECT_THROW(render(), NativePG13Failure);
  EXPECT_EQ(imagePosts, 0) << "no image request after a failed rewrite";
}

// Length is counted in UTF-16 units. For 32000 the rewrite is one emoji and 31998 letters: 32000
// units, but 31999 code points and 32002 UTF-8 bytes. Counting bytes would refuse that case, and
// counting code points would let the 32001 case through.
TEST_F(PG13, TheRewriteFitsTheLengthLimit) {
  struct Case {
    std::size_t length;
    std::string locale;
    std::string message;  // empty: passes
  };
  // The locale shapes the actual count, 32,001 or 32.001, while the limit keeps its comma in both
  // messages.
  const std::vector<Case> cases = {
      {32000, "en_US", ""},
      {32001, "en_US", "PG-13 adaptation failed: The PG-13 prompt is 32,001 characters, exceeding the 32,000-character limit. No image was rendered."},
      {32001, "de_DE", "PG-13 adaptation failed: The PG-13 prompt is 32.001 characters, exceeding the 32,000-character limit. No image was rendered."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " " + c.locale);
    // A character outside the Basic Multilingual Plane counts two units.
    rewrite = "\U0001F600" + std::string(c.length - 2, 'a');
    options.locale = c.locale;
    try {
      adapt();
      EXPECT_TRUE(c.message.empty());
    } catch (const NativePG13Failure& failure) {
      EXPECT_EQ(failure.message, c.message);
    }
  }
}

// Server address and model name come from the run's scriptSettings. adapt() still returns the bare
// text, so the JSON object around each reply has to be unwrapped on the way.
TEST_F(PG13, OllamaRewritesOnTheChaptersServerWithoutAKey) {
  run.textModel = "ollama";
  run.scriptSettings = {{"ollamaUrl", server.base()}, {"ollamaModel", "gemma-local"}, {"ollamaContext", 8192}};
  EXPECT_EQ(adapt(), rewrite);
  EXPECT_EQ(ollamaPosts, 2) << "both steps reach the chapter's server";
  EXPECT_EQ(ollamaModels, (std::vector<std::string>{"gemma-local", "gemma-local"}));
  EXPECT_TRUE(asked.empty()) << "no key is looked up";
}

TEST_F(PG13, FailuresBeforeAnyStep) {
  struct Case {
    const char* textModel;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "PG-13 adaptation failed: Choose a PG-13 model in Settings. No image was rendered."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.textModel);
    run.textModel = c.textModel;
    try {
      adapt();
      // Reached if adapt() returns normally, which would otherwise let the case pass unnoticed.
      ADD_FAILURE();
    } catch (const NativePG13Failure& failure) {
      EXPECT_EQ(failure.message, c.message);
    }
  }
  // Checked before the second half, which passes an empty progress callback and so could not fill
  // this list.
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(chatPayloads.empty());
  // The lookup answers, but with an empty string. The adaptation has to stop there instead of
  // sending a request with a blank key.
  const NativePG13::Credentials none = [](const std::string&) -> std::optional<std::string> { return ""; };
  run.textModel = "gpt-pg13-outside-the-list";
  try {
    adaptPG13(*library.engine, run, std::nullopt, none, providerSend, {}, options);
    ADD_FAILURE();
  } catch (const NativePG13Failure& failure) {
    // Unlike the failure for an empty model name, this one names the model. The rest of the text
    // is left open.
    EXPECT_NE(failure.message.find("PG-13 adaptation with gpt-pg13-outside-the-list"), std::string::npos) << failure.message;
  }
  EXPECT_TRUE(chatPayloads.empty());
}

}  // namespace
