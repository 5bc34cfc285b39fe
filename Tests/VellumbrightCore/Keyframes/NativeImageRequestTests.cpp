/*
 * Checks how image requests for OpenAI, Gemini and xAI are built and how replies become picture
 * bytes. Building returns the HTTP request together with the prompt and references actually used,
 * which for xAI can differ from those passed in. Some tests send the request to a loopback server
 * and examine what arrived; others inspect the built request without sending it. For replies,
 * imageBytes reads the provider's JSON and imageData decodes and limits the base64 text inside it.
 */
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/Http.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Keyframes/NativeImageRequest.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

using namespace vb;
using nlohmann::json;
using vb::test::LoopbackHttpServer;

namespace {

// Tests also search request bodies for this text, to show that the key stays in the headers.
const std::string key = "sk-test-9f8e7d6c5b4a";
// Dividing both sides by 512 gives 3:2, the aspect ratio expected wherever this canvas is used.
const NativeKeyframes::Canvas keyframeCanvas{1536, 1024};
// A fixed value makes the multipart boundary predictable, so a whole request body can be compared
// byte for byte.
const char* const uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// The id must be in the catalogue, because the optional is dereferenced without a check.
NativeImageModel model(const std::string& id) { return *NativeImageModel::named(id); }

// Passing std::nullopt as bytes makes a reference that has no picture data, which differs from one
// holding an empty string.
NativeKeyframes::Reference picture(const std::string& kind, const std::string& name, const std::string& mime = "image/png",
                                   std::optional<std::string> bytes = std::string("BYTES")) {
  NativeKeyframes::Reference r;
  r.kind = kind;
  r.name = name;
  r.mime = mime;
  r.bytes = std::move(bytes);
  return r;
}

// The default host is under .invalid, a reserved domain that does not resolve, so requests built
// with it are only inspected. Tests that send pass the loopback address instead. The locale
// decides how the count in the prompt limit message is grouped.
NativeKeyframes::ImageRequestOptions options(const std::string& base = "https://images.invalid/") {
  NativeKeyframes::ImageRequestOptions o;
  o.endpoints.openAI = o.endpoints.gemini = o.endpoints.xAI = base;
  o.uuid = [] { return std::string(uuid); };
  o.locale = "en";
  return o;
}

// Returns the first match and compares names with exact case, so tests must spell a header as the
// request builder does.
std::optional<std::string> header(const platform::HttpRequest& request, const std::string& name) {
  for (const auto& [k, v] : request.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// What the loopback server saw of each request.
struct Seen {
  // The fields are copies, so they stay valid after the server has dropped its own request object.
  std::string method, path, authorization, contentType, body;
  std::vector<std::pair<std::string, httplib::MultipartFormData>> files;
};

// Answers a POST to any path with a small valid image reply and records what it received. The
// entry is added before the handler returns, so it is present once the client has its response.
struct Provider {
  LoopbackHttpServer loopback;
  std::mutex mutex;
  std::vector<Seen> seen;

  Provider() {
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
      Seen s{request.method, request.path, request.get_header_value("Authorization"),
             request.get_header_value("Content-Type"), request.body, {}};
      // httplib keeps the parts of a multipart body here, keyed by field name, so the order in
      // which they were sent is checked on the built body instead.
      for (const auto& [name, file] : request.files) s.files.emplace_back(name, file);
      // The handler runs on a server thread, so additions to the shared list are serialised.
      std::lock_guard lock(mutex);
      seen.push_back(std::move(s));
      response.set_content(R"({"data":[{"b64_json":"UE5H"}]})", "application/json");
    };
    loopback.server().Post(R"(/.*)", handle);
    loopback.start();
  }
};

}  // namespace

TEST(NativeImageRequest, OpenAIWithoutReferencesIsOneJSONGeneration) {
  Provider provider;
  // The base address ends with a slash here, yet the path seen by the server must not gain a
  // second one. The multipart test passes the base without it.
  const auto built = NativeKeyframes::imageRequest(model("gpt-image-2.5-flare"), "high", "A lighthouse.", {}, key,
                                                   keyframeCanvas, options(provider.loopback.base() + "/"));
  EXPECT_EQ(built.request.method, "POST") << "the transport sends a POST once, on a connection of its own";
  EXPECT_EQ(built.request.timeout, 60);
  EXPECT_EQ(built.prompt, "A lighthouse.");
  EXPECT_TRUE(built.references.empty());
  const auto reply = platform::Http::send(built.request);
  EXPECT_EQ(NativeKeyframes::imageBytes("openai", reply.body), "PNG");

  ASSERT_EQ(provider.seen.size(), 1u);
  const Seen& seen = provider.seen[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/images/generations");
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.authorization, "Bearer " + key);
  const json body = json::parse(seen.body);
  // Comparing the whole object means that an unexpected additional field fails too.
  EXPECT_EQ(body, (json{{"model", "gpt-image-2.5-flare"}, {"prompt", "A lighthouse."}, {"size", "1536x1024"},
                        {"quality", "high"}, {"output_format", "png"}, {"n", 1}}));
  // The equality above would also accept 1.0, because nlohmann compares numbers by value, so the
  // integer type needs its own check.
  EXPECT_TRUE(body["n"].is_number_integer());
  EXPECT_EQ(seen.body.find(key), std::string::npos);
}

TEST(NativeImageRequest, OpenAIWithReferencesIsOneMultipartEdit) {
  Provider provider;
  // The picture data contains a line break followed by two dashes, like the start of a boundary
  // line. It must pass through as raw bytes and not end the part early. The explicit length keeps
  // the string from depending on a terminator.
  const auto jpeg = picture("character", "Anna", "image/jpeg", std::string("\xFF\xD8\xFFjpeg\r\n--bytes", 15));
  const auto built = NativeKeyframes::imageRequest(model("gpt-image-2.5-sunburst"), "medium", "Draw Input image 1.", {jpeg},
                                                   key, keyframeCanvas, options(provider.loopback.base()));
  const std::string boundary = std::string("vellumbright-") + uuid;
  // Text fields come first in a fixed order and the picture last. Parts are separated by CRLF, and
  // only the closing boundary has two trailing dashes.
  const std::string expected =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt-image-2.5-sunburst\r\n" +
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nDraw Input image 1.\r\n" +
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"size\"\r\n\r\n1536x1024\r\n" +
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"quality\"\r\n\r\nmedium\r\n" +
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"output_format\"\r\n\r\npng\r\n" +
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n1\r\n" +
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"reference-1.jpg\"\r\n" +
      "Content-Type: image/jpeg\r\n\r\n" + *jpeg.bytes + "\r\n" + "--" + boundary + "--\r\n";
  EXPECT_EQ(built.request.body, expected);
  EXPECT_EQ(header(built.request, "Content-Type"), "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(built.references.size(), 1u);

  platform::Http::send(built.request);
  ASSERT_EQ(provider.seen.size(), 1u);
  const Seen& seen = provider.seen[0];
  EXPECT_EQ(seen.path, "/v1/images/edits");
  EXPECT_EQ(seen.authorization, "Bearer " + key);
  std::optional<httplib::MultipartFormData> image;
  std::vector<std::string> fields;
  for (const auto& [name, file] : seen.files) {
    fields.push_back(name);
    if (name == "image[]") image = file;
  }
  // Six text fields and one picture make seven parts.
  EXPECT_EQ(fields.size(), 7u);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->filename, "reference-1.jpg");
  EXPECT_EQ(image->content_type, "image/jpeg");
  // The server's parser must recover the picture unchanged, including its embedded line break.
  EXPECT_EQ(image->content, *jpeg.bytes);
  EXPECT_EQ(built.request.body.find(key), std::string::npos) << "the key travels only in its header";
}

TEST(NativeImageRequest, APaidRequestIsSentOnceAndNeverRedirected) {
  LoopbackHttpServer loopback;
  // The counters are atomic because the handlers run on server threads while the test reads them.
  std::atomic<int> posts{0}, redirected{0};
  loopback.server().Post("/v1/images/generations", [&](const httplib::Request&, httplib::Response& response) {
    ++posts;
    // A client that follows a 307 repeats the same method and body at the new address, which would
    // submit the paid request again.
    response.status = 307;
    response.set_header("Location", "/elsewhere");
  });
  loopback.server().Post("/elsewhere", [&](const httplib::Request&, httplib::Response&) { ++redirected; });
  loopback.start();
  // Without references both providers use the same generations path, so a single handler counts
  // them both.
  for (const char* id : {"gpt-image-2.5-flare", "grok-imagine-image-2.0"}) {
    SCOPED_TRACE(id);
    const auto built = NativeKeyframes::imageRequest(model(id), "low", "p", {}, key, keyframeCanvas, options(loopback.base()));
    EXPECT_EQ(platform::Http::send(built.request).status, 307);
  }
  // One post for each of the two models; an automatic retry would raise the count.
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(redirected, 0) << "the prompt and key are not posted a second time";
}

TEST(NativeImageRequest, OpenAIFileExtensions) {
  struct Case {
    std::string mime, filename;
  };
  // An unlisted type such as GIF takes the png extension, while its Content-Type stays image/gif.
  for (const Case& c : std::vector<Case>{{"image/png", "reference-1.png"},
                                         {"image/jpeg", "reference-1.jpg"},
                                         {"image/webp", "reference-1.webp"},
                                         {"image/gif", "reference-1.png"}}) {
    SCOPED_TRACE(c.mime);
    const auto built = NativeKeyframes::imageRequest(model("gpt-image-1-mini"), "low", "p",
                                                     {picture("style", "S", c.mime), picture("object", "O", c.mime, std::nullopt)},
                                                     key, keyframeCanvas, options());
    EXPECT_NE(built.request.body.find("filename=\"" + c.filename + "\"\r\nContent-Type: " + c.mime + "\r\n\r\nBYTES\r\n"),
              std::string::npos);
    // "reference-1." is 12 characters long, so substr(12) leaves just the extension, for example
    // "jpg", from which the second file name is built.
    EXPECT_NE(built.request.body.find("filename=\"reference-2." + c.filename.substr(12) + "\"\r\nContent-Type: " + c.mime +
                                      "\r\n\r\n\r\n"),
              std::string::npos)
        << "a reference without bytes sends an empty file part";
  }
  EXPECT_EQ(NativeKeyframes::imageRequest(model("gpt-image-1-mini"), "low", "p", {picture("style", "S")}, key,
                                          keyframeCanvas, options())
                .request.url,
            "https://images.invalid/v1/images/edits");
}

TEST(NativeImageRequest, Gemini) {
  // Fourteen is the largest number of references accepted for Gemini; one more is tried further
  // down.
  std::vector<NativeKeyframes::Reference> fourteen;
  for (int i = 0; i < 14; ++i) fourteen.push_back(picture("character", "C" + std::to_string(i), "image/webp"));
  const auto built = NativeKeyframes::imageRequest(model("gemini-3.1-flash-image"), "high", "Prompt", fourteen, key,
                                                   keyframeCanvas, options());
  EXPECT_EQ(built.request.url, "https://images.invalid/v1beta/models/gemini-3.1-flash-image:generateContent");
  EXPECT_EQ(header(built.request, "x-goog-api-key"), key);
  EXPECT_EQ(header(built.request, "Content-Type"), "application/json");
  // Gemini takes the key in its own header, so no bearer header may be present.
  EXPECT_FALSE(header(built.request, "Authorization"));
  EXPECT_EQ(built.references.size(), 14u);
  EXPECT_EQ(built.request.body.find(key), std::string::npos);
  const json body = json::parse(built.request.body);
  // The prompt is the first part and is followed by the 14 pictures, which makes 15.
  ASSERT_EQ(body["contents"][0]["parts"].size(), 15u);
  EXPECT_EQ(body["contents"][0]["role"], "user");
  EXPECT_EQ(body["contents"][0]["parts"][0], (json{{"text", "Prompt"}}));
  EXPECT_EQ(body["contents"][0]["parts"][1],
            (json{{"inlineData", {{"mimeType", "image/webp"}, {"data", platform::Crypto::base64Encode("BYTES")}}}}));
  EXPECT_EQ(body["generationConfig"],
            (json{{"responseModalities", {"TEXT", "IMAGE"}}, {"imageConfig", {{"aspectRatio", "3:2"}, {"imageSize", "4K"}}}}));

  // The fifteenth reference must make the builder throw, so no request exists that could be sent.
  // Unlike xAI, where surplus references are dropped, Gemini reports them.
  auto fifteen = fourteen;
  fifteen.push_back(picture("style", "S"));
  try {
    NativeKeyframes::imageRequest(model("gemini-3.1-flash-image"), "high", "Prompt", fifteen, key, keyframeCanvas, options());
    ADD_FAILURE() << "15 references were accepted";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message,
              "Gemini accepts up to 14 reference images; this request has 15. Reduce selected references or use another "
              "image model.");
  }

