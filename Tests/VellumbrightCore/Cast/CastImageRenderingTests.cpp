/*
 * Renders single cast images through renderCastImage, with real HTTP requests to one loopback
 * server that answers for the image, chat and Gemini endpoints. SetUp registers the routes, points
 * the services at the server and stores the media files; a test then adjusts keys, refusals or the
 * request and calls render. The server counts what arrives and takes its answers from fields of
 * the fixture, while the library keeps the job rows. A test can so compare the returned image, the
 * extra record, the progress lines and the job.
 */
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Cast/CastImageRendering.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

using namespace vb;
using nlohmann::json;

namespace {

// A status outside 200 to 299 is thrown, so a refusal reaches the render as a NativeProviderError
// built from status and body instead of as text to be read for an image.
std::string providerSend(const platform::HttpRequest& request) {
  const platform::HttpResponse response = platform::Http::send(request);
  if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
  return response.body;
}

class CastImageRenderingTest : public test::CastLibraryTest {
 protected:
  void SetUp() override {
    served = test::encodedImage(".png", 1536, 1024);
    openAI.server().Post(R"(/v1/images/(edits|generations))", [this](const httplib::Request& request, httplib::Response& response) {
      // The server answers on threads of its own, so handlers change the counters and queues under
      // this lock. Tests read them without it, after render has returned.
      std::lock_guard guard(gate);
      ++imagePosts;
      for (const auto& [name, file] : request.files)
        if (name == "prompt") prompts.push_back(file.content);
      // Refusals are used up from the front, one for each image request, and an empty queue means
      // success. With a single 400 queued, the first request is refused and the second gets the
      // image, which makes imagePosts 2.
      if (!refusals.empty()) {
        response.status = refusals.front().first;
        response.set_content(refusals.front().second, "application/json");
        refusals.erase(refusals.begin());
        return;
      }
      response.set_content(json{{"data", {{{"b64_json", platform::Crypto::base64Encode(served)}}}}}.dump(), "application/json");
    });
    openAI.server().Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard guard(gate);
      ++chats;
      // Odd-numbered chats get the first text and even-numbered ones the second, which is the text
      // a PG-13 retry ends up using as its prompt. The count runs on across renders in a test, so
      // an adaptation with an odd number of chats would swap the two texts for the next one.
      const std::string text = chats % 2 == 1 ? "Looks fine." : "A calm portrait.";
      response.set_content(json{{"choices", {{{"message", {{"content", text}}}}}}}.dump(), "application/json");
    });
    openAI.server().Post(R"(/v1beta/models/.*)", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard guard(gate);
      ++geminiPosts;
      const json part = {{"inlineData", {{"mimeType", "image/png"}, {"data", platform::Crypto::base64Encode(served)}}}};
      response.set_content(json{{"candidates", {{{"finishReason", "STOP"}, {"content", {{"parts", {part}}}}}}}}.dump(),
                           "application/json");
    });
    openAI.start();
    // The map is read at the time of the call, so a test can replace keys after SetUp. A provider
    // that is not in it has no key.
    services.credentials = [this](const std::string& provider) -> std::optional<std::string> {
      if (keys.count(provider)) return keys.at(provider);
      return std::nullopt;
    };
    services.send = providerSend;
    services.progress = [this](const std::string& line) { progress.push_back(line); };
    services.image.request.endpoints.openAI = openAI.base();
    services.image.request.endpoints.gemini = openAI.base();
    services.image.request.endpoints.xAI = openAI.base();
    services.pg13.endpoints.openAI = openAI.base();
    put({{"references", json::array()}});
    picture("style.png");
    // GIF bytes under a .png name, and ref() declares image/png as well, so only a look at the
    // content can reveal the real format.
    library.media(chapter, "gif-named.png", test::gifImage());
  }
  void TearDown() override { openAI.stop(); }

  static NativeKeyframes::Reference ref(const std::string& file, std::optional<std::string> id = std::nullopt) {
    NativeKeyframes::Reference made;
    made.kind = "style";
    made.name = "Dusk";
    made.id = std::move(id);
    made.file = file;
    made.mime = "image/png";
    return made;
  }
  // The empty fallback model means that there is no second model to turn to unless a test names
  // one.
  NativeSheetRequest request() {
    NativeSheetRequest made;
    made.fallbackModel = "";
    made.textModel = " gpt-pg13-outside-the-list \n";
    return made;
  }
  NativeCastRender render(const std::vector<NativeKeyframes::Reference>& refs, const NativeSheetRequest& made) {
    return renderCastImage(engine(), chapter, "the eight-view sheet for A", "PROMPT", refs, made, services);
  }
  // Catches NativeFailure alone; an exception of another type leaves the helper and fails the
  // test.
  std::string failure(const std::vector<NativeKeyframes::Reference>& refs, const NativeSheetRequest& made) {
    try {
      render(refs, made);
    } catch (const NativeFailure& error) {
      return error.message;
    }
    return "(no failure)";
  }
  std::vector<json> jobs() { return library.rows("native_render_jobs"); }

  std::mutex gate;
  test::LoopbackHttpServer openAI;
  std::string served;
  int imagePosts = 0;
  int chats = 0;
  int geminiPosts = 0;
  std::vector<std::pair<int, std::string>> refusals;
  std::vector<std::string> prompts;
  std::vector<std::string> progress;
  std::map<std::string, std::string> keys{{"openai", "sk-openai"}};
  NativeCastServices services;
};

}  // namespace

