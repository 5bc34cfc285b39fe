#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframePlan.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {
namespace {

using fields::text;
using fields::textRef;

void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

std::size_t hashText(const std::string& text) { return std::hash<std::string>()(text); }
std::size_t hashText(const std::optional<std::string>& text) { return text ? hashText(*text) + 1 : 0; }
std::size_t hashFile(const std::optional<std::filesystem::path>& file) {
  return file ? std::filesystem::hash_value(*file) + 1 : 0;
}

std::optional<std::int64_t> integer(const Document& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->is_number_unsigned() ? static_cast<std::int64_t>(found->get<std::uint64_t>()) : found->get<std::int64_t>();
}

std::optional<std::vector<std::string>> texts(const Document& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> values;
  for (const Document& value : *found) {
    if (!value.is_string()) return std::nullopt;
    values.push_back(value.get<std::string>());
  }
  return values;
}

// An index of the records in `list` by their text "id"; the first record of an id stays.
void index(const Document& list, std::unordered_map<std::string_view, const Document*>& into) {
  into.reserve(list.size());
  for (const Document& record : list) {
    if (const std::string* id = textRef(record, "id")) into.emplace(*id, &record);
  }
}

const Document* find(const std::unordered_map<std::string_view, const Document*>& in, std::string_view id) {
  auto found = in.find(id);
  return found == in.end() ? nullptr : found->second;
}

NativeStoryboardFrame readFrame(const Document& entry, const NativeStoryboardLookup& lookup,
                                const NativeStoryboard::Resolve& resolve, const std::function<std::string()>& newID) {
  NativeStoryboardFrame frame;
  frame.shotID = text(entry, "shotId").value_or("");
  const Document* take = lookup.take(frame.shotID);
  const std::string keyframeID = text(entry, "keyframeId").value_or("");
  const Document* record = keyframeID.empty() ? nullptr : lookup.keyframe(keyframeID);
  frame.closing = text(entry, "position") == "end";
  frame.keyframeLocked = take && fields::isTrue(*take, "keyframeLocked");
  if (!take) {
    frame.status = NativeStoryboardFrame::Status::missingTake;
  } else if (frame.keyframeLocked) {
    frame.status = NativeStoryboardFrame::Status::locked;
  } else {
    const std::string* chosen = textRef(*take, frame.closing ? "endKeyframeId" : "keyframeId");
    frame.status = chosen && *chosen == keyframeID ? NativeStoryboardFrame::Status::selected
                                                   : NativeStoryboardFrame::Status::draft;
  }
  frame.id = keyframeID.empty() ? newID() : keyframeID;
  if (take) frame.takeNumber = integer(*take, "number");
  frame.aspect = text(entry, "aspect").value_or("16:9");
  frame.width = integer(entry, "width");
  if (!frame.width && record) frame.width = integer(*record, "width");
  frame.height = integer(entry, "height");
  if (!frame.height && record) frame.height = integer(*record, "height");
  if (record && resolve) {
    if (const auto name = text(*record, "file")) frame.file = resolve(*name);
  }
  return frame;
}

}  // namespace

std::size_t NativeStoryboardFrameChoice::limit(const Frames& frames) {
  const bool closing = std::any_of(frames.begin(), frames.end(), [](const auto& frame) { return frame.isClosing(); });
  return closing ? 8 : 9;
}

NativeStoryboardFrameChoice::Frames NativeStoryboardFrameChoice::frames(
    const std::vector<NativeStoryboardTake>& takes, const std::unordered_set<std::string>& selected,
    const std::function<std::string(const std::string& takeID)>& aspect) {
  Frames frames;
  if (selected.empty()) return frames;
  for (const NativeStoryboardTake& take : takes) {
    if (!selected.count(take.id)) continue;
    const std::string ratio = aspect(take.id);
    if (take.frameMode != NativeFrameMode::firstLast) {
      frames.push_back({take.id, ratio, std::nullopt});
      continue;
    }
    const bool previousSelected = take.previousID && selected.count(*take.previousID);
    const bool opensOnPrevious = take.chained && (previousSelected || take.previousHasEnd);
    if (!opensOnPrevious) frames.push_back({take.id, ratio, std::nullopt});
    frames.push_back({take.id, ratio, std::string("end")});
  }
  return frames;
}