  struct Case {
    std::string model, quality;
    NativeKeyframes::Canvas canvas;
    std::string size, aspect;
  };
  // Quality selects the size: high gives 4K, medium 2K, low and auto 1K. The lite model stays at
  // 1K even for high. The aspect ratio is the reduced canvas, so 1024 by 1536 becomes 2:3.
  for (const Case& c : std::vector<Case>{{"gemini-3.1-flash-lite-image", "high", keyframeCanvas, "1K", "3:2"},
                                         {"gemini-3.1-flash-image", "high", keyframeCanvas, "4K", "3:2"},
                                         {"gemini-3.1-flash-image", "medium", {1024, 1024}, "2K", "1:1"},
                                         {"gemini-3.1-flash-image", "low", {1024, 1536}, "1K", "2:3"},
                                         {"gemini-3.1-flash-image", "auto", keyframeCanvas, "1K", "3:2"}}) {
    SCOPED_TRACE(c.model + " " + c.quality);
    const auto request = NativeKeyframes::imageRequest(model(c.model), c.quality, "p", {}, key, c.canvas, options());
    const json config = json::parse(request.request.body)["generationConfig"]["imageConfig"];
    EXPECT_EQ(config["imageSize"], c.size);
    EXPECT_EQ(config["aspectRatio"], c.aspect);
  }
}

