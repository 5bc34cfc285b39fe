#pragma once
// Render job documents (kind "render" in `native_render_jobs`), the queue's settings document
// (`_id` "rendering" in `native_settings`), and the read-only record the queue views show.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;

// One render job as the queue and history views show it. Reading is lenient: a missing or
// ill-typed value takes the field's default.
struct NativeRenderJobRecord {
  std::string id;
  std::string chapterID;
  std::string takeID;
  std::int64_t takeNumber = 0;
  std::string takeTitle;
  std::string status = "waiting";
  std::optional<std::string> serverID;
  std::string target;
  std::string workflow;
  double duration = 0;
  std::optional<std::int64_t> seed;
  std::optional<std::string> promptID;
  std::string note;
  std::string prompt;
  std::string aspect;
  double megapixels = 0;
  bool lightning = true;
  std::optional<double> createdAt;
  std::optional<double> checkedAt;
  std::optional<double> nextCheckAt;
  std::optional<double> completedAt;
  std::optional<std::filesystem::path> file;
  std::optional<std::filesystem::path> rawFile;
  bool archived = false;
  bool cancelRequested = false;
  std::optional<std::string> haltCancellation;
  std::optional<std::string> failoverCancellation;

  // Not archived, and the status is not terminal.
  bool active() const;
  // The status is one the queue shows as a failure.
  bool failed() const;

  // Nothing for a document without a text `_id` and a text `chapter`. The engine resolves
  // `file` and `rawFile` in the chapter's media folder; a name that does not resolve is absent.
  static std::optional<NativeRenderJobRecord> from(NativeEngine& engine, const nlohmann::json& document);
};

// Store operations on render jobs and the render settings; each is one store command and throws
// the store's error unchanged.

// Sets `set` (possibly empty) and removes the keys in `unset` on the job `id`; an id that matches
// nothing changes nothing.
void updateRender(NativeEngine& engine, const std::string& id, const nlohmann::json& set,
                  const std::vector<std::string>& unset = {});
// The render jobs matching `filter`; a `kind` in the filter is overwritten with "render".
std::vector<nlohmann::json> queueJobs(NativeEngine& engine, const nlohmann::json& filter);
// The value of `key` in the render settings, or nothing.
std::optional<nlohmann::json> renderSetting(NativeEngine& engine, const std::string& key);
// Sets `values` in the render settings, creating the document on first use.
void setRenderSetting(NativeEngine& engine, const nlohmann::json& values);
bool renderingHalted(NativeEngine& engine);
// Starts a new window for the queue's speed at the engine's current time.
void resetQueueSpeed(NativeEngine& engine);

}  // namespace vb
