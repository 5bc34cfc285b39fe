#include "VellumbrightCore/ProviderAdapters/SubmissionFrame.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/CloudProviders/NativeProviderBase.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/JsonText.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ProviderAdapters/SubmissionSteps.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"

namespace vb {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const unsafeMedia = "Media is missing or unsafe.";

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

SubmissionFrame::SubmissionFrame(NativeEngine& engine, const json& job, const json& plan, std::string id,
                                 std::string chapter, std::stop_token stop)
    : engine_(&engine), job_(&job), plan_(&plan), id_(std::move(id)), chapter_(std::move(chapter)), stop_(stop) {}

std::optional<SubmissionFrame> SubmissionFrame::of(NativeEngine& engine, const json& job, std::stop_token stop) {
  const std::string* id = fields::textRef(job, "_id");
  const std::string* chapter = fields::textRef(job, "chapter");
  const json* plan = fields::member(job, "plan");
  if (!id || !chapter || !plan || !plan->is_object()) return std::nullopt;
  return SubmissionFrame(engine, job, *plan, *id, *chapter, stop);
}

NativeMeterContext SubmissionFrame::meterContext() const {
  return {std::nullopt, chapter_, fields::text(*job_, "take"), fields::text(*job_, "runID"), NativeCostStep::video};
}

void SubmissionFrame::gate(const platform::HttpRequest& request) const { spendCheck(request, meterContext()); }

bool SubmissionFrame::stopping() const { return stop_.stop_requested() || engine_->closing(); }

void SubmissionFrame::write(const json& record) const {
  auto guard = engine_->serialise();
  updateRender(*engine_, id_, record);
}

void SubmissionFrame::fail(const std::string& message) const { write({{"status", "failed"}, {"message", message}}); }

fs::path SubmissionFrame::mediaFile(const std::string& name) const {
  auto guard = engine_->serialise();
  return mediaURL(*engine_, chapter_, name);
}

fs::path SubmissionFrame::stageVideo(const std::string& path) const {
  return stageReferenceVideo(*engine_, chapter_, path);
}

bool SubmissionFrame::markSubmitting(const json& record) const { return markSubmittingAndRead(record).has_value(); }

std::optional<json> SubmissionFrame::markSubmittingAndRead(const json& record) const {
  auto guard = engine_->serialise();
  if (stopping()) return std::nullopt;
  const auto found = queueJobs(*engine_, {{"_id", id_}});
  if (found.empty()) return std::nullopt;
  const json& current = found.front();
  if (!isActive(current) || fields::isTrue(current, "cancelRequested") || current.contains("haltedAt"))
    return std::nullopt;
  updateRender(*engine_, id_, record);
  auto again = queueJobs(*engine_, {{"_id", id_}});
  if (!again.empty()) return std::move(again.front());
  json written = current;
  written.update(record);
  return written;
}

platform::HttpRequest providerPost(const NativeProviderBase& base, const std::string& path, const char* invalid,
                                   const std::optional<std::string>& authorization, const json& body, double timeout) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = base.address(path, invalid);
  if (authorization) request.headers.emplace_back("Authorization", *authorization);
  request.body = compactJson(body);
  request.headers.emplace_back("Content-Type", "application/json");
  request.timeout = timeout;
  return request;
}

fs::path stageReferenceVideo(NativeEngine& engine, const std::string& chapter, const std::string& video) {
  const std::optional<fs::path> file = stageReferenceFile(engine.root(), chapter, video);
  if (!file || lowerCase(file->extension().string()) != ".mp4") throw NativeFailure(unsafeMedia);
  return *file;
}

}  // namespace vb
