/*
 * Draws the timeline as one painted widget (ruler, scene lane, clips, playhead) with a button over
 * each clip for clicks, keys and menus, all inside a horizontal scroll area. refresh() compares
 * the model with copies of what was last shown and does the least that fits: rebuild, new layout,
 * or repaint. layoutClips() turns the takes and the width into rectangles and shortened texts,
 * which painting, tooltips and centring then read. Clips, buttons and pictures are matched to the
 * model's takes by index, so a change of ids or of their order has to go through rebuild().
 * Thumbnails arrive later from the decoder and repaint their own clip.
 */
#include "Vellumbright/NativeTimeline/TimelineStrip.hpp"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyleOptionFocusRect>
#include <QToolTip>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/SceneViews/SceneColor.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"

namespace vb {
namespace {

constexpr double clipMarginY = 6;
// Taken off both sides: a clip 100 wide leaves 94 for its texts and thumbnail.
constexpr double clipMarginX = 3;
constexpr double columnSpacing = 3;
constexpr double closingWidth = 36;
constexpr double closingHeight = 22;
constexpr double chainSize = 16;
constexpr double renderSize = 18;

QFont captionFont(bool semibold) {
  QFont font = QApplication::font();
  // Relative to the application font: 12 points become 10.2.
  font.setPointSizeF(font.pointSizeF() * 0.85);
  if (semibold) font.setWeight(QFont::DemiBold);
  return font;
}

QColor withAlpha(QColor colour, double alpha) {
  colour.setAlphaF(static_cast<float>(alpha));
  return colour;
}

QColor accentColour() { return QApplication::palette().color(QPalette::Highlight); }
QColor secondaryColour() { return SceneColor::of(std::nullopt); }

// Painting and button placement both start from this value, so they move together when a lane
// height changes.
double clipTop() {
  return TimelineStrip::rulerHeight + TimelineStrip::rowSpacing + TimelineStrip::sceneHeight + TimelineStrip::rowSpacing;
}

double sceneTop() { return TimelineStrip::rulerHeight + TimelineStrip::rowSpacing; }

}  // namespace

// ---- Clip button

TimelineClipButton::TimelineClipButton(TimelineStrip* strip, int index)
    : QAbstractButton(strip), strip_(strip), index_(index) {
  // All clips share this object name; index_ tells them apart, and it stays right because the
  // strip makes new buttons whenever the ids or their order change.
  setObjectName(TimelineStrip::clipID);
  setFocusPolicy(Qt::StrongFocus);
  setContextMenuPolicy(Qt::CustomContextMenu);
  setCursor(Qt::PointingHandCursor);
  // clicked carries no modifiers, so the ones stored by the last mouse release or key press are
  // passed on.
  connect(this, &QAbstractButton::clicked, this, [this] { strip_->clicked(index_, modifiers_); });
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { emit strip_->clipMenuRequested(index_, mapToGlobal(at)); });
}

void TimelineClipButton::paintEvent(QPaintEvent*) {
  // The strip paints the clip; the button shows only where the keyboard is.
  if (!hasFocus()) return;
  QPainter painter(this);
  QStyleOptionFocusRect option;
  option.initFrom(this);
  // The inset keeps the focus frame inside the clip's border, which is at most 2 wide.
  option.rect = rect().adjusted(2, 2, -2, -2);
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

void TimelineClipButton::mouseReleaseEvent(QMouseEvent* event) {
  // Stored before the base class runs, because that call emits clicked.
  modifiers_ = event->modifiers();
  QAbstractButton::mouseReleaseEvent(event);
}

void TimelineClipButton::keyPressEvent(QKeyEvent* event) {
  // Space clicks only when it is released, so the modifiers held at the press are the ones that
  // count.
  modifiers_ = event->modifiers();
  QAbstractButton::keyPressEvent(event);
}

// The button covers its clip, so the strip is asked in its own coordinates; that lets a badge
// answer with its own text instead of the button's general tooltip.
bool TimelineClipButton::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QString text = strip_->toolTipAt(mapTo(strip_, help->pos()));
    if (text.isEmpty()) {
      QToolTip::hideText();
    } else {
      QToolTip::showText(help->globalPos(), text, this);
    }
    return true;
  }
  return QAbstractButton::event(event);
}

// ---- Strip