std::vector<NativeStoryboardFrameChoice::Frames> NativeStoryboardFrameChoice::batches(const Frames& frames) {
  std::vector<Frames> groups;
  for (const NativeStoryboardFrameChoice& frame : frames) {
    if (groups.empty() || groups.back().back().shotID != frame.shotID) groups.emplace_back();
    groups.back().push_back(frame);
  }
  std::vector<Frames> boards;
  for (Frames& group : groups) {
    if (!boards.empty()) {
      Frames combined = boards.back();
      combined.insert(combined.end(), group.begin(), group.end());
      if (limit(combined) >= combined.size()) {
        boards.back() = std::move(combined);
        continue;
      }
    }
    boards.push_back(std::move(group));
  }
  return boards;
}

void to_json(nlohmann::json& json, const NativeStoryboardFrameChoice& frame) {
  json = {{"shotID", frame.shotID}, {"aspect", frame.aspect}};
  if (frame.position) json["position"] = *frame.position;
}

void from_json(const nlohmann::json& json, NativeStoryboardFrameChoice& frame) {
  frame.shotID = json.at("shotID").get<std::string>();
  frame.aspect = json.at("aspect").get<std::string>();
  auto position = json.find("position");
  frame.position = position == json.end() || position->is_null() ? std::nullopt
                                                                  : std::optional<std::string>(position->get<std::string>());
}

NativeStoryboardLookup::NativeStoryboardLookup(const Document& chapter) {
  index(fields::listOf(chapter, "shots"), takes_);
  index(fields::listOf(chapter, "keyframes"), keyframes_);
}

const Document* NativeStoryboardLookup::take(std::string_view id) const { return find(takes_, id); }
const Document* NativeStoryboardLookup::keyframe(std::string_view id) const { return find(keyframes_, id); }

bool NativeStoryboard::acceptable() const {
  return std::all_of(frames.begin(), frames.end(), [](const NativeStoryboardFrame& frame) {
    return frame.status != NativeStoryboardFrame::Status::missingTake && (frame.file || frame.keyframeLocked);
  });
}

std::optional<NativeStoryboard> NativeStoryboard::read(const Document& entry, const NativeStoryboardLookup& lookup,
                                                       const Resolve& resolve, const std::function<std::string()>& newID) {
  const auto id = text(entry, "id");
  if (!id) return std::nullopt;
  NativeStoryboard board;
  board.id = *id;
  if (const auto name = text(entry, "file"); name && resolve) board.file = resolve(*name);
  for (const Document& frame : fields::listOf(entry, "frames")) board.frames.push_back(readFrame(frame, lookup, resolve, newID));
  board.approach = text(entry, "approach").value_or("direct");
  board.model = text(entry, "model");
  board.requestedModel = text(entry, "requestedModel");
  board.quality = text(entry, "quality");
  board.primaryQuality = text(entry, "primaryQuality");
  board.fallbackModel = text(entry, "fallbackModel");
  board.fallbackQuality = text(entry, "fallbackQuality");
  board.notes = text(entry, "notes").value_or("");
  board.pg13 = fields::flag(entry, "pg13").value_or(false);
  board.accepted = textRef(entry, "acceptedAt") != nullptr;
  board.createdAt = text(entry, "createdAt").value_or("");
  board.originalName = text(entry, "originalName");
  board.columns = integer(entry, "columns");
  board.hasPrompt = textRef(entry, "prompt") != nullptr;
  board.styleIDs = texts(entry, "styleIds");
  board.visualStyle = text(entry, "visualStyle");
  board.defaultAspect = text(entry, "defaultAspect").value_or("16:9");
  return board;
}

