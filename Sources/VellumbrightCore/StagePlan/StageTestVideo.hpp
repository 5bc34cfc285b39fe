#pragma once
// The stage test bench's test video on one of the studio's render servers, outside the render
// queue: the take's render job planned as the queue would plan it, sent once to a bridge as one
// multipart form, polled until it ends and downloaded into a given file. Nothing is written to
// the library; the billing entry of a rented GPU server is made here and recorded by the caller.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Http.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

class NativeEngine;

struct StageTestVideoRequest {
  std::string chapterID;
  std::string takeID;
  NativeRenderServer server;
  NativeRenderOptions options;
  // The video of the take's 3-D preview; with it the render follows the stage.
  std::optional<std::filesystem::path> stageVideo;
  std::optional<std::map<std::string, std::string>> legend;  // figure name to colour in the stage video
  std::optional<std::string> look;     // PNG bytes standing in for the opening keyframe and a "stageLook" picture
  std::optional<std::string> endLook;  // PNG bytes standing in for the closing keyframe
  std::filesystem::path output;        // where the finished video goes
};

struct StageTestVideoCalls {
  // Only `fetch` (the bridge client's by default) and `credentials` (the keyring's) are used.
  NativeRenderTransport transport;
  double pollEvery = 5;
  platform::WaitFunction wait;   // empty: platform::waitFor
  platform::NowFunction clock;   // a clock that keeps counting while asleep; empty: platform::Clock::uptime
  std::function<void(const std::string&)> progress;
};

// Returns the prompt sent with the job. Throws "Take not found.", the planner's, the media
// lookups' and the key lookup's errors before anything is sent; "Invalid bridge address.";
// the bridge form's text for a refused submission; "<server>: the render <status>. <error>"
// for a job that failed, was cancelled or vanished; "<server> finished but the video could not
// be downloaded (HTTP <status>)."; and the fetch's and the file's own errors. The submission
// is sent once and never again. Stopping `stop` while it waits for the job, or while it asks
// for its status, cancels the job on the bridge and then throws platform::TaskCancelled. Call
// without the engine's lock.
std::string stageTestVideo(NativeEngine& engine, const StageTestVideoRequest& request,
                           const StageTestVideoCalls& calls, std::stop_token stop = {});

// The parts of the submission form for `plan` (a render plan; missing or mistyped keys take
// their defaults), in the bridge's order, each media file read as its part is made.
std::vector<platform::Http::Part> stageTestVideoForm(NativeEngine& engine, const std::string& chapterID,
                                                     const nlohmann::json& plan, const StageTestVideoRequest& request,
                                                     const std::string& clientRef);

// The estimate of a test video rendered on a rented server, to be reconciled with the rental's
// charges later; none for a server that is not rented or an estimate that is not above 0. The
// engine gives the time and the entry's id.
std::optional<NativeBillingEntry> stageTestVideoCost(const NativeEngine& engine, const NativeRenderServer& server,
                                                     const std::string& chapterID, const std::string& takeID,
                                                     double estimatedUSD, double seconds);

}  // namespace vb
