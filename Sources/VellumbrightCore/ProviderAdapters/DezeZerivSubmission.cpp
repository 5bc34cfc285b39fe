#include "VellumbrightCore/ProviderAdapters/DezeZerivSubmission.hpp"

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ProviderAdapters/DezeZerivAdapter.hpp"
#include "VellumbrightCore/ProviderAdapters/DezeZerivBrowserAdapter.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionFrame.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

using nlohmann::json;

// The call that starts a paid generation, as the cost gate is shown it; never sent. The meter
// reads the model from its arguments, so the slug stands there alone.
platform::HttpRequest gateRequest(const NativeDezeZerivVideoModel& model, const std::string& token) {
  platform::HttpRequest request;
  request.url = NativeDezeZeriv::mcp();
  request.method = "POST";
  request.timeout = 120;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"},
                     {"MCP-Protocol-Version", "2025-06-18"},
                     {"Authorization", "Bearer " + token}};
  const json body = {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "confirm_generation"}, {"arguments", {{"model", model.slug}}}}}};
  request.body = body.dump();
  return request;
}

}  // namespace

void submitDezeZeriv(NativeEngine& engine, const json& job, const NativeRenderServer& server,
                     const NativeRenderTransport& transport, std::stop_token stop) {
  const std::optional<SubmissionFrame> frame = SubmissionFrame::of(engine, job, stop);
  if (!frame) return;
  const json& plan = frame->plan();

  // Checked before the path is chosen, so it holds for both.
  const std::optional<NativeDezeZerivVideoModel> model = NativeDezeZeriv::videoModel(fields::text(plan, "model"));
  if (!model) {
    frame->fail("This render’s DezeZeriv model is no longer available. Render the take again.");
    return;
  }
  // The browser session needs no sign-in to the tool endpoint.
  if (NativeDezeZerivBrowser::uses(plan)) {
    submitDezeZerivBrowser(engine, job, server, transport, stop);
    return;
  }

  const platform::HttpSend send = dezeZerivSend(transport.fetch, stop);
  std::string token;
  try {
    token = NativeDezeZeriv::accessToken(transport.credentials(NativeDezeZeriv::account), "Rendering with DezeZeriv",
                                         send, NativeDezeZeriv::saveTokens, [&engine] { return engine.now(); });
    // Nothing reaches the tools before the gate has allowed the paid generation.
    frame->gate(gateRequest(*model, token));
  } catch (...) {
    if (frame->stopping()) return;
    frame->fail(failureDescription(std::current_exception()));
    return;
  }

  // The gate may have waited on the user: a job cancelled or halted meanwhile stays as it is.
  std::optional<json> marked = frame->markSubmittingAndRead({{"serverID", server.id},
                                                             {"clientRef", frame->id()},
                                                             {"status", "submitting"},
                                                             {"message", "Uploading the take’s keyframe to DezeZeriv."}});
  if (!marked) return;
  (*marked)["serverID"] = server.id;
  advanceDezeZeriv(engine, *marked, *model, token, transport.fetch, stop);
}

}  // namespace vb
