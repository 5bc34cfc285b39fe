#include "VellumbrightCore/CloudProviders/NativeDezeZerivImages.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "Platform/Image.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/Images.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Keyframes/NativeImageJobs.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeGeneration.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ProviderAdapters/DezeZerivAdapterLibrary.hpp"
#include "VellumbrightCore/ProviderAdapters/RawProviderServer.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPump.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

using nlohmann::json;
using Reference = NativeKeyframes::Reference;

const std::string api = "https://api.dezezeriv.test";
const std::string result = "https://cdn.dezezeriv.test/out.png";

platform::HttpResponse reply(long status, std::string body) {
  platform::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

platform::HttpResponse toolReply(const json& structured) {
  return reply(200, json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"structuredContent", structured}}}}.dump());
}

Reference reference(const std::string& kind, const std::string& name, std::optional<std::string> bytes) {
  Reference made;
  made.kind = kind;
  made.name = name;
  made.bytes = std::move(bytes);
  made.mime = "image/png";
  return made;
}

// DezeZeriv's tools and its file hosts, played by a function: every exchange is recorded, every
// tool answers from `tools` (the generation's status from `statuses`, one a request, the last
// repeated), and the clock moves only with the pauses.
class DezeZerivImage : public ::testing::Test {
 protected:
  DezeZerivImage() {
    NativeDezeZeriv::api.set(api);
    NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::string("https://studio.dezezeriv.test"));
    tools["start_reference_upload"] = {{"upload_id", "u1"}, {"upload_url", api + "/store/u1"}};
    tools["get_reference_upload"] = {{"image_url", "https://cdn.dezezeriv.test/reference.jpg"}};
    tools["preview_generation"] = {{"quote_id", "q"}, {"max_credits", 40}, {"wallet_remaining", 100}};
    tools["confirm_generation"] = {{"id", "g1"}, {"status", "queued"}};
    statuses = {{{"status", "succeeded"}, {"result_url", result}}};
    picture = test::encodedImage(".png", 64, 48);
  }
  ~DezeZerivImage() override {
    NativeDezeZeriv::api.set(std::nullopt);
    NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::nullopt);
  }

  static std::string toolOf(const platform::HttpRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("params")) return "";
    return body["params"].value("name", "");
  }

  platform::HttpResponse answer(const platform::HttpRequest& request) {
    seen.push_back(request);
    const std::string tool = toolOf(request);
    events.push_back(tool.empty() ? request.method + " " + request.url : tool);
    if (tool == "get_media_generation") {
      const json status = statuses[std::min(statusCalls, statuses.size() - 1)];
      ++statusCalls;
      return toolReply(status);
    }
    if (!tool.empty()) return toolReply(tools.at(tool));
    if (request.url == api + "/store/u1") return reply(200, R"({"ok":true})");
    if (request.url == result) return download;
    return reply(404, "{}");
  }

  NativeDezeZerivImage make(const std::string& model, const std::string& quality, const std::string& prompt,
                            const std::vector<Reference>& references = {}) {
    return NativeDezeZeriv::image(
        model, quality, prompt, references, 1536, 1024, "access-1",
        [this](const platform::HttpRequest& request) { return answer(request); },
        [this](const std::string& text) {
          progress.push_back(text);
          events.push_back("progress " + text);
        },
        5, [this] { return clock; },
        [this](double seconds, std::stop_token stop) {
          events.push_back("pause");
          pauses.push_back(seconds);
          clock += seconds;
          if (duringPause) duringPause();
          platform::waitFor(0, stop);
        },
        stop.get_token());
  }

  // The arguments of every call of `tool`, in order.
  std::vector<json> calls(const std::string& tool) const {
    std::vector<json> found;
    for (const auto& request : seen)
      if (toolOf(request) == tool) found.push_back(json::parse(request.body)["params"]["arguments"]);
    return found;
  }

  std::map<std::string, json> tools;
  std::vector<json> statuses;
  std::size_t statusCalls = 0;
  std::string picture;
  platform::HttpResponse download = reply(200, "");
  std::vector<platform::HttpRequest> seen;
  std::vector<std::string> events;
  std::vector<std::string> progress;
  std::vector<double> pauses;
  std::function<void()> duringPause;
  std::stop_source stop;
  double clock = 1'800'000'000;

  void SetUp() override { download = reply(200, picture); }
};

