#include "VellumbrightCore/Storyboards/NativeStoryboardGeneration.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardRuns.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "Platform/Text.hpp"
#include "StoryboardLibrary.hpp"
#include "TestSupport/ClosingServer.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardState.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardUpload.hpp"

using namespace vb;
using nlohmann::json;

namespace {

const std::string readyMessage =
    "Storyboard ready. Review the board and extracted frames, then accept to use them. Locked keyframes are preserved.";
const std::string shortenedSentence =
    " Long descriptive passages were shortened to fit the image API limit; review the submitted prompt.";
const std::string pg13Line = "PG-13: covered nonsexual costumes, no nudity, gore or graphic injury.";

std::string grokLabel() { return NativeImageModel::named("grok-imagine-image-2.0")->label; }

json singleTake(int number, json extra = json::object()) {
  json take = {{"id", "t" + std::to_string(number)}, {"number", number}, {"title", "Take " + std::to_string(number)}};
  take.update(extra);
  return take;
}

class StoryboardGeneration : public test::StoryboardLibraryTest {
 protected:
  void SetUp() override {
    xAI.server().Post(R"(/v1/images/(edits|generations))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(gate);
      xAIBodies.push_back(json::parse(request.body));
      if (xAIStatus != 200 || static_cast<int>(xAIBodies.size()) == xAIFailing) {
        response.status = 500;
        response.set_content(R"({"error":{"message":"The image service is down."}})", "application/json");
        return;
      }
      response.set_content(json{{"data", json::array({{{"b64_json", platform::Crypto::base64Encode(served)}}})}}.dump(),
                            "application/json");
    });
    gemini.server().Post(R"(/v1beta/models/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(gate);
      geminiBodies.push_back(request.body);
      const json reply = {
          {"candidates",
           {{{"finishReason", "STOP"},
             {"content",
              {{"parts", {{{"inlineData", {{"mimeType", "image/png"}, {"data", platform::Crypto::base64Encode(served)}}}}}}}}}}}};
      response.set_content(reply.dump(), "application/json");
    });
    openAI.server().Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard guard(gate);
      ++rewrites;
      if (rewriteAnswers.empty()) {
        response.status = 500;
        response.set_content(R"({"error":{"message":"Rewrite service down."}})", "application/json");
        return;
      }
      const json reply = {{"choices", {{{"message", {{"content", rewriteAnswers.front()}}}}}}};
      rewriteAnswers.erase(rewriteAnswers.begin());
      response.set_content(reply.dump(), "application/json");
    });
    openAI.server().Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(gate);
      directionBodies.push_back(json::parse(request.body));
      response.set_content(
          R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Panel 1: a wide shot of the quay."}]}]})",
          "application/json");
    });
    xAI.start();
    gemini.start();
    openAI.start();
    services.image.request.endpoints.xAI = xAI.base();
    services.image.request.endpoints.gemini = gemini.base();
    services.image.request.endpoints.openAI = openAI.base();
    services.pg13.endpoints.openAI = openAI.base();
    services.pg13.wait = [](double) {};
    services.send = [this](const platform::HttpRequest& request) {
      sent.push_back(request.url);
      if (onSend) onSend(request);
      const platform::HttpResponse response = platform::Http::send(request);
      if (response.status < 200 || response.status > 299) {
        throw NativeProviderError::fromBody(response.status, response.body);
      }
      return response.body;
    };
    services.credentials = [this](const std::string& provider) -> std::optional<std::string> {
      const auto found = keys.find(provider);
      if (found == keys.end()) return std::nullopt;
      return found->second;
    };
    services.progress = [this](const std::string& text) { progress.push_back(text); };
    served = test::encodedImage(".png", 1536, 1024);
  }
  void TearDown() override {
    xAI.stop();
    gemini.stop();
    openAI.stop();
  }

  // `count` single takes with 16:9 frames, and a chapter style.
  void storeTakes(int count, json extra = json::object()) {
    json shots = json::array();
    for (int number = 1; number <= count; ++number) shots.push_back(singleTake(number, extra));
    store({{"shots", shots}, {"keyframes", json::array()}, {"style", "Watercolour"}, {"nativeArchiveFiles", json::array()}});
  }
  NativeStoryboardRequest request(int count) {
    NativeStoryboardRequest made;
    for (int number = 1; number <= count; ++number) made.frames.push_back({"t" + std::to_string(number), "16:9", std::nullopt});
    made.approach = "direct";
    return made;
  }
  NativeStoryboardOutcome generate(const NativeStoryboardRequest& made, bool prepareOnly = false) {
    return generateStoryboard(engine(), chapter, made, prepareOnly, services);
  }
  std::string failure(const NativeStoryboardRequest& made, bool prepareOnly = false) {
    try {
      generate(made, prepareOnly);
    } catch (const NativeFailure& error) {
      return error.message;
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no failure)";
  }
  std::vector<json> jobs() { return library.rows("native_render_jobs"); }
  bool progressed(const std::string& text) { return std::find(progress.begin(), progress.end(), text) != progress.end(); }

  std::mutex gate;
  test::LoopbackHttpServer xAI;
  test::LoopbackHttpServer gemini;
  test::LoopbackHttpServer openAI;
  int xAIStatus = 200;
  int xAIFailing = 0;  // the xAI request (from 1) answered 500
  int rewrites = 0;
  std::vector<std::string> rewriteAnswers;  // the PG-13 analysis, then the rewrite; none: HTTP 500
  std::vector<json> xAIBodies;
  std::vector<std::string> geminiBodies;
  std::vector<json> directionBodies;
  std::vector<std::string> sent;
  std::function<void(const platform::HttpRequest&)> onSend;
  std::vector<std::string> progress;
  std::string served;
  std::map<std::string, std::string> keys;
  NativeStoryboardGeneration::Services services;
};