TimelineStrip::TimelineStrip(NativeTimelineModel& model, TimelineViewState& state, QWidget* parent,
                             TakeThumbnailDecoder* decoder)
    : QWidget(parent), model_(model), state_(state), decoder_(decoder) {
  setObjectName("timelineStrip");
  setFixedHeight(playheadHeight);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  // The fonts and the line height come before rebuild(), whose layout measures text with them.
  titleFont_ = captionFont(true);
  plainFont_ = captionFont(false);
  lineHeight_ = QFontMetricsF(titleFont_).height();
  linkMark_ = tintedSymbol("link", palette().color(QPalette::WindowText), 10);
  rebuild();
}

QSize TimelineStrip::sizeHint() const { return {static_cast<int>(std::ceil(width_)), playheadHeight}; }

// Keeps the exact width for the layout and rounds only the widget up: 800.4 lays out over 800.4 in
// a widget 801 wide. The minimum of 1 keeps zero or negative widths out of the layout.
void TimelineStrip::setContentWidth(double width) {
  width = std::max(width, 1.0);
  const int pixels = static_cast<int>(std::ceil(width));
  // Every refresh of the scroll view ends up here, so an unchanged width must cost nothing.
  if (width == width_ && this->width() == pixels) return;
  width_ = width;
  setFixedWidth(pixels);
  layoutClips();
  update();
}

namespace {

// What a clip shows of its entry, besides its place: the rest (the versions' files, the audio)
// changes nothing on the strip.
bool sameClip(const NativeTimelineTake& a, const NativeTimelineTake& b) {
  // The review state is compared as yes or no because it only decides the border colour.
  if (!(a.take == b.take) || a.keyframe != b.keyframe || a.endKeyframe != b.endKeyframe || a.framing != b.framing) {
    return false;
  }
  return TimelineTrackLayout::hasUnreviewed(a) == TimelineTrackLayout::hasUnreviewed(b);
}

}  // namespace

// Tests from the costliest change to the cheapest: other ids or another order rebuild everything,
// changed contents are laid out again, a changed selection is only repainted, and otherwise just
// the playhead may move.
void TimelineStrip::refresh() {
  const auto& items = model_.items();
  bool sameIDs = items.size() == builtIDs_.size();
  for (std::size_t i = 0; sameIDs && i < items.size(); ++i) sameIDs = items[i].take.id == builtIDs_[i];
  if (!sameIDs) {
    rebuild();
    update();
    return;
  }
  bool sameClips = items.size() == shown_.size();
  for (std::size_t i = 0; sameClips && i < items.size(); ++i) sameClips = sameClip(items[i], shown_[i]);
  if (!sameClips || model_.renderStates() != shownStates_) {
    // Same takes: their texts, lengths, keyframes, framing or render states changed.
    shown_ = items;
    shownStates_ = model_.renderStates();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& item = items[i];
      if (i < buttons_.size() && buttons_[i]) {
        buttons_[i]->setToolTip(QString::fromStdString(TimelineTrackLayout::clipHelp(item.take)));
        buttons_[i]->setAccessibleName(QString::fromStdString(TimelineTrackLayout::clipAccessibleName(item.take)));
      }
      // Cheap for unchanged takes, since decode() returns at once when the file is the same.
      decode(static_cast<int>(i), false, item.keyframe, TakeThumbnail::maximumPixelSize(thumbnailHeight));
      // Without a badge the file is none, which also drops a picture left from before.
      const auto closing = TimelineTrackLayout::showsClosingBadge(item) ? item.endKeyframe : std::nullopt;
      decode(static_cast<int>(i), true, closing, TakeThumbnail::maximumPixelSize(closingHeight));
    }
    layoutClips();
    update();
    return;
  }
  // Selection alters colours and border widths but no rectangle, so a repaint is enough.
  if (model_.selection() != shownSelection_ || model_.selectedIndex() != shownIndex_) {
    shownSelection_ = model_.selection();
    shownIndex_ = model_.selectedIndex();
    update();
  }
  refreshPlayhead();
}

