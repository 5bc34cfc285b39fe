// Several reference pictures sent as one sheet of numbered panels, the prompt that explains the
// sheet, the aspect nearest a wanted size, and returned images fitted to the keyframe canvas.
#include <charconv>
#include <cmath>
#include <limits>

#include "Platform/Bitmap.hpp"
#include "Platform/Image.hpp"
#include "Platform/Image/Picture.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Keyframes/NativeImageEdit.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"

namespace vb {

namespace {

constexpr std::size_t mostPanels = 6;
constexpr int panel = 1024;
constexpr int pitch = 1040;  // a panel and the 16-pixel gap after it
constexpr double sheetQuality = 0.88;

const char* const notPrepared = "Could not prepare the image.";

// The ratio an aspect text names: 1 unless it holds exactly two numbers and the second is above 0.
double ratio(const std::string& aspect) {
  std::vector<double> numbers;
  std::size_t start = 0;
  while (start <= aspect.size()) {
    const std::size_t colon = aspect.find(':', start);
    const std::size_t end = colon == std::string::npos ? aspect.size() : colon;
    if (end > start) {
      double value = 0;
      const char* first = aspect.data() + start;
      const char* last = aspect.data() + end;
      const auto [stop, error] = std::from_chars(first, last, value);
      if (error == std::errc() && stop == last) numbers.push_back(value);
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (numbers.size() == 2 && numbers[1] > 0) return numbers[0] / numbers[1];
  return 1;
}

}  // namespace

std::optional<NativeDezeZerivSheet> NativeDezeZeriv::referenceSheet(
    const std::vector<NativeKeyframes::Reference>& references) {
  std::vector<std::pair<platform::Picture, const NativeKeyframes::Reference*>> usable;
  for (const NativeKeyframes::Reference& reference : references) {
    if (usable.size() == mostPanels) break;
    if (!reference.bytes) continue;
    try {
      usable.emplace_back(platform::Picture::thumbnail(*reference.bytes, panel, platform::Image::maxPixels).decoded(),
                          &reference);
    } catch (const std::exception&) {
      // A picture that does not read is left out; the others still make the sheet.
    }
  }
  if (usable.empty()) return std::nullopt;
  if (usable.size() == 1) return NativeDezeZerivSheet{*usable[0].second->bytes, {usable[0].second->name}};

  const int count = static_cast<int>(usable.size());
  const int columns = count < 3 ? count : (count >= 5 ? 3 : 2);
  const int rows = (count + columns - 1) / columns;
  std::vector<platform::Picture::Panel> panels;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const platform::Picture& picture = usable[i].first;
    const int row = i / columns;
    const int column = i - row * columns;
    const double scale = std::min(static_cast<double>(panel) / picture.width(), static_cast<double>(panel) / picture.height());
    const double drawnWidth = picture.width() * scale;
    const double drawnHeight = picture.height() * scale;
    platform::Picture::Panel placed;
    placed.panelLeft = column * pitch;
    placed.panelTop = row * pitch;
    placed.panelSize = panel;
    placed.placement = {&picture, placed.panelLeft + (panel - drawnWidth) / 2, placed.panelTop + (panel - drawnHeight) / 2,
                        drawnWidth, drawnHeight};
    panels.push_back(placed);
    names.push_back(usable[i].second->name);
  }
  std::optional<platform::Picture> sheet;
  try {
    sheet = platform::Picture::sheet(columns * pitch - 16, rows * pitch - 16, panels);
  } catch (const std::exception&) {
    throw NativeFailure(notPrepared);
  }
  return NativeDezeZerivSheet{jpeg(*sheet, sheetQuality), std::move(names)};
}

std::string NativeDezeZeriv::sheetPrompt(const std::string& prompt, const std::vector<std::string>& names) {
  if (names.size() < 2) return prompt;
  std::string entries;
  for (std::size_t k = 1; k <= names.size(); ++k) {
    if (k > 1) entries += "; ";
    const std::string number = std::to_string(k);
    entries += "panel " + number + " is input image " + number + " (" + names[k - 1] + ")";
  }
  return "The reference picture is one sheet of " + std::to_string(names.size()) +
         " panels, numbered left to right, top to bottom: " + entries +
         ". Treat each panel as its own reference image.\n\n" + prompt;
}

std::optional<std::string> NativeDezeZeriv::nearestAspect(std::int64_t width, std::int64_t height,
                                                          const std::vector<std::string>& aspects) {
  if (aspects.empty()) return std::nullopt;
  if (aspects.size() == 1) return aspects.front();
  const double target = static_cast<double>(width) / static_cast<double>(height);
  auto distance = [&](const std::string& aspect) { return std::fabs(std::log(ratio(aspect) / target)); };
  std::size_t best = 0;
  double bestDistance = distance(aspects[0]);
  for (std::size_t i = 1; i < aspects.size(); ++i) {
    const double d = distance(aspects[i]);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return aspects[best];
}

std::string NativeDezeZeriv::filled(std::string_view bytes, int width, int height) {
  platform::Bitmap decoded;
  try {
    decoded = platform::Bitmaps::decode(bytes, 4, platform::Image::maxPixels);
  } catch (const std::exception&) {
    throw NativeFailure("DezeZeriv returned unsupported image data.");
  }
  platform::Bitmap covered;
  try {
    covered = platform::Bitmaps::cover(decoded, width, height);
  } catch (const std::exception&) {
    throw NativeFailure(notPrepared);
  }
  return NativeImageEdit::png(covered);
}

}  // namespace vb
