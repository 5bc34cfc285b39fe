#include "VellumbrightCore/Finishing/PrimaryRender.hpp"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

const Document* primaryRender(const Document& chapter, const Document& take) {
  const auto takeID = fields::textView(take, "id");
  const auto pinned = fields::textView(take, "primaryRenderId");
  const Document* last = nullptr;
  for (const Document& job : fields::listOf(chapter, "renderJobs")) {
    if (!job.is_object() || fields::textView(job, "shotId") != takeID || !fields::textIs(job, "status", "completed") ||
        !fields::textRef(job, "file"))
      continue;
    if (fields::textView(job, "id") == pinned) return &job;
    last = &job;
  }
  return last;
}

const Document* shownRender(const Document& chapter, std::string_view takeID) {
  std::optional<std::string_view> pinned;
  for (const Document& take : fields::listOf(chapter, "shots")) {
    if (fields::textView(take, "id") == takeID) {
      pinned = fields::textView(take, "primaryRenderId");
      break;
    }
  }
  const Document* last = nullptr;
  for (const Document& job : fields::listOf(chapter, "renderJobs")) {
    if (!job.is_object() || fields::textView(job, "shotId") != takeID || !fields::textIs(job, "status", "completed") ||
        !fields::textRef(job, "file"))
      continue;
    if (fields::textView(job, "id") == pinned) return &job;
    last = &job;
  }
  return last;
}

}  // namespace vb