// Starts over from the model: the old buttons go, pending decodes are cancelled, and each per-take
// list is filled again in model order.
void TimelineStrip::rebuild() {
  for (auto& button : buttons_) delete button.data();
  buttons_.clear();
  for (auto& picture : openings_) {
    if (picture.request) picture.request->cancelled = true;
  }
  for (auto& picture : closings_) {
    if (picture.request) picture.request->cancelled = true;
  }
  const auto& items = model_.items();
  openings_.assign(items.size(), Picture{});
  closings_.assign(items.size(), Picture{});
  builtIDs_.clear();
  shown_ = items;
  shownStates_ = model_.renderStates();
  shownSelection_ = model_.selection();
  shownIndex_ = model_.selectedIndex();
  for (std::size_t i = 0; i < items.size(); ++i) {
    builtIDs_.push_back(items[i].take.id);
    auto* button = new TimelineClipButton(this, static_cast<int>(i));
    button->setToolTip(QString::fromStdString(TimelineTrackLayout::clipHelp(items[i].take)));
    button->setAccessibleName(QString::fromStdString(TimelineTrackLayout::clipAccessibleName(items[i].take)));
    // A child added to a parent that is already visible stays hidden until it is shown.
    button->show();
    buttons_.emplace_back(button);
  }
  // Needs the buttons to exist, as it also places them; the decodes below need them too, as
  // receivers of their results.
  layoutClips();
  for (std::size_t i = 0; i < items.size(); ++i) {
    decode(static_cast<int>(i), false, items[i].keyframe, TakeThumbnail::maximumPixelSize(thumbnailHeight));
    const auto closing = TimelineTrackLayout::showsClosingBadge(items[i]) ? items[i].endKeyframe : std::nullopt;
    decode(static_cast<int>(i), true, closing, TakeThumbnail::maximumPixelSize(closingHeight));
  }
}

// Points a clip's opening or closing picture at `file`, dropping the old image at once so the clip
// never shows another file's picture while the new one loads.
void TimelineStrip::decode(int index, bool closing, const std::optional<std::filesystem::path>& file, int pixels) {
  Picture& picture = (closing ? closings_ : openings_)[static_cast<std::size_t>(index)];
  // Compares paths only: a file that failed to load is not tried again, and new contents under the
  // same path are not noticed.
  if (picture.file == file) return;
  if (picture.request) picture.request->cancelled = true;
  picture = Picture{};
  picture.file = file;
  if (!file || index >= static_cast<int>(buttons_.size()) || !buttons_[static_cast<std::size_t>(index)]) return;
  auto& decoder = decoder_ ? *decoder_ : TakeThumbnailDecoder::shared();
  // Delivered to the clip's button: a result arrives only while its clip lives, and a new file
  // for the clip cancels the request first.
  picture.request = decoder.image(*file, pixels, buttons_[static_cast<std::size_t>(index)].data(),
                                  [this, index, closing](std::optional<QImage> image) {
                                    // Looked up again by index rather than captured as a
                                    // reference, because the lists can be reassigned before the
                                    // result arrives.
                                    Picture& done = (closing ? closings_ : openings_)[static_cast<std::size_t>(index)];
                                    done.request.reset();
                                    done.image = std::move(image);
                                    // Set even when no image came back, so thumbnailsReady() does
                                    // not wait for ever on an unreadable file.
                                    done.loaded = true;
                                    // Makes the next paint scale the new image instead of using
                                    // the cached pixmap.
                                    done.scaledFor = {};
                                    if (index < static_cast<int>(clips_.size())) {
                                      update(clips_[static_cast<std::size_t>(index)].frame.toAlignedRect());
                                    }
                                  });
}

