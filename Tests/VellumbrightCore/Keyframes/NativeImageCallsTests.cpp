#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "Platform/Image.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/Images.hpp"
#include "TestSupport/ClosingServer.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Keyframes/NativeImageCalls.hpp"
#include "VellumbrightCore/Keyframes/NativeImageJobs.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

using namespace vb;
using nlohmann::json;

namespace {

// One exchange over libcurl; an error status is the provider's answer.
std::string providerSend(const platform::HttpRequest& request) {
  const platform::HttpResponse response = platform::Http::send(request);
  if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
  return response.body;
}

std::string openAIReply(const std::string& image) {
  return json{{"data", json::array({{{"b64_json", platform::Crypto::base64Encode(image)}}})}}.dump();
}

const NativeImageModel& modelNamed(const std::string& id) {
  static std::vector<NativeImageModel> all = NativeImageModel::all();
  for (const auto& model : all)
    if (model.id == id) return model;
  throw std::runtime_error("no model " + id);
}

TEST(NormalizedPNG, FitsEveryPictureToTheCanvas) {
  const NativeKeyframes::Canvas canvas{1536, 1024};
  const std::string exact = test::encodedImage(".png", 1536, 1024);
  EXPECT_EQ(NativeKeyframes::normalizedPNG(exact, canvas), exact) << "a PNG of the canvas size comes back unchanged";

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> refitted = {
      {"a square PNG is stretched, not cropped", test::encodedImage(".png", 1024, 1024)},
      {"a JPEG of the canvas size becomes a PNG", test::encodedImage(".jpg", 1536, 1024)},
      {"a WebP picture", test::encodedImage(".webp", 300, 200)},
  };
  for (const auto& c : refitted) {
    SCOPED_TRACE(c.name);
    const std::string png = NativeKeyframes::normalizedPNG(c.bytes, canvas);
    const auto header = platform::Image::header(png);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->format, "png");
    EXPECT_EQ(header->width, 1536);
    EXPECT_EQ(header->height, 1024);
  }
}

TEST(NormalizedPNG, StretchesWithoutCropping) {
  // Left half black, right half white: stretched, the edge stays in the middle.
  if (VIPS_INIT("vellumbright-tests") != 0) FAIL();
  vips::VImage left = vips::VImage::black(512, 512, vips::VImage::option()->set("bands", 3));
  vips::VImage picture = left.join(left + 255, VIPS_DIRECTION_HORIZONTAL).cast(VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  size_t size = 0;
  picture.write_to_buffer(".png", &buffer, &size);
  const std::string square(static_cast<const char*>(buffer), size);
  g_free(buffer);

  const std::string png = NativeKeyframes::normalizedPNG(square, {1536, 1024});
  vips::VImage out = vips::VImage::new_from_buffer(png.data(), png.size(), "");
  EXPECT_LT(out.getpoint(700, 512)[0], 20) << "left of the middle";
  EXPECT_GT(out.getpoint(836, 512)[0], 235) << "right of the middle";
  EXPECT_EQ(out.bands(), 4) << "RGBA";
}

TEST(NormalizedPNG, RefusesWhatItCannotRead) {
  const auto declared = platform::Image::header(test::declaredPNG(20000, 20000));
  ASSERT_TRUE(declared) << "the header itself reads";
  EXPECT_EQ(declared->width, 20000);

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a header declaring 20000 x 20000 pixels, refused before decoding", test::declaredPNG(20000, 20000)},
      {"text", "not an image"},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      NativeKeyframes::normalizedPNG(c.bytes, {1536, 1024});
      ADD_FAILURE() << "no failure";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, "Provider returned unsupported image data.");
    }
  }
}

class ImageCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server().Post(R"(/v1/images/(edits|generations))", [this](const httplib::Request& request, httplib::Response& response) {
      ++posts;
      paths.push_back(request.path);
      std::string files;
      for (const auto& [name, file] : request.files) files += name + "=" + file.filename + ";";
      bodies.push_back(request.body + files);
      reply(request, response);
    });
    server.start();
    options.request.endpoints.openAI = server.base();
    options.request.endpoints.xAI = server.base();
    job = NativeImageJobs::createKeyframeJob(*library.engine, test::chapterA, {{"id", "t1"}, {"number", 3}},
                                             NativeKeyframeSlot::start, "gpt-image-2.5-flare");
    run.jobID = job;
    run.takeNumber = 3;
    run.prompt = "A harbour at dawn.";
    run.canvas = {1536, 1024};
  }
  void TearDown() override { server.stop(); }

  json jobDocument() { return library.rows("native_render_jobs", {{"_id", job}}).front(); }
  NativeKeyframes::ImageResult render(const std::string& model, const std::optional<std::string>& key = "sk") {
    return renderKeyframeImage(*library.engine, run, modelNamed(model), "high", key, providerSend,
                               [this](const std::string& text) { progress.push_back(text); }, options);
  }

  test::ChapterLibrary library;
  test::LoopbackHttpServer server;
  std::function<void(const httplib::Request&, httplib::Response&)> reply;
  std::atomic<int> posts{0};
  std::vector<std::string> paths;
  std::vector<std::string> bodies;
  std::vector<std::string> progress;
  NativeImageCalls::Options options;
  std::string job;
  NativeKeyframeRun run;
};

