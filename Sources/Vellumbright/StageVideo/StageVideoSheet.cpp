/*
 * Builds the dialog, keeps its badge and render buttons in step with the studio model, and plays
 * one video in it. The first show starts prepare, which composes the picture and the recording on
 * a worker thread when there is a recording, then hands the resulting file to a player. The sheet
 * can be closed or destroyed during that wait, so finish sets a flag that prepare reads when it
 * resumes, and whichever of the two comes last deletes the composed file. Everything except the
 * composing runs on the main thread.
 */
#include "Vellumbright/StageVideo/StageVideoSheet.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegion>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include "Platform/Media.hpp"
#include "Platform/WorkFolder.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/SheetLabels.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"

namespace vb {

namespace {

namespace fs = std::filesystem;

const QColor teal(0, 140, 160);

// The palette's own text colour at 55% opacity, so it follows a light or dark theme as it stood
// when the colour was taken.
QColor secondaryColour(const QWidget* widget) {
  QColor colour = widget->palette().color(QPalette::WindowText);
  colour.setAlphaF(0.55);
  return colour;
}

void paintText(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  widget->setPalette(palette);
}

// "3D VIDEO", "ACTIVE KEYFRAME": small, semibold, secondary.
QLabel* columnCaption(const char* text, const char* name) {
  QLabel* label = sheetLabels::heading(text, name, 0.75);
  label->setWordWrap(false);
  paintText(label, secondaryColour(label));
  return label;
}

// The video's place: whatever it holds is fitted inside at 16:9, centred.
class VideoFit : public QWidget {
 public:
  // The minimum height of 220 is repeated as the floor in heightForWidth, so the two must change
  // together: 480 wide asks for 270 high, while 300 wide would give 168 and asks for 220.
  explicit VideoFit(QWidget* parent = nullptr) : QWidget(parent) {
    setMinimumHeight(220);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }
  QSize sizeHint() const override { return {480, 270}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return std::max(220, width * 9 / 16); }

 protected:
  // Tries the full width first and falls back to the full height when that is too tall. A place of
  // 900 by 400 would need 506 of height, so the child becomes 711 by 400 and starts 94 from the
  // left.
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    const QSize size = event->size();
    QSize fitted(size.width(), size.width() * 9 / 16);
    if (fitted.height() > size.height()) fitted = QSize(size.height() * 16 / 9, size.height());
    const QRect place(QPoint((size.width() - fitted.width()) / 2, (size.height() - fitted.height()) / 2), fitted);
    // Direct children only: a video widget may have inner widgets of its own, and those are its to
    // lay out.
    for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (qobject_cast<QProgressBar*>(child)) {
        // The indicator spans the width, in the middle of the place.
        const int height = child->sizeHint().height();
        child->setGeometry(0, (size.height() - height) / 2, size.width(), height);
      } else {
        child->setGeometry(place);
      }
    }
  }
};

// Keeps a widget clipped to a rounded rectangle as it is resized.
class RoundedClip : public QObject {
 public:
  // The filter is a child of the widget it watches, so it needs no other owner and goes when the
  // widget goes.
  RoundedClip(QWidget* widget, double radius) : QObject(widget), radius_(radius) { widget->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      auto* widget = static_cast<QWidget*>(watched);
      QPainterPath shape;
      shape.addRoundedRect(QRectF(widget->rect()), radius_, radius_);
      // A mask is in whole pixels and fixed in size, so it has to be made again at each resize or
      // it would cut off the newly gained area.
      widget->setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
    // The event is passed on, so the widget still handles its own resize.
    return QObject::eventFilter(watched, event);
  }

 private:
  double radius_;
};

}  // namespace