TEST_F(StoryboardGeneration, PrepareOnlyWritesTheExactPromptWithoutKeysOrRequests) {
  storeTakes(5);
  const json before = stored();
  NativeStoryboardRequest made = request(5);
  made.saveChapterStyle = true;
  made.visualStyle = "Ink";

  const NativeStoryboardOutcome outcome = generate(made, true);

  EXPECT_FALSE(outcome.boardID.has_value());
  EXPECT_FALSE(outcome.shortened);
  EXPECT_EQ(outcome.report.rfind("STORYBOARD \u2014 EXACT IMAGE RENDER PROMPT", 0), 0u);
  for (const std::string expected :
       {"Canvas: 1536x1024",
        "Exactly 5 pictures in reading order, left to right and top to bottom, in 3 equal columns and 2 equal rows.",
        "Panel 5: 16:9, x=512, y=624, width=512, height=288.", "Chapter style: Ink"}) {
    EXPECT_NE(outcome.report.find(expected), std::string::npos) << expected;
  }
  const auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["kind"], "storyboard");
  EXPECT_EQ(all[0]["title"], "Storyboard \u00B7 5 takes");
  EXPECT_EQ(all[0]["status"], "completed");
  EXPECT_EQ(all[0]["message"], "Storyboard prompt ready. View or save it, then upload your storyboard for these takes.");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(xAIBodies.empty());
  const json after = stored();
  EXPECT_EQ(after.value("storyboards", json()), before.value("storyboards", json()));
  EXPECT_EQ(after["style"], "Watercolour") << "a prepared prompt does not save the style";
}