// Recomputes every rectangle and shortened text from the model and width_. Call it after either
// changes; it asks for no repaint of its own beyond the playhead, so callers follow it with
// update() where needed.
void TimelineStrip::layoutClips() {
  const auto& items = model_.items();
  total_ = TimelineTrackLayout::totalDuration(model_.spans());
  const auto widths = TimelineTrackLayout::clipWidths(items, width_);
  // Fresh clips have no badges, so one that no longer applies disappears here.
  clips_.assign(items.size(), Clip{});
  const QFontMetricsF titleMetrics(titleFont_);
  const QFontMetricsF plainMetrics(plainFont_);
  double x = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    Clip& clip = clips_[i];
    clip.frame = QRectF(x, clipTop(), widths[i], clipHeight);
    // Clips sit edge to edge, each starting where the one before it ended.
    x += widths[i];
    // Zero for a clip 6 wide or less; paintClip() then draws only its fill and border.
    const double inner = std::max(widths[i] - 2 * clipMarginX, 0.0);
    const double left = clip.frame.left() + clipMarginX;
    double y = clip.frame.top() + clipMarginY;
    clip.title = titleMetrics.elidedText(QString::fromStdString(TimelineTrackLayout::clipTitle(item.take)),
                                         Qt::ElideRight, inner);
    y += titleMetrics.height() + columnSpacing;
    clip.thumbnail = QRectF(left, y, inner, thumbnailHeight);
    y += thumbnailHeight + columnSpacing;
    clip.duration = plainMetrics.elidedText(QString::fromStdString(NativeTimelineView::clock(item.duration())),
                                            Qt::ElideRight, inner);
    const QRectF& t = clip.thumbnail;
    if (model_.renderStates().count(item.take.id)) {
      // With the thumbnail's right edge at 100, the badge runs from 79 to 97. The three badges
      // take different corners: render at top right, closing at bottom right, chain at top left.
      clip.renderBadge = QRectF(t.right() - 3 - renderSize, t.top() + 3, renderSize, renderSize);
    }
    if (TimelineTrackLayout::showsClosingBadge(item)) {
      clip.closingBadge = QRectF(t.right() - 2 - closingWidth, t.bottom() - 2 - closingHeight, closingWidth, closingHeight);
    }
    if (TimelineTrackLayout::showsChainBadge(item)) {
      clip.chainBadge = QRectF(t.left() + 2, t.top() + 2, chainSize, chainSize);
    }
    if (i < buttons_.size() && buttons_[i]) {
      // Whole points, so neighbouring buttons neither overlap nor leave a gap.
      const int from = static_cast<int>(std::floor(clip.frame.left()));
      // Clips 33.4 wide end at 33.4 and 66.8, which gives buttons from 0 to 33 and from 33 to 66.
      const int to = static_cast<int>(std::floor(clip.frame.right()));
      // At least 1 wide, so that even a very short clip keeps a button that can be hit.
      buttons_[i]->setGeometry(from, static_cast<int>(clipTop()), std::max(to - from, 1), clipHeight);
    }
  }

  cells_.clear();
  const QFontMetricsF& sceneMetrics = titleMetrics;
  double cellX = 0;
  for (const auto& run : TimelineTrackLayout::sceneRuns(items)) {
    SceneCell cell;
    const double width = TimelineTrackLayout::runWidth(run, width_, total_);
    cell.frame = QRectF(cellX, sceneTop(), width, sceneHeight);
    // The 8 taken off matches the 4 that paintEvent() leaves free on each side of the text.
    cell.text = sceneMetrics.elidedText(QString::fromStdString(TimelineTrackLayout::sceneText(run)), Qt::ElideRight,
                                        std::max(width - 8, 0.0));
    cell.run = run;
    cells_.push_back(std::move(cell));
    cellX += width;
  }
  // A new width or total duration moves the playhead even when the time stands still.
  refreshPlayhead();
}

void TimelineStrip::refreshPlayhead() {
  // A scrub position, while one is set, wins over the model's position.
  const double time = state_.scrub() ? *state_.scrub() : model_.position();
  const double x = TimelineTrackLayout::playheadX(width_, time, total_);
  if (x == playheadX_) return;
  // Taken before playheadX_ changes, since both the old place and the new one must be repainted.
  // One extra pixel on each side covers a line that falls between pixels.
  const QRectF before = playheadRect();
  playheadX_ = x;
  update(before.toAlignedRect().adjusted(-1, 0, 1, 0));
  update(playheadRect().toAlignedRect().adjusted(-1, 0, 1, 0));
}

QRectF TimelineStrip::playheadRect() const {
  return QRectF(playheadX_, 0, TimelineTrackLayout::playheadWidth, playheadHeight);
}

std::vector<QString> TimelineStrip::rulerLabels() const {
  std::vector<QString> labels;
  for (double time : TimelineTrackLayout::rulerTimes(total_)) {
    labels.push_back(QString::fromStdString(NativeTimelineView::clock(time)));
  }
  return labels;
}

QList<TimelineClipButton*> TimelineStrip::clipButtons() const {
  QList<TimelineClipButton*> all;
  for (const auto& button : buttons_) {
    if (button) all.push_back(button);
  }
  return all;
}