TEST_F(DezeZerivImage, OnlyAModelOfTheTableIsUsed) {
  for (const std::string model : {"dezezeriv/nope", "DezeZeriv/gpt-image-2", "gpt-image-2", "dezezeriv/", ""}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(test::failureMessage([&] { make(model, "high", "A quiet harbour."); }), "Choose an DezeZeriv image model.");
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(progress.empty());
}

TEST_F(DezeZerivImage, TheQuoteIsHeldAgainstTheCreditsLeft) {
  struct Case {
    const char* name;
    json quote;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"fewer credits than the most it may cost",
       {{"quote_id", "q"}, {"max_credits", 40}, {"wallet_remaining", 12}, {"plan_included", false}},
       false},
      {"exactly enough", {{"quote_id", "q"}, {"max_credits", 40}, {"wallet_remaining", 40}}, true},
      {"covered by the plan", {{"quote_id", "q"}, {"max_credits", 40}, {"wallet_remaining", 12}, {"plan_included", true}},
       true},
      {"no wallet shown", {{"quote_id", "q"}, {"max_credits", 4000}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    tools["preview_generation"] = c.quote;
    const std::string failure = test::failureMessage([&] { make("dezezeriv/gpt-image-2", "high", "A harbour."); });
    EXPECT_EQ(failure, c.confirmed ? "(no failure)"
                                   : "DezeZeriv: this image costs up to 40 credits and 12 are left. Add credits at "
                                     "studio.dezezeriv.test, or choose another model.");
    const std::vector<json> confirmations = calls("confirm_generation");
    ASSERT_EQ(confirmations.size(), c.confirmed ? 1u : 0u);
    if (c.confirmed) {
      EXPECT_EQ(confirmations[0], json({{"quote_id", "q"}, {"confirmed", true}}));
    }
  }
}

TEST_F(DezeZerivImage, TheRequestFollowsTheModelAndTheQuality) {
  struct Case {
    const char* name;
    std::string model;
    std::string quality;
    json arguments;  // what "preview_generation" gets, the prompt left out
  };
  const std::vector<Case> cases = {
      {"high", "dezezeriv/gpt-image-2", "high",
       {{"model", "gpt-image-2"}, {"included_only", false}, {"aspect_ratio", "4:3"}, {"resolution", "1440p"},
        {"quality", "high"}}},
      {"another letter case", "dezezeriv/gpt-image-2", "High",
       {{"model", "gpt-image-2"}, {"included_only", false}, {"aspect_ratio", "4:3"}, {"resolution", "1080p"}}},
      {"a quality the model offers", "dezezeriv/gpt-image-2", "medium",
       {{"model", "gpt-image-2"}, {"included_only", false}, {"aspect_ratio", "4:3"}, {"resolution", "1080p"},
        {"quality", "medium"}}},
      {"no quality and no aspect to choose", "dezezeriv/imagen-standard", "high",
       {{"model", "imagen-standard"}, {"included_only", false}, {"resolution", "1440p"}}},
      {"no quality asked for", "dezezeriv/nano-banana", "",
       {{"model", "nano-banana"}, {"included_only", false}, {"aspect_ratio", "4:3"}, {"resolution", "1080p"}}},
  };
  const std::string prompt(25'000, 'p');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    const NativeDezeZerivImage made = make(c.model, c.quality, prompt);
    const std::vector<json> previews = calls("preview_generation");
    ASSERT_EQ(previews.size(), 1u);
    json arguments = previews[0];
    EXPECT_EQ(arguments["prompt"], std::string(20'000, 'p'));
    arguments.erase("prompt");
    EXPECT_EQ(arguments, c.arguments);
    EXPECT_EQ(made.prompt, prompt);
  }
}

TEST_F(DezeZerivImage, ReferencesGoUpAsOnePictureOnlyWhenTheModelTakesOne) {
  const std::string png = test::encodedImage(".png", 32, 32);
  std::vector<Reference> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(reference("character", "C" + std::to_string(i), png));
  struct Case {
    const char* name;
    std::string model;
    std::vector<Reference> references;
    std::optional<std::string> message;  // the upload's progress line; none: no upload
    std::size_t submitted;
  };
  const std::vector<Case> cases = {
      {"a model without pictures", "dezezeriv/seedream", {reference("character", "Ann", png)}, std::nullopt, 0},
      {"no picture that decodes", "dezezeriv/gpt-image-2",
       {reference("character", "Ann", "not a picture"), reference("object", "Lamp", std::nullopt)}, std::nullopt, 0},
      {"one picture", "dezezeriv/gpt-image-2", {reference("character", "Ann", png)},
       "Uploading the reference to DezeZeriv\u2026", 1},
      {"one of two decodes", "dezezeriv/gpt-image-2",
       {reference("character", "Ann", png), reference("object", "Lamp", "not a picture")},
       "Uploading the reference to DezeZeriv\u2026", 2},
      {"nine pictures", "dezezeriv/gpt-image-2", nine, "Uploading the reference sheet to DezeZeriv\u2026", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    progress.clear();
    const NativeDezeZerivImage made = make(c.model, "high", "Ann waits.", c.references);
    const json arguments = calls("preview_generation").at(0);
    EXPECT_EQ(made.submitted.size(), c.submitted);
    for (std::size_t i = 0; i < made.submitted.size(); ++i) EXPECT_EQ(made.submitted[i], c.references[i]);
    if (!c.message) {
      EXPECT_TRUE(calls("start_reference_upload").empty());
      EXPECT_FALSE(arguments.contains("image_url"));
      EXPECT_EQ(arguments["prompt"], "Ann waits.");
      EXPECT_EQ(progress, std::vector<std::string>{"Rendering on DezeZeriv\u2026"});
      continue;
    }
    EXPECT_EQ(calls("start_reference_upload").size(), 1u);
    EXPECT_EQ(arguments["image_url"], "https://cdn.dezezeriv.test/reference.jpg");
    EXPECT_EQ(progress, (std::vector<std::string>{*c.message, "Rendering on DezeZeriv\u2026"}));
    const bool sheet = c.submitted == 6;
    EXPECT_EQ(arguments["prompt"].get<std::string>().starts_with("The reference picture is one sheet of 6 panels"), sheet);
    EXPECT_EQ(made.prompt, arguments["prompt"]);
  }
}

TEST_F(DezeZerivImage, EachStatusRequestFollowsAPauseAndTheResultIsDownloadedBare) {
  statuses = {{{"status", "running"}}, {{"status", "running"}}, {{"status", "succeeded"}, {"result_url", result}}};
  const NativeDezeZerivImage made = make("dezezeriv/gpt-image-2", "high", "A harbour.");
  EXPECT_EQ(made.bytes, picture);
  EXPECT_TRUE(made.submitted.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"preview_generation", "confirm_generation",
                                              "progress Rendering on DezeZeriv\u2026", "pause", "get_media_generation",
                                              "pause", "get_media_generation", "pause", "get_media_generation",
                                              "GET " + result}));
  EXPECT_EQ(pauses, (std::vector<double>{5, 5, 5}));
  EXPECT_EQ(calls("get_media_generation"), std::vector<json>(3, json{{"id", "g1"}}));
  for (const auto& request : seen) {
    if (request.url == result) continue;
    EXPECT_EQ(request.timeout, 120);
    EXPECT_EQ(request.headers.back(), (std::pair<std::string, std::string>("Authorization", "Bearer access-1")));
  }
  const platform::HttpRequest& fetched = seen.back();
  EXPECT_EQ(fetched.method, "GET");
  EXPECT_TRUE(fetched.headers.empty());
  EXPECT_TRUE(fetched.onlyGivenHeaders);
  EXPECT_TRUE(fetched.httpsOnly);
  EXPECT_EQ(fetched.timeout, 300);
}

TEST_F(DezeZerivImage, AGenerationThatEndsWithoutAPictureFailsWithItsReason) {
  struct Case {
    const char* name;
    json status;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"moderation", {{"status", "failed"}, {"error", "Blocked by moderation"}}, "safety_violation",
       "DezeZeriv: Blocked by moderation"},
      {"safety in capitals", {{"status", "error"}, {"notice", "SAFETY filter"}}, "safety_violation",
       "DezeZeriv: SAFETY filter"},
      {"cancelled without a word", {{"status", "cancelled"}}, "image_generation_failed",
       "DezeZeriv finished without a result."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statuses = {c.status};
    statusCalls = 0;
    try {
      make("dezezeriv/gpt-image-2", "high", "A harbour.");
      ADD_FAILURE() << "no failure";
    } catch (const NativeProviderError& error) {
      EXPECT_EQ(error.status, 200);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.detail, c.detail);
      EXPECT_EQ(error.attempts, 1);
      EXPECT_EQ(error.isSafetyRejection(), c.code == "safety_violation");
    }
    EXPECT_EQ(statusCalls, 1u);
  }
}

TEST_F(DezeZerivImage, WhatCannotBeUsedAfterTheConfirmationIsNamed) {
  struct Case {
    const char* name;
    json confirmation;
    json status;
    platform::HttpResponse download;
    std::string failure;
  };
  const json done = {{"status", "succeeded"}, {"result_url", result}};
  const std::vector<Case> cases = {
      {"an html page", {{"id", "g1"}}, done, reply(200, "<html>Sign in</html>"),
       "The DezeZeriv image could not be downloaded (HTTP 200)."},
      {"a missing file", {{"id", "g1"}}, done, reply(404, picture), "The DezeZeriv image could not be downloaded (HTTP 404)."},
      {"a result in the clear", {{"id", "g1"}}, {{"status", "completed"}, {"result_url", "http://cdn.dezezeriv.test/out.png"}},
       reply(200, picture), "DezeZeriv finished without a result."},
      {"no generation id", {{"id", 5}}, done, reply(200, picture), "DezeZeriv did not start the image: no generation ID."},
      {"a status label instead", {{"status_label", "Waiting in line"}}, done, reply(200, picture),
       "DezeZeriv did not start the image: Waiting in line."},
      {"a notice instead", {{"notice", "Try later"}, {"status_label", "Waiting"}}, done, reply(200, picture),
       "DezeZeriv did not start the image: Try later."},
      {"a refusal", {{"view", "notice"}, {"notice", "Plan paused"}}, done, reply(200, picture), "DezeZeriv: Plan paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    tools["confirm_generation"] = c.confirmation;
    statuses = {c.status};
    download = c.download;
    EXPECT_EQ(test::failureMessage([&] { make("dezezeriv/gpt-image-2", "high", "A harbour."); }), c.failure);
    EXPECT_EQ(calls("confirm_generation").size(), 1u);
  }
}

TEST_F(DezeZerivImage, TheWaitEndsAfterTenMinutes) {
  statuses = {{{"status", "running"}}};
  const double start = clock;
  EXPECT_EQ(test::failureMessage([&] { make("dezezeriv/gpt-image-2", "high", "A harbour."); }),
            "DezeZeriv is still rendering the image after 10 minutes (generation g1). It may still finish in My "
            "Media on studio.dezezeriv.test.");
  // One status request every 5 seconds up to the limit, none once the clock has reached it.
  EXPECT_EQ(statusCalls, 120u);
  EXPECT_EQ(clock, start + 600);
  EXPECT_EQ(events.back(), "get_media_generation");
}

TEST_F(DezeZerivImage, AStopDuringAPauseEndsTheCallThere) {
  statuses = {{{"status", "running"}}};
  std::size_t sent = 0;
  duringPause = [&] {
    if (pauses.size() == 2) {
      stop.request_stop();
      sent = seen.size();
    }
  };
  EXPECT_THROW(make("dezezeriv/gpt-image-2", "high", "A harbour."), platform::TaskCancelled);
  EXPECT_EQ(statusCalls, 1u);
  EXPECT_EQ(seen.size(), sent);
}

// ---- Through keyframe generation, over real HTTP ----

std::string providerSend(const platform::HttpRequest& request) {
  const platform::HttpResponse response = platform::Http::send(request);
  if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
  return response.body;
}

// A library holding take 3 with two character sheets, whose keyframes are drawn by a DezeZeriv
// image model; DezeZeriv plays on the loopback TLS server unless a test points its tools
// elsewhere. The clock moves only with the image call's pauses.
struct KeyframeOnDezeZeriv {
  KeyframeOnDezeZeriv() {
    for (const char* name : {"anna.png", "ben.png"})
      test::writeFile(library.dir.path() / test::chapterA / "media" / name, test::encodedImage(".png", 40, 30));
    json take = test::takeObject(0);
    take.update({{"id", "T"}, {"number", 3}, {"title", "Arrival"}, {"referenceIds", {"ref-anna", "ref-ben"}}});
    const json chapter = {
        {"_id", test::chapterA},
        {"shots", {take}},
        {"characters", {{{"name", "Anna"}, {"description", "A tall woman."}}, {{"name", "Ben"}, {"description", "A boy."}}}},
        {"references",
         {{{"id", "ref-anna"}, {"kind", "character"}, {"name", "Anna"}, {"file", "anna.png"}},
          {{"id", "ref-ben"}, {"kind", "character"}, {"name", "Ben"}, {"file", "ben.png"}}}},
        {"keyframes", json::array()},
        {"nativeArchiveFiles", json::array()}};
    save(*library.engine, chapter, 0);

    services.send = providerSend;
    services.credentials = [this](const std::string& provider) -> std::optional<std::string> {
      if (provider == NativeDezeZeriv::account) return library.signIn;
      return std::nullopt;
    };
    services.progress = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      events.push_back("progress " + text);
    };
    services.image.dezeZeriv = NativeDezeZerivImageClient::standard(
        [this] { return library.clock.load(); },
        [this](double seconds, std::stop_token) {
          {
            std::lock_guard lock(mutex);
            events.push_back("pause");
          }
          library.clock = library.clock.load() + seconds;
        });
  }

  NativeKeyframeRequest request() const {
    NativeKeyframeRequest made;
    made.takeID = "T";
    made.model = "dezezeriv/gpt-image-2";
    made.quality = "high";
    made.fallbackQuality = "low";
    return made;
  }
  void note(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  json job() {
    const auto jobs = library.engine->find("native_render_jobs", {{"kind", "keyframe"}});
    return jobs.size() == 1 ? jobs.front() : json();
  }
  // Render-queue passes, each a little later.
  void passes(int count) {
    for (int i = 0; i < count; ++i) {
      library.clock = library.clock.load() + 150;
      pumpRenderQueue(*library.engine, library.configuration, library.dezeZerivTransport());
      waitForRenderWorkers(*library.engine);
    }
  }

  test::DezeZerivLibrary library;
  NativeKeyframeGeneration::Services services;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST(DezeZerivKeyframeImage, AKeyframeIsDrawnFromOneSheetAndStoredAtCanvasSize) {
  KeyframeOnDezeZeriv run;
  test::DezeZerivLibrary& site = run.library;
  const std::string result = site.root() + "/result.png";
  int status = 0;
  site.hook([&](const test::ProviderRequest& request) -> std::optional<test::ProviderReply> {
    const std::string tool = test::DezeZerivLibrary::tool(request);
    if (!tool.empty()) run.note(tool);
    if (tool == "get_media_generation") {
      const char* const words[] = {"running", "running", "succeeded"};
      json answer = {{"status", words[std::min(status++, 2)]}};
      if (status >= 3) answer["result_url"] = result;
      return test::toolAnswer(answer);
    }
    if (request.method == "GET" && request.path == "/result.png")
      return test::ProviderReply::text(200, test::encodedImage(".png", 64, 48));
    return std::nullopt;
  });

  const NativeKeyframeOutcome outcome = generateKeyframe(*site.engine, test::chapterA, run.request(), run.services);
  EXPECT_EQ(outcome.model, "dezezeriv/gpt-image-2");
  EXPECT_FALSE(outcome.usedFallback);

  EXPECT_EQ(run.seen(),
            (std::vector<std::string>{
                "progress Rendering an opening keyframe for take 3 with GPT Image 2 \u00B7 DezeZeriv\u2026",
                "progress Uploading the reference sheet to DezeZeriv\u2026", "start_reference_upload",
                "get_reference_upload", "preview_generation", "confirm_generation",
                "progress Rendering on DezeZeriv\u2026", "pause", "get_media_generation", "pause",
                "get_media_generation", "pause", "get_media_generation", "progress Saving keyframe\u2026"}));
  EXPECT_EQ(site.toolCalls("start_reference_upload").size(), 1u);
  EXPECT_EQ(site.requests("POST", "/store/u1").size(), 1u);
  EXPECT_EQ(site.toolCalls("confirm_generation").size(), 1u);
  const auto preview = test::DezeZerivLibrary::arguments(site.toolCalls("preview_generation").at(0));
  EXPECT_EQ(preview["image_url"], "https://cdn.dezezeriv.test/keyframe.png");
  EXPECT_EQ(preview["model"], "gpt-image-2");

  const auto downloads = site.requests("GET", "/result.png");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_FALSE(downloads[0].hasHeader("Authorization"));
  EXPECT_EQ(site.toolCalls("confirm_generation")[0].header("Authorization"), "Bearer access-1");

  const json chapter = load(*site.engine, test::chapterA).project;
  ASSERT_EQ(chapter["keyframes"].size(), 1u);
  const json& version = chapter["keyframes"][0];
  EXPECT_EQ(version["model"], "dezezeriv/gpt-image-2");
  EXPECT_EQ(version["submittedReferences"].size(), 2u);
  const std::string stored = version["file"];
  std::ifstream file(site.dir.path() / test::chapterA / "media" / stored, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto header = platform::Image::header(bytes);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->format, "png");
  EXPECT_EQ(header->width, 1536);
  EXPECT_EQ(header->height, 1024);
  EXPECT_EQ(run.job()["status"], NativeImageJobs::completed);
}

// The tools on plain sockets, so the confirmation can be read whole and its answer lost.
TEST(DezeZerivKeyframeImage, ALostConfirmationIsNeverSentAgain) {
  for (const bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "answer lost" : "answered 503");
    KeyframeOnDezeZeriv run;
    test::RawProviderServer tools([&](const test::RawRequest& request) {
      const json body = request.json();
      const std::string tool =
          body.is_object() && body.contains("params") ? body["params"].value("name", "") : std::string();
      auto answer = [](const json& structured) {
        return test::RawAnswer::json(200,
                                     {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"structuredContent", structured}}}});
      };
      // The picture itself goes to the https store on the TLS server.
      if (tool == "start_reference_upload")
        return answer({{"upload_id", "u1"}, {"upload_url", run.library.root() + "/store/u1"}});
      if (tool == "get_reference_upload") return answer({{"image_url", "https://cdn.dezezeriv.test/sheet.jpg"}});
      if (tool == "preview_generation") return answer({{"quote_id", "q1"}, {"max_credits", 4}, {"wallet_remaining", 9}});
      if (tool == "confirm_generation")
        return lost ? test::RawAnswer::closeUnanswered() : test::RawAnswer::json(503, {{"error", "busy"}});
      return test::RawAnswer::json(404, json::object());
    });
    NativeDezeZeriv::api.set(tools.base());
    auto confirmations = [&] {
      std::size_t count = 0;
      for (const auto& request : tools.requests("POST", "/mcp"))
        if (request.json()["params"].value("name", "") == "confirm_generation") ++count;
      return count;
    };
    const json before = load(*run.library.engine, test::chapterA).project;

    EXPECT_THROW(generateKeyframe(*run.library.engine, test::chapterA, run.request(), run.services), std::exception);
    EXPECT_EQ(confirmations(), 1u);
    // A paid step whose outcome is unknown: the job asks the user to look, and nothing is kept.
    EXPECT_EQ(run.job()["status"], NativeImageJobs::needsAttention);
    EXPECT_EQ(run.job()["message"], NativeImageJobs::interruptedResponse);
    EXPECT_EQ(load(*run.library.engine, test::chapterA).project, before);

    run.passes(10);
    run.library.engine->close();
    run.library.engine->connect();
    run.passes(5);
    EXPECT_EQ(confirmations(), 1u);
    EXPECT_EQ(run.job()["status"], NativeImageJobs::needsAttention);
    EXPECT_EQ(run.library.engine->find("native_render_jobs", json::object()).size(), 1u);
  }
}

}  // namespace
}  // namespace vb