TEST_F(StoryboardGeneration, RequestChecksFailBeforeAnyJob) {
  storeTakes(2);
  picture("ink.png");
  picture("anna.png");
  // 17 style pictures, so that 17 ids are refused for their number alone.
  json references = {{{"id", "c1"}, {"kind", "character"}, {"name", "Anna"}, {"file", "anna.png"}}};
  std::vector<std::string> seventeen;
  for (int i = 1; i <= 17; ++i) {
    seventeen.push_back("s" + std::to_string(i));
    references.push_back({{"id", seventeen.back()}, {"kind", "style"}, {"name", "Ink"}, {"file", "ink.png"}});
  }
  const std::vector<std::string> sixteen(seventeen.begin(), seventeen.end() - 1);
  store({{"shots", stored()["shots"]}, {"references", references}});
  const std::string styleRefusal = "Select up to 16 valid chapter style references.";
  const std::string missingKey = NativeProviderKey::missingMessage("xai", "Generating storyboards with " + grokLabel());
  struct Case {
    const char* name;
    std::function<void(NativeStoryboardRequest&)> change;
    bool prepareOnly;
    std::string message;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"unknown approach", [](auto& r) { r.approach = "Zovod"; }, true, "Choose direct rendering or script-model direction."},
      {"long visual style", [](auto& r) { r.visualStyle = std::string(10001, 'a'); }, true,
       "Use up to 10,000 characters of visual style."},
      {"longest visual style", [](auto& r) { r.visualStyle = std::string(10000, 'a'); }, true, ""},
      {"17 style ids", [&](auto& r) { r.styleIDs = seventeen; }, true, styleRefusal},
      {"16 style ids", [&](auto& r) { r.styleIDs = sixteen; }, true, ""},
      {"repeated style id", [](auto& r) { r.styleIDs = std::vector<std::string>{"s1", "s1"}; }, true, styleRefusal},
      {"character id as style", [](auto& r) { r.styleIDs = std::vector<std::string>{"c1"}; }, true, styleRefusal},
      {"no style ids", [](auto& r) { r.styleIDs = std::vector<std::string>{}; }, true, ""},
      {"no image key", [](auto&) {}, false, missingKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeStoryboardRequest made = request(2);
    c.change(made);
    const std::size_t jobsBefore = jobs().size();
    if (c.message.empty()) {
      EXPECT_NO_THROW(generate(made, c.prepareOnly));
    } else {
      EXPECT_EQ(failure(made, c.prepareOnly), c.message);
      EXPECT_EQ(jobs().size(), jobsBefore);
    }
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(StoryboardGeneration, PromptPartsLabelFramesAndChooseStylePictures) {
  storeTakes(2);
  json chapterDocument = stored();
  chapterDocument["references"] = {{{"id", "s1"}, {"kind", "style"}, {"name", "Ink"}, {"file", "ink.png"}},
                                   {{"id", "s2"}, {"kind", "style"}, {"name", "Grain"}, {"file", "grain.png"}}};
  NativeStoryboardRequest made = request(0);
  made.frames = {{"t1", "16:9", std::nullopt}, {"t1", "16:9", std::string("end")}, {"t2", "16:9", std::nullopt}};
  const auto takes = NativeStoryboardPrompt::takesOf(chapterDocument, made.frames);
  const auto grid = NativeStoryboardPrompt::grid(made.frames);
  const std::string prompt = NativeStoryboardPrompt::prompt(chapterDocument, made, takes, {}, grid, std::nullopt).prompt;

  EXPECT_NE(prompt.find("Panel 1, take 1 OPENING FRAME: "), std::string::npos);
  EXPECT_NE(prompt.find("Panel 2, take 1 CLOSING FRAME (the final moment of the take): "), std::string::npos);
  EXPECT_NE(prompt.find("Panel 3, take 2: Silent picture under voice-over; no visible speaking mouths. Silent "
                        "characters: none. Objects: none."),
            std::string::npos)
      << "a bare take";
  EXPECT_NE(prompt.find("SINGLE composition: an OPENING FRAME shows the start of its take"), std::string::npos);
  EXPECT_EQ(prompt.find("opening composition"), std::string::npos);

  const auto names = [&](std::optional<std::vector<std::string>> styleIDs) {
    NativeStoryboardRequest choice = made;
    choice.styleIDs = std::move(styleIDs);
    std::vector<std::string> out;
    for (const auto& ref : NativeStoryboardPrompt::references(chapterDocument, choice, takes)) out.push_back(ref.name);
    return out;
  };
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"Ink", "Grain"}));
  EXPECT_EQ(names(std::vector<std::string>{}), std::vector<std::string>{});
  EXPECT_EQ(names(std::vector<std::string>{"s2"}), std::vector<std::string>{"Grain"});

  made.frames = {{"t1", "16:9", std::nullopt}};
  const std::string opening = NativeStoryboardPrompt::prompt(chapterDocument, made, takes, {},
                                                             NativeStoryboardPrompt::grid(made.frames), std::nullopt)
                                  .prompt;
  EXPECT_NE(opening.find("Each picture is a SINGLE opening composition."), std::string::npos);
  EXPECT_NE(opening.find("Panel 1, take 1: "), std::string::npos);
}

