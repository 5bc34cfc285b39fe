#include "VellumbrightCore/Bridge/NativeBridgeSubmission.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "VellumbrightCore/Bridge/NativeBridgeProtocol.hpp"
#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ProviderAdapters/DezeZerivSubmission.hpp"
#include "VellumbrightCore/ProviderAdapters/FalSubmission.hpp"
#include "VellumbrightCore/ProviderAdapters/HeyGenSubmission.hpp"
#include "VellumbrightCore/ProviderAdapters/HiggsfieldSubmission.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionFrame.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"
#include "VellumbrightCore/RenderQueue/RenderFailures.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const lookingUp = " Looking up the saved submission reference; no resubmission.";
const char* const unsafeMedia = "Media is missing or unsafe.";

std::optional<json> reread(NativeEngine& engine, const std::string& id) {
  auto found = queueJobs(engine, {{"_id", id}});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// Still waiting to be sent: present, active, not being cancelled and not being moved.
bool sendable(const std::optional<json>& job) {
  return job && isActive(*job) && !fields::isTrue(*job, "cancelRequested") && !job->contains("serverActionPending");
}

// The whole file, read through no link and only when it is a regular file.
std::string readWhole(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ELOOP) throw NativeFailure(unsafeMedia);
    throw NativeFailure(path.filename().string() + ": " + std::strerror(errno));
  }
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) throw NativeFailure(unsafeMedia);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw NativeFailure(path.filename().string() + ": " + std::strerror(errno));
    }
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

fs::path mediaFile(NativeEngine& engine, const std::string& chapter, const std::string& name) {
  auto guard = engine.serialise();
  return mediaURL(engine, chapter, name);
}

const json& objectAt(const json& plan, const char* key) {
  static const json none;
  const json* value = fields::member(plan, key);
  return value && value->is_object() ? *value : none;
}

std::string textOr(const json& plan, const char* key, const char* fallback) {
  return fields::text(plan, key).value_or(fallback);
}

// The multipart form of the job, every file read in part order. Throws when a file cannot be
// resolved or read.
std::vector<platform::Http::Part> formParts(NativeEngine& engine, const std::string& id, const std::string& chapter,
                                            const json& plan) {
  std::vector<platform::Http::Part> parts = NativeBridgeForm::planFields(plan, id);
  const auto file = [&](std::string name, const fs::path& path, std::string filename, std::string type) {
    parts.push_back({std::move(name), readWhole(path), std::move(filename), std::move(type)});
  };
  const auto picture = [&](const char* name, const json& entry) {
    const std::string filename = fields::text(entry, "file").value_or("");
    file(name, mediaFile(engine, chapter, filename), filename, fields::text(entry, "mime").value_or("image/png"));
  };

  const std::string workflow = textOr(plan, "workflow", "i2v");
  static const json noReferences = json::array();
  const json* listed = fields::member(plan, "references");
  const json& references = listed && listed->is_array() ? *listed : noReferences;
  const std::string number = std::to_string(fields::integer(plan, "number").value_or(0));

  static const json noEntry = json::object();
  for (const json& entry : references) picture("images", entry.is_object() ? entry : noEntry);
  if (const json& keyframe = objectAt(plan, "keyframe"); fields::text(keyframe, "file")) picture("image", keyframe);
  if (workflow == "i2v" || workflow == "av" || workflow == "r2v" || workflow == "cast") {
    if (const json& end = objectAt(plan, "endKeyframe"); fields::text(end, "file")) picture("last_image", end);
  }
  if (workflow == "r2v" && !references.empty()) {
    if (const json& opening = objectAt(plan, "openingKeyframe"); fields::text(opening, "file"))
      picture("first_image", opening);
  }
  if (workflow == "stage") {
    if (auto video = fields::text(plan, "video"))
      file("video", stageReferenceVideo(engine, chapter, *video), "stage-take-" + number + ".mp4", "video/mp4");
  }
  if (fields::isTrue(plan, "useAudio")) {
    if (auto clip = fields::text(plan, "sourceClip"))
      file("audio", mediaFile(engine, chapter, *clip), "take-" + number + ".wav", "audio/wav");
  }
  return parts;
}