// Takes a point in strip coordinates and answers with the most specific text: a badge first, then
// the clip around it, and a scene cell only if no clip was hit. Empty over the ruler and the gaps.
QString TimelineStrip::toolTipAt(const QPointF& point) const {
  const auto& items = model_.items();
  for (std::size_t i = 0; i < clips_.size() && i < items.size(); ++i) {
    const Clip& clip = clips_[i];
    // QRectF counts its edges as inside, so a point on a shared edge belongs to the left clip.
    if (!clip.frame.contains(point)) continue;
    const auto& item = items[i];
    if (clip.renderBadge && clip.renderBadge->contains(point)) {
      const auto state = model_.renderStates().find(item.take.id);
      // If the render state has gone since the last layout, the point falls through to the texts
      // below.
      if (state != model_.renderStates().end()) {
        return QString::fromStdString(TimelineRenderIcon::of(state->second).toolTip);
      }
    }
    if (clip.closingBadge && clip.closingBadge->contains(point)) {
      // The closing badge can show without a closing keyframe, hence the two texts.
      return item.endKeyframe ? TimelineTrackLayout::closingKeyframeToolTip
                              : TimelineTrackLayout::noClosingKeyframeToolTip;
    }
    if (clip.chainBadge && clip.chainBadge->contains(point)) return TimelineTrackLayout::chainedToolTip;
    return QString::fromStdString(TimelineTrackLayout::clipHelp(item.take));
  }
  for (const auto& cell : cells_) {
    if (cell.frame.contains(point)) return QString::fromStdString(TimelineTrackLayout::sceneToolTip(cell.run));
  }
  return {};
}

// The fill marks every selected take, while the border marks only the current one. An index out of
// range gives an invalid colour.
QColor TimelineStrip::clipFill(int index) const {
  const auto& items = model_.items();
  if (index < 0 || index >= static_cast<int>(items.size())) return {};
  if (model_.selection().count(items[static_cast<std::size_t>(index)].take.id)) return withAlpha(accentColour(), 0.23);
  return withAlpha(secondaryColour(), 0.10);
}

// The first match wins: the current take hides the yellow of an unreviewed one.
QColor TimelineStrip::clipBorder(int index) const {
  const auto& items = model_.items();
  if (index < 0 || index >= static_cast<int>(items.size())) return {};
  if (index == model_.selectedIndex()) return accentColour();
  if (TimelineTrackLayout::hasUnreviewed(items[static_cast<std::size_t>(index)])) return QColor(Qt::yellow);
  return withAlpha(secondaryColour(), 0.25);
}

double TimelineStrip::clipBorderWidth(int index) const { return index == model_.selectedIndex() ? 2 : 1; }

QColor TimelineStrip::sceneFill(int cell) const {
  if (cell < 0 || cell >= static_cast<int>(cells_.size())) return {};
  const auto& run = cells_[static_cast<std::size_t>(cell)].run;
  return withAlpha(SceneColor::of(run.number), run.label ? 0.25 : 0.08);
}

// True once each picture that has a file has been answered, with an image or without; takes
// without a keyframe are not waited for.
bool TimelineStrip::thumbnailsReady() const {
  const auto& items = model_.items();
  for (std::size_t i = 0; i < items.size() && i < openings_.size(); ++i) {
    if (items[i].keyframe && !openings_[i].loaded) return false;
    if (TimelineTrackLayout::showsClosingBadge(items[i]) && items[i].endKeyframe && !closings_[i].loaded) return false;
  }
  return true;
}

void TimelineStrip::clicked(int index, Qt::KeyboardModifiers modifiers) {
  VellumbrightAnalytics::record("select_timeline_take", "native_timeline_view", clipID, "button");
  // The model is updated before the signal goes out, so receivers already see the new selection.
  model_.select(index, modifiers);
  emit clipClicked(index);
}

bool TimelineStrip::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QString text = toolTipAt(help->pos());
    if (text.isEmpty()) {
      QToolTip::hideText();
      // An ignored tooltip event goes on to the parent widget, which may have a text of its own.
      event->ignore();
    } else {
      QToolTip::showText(help->globalPos(), text, this);
    }
    return true;
  }
  return QWidget::event(event);
}

// ---- Painting

