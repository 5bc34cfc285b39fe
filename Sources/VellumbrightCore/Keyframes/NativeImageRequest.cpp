/*
 * Turns a model, prompt and reference images into one HTTP request in the provider's own format,
 * and turns the provider's reply back into image bytes. `imageRequest` picks a builder by
 * provider, and the builder returns the request along with the prompt and references that went
 * into it. `imageBytes` reads the reply in the matching way, through small JSON helpers that
 * tolerate missing fields. Refusals and unusable replies leave as exceptions, so a returned image
 * has at least one byte. The references must already have their bytes loaded.
 */
#include "VellumbrightCore/Keyframes/NativeImageRequest.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {
namespace {

using nlohmann::json;

// 40 MiB of decoded image.
constexpr std::size_t maxImageBytes = 41'943'040;
// Compared with the length in UTF-16 units, so a character outside the basic plane, such as most
// emoji, counts as two. A prompt of exactly 32,000 units passes.
constexpr std::size_t maxGrokPrompt = 32'000;

// Reduces the canvas to one of three ratios by its orientation alone: 1536 by 1024 gives "3:2",
// and so would 1920 by 1080. The Gemini and xAI builders send this, while the OpenAI builder sends
// the exact size.
std::string aspectRatio(const NativeKeyframes::Canvas& canvas) {
  if (canvas.width == canvas.height) return "1:1";
  return canvas.width > canvas.height ? "3:2" : "2:3";
}

// A reference without loaded bytes becomes empty data and is not refused, so loading has to happen
// before a request is built.
std::string bytesOf(const NativeKeyframes::Reference& ref) { return ref.bytes.value_or(""); }

// A paid request is a POST: the transport sends it once, on a connection of its own, and never
// follows a redirect with it.
platform::HttpRequest paid(platform::HttpRequest request) {
  request.method = "POST";
  request.timeout = 60;
  return request;
}

platform::HttpRequest jsonPost(std::string url, const json& body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.timeout = 60;
  request.headers.emplace_back("Content-Type", "application/json");
  // `dump` throws when a string is not valid UTF-8, so such a prompt fails here, before there is a
  // request to send.
  request.body = body.dump();
  return paid(std::move(request));
}

// Model ids go into the Gemini path: only plain id characters, never a dot segment.
void checkPathID(const std::string& id) {
  // Once false, `plain` stays false through the loop. Dots are allowed inside an id because
  // "gemini-3.1-flash-image" needs them, so the two bare dot segments are ruled out separately. A
  // slash or an empty id is refused.
  bool plain = !id.empty() && id != "." && id != "..";
  for (char c : id) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_');
  }
  if (!plain) throw NativeFailure("Choose a supported image model.");
}