TEST(NativeImageRequest, XAI) {
  // Seven references exceed the five that are sent. The opening frame goes first, then characters,
  // then objects, with the given order kept within a kind; here the style and supporting pictures
  // are dropped.
  const std::vector<NativeKeyframes::Reference> seven = {
      picture("style", "Noir"),          picture("object", "Lamp", "image/jpeg"), picture("character", "Anna"),
      picture("supporting", "Support"),  picture("character", "Ben"),             picture("object", "Chair"),
      picture("opening", "Opening frame")};
  std::string prompt;
  for (std::size_t i = 0; i < seven.size(); ++i) prompt += "Input image " + std::to_string(i + 1) + ": " + seven[i].name + ".\n";
  // This sentence uses numbers outside the reference list, to show that mentions anywhere in the
  // prompt are renumbered.
  prompt += "Keep Input image 3 near Input image 2.";
  const auto built = NativeKeyframes::imageRequest(model("grok-imagine-image-2.0"), "high", prompt, seven, key,
                                                   keyframeCanvas, options());
  std::vector<std::string> sent;
  for (const auto& r : built.references) sent.push_back(r.name);
  EXPECT_EQ(sent, (std::vector<std::string>{"Opening frame", "Anna", "Ben", "Lamp", "Chair"}));
  // Old numbers 7, 3, 5, 2 and 6 become 1 to 5, and the lines for dropped pictures 1 and 4
  // disappear. Replacement has to happen in one pass: 3 becomes 2 and 2 becomes 4, so changing
  // them one after another would turn Anna's 2 into 4 as well.
  EXPECT_EQ(built.prompt,
            "Input image 4: Lamp.\nInput image 2: Anna.\nInput image 3: Ben.\nInput image 5: Chair.\nInput image 1: "
            "Opening frame.\nKeep Input image 2 near Input image 4.");
  EXPECT_EQ(built.request.url, "https://images.invalid/v1/images/edits");
  EXPECT_EQ(header(built.request, "Authorization"), "Bearer " + key);
  const json body = json::parse(built.request.body);
  EXPECT_EQ(body["prompt"], built.prompt);
  EXPECT_EQ(body["resolution"], "2k");
  // High quality is sent as "medium" and shows up in the larger resolution, "2k" instead of "1k".
  EXPECT_EQ(body["quality"], "medium");
  EXPECT_EQ(body["n"], 1);
  EXPECT_EQ(body["aspect_ratio"], "3:2");
  EXPECT_EQ(body["response_format"], "b64_json");
  EXPECT_FALSE(body.contains("image"));
  ASSERT_EQ(body["images"].size(), 5u);
  // Index 3 is the lamp, the only JPEG, so its data URL shows that the type follows the picture
  // through the reordering.
  EXPECT_EQ(body["images"][3], (json{{"type", "image_url"}, {"url", "data:image/jpeg;base64," + platform::Crypto::base64Encode("BYTES")}}));
  EXPECT_EQ(built.request.body.find(key), std::string::npos);

  // A single reference goes under "image" and several under "images"; the two fields are not sent
  // together.
  const auto one = NativeKeyframes::imageRequest(model("grok-imagine-image-2.0"), "low", "p", {picture("character", "Anna")},
                                                 key, {1000, 1000}, options());
  const json oneBody = json::parse(one.request.body);
  EXPECT_TRUE(oneBody.contains("image"));
  EXPECT_FALSE(oneBody.contains("images"));
  EXPECT_EQ(oneBody["resolution"], "1k");
  EXPECT_EQ(oneBody["quality"], "low");
  EXPECT_EQ(oneBody["aspect_ratio"], "1:1");
  EXPECT_EQ(one.prompt, "p");

  const auto none = NativeKeyframes::imageRequest(model("grok-imagine-image-2.0"), "medium", "p", {}, key, keyframeCanvas, options());
  // With no references the request goes to the generations path instead of edits.
  EXPECT_EQ(none.request.url, "https://images.invalid/v1/images/generations");
  EXPECT_FALSE(json::parse(none.request.body).contains("image"));
  EXPECT_EQ(json::parse(none.request.body)["quality"], "medium");
}

