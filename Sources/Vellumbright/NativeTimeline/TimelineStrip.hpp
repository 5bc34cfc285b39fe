#pragma once
// The take strip of the timeline track: the loaded page's takes as clips laid end to end on one
// time scale, under a scene lane and a time ruler, with the playhead across all three. The strip
// paints everything itself (a page of 50 clips stays cheap to repaint while the playhead moves);
// each clip also has a child button of its own for focus, the tooltip, the accessible name, the
// click and the context menu. `TimelineStripView` is the horizontal scroll area around it that
// sizes it to the visible width times the zoom and keeps the current clip centred.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include "Vellumbright/NativeTimeline/TimelineRenderIcon.hpp"
#include "Vellumbright/NativeTimeline/TimelineTrackLayout.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"
#include "Vellumbright/TakeCard/TakeThumbnailDecoder.hpp"

namespace vb {

class NativeTimelineModel;
class TimelineStrip;

// One clip's button: transparent (the strip paints the clip), with the clip's texts.
class TimelineClipButton : public QAbstractButton {
  Q_OBJECT
 public:
  TimelineClipButton(TimelineStrip* strip, int index);
  int index() const { return index_; }
  // The modifiers of the press or key that triggered the last click.
  Qt::KeyboardModifiers clickModifiers() const { return modifiers_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  TimelineStrip* strip_;
  int index_;
  Qt::KeyboardModifiers modifiers_;
};

class TimelineStrip : public QWidget {
  Q_OBJECT
 public:
  static constexpr int rulerHeight = 16;
  static constexpr int sceneHeight = 14;
  static constexpr int clipHeight = 105;
  static constexpr int rowSpacing = 5;
  static constexpr int playheadHeight = 146;
  static constexpr int thumbnailHeight = 55;
  static constexpr const char* clipID = "c_b50baecfb60e61a4";

  // Decodes keyframes through `decoder`, the shared one unless given (tests, benchmarks).
  TimelineStrip(NativeTimelineModel& model, TimelineViewState& state, QWidget* parent = nullptr,
                TakeThumbnailDecoder* decoder = nullptr);

  // Lays the clips out again over `width` points (W); the widget is as wide as W rounded up.
  void setContentWidth(double width);
  double contentWidth() const { return width_; }
  double totalDuration() const { return total_; }
  // Reads the model again: a new page rebuilds the clips, anything else repaints.
  void refresh();
  // Moves only the playhead.
  void refreshPlayhead();

  // ---- What is laid out, for the scroll view and for tests
  struct Clip {
    QRectF frame;      // the clip in the strip
    QRectF thumbnail;  // the opening keyframe
    std::optional<QRectF> renderBadge;
    std::optional<QRectF> closingBadge;
    std::optional<QRectF> chainBadge;
    QString title;     // elided to the clip
    QString duration;  // elided to the clip
  };
  struct SceneCell {
    QRectF frame;
    QString text;  // elided to the cell
    TimelineTrackLayout::SceneRun run;
  };
  const std::vector<Clip>& clips() const { return clips_; }
  const std::vector<SceneCell>& sceneCells() const { return cells_; }
  std::vector<QString> rulerLabels() const;
  double playheadX() const { return playheadX_; }
  QList<TimelineClipButton*> clipButtons() const;
  // What a tooltip at a point of the strip reads: a badge's, a scene cell's or a clip's text.
  QString toolTipAt(const QPointF& point) const;
  // The clip's fill and border, as painted.
  QColor clipFill(int index) const;
  QColor clipBorder(int index) const;
  double clipBorderWidth(int index) const;
  // The scene cell's fill, as painted.
  QColor sceneFill(int cell) const;
  // A decoded keyframe is in place for every clip that has one (benchmarks wait for this).
  bool thumbnailsReady() const;

  QSize sizeHint() const override;

 signals:
  // A clip was clicked; the strip has already handed the click to the model.
  void clipClicked(int index);
  // A secondary click on a clip: the context menu's attach point.
  void clipMenuRequested(int index, const QPoint& globalPosition);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  friend class TimelineClipButton;
  struct Picture {
    std::optional<std::filesystem::path> file;
    std::optional<QImage> image;
    bool loaded = false;
    QPixmap scaled;  // the image fitted to the rectangle it was last painted in
    QSizeF scaledFor;
    std::shared_ptr<TakeThumbnailDecoder::Request> request;
  };

  void rebuild();
  void layoutClips();
  void decode(int index, bool closing, const std::optional<std::filesystem::path>& file, int pixels);
  void paintClip(QPainter& painter, int index);
  void paintPicture(QPainter& painter, Picture& picture, const QRectF& frame, double radius);
  void clicked(int index, Qt::KeyboardModifiers modifiers);
  QRectF playheadRect() const;

  NativeTimelineModel& model_;
  TimelineViewState& state_;
  TakeThumbnailDecoder* decoder_;
  QFont titleFont_;
  QFont plainFont_;
  double lineHeight_ = 0;
  QPixmap linkMark_;
  double width_ = 1;
  double total_ = TimelineTrackLayout::shortest;
  double playheadX_ = 0;
  std::vector<Clip> clips_;
  std::vector<SceneCell> cells_;
  std::vector<Picture> openings_;
  std::vector<Picture> closings_;
  std::vector<QPointer<TimelineClipButton>> buttons_;
  // The page the clips were built for: take ids and keyframe files in order.
  std::vector<std::string> builtIDs_;
  // What the strip shows now, so that a playback tick repaints only the playhead.
  std::vector<NativeTimelineTake> shown_;
  std::map<std::string, NativeTakeRenderState> shownStates_;
  std::set<std::string> shownSelection_;
  int shownIndex_ = -1;
};

class TimelineStripView : public QScrollArea {
  Q_OBJECT
 public:
  static constexpr int bandHeight = 161;

  TimelineStripView(NativeTimelineModel& model, TimelineViewState& state, QWidget* parent = nullptr,
                    TakeThumbnailDecoder* decoder = nullptr);
  TimelineStrip* strip() const { return strip_; }
  // Reads the zoom and the model again; scrolls to the current clip when the current take moved.
  void refresh();
  // Centres the current clip in the visible width.
  void centreCurrent();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();

  NativeTimelineModel& model_;
  TimelineViewState& state_;
  TimelineStrip* strip_;
  int lastIndex_;
};

}  // namespace vb