TEST_F(StoryboardGeneration, TheChosenStylePicturesGoWithTheRender) {
  picture("ink.png");
  picture("grain.png");
  keys = {{"xai", "xai-key"}};
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> styleIDs;
    std::size_t pictures;  // sent to the image service
    json styleIds;         // recorded on the board
  };
  const std::vector<Case> cases = {
      {"every style picture without a choice", std::nullopt, 2, {"s1", "s2"}},
      {"none for an empty choice", std::vector<std::string>{}, 0, json::array()},
      {"only the chosen one", std::vector<std::string>{"s2"}, 1, {"s2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeTakes(2);
    json document = stored();
    document["references"] = {{{"id", "s1"}, {"kind", "style"}, {"name", "Ink"}, {"file", "ink.png"}},
                              {{"id", "s2"}, {"kind", "style"}, {"name", "Grain"}, {"file", "grain.png"}}};
    store(document);
    xAIBodies.clear();
    NativeStoryboardRequest made = request(2);
    made.styleIDs = c.styleIDs;

    generate(made);

    ASSERT_EQ(xAIBodies.size(), 1u);
    const json& body = xAIBodies[0];
    const std::size_t sent = body.contains("images") ? body["images"].size() : body.contains("image") ? 1 : 0;
    EXPECT_EQ(sent, c.pictures);
    const json board = stored()["storyboards"].back();
    EXPECT_EQ(board["styleIds"], c.styleIds);
    EXPECT_EQ(board["renderRequest"]["references"].size(), c.pictures);
  }
}

TEST_F(StoryboardGeneration, ReferencePicturesAreReadUpToTwentyMegabytes) {
  const std::string png = test::encodedImage(".png");
  const std::size_t limit = NativeStoryboardPrompt::maxReferenceBytes;
  const std::string refusal = "Reference images must be PNG, JPEG or WebP files up to 20 MB.";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // empty: read
  };
  const std::vector<Case> cases = {
      {"a picture of exactly the limit", png + std::string(limit - png.size(), '\0'), ""},
      {"one byte more", png + std::string(limit + 1 - png.size(), '\0'), refusal},
      {"a GIF", "GIF89a" + std::string(64, '\0'), refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    library.media(chapter, "style.png", c.bytes);
    std::vector<NativeKeyframes::Reference> refs(1);
    refs[0].kind = "style";
    refs[0].name = "Ink";
    refs[0].file = "style.png";
    std::string message;
    try {
      NativeStoryboardPrompt::loadReferences(engine(), chapter, refs);
    } catch (const NativeFailure& error) {
      message = error.message;
    }
    EXPECT_EQ(message, c.message);
    if (c.message.empty()) {
      EXPECT_EQ(refs[0].bytes->size(), limit);
      EXPECT_EQ(refs[0].mime, "image/png");
    }
  }
}

TEST_F(StoryboardGeneration, ScriptModelDirectionSetsTheJobDirectingAndSendsSortedInput) {
  storeTakes(2);
  keys = {{"openai", "sk-openai"}};
  std::optional<json> jobWhileDirecting;
  onSend = [&](const platform::HttpRequest& request) {
    if (request.url.find("/v1/responses") != std::string::npos) jobWhileDirecting = jobs().at(0);
  };
  NativeStoryboardRequest made = request(2);
  made.approach = "zovod";
  made.notes = "Rain.";

  const NativeStoryboardOutcome outcome = generate(made, true);

  const std::string directing = "gpt-6.1-sol is directing the storyboard\u2026";
  EXPECT_TRUE(progressed(directing));
  ASSERT_TRUE(jobWhileDirecting.has_value());
  EXPECT_EQ((*jobWhileDirecting)["status"], "directing");
  EXPECT_EQ((*jobWhileDirecting)["message"], directing);
  ASSERT_EQ(directionBodies.size(), 1u);
  const std::string text = directionBodies[0]["input"][0]["content"][0]["text"];
  const json input = json::parse(text);
  std::vector<std::string> keysSeen;
  for (const auto& [key, value] : input.items()) keysSeen.push_back(key);
  EXPECT_EQ(keysSeen, (std::vector<std::string>{"chapter", "direction", "frames", "notes", "pg13", "style"}));
  EXPECT_EQ(text, input.dump()) << "compact, keys in sorted order";
  EXPECT_EQ(input["frames"], json::parse(R"([{"aspect":"16:9","shotId":"t1"},{"aspect":"16:9","shotId":"t2"}])"));
  EXPECT_EQ(input["notes"], "Rain.");
  EXPECT_NE(outcome.report.find("AI panel direction: Panel 1: a wide shot of the quay."), std::string::npos);
}

TEST_F(StoryboardGeneration, AFailedPrimaryFallsBackOnceAndTheBoardRecordsIt) {
  storeTakes(5);
  keys = {{"xai", "xai-key"}, {"gemini", "g-key"}};
  xAIStatus = 500;
  NativeStoryboardRequest made = request(5);
  made.fallbackModel = "gemini-3.1-flash-image";

  const NativeStoryboardOutcome outcome = generate(made);

  ASSERT_EQ(xAIBodies.size(), 1u);
  EXPECT_EQ(xAIBodies[0]["aspect_ratio"], "3:2");
  EXPECT_EQ(geminiBodies.size(), 1u);
  EXPECT_TRUE(progressed("Rendering the 5-take storyboard with " + grokLabel() + "\u2026"));
  EXPECT_TRUE(progressed("Extracting individual keyframes\u2026"));
  ASSERT_TRUE(outcome.boardID.has_value());

  const json document = stored();
  ASSERT_EQ(document["storyboards"].size(), 1u);
  const json board = document["storyboards"][0];
  EXPECT_EQ(board["id"], *outcome.boardID);
  EXPECT_EQ(board["model"], "gemini-3.1-flash-image");
  EXPECT_EQ(board["requestedModel"], "grok-imagine-image-2.0");
  ASSERT_TRUE(board.contains("imageFallback"));
  EXPECT_EQ(board["imageFallback"]["requestedModel"], "grok-imagine-image-2.0");
  EXPECT_EQ(board["renderRequest"]["imageFallback"], board["imageFallback"]);
  EXPECT_TRUE(board["renderRequest"]["prompt"].is_null());
  EXPECT_EQ(board["renderRequest"]["model"], "gemini-3.1-flash-image");
  EXPECT_LE(platform::Text::utf16Length(board["prompt"].get<std::string>()), 31000u);

  const NativeStoryboardState state = storyboardState(engine(), chapter);
  ASSERT_EQ(state.boards.size(), 1u);
  ASSERT_EQ(state.boards[0].frames.size(), 5u);
  for (const auto& frame : state.boards[0].frames) EXPECT_EQ(frame.status, NativeStoryboardFrame::Status::draft);

  const auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["status"], "completed");
  EXPECT_EQ(all[0]["message"], readyMessage);
  EXPECT_EQ(outcome.report, storyboardPrompt(engine(), chapter, *outcome.boardID));
}

