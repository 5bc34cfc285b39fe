#include "VellumbrightCore/StagePlan/StageTestImage.hpp"

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/TaskContext.hpp"
#include "StageLibrary.hpp"
#include "StageModelServer.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/Images.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"
#include "VellumbrightCore/Billing/NativeModelPrices.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/StagePlan/StageArtDirector.hpp"

using namespace vb;
using nlohmann::json;

namespace {

const std::string imageModel = "gpt-image-1-mini";

// The OpenAI image service and the PG-13 rewrite's chat model on loopback, and the art director
// on the stage model server. Image replies come from a queue.
class StageTestImageTest : public test::StagePlanFixture {
 protected:
  void SetUp() override {
    NativeModelPrices::store(std::nullopt);
    images.server().Post(R"(/v1/images/(edits|generations))", [this](const httplib::Request& request,
                                                                      httplib::Response& response) {
      std::lock_guard hold(mutex);
      // A multipart edit arrives as form parts, not as a body.
      std::string seen = request.body;
      if (request.is_multipart_form_data()) {
        seen += "size=" + request.get_file_value("size").content + "\nprompt=" + request.get_file_value("prompt").content;
      }
      imageBodies.push_back(seen);
      if (imageReplies.empty()) {
        response.status = 599;
        return;
      }
      const auto [status, body] = imageReplies.front();
      imageReplies.erase(imageReplies.begin());
      response.status = status;
      response.set_content(body, "application/json");
    });
    images.server().Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard hold(mutex);
      ++rewrites;
      const std::string text = rewrites % 2 == 1 ? "Looks fine." : "A calm scene.";
      response.set_content(json{{"choices", json::array({{{"message", {{"content", text}}}}})}}.dump(),
                           "application/json");
    });
    images.start();
    store(json::array({test::stageTakeObject("t1", 7, {"Alice"}), test::stageTakeObject("t2", 8, {"Alice"}),
                       test::stageTakeObject("t3", 9, {"Alice"})}),
          test::openAI);
    still = library.dir.path() / "still.png";
    std::ofstream(still, std::ios::binary) << test::encodedImage(".png", 32, 18);
  }
  void TearDown() override {
    images.stop();
    NativeModelPrices::store(std::nullopt);
  }

  std::string picture(int width = 1536, int height = 1024) {
    served = test::encodedImage(".png", width, height);
    return json{{"data", json::array({{{"b64_json", platform::Crypto::base64Encode(served)}}})}}.dump();
  }

  StageTestImageRequest request() {
    StageTestImageRequest made;
    made.chapterID = test::chapterA;
    made.takeID = "t1";
    made.model = imageModel;
    made.quality = "low";
    made.notes = "Warm light.";
    made.textModel = "gpt-pg13-outside-the-list";
    made.still = still;
    made.legend = std::map<std::string, std::string>{{"Alice", "#C4583A"}};
    return made;
  }

  // Every call records the metering context it runs under.
  StageTestImageCalls calls() {
    StageTestImageCalls made;
    made.credentials = [](const std::string&) -> std::optional<std::string> { return "key"; };
    made.send = [this](const platform::HttpRequest& request) {
      {
        std::lock_guard hold(mutex);
        contexts.push_back(TaskContext::get<NativeMeterContext>());
      }
      const platform::HttpResponse response = platform::Http::send(request);
      if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
      return response.body;
    };
    made.scriptSend = [this, plain = models.plainSend()](const platform::HttpRequest& request) {
      {
        std::lock_guard hold(mutex);
        contexts.push_back(TaskContext::get<NativeMeterContext>());
      }
      return plain(request);
    };
    made.progress = [this](const std::string& line) {
      std::lock_guard hold(mutex);
      progress.push_back(line);
    };
    made.image.request.endpoints.openAI = images.base();
    made.pg13.endpoints.openAI = images.base();
    return made;
  }

  bool reported(const std::string& line) const {
    return std::find(progress.begin(), progress.end(), line) != progress.end();
  }

  test::LoopbackHttpServer images;
  std::vector<std::pair<int, std::string>> imageReplies;
  std::vector<std::string> imageBodies;
  std::vector<NativeMeterContext> contexts;
  int rewrites = 0;
  std::string served;
  std::filesystem::path still;
};

