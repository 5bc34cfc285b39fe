/*
 * Runs generateKeyframe from request to stored version against HTTP servers on the local machine.
 * The engine reads the chapter, sends through the fixture's services, and the tests then look at
 * the stored document, the media folder, the job rows and what the servers received. Tests steer a
 * run by changing the shared fields for keys, refusals, rewrite text, served picture and hold
 * before they call generate. The server handlers use the same fields from their own threads, so
 * they must be stopped before the fixture goes away.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KeyframeLibrary.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "TestSupport/ClosingServer.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeGeneration.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

using namespace vb;
using nlohmann::json;

namespace {

// Turns each status outside 200 to 299 into a NativeProviderError that keeps the status and body,
// which is how a moderation refusal with status 400 reaches the code that decides on a rewrite.
std::string providerSend(const platform::HttpRequest& request) {
  const platform::HttpResponse response = platform::Http::send(request);
  if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
  return response.body;
}

std::string openAIReply(const std::string& image) {
  // json::array keeps "data" a list of one entry.
  return json{{"data", json::array({{{"b64_json", platform::Crypto::base64Encode(image)}}})}}.dump();
}

class KeyframeGeneration : public test::KeyframeLibraryTest {
 protected:
  void SetUp() override {
    picture("anna.png");
    store(chapterDocument());
    // One handler serves both image routes and records the path, so a test can tell an edit, which
    // carries reference pictures, from a plain generation.
    openAI.server().Post(R"(/v1/images/(edits|generations))", [this](const httplib::Request& request, httplib::Response& response) {
      ++openAIPosts;
      openAIPaths.push_back(request.path);
      for (const auto& [name, file] : request.files)
        if (!file.filename.empty()) openAIFiles.push_back(file.filename);
      {
        // The lock covers only the refusal queue and ends before hold runs. If it were kept, two
        // requests meant to meet inside hold could not: the second would wait here for ever.
        std::lock_guard guard(gate);
        if (!refusals.empty()) {
          response.status = refusals.front().first;
          response.set_content(refusals.front().second, "application/json");
          // Each refusal is used once, so with one queued the first post is refused and the retry
          // gets a picture.
          refusals.erase(refusals.begin());
          return;
        }
      }
      // Calling an empty std::function throws, and most tests set no hold.
      if (hold) hold();
      response.set_content(openAIReply(served), "application/json");
    });
    openAI.server().Post("/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(gate);
      // The content of the second message is itself JSON text, so it takes a second parse.
      chatPayloads.push_back(json::parse(json::parse(request.body)["messages"][1]["content"].get<std::string>()));
      // The payload is counted before the choice is made: the first, third and later odd calls get
      // the review text, and the even ones get the rewrite.
      const std::string text = chatPayloads.size() % 2 == 1 ? "Looks fine." : rewrite;
      response.set_content(json{{"choices", json::array({{{"message", {{"content", text}}}}})}}.dump(), "application/json");
    });
    gemini.server().Post(R"(/v1beta/models/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      ++geminiPosts;
      geminiPaths.push_back(request.path);
      const json reply = {{"candidates",
                           {{{"finishReason", "STOP"},
                             {"content",
                              {{"parts", {{{"inlineData", {{"mimeType", "image/png"}, {"data", platform::Crypto::base64Encode(served)}}}}}}}}}}}};
      response.set_content(reply.dump(), "application/json");
    });
    openAI.start();
    gemini.start();
    services.image.request.endpoints.openAI = openAI.base();
    services.image.request.endpoints.gemini = gemini.base();
    // xAI requests land on the OpenAI server too, so openAIPosts also counts them.
    services.image.request.endpoints.xAI = openAI.base();
    services.pg13.endpoints.openAI = openAI.base();
    services.send = providerSend;
    // Logs each provider it is asked for, found or not. The keys are read at the time of the call,
    // so a test may change them after SetUp.
    services.credentials = [this](const std::string& provider) -> std::optional<std::string> {
      asked.push_back(provider);
      if (keys.count(provider)) return keys.at(provider);
      return std::nullopt;
    };
    services.progress = [this](const std::string& text) { progress.push_back(text); };
    served = test::encodedImage(".png", 1536, 1024);
  }
  // The handlers capture this, and several fields they use are declared after the servers and so
  // are destroyed before them. Stopping both here ends the handlers while those fields still
  // exist.
  void TearDown() override {
    openAI.stop();
    gemini.stop();
  }

  json chapterDocument() {
    // Take T refers to anna.png, so a request here has one reference picture to send.
    return {{"shots", {{{"id", "T"}, {"number", 3}, {"title", "Arrival"}, {"referenceIds", {"ref-anna"}}}}},
            {"characters", {{{"name", "Anna"}, {"description", "A tall woman."}}}},
            {"references", {{{"id", "ref-anna"}, {"kind", "character"}, {"name", "Anna"}, {"file", "anna.png"}}}},
            {"keyframes", json::array()},
            {"nativeArchiveFiles", json::array()}};
  }
  // A fallback quality is set but no fallback model, so a failure ends the run unless a test names
  // a secondary model.
  NativeKeyframeRequest request() {
    NativeKeyframeRequest made;
    made.takeID = "T";
    made.slot = NativeKeyframeSlot::start;
    made.model = "gpt-image-2.5-flare";
    made.quality = "high";
    made.fallbackQuality = "low";
    made.textModel = "gpt-pg13-outside-the-list";
    made.autoSelect = true;
    return made;
  }
  NativeKeyframeOutcome generate(const NativeKeyframeRequest& made) {
    return generateKeyframe(engine(), chapter, made, services);
  }
  // Reads the store again at each call, so it shows the take as it is after the latest run.
  json takeT() { return stored()["shots"][0]; }
  std::vector<json> jobs() { return library.rows("native_render_jobs"); }
  // Gives the failure text, or a fixed text on success. NativeFailure is caught first because its
  // wording is read from its message field.
  std::string failure(const NativeKeyframeRequest& made) {
    try {
      generate(made);
    } catch (const NativeFailure& error) {
      return error.message;
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no failure)";
  }

  // Guards refusals and chatPayloads against handlers that run at the same time.
  std::mutex gate;
  std::vector<std::pair<int, std::string>> refusals;  // answered first, in order
  std::function<void()> hold;                         // runs before an image is served
  std::vector<json> chatPayloads;
  std::string rewrite = "A calm arrival.";
  test::LoopbackHttpServer openAI;
  test::LoopbackHttpServer gemini;
  std::string served;
  // Atomic because server threads add to it while the test thread reads it.
  std::atomic<int> openAIPosts{0};
  std::atomic<int> geminiPosts{0};
  std::vector<std::string> openAIPaths;
  std::vector<std::string> openAIFiles;
  std::vector<std::string> geminiPaths;
  std::vector<std::string> asked;
  std::vector<std::string> progress;
  std::map<std::string, std::string> keys{{"openai", "sk-openai"}};
  NativeKeyframeGeneration::Services services;
};

TEST_F(KeyframeGeneration, MakesASelectedVersionWithTheOpenAIModel) {
  const NativeKeyframeOutcome outcome = generate(request());

  EXPECT_EQ(openAIPosts, 1);
  // The reference picture makes this an edit rather than a generation, and the file goes out under
  // a numbered name instead of anna.png.
  EXPECT_EQ(openAIPaths, (std::vector<std::string>{"/v1/images/edits"}));
  EXPECT_EQ(openAIFiles, (std::vector<std::string>{"reference-1.png"}));
  EXPECT_TRUE(outcome.selected);
  EXPECT_FALSE(outcome.usedFallback);
  EXPECT_EQ(outcome.model, "gpt-image-2.5-flare");

  const json document = stored();
  EXPECT_EQ(takeT()["keyframeId"], outcome.frameID);
  ASSERT_EQ(document["keyframes"].size(), 1u);
  const json version = document["keyframes"][0];
  // Pins the exact set of fields: adding or dropping one in a stored version fails here, and the
  // dump shows which.
  EXPECT_EQ(version.size(), 13u) << version.dump();
  EXPECT_EQ(version["id"], outcome.frameID);
  EXPECT_EQ(version["submittedReferences"][0]["input"], 1);
  EXPECT_EQ(version["submittedReferences"][0]["kind"], "character");
  EXPECT_EQ(version["submittedReferences"][0]["name"], "Anna");
  EXPECT_EQ(version["pg13"], false);
  EXPECT_TRUE(version["supportingImageName"].is_null());
  const std::string file = version["file"];
  EXPECT_EQ(file.rfind("keyframe-", 0), 0u);
  EXPECT_NE(file, "keyframe-" + outcome.frameID + ".png") << "the file has its own UUID";
  // A PNG of the size served by default is stored byte for byte.
  EXPECT_EQ(test::readFile(mediaFolder() / file), served);
  EXPECT_EQ(document["nativeArchiveFiles"], json::array({file}));

  const auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["title"], "Keyframe \u00B7 Take 3 \u00B7 Arrival");
  EXPECT_EQ(all[0]["status"], "completed");
  EXPECT_EQ(all[0]["message"], "Keyframe saved and selected. Source take text was not changed.");
  EXPECT_EQ(all[0]["file"], file);
}

// Only Gemini has a key, while the requested model belongs to xAI.
TEST_F(KeyframeGeneration, AMissingPrimaryKeySwitchesToTheKeyedSecondary) {
  keys = {{"gemini", "g-key"}};
  NativeKeyframeRequest made = request();
  made.model = "grok-imagine-image-2.0";
  made.fallbackModel = "gemini-3.1-flash-image";
  made.fallbackQuality = "low";
  const auto outcome = generate(made);

  EXPECT_EQ(openAIPosts, 0) << "no xAI request";
  EXPECT_EQ(geminiPaths, (std::vector<std::string>{"/v1beta/models/gemini-3.1-flash-image:generateContent"}));
  EXPECT_TRUE(outcome.usedFallback);
  const std::string switched = NativeImageModel::named("grok-imagine-image-2.0")->label + " failed; trying " +
                               NativeImageModel::named("gemini-3.1-flash-image")->label + "\u2026";
  EXPECT_NE(std::find(progress.begin(), progress.end(), switched), progress.end());
  const json version = stored()["keyframes"][0];
  EXPECT_EQ(version["requestedModel"], "grok-imagine-image-2.0");
  // The secondary model runs with the fallback quality, not the "high" asked of the first.
  EXPECT_EQ(version["quality"], "low");
  EXPECT_EQ(version["model"], "gemini-3.1-flash-image");
  // A missing key is recorded in the form of an HTTP 401 although no request went out. rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(version["imageFallback"]["originalError"].get<std::string>().rfind("Provider returned HTTP 401", 0), 0u)
      << version["imageFallback"]["originalError"];
}

TEST_F(KeyframeGeneration, ALostAnswerNeedsAttentionAndTriesNothingElse) {
  test::ClosingServer closing;
  services.image.request.endpoints.openAI = closing.base();
  // With both a key and a fallback model in place, the absence of a Gemini request must come from
  // the lost answer. The first provider may already have charged, so a second attempt could cost
  // twice.
  keys["gemini"] = "g-key";
  NativeKeyframeRequest made = request();
  made.fallbackModel = "gemini-3.1-flash-image";
  const json before = stored();
  EXPECT_NE(failure(made), "(no failure)");
  EXPECT_EQ(closing.requests(), 1);
  EXPECT_EQ(geminiPosts, 0);
  // Only the job row tells of the attempt; the chapter is left as it was.
  EXPECT_EQ(stored(), before);
  const auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["status"], "needs-attention");
  EXPECT_EQ(all[0]["message"],
            "The provider response was interrupted. Check your provider account before resubmitting; it may already have "
            "charged.");
}

TEST_F(KeyframeGeneration, ReferenceFilesAreCheckedBeforeAnyJob) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // empty: passes
  };
  std::string exact = test::encodedImage(".png");
  // Padding a real PNG with zero bytes reaches 20 x 1024 x 1024 while the picture stays
  // recognisable, so only the size differs between the first two cases.
  exact.resize(20'971'520, '\0');
  std::string over = exact + std::string(1, '\0');
  const std::vector<Case> cases = {
      {"exactly 20 MiB", exact, ""},
      {"one byte more", over, "A reference image exceeds 20 MB."},
      {"text named .png", "just text", "Reference images must be valid PNG, JPEG or WebP files."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the file that the reference already names, so the document needs no change.
    library.media(chapter, "anna.png", c.bytes);
    // Counted anew for each case, because the passing case adds a job and a post of its own.
    const auto jobsBefore = jobs().size();
    const int postsBefore = openAIPosts;
    const std::string message = failure(request());
    if (c.message.empty()) {
      EXPECT_EQ(message, "(no failure)");
    } else {
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(jobs().size(), jobsBefore) << "no job";
      EXPECT_EQ(openAIPosts, postsBefore) << "no request";
    }
  }
}

TEST_F(KeyframeGeneration, LocksAndSlotsDecideSelection) {
  json document = chapterDocument();
  document["shots"][0]["renderLocked"] = true;
  store(document);
  EXPECT_EQ(failure(request()), "Unlock the take before generating a keyframe.");
  EXPECT_TRUE(jobs().empty());

  // Locked while the request is out: stored, not selected.
  store(chapterDocument());
  services.progress = [this](const std::string& text) {
    // The callback runs inside generate. At the text starting with "Saving" the check made before
    // the job has already passed, so the lock must be noticed again when the version is stored.
    if (text.rfind("Saving", 0) == 0) {
      json locked = stored();
      locked["shots"][0]["keyframeLocked"] = true;
      store(locked);
    }
  };
  const auto lockedOutcome = generate(request());
  EXPECT_FALSE(lockedOutcome.selected);
  EXPECT_EQ(jobs().back()["message"], "Keyframe saved as a new version. Choose Use Keyframe to select it.");

  // No versions and no autoSelect: the take shows none.
  store(chapterDocument());
  // Left in place, the callback would lock the take again, and the version would stay unselected
  // because of the lock instead of autoSelect.
  services.progress = {};
  NativeKeyframeRequest made = request();
  made.autoSelect = false;
  const auto unselected = generate(made);
  EXPECT_FALSE(unselected.selected);
  // Checked before the value, since operator[] on a changeable json adds a null for an absent key,
  // and the next line alone would pass without the key.
  EXPECT_TRUE(takeT().contains("keyframeId"));
  EXPECT_TRUE(takeT()["keyframeId"].is_null());
}

TEST_F(KeyframeGeneration, ARefusalIsRewrittenAndRetriedOnce) {
  // One refusal is queued, so the second post succeeds with the rewritten prompt.
  refusals = {{400, R"({"error":{"code":"moderation_blocked","message":"Rejected by the safety system."}})"}};
  const auto outcome = generate(request());
  EXPECT_EQ(openAIPosts, 2);
  // One call reviews the refused prompt and one rewrites it.
  ASSERT_EQ(chatPayloads.size(), 2u);
  EXPECT_EQ(chatPayloads[0]["rejection"]["status"], 400);
  EXPECT_EQ(chatPayloads[0]["promptBudget"]["maxCharacters"], 32000);
  EXPECT_TRUE(outcome.pg13Retried);
  const json version = stored()["keyframes"][0];
  EXPECT_EQ(version["pg13"], true);
  EXPECT_EQ(version["safetyRetry"]["reason"], "safety");
  EXPECT_EQ(version["pg13Adaptation"]["updatedPrompt"], rewrite);
  EXPECT_EQ(version["prompt"], rewrite);
}

TEST_F(KeyframeGeneration, AFailedRewriteGoesToTheSecondaryWithThePromptAsItStands) {
  NativeKeyframeRequest made = request();
  made.pg13 = true;
  made.prompt = "Hero <Picture 1> meets <Picture 2>";
  // Drops the tag of the second picture. A rewrite must keep each reference tag, or the numbered
  // inputs would no longer match the prompt.
  rewrite = "Hero <Picture 1> meets someone";

  const std::string message = failure(made);
  EXPECT_EQ(message, "PG-13 adaptation failed: The PG-13 rewrite changed required reference tags. No image was rendered.");
  // With pg13 set on the request, the rewrite comes before the image request, so its failure means
  // that nothing was posted.
  EXPECT_EQ(openAIPosts, 0);
  EXPECT_EQ(jobs().back()["status"], "failed");
  EXPECT_EQ(jobs().back()["message"], message);

  keys["gemini"] = "g-key";
  made.fallbackModel = "gemini-3.1-flash-image";
  const auto outcome = generate(made);
  EXPECT_TRUE(outcome.usedFallback);
  EXPECT_EQ(geminiPosts, 1);
  EXPECT_EQ(openAIPosts, 0);
  // The first run stored no version, so index 0 belongs to the second run.
  const json version = stored()["keyframes"][0];
  EXPECT_EQ(version["pg13"], true);
  EXPECT_NE(version["prompt"].get<std::string>().find("meets <Picture 2>"), std::string::npos) << "not rewritten";
  EXPECT_EQ(version["imageFallback"]["originalError"], message);
}

TEST_F(KeyframeGeneration, ARewriteOnOllamaUsesTheChaptersServer) {
  test::LoopbackHttpServer ollama;
  int ollamaPosts = 0;
  std::vector<std::string> models;
  ollama.server().Post("/api/chat", [&](const httplib::Request& request, httplib::Response& response) {
    models.push_back(json::parse(request.body).value("model", ""));
    // The first post gets the review and later ones the rewrite. The text is wrapped as JSON
    // inside the content string, unlike the plain text of the OpenAI replies.
    const std::string text = ++ollamaPosts == 1 ? "Looks fine." : "A calm arrival.";
    response.set_content(json{{"message", {{"content", json{{"text", text}}.dump()}}}}.dump(), "application/json");
  });
  ollama.start();
  json document = chapterDocument();
  document["ollamaUrl"] = ollama.base();
  document["ollamaModel"] = "gemma-local";
  store(document);
  NativeKeyframeRequest made = request();
  made.pg13 = true;
  // The space and line break around the name must be ignored: the version below records plain
  // "ollama".
  made.textModel = " ollama\n";
  generate(made);
  // The handler writes to locals by reference, and these are destroyed before the server, so it is
  // stopped first.
  ollama.stop();
  EXPECT_EQ(ollamaPosts, 2);
  EXPECT_EQ(models, (std::vector<std::string>{"gemma-local", "gemma-local"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"openai"})) << "only the image key";
  EXPECT_EQ(stored()["keyframes"][0]["pg13Adaptation"]["model"], "ollama");
}

TEST_F(KeyframeGeneration, ServedPicturesAreFittedOrRefused) {
  served = test::encodedImage(".jpg", 1536, 1024);
  const auto fitted = generate(request());
  const json version = stored()["keyframes"][0];
  const std::string png = test::readFile(mediaFolder() / version["file"].get<std::string>());
  // The provider answered with a JPEG, but the stored file is a PNG.
  EXPECT_EQ(NativeKeyframes::imageType(png), std::optional<std::string>("image/png"));
  EXPECT_TRUE(fitted.selected);

  // A header declaring 20000 x 20000 pixels: refused, the job failed.
  served = test::declaredPNG(20000, 20000);
  const std::string message = failure(request());
  EXPECT_EQ(message, "Provider returned unsupported image data.");
  EXPECT_EQ(jobs().size(), 2u);
  // Finds the failed job by its status, so the check does not rely on the order of the rows.
  for (const auto& job : jobs()) {
    if (job["status"] != "completed") {
      EXPECT_EQ(job["status"], "failed");
      EXPECT_EQ(job["message"], message);
    }
  }
}

TEST_F(KeyframeGeneration, TwoRunsOnOneChapterBothStoreTheirVersions) {
  std::mutex release;
  std::condition_variable arrived;
  int waiting = 0;
  // Makes the two requests meet: the first handler raises the count to 1 and waits, the second
  // raises it to 2 and wakes both. Neither run can store its version before both have sent their
  // request, so a run that wrote back an old copy of the chapter would lose the other's version.
  hold = [&] {
    std::unique_lock lock(release);
    ++waiting;
    arrived.notify_all();
    // The condition is tested again after each wake-up, so a stray one does not let a handler
    // through early.
    arrived.wait(lock, [&] { return waiting >= 2; });
  };
  std::optional<NativeKeyframeOutcome> first;
  std::optional<NativeKeyframeOutcome> second;
  std::thread one([&] { first = generate(request()); });
  std::thread two([&] { second = generate(request()); });
  // Both threads must have ended before their results are read and before the locals used by hold
  // go out of scope.
  one.join();
  two.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(stored()["keyframes"].size(), 2u);
  for (const auto& job : jobs()) EXPECT_EQ(job["status"], "completed");
}

}  // namespace
