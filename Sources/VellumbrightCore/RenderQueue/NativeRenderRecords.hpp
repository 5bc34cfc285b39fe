#pragma once
// The render request of one take, the options of a render run, and one picture of the render
// review. Plain values: the fields' effects are decided by the planner that reads them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
  // A subject's name to the colour of its figure in the stage video.
  std::optional<std::map<std::string, std::string>> stageLegend;

  NativeRenderItem() = default;
  explicit NativeRenderItem(std::string take) : takeID(std::move(take)) {}

  bool operator==(const NativeRenderItem&) const = default;
};

// Both records are exchanged as objects keyed by their field names; an absent optional field is
// left out. Decoding needs every non-optional key (the defaults do not fill in for a missing
// one), reads a missing or null optional key as absent, ignores unknown keys, and throws a
// NativeFailure naming the first key, required ones first, that is missing or of another type.
void to_json(nlohmann::json& json, const NativeRenderOptions& options);
void from_json(const nlohmann::json& json, NativeRenderOptions& options);
void to_json(nlohmann::json& json, const NativeRenderItem& item);
void from_json(const nlohmann::json& json, NativeRenderItem& item);

// One picture as the render review shows it; fixed once made.
class NativeRenderImage {
 public:
  NativeRenderImage(std::string id, std::string kind, std::string name,
                    std::optional<std::filesystem::path> file = std::nullopt)
      : id_(std::move(id)), kind_(std::move(kind)), name_(std::move(name)), file_(std::move(file)) {}

  // The pictured thing's id, else its file name, else a new UUID.
  const std::string& id() const { return id_; }
  // "character", "object", "keyframe", ...; empty when the picture record has none.
  const std::string& kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // The picture in the chapter's media folder; absent when its name does not resolve.
  const std::optional<std::filesystem::path>& file() const { return file_; }

  bool operator==(const NativeRenderImage&) const = default;

 private:
  std::string id_;
  std::string kind_;
  std::string name_;
  std::optional<std::filesystem::path> file_;
};

}  // namespace vb

// Equal records hash alike: -0.0 megapixels like 0.0, a legend whatever order it was filled in.
template <>
struct std::hash<vb::NativeRenderOptions> {
  std::size_t operator()(const vb::NativeRenderOptions& options) const noexcept;
};
template <>
struct std::hash<vb::NativeRenderItem> {
  std::size_t operator()(const vb::NativeRenderItem& item) const noexcept;
};
template <>
struct std::hash<vb::NativeRenderImage> {
  std::size_t operator()(const vb::NativeRenderImage& image) const noexcept;
};