void TimelineStrip::paintEvent(QPaintEvent* event) {
  // Painted from back to front, so the playhead comes last and stays visible over the clips.
  // Ruler, cells and clips outside the exposed area are skipped, which keeps playhead moves cheap.
  QPainter painter(this);
  const QRectF exposed = event->rect();
  const QColor secondary = secondaryColour();

  // Ruler: the first label at the leading edge, the last at the trailing edge, even gaps between.
  const QFontMetricsF plainMetrics(plainFont_);
  if (exposed.top() < rulerHeight) {
    painter.setFont(plainFont_);
    painter.setPen(secondary);
    const auto labels = rulerLabels();
    double used = 0;
    std::vector<double> widths;
    for (const auto& label : labels) {
      widths.push_back(plainMetrics.horizontalAdvance(label));
      used += widths.back();
    }
    // Five labels 20 wide on a strip of 500 leave gaps of 100, so the last one starts at 480 and
    // ends at 500. Labels too wide for the strip get no gap and run past its end.
    const double gap = std::max((width_ - used) / static_cast<double>(labels.size() - 1), 0.0);
    double x = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      painter.drawText(QRectF(x, 0, widths[i] + 1, rulerHeight), Qt::AlignLeft | Qt::AlignVCenter, labels[i]);
      x += widths[i] + gap;
    }
  }

  // Scene lane.
  painter.setFont(titleFont_);
  const QColor background = palette().color(QPalette::Window);
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const auto& cell = cells_[i];
    if (!cell.frame.intersects(exposed)) continue;
    const QColor colour = cell.run.label ? SceneColor::of(cell.run.number) : secondary;
    painter.fillRect(cell.frame, sceneFill(static_cast<int>(i)));
    // A line of window colour at the left edge separates neighbouring scenes, even those with the
    // same colour.
    painter.fillRect(QRectF(cell.frame.left(), cell.frame.top(), 1, cell.frame.height()), background);
    painter.setPen(colour);
    painter.drawText(cell.frame.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, cell.text);
  }

  // Clips.
  for (std::size_t i = 0; i < clips_.size(); ++i) {
    if (!clips_[i].frame.intersects(exposed)) continue;
    paintClip(painter, static_cast<int>(i));
  }

  // Playhead.
  painter.fillRect(playheadRect(), accentColour());
}

void TimelineStrip::paintClip(QPainter& painter, int index) {
  const auto& item = model_.items()[static_cast<std::size_t>(index)];
  const Clip& clip = clips_[static_cast<std::size_t>(index)];
  painter.save();
  // Keeps the contents of a narrow clip from spilling over its neighbours.
  painter.setClipRect(clip.frame);
  painter.setRenderHint(QPainter::Antialiasing);
  const double border = clipBorderWidth(index);
  // A pen is centred on its path, so moving in by half its width keeps the whole border inside the
  // frame: 1 for the current take, 0.5 for the others.
  const QRectF shape = clip.frame.adjusted(border / 2, border / 2, -border / 2, -border / 2);
  painter.setPen(QPen(clipBorder(index), border));
  painter.setBrush(clipFill(index));
  painter.drawRoundedRect(shape, 6, 6);

  if (clip.thumbnail.width() > 0) {
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(titleFont_);
    painter.drawText(QRectF(clip.thumbnail.left(), clip.frame.top() + clipMarginY, clip.thumbnail.width(),
                            lineHeight_),
                     Qt::AlignLeft | Qt::AlignVCenter, clip.title);
    paintPicture(painter, openings_[static_cast<std::size_t>(index)], clip.thumbnail, 8);
    painter.setFont(plainFont_);
    painter.drawText(QRectF(clip.thumbnail.left(), clip.thumbnail.bottom() + columnSpacing, clip.thumbnail.width(),
                            lineHeight_),
                     Qt::AlignLeft | Qt::AlignVCenter, clip.duration);
    // This replaces the clip area set above, hence the intersection with the frame. Badges are cut
    // at the thumbnail's edge: on one 20 wide, the closing badge would otherwise start 18 to its
    // left.
    painter.setClipRect(clip.thumbnail.intersected(clip.frame));
    if (clip.renderBadge) {
      const auto state = model_.renderStates().find(item.take.id);
      if (state != model_.renderStates().end()) TimelineRenderIcon::of(state->second).paint(painter, *clip.renderBadge);
    }
    if (clip.closingBadge) {
      paintPicture(painter, closings_[static_cast<std::size_t>(index)], *clip.closingBadge, 4);
      // Set after paintPicture(), which leaves the painter without a pen. The half-point inset
      // below keeps the 1 wide outline within the badge.
      painter.setPen(QPen(QColor(255, 255, 255, 204), 1));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(clip.closingBadge->adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    if (clip.chainBadge) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(255, 255, 255, 190));
      painter.drawEllipse(*clip.chainBadge);
      // 3 off each side of the 16 wide badge leaves 10, the size the link symbol was made for.
      const QRectF mark = clip.chainBadge->adjusted(3, 3, -3, -3);
      painter.drawPixmap(mark, linkMark_, QRectF());
    }
  }
  // Undoes the clip area, pen, brush and font, so the next clip and the playhead are not affected.
  painter.restore();
}

