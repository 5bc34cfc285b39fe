#include "VellumbrightCore/Bridge/NativeVideoSubmission.hpp"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Bridge/BridgeVideoJobs.hpp"
#include "VellumbrightCore/Bridge/NativeTakeVideo.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {

namespace {

const char* const rejected = "The bridge rejected the request or upload failed. Check the configuration before retrying.";

bool finished(const Document& job) {
  return fields::textIs(job, "status", "completed") || fields::textIs(job, "status", "failed") ||
         fields::textIs(job, "status", "cancelled");
}

const Document* findTake(const Document& project, const std::string& takeID) {
  for (const Document& take : fields::listOf(project, "shots"))
    if (fields::textIs(take, "id", takeID)) return &take;
  return nullptr;
}

std::string keyframeBytes(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) throw NativeFailure("The keyframe could not be read (" + error.message() + ").");
  if (size > NativeVideoJobs::largestKeyframe) throw NativeFailure("The keyframe exceeds 20 MB.");
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw NativeFailure("The keyframe could not be read.");
  return bytes;
}

// One request to the bridge that goes out once, on a connection of its own.
platform::HttpRequest bridgePost(const std::string& base, const std::string& path, const std::string& key,
                                 std::string body, const std::string& contentType) {
  platform::HttpRequest request = NativeBridge::request(base + path, key, "POST", std::move(body), contentType);
  request.timeout = NativeVideoJobs::requestTimeout;
  request.singleAttempt = true;
  return request;
}

// The keyframe as the one "file" part of a form.
std::string uploadBody(const std::string& boundary, const std::string& name, const std::string& bytes) {
  std::string body;
  body.reserve(bytes.size() + boundary.size() * 2 + name.size() + 160);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

// A failure that says nothing about the job request itself: the server was unreachable or busy.
bool serverProblem(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::HttpTransportError&) {
    return true;
  } catch (const NativeProviderError& error) {
    return error.status == 408 || error.status == 429 || error.status >= 500;
  } catch (...) {
    return false;
  }
}

// A reply to the job request that means the bridge refused it, so it was not taken on.
bool refusal(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const NativeProviderError& error) {
    const long status = error.status;
    return status == 400 || status == 401 || status == 403 || status == 404 || status == 413 || status == 422;
  } catch (...) {
    return false;
  }
}

// The job's new status after a failure; a failing write must not hide the failure's cause.
void record(NativeEngine& engine, const std::string& jobID, const std::string& status, const std::string& message) {
  try {
    updateVideoJob(engine, jobID, {{"status", status}, {"message", message}});
  } catch (...) {
  }
}

}  // namespace

