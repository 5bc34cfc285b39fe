#include "VellumbrightCore/Bridge/NativeRenderJobs.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

std::vector<NativeRenderJob> renderJobs(NativeEngine& engine) {
  // Only the listed fields of the newest documents are read: a library keeps every job it ever
  // ran, each with its whole render plan.
  const Document reply = engine.command({{"find", "native_render_jobs"},
                                         {"filter", Document::object()},
                                         {"projection", {{"_id", 1}, {"title", 1}, {"status", 1}, {"message", 1}}},
                                         {"sort", {{"$natural", -1}}},
                                         {"limit", 100}});
  const Document* cursor = fields::member(reply, "cursor");
  const Document& documents = fields::listOf(cursor ? *cursor : reply, "firstBatch");
  std::vector<NativeRenderJob> jobs;
  jobs.reserve(documents.size());
  for (const Document& document : documents) {
    jobs.push_back({fields::text(document, "_id").value_or(""), fields::text(document, "title").value_or("Render"),
                    fields::text(document, "status").value_or("unknown"), fields::text(document, "message").value_or("")});
  }
  return jobs;
}

}  // namespace vb