// Draws a faint rounded ground first; it stands in while the image is loading or missing, and
// shows around one that does not fill the frame.
void TimelineStrip::paintPicture(QPainter& painter, Picture& picture, const QRectF& frame, double radius) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 20));
  painter.drawRoundedRect(frame, radius, radius);
  if (!picture.image || picture.image->isNull() || frame.width() < 1) return;
  QSizeF fitted = picture.image->size();
  // An image of 320 by 180 in the 36 by 22 badge becomes 36 by 20.25, centred with 0.875 free
  // above and below.
  fitted.scale(frame.size(), Qt::KeepAspectRatio);
  if (picture.scaledFor != fitted) {
    // Scaled once per size: the clip is repainted far more often than it is resized.
    const qreal ratio = devicePixelRatioF();
    // Scaled to device pixels: at a ratio of 2, a width of 36 is stored as 72 and still drawn 36
    // wide through the pixmap's ratio. The aspect ratio can be ignored because `fitted` already
    // holds it.
    picture.scaled = QPixmap::fromImage(picture.image->scaled((fitted * ratio).toSize(), Qt::IgnoreAspectRatio,
                                                              Qt::SmoothTransformation));
    picture.scaled.setDevicePixelRatio(ratio);
    picture.scaledFor = fitted;
  }
  const QPointF at(frame.center().x() - fitted.width() / 2, frame.center().y() - fitted.height() / 2);
  painter.drawPixmap(at, picture.scaled);
}

// ---- Scroll view

TimelineStripView::TimelineStripView(NativeTimelineModel& model, TimelineViewState& state, QWidget* parent,
                                     TakeThumbnailDecoder* decoder)
    : QScrollArea(parent), model_(model), state_(state), lastIndex_(model.selectedIndex()) {
  setObjectName("timelineStripView");
  setFrameShape(QFrame::NoFrame);
  // A scroll bar that is always there keeps the viewport's height the same at every zoom.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The strip sets its own width from the zoom, so the scroll area must not stretch it to the
  // viewport.
  setWidgetResizable(false);
  setFixedHeight(bandHeight);
  strip_ = new TimelineStrip(model, state, this, decoder);
  setWidget(strip_);
  relayout();
}

void TimelineStripView::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  relayout();
}

// Content width follows from the viewport and the zoom, so this has to run after a change of
// either; with neither changed, the strip returns early.
void TimelineStripView::relayout() {
  strip_->setContentWidth(TimelineTrackLayout::contentWidth(viewport()->width(), state_.zoom()));
}

// The order matters: the strip takes in the new takes, then gets its width, and only then are the
// clip positions right for centring.
void TimelineStripView::refresh() {
  strip_->refresh();
  relayout();
  // Scrolls only when the current take changes, so other updates do not undo the user's own
  // scrolling.
  if (model_.selectedIndex() != lastIndex_) {
    lastIndex_ = model_.selectedIndex();
    centreCurrent();
  }
}

void TimelineStripView::centreCurrent() {
  const NativeTimelineTake* current = model_.selected();
  if (!current) return;
  const auto& clips = strip_->clips();
  const auto index = static_cast<std::size_t>(model_.selectedIndex());
  // Guards against a model that has moved ahead of the strip's last layout.
  if (index >= clips.size()) return;
  const double centre = clips[index].frame.center().x();
  // A clip centred at 900 in a viewport 600 wide scrolls to 600. The scroll bar limits the value
  // to its range, so clips near either end stay off centre.
  horizontalScrollBar()->setValue(static_cast<int>(std::lround(centre - viewport()->width() / 2.0)));
}

}  // namespace vb
