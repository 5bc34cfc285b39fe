#include "VellumbrightCore/Storyboards/NativeStoryboardPublishing.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Image.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardPanels.hpp"

namespace vb {
namespace {

using fields::listOf;
using fields::text;
using fields::textRef;
using Rect = NativeStoryboardLayout::Rect;

const char* const boardMissing = "Storyboard not found.";
const char* const undecodable = "The storyboard could not be decoded as an image.";

// The integer part of a pixel measure; 0 for one that is not a finite number.
std::int64_t wholePart(double value) {
  if (!std::isfinite(value)) return 0;
  constexpr double limit = 9.2e18;
  return static_cast<std::int64_t>(std::clamp(value, -limit, limit));
}

// The list under `key`, made a list when it is missing or holds something else.
Document& listAt(Document& chapter, const char* key) {
  Document& list = chapter[key];
  if (!list.is_array()) list = Document::array();
  return list;
}

// The board entry with that id, or null. Points into `chapter`.
Document* boardOf(Document& chapter, const std::string& boardID) {
  auto boards = chapter.find("storyboards");
  if (boards == chapter.end() || !boards->is_array()) return nullptr;
  for (Document& board : *boards) {
    if (fields::textIs(board, "id", boardID)) return &board;
  }
  return nullptr;
}

// The first take with that id, or null. Points into `chapter`.
Document* takeOf(Document& chapter, const std::string& takeID) {
  auto shots = chapter.find("shots");
  if (shots == chapter.end() || !shots->is_array()) return nullptr;
  for (Document& take : *shots) {
    if (fields::textIs(take, "id", takeID)) return &take;
  }
  return nullptr;
}

// Adds the keys of `fields` that `record` does not have yet.
void addMissing(Document& record, const Document& fields) {
  if (!fields.is_object()) return;
  for (auto field = fields.begin(); field != fields.end(); ++field) {
    if (!record.contains(field.key())) record[field.key()] = field.value();
  }
}

// Media files written by one call: removed again unless the call keeps them.
class WrittenMedia {
 public:
  explicit WrittenMedia(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~WrittenMedia() {
    if (kept_) return;
    for (const std::string& name : names_) {
      std::error_code ignored;
      std::filesystem::remove(folder_ / name, ignored);
    }
  }
  WrittenMedia(const WrittenMedia&) = delete;
  WrittenMedia& operator=(const WrittenMedia&) = delete;

  void write(const std::string& name, std::string_view bytes) {
    platform::writeFileAtomically(folder_ / name, bytes);
    names_.push_back(name);
  }
  const std::vector<std::string>& names() const { return names_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path folder_;
  std::vector<std::string> names_;
  bool kept_ = false;
};

std::string frameFileName(NativeEngine& engine) { return "keyframe-" + keyframeFiles::newID(engine) + ".png"; }

// The frame choice a stored frame entry was published from.
NativeStoryboardFrameChoice storedChoice(const Document& entry) {
  NativeStoryboardFrameChoice choice;
  choice.shotID = text(entry, "shotId").value_or("");
  choice.aspect = text(entry, "aspect").value_or("16:9");
  if (fields::textIs(entry, "position", "end")) choice.position = "end";
  return choice;
}

bool locked(const Document& take) { return fields::isTrue(take, "keyframeLocked") || fields::isTrue(take, "renderLocked"); }

}  // namespace

platform::Bitmap decodeStoryboard(std::string_view bytes) {
  // The header alone tells the size: a small file may declare a picture that would take
  // gigabytes to decode.
  const auto header = platform::Image::header(bytes);
  if (!header || header->width <= 0 || header->height <= 0 || header->pixels() > platform::Image::maxPixels) {
    throw NativeFailure(undecodable);
  }
  try {
    return platform::Bitmaps::decode(bytes, 4, platform::Image::maxPixels);
  } catch (const platform::BitmapError&) {
    throw NativeFailure(undecodable);
  }
}

std::string publishStoryboard(NativeEngine& engine, const std::string& chapterID, std::string_view png,
                              const std::vector<std::string>& crops, const NativeStoryboardFrameChoice::Frames& frames,
                              const std::vector<Rect>& layout, const std::optional<std::string>& canvasSize,
                              const Document& extra, const std::string& defaultAspect, const Document& frameMetadata) {
  auto lock = engine.serialise();
  // Picture i belongs to frame i and rectangle i; anything else would store frames against the
  // wrong takes.
  if (frames.size() != crops.size() || layout.size() != crops.size()) {
    throw NativeFailure("Could not extract a storyboard frame.");
  }
  WrittenMedia written(ChapterMedia(engine, chapterID).folder());
  const std::string boardID = keyframeFiles::newID(engine);
  const std::string boardFile = "storyboard-" + keyframeFiles::newID(engine) + ".png";
  const std::string createdAt = platform::Clock::iso8601(engine.now());
  written.write(boardFile, png);

  Document versions = Document::array();
  Document entries = Document::array();
  for (std::size_t at = 0; at < crops.size(); ++at) {
    const NativeStoryboardFrameChoice& frame = frames[at];
    const std::string file = frameFileName(engine);
    written.write(file, crops[at]);
    Document version = {{"id", keyframeFiles::newID(engine)},
                        {"shotId", frame.shotID},
                        {"storyboardId", boardID},
                        {"aspect", frame.aspect},
                        {"file", file},
                        {"mime", "image/png"},
                        {"width", wholePart(layout[at].width)},
                        {"height", wholePart(layout[at].height)},
                        {"createdAt", createdAt}};
    if (frame.isClosing()) version["position"] = "end";
    addMissing(version, frameMetadata);
    entries.push_back({{"shotId", frame.shotID},
                       {"aspect", frame.aspect},
                       {"width", fields::integer(version, "width").value_or(0)},
                       {"height", fields::integer(version, "height").value_or(0)},
                       {"keyframeId", text(version, "id").value_or("")},
                       {"position", frame.position.value_or("start")}});
    versions.push_back(std::move(version));
  }

  std::string canvas;
  if (canvasSize) {
    canvas = *canvasSize;
  } else {
    double right = 0;
    double bottom = 0;
    for (std::size_t at = 0; at < layout.size(); ++at) {
      right = at == 0 ? layout[at].maxX() : std::max(right, layout[at].maxX());
      bottom = at == 0 ? layout[at].maxY() : std::max(bottom, layout[at].maxY());
    }
    canvas = std::to_string(wholePart(right)) + "x" + std::to_string(wholePart(bottom));
  }
  Document board = {{"id", boardID},         {"file", boardFile},  {"defaultAspect", defaultAspect},
                    {"canvasSize", canvas},  {"createdAt", createdAt}, {"frames", std::move(entries)}};
  addMissing(board, extra);

  LoadedChapter loaded = load(engine, chapterID);
  Document& chapter = loaded.project;
  validateFrames(chapter, frames);
  // A take that names no opening shows its newest opening version, which a new frame would
  // silently become: pin what it shows now, as a keyframe run does.
  for (const NativeStoryboardFrameChoice& frame : frames) {
    if (Document* take = takeOf(chapter, frame.shotID)) pinOpening(*take, listOf(chapter, "keyframes"));
  }
  Document& keyframes = listAt(chapter, "keyframes");
  for (Document& version : versions) keyframes.push_back(std::move(version));
  listAt(chapter, "storyboards").push_back(std::move(board));
  Document& archive = listAt(chapter, "nativeArchiveFiles");
  for (const std::string& name : written.names()) archive.push_back(name);
  save(engine, chapter, loaded.revision);
  written.keep();
  return boardID;
}

std::int64_t recutStoryboard(NativeEngine& engine, const std::string& chapterID, const std::string& boardID) {
  auto lock = engine.serialise();
  engine.heartbeat();
  LoadedChapter first = load(engine, chapterID);
  const Document* board = boardOf(first.project, boardID);
  if (!board || !textRef(*board, "file")) throw NativeFailure(boardMissing);
  const Document& entries = fields::objectsOf(*board, "frames");
  if (entries.empty()) return 0;

  NativeStoryboardFrameChoice::Frames choices;
  std::vector<std::size_t> open;  // the frames to cut again: those of takes not locked
  for (std::size_t at = 0; at < entries.size(); ++at) {
    choices.push_back(storedChoice(entries[at]));
    const Document* take = takeOf(first.project, choices.back().shotID);
    if (!take || !locked(*take)) open.push_back(at);
  }
  if (open.empty()) return 0;

  const std::string bytes =
      keyframeFiles::readAtMost(mediaURL(engine, chapterID, *textRef(*board, "file")), std::numeric_limits<std::size_t>::max());
  const platform::Bitmap picture = decodeStoryboard(bytes);
  const auto expected =
      NativeStoryboardLayout::layout(choices, picture.width, picture.height, fields::integer(*board, "columns"));
  const auto panels = NativeStoryboardLayout::panelRects(bytes, choices, expected);
  std::vector<Rect> rects;
  std::vector<std::string> aspects;
  for (std::size_t at : open) {
    rects.push_back(panels[at]);
    aspects.push_back(choices[at].aspect);
  }
  const auto crops = NativeStoryboardLayout::crop(picture, rects, aspects);

  WrittenMedia written(ChapterMedia(engine, chapterID).folder());
  for (const std::string& crop : crops) written.write(frameFileName(engine), crop);

  LoadedChapter second = load(engine, chapterID);
  Document& chapter = second.project;
  Document* stored = boardOf(chapter, boardID);
  if (!stored) throw NativeFailure(boardMissing);
  const std::string recutAt = platform::Clock::iso8601(engine.now());
  Document* frames = stored->contains("frames") ? &(*stored)["frames"] : nullptr;
  Document& keyframes = listAt(chapter, "keyframes");
  for (std::size_t cut = 0; cut < crops.size(); ++cut) {
    const std::size_t at = open[cut];
    if (!frames || !frames->is_array() || at >= frames->size() || !(*frames)[at].is_object()) continue;
    Document& entry = (*frames)[at];
    const std::int64_t width = wholePart(panels[at].width);
    const std::int64_t height = wholePart(panels[at].height);
    entry["width"] = width;
    entry["height"] = height;
    const std::string* keyframeID = textRef(entry, "keyframeId");
    if (!keyframeID) continue;
    for (Document& version : keyframes) {
      if (!fields::textIs(version, "id", *keyframeID)) continue;
      version["file"] = written.names()[cut];
      version["width"] = width;
      version["height"] = height;
      version["recutAt"] = recutAt;
      break;
    }
  }
  (*stored)["recut"] = true;
  Document& archive = listAt(chapter, "nativeArchiveFiles");
  for (const std::string& name : written.names()) archive.push_back(name);
  save(engine, chapter, second.revision);
  written.keep();
  return static_cast<std::int64_t>(crops.size());
}

}  // namespace vb