// Reads the bridge's answer and records it. Throws what a store write throws.
void recordReply(NativeEngine& engine, const std::string& id, const json& job, const NativeRenderServer& server,
                 const NativeRenderTransport& transport, const std::pair<std::string, long>& reply,
                 std::stop_token stop) {
  const auto& [body, status] = reply;
  json object = json::parse(body, nullptr, false);
  if (!object.is_object()) object = json();
  if (status < 200 || status > 299) {
    transportFailure(engine, job, server.id, status);
    const std::string text = NativeBridgeForm::errorMessage(object, status);
    if (status == 408 || status == 409 || status == 429 || status >= 500) {
      retryRender(engine, id, job, text + lookingUp);
    } else {
      auto guard = engine.serialise();
      updateRender(engine, id, {{"status", "failed"}, {"message", text}});
    }
    return;
  }
  const auto promptID = fields::text(object, "prompt_id");
  if (!promptID) {
    retryRender(engine, id, job, std::string("Bridge returned no job ID.") + lookingUp);
    return;
  }

  json latest;
  bool halted = false, cancelled = false;
  {
    auto guard = engine.serialise();
    auto again = reread(engine, id);
    latest = again ? std::move(*again) : job;
    halted = latest.contains("haltedAt");
    cancelled = fields::isTrue(latest, "cancelRequested");
    const json* seed = fields::member(object, "seed");
    updateRender(engine, id,
                 {{"status", halted ? "halted" : cancelled ? "cancel_requested" : "queued"},
                  {"promptId", *promptID},
                  {"seed", seed && seed->is_number_integer() ? *seed : json(nullptr)},
                  {"submittedAt", engine.now()},
                  {"communicationErrors", 0},
                  {"serverFailures", 0},
                  {"message", "Submitted to " + server.name + "."}});
  }
  if (!halted && !cancelled) return;

  // Halted or cancelled while the POST was under way: the new remote job is stopped at once.
  latest["promptId"] = *promptID;
  latest["serverID"] = server.id;
  NativeRenderConfiguration only;
  only.servers = {server};
  const std::string outcome = deleteRemote(engine, latest, only, transport, stop);
  json sent = {{"cancellationSentAt", 0}, {"message", "Late submission acknowledged; " + outcome}};
  if (halted) sent["haltCancellation"] = outcome;
  auto guard = engine.serialise();
  sent["cancellationSentAt"] = engine.now();
  updateRender(engine, id, sent);
}

}  // namespace

std::string submissionInterrupted(const std::string& description) {
  std::string text = description;
  // The description is a sentence of its own; the message adds its own full stop.
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return "Submission interrupted: " + text + "." + lookingUp;
}

bool isHostedProvider(const NativeRenderServer& server) {
  static const std::set<std::string, std::less<>> hosted{"higgsfield", "heygen", "fal", "dezezeriv"};
  return server.provider && hosted.contains(*server.provider);
}

void submitRender(NativeEngine& engine, const json& job, const NativeRenderServer& server,
                  const NativeRenderTransport& transport, std::stop_token stop) {
  const auto id = fields::text(job, "_id");
  const auto chapter = fields::text(job, "chapter");
  const json* plan = fields::member(job, "plan");
  json current;
  {
    auto guard = engine.serialise();
    RenderWorkers& workers = engine.state<RenderWorkers>();
    const auto held = workers.unavailable.find(server.id);
    if (held != workers.unavailable.end() && held->second >= RenderWorkers::heldIndefinitely) return;
    if (!id || !chapter || !plan || !plan->is_object()) return;
    if (stop.stop_requested() || engine.closing()) return;
    auto again = reread(engine, *id);
    if (!sendable(again)) return;
    current = std::move(*again);
    workers.working.insert(*id);
  }
  WorkingOnJob working{engine, *id};

  if (isHostedProvider(server)) {
    const std::string& provider = *server.provider;
    if (provider == "higgsfield") submitHiggsfield(engine, current, server, transport, stop);
    else if (provider == "heygen") submitHeyGen(engine, current, server, transport, stop);
    else if (provider == "fal") submitFal(engine, current, server, transport, stop);
    else submitDezeZeriv(engine, current, server, transport, stop);
    return;
  }

  std::vector<platform::Http::Part> parts;
  try {
    parts = formParts(engine, *id, *chapter, *plan);
  } catch (...) {
    const std::string description = failureDescription(std::current_exception());
    auto guard = engine.serialise();
    updateRender(engine, *id, {{"status", "failed"}, {"message", "Render inputs are missing: " + description}});
    return;
  }

  {
    auto guard = engine.serialise();
    if (stop.stop_requested() || engine.closing()) return;
    auto again = reread(engine, *id);
    if (!sendable(again)) return;
    current = std::move(*again);
    // From here on the job carries its client reference and is never handed here again.
    updateRender(engine, *id,
                 {{"status", "submitting"},
                  {"serverID", server.id},
                  {"clientRef", *id},
                  {"message", "Submitting once; the client reference is saved for recovery."}});
  }

  std::string contentType;
  std::string body = platform::Http::multipart(parts, contentType, "vellumbright-" + engine.uuid());
  parts.clear();
  const platform::HttpRequest request = bridgeRequest(engine, server, "/jobs", "POST", std::move(body), contentType,
                                                      NativeBridgeProtocol::submitTimeout, transport);

  // The request may reach the bridge from here on: no way out leaves the job failed, and none
  // sends it again.
  try {
    std::pair<std::string, long> reply;
    try {
      reply = transport.fetch(request, stop);
    } catch (...) {
      const std::string message = submissionInterrupted(failureDescription(std::current_exception()));
      transportFailure(engine, current, server.id, std::nullopt);
      retryRender(engine, *id, current, message);
      return;
    }
    recordReply(engine, *id, current, server, transport, reply, stop);
  } catch (...) {
    // A store write failed after the reply: the status checks find the job by its reference.
    // Should this write fail too, the job stays "submitting" with that reference.
    try {
      retryRender(engine, *id, current, submissionInterrupted(failureDescription(std::current_exception())));
    } catch (...) {
    }
  }
}

}  // namespace vb
