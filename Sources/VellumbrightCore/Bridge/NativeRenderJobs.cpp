#include "VellumbrightCore/Bridge/NativeRenderJobs.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

std::string text(const Document& document, const char* key, const char* fallback) {
  const auto field = document.find(key);
  if (field == document.end() || !field->is_string()) return fallback;
  return field->get<std::string>();
}

}  // namespace

std::vector<NativeRenderJob> renderJobs(NativeEngine& engine) {
  const auto documents = engine.find("native_render_jobs", Document::object());
  const std::size_t keep = std::min<std::size_t>(documents.size(), 100);
  std::vector<NativeRenderJob> jobs;
  jobs.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const Document& document = documents[documents.size() - 1 - i];
    jobs.push_back({text(document, "_id", ""), text(document, "title", "Render"),
                    text(document, "status", "unknown"), text(document, "message", "")});
  }
  return jobs;
}

}  // namespace vb
