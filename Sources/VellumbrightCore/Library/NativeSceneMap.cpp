/*
 * Answers questions about one take from a chapter's scene map: which scene holds it, which mode
 * applies and whether it is chained. Each answer starts with a lookup in `takes`. The hash at the
 * end covers the same fields that equality compares, so equal scenes hash alike.
 */
#include "VellumbrightCore/Library/NativeSceneMap.hpp"

namespace vb {

std::string NativeScene::label() const {
  std::string label = "Scene " + std::to_string(number);
  if (!title.empty()) label += " \u00B7 " + title;
  return label;
}

// Goes from take to scene id to scene by a scan of `scenes`, so the pointer is good only until
// that vector changes.
const NativeScene* NativeSceneMap::scene(const std::string& takeID) const {
  auto found = takes.find(takeID);
  if (found == takes.end() || !found->second.sceneID) return nullptr;
  for (const NativeScene& candidate : scenes) {
    if (candidate.id == *found->second.sceneID) return &candidate;
  }
  return nullptr;
}

NativeFrameMode NativeSceneMap::mode(const std::string& takeID) const {
  auto found = takes.find(takeID);
  return found == takes.end() ? frameMode : found->second.mode;
}

bool NativeSceneMap::chained(const std::string& takeID) const {
  auto found = takes.find(takeID);
  return found != takes.end() && found->second.chained;
}

}  // namespace vb

std::size_t std::hash<vb::NativeScene>::operator()(const vb::NativeScene& scene) const noexcept {
  std::size_t seed = 0;
  auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>()(scene.id));
  mix(std::hash<std::int64_t>()(scene.number));
  mix(std::hash<std::string>()(scene.title));
  mix(std::hash<std::string>()(scene.setting));
  mix(scene.frameMode ? std::hash<vb::NativeFrameMode>()(*scene.frameMode) : 0x51u);
  // Absent, false and true feed in 0, 1 and 2, so inheriting the chapter's setting differs from
  // turning it off.
  mix(scene.chain ? (*scene.chain ? 2u : 1u) : 0u);
  for (const std::string& takeID : scene.takeIDs) mix(std::hash<std::string>()(takeID));
  return seed;
}