TEST_F(StageTestImageTest, MissingKeysFailBeforeTheChapterIsRead) {
  const std::string label = NativeImageModel::named(imageModel)->label;
  const std::string missing = NativeProviderKey::missingMessage("openai", "Test images with " + label);
  const std::vector<NativePG13::Credentials> lookups = {
      [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("keyring locked"); },
      [](const std::string&) -> std::optional<std::string> { return ""; },
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
  for (const auto& lookup : lookups) {
    StageTestImageRequest made = request();
    made.chapterID = "no-such-chapter";
    StageTestImageCalls with = calls();
    with.credentials = lookup;
    EXPECT_EQ(test::failureMessage([&] { stageTestImage(*library.engine, made, with); }), missing);
  }
  StageTestImageRequest dezeZeriv = request();
  dezeZeriv.model = "dezezeriv/nano-banana";
  StageTestImageCalls none = calls();
  none.credentials = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  const std::string feature = "Test images with " + NativeImageModel::named(dezeZeriv.model)->label;
  EXPECT_EQ(test::failureMessage([&] { stageTestImage(*library.engine, dezeZeriv, none); }),
            NativeDezeZeriv::missingMessage(feature));
  EXPECT_TRUE(imageBodies.empty());
}

TEST_F(StageTestImageTest, BadTakesStillsAndReferencesAreRefused) {
  StageTestImageRequest unknown = request();
  unknown.takeID = "t404";
  EXPECT_EQ(test::failureMessage([&] { stageTestImage(*library.engine, unknown, calls()); }), "Take not found.");

  const auto text = library.dir.path() / "still.txt";
  std::ofstream(text) << "not a picture";
  StageTestImageRequest notImage = request();
  notImage.still = text;
  EXPECT_EQ(test::failureMessage([&] { stageTestImage(*library.engine, notImage, calls()); }),
            "The Stage still could not be read.");

  // A style picture whose media file is no picture.
  const auto folder = keyframeFiles::mediaFolder(*library.engine, test::chapterA);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "moody.png") << "not a picture";
  json chapter = load(*library.engine, test::chapterA).project;
  chapter["references"] = json::array({{{"kind", "style"}, {"id", "s1"}, {"name", "Moody"}, {"file", "moody.png"}}});
  save(*library.engine, chapter, library.head(test::chapterA)["revision"].get<std::int64_t>());
  EXPECT_EQ(test::failureMessage([&] { stageTestImage(*library.engine, request(), calls()); }),
            "Reference images must be valid PNG, JPEG or WebP files.");
  EXPECT_TRUE(imageBodies.empty());
}