TEST(NativeImageRequest, XAIPromptLimitInUTF16Units) {
  struct Case {
    std::string prompt, locale;
    std::optional<std::string> count;
  };
  std::string emoji;
  // This character is four bytes in UTF-8 but two units in UTF-16, so 16,000 of them reach exactly
  // 32,000 units in 64,000 bytes. Counting bytes would wrongly reject the prompt.
  for (int i = 0; i < 16000; ++i) emoji += "\U0001F600";
  // Exactly 32,000 units pass and one more fails, both for plain letters and for the emoji
  // followed by one letter.
  const std::vector<Case> cases = {
      {std::string(32000, 'a'), "en", std::nullopt},
      {std::string(32001, 'a'), "en", "32,001"},
      {std::string(32001, 'a'), "de_DE", "32.001"},
      {emoji, "en", std::nullopt},
      {emoji + "a", "en", "32,001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale + " " + std::to_string(c.prompt.size()));
    auto o = options();
    o.locale = c.locale;
    try {
      NativeKeyframes::imageRequest(model("grok-imagine-image-2.0"), "low", c.prompt, {}, key, keyframeCanvas, o);
      // Reaching this line means the prompt was accepted, which is right only for a case without
      // an expected count.
      EXPECT_FALSE(c.count);
    } catch (const NativeFailure& failure) {
      ASSERT_TRUE(c.count) << failure.message;
      // The locale changes the grouping of the actual count, giving 32.001 for German, while the
      // maximum in the text stays "32,000".
      EXPECT_EQ(failure.message, "Grok prompt is " + *c.count +
                                     " characters; the maximum is 32,000. Shorten the prompt or enable PG-13 adaptation "
                                     "to review and rewrite it within the limit. No Grok image request was sent.");
    }
  }
}

TEST(NativeImageRequest, EndpointsAreTheServiceAddressSettings) {
  vb::test::TempDir dir;
  platform::UserDefaults defaults("com.vellumbright.test", dir.path());
  EXPECT_EQ(NativeImageEndpoints::from(defaults).openAI, "https://api.openai.com");
  EXPECT_EQ(NativeImageEndpoints::from(defaults).gemini, "https://generativelanguage.googleapis.com");
  EXPECT_EQ(NativeImageEndpoints::from(defaults).xAI, "https://api.x.ai");
  defaults.set("native.xai.base", "http://127.0.0.1:9/base");
  // A value of spaces only counts as unset, so the default address applies again.
  defaults.set("native.gemini.base", "  ");
  EXPECT_EQ(NativeImageEndpoints::from(defaults).xAI, "http://127.0.0.1:9/base");
  EXPECT_EQ(NativeImageEndpoints::from(defaults).gemini, "https://generativelanguage.googleapis.com");
  // Joining leaves exactly one slash between the parts, dropping a doubled one or adding a missing
  // one, and keeps a path already in the base.
  EXPECT_EQ(NativeImageEndpoints::join("http://h/base/", "/v1/images/edits"), "http://h/base/v1/images/edits");
  EXPECT_EQ(NativeImageEndpoints::join("http://h", "v1/x"), "http://h/v1/x");
}

TEST(NativeImageRequest, ImageBytes) {
  const std::string png = platform::Crypto::base64Encode("PNGDATA");
  // A case ends in one of three ways: bytes are returned, a provider error carries a code and
  // detail, or a plain failure reports unusable data.
  struct Case {
    const char* name;
    std::string provider;
    json reply;
    std::optional<std::string> bytes;
    std::optional<std::string> code;  // a provider error's code; none with no bytes: "no usable image data"
    std::string detail;
  };
  // With no finish reason given the field is left out entirely, since a reply may lack it and
  // still hold a usable image.
  auto geminiReply = [&](json parts, std::optional<std::string> finish) {
    json candidate = {{"content", {{"parts", std::move(parts)}}}};
    if (finish) candidate["finishReason"] = *finish;
    return json{{"candidates", {candidate}}};
  };
  const json image = {{"inlineData", {{"mimeType", "image/png"}, {"data", png}}}};
  // The data here is a valid image, so it is the thought flag alone that must keep it from being
  // used.
  const json thought = {{"thought", true}, {"inlineData", {{"mimeType", "image/png"}, {"data", png}}}};
  // For Gemini a safety finish reason rejects even a valid image, and the reason is quoted in the
  // detail. For OpenAI and xAI a false respect_moderation, on the item or on the whole reply, is a
  // safety violation. Bad or empty image data is a coded provider error for Gemini but a plain
  // failure for the other two.
  const std::vector<Case> cases = {
      {"gemini image", "gemini", geminiReply({{{"text", "here"}}, image}, "STOP"), "PNGDATA", {}, ""},
      {"gemini image without reason", "gemini", geminiReply({image}, std::nullopt), "PNGDATA", {}, ""},
      {"gemini thought only, STOP", "gemini", geminiReply({thought}, "STOP"), {}, "image_generation_failed",
       "Gemini image generation returned no completed image (STOP)."},
      {"gemini blocked prompt", "gemini", json{{"promptFeedback", {{"blockReason", "PROHIBITED_CONTENT"}}}}, {},
       "safety_violation", "Gemini image generation returned no completed image (PROHIBITED_CONTENT)."},
      {"gemini image stopped for safety", "gemini", geminiReply({image}, "IMAGE_SAFETY"), {}, "safety_violation",
       "Gemini image generation returned no completed image (IMAGE_SAFETY)."},
      {"gemini no output", "gemini", json::object(), {}, "image_generation_failed",
       "Gemini image generation returned no completed image (no image output)."},
      {"gemini bad base64", "gemini",
       geminiReply({{{"inlineData", {{"mimeType", "image/png"}, {"data", "@@@"}}}}}, "STOP"), {}, "image_generation_failed",
       "Gemini image generation returned no completed image (STOP)."},
      {"openai image", "openai", json{{"data", {{{"b64_json", png}}}}}, "PNGDATA", {}, ""},
      {"xai image", "xai", json{{"data", {{{"b64_json", png}, {"respect_moderation", true}}}}}, "PNGDATA", {}, ""},
      {"item moderated", "xai", json{{"data", {{{"b64_json", png}, {"respect_moderation", false}}}}}, {}, "safety_violation",
       "The image provider moderated this image."},
      {"reply moderated", "openai", json{{"respect_moderation", false}, {"data", json::array()}}, {}, "safety_violation",
       "The image provider moderated this image."},
      {"bad base64", "openai", json{{"data", {{{"b64_json", "@@@"}}}}}, {}, {}, ""},
      {"base64 with a line break", "openai", json{{"data", {{{"b64_json", "UE5H\nUE5H"}}}}}, {}, {}, ""},
      {"no data", "openai", json::object(), {}, {}, ""},
      {"empty image", "openai", json{{"data", {{{"b64_json", ""}}}}}, {}, {}, ""},
      {"gemini empty image", "gemini", geminiReply({{{"inlineData", {{"mimeType", "image/png"}, {"data", ""}}}}}, "STOP"), {},
       "image_generation_failed", "Gemini image generation returned no completed image (STOP)."},
      {"not an object", "openai", json::array({1}), {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // If a case that should fail returns normally, its bytes are compared with an empty
      // optional, so the test still fails.
      EXPECT_EQ(NativeKeyframes::imageBytes(c.provider, c.reply.dump()), c.bytes);
    } catch (const NativeProviderError& error) {
      EXPECT_FALSE(c.bytes);
      // The error keeps status 200, because the HTTP exchange succeeded and only the content was
      // refused.
      EXPECT_EQ(error.status, 200);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.detail, c.detail);
      EXPECT_EQ(error.attempts, 1);
    } catch (const NativeFailure& failure) {
      EXPECT_FALSE(c.bytes);
      // A case that expects a provider code must not end in the plain failure.
      EXPECT_FALSE(c.code);
      EXPECT_EQ(failure.message, "Provider returned no usable image data.");
    }
  }
  // Text that is not JSON must surface as the same failure type, not as a parser exception.
  EXPECT_THROW(NativeKeyframes::imageBytes("openai", "not json"), NativeFailure);
}

TEST(NativeImageRequest, ImageDataLimit) {
  // 41,943,040 bytes encode to 55,924,056 characters ending in "==". Replies are read through
  // imageData; a whole reply of that size would spend seconds in the JSON parser alone.
  std::string text(55'924'052, 'A');
  // The preceding characters decode to 41,943,039 bytes and this last group adds one, reaching the
  // limit of 40 x 1024 x 1024 exactly.
  text += "AA==";
  EXPECT_EQ(NativeKeyframes::imageData(text).value_or("").size(), 41'943'040u);
  // The text length stays the same and only the padding changes, so the limit must apply to
  // decoded bytes, not to characters.
  text.replace(text.size() - 4, 4, "AAA=");
  EXPECT_FALSE(NativeKeyframes::imageData(text)) << "41,943,041 bytes";
  text.replace(text.size() - 4, 4, "AAAA");
  EXPECT_FALSE(NativeKeyframes::imageData(text)) << "41,943,042 bytes";
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Decoding is strict: whitespace anywhere, missing padding and surplus padding are refused.
  // Empty text decodes to an empty string here, and it is imageBytes that treats an empty image as
  // an error.
  for (const Case& c : std::vector<Case>{{"UE5H", "PNG"}, {"", ""}, {"@@@", std::nullopt}, {"UE5H\n", std::nullopt},
                                         {"UE5H\nUE5H", std::nullopt}, {" UE5H", std::nullopt}, {"UE5", std::nullopt},
                                         {"UE5H====", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NativeKeyframes::imageData(c.text), c.bytes);
  }
  // Replies are read through it.
  const std::string small = R"({"data":[{"b64_json":"UE5H"}]})";
  EXPECT_EQ(NativeKeyframes::imageBytes("xai", small), "PNG");
}