TEST_F(ImageCalls, SendsOneEditWithTheReferencesAndReturnsTheServedPicture) {
  const std::string served = test::encodedImage(".png", 1536, 1024);
  reply = [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(openAIReply(served), "application/json");
  };
  run.references = {{"character", "Anna", "r1", "anna.png", test::encodedImage(".png", 16, 16), "image/png", ""}};
  const auto result = render("gpt-image-2.5-flare");

  EXPECT_EQ(posts, 1);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], "/v1/images/edits");
  EXPECT_NE(bodies[0].find("image[]=reference-1.png;"), std::string::npos) << bodies[0].substr(0, 300);
  EXPECT_EQ(result.png, served) << "a PNG of the canvas size is kept byte for byte";
  ASSERT_EQ(result.submitted.size(), 1u);
  EXPECT_EQ(result.submitted[0].name, "Anna");
  EXPECT_FALSE(run.uncertain);
  EXPECT_EQ(progress, (std::vector<std::string>{"Rendering an opening keyframe for take 3 with " +
                                                modelNamed("gpt-image-2.5-flare").label + "\u2026"}));
  const json stored = jobDocument();
  EXPECT_EQ(stored["status"], "submitting");
  EXPECT_EQ(stored["message"], "Submitted to OpenAI. Do not duplicate while the outcome is unknown.");
  EXPECT_EQ(stored["model"], "gpt-image-2.5-flare");
  EXPECT_EQ(stored["prompt"], result.prompt);
}

TEST_F(ImageCalls, UncertainFollowsWhatCameBack) {
  struct Case {
    const char* name;
    std::function<void(const httplib::Request&, httplib::Response&)> reply;
    bool uncertain;
    std::string message;  // empty: a NativeProviderError
  };
  const std::vector<Case> cases = {
      {"the provider refused with 400",
       [](const httplib::Request&, httplib::Response& response) {
         response.status = 400;
         response.set_content(R"({"error":{"code":"moderation_blocked","message":"Blocked."}})", "application/json");
       },
       false, ""},
      {"a reply that is not JSON",
       [](const httplib::Request&, httplib::Response& response) { response.set_content("<html>", "text/html"); }, false,
       "Provider returned no usable image data."},
      {"a reply whose image cannot be read",
       [](const httplib::Request&, httplib::Response& response) {
         response.set_content(openAIReply("not a picture"), "application/json");
       },
       false, "Provider returned unsupported image data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    run.uncertain = false;
    const int before = posts;
    bool providerError = false;
    std::string message;
    try {
      render("gpt-image-2.5-flare");
      ADD_FAILURE() << "no failure";
    } catch (const NativeProviderError& error) {
      providerError = true;
      EXPECT_EQ(error.status, 400);
    } catch (const NativeFailure& failure) {
      message = failure.message;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(posts - before, 1) << "sent once";
    EXPECT_EQ(run.uncertain, c.uncertain);
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    if (c.message.empty() && !c.uncertain) {
      EXPECT_TRUE(providerError);
    }
  }
}

TEST_F(ImageCalls, AConnectionLostAfterTheRequestLeavesTheOutcomeUnknown) {
  test::ClosingServer closing;
  options.request.endpoints.openAI = closing.base();
  EXPECT_ANY_THROW(render("gpt-image-2.5-flare"));
  EXPECT_TRUE(run.uncertain);
  EXPECT_EQ(closing.requests(), 1) << "the whole request arrived once";
}

TEST_F(ImageCalls, WithoutAKeyNothingHappens) {
  struct Case {
    const char* model;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"grok-imagine-image-2.0", "Rendering with " + modelNamed("grok-imagine-image-2.0").label},
      {"gpt-image-1-mini", "Rendering with " + modelNamed("gpt-image-1-mini").label},
  };
  const json before = jobDocument();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    try {
      render(c.model, std::nullopt);
      ADD_FAILURE() << "no failure";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message.rfind(c.start, 0), 0u) << failure.message;
    }
  }
  EXPECT_EQ(posts, 0);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(jobDocument(), before);
}

