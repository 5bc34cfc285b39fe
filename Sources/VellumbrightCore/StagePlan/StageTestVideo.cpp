#include "VellumbrightCore/StagePlan/StageTestVideo.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeProtocol.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionSteps.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"

namespace vb {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double statusTimeout = 60;
constexpr double videoTimeout = 60;
constexpr double cancelTimeout = 60;
constexpr const char* lookName = "stage-test-look.png";
constexpr const char* closingName = "stage-test-closing.png";

const json& objectAt(const json& plan, const char* key) {
  static const json none;
  const json* value = fields::member(plan, key);
  return value && value->is_object() ? *value : none;
}

std::string textOr(const json& plan, const char* key, const char* fallback) {
  return fields::text(plan, key).value_or(fallback);
}

std::string mediaBytes(NativeEngine& engine, const std::string& chapterID, const std::string& name) {
  fs::path file;
  {
    auto guard = engine.serialise();
    file = mediaURL(engine, chapterID, name);
  }
  return readMediaFile(file, name);
}

json parsedObject(const std::string& body) {
  json reply = json::parse(body, nullptr, false);
  return reply.is_object() ? reply : json::object();
}

bool isCancellation(std::exception_ptr error, const std::stop_token& stop) {
  if (stop.stop_requested()) return true;
  try {
    std::rethrow_exception(error);
  } catch (const platform::TaskCancelled&) {
    return true;
  } catch (const platform::HttpTransportError& transport) {
    return transport.cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::vector<platform::Http::Part> stageTestVideoForm(NativeEngine& engine, const std::string& chapterID,
                                                     const json& plan, const StageTestVideoRequest& request,
                                                     const std::string& clientRef) {
  std::vector<platform::Http::Part> parts = NativeBridgeForm::planFields(plan, clientRef);
  const auto file = [&](std::string name, std::string bytes, std::string filename, std::string type) {
    parts.push_back({std::move(name), std::move(bytes), std::move(filename), std::move(type)});
  };
  const auto media = [&](const char* name, const json& entry) {
    const std::string filename = fields::text(entry, "file").value_or("");
    file(name, mediaBytes(engine, chapterID, filename), filename, fields::text(entry, "mime").value_or("image/png"));
  };

  const std::string workflow = textOr(plan, "workflow", "i2v");
  static const json noReferences = json::array();
  const json* listed = fields::member(plan, "references");
  const json& references = listed && listed->is_array() ? *listed : noReferences;
  const std::string number = std::to_string(fields::integer(plan, "number").value_or(0));

  static const json noEntry = json::object();
  for (const json& listedEntry : references) {
    const json& entry = listedEntry.is_object() ? listedEntry : noEntry;
    if (request.look && fields::textIs(entry, "kind", "stageLook")) file("images", *request.look, lookName, "image/png");
    else media("images", entry);
  }
  if (const json& keyframe = objectAt(plan, "keyframe"); fields::text(keyframe, "file")) {
    if (request.look) file("image", *request.look, lookName, "image/png");
    else media("image", keyframe);
  }
  if (workflow == "i2v" || workflow == "av") {
    const json& end = objectAt(plan, "endKeyframe");
    if (request.endLook) file("last_image", *request.endLook, closingName, "image/png");
    else if (fields::text(end, "file")) media("last_image", end);
  }
  if (workflow == "stage" && request.stageVideo) {
    const fs::path& video = *request.stageVideo;
    file("video", readMediaFile(video, video.filename().string()), "stage-take-" + number + ".mp4", "video/mp4");
  }
  if (fields::isTrue(plan, "useAudio")) {
    if (auto clip = fields::text(plan, "sourceClip"))
      file("audio", mediaBytes(engine, chapterID, *clip), "take-" + number + ".wav", "audio/wav");
  }
  return parts;
}

std::string stageTestVideo(NativeEngine& engine, const StageTestVideoRequest& request,
                           const StageTestVideoCalls& calls, std::stop_token stop) {
  const NativeRenderServer& server = request.server;
  const auto report = [&](const std::string& line) {
    if (calls.progress) calls.progress(line);
  };

  // 1-2: the take, planned as the render queue plans it.
  const Document chapter = load(engine, request.chapterID).project;
  const Document& shots = fields::objectsOf(chapter, "shots");
  const auto found = std::find_if(shots.begin(), shots.end(),
                                  [&](const Document& entry) { return fields::textIs(entry, "id", request.takeID); });
  if (found == shots.end()) throw NativeFailure("Take not found.");
  NativeRenderOptions options = request.options;
  options.useStageVideo = request.stageVideo.has_value();
  NativeRenderItem item(request.takeID);
  if (request.stageVideo) {
    item.stageVideo = fs::absolute(*request.stageVideo).string();
    item.stageLegend = request.legend;
  }
  const Document plan = NativeRenderPlanner::plan(chapter, *found, item, options);
  const std::string workflow = textOr(plan, "workflow", "i2v");
  const std::string prompt = textOr(plan, "prompt", "");
  const std::int64_t number = fields::integer(plan, "number").value_or(0);

  // 3: the whole form, every file read, before the key is looked up or anything is sent.
  const std::string boundary = "vellumbright-stage-" + platform::Text::uppercased(engine.uuid());
  const std::string clientRef = "stage-test-" + platform::Text::lowercased(engine.uuid());
  std::string contentType;
  std::string body = platform::Http::multipart(stageTestVideoForm(engine, request.chapterID, plan, request, clientRef),
                                               contentType, boundary);

  // 4-5: the key once, then the address.
  const std::string key = calls.transport.credentials(server.credentialAccount()).value_or("");
  try {
    NativeBridge::endpoint(server.address);
  } catch (const NativeFailure&) {
    throw NativeFailure("Invalid bridge address.");
  }
  NativeRenderTransport keyed = calls.transport;
  keyed.credentials = [key](const std::string&) -> std::optional<std::string> { return key; };
  const auto bridge = [&](const std::string& path, const std::string& method, std::optional<std::string> data,
                          const std::string& type, double timeout) {
    return bridgeRequest(engine, server, path, method, std::move(data), type, timeout, keyed);
  };

  // 6-7: the paid submission, sent once.
  report("Sending take " + std::to_string(number) + " to " + server.name + " (" + workflow + ")\u2026");
  platform::HttpRequest submission =
      bridge("/jobs", "POST", std::move(body), contentType, NativeBridgeProtocol::submitTimeout);
  submission.singleAttempt = true;
  const auto [submitted, submitStatus] = calls.transport.fetch(submission, stop);
  submission = {};
  const json submitReply = json::parse(submitted, nullptr, false);
  const auto promptID = fields::text(submitReply, "prompt_id");
  if (submitStatus < 200 || submitStatus > 299 || !promptID)
    throw NativeFailure(NativeBridgeForm::errorMessage(submitReply.is_object() ? submitReply : json(), submitStatus));

  // 8-9: polling until the job ends; there is no overall limit.
  const platform::NowFunction clock = calls.clock ? calls.clock : platform::NowFunction(platform::Clock::uptime);
  const platform::WaitFunction wait = calls.wait ? calls.wait : platform::WaitFunction(platform::waitFor);
  const double start = clock();
  const std::string jobPath = NativeBridgeProtocol::jobPath(*promptID);
  std::pair<std::string, long> video;
  for (;;) {
    std::pair<std::string, long> reply;
    try {
      wait(calls.pollEvery, stop);
      reply = calls.transport.fetch(bridge(jobPath, "GET", std::nullopt, "application/json", statusTimeout), stop);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      if (!isCancellation(error, stop)) throw;
      // The job would go on rendering, and billing, on the server: it is called off first.
      try {
        calls.transport.fetch(bridge(jobPath, "DELETE", std::nullopt, "application/json", cancelTimeout), {});
      } catch (...) {
      }
      throw platform::TaskCancelled();
    }
    const json status = parsedObject(reply.first);
    const std::string word = fields::text(status, "status").value_or("");
    if (reply.second == 200 && word == "complete") {
      report("Downloading the video\u2026");
      video = calls.transport.fetch(
          bridge(NativeBridgeProtocol::videoPath(*promptID), "GET", std::nullopt, "application/json", videoTimeout),
          stop);
      break;
    }
    if (word == "failed" || word == "cancelled" || reply.second == 404)
      throw NativeFailure(server.name + ": the render " + (word.empty() ? "was not found" : word) + ". " +
                          fields::text(status, "error").value_or(""));
    const auto seconds = static_cast<std::int64_t>(clock() - start);
    report("Rendering on " + server.name + " \u00b7 " + (word.empty() ? "waiting" : word) + " \u00b7 " +
           std::to_string(seconds) + " s");
  }

  // 10: the video under a temporary name beside `output`, moved into place once complete.
  if (video.second != 200 || video.first.empty())
    throw NativeFailure(server.name + " finished but the video could not be downloaded (HTTP " +
                        std::to_string(video.second) + ").");
  if (request.output.has_parent_path()) fs::create_directories(request.output.parent_path());
  platform::writeFileAtomically(request.output, video.first);
  return prompt;
}

std::optional<NativeBillingEntry> stageTestVideoCost(const NativeEngine& engine, const NativeRenderServer& server,
                                                     const std::string& chapterID, const std::string& takeID,
                                                     double estimatedUSD, double seconds) {
  if (!server.vastInstanceID || !(estimatedUSD > 0)) return std::nullopt;
  NativeBillingEntry entry(platform::Text::lowercased(engine.uuid()), engine.now(), NativeMeter::sessionID(),
                           NativeCostStep::video, NativeDataLocation::cloud, NativeDataLocations::providerName("vast"),
                           "MiniMax H3 (Stage test)", seconds, "GPU seconds", seconds > 0 ? estimatedUSD / seconds : 0,
                           estimatedUSD);
  entry.chapterID = chapterID;
  entry.takeID = takeID;
  entry.instanceID = server.vastInstanceID;
  entry.detail = "Vellumbright Stage test render (estimate until reconciled)";
  return entry;
}

}  // namespace vb
