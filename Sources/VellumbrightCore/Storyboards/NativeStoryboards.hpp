#pragma once
// The plain value records of storyboard work (the panels to draw, the request of one run, and
// what the storyboard screen shows of takes, style pictures, stored boards and their frames)
// with the few rules that travel with them: which frames the selected takes need, how many fit
// on one board, how frames are packed into boards, and how a stored board is read back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/NativeFrameMode.hpp"
#include "VellumbrightCore/Storyboards/NativeStyleReference.hpp"

namespace vb {

struct NativeStoryboardTake;

// One panel to draw: a take's opening frame, or its closing frame.
struct NativeStoryboardFrameChoice {
  std::string shotID;
  std::string aspect;                   // "16:9", "9:16"
  std::optional<std::string> position;  // "end": the closing frame; anything else opens the take

  bool isClosing() const { return position && *position == "end"; }
  bool operator==(const NativeStoryboardFrameChoice&) const = default;

  using Frames = std::vector<NativeStoryboardFrameChoice>;

  // The most frames one board may hold: 8 once any frame is a closing frame, else 9.
  static std::size_t limit(const Frames& frames);

  // The frames the selected takes need, in the order of `takes` (not of the selection): one
  // opening frame per take, and for a first-and-last take also its closing frame. A chained take
  // whose previous take is selected too, or already has a closing frame, opens on that frame, so
  // it needs only its closing frame. Ids that name no take are ignored.
  static Frames frames(const std::vector<NativeStoryboardTake>& takes, const std::unordered_set<std::string>& selected,
                       const std::function<std::string(const std::string& takeID)>& aspect);

  // The frames packed into boards, in order and greedily. Adjacent frames of one take stay
  // together (even past the limit: a group is never split); a group joins the current board
  // only while the board, with it, stays within its limit.
  static std::vector<Frames> batches(const Frames& frames);
};

// {"shotID", "aspect", "position"}; "position" is written only when present, and read as absent
// when missing or null. Decoding needs the two texts and throws nlohmann's error otherwise.
void to_json(nlohmann::json& json, const NativeStoryboardFrameChoice& frame);
void from_json(const nlohmann::json& json, NativeStoryboardFrameChoice& frame);

// What one storyboard run is asked to draw.
struct NativeStoryboardRequest {
  std::vector<NativeStoryboardFrameChoice> frames;  // in reading order
  std::string model = "grok-imagine-image-2.0";
  std::string quality = "high";
  std::string fallbackModel;  // empty: none
  std::string fallbackQuality = "high";
  std::string approach = "zovod";  // "zovod": a script model directs the panels first; "direct"
  std::string notes;
  bool pg13 = false;
  std::string textModel;  // rewrites the prompt to PG-13
  std::optional<std::vector<std::string>> styleIDs;  // absent: every style picture; empty: none
  std::optional<std::string> visualStyle;            // overrides the chapter's style
  bool saveChapterStyle = false;
  std::string defaultAspect = "16:9";
};

// One take as the storyboard screen shows it.
struct NativeStoryboardTake {
  std::string id;
  std::int64_t number = 0;
  std::string title;
  std::string mode;
  bool keyframeLocked = false;
  bool takeLocked = false;  // the render is locked
  std::optional<std::string> keyframeID;  // the record the take opens on
  std::optional<std::filesystem::path> keyframe;
  std::optional<std::string> aspect;
  bool storyboarded = false;  // one of its keyframe records was cut from a board
  NativeFrameMode frameMode;
  bool chained = false;  // opens on the previous take's closing frame
  std::optional<std::string> previousID;
  bool previousHasEnd = false;
  std::optional<std::filesystem::path> endKeyframe;
  std::optional<std::string> sceneLabel;

  bool operator==(const NativeStoryboardTake&) const = default;
};

// One panel of a stored board, as read back.
struct NativeStoryboardFrame {
  enum class Status { locked, selected, draft, missingTake };

  std::string id;  // the keyframe record cut from the panel
  std::string shotID;
  bool closing = false;
  std::optional<std::int64_t> takeNumber;  // while the take exists
  std::string aspect;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::filesystem::path> file;  // the cut-out keyframe, never the board image
  Status status = Status::draft;
  bool keyframeLocked = false;

