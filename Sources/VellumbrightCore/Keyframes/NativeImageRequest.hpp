#pragma once
// One planned keyframe as the exact request of its image service (OpenAI, Gemini or xAI), and
// the service's reply as image bytes or a classified failure. Nothing here sends: the caller
// sends the request once, through its injected sender.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Http.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {

namespace platform {
class UserDefaults;
}

// Base addresses of the image services, taken from the one address table when the options are
// made; a test may point one request elsewhere.
struct NativeImageEndpoints {
  std::string openAI = NativeServiceAddresses::base(NativeService::openAI);
  std::string gemini = NativeServiceAddresses::base(NativeService::gemini);
  std::string xAI = NativeServiceAddresses::base(NativeService::xAI);

  // The three addresses as `defaults` hold them (see NativeServiceAddresses::base).
  static NativeImageEndpoints from(platform::UserDefaults& defaults);
  // `base` followed by `path`, with exactly one "/" between them.
  static std::string join(const std::string& base, const std::string& path);
};

namespace NativeKeyframes {

struct ImageRequest {
  platform::HttpRequest request;   // paid: to be sent exactly once, on a fresh connection
  std::string prompt;              // as sent
  std::vector<Reference> references;  // as sent, in sending order
};

struct ImageRequestOptions {
  NativeImageEndpoints endpoints;
  platform::UuidFunction uuid;  // the multipart boundary's UUID; platform::Uuid::make when empty
  std::string locale;           // for the count in the xAI length message; empty: the user's
};

// The request of `model`'s provider ("xai", "gemini", anything else OpenAI). The key goes only
// into the authorisation header. Fails with NativeFailure beyond a provider's limits (more than
// 14 Gemini references, an xAI prompt over 32,000 UTF-16 units) before anything is built.
ImageRequest imageRequest(const NativeImageModel& model, const std::string& quality, const std::string& prompt,
                          const std::vector<Reference>& references, const std::string& key, const Canvas& canvas,
                          const ImageRequestOptions& options = {});

// The image of a provider's reply body. A refusal inside the reply is a NativeProviderError
// with status 200 (code "safety_violation" for a safety stop); any other unusable OpenAI or xAI
// reply is NativeFailure "Provider returned no usable image data.".
std::string imageBytes(const std::string& provider, std::string_view body);

// The image in an OpenAI or xAI reply's base64 text: strict standard base64 (no line breaks or
// stray characters) of at most 41,943,040 bytes (40 MiB); none otherwise.
std::optional<std::string> imageData(std::string_view base64);

}  // namespace NativeKeyframes
}  // namespace vb
