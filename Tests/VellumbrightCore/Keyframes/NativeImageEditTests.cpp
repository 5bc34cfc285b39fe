#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KeyframeLibrary.hpp"
#include "Platform/Crypto.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Keyframes/NativeImageEdit.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"

using namespace vb;
using nlohmann::json;
using test::version;
namespace Bitmaps = platform::Bitmaps;
using Image = NativeImageEdit::Image;

namespace {

std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const NativeFailure& failure) {
    return failure.message;
  }
  return "(no failure)";
}

// A keyframe whose every pixel tells where it is: red x mod 256, green y mod 256, blue 100.
Image gradient(int width, int height) {
  Image image{width, height, 4, std::string(static_cast<std::size_t>(width) * height * 4, '\0')};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      char* pixel = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      pixel[0] = static_cast<char>(x % 256);
      pixel[1] = static_cast<char>(y % 256);
      pixel[2] = 100;
      pixel[3] = static_cast<char>(255);
    }
  }
  return image;
}

// A black mask with the pixels for which `painted` holds set to `value`.
Image maskWhere(int width, int height, const std::function<bool(int, int)>& painted, char value = static_cast<char>(255)) {
  Image mask{width, height, 1, std::string(static_cast<std::size_t>(width) * height, '\0')};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (painted(x, y)) mask.pixels[static_cast<std::size_t>(y) * width + x] = value;
    }
  }
  return mask;
}

std::vector<std::string> filenames(const std::string& body) {
  std::vector<std::string> names;
  for (std::size_t at = body.find("filename=\""); at != std::string::npos; at = body.find("filename=\"", at + 1)) {
    const std::size_t start = at + 10;
    names.push_back(body.substr(start, body.find('"', start) - start));
  }
  return names;
}

std::string field(const std::string& body, const std::string& name) {
  const std::string marker = "name=\"" + name + "\"\r\n\r\n";
  const auto at = body.find(marker);
  if (at == std::string::npos) return "(absent)";
  const auto start = at + marker.size();
  return body.substr(start, body.find("\r\n", start) - start);
}

const NativeImageModel& modelNamed(const std::string& id) {
  for (const auto& model : NativeImageEdit::models()) {
    if (model.id == id) return model;
  }
  throw std::runtime_error("no such edit model");
}

TEST(ImageEditRequest, OffersTheOpenAIAndGeminiModels) {
  std::vector<std::string> ids;
  for (const auto& model : NativeImageEdit::models()) ids.push_back(model.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gpt-image-2.5-flare", "gpt-image-2.5-sunburst", "gpt-image-1-mini",
                                           "gemini-3.1-flash-image", "gemini-3.1-flash-lite-image"}));
}

TEST(ImageEditRequest, SizesAndAspectRatiosFollowTheKeyframe) {
  struct Case {
    int width;
    int height;
    std::string size;
    std::string aspect;
  };
  const std::vector<Case> cases = {
      {1536, 1024, "1536x1024", "3:2"}, {1920, 1080, "auto", "16:9"}, {1080, 1920, "auto", "9:16"},
      {1024, 1024, "1024x1024", "1:1"}, {1024, 1536, "1024x1536", "2:3"},
  };
  const Image mask = maskWhere(4, 4, [](int, int) { return true; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size + " " + c.aspect);
    const Image keyframe = Bitmaps::solid(c.width, c.height, {10, 20, 30, 255});
    const auto request = NativeImageEdit::request(modelNamed("gpt-image-1-mini"), "weird", keyframe, mask, "", "sk", {});
    EXPECT_EQ(field(request.body, "size"), c.size);
    EXPECT_EQ(field(request.body, "quality"), "weird");
    EXPECT_EQ(NativeImageEdit::geminiAspect(c.width, c.height), c.aspect);
  }
  EXPECT_EQ(NativeImageEdit::geminiAspect(0, 1080), "1:1");
}

