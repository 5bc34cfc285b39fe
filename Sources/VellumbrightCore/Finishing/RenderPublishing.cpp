#include "VellumbrightCore/Finishing/RenderPublishing.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

void publishRender(NativeEngine& engine, const Document& job, const NativeRenderServer& server, const std::string& file,
                   const std::string& rawFile, const std::string& promptID) {
  const std::optional<std::string> chapterID = fields::text(job, "chapter");
  const std::optional<std::string> id = fields::text(job, "_id");
  if (!chapterID || !id) return;

  LoadedChapter loaded = load(engine, *chapterID);
  Document& project = loaded.project;
  Document renditions = Document::array();
  for (const Document& entry : fields::listOf(project, "renderJobs")) {
    if (!entry.is_object()) continue;
    // Run again after a later step failed, completion adds no second rendition.
    if (fields::textIs(entry, "id", *id)) return;
    renditions.push_back(entry);
  }

  const Document* storedPlan = fields::member(job, "plan");
  const Document plan = storedPlan && storedPlan->is_object() ? *storedPlan : Document::object();
  const bool musicRemoved = fields::isTrue(plan, "removeRenderedMusic");

  // Only a render made with the renderer's sound says anything about the take's music.
  if (fields::isTrue(plan, "includeSoundEffects") && plan.contains("removeRenderedMusic")) {
    const std::optional<std::string> takeID = fields::text(job, "take");
    auto shots = project.find("shots");
    if (shots != project.end() && shots->is_array()) {
      for (Document& take : *shots) {
        if (take.is_object() && fields::text(take, "id") == takeID) {
          take["videoMusicRemoved"] = musicRemoved;
          break;
        }
      }
    }
  }

  const Document* take = fields::member(job, "take");
  const Document* seed = fields::member(job, "seed");
  const std::optional<double> createdAt = fields::number(job, "createdAt");
  const std::optional<double> submittedAt = fields::number(job, "submittedAt");
  Document rendition = {
      {"musicRemoved", musicRemoved},
      {"mixes", {{musicRemoved ? "voice-effects" : "voice-video", file}}},
      {"id", *id},
      {"shotId", take ? *take : Document("")},
      {"status", "completed"},
      {"file", file},
      {"rawFile", rawFile},
      {"plan", plan},
      {"server", {{"id", server.id}, {"name", server.name}}},
      {"seed", seed ? *seed : Document(nullptr)},
      {"promptId", promptID},
      {"createdAt", platform::Clock::iso8601(createdAt.value_or(0))},
      {"submittedAt", submittedAt ? Document(platform::Clock::iso8601(*submittedAt)) : Document(nullptr)},
      {"completedAt", platform::Clock::iso8601(engine.now())},
  };
  renditions.push_back(std::move(rendition));
  project["renderJobs"] = std::move(renditions);

  Document archived = Document::array();
  for (const Document& name : fields::listOf(project, "nativeArchiveFiles")) archived.push_back(name);
  archived.push_back(file);
  archived.push_back(rawFile);
  project["nativeArchiveFiles"] = std::move(archived);

  if (!engine.store()) throw NativeFailure("Open the SQLite library first.");
  save(engine, project, loaded.revision);
}

}  // namespace vb
