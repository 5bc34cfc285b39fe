#include "VellumbrightCore/Library/LibraryRecords.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {
namespace {

using nlohmann::json;

void hashMix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void hashField(std::size_t& seed, const T& value) {
  hashMix(seed, std::hash<T>{}(value));
}

// Every finite grid input passes as it is; a NaN or an infinity counts as 0.
double finiteOrZero(double value) { return std::isfinite(value) ? value : 0; }

// Truncates a non-negative finite double into [0, cap].
std::int64_t truncated(double value, std::int64_t cap) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(cap)) return cap;
  return static_cast<std::int64_t>(value);
}

}  // namespace

void from_json(const nlohmann::json& json, Book& book) {
  const fields::Record record(json, "book");
  Book decoded;
  decoded.id = record.text("id");
  decoded.title = record.text("title");
  decoded.chapters = record.optionalInteger("chapters");
  decoded.workingFolder = record.optionalText("workingFolder");
  book = std::move(decoded);
}

void from_json(const nlohmann::json& json, Chapter& chapter) {
  const fields::Record record(json, "chapter");
  Chapter decoded;
  decoded.id = record.text("id");
  decoded.bookId = record.optionalText("bookId");
  decoded.title = record.text("title");
  decoded.chapter = record.text("chapter");
  decoded.shots = record.integer("shots");
  decoded.status = record.text("status");
  decoded.isScript = record.optionalFlag("isScript");
  chapter = std::move(decoded);
}

void from_json(const nlohmann::json& json, Take& take) {
  const fields::Record record(json, "take");
  Take decoded;
  decoded.id = record.text("id");
  decoded.number = record.integer("number");
  decoded.title = record.text("title");
  decoded.role = record.text("role");
  decoded.mode = record.text("mode");
  decoded.start = record.number("start");
  decoded.end = record.number("end");
  decoded.text = record.text("text");
  decoded.visual = record.optionalText("visual");
  decoded.videoPrompt = record.optionalText("videoPrompt");
  decoded.renderLocked = record.optionalFlag("renderLocked");
  decoded.keyframeLocked = record.optionalFlag("keyframeLocked");
  decoded.newVoice = record.optionalFlag("newVoice");
  decoded.keyframeStale = record.optionalFlag("keyframeStale");
  decoded.voiceMuted = record.optionalFlag("voiceMuted");
  decoded.videoAudioMuted = record.optionalFlag("videoAudioMuted");
  decoded.videoMusicRemoved = record.optionalFlag("videoMusicRemoved");
  take = std::move(decoded);
}

void from_json(const nlohmann::json& json, TakePage& page) {
  const fields::Record record(json, "page of takes");
  TakePage decoded;
  const nlohmann::json& items = record.list("items");
  decoded.items.reserve(items.size());
  // One take that cannot be read fails the whole page.
  for (const nlohmann::json& item : items) decoded.items.push_back(item.get<Take>());
  decoded.total = record.integer("total");
  decoded.nextCursor = record.optionalText("nextCursor");
  page = std::move(decoded);
}

void to_json(nlohmann::json& json, const Take& take) {
  nlohmann::json object = nlohmann::json::object();
  object["id"] = take.id;
  object["number"] = take.number;
  object["title"] = take.title;
  object["role"] = take.role;
  object["mode"] = take.mode;
  object["start"] = take.start;
  object["end"] = take.end;
  object["text"] = take.text;
  const auto put = [&object](const char* key, const auto& value) {
    if (value) object[key] = *value;
  };
  put("visual", take.visual);
  put("videoPrompt", take.videoPrompt);
  put("renderLocked", take.renderLocked);
  put("keyframeLocked", take.keyframeLocked);
  put("newVoice", take.newVoice);
  put("keyframeStale", take.keyframeStale);
  put("voiceMuted", take.voiceMuted);
  put("videoAudioMuted", take.videoAudioMuted);
  put("videoMusicRemoved", take.videoMusicRemoved);
  json = std::move(object);
}

