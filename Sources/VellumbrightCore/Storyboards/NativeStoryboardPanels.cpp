#include "VellumbrightCore/Storyboards/NativeStoryboardPanels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <new>

#include "Platform/Bitmap.hpp"

namespace vb {
namespace {

using Rect = NativeStoryboardLayout::Rect;

constexpr std::int64_t smallestSide = 32;

std::int64_t whole(double value) { return static_cast<std::int64_t>(value); }

double area(const Rect& rect) { return rect.width * rect.height; }

// Intersection over union; 0 when the rectangles do not overlap.
double overlap(const Rect& a, const Rect& b) {
  const double left = std::max(a.minX(), b.minX());
  const double right = std::min(a.maxX(), b.maxX());
  const double top = std::max(a.minY(), b.minY());
  const double bottom = std::min(a.maxY(), b.maxY());
  if (right <= left || bottom <= top) return 0;
  const double shared = (right - left) * (bottom - top);
  const double united = area(a) + area(b) - shared;
  return united > 0 ? shared / united : 0;
}

}  // namespace

BoardPixels::BoardPixels(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> luma)
    : width_(width), height_(height), luma_(std::move(luma)) {
  gutterLevel_ = findGutterLevel();
}

std::optional<BoardPixels> BoardPixels::make(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> luma) {
  if (width < smallestSide || height < smallestSide) return std::nullopt;
  if (luma.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return std::nullopt;
  return BoardPixels(width, height, std::move(luma));
}

std::optional<BoardPixels> BoardPixels::make(std::string_view image) {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> luma;
  bool drawn = false;
  try {
    platform::Bitmaps::drawRows(
        image, platform::Bitmaps::pixelCap,
        [&](int w, int h) {
          if (w < smallestSide || h < smallestSide) return false;
          width = w;
          height = h;
          luma.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
          drawn = true;
          return true;
        },
        [&](int y, const std::uint8_t* rgba) {
          std::uint8_t* out = luma.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
          for (std::int64_t x = 0; x < width; ++x, rgba += 4) {
            out[x] = static_cast<std::uint8_t>((299 * rgba[0] + 587 * rgba[1] + 114 * rgba[2]) / 1000);
          }
        });
  } catch (const platform::BitmapError&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!drawn) return std::nullopt;
  return BoardPixels(width, height, std::move(luma));
}

std::int64_t BoardPixels::thickLimit() const {
  const std::int64_t smaller = std::min(width_, height_);
  return smaller < 600 ? 12 : smaller / 50;
}

bool BoardPixels::tooThick(std::int64_t lines) const { return lines > thickLimit(); }

bool BoardPixels::gutterColoured(std::uint8_t value) const { return std::abs(value - gutterLevel_) <= 28; }

BoardPixels::Span BoardPixels::clampedSpan(bool across, Span span) const {
  const std::int64_t extent = across ? width_ : height_;
  return {std::max<std::int64_t>(span.first, 0), std::min(span.second, extent)};
}

std::pair<double, std::int64_t> BoardPixels::line(bool across, std::int64_t index, Span span) const {
  span = clampedSpan(across, span);
  if (index < 0 || index >= (across ? height_ : width_)) return {0, 0};
  std::array<std::int64_t, 256> histogram{};
  std::int64_t samples = 0;
  for (std::int64_t p = span.first; p < span.second; p += 2) {
    ++histogram[across ? at(p, index) : at(index, p)];
    ++samples;
  }
  if (samples == 0) return {0, 0};
  std::int64_t level = 0;
  std::int64_t running = 0;
  for (; level < 256; ++level) {
    running += histogram[static_cast<std::size_t>(level)];
    if (running * 2 >= samples) break;
  }
  std::int64_t near = 0;
  for (std::int64_t bin = std::max<std::int64_t>(level - 14, 0); bin <= std::min<std::int64_t>(level + 14, 255); ++bin) {
    near += histogram[static_cast<std::size_t>(bin)];
  }
  return {static_cast<double>(near) / static_cast<double>(samples), level};
}

double BoardPixels::seam(bool across, std::int64_t index, Span span) const {
  span = clampedSpan(across, span);
  if (index <= 0 || index >= (across ? height_ : width_) || span.second <= span.first) return 0;
  std::int64_t samples = 0;
  std::int64_t strong = 0;
  for (std::int64_t p = span.first; p < span.second; p += 2) {
    const int here = across ? at(p, index) : at(index, p);
    const int before = across ? at(p, index - 1) : at(index - 1, p);
    if (std::abs(here - before) >= 29) ++strong;
    ++samples;
  }
  return static_cast<double>(strong) / static_cast<double>(samples);
}

double BoardPixels::gutterShare(bool across, std::int64_t index, Span span) const {
  span = clampedSpan(across, span);
  if (index < 0 || index >= (across ? height_ : width_)) return 0;
  std::int64_t samples = 0;
  std::int64_t gutter = 0;
  for (std::int64_t p = span.first; p < span.second; p += 2) {
    if (gutterColoured(across ? at(p, index) : at(index, p))) ++gutter;
    ++samples;
  }
  return samples == 0 ? 0 : static_cast<double>(gutter) / static_cast<double>(samples);
}

std::int64_t BoardPixels::findGutterLevel() const {
  // Runs of even lines inside the board (not touching its edges, not thick enough to be picture)
  // are gutters; their median level is the gutter colour. Rows first, then columns.
  for (const bool across : {true, false}) {
    const std::int64_t lines = across ? height_ : width_;
    const Span full{0, across ? width_ : height_};
    std::vector<std::int64_t> levels;
    std::vector<std::int64_t> run;
    std::int64_t runStart = 0;
    const auto endRun = [&](std::int64_t end) {
      if (!run.empty() && !tooThick(static_cast<std::int64_t>(run.size())) && runStart != 0 && end != lines) {
        levels.insert(levels.end(), run.begin(), run.end());
      }
      run.clear();
    };
    for (std::int64_t index = 0; index < lines; ++index) {
      const auto [evenness, level] = line(across, index, full);
      if (evenness >= 0.95) {
        if (run.empty()) runStart = index;
        run.push_back(level);
      } else {
        endRun(index);
      }
    }
    endRun(lines);
    if (!levels.empty()) {
      std::sort(levels.begin(), levels.end());
      return levels[levels.size() / 2];
    }
  }
  // No gutter line at all: the top and bottom rows tell the background, when they agree.
  std::vector<std::uint8_t> edges;
  edges.reserve(static_cast<std::size_t>(width_) * 2);
  for (std::int64_t x = 0; x < width_; ++x) edges.push_back(at(x, 0));
  for (std::int64_t x = 0; x < width_; ++x) edges.push_back(at(x, height_ - 1));
  std::vector<std::uint8_t> sorted = edges;
  std::sort(sorted.begin(), sorted.end());
  const int median = sorted[sorted.size() / 2];
  const auto within = std::count_if(edges.begin(), edges.end(), [&](std::uint8_t v) { return std::abs(v - median) <= 14; });
  if (static_cast<std::int64_t>(within) * 10 < static_cast<std::int64_t>(edges.size()) * 8) return 255;
  return median;
}

BoardPixels::Rect BoardPixels::trimmed(const Rect& rect, bool emptySpace) const {
  std::int64_t left = std::max<std::int64_t>(whole(rect.minX()), 0);
  std::int64_t right = std::min(width_, whole(rect.maxX()));
  std::int64_t top = std::max<std::int64_t>(whole(rect.minY()), 0);
  std::int64_t bottom = std::min(height_, whole(rect.maxY()));
  if (right <= left || bottom <= top) return rect;
  const std::int64_t minimumWidth = std::max<std::int64_t>(8, 2 * (right - left) / 5);
  const std::int64_t minimumHeight = std::max<std::int64_t>(8, 2 * (bottom - top) / 5);
  const std::int64_t cap = thickLimit();

  // Moves one edge inward while its outermost line is mostly gutter, within the limits.
  const auto shave = [&](std::int64_t& near, std::int64_t& far, std::int64_t minimum, bool across, bool fromFar,
                         Span span) {
    std::int64_t shaved = 0;
    while (far - near > minimum) {
      const double share = gutterShare(across, fromFar ? far - 1 : near, span);
      if (!(emptySpace && share >= 0.95)) {
        if (share < 0.5 || shaved >= cap) break;
      }
      if (fromFar) {
        --far;
      } else {
        ++near;
      }
      ++shaved;
    }
  };
  shave(top, bottom, minimumHeight, true, false, {left, right});
  shave(top, bottom, minimumHeight, true, true, {left, right});
  shave(left, right, minimumWidth, false, false, {top, bottom});
  shave(left, right, minimumWidth, false, true, {top, bottom});
  return {static_cast<double>(left), static_cast<double>(top), static_cast<double>(right - left),
          static_cast<double>(bottom - top)};
}

std::vector<BoardPixels::Span> BoardPixels::bands(bool across, Span range, Span span, std::int64_t minimum) const {
  const std::int64_t count = std::max<std::int64_t>(range.second - range.first, 0);
  std::vector<char> gutter(static_cast<std::size_t>(count));
  std::vector<char> clean(static_cast<std::size_t>(count));
  for (std::int64_t p = range.first; p < range.second; ++p) {
    // A line over an empty span is neither.
    const Span samples = clampedSpan(across, span);
    if (samples.second <= samples.first) continue;
    const double share = gutterShare(across, p, span);
    gutter[static_cast<std::size_t>(p - range.first)] = share >= 0.75;
    clean[static_cast<std::size_t>(p - range.first)] = share >= 0.95;
  }
  const auto isGutter = [&](std::int64_t p) { return gutter[static_cast<std::size_t>(p - range.first)] != 0; };
  const auto isClean = [&](std::int64_t p) { return clean[static_cast<std::size_t>(p - range.first)] != 0; };
  const auto allClean = [&](Span band) {
    for (std::int64_t p = band.first; p < band.second; ++p) {
      if (!isClean(p)) return false;
    }
    return true;
  };

  std::vector<Span> found;
  for (std::int64_t p = range.first; p < range.second;) {
    if (!isGutter(p)) {
      ++p;
      continue;
    }
    std::int64_t end = p;
    while (end < range.second && isGutter(end)) ++end;
    if (tooThick(end - p) && !allClean({p, end})) {
      // Picture content that happens to match the gutter; only its clean stretches separate.
      for (std::int64_t q = p; q < end;) {
        if (!isClean(q)) {
          ++q;
          continue;
        }
        std::int64_t stop = q;
        while (stop < end && isClean(stop)) ++stop;
        found.push_back({q, stop});
        q = stop;
      }
    } else {
      found.push_back({p, end});
    }
    p = end;
  }

  std::int64_t contentStart = range.first;
  std::int64_t contentEnd = range.second;
  std::size_t first = 0;
  std::size_t last = found.size();
  if (first < last && found[first].first == range.first && allClean(found[first])) {
    contentStart = found[first].second;
    ++first;
  }
  if (first < last && found[last - 1].second == range.second && allClean(found[last - 1])) {
    contentEnd = found[last - 1].first;
    --last;
  }

  std::vector<Span> segments;
  std::int64_t start = contentStart;
  for (std::size_t at = first; at < last; ++at) {
    const Span& band = found[at];
    if (band.first - start >= minimum && contentEnd - band.second >= minimum) {
      segments.push_back({start, band.first});
      start = band.second;
    }
  }
  if (contentEnd - start >= minimum) {
    segments.push_back({start, contentEnd});
  } else if (!segments.empty()) {
    segments.back().second = contentEnd;
  }
  return segments;
}

bool BoardPixels::empty(const Rect& rect) const {
  const std::int64_t left = whole(rect.minX());
  const std::int64_t right = whole(rect.maxX());
  std::int64_t rows = 0;
  std::int64_t flat = 0;
  for (std::int64_t y = whole(rect.minY()); y < whole(rect.maxY()); y += 4) {
    ++rows;
    if (line(true, y, {left, right}).first >= 0.9) ++flat;
  }
  return rows == 0 || flat >= rows * 9 / 10;
}

std::optional<std::vector<BoardPixels::Rect>> BoardPixels::cut(const Rect& rect, std::int64_t pieces, bool across) const {
  const std::int64_t start = across ? whole(rect.minY()) : whole(rect.minX());
  const std::int64_t length = across ? whole(rect.height) : whole(rect.width);
  const Span measured = across ? Span{whole(rect.minX()), whole(rect.maxX())} : Span{whole(rect.minY()), whole(rect.maxY())};
  if (pieces < 2 || length <= 0) return std::nullopt;
  std::vector<std::int64_t> positions{start};
  const std::int64_t radius = length / (pieces * 5);
  for (std::int64_t j = 1; j < pieces; ++j) {
    const std::int64_t even = start + length * j / pieces;
    std::int64_t best = even - radius;
    double strongest = -1;
    for (std::int64_t position = even - radius; position <= even + radius; ++position) {
      const double strength = seam(across, position, measured);
      if (strength > strongest) {
        strongest = strength;
        best = position;
      }
    }
    if (strongest < 0.4) return std::nullopt;
    positions.push_back(best);
  }
  positions.push_back(start + length);
  std::vector<Rect> result;
  for (std::size_t at = 1; at < positions.size(); ++at) {
    const auto a = static_cast<double>(positions[at - 1]);
    const auto b = static_cast<double>(positions[at]);
    const Rect piece = across ? Rect{rect.minX(), a, rect.width, b - a} : Rect{a, rect.minY(), b - a, rect.height};
    result.push_back(trimmed(piece, true));
  }
  return result;
}

void BoardPixels::split(Span columns, Span rows, int depth, std::vector<Rect>& panels) const {
  const std::int64_t minimumRow = std::max<std::int64_t>(24, height_ / 5);
  const std::int64_t minimumColumn = std::max<std::int64_t>(24, width_ / 5);
  for (const Span& row : bands(true, rows, columns, minimumRow)) {
    for (const Span& column : bands(false, columns, row, minimumColumn)) {
      if (depth < 2 && bands(true, row, column, minimumRow).size() >= 2) {
        split(column, row, depth + 1, panels);
        continue;
      }
      const Rect cell{static_cast<double>(column.first), static_cast<double>(row.first),
                      static_cast<double>(column.second - column.first), static_cast<double>(row.second - row.first)};
      panels.push_back(trimmed(cell, true));
    }
  }
}

std::vector<BoardPixels::Rect> BoardPixels::panels(std::int64_t count, double aspect) const {
  std::vector<Rect> found;
  split({0, width_}, {0, height_}, 0, found);
  std::erase_if(found, [&](const Rect& rect) { return empty(rect); });

  std::vector<double> areas;
  for (const Rect& rect : found) areas.push_back(area(rect));
  std::sort(areas.begin(), areas.end());
  const double threshold = areas.empty() ? 0 : 0.25 * areas[areas.size() / 2];
  std::erase_if(found, [&](const Rect& rect) { return area(rect) < threshold; });

  // Panels far longer than a frame are frames drawn touching: cut them at their seams until the
  // count is reached or no cut holds.
  while (static_cast<std::int64_t>(found.size()) < count) {
    std::optional<std::size_t> chosen;
    std::int64_t pieces = 0;
    bool across = false;
    double excess = 0;
    for (std::size_t at = 0; at < found.size(); ++at) {
      const double ratio = found[at].width / std::max(found[at].height, 1.0);
      const double wide = ratio / aspect;
      const double tall = aspect / ratio;
      const bool tooWide = tall <= wide;
      const double candidate = tooWide ? wide : tall;
      if (!chosen || candidate > excess) {
        chosen = at;
        excess = candidate;
        pieces = static_cast<std::int64_t>(std::round(candidate));
        across = !tooWide;
      }
    }
    if (!chosen || excess < 1.6) break;
    const std::int64_t n = std::min(std::max<std::int64_t>(pieces, 2), count - static_cast<std::int64_t>(found.size()) + 1);
    auto parts = cut(found[*chosen], n, across);
    if (!parts) break;
    found.erase(found.begin() + static_cast<std::ptrdiff_t>(*chosen));
    found.insert(found.begin() + static_cast<std::ptrdiff_t>(*chosen), parts->begin(), parts->end());
  }
  return readingOrder(std::move(found));
}

std::vector<BoardPixels::Rect> BoardPixels::readingOrder(std::vector<Rect> rects) {
  std::stable_sort(rects.begin(), rects.end(), [](const Rect& a, const Rect& b) { return a.midY() < b.midY(); });
  std::vector<std::vector<Rect>> rows;
  for (const Rect& rect : rects) {
    if (!rows.empty()) {
      const Rect& last = rows.back().back();
      if (std::abs(rect.midY() - last.midY()) < 0.5 * std::min(rect.height, last.height)) {
        rows.back().push_back(rect);
        continue;
      }
    }
    rows.push_back({rect});
  }
  std::vector<Rect> ordered;
  ordered.reserve(rects.size());
  for (std::vector<Rect>& row : rows) {
    std::stable_sort(row.begin(), row.end(), [](const Rect& a, const Rect& b) { return a.minX() < b.minX(); });
    ordered.insert(ordered.end(), row.begin(), row.end());
  }
  return ordered;
}

namespace NativeStoryboardLayout {

std::vector<Rect> panelRects(std::string_view image, const NativeStoryboardFrameChoice::Frames& frames,
                             const std::vector<Rect>& expected) {
  if (frames.empty()) return expected;
  const auto pixels = BoardPixels::make(image);
  if (!pixels) return expected;
  const double aspect = frames.front().aspect == "9:16" ? 9.0 / 16.0 : 16.0 / 9.0;
  std::vector<Rect> found = pixels->panels(static_cast<std::int64_t>(frames.size()), aspect);

  std::vector<Rect> chosen;
  if (found.size() == frames.size()) {
    chosen = std::move(found);
  } else if (found.empty()) {
    return expected;
  } else {
    std::vector<bool> used(found.size(), false);
    for (const Rect& cell : expected) {
      std::optional<std::size_t> best;
      double bestOverlap = 0;
      for (std::size_t at = 0; at < found.size(); ++at) {
        if (used[at]) continue;
        const double value = overlap(cell, found[at]);
        if (!best || value > bestOverlap) {
          best = at;
          bestOverlap = value;
        }
      }
      if (best && bestOverlap >= 0.4) {
        used[*best] = true;
        chosen.push_back(found[*best]);
      } else {
        chosen.push_back(pixels->trimmed(cell, false));
      }
    }
  }

  std::vector<Rect> result;
  const std::size_t count = std::min(chosen.size(), frames.size());
  result.reserve(count);
  for (std::size_t at = 0; at < count; ++at) result.push_back(fit(chosen[at], frames[at].aspect).value_or(chosen[at]));
  return result;
}

std::optional<Rect> fit(const Rect& rect, const std::string& aspect) {
  const double insetWidth = rect.width - 4;
  const double insetHeight = rect.height - 4;
  if (insetWidth < 0 || insetHeight < 0) return std::nullopt;
  const double left = std::floor(rect.x + 2);
  const double top = std::floor(rect.y + 2);
  const auto width = static_cast<std::int64_t>(std::ceil(rect.x + 2 + insetWidth) - left);
  const auto height = static_cast<std::int64_t>(std::ceil(rect.y + 2 + insetHeight) - top);
  const bool portrait = aspect == "9:16";
  const std::int64_t unitWidth = portrait ? 9 : 16;
  const std::int64_t unitHeight = portrait ? 16 : 9;
  const std::int64_t k = std::min(width / unitWidth, height / unitHeight);
  if (k < 1) return std::nullopt;
  const std::int64_t fittedWidth = k * unitWidth;
  const std::int64_t fittedHeight = k * unitHeight;
  return Rect{left + static_cast<double>((width - fittedWidth) / 2), top + static_cast<double>((height - fittedHeight) / 2),
              static_cast<double>(fittedWidth), static_cast<double>(fittedHeight)};
}

}  // namespace NativeStoryboardLayout
}  // namespace vb
