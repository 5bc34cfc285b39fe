#pragma once
// The plain value records of keyframe work: the request for one keyframe, the chosen cast, the
// versions and pickers the keyframe editor shows, and the references, canvas and result of one
// image request.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/NativeFrameMode.hpp"
#include "VellumbrightCore/Storyboards/NativeStyleReference.hpp"

namespace vb {

// Which keyframe of a take is meant.
struct NativeKeyframeSlot {
  enum Value { start, end };
  Value value = start;

  constexpr NativeKeyframeSlot() = default;
  constexpr NativeKeyframeSlot(Value v) : value(v) {}  // NOLINT(google-explicit-constructor)

  static const std::vector<NativeKeyframeSlot>& allCases();
  // "start" or "end", also the slot's id.
  std::string_view rawValue() const { return value == end ? "end" : "start"; }
  std::string_view id() const { return rawValue(); }
  // Only the two raw values name a slot.
  static std::optional<NativeKeyframeSlot> from(std::string_view rawValue);

  friend constexpr bool operator==(NativeKeyframeSlot a, NativeKeyframeSlot b) { return a.value == b.value; }
};

// The characters and objects chosen for one keyframe, names as the user picked them.
struct NativeKeyframeSubjects {
  std::vector<std::string> characters;
  std::vector<std::string> objects;

  bool operator==(const NativeKeyframeSubjects&) const = default;
};
// Encoded as {"characters": [...], "objects": [...]}; decoding needs both keys, each a list of
// texts, and throws nlohmann's error otherwise.
void to_json(nlohmann::json& json, const NativeKeyframeSubjects& subjects);
void from_json(const nlohmann::json& json, NativeKeyframeSubjects& subjects);

// The supporting image of a request: an image file chosen from disk, or the id of a keyframe
// version of another take of the chapter.
struct NativeSupportingImage {
  struct File {
    std::filesystem::path location;
    bool operator==(const File&) const = default;
  };
  struct Keyframe {
    std::string id;
    bool operator==(const Keyframe&) const = default;
  };
  std::variant<File, Keyframe> value;

  static NativeSupportingImage file(std::filesystem::path location) { return {File{std::move(location)}}; }
  static NativeSupportingImage keyframe(std::string id) { return {Keyframe{std::move(id)}}; }
  const File* asFile() const { return std::get_if<File>(&value); }
  const Keyframe* asKeyframe() const { return std::get_if<Keyframe>(&value); }

  bool operator==(const NativeSupportingImage&) const = default;
};

// One request to generate a keyframe of a take.
struct NativeKeyframeRequest {
  std::string takeID;
  NativeKeyframeSlot slot = NativeKeyframeSlot::start;
  std::string model;
  std::string quality;
  std::string fallbackModel;
  std::string fallbackQuality;
  bool pg13 = false;
  std::string textModel;
  std::string notes;  // the user's additional direction
  std::optional<NativeKeyframeSubjects> subjects;  // none: the take's own cast
  std::optional<std::string> prompt;               // a finished prompt replacing the assembled one
  std::optional<NativeSupportingImage> supporting;
  // For a stage layout used as supporting image: subject name to figure colour.
  std::optional<std::map<std::string, std::string>> stageLegend;
  bool autoSelect = true;
  bool writeStagePrompt = false;
  std::vector<std::string> excludedStyleIDs;
  std::optional<std::string> openingKeyframeID;
  bool directionLed = false;

  NativeKeyframeRequest() = default;
  NativeKeyframeRequest(std::string takeID, std::string model, std::string quality, std::string fallbackModel,
                        std::string fallbackQuality, bool pg13, std::string textModel, std::string notes,
                        std::optional<NativeKeyframeSubjects> subjects, std::optional<std::string> prompt,
                        std::optional<NativeSupportingImage> supporting = std::nullopt,
                        std::optional<std::map<std::string, std::string>> stageLegend = std::nullopt);
};

// One numbered input image of the prompt preview.
struct NativeKeyframeInput {
  std::int64_t number = 0;  // follows "Input image " in the prompt
  std::string kind;
  std::string name;
  bool operator==(const NativeKeyframeInput&) const = default;
};

struct NativeKeyframePromptPreview {
  std::string prompt;
  std::vector<NativeKeyframeInput> inputs;  // in input-number order
};

// One keyframe version of a take, read from an entry of the chapter's "keyframes".
struct NativeKeyframeVersion {
  std::string id;
  std::optional<std::filesystem::path> file;
  std::string createdAt;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> quality;
  bool pg13 = false;
  std::optional<std::string> notes;
  std::optional<std::string> supportingImageName;
  std::optional<std::string> originalName;
  bool directionLed = false;

  // A version that no model drew.
  bool uploaded() const { return !model && !prompt; }

  // Finds the file of a media name in the chapter's media folder; none when it does not
  // resolve (an unsafe or missing name).
  using Resolve = std::function<std::optional<std::filesystem::path>(const std::string& mediaName)>;
  // Keys that are missing or of another type read as the empty or absent value; a "file" name
  // that `resolve` cannot place (or any name, without `resolve`) gives no file.
  static NativeKeyframeVersion from(const Document& entry, const Resolve& resolve = {});

