#pragma once
// The studio's job list: the most recent render-job documents of every kind.
#include <string>
#include <vector>

namespace vb {

class NativeEngine;

struct NativeRenderJob {
  std::string id;
  std::string title;
  std::string status;
  std::string message;

  bool operator==(const NativeRenderJob&) const = default;
};

// The last 100 documents of `native_render_jobs` in the order they were stored, newest first.
std::vector<NativeRenderJob> renderJobs(NativeEngine& engine);

}  // namespace vb
