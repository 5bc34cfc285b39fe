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

#include "VellumbrightCore/Library/VersionsByTake.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/NativeFrameMode.hpp"
#include "VellumbrightCore/Library/NativeSceneMap.hpp"

namespace vb {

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