  bool operator==(const NativeKeyframeVersion&) const = default;
};

// A character or object the user can pick for a keyframe.
struct NativeSubjectOption {
  std::string kind;
  std::string name;
  std::string description;
  std::optional<std::filesystem::path> thumbnail;

  NativeSubjectOption() = default;
  NativeSubjectOption(std::string kind, std::string name, std::string description,
                      std::optional<std::filesystem::path> thumbnail = std::nullopt)
      : kind(std::move(kind)), name(std::move(name)), description(std::move(description)), thumbnail(std::move(thumbnail)) {}
  bool operator==(const NativeSubjectOption&) const = default;
};

// A subject linked to takes.
struct NativeLinkedSubject {
  std::string kind;
  std::string name;
  std::string description;
  std::optional<std::filesystem::path> image;
  std::vector<std::int64_t> takeNumbers;

  // "character:Anna"
  std::string id() const { return kind + ":" + name; }

  bool operator==(const NativeLinkedSubject&) const = default;
};

// A keyframe of another take offered as supporting image.
struct NativeSupportingCandidate {
  std::string id;
  std::int64_t takeNumber = 0;
  std::string takeTitle;
  std::filesystem::path file;
  bool closing = false;

  // Stable: by take number, a take's opening keyframe before its closing one.
  static void sort(std::vector<NativeSupportingCandidate>& candidates);
};

// A keyframe of another take that can be copied into this take.
struct NativeKeyframeCopySource {
  enum class Use { opening, closing, version };
  std::string id;
  std::int64_t takeNumber = 0;
  std::string takeTitle;
  std::filesystem::path file;
  Use use = Use::version;
  std::string createdAt;

  // The sources of one take in listing order, from the order they were collected in: reversed,
  // then stably by use (openings, closings, other versions).
  static std::vector<NativeKeyframeCopySource> ordered(std::vector<NativeKeyframeCopySource> collected);
};

// The take a chained take continues from.
struct NativeChainedFrame {
  std::string takeID;
  std::int64_t takeNumber = 0;
  std::optional<std::string> frameID;
  std::optional<std::filesystem::path> file;
};

// Everything the keyframe editor shows for one take.
struct NativeKeyframeEditorState {
  Take take;
  std::vector<NativeKeyframeVersion> versions;
  std::optional<std::string> selectedID;
  std::optional<std::string> endSelectedID;
  NativeFrameMode frameMode;
  std::optional<NativeChainedFrame> chainedFrom;
  std::optional<std::int64_t> chainsInto;
  bool keyframeLocked = false;
  NativeKeyframeSubjects linked;
  std::vector<NativeSubjectOption> catalog;
  std::vector<NativeSupportingCandidate> supportingCandidates;
  std::vector<NativeStyleReference> styles;
};

// The result of one keyframe generation.
struct NativeKeyframeOutcome {
  std::string frameID;
  bool selected = false;
  std::string model;
  bool usedFallback = false;
  bool pg13Retried = false;
};

// A failed PG-13 rewrite; the wrapped error is kept.
struct NativePG13Failure : NativeFailure {
  std::exception_ptr underlying;
  // The message is built from the wrapped error's user-facing sentence (a NativeFailure's
  // message, else what()).
  explicit NativePG13Failure(std::exception_ptr underlying);
  explicit NativePG13Failure(const std::string& underlyingDescription);
};

namespace NativeKeyframes {

// One reference image of a keyframe request.
struct Reference {
  std::string kind;  // "opening", "character", "object", "style", "supporting"; others rank last
  std::string name;
  std::optional<std::string> id;
  std::optional<std::string> file;   // media file name
  std::optional<std::string> bytes;  // the image, once loaded
  std::string mime;
  std::string description;

  bool operator==(const Reference&) const = default;
};

// The output size.
struct Canvas {
  std::int64_t width = 0;
  std::int64_t height = 0;
  // "1536x1024"
  std::string size() const { return std::to_string(width) + "x" + std::to_string(height); }
  bool operator==(const Canvas&) const = default;
};

// The outcome of one image request.
struct ImageResult {
  std::string png;
  std::string prompt;                // as sent
  std::vector<Reference> submitted;  // as sent, in input order
};

// One subject of a take: "character" or "object", the name as written in the document, and the
// stored reference entry that pictures it, if any (null; points into the chapter document).
struct TakeSubject {
  std::string kind;
  std::string name;
  const Document* ref = nullptr;
};

// A reference with its position (from 0) in the list it was picked from.
struct Prioritized {
  std::size_t index = 0;
  Reference ref;
};

}  // namespace NativeKeyframes

}  // namespace vb

template <>
struct std::hash<vb::NativeKeyframeSubjects> {
  std::size_t operator()(const vb::NativeKeyframeSubjects& subjects) const noexcept;
};
template <>
struct std::hash<vb::NativeKeyframeInput> {
  std::size_t operator()(const vb::NativeKeyframeInput& input) const noexcept;
};
template <>
struct std::hash<vb::NativeSubjectOption> {
  std::size_t operator()(const vb::NativeSubjectOption& option) const noexcept;
};
template <>
struct std::hash<vb::NativeSupportingImage> {
  std::size_t operator()(const vb::NativeSupportingImage& image) const noexcept;
};
template <>
struct std::hash<vb::NativeKeyframes::Canvas> {
  std::size_t operator()(const vb::NativeKeyframes::Canvas& canvas) const noexcept;
};