TEST(ImageEditRequest, PromptsNumberReferencesAfterTheProvidersOwnImages) {
  const std::vector<NativeImageEditReference> two = {{"Anna", "character", "A"}, {"Lamp", "object", "L"}};
  const std::string gemini = NativeImageEdit::prompt("gemini", "a red boat", two);
  EXPECT_NE(gemini.find("Image 3 is the character reference for Anna."), std::string::npos);
  EXPECT_NE(gemini.find("Image 4 is the object reference for Lamp."), std::string::npos);
  const std::string openAI = NativeImageEdit::prompt("openai", "a red boat", two);
  EXPECT_NE(openAI.find("Image 2 is the character reference for Anna."), std::string::npos);
  EXPECT_NE(openAI.find("Image 3 is the object reference for Lamp."), std::string::npos);
  EXPECT_NE(openAI.find("Replace what is inside the area with: a red boat. Match"), std::string::npos);

  const std::string blank = NativeImageEdit::prompt("openai", " \n\t ", {});
  EXPECT_EQ(blank,
            "Image 1 is the film keyframe to edit. Edit Image 1 only inside the masked area. Remove everything inside "
            "the area and fill it with what would naturally be behind it: continue the surrounding background, "
            "surfaces, lighting, shadows, perspective, texture and film grain so the removal is invisible.  Keep "
            "everything outside the area exactly as it is, with the same framing and composition. Do not add text, "
            "borders or anything magenta. Return the complete edited image.");
}

TEST(ImageEditRequest, OpenAIPartsRunKeyframeReferencesThenMask) {
  const Image keyframe = Bitmaps::solid(64, 32, {0, 255, 0, 255});
  const Image mask = maskWhere(64, 32, [](int x, int) { return x < 10; });
  const std::vector<NativeImageEditReference> refs = {{"Anna", "character", Bitmaps::png(keyframe)},
                                                      {"Lamp", "object", Bitmaps::png(keyframe)}};
  NativeImageEdit::RequestOptions options;
  options.endpoints.openAI = "http://127.0.0.1:9/";
  options.uuid = [] { return std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); };
  const auto request = NativeImageEdit::request(modelNamed("gpt-image-1-mini"), "low", keyframe, mask, "x", "sk-1", refs, options);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:9/v1/images/edits");
  EXPECT_EQ(request.timeout, 60);
  EXPECT_EQ(filenames(request.body), (std::vector<std::string>{"keyframe.png", "reference-1.png", "reference-2.png", "mask.png"}));
  const platform::HttpResponse shape{0, request.headers, "", ""};
  EXPECT_EQ(shape.header("Content-Type"), "multipart/form-data; boundary=vellumbright-E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(shape.header("Authorization"), "Bearer sk-1");
  const std::string end = "\r\n--vellumbright-E621E1F8-C36C-495A-93FC-0C247A3E6E5F--\r\n";
  EXPECT_EQ(request.body.substr(request.body.size() - end.size()), end);
}

TEST(ImageEditRequest, GeminiImageSizes) {
  struct Case {
    const char* model;
    const char* quality;
    const char* size;
  };
  const std::vector<Case> cases = {{"gemini-3.1-flash-lite-image", "high", "1K"},
                                   {"gemini-3.1-flash-image", "", "2K"},
                                   {"gemini-3.1-flash-image", "low", "1K"},
                                   {"gemini-3.1-flash-image", "medium", "2K"},
                                   {"gemini-3.1-flash-image", "high", "4K"}};
  const Image keyframe = Bitmaps::solid(16, 9, {0, 255, 0, 255});
  const Image mask = maskWhere(16, 9, [](int x, int) { return x < 4; });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.quality);
    const auto request = NativeImageEdit::request(modelNamed(c.model), c.quality, keyframe, mask, "", "g-key", {});
    const json body = json::parse(request.body);
    EXPECT_EQ(body["generationConfig"]["imageConfig"]["imageSize"], c.size);
    EXPECT_EQ(body["generationConfig"]["imageConfig"]["aspectRatio"], "16:9");
    EXPECT_EQ(body["contents"][0]["parts"].size(), 3u);
  }
}