TEST_F(StageTestImageTest, ArtDirectorGetsAllNotesAndTheRequestTheFirstFourThousand) {
  imageReplies = {{200, picture(1024, 1536)}};
  models.answer({{"prompt", "Paint Alice."}});
  StageTestImageRequest made = request();
  made.notes = std::string(5000, 'n');
  made.writePrompt = true;
  made.portrait = true;
  const StageTestImage result = stageTestImage(*library.engine, made, calls());

  EXPECT_EQ(result.png, served);
  EXPECT_EQ(result.prompt, "Paint Alice.\n" + std::string(StageArtDirector::closingLine));
  EXPECT_FALSE(result.safetyRetry);
  const auto asked = models.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].input["authorNotes"], std::string(5000, 'n'));
  EXPECT_EQ(asked[0].input["frame"], "9:16 portrait");
  EXPECT_EQ(asked[0].input["colourKey"], json::parse(R"([{"figureColour":"#C4583A","is":"Alice"}])"));
  EXPECT_TRUE(reported("Writing the image prompt from the 3D render\u2026"));
  ASSERT_EQ(imageBodies.size(), 1u);
  EXPECT_NE(imageBodies[0].find("1024x1536"), std::string::npos);
  EXPECT_TRUE(reported("Rendering a test keyframe for take 7 with " + NativeImageModel::named(imageModel)->label +
                       "\u2026"));

  // The planned prompt, with the notes cut for the request.
  imageReplies = {{200, picture()}};
  made.writePrompt = false;
  made.portrait = false;
  const StageTestImage planned = stageTestImage(*library.engine, made, calls());
  EXPECT_NE(planned.prompt.find(std::string(4000, 'n')), std::string::npos);
  EXPECT_EQ(planned.prompt.find(std::string(4001, 'n')), std::string::npos);
  EXPECT_EQ(models.asked().size(), 1u);
}

TEST_F(StageTestImageTest, WithoutAStillNoPromptIsWritten) {
  imageReplies = {{200, picture()}};
  StageTestImageRequest made = request();
  made.still.reset();
  made.writePrompt = true;
  made.takeID = "t3";
  const StageTestImage result = stageTestImage(*library.engine, made, calls());
  EXPECT_EQ(result.png, served);
  EXPECT_TRUE(models.asked().empty());
  EXPECT_FALSE(reported("Writing the image prompt from the 3D render\u2026"));
  EXPECT_TRUE(reported("Rendering a test keyframe for take 9 with " + NativeImageModel::named(imageModel)->label +
                       "\u2026"));
}

TEST_F(StageTestImageTest, TakeWithoutAWholeNumberIsTakeZero) {
  // Saving refuses such a take, so the stored text is edited as another program may have left it.
  for (const std::string number : {"9.5", "\"9\""}) {
    SCOPED_TRACE(number);
    store(json::array({test::stageTakeObject("t3", 9, {"Alice"})}), test::openAI);
    test::rewriteStoredChapter(library.dir.path(), test::chapterA, "\"number\":9,", "\"number\":" + number + ",");
    ASSERT_FALSE(load(*library.engine, test::chapterA).project["shots"][0]["number"].is_number_integer());
    imageReplies = {{200, picture()}};
    progress.clear();
    StageTestImageRequest made = request();
    made.still.reset();
    made.takeID = "t3";
    EXPECT_EQ(stageTestImage(*library.engine, made, calls()).png, served);
    EXPECT_TRUE(reported("Rendering a test keyframe for take 0 with " + NativeImageModel::named(imageModel)->label +
                         "\u2026"));
  }
}

TEST_F(StageTestImageTest, OneSafetyRetryAfterARefusal) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> replies;
    bool pg13;
    std::optional<std::string> reason;  // none: the render fails
    std::size_t imageRequests;
    int rewriteCalls;
  };
  const std::string refusal = R"({"error":{"code":"content_policy_violation","message":"Not allowed."}})";
  const std::string plain400 = R"({"error":{"code":"bad_size","message":"Size is odd."}})";
  const std::vector<Case> cases = {
      {"safety", {{400, refusal}, {200, picture()}}, false, "safety", 2, 2},
      {"http 400", {{400, plain400}, {200, picture()}}, false, "http_400", 2, 2},
      {"http 500", {{500, R"({"error":{"message":"down"}})"}}, false, std::nullopt, 1, 0},
      {"pg13 first", {{400, refusal}}, true, std::nullopt, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imageReplies = c.replies;
    imageBodies.clear();
    contexts.clear();
    progress.clear();
    rewrites = 0;
    StageTestImageRequest made = request();
    made.pg13 = c.pg13;
    if (c.reason) {
      const StageTestImage result = stageTestImage(*library.engine, made, calls());
      EXPECT_EQ(result.png, served);
      ASSERT_TRUE(result.safetyRetry);
      EXPECT_EQ((*result.safetyRetry)["reason"], *c.reason);
      EXPECT_TRUE(reported("PG-13 prompt ready; rendering keyframe\u2026"));
    } else {
      EXPECT_THROW(stageTestImage(*library.engine, made, calls()), std::exception);
      EXPECT_FALSE(reported("PG-13 prompt ready; rendering keyframe\u2026"));
    }
    EXPECT_EQ(imageBodies.size(), c.imageRequests);
    // The rewrite is two chat steps.
    EXPECT_EQ(rewrites, c.rewriteCalls);
    ASSERT_FALSE(contexts.empty());
    for (const NativeMeterContext& context : contexts) {
      EXPECT_EQ(context.chapterID, std::optional<std::string>(test::chapterA));
      EXPECT_EQ(context.takeID, std::optional<std::string>("t1"));
    }
  }
}