StageVideoSheet::StageVideoSheet(StudioModel& studio, StageLink::StageVideoPlayback playback, QWidget* parent,
                                 TakeThumbnailDecoder* decoder)
    : QDialog(parent), studio_(studio), playback_(std::move(playback)) {
  setObjectName("stageVideoSheet");
  setWindowTitle(QString::fromStdString(playback_.title));
  setMinimumSize(860, 360);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(18, 18, 18, 18);
  stack->setSpacing(12);

  // ---- Header: the title and the render basis.
  auto* header = new QHBoxLayout;
  QLabel* title = sheetLabels::heading(QString::fromStdString(playback_.title), "stageVideoTitle", 1.1);
  title->setWordWrap(false);
  header->addWidget(title);
  header->addStretch(1);
  auto* badge = new QWidget;
  badge->setObjectName("stageVideoBadge");
  auto* badgeRow = new QHBoxLayout(badge);
  badgeRow->setContentsMargins(0, 0, 0, 0);
  badgeRow->setSpacing(4);
  badgeIcon_ = new QLabel;
  badgeIcon_->setObjectName("stageVideoBadgeSymbol");
  badgeText_ = sheetLabels::heading("", "stageVideoBadgeText", 0.85);
  badgeText_->setWordWrap(false);
  badgeRow->addWidget(badgeIcon_);
  badgeRow->addWidget(badgeText_);
  header->addWidget(badge);
  stack->addLayout(header);

  // ---- The video beside the keyframe.
  auto* media = new QHBoxLayout;
  media->setSpacing(14);
  auto* videoColumn = new QVBoxLayout;
  videoColumn->setSpacing(4);
  videoColumn->addWidget(columnCaption("3D VIDEO", "stageVideoCaption"));
  videoArea_ = new VideoFit;
  videoArea_->setObjectName("stageVideoArea");
  // The indicator and the video share one parent, whose resizeEvent places both; prepare later
  // hides the first and shows the second.
  preparing_ = new QProgressBar(videoArea_);
  preparing_->setObjectName("stageVideoPreparing");
  // An empty range makes Qt draw a busy indicator, as the composing reports no progress.
  preparing_->setRange(0, 0);
  preparing_->setTextVisible(false);
  video_ = new QVideoWidget(videoArea_);
  video_->setObjectName("stageVideoPlayer");
  video_->setAspectRatioMode(Qt::KeepAspectRatio);
  // Black until the first frame, as a player's picture is.
  QPalette black = video_->palette();
  black.setColor(QPalette::Window, Qt::black);
  video_->setPalette(black);
  video_->setAutoFillBackground(true);
  video_->hide();
  videoColumn->addWidget(videoArea_, 1);
  if (!playback_.audio) {
    QLabel* silent = sheetLabels::note(silentNote, "stageVideoSilentNote", 0.85);
    videoColumn->addWidget(silent);
  }
  videoColumn->addStretch(0);
  media->addLayout(videoColumn, 1);

  keyframeColumn_ = new QWidget;
  keyframeColumn_->setObjectName("stageVideoKeyframeColumn");
  keyframeColumn_->setFixedWidth(330);
  auto* keyframeStack = new QVBoxLayout(keyframeColumn_);
  keyframeStack->setContentsMargins(0, 0, 0, 0);
  keyframeStack->setSpacing(4);
  keyframeStack->addWidget(columnCaption("ACTIVE KEYFRAME", "stageVideoKeyframeCaption"));
  thumbnail_ = new TakeThumbnail(playback_.keyframe, 220, nullptr, decoder);
  thumbnail_->setObjectName("stageVideoKeyframe");
  thumbnail_->setFixedHeight(220);
  new RoundedClip(thumbnail_, 6);
  keyframeStack->addWidget(thumbnail_);
  if (!playback_.keyframe) {
    keyframeStack->addWidget(sheetLabels::note(noKeyframeNote, "stageVideoNoKeyframeNote", 0.85));
  }
  keyframeStack->addStretch(1);
  media->addWidget(keyframeColumn_, 0, Qt::AlignTop);
  stack->addLayout(media, 1);

  // ---- Buttons.
  auto* buttons = new QHBoxLayout;
  storyboard_ = new QPushButton("Render from Storyboard");
  storyboard_->setObjectName(storyboardID);
  // Push buttons in a dialog are auto-default, so without this on all three buttons the Return key
  // could switch the render basis or close the sheet.
  storyboard_->setAutoDefault(false);
  stage_ = new QPushButton("Render from 3D Scene");
  stage_->setObjectName(stageID);
  stage_->setAutoDefault(false);
  auto* close = new QPushButton("Close");
  close->setObjectName(closeID);
  close->setAutoDefault(false);
  buttons->addWidget(storyboard_);
  buttons->addWidget(stage_);
  buttons->addStretch(1);
  buttons->addWidget(close);
  stack->addLayout(buttons);

  connect(storyboard_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("change_render_reference_option", viewID, storyboardID, "button");
    // The switch may ask to restore earlier keyframes: the sheet is out of the way first.
    StudioModel& studio = studio_;
    // The studio and the take id are copied to locals before the sheet closes, so nothing after
    // done reads the sheet.
    const std::vector<std::string> takeIDs{playback_.takeID};
    done(QDialog::Accepted);
    studio.stage().switchToStoryboard(takeIDs);
  });
  connect(stage_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("change_render_reference_option", viewID, stageID, "button");
    // The count it answers is the model's to report; the badge follows the basis.
    studio_.stage().setStageBasis({playback_.takeID}, true);
  });
  connect(close, &QPushButton::clicked, this, &StageVideoSheet::reject);
  connect(&studio_, &StudioModel::changed, this, &StageVideoSheet::refresh);
  connect(&studio_, &StudioModel::stageSetsChanged, this, &StageVideoSheet::refresh);
  // QDialog emits finished for accepted and rejected alike, so the clean-up runs however the sheet
  // is closed.
  connect(this, &QDialog::finished, this, &StageVideoSheet::finish);
  refresh();
}

