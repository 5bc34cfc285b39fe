// One still image made by a DezeZeriv image model through its tools: reference sheet, quote,
// credit check, the one paid confirmation, a bounded wait and the download.
#include "VellumbrightCore/CloudProviders/NativeDezeZerivImages.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Characters.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {
namespace {

using nlohmann::json;

void report(const NativeDezeZeriv::ImageProgress& progress, const std::string& text) {
  if (progress) progress(text);
}

// The first non-empty text of `keys` in the answer.
std::optional<std::string> firstText(const json& answer, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto found = fields::text(answer, key); found && !found->empty()) return found;
  return std::nullopt;
}

// The code of a generation that ended without a picture: a refusal of DezeZeriv's safety or
// moderation checks is a safety rejection, which the keyframe step answers with its PG-13 retry.
std::string failureCode(const std::string& text) {
  const std::string lowered = platform::Text::lowercased(text);
  if (lowered.find("safety") != std::string::npos || lowered.find("moderat") != std::string::npos)
    return "safety_violation";
  return "image_generation_failed";
}

platform::HttpSend adapted(const NativeDezeZerivImageClient::Fetch& fetch) {
  return [fetch](const platform::HttpRequest& request) {
    auto [body, status] = fetch(request);
    platform::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.url = request.url;
    return response;
  };
}

}  // namespace

NativeDezeZerivImage NativeDezeZeriv::image(const std::string& model, const std::string& quality,
                                            const std::string& prompt,
                                            const std::vector<NativeKeyframes::Reference>& references,
                                            std::int64_t width, std::int64_t height, const std::string& token,
                                            const platform::HttpSend& fetch, const ImageProgress& progress,
                                            double pollDelay, const platform::NowFunction& now,
                                            const platform::WaitFunction& wait, std::stop_token stop) {
  const std::optional<NativeDezeZerivImageModel> entry = imageModel(model);
  if (!entry) throw NativeFailure("Choose an DezeZeriv image model.");

  json arguments = {{"model", entry->slug}, {"included_only", false}};
  std::string used = prompt;
  std::vector<NativeKeyframes::Reference> submitted;
  if (entry->acceptsImage && !references.empty()) {
    const std::vector<NativeKeyframes::Prioritized> kept = NativeKeyframes::prioritized(references, imageReferences);
    std::vector<NativeKeyframes::Reference> chosen;
    chosen.reserve(kept.size());
    for (const auto& pick : kept) chosen.push_back(pick.ref);
    if (const std::optional<NativeDezeZerivSheet> sheet = referenceSheet(chosen)) {
      used = sheetPrompt(NativeKeyframes::grokReferencePrompt(prompt, references, kept), sheet->names);
      submitted = std::move(chosen);
      report(progress, std::string("Uploading the reference") + (sheet->names.size() == 1 ? "" : " sheet") +
                           " to DezeZeriv\u2026");
      arguments["image_url"] = upload(sheet->data, token, fetch);
    }
  }

  arguments["prompt"] = platform::prefixCharacters(used, imagePromptLimit);
  if (auto aspect = nearestAspect(width, height, entry->aspects)) arguments["aspect_ratio"] = *aspect;
  arguments["resolution"] = quality == "high" ? "1440p" : "1080p";
  if (std::find(entry->qualities.begin(), entry->qualities.end(), quality) != entry->qualities.end())
    arguments["quality"] = quality;

  const NativeDezeZerivQuote priced = quote(call("preview_generation", arguments, token, fetch, imageToolTimeout));
  if (priced.available && *priced.available < priced.maxCredits && !priced.included)
    throw NativeFailure("DezeZeriv: this image costs up to " + std::to_string(priced.maxCredits) + " credits and " +
                        std::to_string(*priced.available) + " are left. Add credits at " +
                        NativeDezeZerivBrowser::host() + ", or choose another model.");

  // The paid step: sent once, whatever becomes of its answer.
  const json confirmed =
      call("confirm_generation", {{"quote_id", priced.id}, {"confirmed", true}}, token, fetch, imageToolTimeout);
  requireNoNotice(confirmed);
  const std::optional<std::string> generation = fields::text(confirmed, "id");
  if (!generation)
    throw NativeFailure("DezeZeriv did not start the image: " +
                        firstText(confirmed, {"notice", "status_label"}).value_or("no generation ID") + ".");
  report(progress, "Rendering on DezeZeriv\u2026");

  const double limit = now() + imageWaitLimit;
  std::optional<std::string> address;
  while (!address) {
    if (!(now() < limit))
      throw NativeFailure("DezeZeriv is still rendering the image after 10 minutes (generation " + *generation +
                          "). It may still finish in My Media on " + NativeDezeZerivBrowser::host() + ".");
    wait(pollDelay, stop);
    if (stop.stop_requested()) throw platform::TaskCancelled();
    const json answer = call("get_media_generation", {{"id", *generation}}, token, fetch, imageToolTimeout);
    const std::string state = status(answer);
    if (state == "completed") {
      NativeDezeZerivResult ended = result(answer);
      if (!ended.url) throw NativeFailure(ended.error);
      address = std::move(ended.url);
    } else if (state == "failed" || state == "cancelled") {
      const std::string text = result(answer).error;
      throw NativeProviderError(200, failureCode(text), text, 1);
    }
  }

  // The result's address is DezeZeriv's to hand out: it gets a plain GET over https, carrying
  // nothing of the user's.
  platform::HttpRequest download;
  download.url = *address;
  download.timeout = imageDownloadTimeout;
  download.onlyGivenHeaders = true;
  download.httpsOnly = true;
  platform::HttpResponse picture = fetch(download);
  if (picture.status < 200 || picture.status > 299 || !NativeKeyframes::imageType(picture.body))
    throw NativeFailure("The DezeZeriv image could not be downloaded (HTTP " + std::to_string(picture.status) + ").");
  return {std::move(picture.body), used, std::move(submitted)};
}

NativeDezeZerivImageClient NativeDezeZerivImageClient::standard(platform::NowFunction now,
                                                                platform::WaitFunction wait, std::stop_token stop) {
  if (!now) now = platform::Clock::now;
  if (!wait) wait = platform::waitFor;
  NativeDezeZerivImageClient client;
  client.accessToken = [now](const std::optional<std::string>& stored, const std::string& feature,
                             const Fetch& fetch) {
    return NativeDezeZeriv::accessToken(stored, feature, adapted(fetch), NativeDezeZeriv::saveTokens, now);
  };
  client.image = [now, wait = std::move(wait), stop](
                     const std::string& model, const std::string& quality, const std::string& prompt,
                     const std::vector<NativeKeyframes::Reference>& references, std::int64_t width,
                     std::int64_t height, const std::string& token, const Fetch& fetch, const Progress& progress,
                     double pollDelay) {
    return NativeDezeZeriv::image(model, quality, prompt, references, width, height, token, adapted(fetch), progress,
                                  pollDelay, now, wait, stop);
  };
  client.filled = [](const std::string& bytes, std::int64_t width, std::int64_t height) {
    return NativeDezeZeriv::filled(bytes, static_cast<int>(width), static_cast<int>(height));
  };
  return client;
}

}  // namespace vb
