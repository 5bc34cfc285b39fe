#pragma once
// Still images on DezeZeriv as the keyframe pipeline uses them: a current access token, one
// generated image, and fitting its bytes to the canvas. The calls that talk to the service
// are filled in by its web-session client; until then they fail with a clear message, and
// callers take them through `NativeDezeZerivImageClient` so they can be replaced.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Http.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

namespace vb {

struct NativeDezeZerivImage {
  std::string bytes;
  std::string prompt;                               // as sent
  std::vector<NativeKeyframes::Reference> submitted;  // as sent, in sending order
};

struct NativeDezeZerivImageClient {
  // One HTTP exchange: the reply body and its status.
  using Fetch = std::function<std::pair<std::string, long>(const platform::HttpRequest&)>;
  using Progress = std::function<void(const std::string&)>;

  // The stored sign-in (none: not signed in), the feature text, the fetch.
  std::function<std::string(const std::optional<std::string>& stored, const std::string& feature, const Fetch& fetch)>
      accessToken;
  // Model id, quality, prompt, references, width, height, token, fetch, progress, poll delay (s).
  std::function<NativeDezeZerivImage(const std::string& model, const std::string& quality, const std::string& prompt,
                                     const std::vector<NativeKeyframes::Reference>& references, std::int64_t width,
                                     std::int64_t height, const std::string& token, const Fetch& fetch,
                                     const Progress& progress, double pollDelay)>
      image;
  // Image bytes filled into exactly width x height (scaled to cover, cropped around the centre), as PNG.
  std::function<std::string(const std::string& bytes, std::int64_t width, std::int64_t height)> filled;

  // The service's own client.
  static NativeDezeZerivImageClient standard();
};

}  // namespace vb