TEST(ImageEditRequest, AHalfSizeMaskCoversTheSameShareOfTheMagentaCopyAndTheHole) {
  const Image keyframe = Bitmaps::solid(200, 100, {0, 255, 0, 255});
  const Image mask = maskWhere(100, 50, [](int x, int) { return x < 25; });  // a quarter of the width
  const Image marked = NativeImageEdit::marked(keyframe, mask);
  const Image hole = NativeImageEdit::openAIMask(mask, 200, 100);
  ASSERT_EQ(marked.width, 200);
  ASSERT_EQ(hole.height, 100);
  int magenta = 0;
  int clear = 0;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      if (marked.at(x, y, 0) > 127 && marked.at(x, y, 1) < 128 && marked.at(x, y, 2) > 127) ++magenta;
      if (hole.at(x, y, 3) < 128) ++clear;
      EXPECT_EQ(hole.at(x, y, 0), 0);
    }
  }
  EXPECT_NEAR(magenta / 20000.0, 0.25, 0.01);
  EXPECT_NEAR(clear / 20000.0, 0.25, 0.01);
  EXPECT_EQ(marked.at(10, 50, 0), 255);
  EXPECT_EQ(marked.at(10, 50, 1), 0);
  EXPECT_EQ(hole.at(10, 50, 3), 0);
  EXPECT_EQ(hole.at(150, 50, 3), 255);
}

// A PNG header that declares `side` x `side` pixels, with a token of pixel data.
std::string hugePNG(std::uint32_t side) {
  auto crc = [](const std::string& data) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char byte : data) {
      c ^= byte;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be(static_cast<std::uint32_t>(data.size())) + type + data + be(crc(type + data));
  };
  const std::string header = be(side) + be(side) + std::string{8, 0, 0, 0, 0};
  const std::string idat = std::string{'\x78', '\x9c', '\x03', '\x00', '\x00', '\x00', '\x00', '\x01'};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", idat) + chunk("IEND", "");
}

class EraseArea : public ::testing::Test {
 protected:
  static NativeEditCredentials keys(std::map<std::string, std::string> saved) {
    return [saved](const std::string& provider) -> std::optional<std::string> {
      auto found = saved.find(provider);
      if (found == saved.end()) return std::nullopt;
      return found->second;
    };
  }
  static platform::HttpSend never() {
    return [](const platform::HttpRequest&) -> platform::HttpResponse { throw std::runtime_error("nothing may be sent"); };
  }
};

TEST_F(EraseArea, RefusesBeforeSendingInTheOrderModelKeyPaint) {
  const Image keyframe = Bitmaps::solid(32, 32, {1, 2, 3, 255});
  const Image painted = maskWhere(32, 32, [](int x, int y) { return x == 3 && y == 3; }, 9);
  const Image faint = maskWhere(32, 32, [](int, int) { return true; }, 8);
  struct Case {
    const char* name;
    std::string model;
    Image mask;
    NativeEditCredentials credentials;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an xAI model with an xAI key", "grok-imagine-image-2.0", painted, keys({{"xai", "x"}}),
       "Choose an OpenAI or Gemini image model to edit with."},
      {"no key, nothing painted", "gemini-3.1-flash-image", faint, keys({}),
       NativeProviderKey::missingMessage("gemini", "Editing with Gemini 3.1 Flash Image \u00B7 1K / 2K / 4K")},
      {"an empty key", "gemini-3.1-flash-image", painted, keys({{"gemini", ""}}),
       NativeProviderKey::missingMessage("gemini", "Editing with Gemini 3.1 Flash Image \u00B7 1K / 2K / 4K")},
      {"a failing key lookup", "gpt-image-1-mini", painted,
       [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("locked"); },
       NativeProviderKey::missingMessage("openai", "Editing with GPT Image 1 Mini \u00B7 legacy budget model")},
      {"bytes of 8 and less", "gemini-3.1-flash-image", faint, keys({{"gemini", "g"}}),
       "Paint over the part of the image to change first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf([&] { eraseKeyframeArea(keyframe, c.mask, c.model, "low", "", {}, c.credentials, never()); }),
              c.message);
  }
  EXPECT_TRUE(NativeImageEdit::hasPaint(painted));
  EXPECT_FALSE(NativeImageEdit::hasPaint(faint));
}

