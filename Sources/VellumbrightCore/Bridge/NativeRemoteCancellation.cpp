#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/NativeBridgeProtocol.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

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
  if (provider == "higgsfield") return "unconfirmed: Higgsfield cancellation is not built yet.";
  if (provider == "fal") return "unconfirmed: fal cancellation is not built yet.";

  try {
    const platform::HttpRequest request = bridgeCancelRequest(engine, *server, *promptID, transport);
    const long status = transport.fetch(request, stop).second;
    if (status >= 200 && status <= 299) return "cancellation requested";
    return "unconfirmed: HTTP " + std::to_string(status);
  } catch (const NativeFailure& failure) {
    return "unconfirmed: " + failure.message;
  } catch (const std::exception& failure) {
    return "unconfirmed: " + std::string(failure.what());
  } catch (...) {
    return "unconfirmed: the cancellation could not be sent.";
  }
}

}  // namespace vb
