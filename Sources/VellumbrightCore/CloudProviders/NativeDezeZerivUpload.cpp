// Reference pictures stored with DezeZeriv: prepared (sent as they are where the service takes
// them, else as a bounded JPEG), then sent to the upload link the service hands out.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Platform/Image.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Url.hpp"
#include "VellumbrightCore/CloudProviders/HostedVideoRequests.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace {

using nlohmann::json;

constexpr std::size_t byteLimit = 9'500'000;
constexpr std::int64_t pixelLimit = 40'000'000;
constexpr int convertedSide = 3072;
constexpr double convertedQuality = 0.88;
constexpr double toolTimeout = 120;
constexpr double transferTimeout = 180;

const char* const unreadable = "The picture could not be read for DezeZeriv.";

// The upload link when it is https as written and on the API root's own host.
std::optional<std::string> uploadLink(const json& reply) {
  if (!reply.is_object() || !reply.contains("upload_url")) return std::nullopt;
  auto link = hosted::httpsAddress(reply["upload_url"]);
  if (!link) return std::nullopt;
  const auto target = platform::Url::parse(*link);
  const auto root = platform::Url::parse(NativeDezeZeriv::api.get());
  if (!target || !root || target->lowerHost().empty() || target->lowerHost() != root->lowerHost()) return std::nullopt;
  return link;
}

}  // namespace

std::string NativeDezeZeriv::jpeg(const platform::Picture& picture, double quality) {
  const int q = static_cast<int>(std::clamp(std::lround(quality * 100), 1L, 100L));
  try {
    return picture.jpeg(q);
  } catch (const std::exception&) {
    throw NativeFailure("The picture could not be prepared for DezeZeriv.");
  }
}

NativeDezeZerivPicture NativeDezeZeriv::uploadable(std::string_view bytes) {
  const std::optional<std::string> type = NativeKeyframes::imageType(bytes);
  if (type && bytes.size() <= byteLimit) {
    // Only the header is read: a picture the service takes is sent byte for byte.
    const auto header = platform::Image::header(bytes);
    if (header && header->pixels() <= pixelLimit) return {std::string(bytes), *type};
  }
  std::optional<platform::Picture> thumbnail;
  try {
    thumbnail = platform::Picture::thumbnail(bytes, convertedSide, platform::Image::maxPixels);
  } catch (const std::exception&) {
    throw NativeFailure(unreadable);
  }
  return {jpeg(*thumbnail, convertedQuality), "image/jpeg"};
}

std::string NativeDezeZeriv::upload(std::string_view bytes, const std::string& token, const platform::HttpSend& fetch) {
  const NativeDezeZerivPicture prepared = uploadable(bytes);

  const json started = call("start_reference_upload", json::object(), token, fetch, toolTimeout);
  requireNoNotice(started);
  const auto id = fields::text(started, "upload_id");
  const auto link = uploadLink(started);
  if (!id || !link) throw NativeFailure("DezeZeriv returned no upload link.");

  // The link is the service's own: it gets the picture and its type, never the access token.
  platform::HttpRequest transfer;
  transfer.method = "POST";
  transfer.url = *link;
  transfer.headers = {{"Content-Type", prepared.type}};
  transfer.body = prepared.data;
  transfer.timeout = transferTimeout;
  transfer.onlyGivenHeaders = true;
  const platform::HttpResponse sent = fetch(transfer);
  json answer = json::parse(sent.body, nullptr, false);
  if (!answer.is_object()) answer = json::object();
  if (sent.status < 200 || sent.status > 299 || !fields::isTrue(answer, "ok")) {
    const std::string reason = fields::text(answer, "message").value_or("HTTP " + std::to_string(sent.status));
    throw NativeFailure("DezeZeriv did not accept the picture: " + reason + ".");
  }

  const json stored = call("get_reference_upload", {{"upload_id", *id}}, token, fetch, toolTimeout);
  if (stored.is_object() && stored.contains("image_url")) {
    if (auto address = hosted::httpsAddress(stored["image_url"])) return *address;
  }
  throw NativeFailure("DezeZeriv stored the picture but returned no link to it.");
}

}  // namespace vb
