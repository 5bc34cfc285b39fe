#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/NativeBridgeProtocol.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

platform::HttpRequest cancelRequest(std::string url, std::string method, std::string authorization) {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", std::move(authorization));
  request.timeout = NativeBridgeProtocol::cancelTimeout;
  // A stop request is never repeated by the transport: the caller records what came of it.
  request.singleAttempt = true;
  return request;
}

std::string outcome(long status, const char* startedAlready) {
  if (status >= 200 && status <= 299) return "cancellation requested";
  if (startedAlready && status == 400) return std::string("unconfirmed: ") + startedAlready;
  return "unconfirmed: HTTP " + std::to_string(status);
}

std::string higgsfield(const std::string& promptID, const NativeRenderTransport& transport, std::stop_token stop) {
  const auto key = transport.credentials(NativeHiggsfield::account);
  const std::string url = NativeHiggsfield::base.address(
      "/requests/" + platform::Http::encodePathSegment(promptID) + "/cancel", "Invalid Higgsfield address.");
  const auto request = cancelRequest(url, "POST", NativeHiggsfield::authorization(key));
  return outcome(transport.fetch(request, stop).second, "Higgsfield had already started it");
}

std::string fal(const nlohmann::json& job, const std::string& promptID, const NativeRenderTransport& transport,
                std::stop_token stop) {
  const auto key = transport.credentials(NativeFal::account);
  const nlohmann::json* plan = fields::member(job, "plan");
  const auto model = NativeFal::model(plan ? fields::text(*plan, "model") : std::nullopt);
  const nlohmann::json* saved = fields::member(job, "falRequest");
  std::string path;
  if (auto cancelURL = saved ? fields::text(*saved, "cancelURL") : std::nullopt) {
    path = *cancelURL;
  } else {
    path = NativeFal::queueRoot(model ? model->imagePath : std::string()) + "/requests/" +
           platform::Http::encodePathSegment(promptID) + "/cancel";
  }
  const std::string url = NativeFal::base.address(path, "Invalid fal address.");
  const auto request = cancelRequest(url, "PUT", NativeFal::authorization(key));
  return outcome(transport.fetch(request, stop).second, "fal had already started it");
}

}  // namespace

std::string deleteRemote(NativeEngine& engine, const nlohmann::json& job,
                         const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                         std::stop_token stop) {
  static const std::string unavailable = "unconfirmed: original server or remote job ID unavailable";
  const auto promptID = fields::text(job, "promptId");
  const auto serverID = fields::text(job, "serverID");
  if (!promptID || !serverID) return unavailable;
  std::optional<NativeRenderServer> server;
  for (auto& entry : configuration.renderServers()) {
    if (entry.id == *serverID) {
      server = std::move(entry);
      break;
    }
  }
  if (!server) return unavailable;

  const std::string provider = server->provider.value_or("");
  if (provider == "heygen") return "unconfirmed: HeyGen can’t cancel a video once it is submitted; it is not downloaded";
  if (provider == "dezezeriv")
    return "unconfirmed: DezeZeriv can’t cancel a render once it has started; it is not downloaded";

  try {
    if (provider == "higgsfield") return higgsfield(*promptID, transport, stop);
    if (provider == "fal") return fal(job, *promptID, transport, stop);
    const platform::HttpRequest request = bridgeCancelRequest(engine, *server, *promptID, transport);
    return outcome(transport.fetch(request, stop).second, nullptr);
  } catch (const NativeFailure& failure) {
    return "unconfirmed: " + failure.message;
  } catch (const std::exception& failure) {
    return "unconfirmed: " + std::string(failure.what());
  } catch (...) {
    return "unconfirmed: the cancellation could not be sent.";
  }
}

}  // namespace vb