TEST_F(StageTestImageTest, EstimatesAddTheArtDirectorsPasses) {
  const NativeCostEstimate images = estimateImages(*library.engine, test::chapterA, "Test keyframe", 1, imageModel, "low");
  const NativeCostLine one = estimateWriting(*library.engine, test::chapterA, "", std::vector<std::string>{"t1"},
                                             NativeCostStep::writing, std::nullopt)
                                 .lines.at(0);
  const auto rates = NativePrices::textRates(test::openAI, library.clock);
  ASSERT_TRUE(rates);
  const double p = rates->first * 800 / 1'000'000.0;

  const NativeCostEstimate bare = estimateStageTestImage(*library.engine, test::chapterA, "t1", imageModel, "low", false);
  EXPECT_EQ(bare, images);
  const NativeCostEstimate test = estimateStageTestImage(*library.engine, test::chapterA, "t1", imageModel, "low", true);
  EXPECT_EQ(test.title, "Test keyframe");
  ASSERT_EQ(test.lines.size(), images.lines.size() + 1);
  const NativeCostLine& added = test.lines.back();
  EXPECT_EQ(added.detail, "Prompt from the 3D render · " + one.detail);
  EXPECT_EQ(added.provider, one.provider);
  EXPECT_NEAR(added.lowUSD, one.lowUSD + 0.8 * p, 1e-12);
  EXPECT_NEAR(added.highUSD, one.highUSD + 1.5 * p, 1e-12);

  const NativeCostLine three = estimateWriting(*library.engine, test::chapterA, "",
                                               std::vector<std::string>{"t1", "t2", "t3"}, NativeCostStep::writing,
                                               std::nullopt)
                                   .lines.at(0);
  const NativeCostEstimate batch =
      estimateStageKeyframes(*library.engine, test::chapterA, {"t1", "t2", "t3"}, imageModel, "low");
  EXPECT_EQ(batch.title, "Keyframes from 3D scenes for 3 takes");
  const NativeCostLine& prompts = batch.lines.back();
  EXPECT_EQ(prompts.detail, "Prompts from the 3D scenes · " + three.detail);
  EXPECT_NEAR(prompts.lowUSD, three.lowUSD + 3 * 0.8 * p, 1e-12);
  EXPECT_NEAR(prompts.highUSD, 1.3 * three.highUSD + 3 * 1.5 * p, 1e-12);
  EXPECT_EQ(estimateStageKeyframes(*library.engine, test::chapterA, {"t1"}, imageModel, "low").title,
            "Keyframes from 3D scenes for 1 take");
}

TEST_F(StageTestImageTest, WithoutAPriceOnlyTheWritingBoundsRemain) {
  store(json::array({test::stageTakeObject("t1", 7, {"Alice"})}), "gpt-unpriced-model");
  const NativeCostLine one = estimateWriting(*library.engine, test::chapterA, "", std::vector<std::string>{"t1"},
                                             NativeCostStep::writing, std::nullopt)
                                 .lines.at(0);
  const NativeCostEstimate test = estimateStageTestImage(*library.engine, test::chapterA, "t1", imageModel, "low", true);
  EXPECT_EQ(test.lines.back().lowUSD, one.lowUSD);
  EXPECT_EQ(test.lines.back().highUSD, one.highUSD);
  const NativeCostEstimate batch = estimateStageKeyframes(*library.engine, test::chapterA, {"t1"}, imageModel, "low");
  EXPECT_EQ(batch.lines.back().lowUSD, one.lowUSD);
  EXPECT_NEAR(batch.lines.back().highUSD, 1.3 * one.highUSD, 1e-15);
}

}  // namespace