TEST_F(StoryboardGeneration, ALostAnswerNeedsAttentionAndNeverTriesTheFallback) {
  storeTakes(3);
  const json before = stored();
  test::ClosingServer closing;
  services.image.request.endpoints.xAI = closing.base();
  keys = {{"xai", "xai-key"}, {"gemini", "g-key"}};
  NativeStoryboardRequest made = request(3);
  made.fallbackModel = "gemini-3.1-flash-image";

  EXPECT_NE(failure(made), "(no failure)");

  EXPECT_EQ(closing.requests(), 1);
  EXPECT_TRUE(geminiBodies.empty());
  const auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["status"], "needs-attention");
  EXPECT_EQ(all[0]["message"],
            "The provider response was interrupted. Check your provider account before resubmitting; it may already "
            "have charged.");
  EXPECT_EQ(stored().value("storyboards", json()), before.value("storyboards", json()));
}

TEST_F(StoryboardGeneration, LongDescriptionsAreShortenedToTheBudget) {
  storeTakes(3, {{"visual", std::string(40000, 'v') + " the end"}});
  keys = {{"xai", "xai-key"}};

  const NativeStoryboardOutcome outcome = generate(request(3));

  EXPECT_TRUE(outcome.shortened);
  ASSERT_EQ(xAIBodies.size(), 1u);
  const std::string prompt = xAIBodies[0]["prompt"];
  EXPECT_LE(platform::Text::utf16Length(prompt), 31000u);
  EXPECT_NE(prompt.find("\n[\u2026]\n"), std::string::npos);
  const std::string message = jobs().at(0)["message"];
  EXPECT_EQ(message, readyMessage + shortenedSentence);
  const json board = stored()["storyboards"][0];
  EXPECT_EQ(board["promptBudget"]["submittedLength"], platform::Text::utf16Length(prompt));
  EXPECT_EQ(board["promptBudget"]["shortened"], true);
  EXPECT_GT(board["promptBudget"]["originalLength"].get<std::int64_t>(), 31000);
}

TEST_F(StoryboardGeneration, PG13GoesToTheFallbackWithoutARewriteWhenThePrimaryHasNoKey) {
  storeTakes(2);
  keys = {{"gemini", "g-key"}, {"openai", "sk-openai"}};
  NativeStoryboardRequest made = request(2);
  made.pg13 = true;
  made.textModel = "gpt-pg13-outside-the-list";
  made.fallbackModel = "gemini-3.1-flash-image";

  generate(made);

  EXPECT_TRUE(xAIBodies.empty());
  EXPECT_EQ(rewrites, 0);
  ASSERT_EQ(geminiBodies.size(), 1u);
  EXPECT_NE(geminiBodies[0].find(pg13Line), std::string::npos);
  EXPECT_TRUE(progressed(grokLabel() + " failed; trying " + NativeImageModel::named("gemini-3.1-flash-image")->label +
                         "\u2026"));
  const json fallback = stored()["storyboards"][0]["imageFallback"];
  EXPECT_EQ(fallback["originalError"].get<std::string>().rfind("Provider returned HTTP 401", 0), 0u) << fallback.dump();
}

