#include <nlohmann/json.hpp>

#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZerivBrowserSession.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {

using nlohmann::json;

std::string NativeDezeZerivBrowser::origin() {
  std::string address = NativeServiceAddresses::base(NativeService::dezeZerivWeb);
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::string NativeDezeZerivBrowser::host() { return NativeServiceAddresses::hostOf(origin()); }

bool NativeDezeZerivBrowser::supports(const std::optional<std::string>& model) { return model && *model == modelID; }

platform::HttpRequest NativeDezeZerivBrowser::request(const std::string& path, const std::string& token,
                                                      const std::optional<json>& body) {
  platform::HttpRequest request;
  request.url = NativeDezeZeriv::api.get() + path;
  request.timeout = requestTimeout;
  request.headers = {{"Authorization", "Bearer " + token}, {"Origin", origin()}, {"Accept", "application/json"}};
  if (body) {
    request.body = body->dump();
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
  }
  return request;
}

platform::HttpRequest NativeDezeZerivBrowser::submission(const json& plan, const std::vector<std::string>& urls,
                                                         const std::optional<std::string>& audio,
                                                         const std::string& token, const std::string& id) {
  if (!uses(plan) || urls.size() > maxImages || urls.size() != images(plan).size())
    throw NativeFailure("Seedance uploads do not match the render plan.");
  const std::optional<bool> useAudio = fields::flag(plan, "useAudio");
  if (useAudio ? *useAudio != audio.has_value() : audio.has_value())
    throw NativeFailure("Seedance recorded audio is missing or unexpected.");
  const NativeDezeZerivBrowserClaims claims = NativeDezeZerivBrowserSession::claims(token);

  json references = json::array();
  if (audio) references.push_back({{"kind", "audio"}, {"role", "soundtrack"}, {"index", 0}, {"url", *audio}});
  for (std::size_t index = 0; index < urls.size(); ++index)
    references.push_back({{"kind", "image"}, {"role", "reference"}, {"index", index}, {"url", urls[index]}});
  const long long duration = fields::integral(plan, "billedSeconds").value_or(5);
  const std::string resolution = fields::text(plan, "resolution").value_or("720p");
  const std::string aspect = fields::text(plan, "aspect").value_or("16:9");
  const std::string prompt = fields::text(plan, "prompt").value_or("");
  const json audioURLs = audio ? json::array({*audio}) : json::array();

  const json parameters = {{"modelId", "seedance-2-5"},
                           {"prompt", prompt},
                           {"mode", "omni"},
                           {"references", references},
                           {"aspectRatio", aspect},
                           {"resolution", resolution},
                           {"duration", duration},
                           {"inputValues",
                            {{"aspectRatio", aspect},
                             {"aspect_ratio", aspect},
                             {"duration", std::to_string(duration)},
                             {"resolution", resolution},
                             {"mode", "t2v"}}}};
  const json body = {{"workflow_name", "seedance-2-5-piapi"},
                     {"agentSlug", "seedance-2-5"},
                     {"text", prompt},
                     {"user", claims.user},
                     {"requestId", id},
                     {"sessionId", id},
                     {"mode", "omni"},
                     {"category", "video"},
                     {"references", references},
                     {"image_urls", urls},
                     {"imageUrls", urls},
                     {"audio_urls", audioURLs},
                     {"audioUrls", audioURLs},
                     {"aspectRatio", aspect},
                     {"duration", duration},
                     {"resolution", resolution},
                     {"generationParams", parameters},
                     {"generationBillingMode", "included"},
                     {"useCreditsForParallel", false}};
  return request("/send-to-workflow", token, body);
}

}  // namespace vb