NativeKeyframes::ImageRequest openAIRequest(const NativeImageModel& model, const std::string& quality,
                                            const std::string& prompt, const std::vector<NativeKeyframes::Reference>& refs,
                                            const std::string& key, const NativeKeyframes::Canvas& canvas,
                                            const NativeKeyframes::ImageRequestOptions& options) {
  const std::string size = canvas.size();
  platform::HttpRequest request;
  // Without references the request is plain JSON to the generations path. With references the
  // images travel as file parts of a multipart form to the edits path, carrying the same settings
  // as text fields.
  if (refs.empty()) {
    request = jsonPost(NativeImageEndpoints::join(options.endpoints.openAI, "v1/images/generations"),
                       json{{"model", model.id}, {"prompt", prompt}, {"size", size}, {"quality", quality},
                            {"output_format", "png"}, {"n", 1}});
  } else {
    // The boundary must not occur inside any part, image bytes included, and a fresh UUID makes
    // that practically certain. A caller that supplies `uuid` gets a predictable body.
    const std::string boundary = "vellumbright-" + (options.uuid ? options.uuid() : platform::Uuid::make());
    std::string body;
    auto field = [&](const char* fieldName, const std::string& value) {
      // The empty line between the part's header and its value, and the CRLF line ends, are
      // required by the multipart format.
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + fieldName + "\"\r\n\r\n" + value + "\r\n";
    };
    field("model", model.id);
    field("prompt", prompt);
    field("size", size);
    field("quality", quality);
    field("output_format", "png");
    field("n", "1");
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const std::string& type = refs[i].mime;
      // A type other than JPEG or WebP gets the "png" extension, while its Content-Type below
      // still carries the type as recorded.
      const char* extension = type == "image/jpeg" ? "jpg" : type == "image/webp" ? "webp" : "png";
      // File names count from 1 in the order of `refs`, so the second reference, if it is a JPEG,
      // is sent as "reference-2.jpg".
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"reference-" +
              std::to_string(i + 1) + "." + extension + "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytesOf(refs[i]) +
              "\r\n";
    }
    // The two dashes after the boundary mark the end of the form. Without them the body is
    // incomplete.
    body += "--" + boundary + "--\r\n";
    request.url = NativeImageEndpoints::join(options.endpoints.openAI, "v1/images/edits");
    request = paid(std::move(request));
    request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.body = std::move(body);
  }
  request.headers.emplace_back("Authorization", "Bearer " + key);
  return {std::move(request), prompt, refs};
}

NativeKeyframes::ImageRequest geminiRequest(const NativeImageModel& model, const std::string& quality,
                                            const std::string& prompt, const std::vector<NativeKeyframes::Reference>& refs,
                                            const std::string& key, const NativeKeyframes::Canvas& canvas,
                                            const NativeKeyframes::ImageRequestOptions& options) {
  // Fourteen references pass and fifteen fail. Checking first avoids encoding images for a request
  // that cannot be sent.
  if (refs.size() >= 15) {
    throw NativeFailure("Gemini accepts up to 14 reference images; this request has " + std::to_string(refs.size()) +
                        ". Reduce selected references or use another image model.");
  }
  checkPathID(model.id);
  // The size follows the quality: "medium" gives 2K, "high" gives 4K, and anything else stays at
  // 1K. The lite model stays at 1K whatever the quality.
  std::string imageSize = "1K";
  if (model.id != "gemini-3.1-flash-lite-image") {
    if (quality == "medium") imageSize = "2K";
    if (quality == "high") imageSize = "4K";
  }
  // The prompt is the first part and the images follow in the order of `refs`, so the order of the
  // list is the order the model sees.
  json parts = json::array({json{{"text", prompt}}});
  for (const auto& ref : refs) {
    parts.push_back({{"inlineData", {{"mimeType", ref.mime}, {"data", platform::Crypto::base64Encode(bytesOf(ref))}}}});
  }
  const json body = {
      {"contents", json::array({json{{"role", "user"}, {"parts", std::move(parts)}}})},
      {"generationConfig",
       {{"responseModalities", json::array({"TEXT", "IMAGE"})},
        {"imageConfig", {{"aspectRatio", aspectRatio(canvas)}, {"imageSize", imageSize}}}}},
  };
  auto request = jsonPost(
      NativeImageEndpoints::join(options.endpoints.gemini, "v1beta/models/" + model.id + ":generateContent"), body);
  request.headers.emplace_back("x-goog-api-key", key);
  return {std::move(request), prompt, refs};
}

