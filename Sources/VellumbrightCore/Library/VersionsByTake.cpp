/*
 * Groups the keyframe records by take in one pass, keeping pointers in place of copies, so that a
 * later lookup is one hash search.
 */
#include "VellumbrightCore/Library/VersionsByTake.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::NativeKeyframes {

VersionsByTake::VersionsByTake(const Document& frames) {
  if (!frames.is_array()) return;
  for (const Document& frame : frames) {
    if (!frame.is_object()) continue;
    if (auto takeID = fields::textView(frame, "shotId")) {
      byTake_[*takeID].push_back(&frame);
    } else {
      withoutTake_.push_back(&frame);
    }
  }
}

const std::vector<const Document*>& VersionsByTake::of(const Document& take) const {
  // An empty list that outlives the call, so a take without versions can be answered by reference
  // too.
  static const std::vector<const Document*> none;
  const auto takeID = fields::textView(take, "id");
  if (!takeID) return withoutTake_;
  auto found = byTake_.find(*takeID);
  return found == byTake_.end() ? none : found->second;
}

}  // namespace vb::NativeKeyframes