TEST_F(CastImageRenderingTest, RefusedBeforeAnyJob) {
  NativeKeyframes::Reference bytesOnly = ref("x.png");
  bytesOnly.file.reset();
  bytesOnly.bytes = test::encodedImage(".png");
  struct Case {
    const char* name;
    std::vector<NativeKeyframes::Reference> refs;
    std::map<std::string, std::string> keys;
    const char* start;
  };
  // The cases copy keys here, while it still holds the OpenAI key. The loop overwrites the member
  // later, which therefore does not change the cases that follow.
  const std::vector<Case> cases = {
      {"a GIF style image", {ref("style.png"), ref("gif-named.png")}, keys, "Style images must be PNG, JPEG or WebP files."},
      {"bytes without a file", {bytesOnly}, keys, "Unsafe media reference."},
      {"no key at all", {ref("style.png")}, {}, "Rendering sheets with GPT Image 2.5 Flare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys = c.keys;
    // Stays empty when nothing is thrown. An empty message cannot begin with one of the expected
    // texts, so a render that wrongly succeeds fails the check below.
    std::string message;
    try {
      render(c.refs, request());
    } catch (const std::exception& error) {
      const auto* failure = dynamic_cast<const NativeFailure*>(&error);
      message = failure ? failure->message : error.what();
    }
    EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
    EXPECT_TRUE(jobs().empty());
  }
  EXPECT_EQ(imagePosts, 0);
}

TEST_F(CastImageRenderingTest, CutsTheReferencesAndRecordsWhatWasSent) {
  std::vector<NativeKeyframes::Reference> twelve;
  // Items 0 to 8 name a stored file and 9 to 11 a file that does not exist, so reading before the
  // cut to nine would fail. Item 2 has no id and shows up as input 3 with a null id, because
  // inputs count from 1.
  for (int i = 0; i < 12; ++i) twelve.push_back(ref(i < 9 ? "style.png" : "gone.png", i == 2 ? std::nullopt : std::optional<std::string>("s" + std::to_string(i))));
  const NativeCastRender result = render(twelve, request());
  EXPECT_EQ(result.model, "gpt-image-2.5-flare");
  EXPECT_EQ(result.quality, "low");
  EXPECT_EQ(result.png, served);
  EXPECT_EQ(result.extra["submittedReferences"].size(), 9u) << "cut to nine before any file is read";
  EXPECT_EQ(result.extra["submittedReferences"][2], (json{{"input", 3}, {"id", nullptr}, {"kind", "style"}, {"name", "Dusk"}}));
  EXPECT_FALSE(result.extra.contains("imageFallback"));
  const auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["kind"], "sheet");
  EXPECT_EQ(all[0]["title"], "the eight-view sheet for A");
  EXPECT_EQ(all[0]["status"], "completed");
  EXPECT_EQ(all[0]["message"], "the eight-view sheet for A rendered.");
  EXPECT_EQ(all[0]["model"], "gpt-image-2.5-flare");
}

TEST_F(CastImageRenderingTest, ASafetyRefusalIsRetriedOnceAsPG13) {
  refusals = {{400, R"({"error":{"code":"content_policy_violation","message":"Blocked."}})"}};
  const NativeCastRender result = render({ref("style.png")}, request());
  EXPECT_EQ(imagePosts, 2);
  EXPECT_EQ(result.model, "gpt-image-2.5-flare");
  EXPECT_EQ(result.extra["safetyRetry"]["reason"], "safety");
  EXPECT_EQ(result.extra["safetyRetry"]["pg13"], true);
  EXPECT_TRUE(result.extra.contains("pg13Adaptation"));
  EXPECT_EQ(result.prompt, "A calm portrait.");
  EXPECT_NE(std::find(progress.begin(), progress.end(), "PG-13 prompt ready; rendering keyframe\u2026"), progress.end());

  // A 400 that carries no policy code leads to the same retry, but the reason then records the
  // status. This render also passes no reference images.
  refusals = {{400, R"({"error":{"message":"Bad size."}})"}};
  EXPECT_EQ(render({}, request()).extra["safetyRetry"]["reason"], "http_400");
}

TEST_F(CastImageRenderingTest, AProviderFailureWithoutASecondModelFailsTheJob) {
  NativeSheetRequest made = request();
  made.fallbackModel = made.model;  // the same model is no fallback
  // Just one refusal is queued. A second image request would be given the image, so the failure
  // below also shows that the render did not try again.
  refusals = {{500, R"({"error":{"message":"Down."}})"}};
  EXPECT_EQ(failure({ref("style.png")}, made).rfind("Provider returned HTTP 500", 0), 0u);
  const auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["status"], "failed");
  EXPECT_EQ(all[0]["message"].get<std::string>().rfind("Provider returned HTTP 500", 0), 0u);
}

TEST_F(CastImageRenderingTest, AMissingPrimaryKeyHandsOverToTheKeyedSecondary) {
  keys = {{"gemini", "g-key"}};
  NativeSheetRequest made = request();
  made.fallbackModel = "gemini-3.1-flash-image";
  made.fallbackQuality = "medium";
  const NativeCastRender result = render({ref("style.png")}, made);
  EXPECT_EQ(imagePosts, 0);
  EXPECT_EQ(geminiPosts, 1);
  EXPECT_EQ(result.model, "gemini-3.1-flash-image");
  EXPECT_EQ(result.quality, "medium");
  EXPECT_EQ(result.extra["requestedModel"], "gpt-image-2.5-flare");
  // No image request went out for the primary model, yet the missing key is recorded in the form
  // of an HTTP 401 from the provider.
  EXPECT_EQ(result.extra["imageFallback"]["originalError"].get<std::string>().rfind("Provider returned HTTP 401", 0), 0u);
  // Both models share one job, which ends as completed although the first model failed.
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0]["status"], "completed");
  const std::string switched = "GPT Image 2.5 Flare \u00B7 fast drafts failed; trying ";
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(),
                          [&](const std::string& line) { return line.rfind(switched, 0) == 0; }));
}
