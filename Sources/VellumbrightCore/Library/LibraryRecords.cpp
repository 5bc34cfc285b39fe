#include "VellumbrightCore/Library/LibraryRecords.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

using nlohmann::json;

// Reads the fields of one JSON object strictly, naming the record in every failure so that
// the sentence says what could not be read and why.
class Fields {
 public:
  Fields(const json& object, std::string_view record) : object_(object), record_(record) {
    if (!object_.is_object()) fail("it is not a JSON object.");
  }

  std::string text(const char* key) const { return readText(key, required(key)); }
  std::optional<std::string> optionalText(const char* key) const {
    const json* value = optional(key);
    if (!value) return std::nullopt;
    return readText(key, *value);
  }

  std::int64_t integer(const char* key) const { return readInteger(key, required(key)); }
  std::optional<std::int64_t> optionalInteger(const char* key) const {
    const json* value = optional(key);
    if (!value) return std::nullopt;
    return readInteger(key, *value);
  }

  double number(const char* key) const {
    const json& value = required(key);
    // is_number() is false for Booleans, so true never passes as 1. A NaN or an infinity
    // has no JSON form (it would be written as null), so it is no number here either.
    if (!value.is_number()) fail(quoted(key) + " is not a number.");
    const double real = value.get<double>();
    if (!std::isfinite(real)) fail(quoted(key) + " is not a number.");
    return real;
  }

  std::optional<bool> optionalFlag(const char* key) const {
    const json* value = optional(key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) fail(quoted(key) + " is not true or false.");
    return value->get<bool>();
  }

  const json& list(const char* key) const {
    const json& value = required(key);
    if (!value.is_array()) fail(quoted(key) + " is not a list.");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    throw NativeFailure("Can't read the " + std::string(record_) + ": " + reason);
  }

  static std::string quoted(const char* key) { return "\"" + std::string(key) + "\""; }

  const json& required(const char* key) const {
    auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) fail(quoted(key) + " is missing.");
    return *found;
  }

  // Missing and null both mean absent.
  const json* optional(const char* key) const {
    auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return nullptr;
    return &*found;
  }

  std::string readText(const char* key, const json& value) const {
    if (!value.is_string()) fail(quoted(key) + " is not text.");
    return value.get<std::string>();
  }

  // An integral number of either JSON kind: 3 and 3.0 give 3; 3.5, a Boolean or a value
  // beyond the 64-bit range are refused.
  std::int64_t readInteger(const char* key, const json& value) const {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
      const auto raw = value.get<std::uint64_t>();
      if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(raw);
      }
      fail(quoted(key) + " is too large.");
    }
    if (value.is_number_float()) {
      const double real = value.get<double>();
      // 2^63 is exact as a double; the integers below it and from -2^63 up fit.
      constexpr double limit = 9223372036854775808.0;
      if (std::isfinite(real) && std::trunc(real) == real && real >= -limit && real < limit) {
        return static_cast<std::int64_t>(real);
      }
    }
    fail(quoted(key) + " is not a whole number.");
  }

  const json& object_;
  std::string_view record_;
};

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
  const Fields fields(json, "book");
  Book decoded;
  decoded.id = fields.text("id");
  decoded.title = fields.text("title");
  decoded.chapters = fields.optionalInteger("chapters");
  decoded.workingFolder = fields.optionalText("workingFolder");
  book = std::move(decoded);
}

void from_json(const nlohmann::json& json, Chapter& chapter) {
  const Fields fields(json, "chapter");
  Chapter decoded;
  decoded.id = fields.text("id");
  decoded.bookId = fields.optionalText("bookId");
  decoded.title = fields.text("title");
  decoded.chapter = fields.text("chapter");
  decoded.shots = fields.integer("shots");
  decoded.status = fields.text("status");
  decoded.isScript = fields.optionalFlag("isScript");
  chapter = std::move(decoded);
}

void from_json(const nlohmann::json& json, Take& take) {
  const Fields fields(json, "take");
  Take decoded;
  decoded.id = fields.text("id");
  decoded.number = fields.integer("number");
  decoded.title = fields.text("title");
  decoded.role = fields.text("role");
  decoded.mode = fields.text("mode");
  decoded.start = fields.number("start");
  decoded.end = fields.number("end");
  decoded.text = fields.text("text");
  decoded.visual = fields.optionalText("visual");
  decoded.videoPrompt = fields.optionalText("videoPrompt");
  decoded.renderLocked = fields.optionalFlag("renderLocked");
  decoded.keyframeLocked = fields.optionalFlag("keyframeLocked");
  decoded.newVoice = fields.optionalFlag("newVoice");
  decoded.keyframeStale = fields.optionalFlag("keyframeStale");
  decoded.voiceMuted = fields.optionalFlag("voiceMuted");
  decoded.videoAudioMuted = fields.optionalFlag("videoAudioMuted");
  decoded.videoMusicRemoved = fields.optionalFlag("videoMusicRemoved");
  take = std::move(decoded);
}

void from_json(const nlohmann::json& json, TakePage& page) {
  const Fields fields(json, "page of takes");
  TakePage decoded;
  const nlohmann::json& items = fields.list("items");
  decoded.items.reserve(items.size());
  // One take that cannot be read fails the whole page.
  for (const nlohmann::json& item : items) decoded.items.push_back(item.get<Take>());
  decoded.total = fields.integer("total");
  decoded.nextCursor = fields.optionalText("nextCursor");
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