NativeKeyframes::ImageRequest xAIRequest(const NativeImageModel& model, const std::string& quality,
                                         const std::string& prompt, const std::vector<NativeKeyframes::Reference>& refs,
                                         const std::string& key, const NativeKeyframes::Canvas& canvas,
                                         const NativeKeyframes::ImageRequestOptions& options) {
  // The list is cut to five before the prompt is rewritten, because the rewrite needs both the
  // full and the kept list to match the prompt to what is sent. The length check comes last and
  // measures the rewritten text, since that is what goes out.
  const auto kept = NativeKeyframes::prioritized(refs, 5);
  std::string renumbered = NativeKeyframes::grokReferencePrompt(prompt, refs, kept);
  const std::size_t length = platform::Text::utf16Length(renumbered);
  if (length > maxGrokPrompt) {
    throw NativeFailure("Grok prompt is " + platform::Text::groupedInteger(static_cast<long long>(length), options.locale) +
                        " characters; the maximum is 32,000. Shorten the prompt or enable PG-13 adaptation to review "
                        "and rewrite it within the limit. No Grok image request was sent.");
  }
  // "high" is expressed through resolution: it sends "2k" with the quality "medium". Any other
  // quality sends "1k" and passes through unchanged.
  json body = {{"model", model.id},
               {"prompt", renumbered},
               {"n", 1},
               {"aspect_ratio", aspectRatio(canvas)},
               {"resolution", quality == "high" ? "2k" : "1k"},
               {"quality", quality == "high" ? std::string("medium") : quality},
               {"response_format", "b64_json"}};
  json images = json::array();
  std::vector<NativeKeyframes::Reference> sent;
  for (const auto& pair : kept) {
    images.push_back({{"type", "image_url"},
                      {"url", "data:" + pair.ref.mime + ";base64," + platform::Crypto::base64Encode(bytesOf(pair.ref))}});
    sent.push_back(pair.ref);
  }
  // A single image goes as an object under "image", and two or more go as an array under "images".
  // With none, both keys are left out.
  if (images.size() == 1) body["image"] = images[0];
  if (images.size() >= 2) body["images"] = std::move(images);
  // Read from `sent`, not `images`, because `images` may have been moved into the body just above.
  const bool edits = !sent.empty();
  auto request = jsonPost(
      NativeImageEndpoints::join(options.endpoints.xAI, edits ? "v1/images/edits" : "v1/images/generations"), body);
  request.headers.emplace_back("Authorization", "Bearer " + key);
  return {std::move(request), std::move(renumbered), std::move(sent)};
}

// Returns a shared null when the value is not an object or lacks the key, so calls can be nested
// without checks in between. A found value is a reference into `object`, which therefore has to
// outlive the result.
const json& at(const json& object, const char* key) {
  static const json none;
  if (!object.is_object()) return none;
  auto found = object.find(key);
  return found != object.end() ? *found : none;
}

// Works like `at` for lists: an empty list or a value that is not a list gives the shared null.
const json& first(const json& list) {
  static const json none;
  return list.is_array() && !list.empty() ? list.front() : none;
}

// True for an explicit JSON false alone. A missing field, null or 0 does not count, so a reply
// that says nothing about moderation is not treated as refused.
bool isFalse(const json& value) { return value.is_boolean() && !value.get<bool>(); }

}  // namespace

NativeImageEndpoints NativeImageEndpoints::from(platform::UserDefaults& defaults) {
  NativeImageEndpoints endpoints;
  endpoints.openAI = NativeServiceAddresses::base(NativeService::openAI, defaults);
  endpoints.gemini = NativeServiceAddresses::base(NativeService::gemini, defaults);
  endpoints.xAI = NativeServiceAddresses::base(NativeService::xAI, defaults);
  return endpoints;
}

std::string NativeImageEndpoints::join(const std::string& base, const std::string& path) {
  // Slashes are trimmed on both sides before one is put back: "base//" and "/v1/images" give
  // "base/v1/images".
  std::string left = base;
  while (!left.empty() && left.back() == '/') left.pop_back();
  std::size_t skip = 0;
  while (skip < path.size() && path[skip] == '/') ++skip;
  return left + "/" + path.substr(skip);
}