  bool operator==(const NativeStoryboardFrame&) const = default;
};

// The chapter's takes and keyframe records by their text "id" (the first of a repeated id
// wins), for reading stored boards. Points into the chapter document, which must outlive it
// unchanged.
class NativeStoryboardLookup {
 public:
  explicit NativeStoryboardLookup(const Document& chapter);
  explicit NativeStoryboardLookup(Document&&) = delete;  // it would point into a temporary

  const Document* take(std::string_view id) const;
  const Document* keyframe(std::string_view id) const;

 private:
  std::unordered_map<std::string_view, const Document*> takes_;
  std::unordered_map<std::string_view, const Document*> keyframes_;
};

// One stored board, as read back.
struct NativeStoryboard {
  std::string id;
  std::optional<std::filesystem::path> file;
  std::vector<NativeStoryboardFrame> frames;  // in stored order
  std::string approach;                       // "zovod", "direct" or "upload"
  std::optional<std::string> model;
  std::optional<std::string> requestedModel;
  std::optional<std::string> quality;
  std::optional<std::string> primaryQuality;
  std::optional<std::string> fallbackModel;
  std::optional<std::string> fallbackQuality;
  std::string notes;
  bool pg13 = false;
  bool accepted = false;
  std::string createdAt;
  std::optional<std::string> originalName;
  std::optional<std::int64_t> columns;
  bool hasPrompt = false;
  std::optional<std::vector<std::string>> styleIDs;
  std::optional<std::string> visualStyle;
  std::string defaultAspect;

  bool operator==(const NativeStoryboard&) const = default;

  // No frame's take is gone, and every frame has its picture or belongs to a keyframe-locked
  // take. A board without frames can be accepted.
  bool acceptable() const;

  // Places a media name in the chapter's media folder; none when it does not resolve.
  using Resolve = std::function<std::optional<std::filesystem::path>(const std::string& mediaName)>;

  // Reads a board entry of the chapter's "storyboards"; none for an entry without a text "id".
  // Keys of another type read as absent. A frame without a "keyframeId" text gets an id from
  // `newID` (an upper-case UUID), so it differs on every read.
  static std::optional<NativeStoryboard> read(const Document& entry, const NativeStoryboardLookup& lookup,
                                              const Resolve& resolve, const std::function<std::string()>& newID);
};

// Everything the storyboard screen of one chapter shows.
struct NativeStoryboardState {
  std::vector<NativeStoryboardTake> takes;  // in stored order
  std::vector<NativeStyleReference> styles;
  std::string style;
  std::string scriptModel;
  std::vector<NativeStoryboard> boards;  // newest first
};

// Takes drawn again together: the chosen ones and the neighbours that keep them continuous.
struct NativeStoryboardGroup {
  std::vector<std::string> takeIDs;     // every take of the group, in chapter order
  std::vector<std::string> changedIDs;  // the chosen unlocked takes among them
  std::vector<std::int64_t> numbers;
  std::int64_t boards = 0;

  bool operator==(const NativeStoryboardGroup&) const = default;

  // The take ids joined with "," (no spaces).
  std::string id() const;
  // `takeIDs` without the changed ones, in order.
  std::vector<std::string> neighbourIDs() const;
};

// The take ids ("shotId" texts) that own a keyframe record cut from a board (one with a text
// "storyboardId"), accepted or not, among a chapter's "keyframes".
std::unordered_set<std::string> storyboardedTakeIDs(const Document& keyframes);

}  // namespace vb

template <>
struct std::hash<vb::NativeStoryboardFrameChoice> {
  std::size_t operator()(const vb::NativeStoryboardFrameChoice& frame) const noexcept;
};
template <>
struct std::hash<vb::NativeStoryboardTake> {
  std::size_t operator()(const vb::NativeStoryboardTake& take) const noexcept;
};
template <>
struct std::hash<vb::NativeStoryboardGroup> {
  std::size_t operator()(const vb::NativeStoryboardGroup& group) const noexcept;
};