std::string NativeStoryboardGroup::id() const {
  std::string joined;
  for (std::size_t at = 0; at < takeIDs.size(); ++at) {
    if (at > 0) joined += ',';
    joined += takeIDs[at];
  }
  return joined;
}

std::vector<std::string> NativeStoryboardGroup::neighbourIDs() const {
  const std::unordered_set<std::string> changed(changedIDs.begin(), changedIDs.end());
  std::vector<std::string> neighbours;
  for (const std::string& takeID : takeIDs) {
    if (!changed.count(takeID)) neighbours.push_back(takeID);
  }
  return neighbours;
}

std::unordered_set<std::string> storyboardedTakeIDs(const Document& keyframes) {
  std::unordered_set<std::string> takeIDs;
  if (!keyframes.is_array()) return takeIDs;
  for (const Document& record : keyframes) {
    if (!textRef(record, "storyboardId")) continue;
    if (const std::string* takeID = textRef(record, "shotId")) takeIDs.insert(*takeID);
  }
  return takeIDs;
}

namespace {

std::int64_t utf16(std::string_view text) { return static_cast<std::int64_t>(platform::Text::utf16Length(text)); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t at = 0; at < parts.size(); ++at) {
    if (at > 0) out += separator;
    out += parts[at];
  }
  return out;
}

std::string promptOf(const std::string& required, const std::vector<NativeStoryboardLayout::Section>& sections,
                     const std::vector<std::string>& texts) {
  std::string prompt = required;
  for (std::size_t at = 0; at < sections.size(); ++at) {
    prompt += "\n\n";
    prompt += sections[at].label;
    prompt += ": ";
    prompt += texts[at];
  }
  return prompt;
}

// Whole pixels of a rectangle: its origin rounded down, its far edges up.
struct PixelBox {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};

std::optional<PixelBox> clippedBox(const NativeStoryboardLayout::Rect& rect, std::int64_t width, std::int64_t height) {
  const double values[] = {rect.x, rect.y, rect.width, rect.height};
  for (double value : values) {
    if (!std::isfinite(value) || std::abs(value) > 1e12) return std::nullopt;
  }
  // A rectangle of negative size covers the same pixels as its mirror.
  const double minX = std::min(rect.x, rect.x + rect.width), maxX = std::max(rect.x, rect.x + rect.width);
  const double minY = std::min(rect.y, rect.y + rect.height), maxY = std::max(rect.y, rect.y + rect.height);
  PixelBox box;
  box.left = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(minX)));
  box.top = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(minY)));
  box.right = std::min<std::int64_t>(width, static_cast<std::int64_t>(std::ceil(maxX)));
  box.bottom = std::min<std::int64_t>(height, static_cast<std::int64_t>(std::ceil(maxY)));
  if (box.right <= box.left || box.bottom <= box.top) return std::nullopt;
  return box;
}

std::int64_t takeNumber(const Document& take) {
  return static_cast<std::int64_t>(fields::wholeNumber(take, "number").value_or(0));
}

std::string textsJoined(const Document& take, const char* key) {
  std::vector<std::string> names;
  for (const Document& value : fields::listOf(take, key)) {
    if (value.is_string()) names.push_back(value.get<std::string>());
  }
  return names.empty() ? "none" : joined(names, ", ");
}

StoryboardProgress prefixed(std::string prefix, StoryboardProgress progress) {
  return [prefix = std::move(prefix), progress = std::move(progress)](const std::string& message) {
    if (progress) progress(prefix + message);
  };
}

}  // namespace