TEST_F(StoryboardGeneration, APreparedPG13PromptIsRewrittenFirst) {
  storeTakes(2);
  keys = {{"openai", "sk-openai"}};
  rewriteAnswers = {"Nothing graphic.", "A gentle two-panel board."};
  NativeStoryboardRequest made = request(2);
  made.pg13 = true;
  made.textModel = " gpt-pg13-outside-the-list\n";

  const NativeStoryboardOutcome outcome = generate(made, true);

  EXPECT_EQ(rewrites, 2);
  EXPECT_TRUE(xAIBodies.empty());
  const std::string rewritten = "A gentle two-panel board.";
  EXPECT_NE(outcome.report.find("FINAL PROMPT (" + std::to_string(rewritten.size()) + " characters)\n\n" + rewritten),
            std::string::npos)
      << outcome.report;
  EXPECT_NE(outcome.report.find("PG-13 TWO-STEP ADAPTATION\nModel: gpt-pg13-outside-the-list\n\nSTEP 1 \u2014 "
                                "ANALYSIS\nNothing graphic."),
            std::string::npos)
      << "the text model is used trimmed";
  const std::size_t original = outcome.report.find("ORIGINAL PROMPT (before adaptation)\n");
  ASSERT_NE(original, std::string::npos);
  EXPECT_NE(outcome.report.find(pg13Line, original), std::string::npos) << "the fitted prompt was rewritten";
  EXPECT_EQ(jobs().at(0)["status"], "completed");
  EXPECT_FALSE(stored().contains("storyboards"));
}

