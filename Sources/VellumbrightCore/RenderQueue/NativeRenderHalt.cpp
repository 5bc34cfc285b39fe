#include "VellumbrightCore/RenderQueue/NativeRenderHalt.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderQueue.hpp"

namespace vb {

namespace {

using nlohmann::json;

// Not halted or archived yet, and not finished; a job whose submission or last state is unknown
// may still run remotely, so it is halted too.
bool haltable(const json& job) {
  if (job.contains("archivedAt") || job.contains("haltedAt")) return false;
  const std::string status = fields::text(job, "status").value_or("");
  return !NativeRenderQueue::terminal.contains(status) || status == "submission_unknown" ||
         status == "terminal_unknown";
}

std::optional<json> reread(NativeEngine& engine, const std::string& id) {
  auto found = queueJobs(engine, {{"_id", id}});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

void markHalted(NativeEngine& engine, const std::string& id, const std::string& outcome) {
  updateRender(engine, id,
               {{"status", "halted"},
                {"haltedAt", engine.now()},
                {"haltCancellation", outcome},
                {"message", "Halted locally. No polling, retries or automatic recovery."}});
}

}  // namespace

void haltAllRendering(NativeEngine& engine, const NativeRenderConfiguration& configuration,
                      const NativeRenderTransport& transport, std::stop_token stop) {
  std::vector<json> jobs;
  {
    auto guard = engine.serialise();
    // Set first: from here on the pump and enqueueing refuse new work while jobs are marked.
    setRenderSetting(engine, {{"halted", true}});
    jobs = queueJobs(engine, json::object());
  }
  // Once the engine was let go for a cancellation, what was read before may have moved on.
  bool released = false;
  for (json& listed : jobs) {
    const auto id = fields::text(listed, "_id");
    if (!id) continue;
    json cancelled;
    {
      auto guard = engine.serialise();
      if (released) {
        auto current = reread(engine, *id);
        if (!current) continue;
        listed = std::move(*current);
      }
      if (!haltable(listed)) continue;
      if (!listed.contains("promptId")) {
        markHalted(engine, *id,
                   listed.contains("clientRef") ? "unconfirmed: submission has no remote ID" : "not submitted");
        continue;
      }
      cancelled = listed;
    }
    const std::string outcome = deleteRemote(engine, cancelled, configuration, transport, stop);
    released = true;
    auto guard = engine.serialise();
    // A job that completed or failed while its cancellation was on the way keeps that result.
    auto current = reread(engine, *id);
    if (!current || !haltable(*current)) continue;
    markHalted(engine, *id, outcome);
  }
}

void resumeRendering(NativeEngine& engine) {
  auto guard = engine.serialise();
  setRenderSetting(engine, {{"halted", false}});
}

}  // namespace vb