void validateFrames(const Document& project, const NativeStoryboardFrameChoice::Frames& frames) {
  const Document& shots = fields::listOf(project, "shots");
  const std::size_t limit = NativeStoryboardFrameChoice::limit(frames);
  if (frames.empty() || frames.size() > limit) {
    throw NativeFailure(limit == 8 ? "A storyboard with first and last frames holds up to 8 frames (4 takes). Select fewer takes."
                                   : "Select 1–9 takes.");
  }
  std::unordered_set<std::string> seen;
  for (const NativeStoryboardFrameChoice& frame : frames) {
    if (!seen.insert(frame.shotID + ":" + frame.position.value_or("")).second) {
      throw NativeFailure("Select each take only once.");
    }
  }
  std::unordered_set<std::string_view> takeIDs;
  for (const Document& take : shots) {
    if (const std::string* id = textRef(take, "id")) takeIDs.insert(*id);
  }
  for (const NativeStoryboardFrameChoice& frame : frames) {
    if (!takeIDs.count(frame.shotID)) throw NativeFailure("Take no longer exists in this script.");
    if (frame.aspect != "16:9" && frame.aspect != "9:16") throw NativeFailure("Choose 16:9 or 9:16 for every frame.");
  }
}

namespace NativeStoryboardLayout {

std::vector<Rect> layout(const NativeStoryboardFrameChoice::Frames& frames, std::int64_t width, std::int64_t height,
                         std::optional<std::int64_t> columns) {
  const auto n = static_cast<std::int64_t>(frames.size());
  std::int64_t count = 0;
  if (columns) {
    count = *columns;
  } else {
    while (count * count < n) ++count;
  }
  if (count < 1 || count > std::max<std::int64_t>(n, 1)) {
    throw NativeFailure("Choose a column count between 1 and the number of selected takes.");
  }
  const std::int64_t rows = (n + count - 1) / count;
  std::vector<Rect> panels;
  panels.reserve(frames.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t row = i / count;
    const std::int64_t column = i % count;
    const std::int64_t left = width * column / count;
    const std::int64_t top = height * row / rows;
    const std::int64_t cellWidth = width * (column + 1) / count - left;
    const std::int64_t cellHeight = height * (row + 1) / rows - top;
    const bool portrait = frames[static_cast<std::size_t>(i)].aspect == "9:16";
    const std::int64_t unitsWide = portrait ? 9 : 16;
    const std::int64_t unitsHigh = portrait ? 16 : 9;
    const std::int64_t unit = std::min(cellWidth / unitsWide, cellHeight / unitsHigh);
    if (unit < 1) throw NativeFailure("Storyboard image is too small to extract frames.");
    const std::int64_t panelWidth = unitsWide * unit;
    const std::int64_t panelHeight = unitsHigh * unit;
    panels.push_back({static_cast<double>(left + (cellWidth - panelWidth) / 2),
                      static_cast<double>(top + (cellHeight - panelHeight) / 2), static_cast<double>(panelWidth),
                      static_cast<double>(panelHeight)});
  }
  return panels;
}

Fitted fit(const std::string& required, const std::vector<Section>& sections, std::int64_t limit) {
  std::vector<std::string> texts;
  texts.reserve(sections.size());
  for (const Section& section : sections) texts.push_back(section.text);
  std::string prompt = promptOf(required, sections, texts);
  const std::int64_t originalLength = utf16(prompt);
  if (originalLength <= limit) return {std::move(prompt), false, originalLength};

  const std::int64_t available = limit - utf16(promptOf(required, sections, std::vector<std::string>(sections.size())));
  const auto count = static_cast<std::int64_t>(sections.size());
  // Without sections nothing could be shortened: the fixed text alone is over the budget.
  if (available < 100 * count || available < 0 || count == 0) {
    throw NativeFailure(
        "Storyboard names, layout and rendering hints exceed the prompt budget. Use fewer takes or shorter hints. No "
        "image request was sent.");
  }
  std::vector<std::int64_t> lengths;
  lengths.reserve(texts.size());
  for (const std::string& text : texts) lengths.push_back(utf16(text));
  const auto total = [&](std::int64_t cap) {
    std::int64_t sum = 0;
    for (std::int64_t length : lengths) sum += std::min(length, cap);
    return sum;
  };
  std::int64_t low = 0;
  std::int64_t high = *std::max_element(lengths.begin(), lengths.end());
  while (low < high) {
    const std::int64_t mid = (low + high + 1) / 2;
    if (total(mid) > available) {
      high = mid - 1;
    } else {
      low = mid;
    }
  }
  const std::int64_t cap = low;
  const std::int64_t kept = cap - 5;  // the marker's length
  const auto head = static_cast<std::int64_t>(static_cast<double>(kept) * 0.75);
  const std::int64_t tail = kept - head;
  for (std::size_t at = 0; at < texts.size(); ++at) {
    if (lengths[at] <= cap) continue;
    texts[at] = platform::Text::utf16GraphemePrefix(texts[at], static_cast<std::size_t>(std::max<std::int64_t>(head, 0))) +
                "\n[…]\n" +
                platform::Text::utf16GraphemeSuffix(texts[at], static_cast<std::size_t>(std::max<std::int64_t>(tail, 0)));
  }
  return {promptOf(required, sections, texts), true, originalLength};
}

std::string png(const platform::Bitmap& frame) {
  try {
    return platform::Bitmaps::png(frame);
  } catch (const platform::BitmapError&) {
    throw NativeFailure("Could not encode the storyboard frame.");
  }
}

std::vector<std::string> crop(std::string_view board, const std::vector<Rect>& rects,
                              const std::vector<std::string>& aspects) {
  if (std::min(rects.size(), aspects.size()) == 0) return {};
  platform::Bitmap image;
  try {
    image = platform::Bitmaps::decode(board, 4, platform::Bitmaps::pixelCap);
  } catch (const platform::BitmapError&) {
    throw NativeFailure("Could not extract a storyboard frame.");
  }
  return crop(image, rects, aspects);
}

std::vector<std::string> crop(const platform::Bitmap& image, const std::vector<Rect>& rects,
                              const std::vector<std::string>& aspects) {
  const std::size_t count = std::min(rects.size(), aspects.size());
  std::vector<std::string> frames;
  if (count == 0) return frames;
  const char* const unreadable = "Could not extract a storyboard frame.";
  if (image.empty()) throw NativeFailure(unreadable);
  frames.reserve(count);
  for (std::size_t at = 0; at < count; ++at) {
    const auto box = clippedBox(rects[at], image.width, image.height);
    if (!box) throw NativeFailure(unreadable);
    const std::int64_t width = box->right - box->left;
    const std::int64_t height = box->bottom - box->top;
    const bool portrait = aspects[at] == "9:16";
    if (portrait ? width * 16 != height * 9 : width * 9 != height * 16) {
      throw NativeFailure("Extracted frame does not match " + aspects[at] + ". Generate again to retry.");
    }
    platform::Bitmap cut;
    try {
      cut = platform::Bitmaps::crop(image, static_cast<int>(box->left), static_cast<int>(box->top),
                                    static_cast<int>(width), static_cast<int>(height));
    } catch (const platform::BitmapError&) {
      throw NativeFailure(unreadable);
    }
    frames.push_back(png(cut));
  }
  return frames;
}

std::vector<NativeKeyframes::Reference> styleReferences(const std::vector<NativeKeyframes::Reference>& references) {
  std::vector<NativeKeyframes::Reference> styles;
  for (const NativeKeyframes::Reference& reference : references) {
    if (reference.kind == "style") styles.push_back(reference);
  }
  return styles;
}

}  // namespace NativeStoryboardLayout

