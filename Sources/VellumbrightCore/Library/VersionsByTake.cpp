#include "VellumbrightCore/Library/VersionsByTake.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vb::NativeKeyframes {
namespace {

std::optional<std::string_view> text(const Document& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

}  // namespace

VersionsByTake::VersionsByTake(const Document& frames) {
  if (!frames.is_array()) return;
  for (const Document& frame : frames) {
    if (!frame.is_object()) continue;
    if (auto takeID = text(frame, "shotId")) {
      byTake_[*takeID].push_back(&frame);
    } else {
      withoutTake_.push_back(&frame);
    }
  }
}

const std::vector<const Document*>& VersionsByTake::of(const Document& take) const {
  static const std::vector<const Document*> none;
  const auto takeID = text(take, "id");
  if (!takeID) return withoutTake_;
  auto found = byTake_.find(*takeID);
  return found == byTake_.end() ? none : found->second;
}

}  // namespace vb::NativeKeyframes