TEST_F(EraseArea, BlendsTheGeminiAnswerIntoThePaintedDiscOnly) {
  const std::string red = Bitmaps::png(Bitmaps::solid(1024, 1024, {255, 0, 0, 255}));
  test::LoopbackHttpServer gemini;
  std::atomic<int> posts{0};
  std::string received;
  gemini.server().Post("/v1beta/models/gemini-3.1-flash-image:generateContent",
                       [&](const httplib::Request& request, httplib::Response& response) {
                         ++posts;
                         received = request.body;
                         const json reply = {
                             {"candidates",
                              {{{"finishReason", "STOP"},
                                {"content",
                                 {{"parts",
                                   {{{"text", "Here it is."}},
                                    {{"inlineData", {{"mimeType", "image/png"}, {"data", platform::Crypto::base64Encode(red)}}}}}}}}}}}};
                         response.set_content(reply.dump(), "application/json");
                       });
  gemini.start();

  const Image keyframe = gradient(1536, 1024);
  const Image disc = maskWhere(1536, 1024, [](int x, int y) { return (x - 700) * (x - 700) + (y - 500) * (y - 500) <= 200 * 200; });
  NativeImageEdit::RequestOptions options;
  options.endpoints.gemini = gemini.base();
  std::vector<platform::HttpRequest> sent;
  const platform::HttpSend send = [&](const platform::HttpRequest& request) {
    sent.push_back(request);
    return platform::Http::send(request);
  };

  const Image result = eraseKeyframeArea(keyframe, disc, "gemini-3.1-flash-image", "low", "", {}, keys({{"gemini", "g"}}), send, options);
  EXPECT_EQ(posts.load(), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");  // the transport sends POSTs once and never redirects them
  const json body = json::parse(received);
  EXPECT_EQ(body["contents"][0]["parts"].size(), 3u);
  EXPECT_EQ(body["generationConfig"]["imageConfig"]["imageSize"], "1K");

  ASSERT_EQ(result.width, 1536);
  ASSERT_EQ(result.height, 1024);
  EXPECT_EQ(result.at(700, 500, 0), 255);
  EXPECT_EQ(result.at(700, 500, 1), 0);
  EXPECT_EQ(result.at(700, 500, 2), 0);
  for (int band = 0; band < 4; ++band) EXPECT_EQ(result.at(700, 260, band), keyframe.at(700, 260, band)) << band;
  // Far outside, unchanged; well inside, the answer.
  EXPECT_EQ(result.at(100, 100, 0), keyframe.at(100, 100, 0));
  EXPECT_EQ(result.at(700, 320, 0), 255);

  gemini.stop();
}

TEST_F(EraseArea, AnAnswerDeclaringTooManyPixelsIsNotDecoded) {
  const std::string huge = hugePNG(20'000);
  EXPECT_EQ(NativeKeyframes::imageType(huge), "image/png");
  const platform::HttpSend send = [&](const platform::HttpRequest&) {
    const json reply = {
        {"candidates",
         {{{"finishReason", "STOP"},
           {"content", {{"parts", {{{"inlineData", {{"mimeType", "image/png"}, {"data", platform::Crypto::base64Encode(huge)}}}}}}}}}}}};
    return platform::HttpResponse{200, {}, reply.dump(), ""};
  };
  const Image keyframe = Bitmaps::solid(64, 64, {1, 2, 3, 255});
  const Image mask = maskWhere(64, 64, [](int x, int) { return x < 8; });
  EXPECT_EQ(messageOf([&] {
              eraseKeyframeArea(keyframe, mask, "gemini-3.1-flash-image", "low", "", {}, keys({{"gemini", "g"}}), send);
            }),
            "The image could not be read.");
}

class SaveEdited : public test::KeyframeLibraryTest {
 protected:
  json chapterDocument() {
    return {{"shots",
             {{{"id", "t1"}, {"number", 1}, {"keyframeId", "v-open"}, {"endKeyframeId", "v-end"}, {"reviewed", true}}}},
            {"keyframes",
             {version("v-old", "t1", "kf-old.png"),
              version("v-open", "t1", "kf-open.png",
                      {{"prompt", "A quay"}, {"model", "gpt-image-2.5-flare"}, {"quality", "high"}, {"pg13", true}}),
              version("v-end", "t1", "kf-end.png", {{"position", "end"}, {"subjects", {{"characters", {"Anna"}}}}})}},
            {"queue", {{{"shotId", "t1"}}}}};
  }
  void SetUp() override {
    for (const char* name : {"kf-old.png", "kf-open.png", "kf-end.png"}) picture(name);
  }
  const std::string png = test::encodedImage(".png");
};

TEST_F(SaveEdited, NotesNameTheEditModelsAndCount) {
  struct Case {
    std::vector<std::string> models;
    std::int64_t edits;
    std::string notes;
  };
  const std::vector<Case> cases = {
      {{"gpt-image-1-mini", "foo"}, 2,
       "Edited in Vellumbright: 2 areas erased with GPT Image 1 Mini \u00B7 legacy budget model, foo."},
      {{"foo"}, 1, "Edited in Vellumbright: 1 area erased with foo."},
      {{}, 0, "Edited in Vellumbright: 0 areas erased with ."},
  };
  store(chapterDocument());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes);
    const std::string id = saveEditedKeyframe(engine(), chapter, "t1", png, "v-old", c.models, c.edits);
    const json added = stored()["keyframes"].back();
    EXPECT_EQ(added["id"], id);
    EXPECT_EQ(added["notes"], c.notes);
    EXPECT_EQ(added["edits"], c.edits);
    EXPECT_EQ(added["editedFrom"], "v-old");
    EXPECT_EQ(added["mime"], "image/png");
    EXPECT_EQ(test::readFile(mediaFolder() / added["file"].get<std::string>()), png);
    // An older version is edited: the selection stays.
    EXPECT_EQ(stored()["shots"][0]["keyframeId"], "v-open");
  }
}

