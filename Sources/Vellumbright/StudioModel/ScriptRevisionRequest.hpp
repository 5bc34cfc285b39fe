#pragma once
// A request to propose a script revision for some takes; every request has a new id, so asking
// again for the same takes opens a fresh revision sheet.
#include <string>
#include <vector>

namespace vb {

struct ScriptRevisionRequest {
  std::string id;
  std::vector<std::string> takeIDs;
  bool operator==(const ScriptRevisionRequest&) const = default;
};

}  // namespace vb