// Covers a sheet destroyed without being closed; after a normal close the finished_ flag makes
// this call do nothing.
StageVideoSheet::~StageVideoSheet() { finish(); }

bool StageVideoSheet::rendersFrom3D() const { return studio_.stageBasisIDs().contains(playback_.takeID); }

// Only the button that would change something is enabled: a connected take that renders from 3D
// can go to the storyboard but not to 3D again. Without a connection both are off.
void StageVideoSheet::refresh() {
  const bool threeD = rendersFrom3D();
  badgeSymbol_ = threeD ? "cube.transparent.fill" : "photo";
  const QColor colour = threeD ? teal : secondaryColour(this);
  badgeText_->setText(threeD ? "Renders from 3D" : "Renders from the storyboard");
  paintText(badgeText_, colour);
  badgeIcon_->setPixmap(tintedSymbol(badgeSymbol_, colour, 14));
  const bool connected = studio_.isConnected();
  storyboard_->setEnabled(connected && threeD);
  stage_->setEnabled(connected && !threeD);
}

// The storyboard button closes through done instead, so a switch is not recorded as a dismissal as
// well.
void StageVideoSheet::reject() {
  VellumbrightAnalytics::record("dismiss", viewID, closeID, "button");
  QDialog::reject();
}

// A dialog can be shown more than once, and a second prepare would make a second folder and
// player, so only the first show starts it.
void StageVideoSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (started_) return;
  started_ = true;
  prepare();
}

void StageVideoSheet::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // There is no player until prepare has finished.
  if (player_) player_->pause();
}

// Runs on the main thread up to the wait and after it; only the composing is on a worker. The
// worker's inputs are copies, so it never touches the sheet.
QCoro::Task<> StageVideoSheet::prepare() {
  QPointer<StageVideoSheet> self(this);
  const fs::path video = playback_.video;
  const std::optional<fs::path> audio = playback_.audio;
  // The composition goes to a private folder of this user's, deleted with it.
  std::optional<fs::path> folder;
  // Without a recording there is nothing to compose, so no folder is made. A folder that can't be
  // made is not an error either: the video then plays as it is.
  if (audio) {
    try {
      folder = platform::WorkFolder::make("stage-video-");
    } catch (const std::exception&) {
    }
  }
  auto future = QtConcurrent::run([video, audio, folder] {
    if (!folder) return platform::Media::StageVideo{video, false, false};
    return platform::Media::composeStageVideo(video, audio, *folder);
  });
  co_await future;
  const platform::Media::StageVideo made = future.result();
  std::error_code ignored;
  // The pointer is tested first, because a destroyed sheet has no finished_ to read.
  if (!self || self->finished_) {
    // Nobody plays it any more.
    if (made.composed) fs::remove(made.file, ignored);
    if (folder) fs::remove_all(*folder, ignored);
    co_return;
  }
  // With no composition the folder has no use, so it goes now and discard finds nothing to do.
  if (folder && !made.composed) {
    fs::remove_all(*folder, ignored);
    folder.reset();
  }
  // Stored before the player is made, so that finish can delete the folder from here on.
  workFolder_ = folder;
  playing_ = made.file;
  // The session's environment may supply its own player; the media player is the default.
  const auto& make = studio_.session().environment().makeVideoPlayer;
  player_ = make ? make() : makeMediaVideoPlayer();
  player_->showIn(video_);
  player_->playSound();
  player_->load(made.file);
  preparing_->hide();
  video_->show();
  player_->play();
}

void StageVideoSheet::finish() {
  if (finished_) return;
  // Set before anything else, as prepare may still be waiting and will then drop its result.
  finished_ = true;
  if (player_) player_->pause();
  discard();
}

void StageVideoSheet::discard() {
  if (!workFolder_) return;
  std::error_code ignored;
  // The parent check keeps a file outside the work folder from being removed. Errors are ignored,
  // since the sheet is closing and has nobody to tell.
  if (playing_ && playing_->parent_path() == *workFolder_) fs::remove(*playing_, ignored);
  fs::remove_all(*workFolder_, ignored);
  workFolder_.reset();
}

}  // namespace vb
