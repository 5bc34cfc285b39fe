#pragma once
// Where a status check hands a bridge render that the server reports completed: the step that
// downloads, finishes and publishes the video. Hosts and tests may put their own in its place.
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Http.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderServer;
struct NativeRenderTransport;

// Engine state, reached with `engine.state<RenderCompletionHandOver>()` while holding the
// engine's lock.
struct RenderCompletionHandOver {
  // Writes `fields` on the job with its own status, fetches the video with `video` and finishes
  // it; true when the render was completed. Throws what went wrong.
  using Complete = std::function<bool(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                                      const std::string& promptID, const nlohmann::json& fields,
                                      const NativeRenderTransport& transport, const platform::HttpRequest& video,
                                      std::stop_token stop)>;
  // Empty: the library's own completion, `completeRender`.
  Complete complete;
};

// Runs the engine's completion step; called without the engine's lock.
bool handOverCompletedRender(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                             const std::string& promptID, const nlohmann::json& fields,
                             const NativeRenderTransport& transport, const platform::HttpRequest& video,
                             std::stop_token stop = {});

}  // namespace vb
