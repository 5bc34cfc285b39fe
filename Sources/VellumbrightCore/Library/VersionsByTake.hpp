#pragma once
// A chapter's keyframe versions grouped by the take they belong to, built once for a pass over
// many takes so that each take's lookup reads only its own versions.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::NativeKeyframes {

// The records of `frames` (a chapter's "keyframes") by take, each group in list order. A version
// belongs to the take whose "id" text equals its "shotId" text; a version without a "shotId" text
// belongs to a take without an "id" text; entries that are not records belong to no take.
// Points into `frames`, which must outlive it unchanged.
class VersionsByTake {
 public:
  explicit VersionsByTake(const Document& frames);
  explicit VersionsByTake(Document&&) = delete;  // it would point into a temporary

  // The take's versions, in list order.
  const std::vector<const Document*>& of(const Document& take) const;

 private:
  std::unordered_map<std::string_view, std::vector<const Document*>> byTake_;
  std::vector<const Document*> withoutTake_;
};

}  // namespace vb::NativeKeyframes
