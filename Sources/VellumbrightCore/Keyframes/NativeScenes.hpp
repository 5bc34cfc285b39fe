#pragma once
// A chapter's scenes and framing: which scene each take belongs to, whether it has a closing
// keyframe, and whether it opens on the closing keyframe of the take before it. The chapter,
// scene and take levels of framing are combined here and nowhere else.
//
// Every function reads a chapter document and changes nothing. A key of the wrong type counts
// as missing, and a missing "shots", "scenes" or "keyframes" list as an empty one.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeFrameMode.hpp"
#include "VellumbrightCore/Keyframes/VersionsByTake.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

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

// Stateless operations on chapter documents; scene detection adds its own in SceneDetection.hpp.
namespace NativeScenes {
// One entry per entry of "shots": the id of the take's scene, or none.
using SceneIDs = std::vector<std::optional<std::string>>;

// A take without a valid "sceneId" belongs to the scene of the nearest earlier take that has
// one; takes before the first such take belong to no scene.
SceneIDs sceneIDs(const Document& chapter);

// The first stored scene row with that id, or null. Points into `chapter`.
const Document* sceneRow(const Document& chapter, const std::optional<std::string>& sceneID);

// Callers that frame many takes compute `sceneIDs` and the keyframe versions by take
// (`NativeKeyframes::VersionsByTake` of the chapter's "keyframes") once and pass them to every
// call; when they are null, each call computes them from the chapter itself.

// The take's own mode, else its scene's, else the chapter's, else `single`.
NativeFrameMode mode(const Document& chapter, std::int64_t index, const SceneIDs* sceneIDs = nullptr);
// Whether the take at `index` opens on the previous take's closing keyframe.
bool chained(const Document& chapter, std::int64_t index, const SceneIDs* sceneIDs = nullptr);

// The take's closing keyframe record among `frames`, or null. Points into `frames`.
const Document* endFrame(const Document& take, const Document& frames);
// The keyframe record the take at `index` opens on, or null. `frames` defaults to the
// chapter's "keyframes". Points into `frames` or `chapter`.
const Document* openingFrame(const Document& chapter, std::int64_t index, const Document* frames = nullptr,
                             const SceneIDs* sceneIDs = nullptr);
// The keyframe record the take at `index` closes on; null unless its mode is `firstLast`.
const Document* closingFrame(const Document& chapter, std::int64_t index, const Document* frames = nullptr,
                             const SceneIDs* sceneIDs = nullptr);

// The same lookups among the versions of an index, which reads only the take's own versions.
const Document* endFrame(const Document& take, const NativeKeyframes::VersionsByTake& versions);
const Document* openingFrame(const Document& chapter, std::int64_t index,
                             const NativeKeyframes::VersionsByTake& versions, const SceneIDs* sceneIDs = nullptr);
const Document* closingFrame(const Document& chapter, std::int64_t index,
                             const NativeKeyframes::VersionsByTake& versions, const SceneIDs* sceneIDs = nullptr);

NativeSceneMap map(const Document& chapter);
}  // namespace NativeScenes

}  // namespace vb

template <>
struct std::hash<vb::NativeScene> {
  std::size_t operator()(const vb::NativeScene& scene) const noexcept;
};