void submitVideo(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                 const std::string& server, const std::string& credentialAccount,
                 const std::optional<std::string>& queueTarget, const std::optional<std::string>& queuedJobID,
                 const std::optional<std::string>& assignedServerID,
                 const NativeRenderTransport::Credentials& credentials, const NativeVideoSend& sendGiven) {
  const NativeVideoSend send = sendGiven ? sendGiven : [](const platform::HttpRequest& request) {
    return NativeBridge::send(request);
  };
  const bool queueing = queueTarget.has_value();
  const bool dispatched = !queueing && queuedJobID.has_value();

  // Checks and recording: no other engine call runs in between, so two calls for one take
  // cannot both find it free.
  auto lock = engine.serialise();
  if (engine.state<RenderWorkers>().vastIdleCleanup)
    throw NativeFailure("Vast idle cleanup is checking servers. Retry shortly.");
  engine.heartbeat();
  const std::string base = NativeBridge::endpoint(server);
  const std::string key = credentials(credentialAccount).value_or("");
  const LoadedChapter chapter = load(engine, chapterID);

  std::optional<Document> waiting;
  std::optional<std::filesystem::path> keyframe;
  if (dispatched) {
    auto found = engine.find("native_render_jobs", {{"_id", *queuedJobID}});
    // A job cancelled or taken elsewhere since the queue read it is not sent.
    if (found.empty() || !fields::textIs(found.front(), "status", "waiting-local"))
      throw NativeFailure("This video job is no longer waiting in the queue.");
    waiting = std::move(found.front());
    if (auto frame = fields::text(*waiting, "inputFrame")) keyframe = mediaURL(engine, chapterID, *frame);
  }
  if (!keyframe) keyframe = vb::keyframe(engine, chapterID, takeID);

  const Document* take = findTake(chapter.project, takeID);
  if (!take || fields::isTrue(*take, "renderLocked") || !keyframe)
    throw NativeFailure("Choose an unlocked take with a keyframe before rendering video.");

  for (const Document& job : engine.find("native_render_jobs", {{"chapter", chapterID}, {"take", takeID}, {"kind", "video"}},
                                         Document{{"_id", 1}, {"status", 1}})) {
    if (finished(job) || (queuedJobID && fields::textIs(job, "_id", *queuedJobID))) continue;
    throw NativeFailure(
        "This take already has an unfinished video job. Its saved request is being reconciled with the server.");
  }

  const Document none = Document::object();
  const Document& queued = waiting ? *waiting : none;
  std::optional<std::string> promptSource = fields::text(queued, "inputPrompt");
  if (!promptSource) promptSource = fields::text(*take, "videoPrompt");
  if (!promptSource) promptSource = fields::text(*take, "visual");
  const std::string prompt = platform::Text::trimmed(promptSource.value_or(""));
  const double length = fields::number(queued, "inputDuration")
                            .value_or(fields::number(*take, "end").value_or(0) - fields::number(*take, "start").value_or(0));
  if (prompt.empty() || !(length >= 0.2 && length <= 15))
    throw NativeFailure("Set a render prompt and a take duration between 0.2 and 15 seconds for this workflow.");
  const std::string frameName = keyframe->filename().string();
  std::string frame = keyframeBytes(*keyframe);

  const std::string jobID = dispatched ? *queuedJobID : platform::Text::lowercased(engine.uuid());
  Document job = {{"kind", "video"},
                  {"chapter", chapterID},
                  {"take", takeID},
                  {"title", "Video · " + fields::text(*take, "title").value_or("Take")},
                  {"status", queueing ? "waiting-local" : "uploading"},
                  {"endpoint", base},
                  {"credentialAccount", credentialAccount},
                  {"message", queueing ? "Waiting for a free slot in the selected render target."
                                       : "Uploading the selected keyframe."}};
  if (queueing) {
    job["target"] = *queueTarget;
    job["inputPrompt"] = prompt;
    job["inputDuration"] = length;
    job["inputFrame"] = frameName;
  }
  if (assignedServerID) job["serverID"] = *assignedServerID;
  if (dispatched) {
    updateVideoJob(engine, jobID, job);
  } else {
    job["_id"] = jobID;
    job["createdAt"] = engine.now();
    engine.command({{"insert", "native_render_jobs"}, {"documents", Document::array({std::move(job)})}});
  }
  if (queueing) return;
  if (lock.owns_lock()) lock.unlock();

  // Upload, then the one job request.
  Document body;
  try {
    const std::string boundary = "vellumbright-" + engine.uuid();
    const auto upload = send(bridgePost(base, "/v1/uploads", key, uploadBody(boundary, frameName, frame),
                                        "multipart/form-data; boundary=" + boundary));
    frame.clear();
    const Document reply = Document::parse(upload, nullptr, false);
    const auto image = fields::text(reply, "filename");
    if (!image) throw NativeFailure("Bridge upload returned no input filename.");

    auto again = engine.serialise();
    engine.heartbeat();
    const LoadedChapter now = load(engine, chapterID);
    const Document* current = findTake(now.project, takeID);
    if (current && fields::isTrue(*current, "renderLocked")) throw NativeFailure("The take was locked before submission.");
    body = {{"workflow", "i2v"},     {"image", *image},          {"prompt", prompt},
            {"duration_seconds", length}, {"aspect_ratio", "16:9"}, {"client_ref", jobID}};
    updateVideoJob(engine, jobID,
                   {{"status", "submitting"}, {"message", "Submitting once; the client reference is saved for recovery."}});
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (dispatched && serverProblem(failure)) {
      {
        auto again = engine.serialise();
        engine.state<BridgeVideoJobs>().unavailableServers[base] = engine.now() + NativeVideoJobs::unavailableHold;
      }
      record(engine, jobID, "waiting-local",
             "Server unavailable before submission. Job remains queued for an available target member.");
    } else {
      record(engine, jobID, "failed", rejected);
    }
    throw;
  }

  try {
    const auto answer = send(bridgePost(base, "/v1/jobs", key, body.dump(), "application/json"));
    const auto remoteID = fields::text(Document::parse(answer, nullptr, false), "id");
    if (!remoteID)
      throw NativeFailure("Bridge returned no job ID. The saved client reference will be checked without resubmitting.");
    updateVideoJob(engine, jobID,
                   {{"status", "queued"},
                    {"remoteID", *remoteID},
                    {"message", "Submitted to the bridge. Results will download automatically while the engine is running."}});
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (refusal(failure)) {
      record(engine, jobID, "failed", rejected);
    } else {
      record(engine, jobID, "submission-unknown",
             "Connection interrupted. Recovering the existing request by client reference; no duplicate will be "
             "submitted.");
    }
    throw;
  }
}

}  // namespace vb