TakeGridWindow::TakeGridWindow(double width, double scrollY, std::int64_t total,
                               double viewportHeight) {
  constexpr double columnStep = cardWidth + spacing;  // 336
  constexpr double rowStep = cardHeight + spacing;    // 436
  constexpr double horizontalInset = 2 * spacing;     // 32
  constexpr double topInset = spacing;                // 16

  width = finiteOrZero(width);
  scrollY = finiteOrZero(scrollY);
  viewportHeight = finiteOrZero(viewportHeight);
  const std::int64_t n = std::max<std::int64_t>(total, 0);

  columns = std::clamp<std::int64_t>(
      truncated((std::max(width - horizontalInset, 0.0) + spacing) / columnStep, maxColumns), 1,
      maxColumns);

  const std::int64_t rows = n / columns + (n % columns != 0 ? 1 : 0);
  // The budget only matters up to the card limit, so a very tall viewport is capped there.
  const std::int64_t visibleRows =
      truncated(std::ceil(std::max(viewportHeight, 0.0) / rowStep), maxCards);
  const std::int64_t budget = std::max<std::int64_t>(visibleRows + 1, 1) + 4;
  const std::int64_t built = std::min({budget, maxCards / columns, rows});

  // The scrolled row only matters up to the last row, so a far scroll is capped there.
  const std::int64_t scrolledRow =
      truncated(std::max(scrollY - topInset, 0.0) / rowStep, rows + 2);
  std::int64_t first = 0;
  if (scrolledRow > 1) {
    first = std::min(scrolledRow - 2, std::max<std::int64_t>(rows - built, 0));
  }

  range = Range{first * columns, std::min((first + built) * columns, n)};
  topHeight = static_cast<double>(first) * rowStep;
  bottomHeight = static_cast<double>(std::max<std::int64_t>(rows - first - built, 0)) * rowStep;
}

}  // namespace vb

std::size_t std::hash<vb::Book>::operator()(const vb::Book& book) const noexcept {
  std::size_t seed = 0;
  vb::hashField(seed, book.id);
  vb::hashField(seed, book.title);
  vb::hashField(seed, book.chapters);
  vb::hashField(seed, book.workingFolder);
  return seed;
}

std::size_t std::hash<vb::Chapter>::operator()(const vb::Chapter& chapter) const noexcept {
  std::size_t seed = 0;
  vb::hashField(seed, chapter.id);
  vb::hashField(seed, chapter.bookId);
  vb::hashField(seed, chapter.title);
  vb::hashField(seed, chapter.chapter);
  vb::hashField(seed, chapter.shots);
  vb::hashField(seed, chapter.status);
  vb::hashField(seed, chapter.isScript);
  return seed;
}

std::size_t std::hash<vb::Take>::operator()(const vb::Take& take) const noexcept {
  std::size_t seed = 0;
  vb::hashField(seed, take.id);
  vb::hashField(seed, take.number);
  vb::hashField(seed, take.title);
  vb::hashField(seed, take.role);
  vb::hashField(seed, take.mode);
  vb::hashField(seed, take.start);
  vb::hashField(seed, take.end);
  vb::hashField(seed, take.text);
  vb::hashField(seed, take.visual);
  vb::hashField(seed, take.videoPrompt);
  vb::hashField(seed, take.renderLocked);
  vb::hashField(seed, take.keyframeLocked);
  vb::hashField(seed, take.newVoice);
  vb::hashField(seed, take.keyframeStale);
  vb::hashField(seed, take.voiceMuted);
  vb::hashField(seed, take.videoAudioMuted);
  vb::hashField(seed, take.videoMusicRemoved);
  return seed;
}

std::size_t std::hash<vb::NativeTakeFraming>::operator()(
    const vb::NativeTakeFraming& framing) const noexcept {
  std::size_t seed = 0;
  vb::hashField(seed, framing.sceneID);
  vb::hashField(seed, framing.sceneNumber);
  vb::hashField(seed, framing.sceneLabel);
  vb::hashField(seed, framing.mode);
  vb::hashField(seed, framing.chained);
  vb::hashField(seed, framing.override);
  return seed;
}