namespace NativeKeyframes {

ImageRequest imageRequest(const NativeImageModel& model, const std::string& quality, const std::string& prompt,
                          const std::vector<Reference>& references, const std::string& key, const Canvas& canvas,
                          const ImageRequestOptions& options) {
  // Providers are told apart by this text alone, and the last line takes whatever is left. A
  // provider with its own request format needs a branch above it.
  if (model.provider == "xai") return xAIRequest(model, quality, prompt, references, key, canvas, options);
  if (model.provider == "gemini") return geminiRequest(model, quality, prompt, references, key, canvas, options);
  return openAIRequest(model, quality, prompt, references, key, canvas, options);
}

std::optional<std::string> imageData(std::string_view base64) {
  // Padded base64 comes in groups of four characters, so any other length cannot be valid.
  if (base64.size() % 4 != 0) return std::nullopt;
  // Refused from its length, before any decoding, when it would exceed the limit.
  std::size_t decoded = base64.size() / 4 * 3;
  // Each trailing "=" stands for one byte fewer. "TQ==" is one group, so 3 bytes less 2 leaves 1.
  if (!base64.empty() && base64.back() == '=') --decoded;
  if (base64.size() > 1 && base64[base64.size() - 2] == '=') --decoded;
  if (decoded > maxImageBytes) return std::nullopt;
  return platform::Crypto::base64Decode(base64);
}

std::string imageBytes(const std::string& provider, std::string_view body) {
  // With exceptions switched off, a body that is not JSON comes back as a discarded value. It is
  // replaced by an empty object, so it ends in the same failures as a reply without an image.
  json reply = json::parse(body.begin(), body.end(), nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) reply = json::object();

  if (provider == "gemini") {
    const json& candidate = first(at(reply, "candidates"));
    const json& parts = at(at(candidate, "content"), "parts");
    const json* image = nullptr;
    if (parts.is_array()) {
      for (const json& part : parts) {
        const json& thought = at(part, "thought");
        // Parts marked as thoughts are passed over, so that an interim picture is not taken for
        // the result. The first remaining part with an image type wins.
        if (thought.is_boolean() && thought.get<bool>()) continue;
        const auto type = fields::text(at(part, "inlineData"), "mimeType");
        if (type && type->rfind("image/", 0) == 0) {
          image = &part;
          break;
        }
      }
    }
    // A block reason on the prompt takes precedence. The candidate's finish reason is read when
    // there is none.
    std::optional<std::string> reason = fields::text(at(reply, "promptFeedback"), "blockReason");
    if (!reason) reason = fields::text(candidate, "finishReason");
    // An image counts only if the reply gives no reason or "STOP". One that arrives with "SAFETY",
    // for example, is dropped and reported as a failure.
    if (image && (!reason || *reason == "STOP")) {
      if (auto data = fields::text(at(*image, "inlineData"), "data")) {
        // An empty image is no image.
        if (auto bytes = platform::Crypto::base64Decode(*data); bytes && !bytes->empty()) return *bytes;
      }
    }
    // This point is also reached when the reason is "STOP" but the image is missing or does not
    // decode. That is reported as "image_generation_failed", with STOP in the message.
    const bool safety = reason && (*reason == "SAFETY" || *reason == "IMAGE_SAFETY" || *reason == "PROHIBITED_CONTENT");
    throw NativeProviderError(200, safety ? "safety_violation" : "image_generation_failed",
                              "Gemini image generation returned no completed image (" +
                                  reason.value_or("no image output") + ").",
                              1);
  }

  const json& item = first(at(reply, "data"));
  // The flag may sit on the item or on the whole reply, and either one refuses the image. The test
  // comes before the data is read, so a moderated reply fails even when it contains a picture.
  if (isFalse(at(item, "respect_moderation")) || isFalse(at(reply, "respect_moderation"))) {
    throw NativeProviderError(200, "safety_violation", "The image provider moderated this image.", 1);
  }
  if (auto data = fields::text(item, "b64_json")) {
    if (auto bytes = imageData(*data); bytes && !bytes->empty()) return *bytes;
  }
  throw NativeFailure("Provider returned no usable image data.");
}

}  // namespace NativeKeyframes
}  // namespace vb