TEST_F(ImageCalls, ARenderLabelNamesWhatIsRendered) {
  run.renderLabel = "the object sheet of Lamp";
  EXPECT_EQ(NativeImageCalls::progressText(run, modelNamed("gemini-3.1-flash-image")),
            "Rendering the object sheet of Lamp with " + modelNamed("gemini-3.1-flash-image").label + "\u2026");
}

// DezeZeriv through a stand-in client: which step failed decides whether it may have charged.
TEST_F(ImageCalls, DezeZerivUncertainAfterThePaidConfirmationOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> tools;  // the tool calls the stand-in makes, in order
    std::string failAt;              // the tool whose exchange is lost; empty: none
    std::string throwAfter;          // a failure the client raises after its calls; empty: none
    bool uncertain;
  };
  const std::vector<Case> cases = {
      {"lost on preview_generation", {"preview_generation", "confirm_generation"}, "preview_generation", "", false},
      {"lost on confirm_generation", {"preview_generation", "confirm_generation"}, "confirm_generation", "", true},
      {"a refusal after the confirmation", {"preview_generation", "confirm_generation"}, "", "Refused.", true},
      {"still rendering after the wait", {"preview_generation"}, "",
       "DezeZeriv is still rendering the image after 10 minutes (generation g1).", true},
      {"a finished image", {"preview_generation", "confirm_generation"}, "", "", false},
  };
  const NativeImageModel model = NativeImageModel::dezeZeriv().front();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.dezeZeriv.accessToken = [](const std::optional<std::string>& stored, const std::string&,
                                       const NativeDezeZerivImageClient::Fetch&) { return "token-" + stored.value(); };
    options.dezeZeriv.image = [&](const std::string&, const std::string&, const std::string& prompt,
                                  const std::vector<NativeKeyframes::Reference>& refs, std::int64_t, std::int64_t,
                                  const std::string& token, const NativeDezeZerivImageClient::Fetch& fetch,
                                  const NativeDezeZerivImageClient::Progress&, double) {
      EXPECT_EQ(token, "token-signin");
      for (const auto& tool : c.tools) {
        platform::HttpRequest request;
        request.method = "POST";
        request.body = json{{"tool", tool}}.dump();
        fetch(request);
      }
      if (!c.throwAfter.empty()) throw NativeFailure(c.throwAfter);
      return NativeDezeZerivImage{test::encodedImage(".png", 4, 4), prompt + " (sent)", refs};
    };
    options.dezeZeriv.filled = [](const std::string&, std::int64_t width, std::int64_t height) {
      return test::encodedImage(".png", static_cast<int>(width), static_cast<int>(height));
    };
    const NativeImageCalls::Send send = [&](const platform::HttpRequest& request) -> std::string {
      if (!c.failAt.empty() && request.body.find(c.failAt) != std::string::npos) throw std::runtime_error("lost");
      return "{}";
    };
    run.uncertain = false;
    try {
      const auto result = renderKeyframeImage(*library.engine, run, model, "high", "signin", send, {}, options);
      EXPECT_TRUE(c.failAt.empty() && c.throwAfter.empty());
      EXPECT_EQ(result.prompt, run.prompt + " (sent)");
    } catch (const std::exception&) {
      EXPECT_FALSE(c.failAt.empty() && c.throwAfter.empty());
    }
    EXPECT_EQ(run.uncertain, c.uncertain);
  }
  EXPECT_EQ(jobDocument()["message"], "Submitted to DezeZeriv. Do not duplicate while the outcome is unknown.");
}

TEST_F(ImageCalls, DezeZerivProviderAnswersReachTheClientAsBodies) {
  const NativeImageModel model = NativeImageModel::dezeZeriv().front();
  std::pair<std::string, long> seen;
  options.dezeZeriv.accessToken = [&](const std::optional<std::string>&, const std::string&,
                                      const NativeDezeZerivImageClient::Fetch& fetch) {
    seen = fetch(platform::HttpRequest{});
    return std::string("t");
  };
  const NativeImageCalls::Send send = [](const platform::HttpRequest&) -> std::string {
    throw NativeProviderError(401, std::string("expired"), std::nullopt);
  };
  EXPECT_THROW(renderKeyframeImage(*library.engine, run, model, "high", "s", send, {}, options), NativeFailure)
      << "every exchange of the standard client is refused";
  EXPECT_EQ(seen.second, 401);
  EXPECT_EQ(seen.first, R"({"error":{"code":"expired","message":""}})");
}

}  // namespace
