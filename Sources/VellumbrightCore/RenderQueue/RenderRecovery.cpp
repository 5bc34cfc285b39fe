#include "VellumbrightCore/RenderQueue/RenderRecovery.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeImageJobs.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderQueue.hpp"

namespace vb {

void markInterruptedImageJobs(NativeEngine& engine, double now) {
  auto guard = engine.serialise();
  const auto jobs =
      engine.find("native_render_jobs", {{"kind", {{"$in", Document::array({"storyboard", "keyframe"})}}}});
  for (const Document& job : jobs) {
    const auto status = job.find("status");
    const std::string text = status != job.end() && status->is_string() ? status->get<std::string>() : "";
    if (NativeRenderQueue::terminal.contains(text) || text == NativeImageJobs::needsAttention ||
        job.contains("archivedAt") || job.contains("haltedAt"))
      continue;
    const auto id = job.find("_id");
    if (id == job.end() || !id->is_string()) continue;
    engine.command(NativeImageJobs::updateCommand(id->get<std::string>(), NativeImageJobs::needsAttention,
                                                  NativeImageJobs::interruptedByStop, {{"interruptedAt", now}}));
  }
}

void createRenderJobIndexes(NativeEngine& engine) {
  engine.command({{"createIndexes", "native_render_jobs"}, {"indexes", {{{"key", {{"kind", 1}}}, {"name", "kind"}}}}});
}

void requeueInterruptedUploads(NativeEngine& engine) {
  auto guard = engine.serialise();
  engine.command({{"update", "native_render_jobs"},
                  {"updates",
                   {{{"q", {{"kind", "video"}, {"status", "uploading"}}},
                     {"u", {{"$set", {{"status", "failed"}, {"message", "Upload was interrupted before render submission."}}}}},
                     {"multi", true}}}}});
  engine.command({{"update", "native_render_jobs"},
                  {"updates",
                   {{{"q", {{"kind", "video"},
                            {"status", "failed"},
                            {"target", {{"$exists", true}}},
                            {"message", "Upload was interrupted before render submission."}}},
                     {"u", {{"$set", {{"status", "waiting-local"}, {"message", "Resuming queued upload after restart."}}}}},
                     {"multi", true}}}}});
}

}  // namespace vb