TEST_F(StoryboardGeneration, AFallbackThatIsThePrimaryOrHasNoKeyIsIgnored) {
  xAIStatus = 500;
  const std::string missingKey = NativeProviderKey::missingMessage("xai", "Generating storyboards with " + grokLabel());
  struct Case {
    const char* name;
    std::string fallback;
    std::map<std::string, std::string> keys;
    std::size_t primaryRequests;
    std::string message;  // empty: the primary's failure, recorded by a failed job
  };
  const std::vector<Case> cases = {
      {"the primary model again", "grok-imagine-image-2.0", {{"xai", "xai-key"}, {"gemini", "g-key"}}, 1, ""},
      {"a fallback without a key", "gemini-3.1-flash-image", {{"xai", "xai-key"}}, 1, ""},
      {"neither model has a key", "gemini-3.1-flash-image", {}, 0, missingKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeTakes(2);
    xAIBodies.clear();
    keys = c.keys;
    const std::size_t jobsBefore = jobs().size();
    NativeStoryboardRequest made = request(2);
    made.fallbackModel = c.fallback;

    const std::string message = failure(made);

    EXPECT_EQ(xAIBodies.size(), c.primaryRequests);
    EXPECT_TRUE(geminiBodies.empty());
    if (c.message.empty()) {
      EXPECT_NE(message.find("500"), std::string::npos) << message;
      ASSERT_EQ(jobs().size(), jobsBefore + 1);
      EXPECT_EQ(jobs().back()["status"], "failed");
    } else {
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(jobs().size(), jobsBefore);
    }
  }
}

TEST_F(StoryboardGeneration, AFailedPG13RewriteGoesToTheFallback) {
  storeTakes(2);
  keys = {{"xai", "xai-key"}, {"gemini", "g-key"}, {"openai", "sk-openai"}};
  NativeStoryboardRequest made = request(2);
  made.pg13 = true;
  made.textModel = "gpt-pg13-outside-the-list";
  made.fallbackModel = "gemini-3.1-flash-image";

  generate(made);

  EXPECT_GE(rewrites, 1);
  EXPECT_TRUE(xAIBodies.empty()) << "the primary never drew";
  EXPECT_EQ(geminiBodies.size(), 1u);
  const json board = stored()["storyboards"][0];
  EXPECT_EQ(board["pg13"], true);
  EXPECT_EQ(board["model"], "gemini-3.1-flash-image");
}

TEST_F(StoryboardGeneration, APictureOfAnotherSizeIsRefusedAtExtraction) {
  NativeStoryboardRequest made = request(5);
  const auto grid = NativeStoryboardPrompt::grid(made.frames);
  try {
    NativeStoryboardGeneration::extract(test::encodedImage(".png", 1024, 1024), made.frames, grid);
    ADD_FAILURE() << "no failure";
  } catch (const NativeFailure& error) {
    EXPECT_EQ(error.message, "Image API returned an unexpected storyboard size. Expected 1536x1024; generate again to retry.");
  }
  const auto extracted = NativeStoryboardGeneration::extract(test::encodedImage(".png", 1536, 1024), made.frames, grid);
  EXPECT_EQ(extracted.crops.size(), 5u);
  EXPECT_EQ(extracted.rects.size(), 5u);
}

TEST_F(StoryboardGeneration, ASavedChapterStyleSurvivesALaterFailure) {
  storeTakes(2);
  keys = {{"xai", "xai-key"}};
  xAIStatus = 500;
  NativeStoryboardRequest made = request(2);
  made.saveChapterStyle = true;
  made.visualStyle = "Ink";

  EXPECT_NE(failure(made), "(no failure)");

  EXPECT_EQ(stored()["style"], "Ink");
  EXPECT_FALSE(stored().contains("storyboards") && !stored()["storyboards"].empty());
  EXPECT_EQ(jobs().at(0)["status"], "failed");
}

class StoryboardRuns : public StoryboardGeneration {
 protected:
  void SetUp() override {
    StoryboardGeneration::SetUp();
    keys = {{"xai", "xai-key"}};
  }
  NativeStoryboardRequest settings() {
    NativeStoryboardRequest made;
    made.approach = "direct";
    return made;
  }
  std::string chapterRun(bool overwrite = false, std::stop_token stop = {}) {
    return generateChapterStoryboards(engine(), chapter, settings(), "", true, overwrite, services, stop);
  }
  std::vector<std::vector<std::string>> boardTakes() {
    std::vector<std::vector<std::string>> boards;
    for (const json& board : stored().value("storyboards", json::array())) {
      boards.emplace_back();
      for (const json& frame : board["frames"]) boards.back().push_back(frame["shotId"]);
    }
    return boards;
  }
  std::vector<json> keyframeIDs() {
    std::vector<json> ids;
    for (const json& take : stored()["shots"]) ids.push_back(take.value("keyframeId", json()));
    return ids;
  }
};

std::vector<std::string> takeIDs(int first, int last) {
  std::vector<std::string> ids;
  for (int number = first; number <= last; ++number) ids.push_back("t" + std::to_string(number));
  return ids;
}

TEST_F(StoryboardRuns, AChapterRunDrawsBoardsOfNineAndAcceptsThemThenFindsNothingLeft) {
  storeTakes(12);

  EXPECT_EQ(chapterRun(), "12 keyframes updated and selected.");

  EXPECT_EQ(xAIBodies.size(), 2u);
  EXPECT_EQ(boardTakes(), (std::vector<std::vector<std::string>>{takeIDs(1, 9), takeIDs(10, 12)}));
  for (const json& id : keyframeIDs()) EXPECT_TRUE(id.is_string());
  EXPECT_TRUE(progressed("Generating storyboard group 2 of 2. 1 boards saved; 9 keyframes selected."));
  EXPECT_TRUE(progressed("Group 1 of 2: Extracting individual keyframes\u2026"));

  EXPECT_EQ(chapterRun(),
            "Every take already has a storyboard frame, so nothing was rendered. Turn on Redo takes that already have a "
            "storyboard to render them again.");
  EXPECT_EQ(xAIBodies.size(), 2u);
}

TEST_F(StoryboardRuns, AFailedChapterRunIsCarriedOnByRunningItAgain) {
  storeTakes(12);
  xAIFailing = 2;

  std::string failed;
  try {
    chapterRun();
  } catch (const NativeFailure& error) {
    failed = error.message;
  }
  const std::string prefix = "9 keyframes updated and selected; 1 of 2 storyboards saved. ";
  const std::string suffix =
      " Generate again to carry on from the takes still without a storyboard; finished storyboards are kept.";
  ASSERT_EQ(failed.rfind(prefix, 0), 0u) << failed;
  ASSERT_GT(failed.size(), prefix.size() + suffix.size());
  EXPECT_EQ(failed.substr(failed.size() - suffix.size()), suffix);
  const std::string cause = failed.substr(prefix.size(), failed.size() - prefix.size() - suffix.size());
  std::vector<std::string> failedJobs;
  for (const json& job : jobs()) {
    if (job["status"] == "failed") failedJobs.push_back(job["message"]);
  }
  EXPECT_EQ(failedJobs, std::vector<std::string>{cause}) << "the failed board's own description";
  EXPECT_NE(cause.find("500"), std::string::npos) << cause;
  EXPECT_EQ(boardTakes().size(), 1u) << "the finished board is kept";

  EXPECT_EQ(chapterRun(), "3 keyframes updated and selected. Skipped 9 takes that already had a storyboard frame.");
  EXPECT_EQ(xAIBodies.size(), 3u);
  EXPECT_EQ(boardTakes(), (std::vector<std::vector<std::string>>{takeIDs(1, 9), takeIDs(10, 12)}));
}

TEST_F(StoryboardRuns, RegeneratingOneTakeDrawsItsNeighboursButChangesOnlyIt) {
  json shots = json::array();
  json keyframes = json::array();
  for (int number = 1; number <= 10; ++number) {
    const std::string id = "t" + std::to_string(number);
    const std::string file = "k" + std::to_string(number) + ".png";
    picture(file);
    shots.push_back(singleTake(number, {{"keyframeId", "k" + std::to_string(number)}}));
    keyframes.push_back(test::keyframeVersion("k" + std::to_string(number), id, file, {{"aspect", "16:9"}}));
  }
  store({{"shots", shots}, {"keyframes", keyframes}, {"nativeArchiveFiles", json::array()}});
  const std::vector<json> before = keyframeIDs();

  const std::string summary =
      regenerateStoryboards(engine(), chapter, {"t5"}, true, false, settings(), "", true, services);

  EXPECT_EQ(summary, "1 storyboard generated; 1 keyframe updated and selected.");
  EXPECT_EQ(xAIBodies.size(), 1u);
  EXPECT_EQ(boardTakes(), (std::vector<std::vector<std::string>>{{"t4", "t5", "t6"}}));
  EXPECT_EQ(stored()["storyboards"][0]["acceptTakeIds"], json::array({"t5"}));
  const std::vector<json> after = keyframeIDs();
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 4) {
      EXPECT_NE(after[i], before[i]);
    } else {
      EXPECT_EQ(after[i], before[i]);
    }
  }

  const auto groups = storyboardGroups(engine(), chapter, {"t5"}, true);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].boards, 1);
  EXPECT_EQ(groups[0].neighbourIDs(), (std::vector<std::string>{"t4", "t6"}));
  EXPECT_EQ(groups[0].numbers, (std::vector<std::int64_t>{4, 5, 6}));
}

