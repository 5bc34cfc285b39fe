/*
 * Translates between stored render documents and what the queue code works with. Jobs are read
 * with queueJobs and flattened for display by from; changes go back as $set updates, so fields
 * that are not named keep their values. Nothing here calls engine.serialise(), so a caller that
 * decides on a write from what it has just read must hold that guard across both.
 */
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderQueue.hpp"

namespace vb {

namespace {

// Zero and negative times count as absent. A nextCheckAt of 0, as reconnectRender stores it,
// therefore shows as no time at all.
std::optional<double> time(const nlohmann::json& object, const char* key) {
  auto value = fields::number(object, key);
  if (value && *value > 0) return value;
  return std::nullopt;
}

}  // namespace

// Archiving outweighs the status here, while failed looks at the status alone: an archived job
// with an error status is inactive and still failed.
bool NativeRenderJobRecord::active() const { return !archived && !NativeRenderQueue::terminal.contains(status); }

bool NativeRenderJobRecord::failed() const { return NativeRenderQueue::errors.contains(status); }

std::optional<NativeRenderJobRecord> NativeRenderJobRecord::from(NativeEngine& engine, const nlohmann::json& document) {
  auto id = fields::text(document, "_id");
  auto chapter = fields::text(document, "chapter");
  if (!id || !chapter) return std::nullopt;
  // Stands in for a missing or ill-typed plan, so the fields below fall to their defaults. Being
  // static, it can be bound by reference, and a real plan is not copied either.
  static const nlohmann::json emptyPlan = nlohmann::json::object();
  auto planAt = document.find("plan");
  const nlohmann::json& plan = planAt != document.end() && planAt->is_object() ? *planAt : emptyPlan;

  NativeRenderJobRecord record;
  record.id = *id;
  record.chapterID = *chapter;
  record.takeID = fields::text(document, "take").value_or("");
  record.takeNumber = fields::integer(plan, "number").value_or(0);
  record.takeTitle = fields::text(plan, "title").value_or("");
  record.status = fields::text(document, "status").value_or("waiting");
  record.serverID = fields::text(document, "serverID");
  record.target = fields::text(document, "target").value_or("");
  record.workflow = fields::text(plan, "workflow").value_or("");
  record.duration = fields::number(plan, "duration").value_or(0);
  record.seed = fields::integer(document, "seed");
  // The job's own seed wins: 7 on the job and 5 in the plan gives 7. A stored seed of 0 is a value
  // and does not fall through to the plan.
  if (!record.seed) record.seed = fields::integer(plan, "seed");
  record.promptID = fields::text(document, "promptId");
  record.note = fields::text(document, "message").value_or("");
  record.prompt = fields::text(plan, "prompt").value_or("");
  record.aspect = fields::text(plan, "aspect").value_or("");
  record.megapixels = fields::number(plan, "megapixels").value_or(0);
  record.lightning = fields::flag(plan, "lightning").value_or(true);
  record.createdAt = time(document, "createdAt");
  record.checkedAt = time(document, "checkedAt");
  record.nextCheckAt = time(document, "nextCheckAt");
  record.completedAt = time(document, "completedAt");
  if (auto name = fields::text(document, "file")) record.file = mediaURLIfSafe(engine, *chapter, *name);
  if (auto name = fields::text(document, "rawFile")) record.rawFile = mediaURLIfSafe(engine, *chapter, *name);
  // Presence alone counts, even with a null value, so unarchiving has to remove the key.
  record.archived = document.contains("archivedAt");
  record.cancelRequested = fields::isTrue(document, "cancelRequested");
  record.haltCancellation = fields::text(document, "haltCancellation");
  record.failoverCancellation = fields::text(document, "failoverCancellation");
  return record;
}

void updateRender(NativeEngine& engine, const std::string& id, const nlohmann::json& set,
                  const std::vector<std::string>& unset) {
  // A null set becomes an empty object, which lets a caller only remove keys.
  nlohmann::json update = {{"$set", set.is_null() ? nlohmann::json::object() : set}};
  if (!unset.empty()) {
    nlohmann::json removed = nlohmann::json::object();
    for (const auto& key : unset) removed[key] = "";
    update["$unset"] = std::move(removed);
  }
  // The explicit array keeps the one-element list from being read as some other JSON shape by the
  // brace initialiser.
  engine.command({{"update", "native_render_jobs"},
                  {"updates", nlohmann::json::array({{{"q", {{"_id", id}}}, {"u", std::move(update)}}})}});
}

std::vector<nlohmann::json> queueJobs(NativeEngine& engine, const nlohmann::json& filter) {
  // A filter that is not an object selects every render job. The kind is written last so that it
  // overrides the caller's.
  nlohmann::json query = filter.is_object() ? filter : nlohmann::json::object();
  query["kind"] = "render";
  return engine.find("native_render_jobs", query);
}

std::optional<nlohmann::json> renderSetting(NativeEngine& engine, const std::string& key) {
  auto found = engine.find("native_settings", {{"_id", "rendering"}});
  if (found.empty() || !found.front().is_object()) return std::nullopt;
  auto value = found.front().find(key);
  // A key stored as null is returned as a JSON null, which is different from nothing; callers
  // still have to check the type.
  if (value == found.front().end()) return std::nullopt;
  return *value;
}

void setRenderSetting(NativeEngine& engine, const nlohmann::json& values) {
  // Values merge into the document: setting the halt leaves speedResetAt as it was.
  engine.command({{"update", "native_settings"},
                  {"updates", nlohmann::json::array({{{"q", {{"_id", "rendering"}}},
                                                      {"u", {{"$set", values}}},
                                                      {"upsert", true}}})}});
}

bool renderingHalted(NativeEngine& engine) {
  auto value = renderSetting(engine, "halted");
  // A missing or non-boolean setting means rendering is not halted.
  return value && value->is_boolean() && value->get<bool>();
}

void resetQueueSpeed(NativeEngine& engine) { setRenderSetting(engine, {{"speedResetAt", engine.now()}}); }

}  // namespace vb
