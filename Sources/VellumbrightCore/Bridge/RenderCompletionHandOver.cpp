#include "VellumbrightCore/Bridge/RenderCompletionHandOver.hpp"

#include "VellumbrightCore/Finishing/RenderCompletion.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

bool handOverCompletedRender(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                             const std::string& promptID, const nlohmann::json& fields,
                             const NativeRenderTransport& transport, const platform::HttpRequest& video,
                             std::stop_token stop) {
  RenderCompletionHandOver::Complete complete;
  {
    auto guard = engine.serialise();
    complete = engine.state<RenderCompletionHandOver>().complete;
  }
  if (!complete) return completeRender(engine, job, server, promptID, fields, transport, video, stop);
  return complete(engine, job, server, promptID, fields, transport, video, stop);
}

}  // namespace vb