TEST_F(SaveEdited, EditsOfTheChosenFramesTakeTheirPlace) {
  store(chapterDocument());
  const std::string opening = saveEditedKeyframe(engine(), chapter, "t1", png, "v-open", {"gpt-image-1-mini"}, 1);
  json after = stored();
  EXPECT_EQ(after["shots"][0]["keyframeId"], opening);
  EXPECT_EQ(after["shots"][0]["reviewed"], false);
  EXPECT_EQ(after["queue"], json::array());
  EXPECT_EQ(after["keyframes"].back()["prompt"], "A quay");
  EXPECT_EQ(after["keyframes"].back()["pg13"], true);
  EXPECT_FALSE(after["keyframes"].back().contains("position"));

  const std::string closing = saveEditedKeyframe(engine(), chapter, "t1", png, "v-end", {"gpt-image-1-mini"}, 1);
  after = stored();
  EXPECT_EQ(after["shots"][0]["endKeyframeId"], closing);
  EXPECT_EQ(after["shots"][0]["keyframeId"], opening);
  EXPECT_EQ(after["keyframes"].back()["position"], "end");
  EXPECT_EQ(after["keyframes"].back()["subjects"], json({{"characters", {"Anna"}}}));
  EXPECT_EQ(after["nativeArchiveFiles"].size(), 2u);

  json locked = chapterDocument();
  locked["shots"][0]["keyframeLocked"] = true;
  store(locked);
  const std::string added = saveEditedKeyframe(engine(), chapter, "t1", png, "v-open", {}, 1);
  after = stored();
  EXPECT_EQ(after["keyframes"].back()["id"], added);
  EXPECT_EQ(after["shots"][0]["keyframeId"], "v-open");
}