NativeStoryboardPanelTexts::NativeStoryboardPanelTexts(const Document& chapter, const NativeStoryboardRequest& request,
                                                       const std::vector<Document>& takes)
    : chapter_(chapter), request_(request), takes_(takes) {}

namespace {
const Document& noTake() {
  static const Document empty = Document::object();
  return empty;
}
}  // namespace

std::string NativeStoryboardPanelTexts::label(std::size_t i) const {
  const Document& take = i < takes_.size() ? takes_[i] : noTake();
  std::string label = "Panel " + std::to_string(i + 1) + ", take " + std::to_string(takeNumber(take));
  if (i >= request_.frames.size()) return label;
  const NativeStoryboardFrameChoice& frame = request_.frames[i];
  if (frame.isClosing()) return label + " CLOSING FRAME (the final moment of the take)";
  const bool other = std::any_of(request_.frames.begin(), request_.frames.end(), [&](const auto& candidate) {
    return candidate.shotID == frame.shotID && candidate.position != frame.position;
  });
  return other ? label + " OPENING FRAME" : label;
}

std::string NativeStoryboardPanelTexts::speaking(const Document& take) {
  if (text(take, "mode") != "DIALOGUE") return "Silent picture under voice-over; no visible speaking mouths.";
  std::string role = text(take, "role").value_or("");
  if (role.empty()) role = "the speaker";
  return "Keep " + role + "'s face and mouth visible.";
}

