#pragma once
// Still images on DezeZeriv as the keyframe pipeline uses them: a current access token, one
// generated image (`NativeDezeZeriv::image`), and fitting its bytes to the canvas. Callers take
// them through `NativeDezeZerivImageClient` so tests can replace any of the three.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Http.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

namespace vb {

struct NativeDezeZerivImage {
  std::string bytes;                                // as downloaded
  std::string prompt;                               // the whole prompt the request was made from
  std::vector<NativeKeyframes::Reference> submitted;  // the references considered for the upload,
                                                      // in priority order; empty without one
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

  // The service's own client: tokens from the stored sign-in (refreshed ones saved to the
  // keyring), images whose wait reads `now` and pauses with `wait`, ended by `stop`. `now` is
  // also the clock the tokens' expiry is read against.
  static NativeDezeZerivImageClient standard(platform::NowFunction now = platform::Clock::now,
                                             platform::WaitFunction wait = platform::waitFor,
                                             std::stop_token stop = {});
};

}  // namespace vb