TEST_F(SaveEdited, RefusalsWriteNothing) {
  json locked = chapterDocument();
  locked["shots"][0]["renderLocked"] = true;
  store(locked);
  const auto files = mediaFiles();
  const auto before = library.collections();
  EXPECT_EQ(messageOf([&] { saveEditedKeyframe(engine(), chapter, "t1", test::encodedImage(".jpg"), "v-open", {}, 1); }),
            "The edited image is not a PNG.");
  EXPECT_EQ(messageOf([&] { saveEditedKeyframe(engine(), chapter, "t1", png, "v-open", {}, 1); }),
            "Unlock the take before saving an edited keyframe.");
  EXPECT_EQ(messageOf([&] { saveEditedKeyframe(engine(), chapter, "t9", png, "v-open", {}, 1); }), "Take not found.");
  EXPECT_EQ(mediaFiles(), files);
  EXPECT_EQ(library.collections(), before);
}

class EditReferences : public test::KeyframeLibraryTest {
 protected:
  json chapterDocument() {
    return {{"shots", {{{"id", "t1"}, {"number", 1}, {"referenceIds", {"r-anna", "r-ben", "r-lamp"}}}}},
            {"references",
             {{{"id", "r-anna"}, {"kind", "character"}, {"name", "Anna"}, {"file", "anna.jpg"}},
              {{"id", "r-ben"}, {"kind", "character"}, {"name", "Ben"}},
              {{"id", "r-lamp"}, {"kind", "object"}, {"name", "Lamp"}, {"file", "lamp.png"}}}}};
  }
  void SetUp() override {
    library.media(chapter, "anna.jpg", test::encodedImage(".jpg", 12, 10));
    picture("lamp.png");
  }
};

TEST_F(EditReferences, PicturesComeBackAsPNGInTheOrderOfTheKeys) {
  store(chapterDocument());
  const auto options = imageEditReferences(engine(), chapter, "t1");
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].thumbnail, mediaFolder() / "anna.jpg");
  EXPECT_EQ(options[1].thumbnail, std::nullopt);

  const auto pictures = imageEditReferenceImages(engine(), chapter, "t1", {"object:Lamp", "character:Anna"});
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].name, "Lamp");
  EXPECT_EQ(pictures[1].kind, "character");
  EXPECT_EQ(NativeKeyframes::imageType(pictures[1].png), "image/png");
  const Image decoded = NativeImageEdit::image(pictures[1].png);
  EXPECT_EQ(decoded.width, 12);
  EXPECT_EQ(decoded.height, 10);

  // No keys: nothing is read, not even a chapter that does not exist.
  EXPECT_TRUE(imageEditReferenceImages(engine(), "00000000-0000-4000-8000-000000000000", "t1", {}).empty());
}

TEST_F(EditReferences, RefusesRepeatsUnlinkedAndUnsafeReferences) {
  store(chapterDocument());
  EXPECT_EQ(messageOf([&] { imageEditReferenceImages(engine(), chapter, "t1", {"object:Lamp", "object:Lamp"}); }),
            "Select each reference only once.");
  const std::string unlinked = "A selected reference is no longer linked or has no image. Reopen the image editor.";
  EXPECT_EQ(messageOf([&] { imageEditReferenceImages(engine(), chapter, "t1", {"character:Ben"}); }), unlinked);
  EXPECT_EQ(messageOf([&] { imageEditReferenceImages(engine(), chapter, "t1", {"character:Zoe"}); }), unlinked);
  EXPECT_EQ(messageOf([&] { imageEditReferenceImages(engine(), chapter, "t9", {"character:Anna"}); }), "Take not found.");

  json unsafe = chapterDocument();
  unsafe["references"][2]["file"] = "../x.png";
  store(unsafe);
  EXPECT_EQ(messageOf([&] { imageEditReferences(engine(), chapter, "t1"); }), "Unsafe media reference.");
  EXPECT_EQ(messageOf([&] { imageEditReferenceImages(engine(), chapter, "t1", {"character:Anna"}); }),
            "Unsafe media reference.");
}

}  // namespace