std::string NativeStoryboardPanelTexts::description(std::size_t i) const {
  const Document& take = i < takes_.size() ? takes_[i] : noTake();
  const std::string style = request_.visualStyle ? *request_.visualStyle : text(take, "style").value_or("");
  return label(i) + ": " + text(take, "visual").value_or("") + "\n" +
         NativeKeyframes::sceneDescription(chapter_, take, true) + "\nStyle: " + style +
         "\nContinuity: " + text(take, "continuity").value_or("") + "\n" + speaking(take);
}

std::string NativeStoryboardPanelTexts::layoutLine(std::size_t i, const NativeStoryboardFrameChoice& frame,
                                                   const NativeStoryboardLayout::Rect& rect) {
  const auto whole = [](double value) { return std::to_string(static_cast<std::int64_t>(value)); };
  return "Panel " + std::to_string(i + 1) + ": " + frame.aspect + ", x=" + whole(rect.x) + ", y=" + whole(rect.y) +
         ", width=" + whole(rect.width) + ", height=" + whole(rect.height) + ".";
}

std::string NativeStoryboardPanelTexts::speakingAndSilent(std::size_t i) const {
  const Document& take = i < takes_.size() ? takes_[i] : noTake();
  return label(i) + ": " + speaking(take) + " Silent characters: " + textsJoined(take, "silentCharacters") +
         ". Objects: " + textsJoined(take, "objectNames") + ".";
}

NativeStoryboardLayout::Section NativeStoryboardPanelTexts::direction(std::size_t i) const {
  const Document& take = i < takes_.size() ? takes_[i] : noTake();
  std::string body = text(take, "visual").value_or("");
  const std::string style = text(take, "style").value_or("");
  if (!request_.visualStyle && style != text(chapter_, "style").value_or("")) body += "\nStyle: " + style;
  body += "\nContinuity: " + text(take, "continuity").value_or("");
  return {label(i) + " direction", std::move(body)};
}

