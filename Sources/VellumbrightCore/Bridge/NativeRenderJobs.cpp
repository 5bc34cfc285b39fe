#include "VellumbrightCore/Bridge/NativeRenderJobs.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

std::vector<NativeRenderJob> renderJobs(NativeEngine& engine) {
  const auto documents = engine.find("native_render_jobs", Document::object());
  const std::size_t keep = std::min<std::size_t>(documents.size(), 100);
  std::vector<NativeRenderJob> jobs;
  jobs.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const Document& document = documents[documents.size() - 1 - i];
    jobs.push_back({fields::text(document, "_id").value_or(""), fields::text(document, "title").value_or("Render"),
                    fields::text(document, "status").value_or("unknown"), fields::text(document, "message").value_or("")});
  }
  return jobs;
}

}  // namespace vb
