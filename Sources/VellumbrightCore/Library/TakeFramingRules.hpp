#pragma once
// The rules by which a chapter's takes are framed and flagged: scenes and keyframes, subject
// swaps and kept voice changes. They belong to the features above the library engine; the take
// index, take pages and timeline pages reach them through this table, so the engine's folder
// needs none of those features. The one file that wires the features to the engine fills it in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/NativeFrameMode.hpp"
#include "VellumbrightCore/Library/NativeSceneMap.hpp"
#include "VellumbrightCore/Library/VersionsByTake.hpp"

namespace vb {

struct TakeFramingRules {
  // One entry per entry of the chapter's "shots": the id of the take's scene, or none.
  using SceneIDs = std::vector<std::optional<std::string>>;

  // The chapter's scenes and the framing of every take it holds.
  NativeSceneMap (*sceneMap)(const Document& chapter);
  // Computed once per chapter and passed to the calls below, which otherwise work it out again.
  SceneIDs (*sceneIDs)(const Document& chapter);
  // The mode in effect for the take at `index`.
  NativeFrameMode (*mode)(const Document& chapter, std::int64_t index, const SceneIDs* sceneIDs);
  // The keyframe record the take at `index` opens on, or null. Points into the chapter's
  // "keyframes", grouped once per pass in `versions`.
  const Document* (*openingFrame)(const Document& chapter, std::int64_t index,
                                  const NativeKeyframes::VersionsByTake& versions, const SceneIDs* sceneIDs);
  // The take's closing keyframe record among its versions, whatever its mode, or null.
  const Document* (*endFrame)(const Document& take, const NativeKeyframes::VersionsByTake& versions);
  // Whether the take's keyframes still show the subjects from before a subject swap; `frames`
  // holds the take's own keyframe versions.
  bool (*keyframeStale)(const Document& take, const Document& frames);
  // Whether a take that plays a kept voice change still needs a render with its new voice.
  bool (*newVoiceNeedsRender)(const Document& chapter, const Document& take);
};

// The rules in force; every entry is set.
const TakeFramingRules& takeFramingRules();

}  // namespace vb