std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> storyboardGroups(
    const std::vector<NativeStoryboardTake>& takes, const std::unordered_set<std::string>& changed, bool neighbours) {
  std::vector<std::size_t> chosen;
  for (std::size_t at = 0; at < takes.size(); ++at) {
    const NativeStoryboardTake& take = takes[at];
    if (changed.count(take.id) && !take.keyframeLocked && !take.takeLocked) chosen.push_back(at);
  }
  struct Group {
    std::size_t low, high;
    std::vector<std::size_t> changed;
  };
  std::vector<Group> groups;
  for (std::size_t start = 0; start < chosen.size();) {
    std::size_t end = start + 1;
    while (end < chosen.size() && chosen[end] == chosen[end - 1] + 1) ++end;
    std::size_t low = chosen[start];
    std::size_t high = chosen[end - 1];
    if (neighbours && end - start == 1) {
      low = low > 0 ? low - 1 : 0;
      high = std::min(high + 1, takes.size() - 1);
    }
    if (!groups.empty() && low <= groups.back().high) {
      Group& previous = groups.back();
      previous.low = std::min(previous.low, low);
      previous.high = std::max(previous.high, high);
      previous.changed.insert(previous.changed.end(), chosen.begin() + start, chosen.begin() + end);
    } else {
      groups.push_back({low, high, std::vector<std::size_t>(chosen.begin() + start, chosen.begin() + end)});
    }
    start = end;
  }
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> result;
  for (const Group& group : groups) {
    std::vector<std::string> takeIDs;
    for (std::size_t at = group.low; at <= group.high; ++at) takeIDs.push_back(takes[at].id);
    std::vector<std::string> changedIDs;
    for (std::size_t at : group.changed) changedIDs.push_back(takes[at].id);
    result.emplace_back(std::move(takeIDs), std::move(changedIDs));
  }
  return result;
}

std::function<std::string(const std::string& takeID)> storyboardFrameAspect(const std::string& aspect,
                                                                           const std::vector<NativeStoryboardTake>& takes) {
  if (!aspect.empty()) return [aspect](const std::string&) { return aspect; };
  std::unordered_map<std::string, std::string> table;
  for (const NativeStoryboardTake& take : takes) {
    if (take.aspect && !take.aspect->empty()) table.emplace(take.id, *take.aspect);
  }
  return [table = std::move(table)](const std::string& takeID) {
    const auto found = table.find(takeID);
    return found == table.end() ? std::string("16:9") : found->second;
  };
}

StoryboardProgress groupProgress(std::size_t index, std::size_t count, StoryboardProgress progress) {
  return prefixed("Group " + std::to_string(index + 1) + " of " + std::to_string(count) + ": ", std::move(progress));
}

StoryboardProgress regenerationProgress(std::size_t index, std::size_t count, StoryboardProgress progress) {
  return prefixed("Storyboard " + std::to_string(index + 1) + " of " + std::to_string(count) + ": ",
                  std::move(progress));
}

std::string storyboardReport(const std::optional<Document>& snapshot, const std::string& prompt,
                             const Document& fallback) {
  const Document* saved = snapshot && snapshot->is_object() ? &*snapshot : nullptr;
  const auto typed = [&](const char* snapshotKey, const char* fallbackKey, auto isType) -> const Document* {
    if (saved) {
      if (auto found = saved->find(snapshotKey); found != saved->end() && isType(*found)) return &*found;
    }
    if (fallback.is_object()) {
      if (auto found = fallback.find(fallbackKey); found != fallback.end() && isType(*found)) return &*found;
    }
    return nullptr;
  };
  const auto isText = [](const Document& value) { return value.is_string(); };
  const auto isRecord = [](const Document& value) { return value.is_object(); };
  const auto shown = [&](const char* snapshotKey, const char* fallbackKey) {
    const Document* value = typed(snapshotKey, fallbackKey, isText);
    return value ? value->get<std::string>() : std::string("not recorded");
  };

  std::vector<std::string> sections;
  sections.push_back("STORYBOARD — EXACT IMAGE RENDER PROMPT");
  sections.push_back("Model: " + shown("model", "model") + "\nCanvas: " + shown("size", "canvasSize") +
                     "\nQuality: " + shown("quality", "quality") + "\nApproach: " + shown("approach", "approach"));
  sections.push_back("FINAL PROMPT (" + std::to_string(utf16(prompt)) + " characters)\n\n" + prompt);
  if (const Document* adaptation = typed("pg13Adaptation", "pg13Adaptation", isRecord)) {
    sections.push_back("PG-13 TWO-STEP ADAPTATION\nModel: " + text(*adaptation, "model").value_or("") +
                       "\n\nSTEP 1 — ANALYSIS\n" + text(*adaptation, "analysis").value_or("") +
                       "\n\nORIGINAL PROMPT (before adaptation)\n" + text(*adaptation, "originalPrompt").value_or("") +
                       "\n\nSTEP 2 — The full updated prompt is shown above under FINAL PROMPT. Saved take text was not "
                       "changed.");
  }
  if (const Document* budget = typed("promptBudget", "promptBudget", isRecord)) {
    sections.push_back("PROMPT BUDGET\n" + NativeStoryboardReport::json(budget) + "\n" +
                       (fields::isTrue(*budget, "shortened")
                            ? "Descriptive sections were shortened before submission. The final prompt above is the exact "
                              "resulting text."
                            : "No descriptive shortening was needed."));
  }
  if (snapshot) {
    const auto member = [&](const char* key) -> const Document* {
      if (!saved) return nullptr;
      auto found = saved->find(key);
      return found == saved->end() ? nullptr : &*found;
    };
    sections.push_back("ATTACHED REFERENCE IMAGES — EXACT INPUT ORDER\n" +
                       NativeStoryboardReport::json(member("references")) +
                       "\n\nPANEL ASSOCIATIONS AT RENDER TIME (audit metadata, not additional prompt text)\n" +
                       NativeStoryboardReport::json(member("panels")));
  } else {
    sections.push_back(
        "REFERENCE IMAGE SNAPSHOT\nThis older storyboard saved its exact prompt but not a separate image-list snapshot. "
        "See the Input lines in the prompt; current chapter links have not been substituted.");
  }
  return joined(sections, "\n\n" + std::string(72, '=') + "\n\n") + "\n";
}

