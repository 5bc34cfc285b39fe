#pragma once
// Finding the panels a board image really holds. An image model keeps only roughly to the grid it
// was asked for (gutters move, margins appear, panels touch) and an uploaded board comes from
// elsewhere, so frames are cut where the picture shows them: at runs of gutter-coloured lines,
// with blank or tiny cells dropped and panels far longer than a frame cut at their strongest
// seams, then matched to the expected cells when the count is off.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

namespace vb {

// One luminance byte per pixel of a board and the grey level of its gutters.
class BoardPixels {
 public:
  using Rect = NativeStoryboardLayout::Rect;

  // Draws an encoded image (8-bit sRGB, premultiplied, so transparent pixels read black) and
  // keeps its luminance. None when it is below 32 pixels either way, over the shared pixel cap
  // (read from the header, nothing decoded), or cannot be drawn.
  static std::optional<BoardPixels> make(std::string_view image);
  // From a luminance plane, `width` x `height` bytes row after row; none below 32 pixels either
  // way or when the plane's size does not match.
  static std::optional<BoardPixels> make(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> luma);

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  const std::vector<std::uint8_t>& luma() const { return luma_; }
  std::int64_t gutterLevel() const { return gutterLevel_; }

  // The panels found, in reading order. `count` (the frames expected) only steers how far panels
  // much longer than `aspect` (width over height) are cut; too many panels are never merged.
  std::vector<Rect> panels(std::int64_t count, double aspect) const;
  // The rectangle, clamped to the board, with gutter-coloured edges shaved off (a few lines at
  // most, and never below two fifths of its size; with `emptySpace`, nearly blank margins go
  // whatever their width).
  Rect trimmed(const Rect& rect, bool emptySpace) const;
  // Rows of rectangles by their vertical centres, top to bottom, each row left to right; ties
  // keep their order.
  static std::vector<Rect> readingOrder(std::vector<Rect> rects);

 private:
  using Span = std::pair<std::int64_t, std::int64_t>;  // [first, last) rows or columns

  BoardPixels(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> luma);

  std::uint8_t at(std::int64_t x, std::int64_t y) const { return luma_[static_cast<std::size_t>(y * width_ + x)]; }
  // A run of this many even lines is picture, not gutter; also the most lines shaved per edge.
  std::int64_t thickLimit() const;
  bool tooThick(std::int64_t lines) const;
  bool gutterColoured(std::uint8_t value) const;
  Span clampedSpan(bool across, Span span) const;

  std::int64_t findGutterLevel() const;
  // How nearly all samples of the line lie within 14 levels of its median, and that median.
  std::pair<double, std::int64_t> line(bool across, std::int64_t index, Span span) const;
  // The share of samples that differ from the previous line by 29 levels or more.
  double seam(bool across, std::int64_t index, Span span) const;
  // The share of samples that are gutter-coloured.
  double gutterShare(bool across, std::int64_t index, Span span) const;
  // The content between gutter bands of lines in `range`, each line scored over `span`.
  std::vector<Span> bands(bool across, Span range, Span span, std::int64_t minimum) const;
  bool empty(const Rect& rect) const;
  std::optional<std::vector<Rect>> cut(const Rect& rect, std::int64_t pieces, bool across) const;
  void split(Span columns, Span rows, int depth, std::vector<Rect>& panels) const;

  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  std::vector<std::uint8_t> luma_;
  std::int64_t gutterLevel_ = 255;
};

namespace NativeStoryboardLayout {

// One crop rectangle per frame, in frame order, for the encoded board `image`: the panels found
// when there is one per frame, else each expected cell's best-overlapping panel (or the cell,
// trimmed); each fitted to its frame's aspect. Returns `expected` untouched when the image cannot
// be read (too small, over the pixel cap, undrawable), no frames are given, or no panel is found.
// Never fails.
std::vector<Rect> panelRects(std::string_view image, const NativeStoryboardFrameChoice::Frames& frames,
                             const std::vector<Rect>& expected);

// The largest rectangle of `aspect` (9:16 for "9:16", else 16:9) in whole aspect units, centred in
// `rect` inset by 2 pixels; none when not even one unit fits.
std::optional<Rect> fit(const Rect& rect, const std::string& aspect);

}  // namespace NativeStoryboardLayout
}  // namespace vb
