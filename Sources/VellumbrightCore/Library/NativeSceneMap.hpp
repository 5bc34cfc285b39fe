#pragma once
// A chapter's scenes and the framing of each of its takes, as the scene rules work them out:
// plain records that the library's readers (take index, timeline pages) carry without knowing
// the rules.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "VellumbrightCore/Library/NativeFrameMode.hpp"

namespace vb {

// One detected scene.
struct NativeScene {
  std::string id;        // "scene-" + a lower-case UUID
  std::int64_t number = 0;  // position in the chapter from 1; 0 when the stored row has none
  std::string title;
  std::string setting;
  std::optional<NativeFrameMode> frameMode;  // absent: the chapter's mode applies
  std::optional<bool> chain;                 // absent: the chapter's setting applies
  std::vector<std::string> takeIDs;          // the scene's takes, in chapter order

  // "Scene 3", or "Scene 3 · Harbour" when the scene has a title.
  std::string label() const;

  bool operator==(const NativeScene&) const = default;
};

// The framing of a whole chapter.
struct NativeSceneMap {
  struct TakeFrames {
    std::optional<std::string> sceneID;
    NativeFrameMode mode;                     // after the take, scene and chapter levels
    bool chained = false;                     // opens on the previous take's closing keyframe
    std::optional<NativeFrameMode> override;  // the take's own stored mode

    bool operator==(const TakeFrames&) const = default;
  };

  std::vector<NativeScene> scenes;  // in the order of the stored scene rows
  NativeFrameMode frameMode;        // the chapter's default
  bool chainFrames = false;         // the chapter's default for chaining
  std::unordered_map<std::string, TakeFrames> takes;

  // No scenes, `single`, no chaining, no takes.
  static NativeSceneMap empty() { return {}; }

  // The scene that holds the take, or null (take unknown, in no scene, or scene missing).
  // Points into `scenes`.
  const NativeScene* scene(const std::string& takeID) const;
  // The take's mode; the chapter's mode for a take the map does not hold.
  NativeFrameMode mode(const std::string& takeID) const;
  // False for a take the map does not hold.
  bool chained(const std::string& takeID) const;

  bool operator==(const NativeSceneMap&) const = default;
};

}  // namespace vb

template <>
struct std::hash<vb::NativeScene> {
  std::size_t operator()(const vb::NativeScene& scene) const noexcept;
};