std::string NativeStoryboardReport::json(const Document* value) {
  if (!value || !(value->is_array() || value->is_object())) return "null";
  try {
    return value->dump(2);
  } catch (const nlohmann::json::exception&) {
    return "null";
  }
}

}  // namespace vb

std::size_t std::hash<vb::NativeStoryboardFrameChoice>::operator()(const vb::NativeStoryboardFrameChoice& frame) const noexcept {
  using namespace vb;
  std::size_t seed = hashText(frame.shotID);
  combine(seed, hashText(frame.aspect));
  combine(seed, hashText(frame.position));
  return seed;
}

std::size_t std::hash<vb::NativeStoryboardTake>::operator()(const vb::NativeStoryboardTake& take) const noexcept {
  using namespace vb;
  std::size_t seed = hashText(take.id);
  combine(seed, std::hash<std::int64_t>()(take.number));
  combine(seed, hashText(take.title));
  combine(seed, hashText(take.mode));
  combine(seed, static_cast<std::size_t>(take.keyframeLocked) | static_cast<std::size_t>(take.takeLocked) << 1 |
                    static_cast<std::size_t>(take.storyboarded) << 2 | static_cast<std::size_t>(take.chained) << 3 |
                    static_cast<std::size_t>(take.previousHasEnd) << 4);
  combine(seed, hashText(take.keyframeID));
  combine(seed, hashFile(take.keyframe));
  combine(seed, hashText(take.aspect));
  combine(seed, std::hash<vb::NativeFrameMode>()(take.frameMode));
  combine(seed, hashText(take.previousID));
  combine(seed, hashFile(take.endKeyframe));
  combine(seed, hashText(take.sceneLabel));
  return seed;
}

std::size_t std::hash<vb::NativeStoryboardGroup>::operator()(const vb::NativeStoryboardGroup& group) const noexcept {
  using namespace vb;
  std::size_t seed = 0;
  for (const std::string& takeID : group.takeIDs) combine(seed, hashText(takeID));
  combine(seed, group.takeIDs.size());
  for (const std::string& takeID : group.changedIDs) combine(seed, hashText(takeID));
  combine(seed, group.changedIDs.size());
  for (std::int64_t number : group.numbers) combine(seed, std::hash<std::int64_t>()(number));
  combine(seed, std::hash<std::int64_t>()(group.boards));
  return seed;
}
