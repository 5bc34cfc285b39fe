#pragma once
// The render request of one take and the options of a render run. Plain values: the fields'
// effects are decided by the planner that reads them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vb {

struct NativeRenderOptions {
  double megapixels = 0.98;
  std::string aspect;  // empty: each take uses the aspect of the keyframe it sends
  std::string refImageSize = "max";
  std::optional<std::uint32_t> seed;
  bool lightning = true;
  bool freeVram = false;
  bool includeObjects = true;
  std::optional<bool> includeStyleReferences;
  std::optional<bool> includeSoundEffects;
  std::optional<bool> removeRenderedMusic;
  std::optional<bool> suppressLinkedSceneSubjects;
  std::optional<bool> useStageVideo;
  std::optional<std::string> cloudModel;
  std::optional<std::string> cloudResolution;

  // The aspect ratios a render may ask for, in the order they are offered.
  static const std::vector<std::string>& aspects();

  bool operator==(const NativeRenderOptions&) const = default;
};

struct NativeRenderItem {
  std::string takeID;
  std::optional<std::string> prompt;
  std::optional<bool> useAudio;
  bool includeKeyframe = true;
  std::optional<std::string> keyframeID;
  std::optional<bool> includeEndKeyframe;
  std::optional<std::string> endKeyframeID;
  std::optional<std::vector<std::string>> subjectReferenceIDs;
  std::optional<std::vector<std::string>> styleReferenceIDs;
  std::optional<std::string> soundEffectsPrompt;
  std::optional<std::string> stageVideo;
  std::optional<std::map<std::string, std::string>> stageLegend;

  NativeRenderItem() = default;
  explicit NativeRenderItem(std::string take) : takeID(std::move(take)) {}

  bool operator==(const NativeRenderItem&) const = default;
};

}  // namespace vb
