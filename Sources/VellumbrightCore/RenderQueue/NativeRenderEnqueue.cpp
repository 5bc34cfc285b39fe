#include "VellumbrightCore/RenderQueue/NativeRenderEnqueue.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/StagePlan/NativeStageVideos.hpp"

namespace vb {

namespace {

constexpr std::size_t maxItems = 2'000;
constexpr std::size_t insertBatch = 50;

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

// Copies `source` to `target` without ever replacing a file already there.
void copyWithoutReplacing(const std::filesystem::path& source, const std::filesystem::path& target,
                          const std::string& takeLabel) {
  try {
    platform::copyFileWithoutReplacing(source, target);
  } catch (const std::filesystem::filesystem_error& error) {
    throw NativeFailure("Couldn't copy the audio clip of " + takeLabel + ": " +
                        (error.code() == std::errc::file_exists
                             ? "a file named " + target.filename().string() + " is already there."
                             : error.code().message()));
  }
}

void removeAll(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

}  // namespace

NativeRenderOptions targetOptions(NativeRenderOptions options, const std::string& target) {
  if (target == "server:higgsfield") {
    if (!options.cloudModel || !NativeHiggsfield::model(options.cloudModel))
      throw NativeFailure("Choose a Higgsfield model in the Render dialog.");
  } else if (target == "server:heygen") {
    options.cloudModel = "heygen-video-1";
  } else if (target == "server:fal") {
    if (!options.cloudModel || !NativeFal::model(options.cloudModel))
      throw NativeFailure("Choose a fal model in the Render dialog.");
  } else if (target == "server:dezezeriv") {
    if (!options.cloudModel || !NativeDezeZeriv::videoModel(options.cloudModel))
      throw NativeFailure("Choose an DezeZeriv model in the Render dialog.");
  } else {
    options.cloudModel.reset();
  }
  return options;
}

std::vector<std::string> enqueueRenders(NativeEngine& engine, const std::string& chapterID,
                                        const std::vector<NativeRenderItem>& requested,
                                        const NativeRenderOptions& requestedOptions, const std::string& requestedTarget,
                                        const NativeRenderConfiguration& requestedConfiguration,
                                        const std::optional<std::string>& runID) {
  auto guard = engine.serialise();
  engine.heartbeat();
  if (renderingHalted(engine)) throw NativeFailure("Rendering is halted. Resume rendering in the Render Queue first.");
  {
    std::set<std::string, std::less<>> takes;
    for (const auto& item : requested) takes.insert(item.takeID);
    if (requested.empty() || requested.size() > maxItems || takes.size() != requested.size())
      throw NativeFailure("Select 1\u20132,000 distinct takes.");
  }
  const std::vector<NativeRenderItem> items = withStageVideos(engine, chapterID, requested, requestedOptions);
  const NativeRenderConfiguration configuration = requestedConfiguration.validated();
  const std::string target = requestedTarget.empty() ? configuration.active : requestedTarget;
  if (target.empty())
    throw NativeFailure("Choose a rendering target in the Render dialog, or set a default in Settings \u2192 Render Servers.");
  const bool group = target.starts_with("group:");
  const std::string groupName = group ? target.substr(6) : std::string();
  if (!configuration.isUsable(target))
    throw NativeFailure(group ? "Group " + groupName + " has no enabled server right now. Choose another rendering target."
                              : std::string("The chosen server has no enabled server right now. Choose another rendering target."));
  const NativeRenderOptions options = targetOptions(requestedOptions, target);
  const auto& declared = configuration.declaredGroups;
  const bool waitingGroup = group && configuration.candidates(target).empty() && declared &&
                            std::find(declared->begin(), declared->end(), groupName) != declared->end();

  LoadedChapter chapter = load(engine, chapterID);
  const Document& shots = fields::listOf(chapter.project, "shots");
  std::unordered_map<std::string_view, const Document*> takes;
  for (const auto& take : shots)
    if (const std::string* id = fields::textRef(take, "id")) takes.emplace(*id, &take);
  std::set<std::string, std::less<>> busy;
  for (const auto& job : queueJobs(engine, {{"chapter", chapterID}}))
    if (isActive(job)) busy.insert(fields::text(job, "take").value_or(""));

  struct Planned {
    std::string id;
    Document plan;
    std::string number;
    std::string title;
  };
  std::vector<Planned> planned;
  planned.reserve(items.size());
  const NativeRenderPlanner::ChapterIndex index(chapter.project);
  for (const auto& item : items) {
    auto found = takes.find(item.takeID);
    if (found == takes.end()) throw NativeFailure("Take not found.");
    const Document& take = *found->second;
    const std::string number =
        fmt::format("{}", static_cast<std::int64_t>(fields::wholeNumber(take, "number").value_or(0)));
    if (busy.contains(item.takeID))
      throw NativeFailure("Take " + number + " already has an active render. Wait for it or cancel it first.");
    std::string id = lowercase(engine.uuid());
    Document plan = NativeRenderPlanner::plan(chapter.project, take, item, options, &index);
    planned.push_back({std::move(id), std::move(plan), number, fields::text(take, "title").value_or("")});
  }

  const ChapterMedia media(engine, chapterID);
  const double now = engine.now();
  const std::string message =
      waitingGroup ? "Waiting for a server in group " + groupName +
                         ". Order servers in Vast GPU Management; rendering starts as soon as one is ready."
                   : std::string("Waiting for a free slot in the render target.");
  std::vector<std::filesystem::path> copies;
  copies.reserve(planned.size());
  Document documents = Document::array();
  try {
    for (std::size_t i = 0; i < planned.size(); ++i) {
      Planned& job = planned[i];
      const auto source = media.url(fields::text(job.plan, "sourceClip").value_or(""));
      std::string extension = source.extension().string();
      extension = extension.empty() ? "wav" : extension.substr(1);
      const std::string name = "render-" + job.id + "-source." + extension;
      if (!isMediaName(name)) throw NativeFailure("Unsafe media reference.");
      const auto copy = media.folder() / name;
      copyWithoutReplacing(source, copy, "Take " + job.number);
      copies.push_back(copy);
      job.plan["sourceClip"] = name;

      Document document = {{"_id", job.id},
                           {"kind", "render"},
                           {"chapter", chapterID},
                           {"take", fields::text(job.plan, "shotId").value_or("")},
                           {"title", "Take " + job.number + " \u00b7 " + job.title},
                           {"status", "waiting"},
                           {"message", message},
                           {"target", target},
                           {"plan", std::move(job.plan)},
                           {"createdAt", now + static_cast<double>(i) / 1000}};
      if (target.starts_with("server:")) document["serverID"] = target.substr(7);
      if (runID) document["runID"] = *runID;
      documents.push_back(std::move(document));
    }
  } catch (...) {
    removeAll(copies);
    throw;
  }

  for (std::size_t start = 0; start < documents.size(); start += insertBatch) {
    const std::size_t end = std::min(documents.size(), start + insertBatch);
    Document batch = Document::array();
    for (std::size_t i = start; i < end; ++i) batch.push_back(std::move(documents[i]));
    try {
      engine.command({{"insert", "native_render_jobs"}, {"documents", std::move(batch)}});
    } catch (...) {
      // Jobs already stored keep their audio; only the copies of jobs not stored go.
      removeAll(std::vector<std::filesystem::path>(copies.begin() + static_cast<std::ptrdiff_t>(start), copies.end()));
      throw;
    }
  }

  std::set<std::string, std::less<>> enqueued;
  for (const auto& item : items) enqueued.insert(item.takeID);
  const Document& queue = fields::listOf(chapter.project, "queue");
  Document kept = Document::array();
  for (const auto& entry : queue) {
    const std::string* take = fields::textRef(entry, "shotId");
    if (!take || !enqueued.contains(*take)) kept.push_back(entry);
  }
  // A chapter whose queue holds none of these takes is left as it is, so an open editor's
  // revision stays valid.
  if (kept.size() != queue.size()) {
    chapter.project["queue"] = std::move(kept);
    try {
      save(engine, chapter.project, chapter.revision);
    } catch (...) {
    }
  }

  std::vector<std::string> ids;
  ids.reserve(planned.size());
  for (const auto& job : planned) ids.push_back(job.id);
  return ids;
}

}  // namespace vb