TEST_F(StoryboardRuns, ATakeRunKeepsEachTakesRatioAndNamesTheLockedTakes) {
  struct Case {
    const char* name;
    std::string aspect;
    std::vector<std::string> aspects;  // of the board's frames, in take order
  };
  const std::vector<Case> cases = {
      {"each take's own ratio", "", {"9:16", "16:9", "16:9"}},
      {"one ratio for every frame", "9:16", {"9:16", "9:16", "9:16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    picture("k1.png");
    store({{"shots",
            {singleTake(1, {{"keyframeId", "k1"}}), singleTake(2, {{"keyframeLocked", true}}), singleTake(3)}},
           {"keyframes", {test::keyframeVersion("k1", "t1", "k1.png", {{"aspect", "9:16"}})}},
           {"style", "Watercolour"},
           {"nativeArchiveFiles", json::array()}});
    NativeStoryboardRequest made = settings();
    made.visualStyle = "Ink";
    made.saveChapterStyle = true;

    EXPECT_EQ(generateTakeStoryboards(engine(), chapter, {"t3", "t1", "t2", "t3"}, true, made, c.aspect, true, services),
              "2 keyframes updated and selected. Locked takes kept: 2.");

    const json document = stored();
    const json board = document["storyboards"].back();
    std::vector<std::string> aspects;
    for (const json& frame : board["frames"]) aspects.push_back(frame["aspect"]);
    EXPECT_EQ(aspects, c.aspects);
    EXPECT_EQ(board["defaultAspect"], c.aspects.front());
    EXPECT_EQ(document["style"], "Ink");
    EXPECT_TRUE(document["shots"][1].value("keyframeId", json()).is_null()) << "a locked take keeps showing none";
    EXPECT_FALSE(document["shots"][1].contains("reviewed"));
    EXPECT_TRUE(document["shots"][2]["keyframeId"].is_string());
  }
}

TEST_F(StoryboardRuns, StopsAndRefusalsStoreNothing) {
  storeTakes(12);
  const json before = stored();
  std::stop_source cancelled;
  cancelled.request_stop();

  EXPECT_EQ(chapterRun(false, cancelled.get_token()), "Stopped after 0 of 2 storyboards; 0 keyframes selected.");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(stored(), before);

  const std::string aspectRefusal = "Choose an aspect ratio, or keep the current ratios.";
  const std::string missingChapter = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";
  const std::vector<std::pair<const char*, std::function<void()>>> badAspects = {
      {"chapter run", [&] { generateChapterStoryboards(engine(), missingChapter, settings(), "16:9 ", true, false, services); }},
      {"take run", [&] { generateTakeStoryboards(engine(), missingChapter, {"t1"}, false, settings(), "4:3", true, services); }},
      {"regeneration", [&] { regenerateStoryboards(engine(), missingChapter, {"t1"}, true, false, settings(), "16:9 ", true, services); }},
  };
  for (const auto& [name, run] : badAspects) {
    SCOPED_TRACE(name);
    std::string message;
    try {
      run();
    } catch (const NativeFailure& error) {
      message = error.message;
    }
    EXPECT_EQ(message, aspectRefusal) << "checked before the chapter is read";
  }

  json locked = stored();
  for (json& take : locked["shots"]) take["keyframeLocked"] = true;
  store(locked);
  std::string message;
  try {
    generateTakeStoryboards(engine(), chapter, takeIDs(1, 12), false, settings(), "", true, services);
  } catch (const NativeFailure& error) {
    message = error.message;
  }
  EXPECT_EQ(message, "All selected keyframes are locked. Unlock a take before updating it.");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(jobs().empty());
}

}  // namespace
