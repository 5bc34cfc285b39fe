#pragma once
// The plain value records of storyboard work (the panels to draw, the request of one run, and
// what the storyboard screen shows of takes, style pictures, stored boards and their frames)
// with the rules that travel with them: which frames the selected takes need, how many fit on
// one board, how frames are packed into boards, how a stored board is read back, where panels
// sit on the board, how the image prompt is described and fitted to its budget, how a board is
// cut back into frames, how takes are grouped to be drawn again, and the report of a prompt.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Bitmap.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/NativeFrameMode.hpp"
#include "VellumbrightCore/Storyboards/NativeStyleReference.hpp"

namespace vb {

struct NativeStoryboardTake;
namespace NativeKeyframes {
struct Reference;
}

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

// Checks a board's frames against the chapter before anything is drawn: 1 to the frame limit of
// them, each take at most once per position, every take still in the chapter's "shots", and
// every aspect "16:9" or "9:16", in that order; throws NativeFailure at the first fault.
void validateFrames(const Document& project, const NativeStoryboardFrameChoice::Frames& frames);

namespace NativeStoryboardLayout {

// A rectangle of image pixels, origin at the top left, y downward. It covers the columns from
// its left edge up to, not including, its right edge (likewise the rows); whole-pixel readings
// truncate toward zero.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  bool operator==(const Rect&) const = default;
};

// One panel rectangle per frame, in frame order, on a `width` x `height` canvas: the frames fill
// a grid of `columns` (by default the ceiling of the square root of their count) left to right,
// then top to bottom; each panel is the largest of its aspect (9:16 for "9:16", else 16:9) in
// whole aspect units, centred in its cell.
std::vector<Rect> layout(const NativeStoryboardFrameChoice::Frames& frames, std::int64_t width, std::int64_t height,
                         std::optional<std::int64_t> columns);

// A descriptive part of the image prompt, written "<label>: <text>".
struct Section {
  std::string label;
  std::string text;
};

struct Fitted {
  std::string prompt;
  bool shortened = false;
  std::int64_t originalLength = 0;  // UTF-16 units before shortening
};

// The prompt `required` + the sections, joined by blank lines, within `limit` UTF-16 units: when
// it is longer, the longest section texts are cut to one common length (their head and tail kept
// around "\n[…]\n", never inside a character); `required` and the labels are never cut. Throws
// when `required` and the labels leave less than 100 units per section.
Fitted fit(const std::string& required, const std::vector<Section>& sections, std::int64_t limit);

// The frame as PNG bytes; "Could not encode the storyboard frame." when that fails.
std::string png(const platform::Bitmap& frame);

// The frames cut out of the encoded `board` image as PNGs, rectangle i paired with aspect i, in
// order; the first failure ends the cut. A rectangle is taken in whole pixels and clipped to the
// board; nothing left of it, or a board that cannot be read (or is over the pixel cap), fails
// with "Could not extract a storyboard frame.", and a cut not exactly of its aspect with
// "Extracted frame does not match <aspect>. Generate again to retry.".
std::vector<std::string> crop(std::string_view board, const std::vector<Rect>& rects,
                              const std::vector<std::string>& aspects);
// The same for a board already decoded, so a caller that needs its pixels anyway decodes once.
std::vector<std::string> crop(const platform::Bitmap& board, const std::vector<Rect>& rects,
                              const std::vector<std::string>& aspects);

// The style pictures among an image request's references, in order.
std::vector<NativeKeyframes::Reference> styleReferences(const std::vector<NativeKeyframes::Reference>& references);

}  // namespace NativeStoryboardLayout

// The texts that describe each panel of a board in its image prompt. Take i is the stored take
// of frame i of the request; absent take keys read as empty text. The chapter, request and takes
// must outlive this.
class NativeStoryboardPanelTexts {
 public:
  NativeStoryboardPanelTexts(const Document& chapter, const NativeStoryboardRequest& request,
                             const std::vector<Document>& takes);

  // "Panel 3, take 7", then " CLOSING FRAME (the final moment of the take)" for a closing
  // frame, or " OPENING FRAME" when the board also holds the take's other frame.
  std::string label(std::size_t i) const;
  // Whether and whose mouth the picture shows.
  static std::string speaking(const Document& take);
  // The label, the take's picture, its cast and objects, style, continuity and speaking line.
  std::string description(std::size_t i) const;
  // "Panel 1: 16:9, x=0, y=0, width=640, height=360."
  static std::string layoutLine(std::size_t i, const NativeStoryboardFrameChoice& frame,
                                const NativeStoryboardLayout::Rect& rect);
  // The label, the speaking line, and the silent characters and objects shown.
  std::string speakingAndSilent(std::size_t i) const;
  // The section of frame i for the prompt budget: its picture, its style only where it departs
  // from the chapter's (and the request sets none for all), and its continuity.
  NativeStoryboardLayout::Section direction(std::size_t i) const;

 private:
  const Document& chapter_;
  const NativeStoryboardRequest& request_;
  const std::vector<Document>& takes_;
};

// The takes to draw again for the `changed` ones, in runs of consecutive unlocked takes: each
// group's take ids (in chapter order, neighbours and locked takes inside it included) and its
// changed ids. With `neighbours`, a take chosen alone is drawn between the takes before and after
// it; groups whose takes overlap are merged, touching ones are not. Unknown ids and takes locked
// for keyframe or render are passed over.
std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> storyboardGroups(
    const std::vector<NativeStoryboardTake>& takes, const std::unordered_set<std::string>& changed, bool neighbours);

// The aspect of the frames of takes drawn again: `aspect` when it is not empty, else the aspect of
// the take's current keyframe (the first listing of a take counts), else "16:9".
std::function<std::string(const std::string& takeID)> storyboardFrameAspect(
    const std::string& aspect, const std::vector<NativeStoryboardTake>& takes);

using StoryboardProgress = std::function<void(const std::string& message)>;
// Progress of board `index` (from 0) of `count` in a run over the chosen takes: "Group 1 of 2: "
// before each message, handed on to `progress` before it returns.
StoryboardProgress groupProgress(std::size_t index, std::size_t count, StoryboardProgress progress);
// The same for the boards of takes drawn again: "Storyboard 1 of 3: ".
StoryboardProgress regenerationProgress(std::size_t index, std::size_t count, StoryboardProgress progress);

// The plain-text report of what a board's image request sent: model, canvas, quality and
// approach, the exact prompt and its length in UTF-16 units, any PG-13 rewrite and prompt
// shortening, and the reference pictures in attachment order. `snapshot` is the saved request
// (none for older boards); `fallback` the stored board, or an empty object.
std::string storyboardReport(const std::optional<Document>& snapshot, const std::string& prompt,
                             const Document& fallback);

namespace NativeStoryboardReport {
// A list or document of a board record as the report prints it: pretty-printed, the keys of every
// document sorted. "null" for no value, for any other kind of value, and for one that cannot be
// written (text that is not UTF-8).
std::string json(const Document* value);
}  // namespace NativeStoryboardReport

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
