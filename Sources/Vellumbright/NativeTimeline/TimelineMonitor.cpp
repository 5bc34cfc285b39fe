/*
 * Shows the current take's picture with its transport controls. Control signals call the model,
 * the model's changed signal runs reload, and reload writes the model's state back into the
 * widgets, so the model stays the one source of what is shown. The viewer shows one of player,
 * still or placeholder, with a badge on top. While an item is ready but paused and the player has
 * delivered no frame yet, one frame is decoded on a thread pool and laid over the player until a
 * real frame arrives. Shortcuts and reload use the widgets, so the constructor builds those first.
 */
#include "Vellumbright/NativeTimeline/TimelineMonitor.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSlider>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include "Platform/Media.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelinePlayer.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"

namespace vb {
namespace {

// The view name handed to the analytics calls. The constructor's parameter and decodeFrame's local
// image have the same name and hide it there.
constexpr const char* view = NativeTimelineView::viewName;
constexpr const char* previewID = "c_a7b5114c3bbf9349";
constexpr const char* previousID = "c_abc9b90163cd7c22";
constexpr const char* playID = "c_643b0d5aebecad57";
constexpr const char* playTakeID = "c_215eda4660aea0db";
constexpr const char* nextID = "c_5ad7fc3733642e9c";
constexpr const char* speedID = "c_f77eb747d8d63676";
constexpr const char* volumeID = "c_cec682533aa2ff7a";

struct Choice {
  const char* label;
  const char* value;
};
constexpr std::array<Choice, 2> previewModes{{{"Rendered Video", "video"}, {"Keyframe + Audio", "audio"}}};
struct Speed {
  const char* label;
  float value;
};
// Multiples of 0.5 are exact in float and in double, so the value stored in the picker as a double
// equals the model's float speed when reload looks it up.
constexpr std::array<Speed, 6> speeds{
    {{"0.5\u00d7", 0.5F}, {"1\u00d7", 1.0F}, {"1.5\u00d7", 1.5F}, {"2\u00d7", 2.0F}, {"2.5\u00d7", 2.5F}, {"3\u00d7", 3.0F}}};

// The slider works in whole steps while the model's volume is a fraction: step 250 of 1000 stands
// for 0.25.
constexpr int volumeSteps = 1000;

QFont captionFont(const QFont& base) {
  QFont font = base;
  font.setPointSizeF(base.pointSizeF() * 0.85);
  return font;
}

QPushButton* transportButton(const char* id, const QString& symbol, const QString& text, const QString& help) {
  auto* button = new QPushButton(symbolIcon(symbol), text);
  button->setObjectName(id);
  button->setToolTip(help);
  button->setAutoDefault(false);
  // Space must reach the window's shortcut, never press a focused button.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

void setTextIfChanged(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

// Runs on a pool thread, so it works on a QImage and touches no widget. A failure comes back as a
// null image, which decodePausedFrame drops.
QImage decodeFrame(const std::filesystem::path& file, double seconds) {
  try {
    const platform::Bitmap frame = platform::Media::frameAt(file, seconds, 1280);
    // This image only borrows the bitmap's bytes, rows packed at four bytes a pixel. The deep copy
    // is needed because the bitmap dies when the function returns.
    const QImage view(reinterpret_cast<const uchar*>(frame.pixels.data()), frame.width, frame.height, frame.width * 4,
                      QImage::Format_RGBA8888);
    return view.copy();
  } catch (...) {
    // No picture: the viewer stays as the player leaves it.
    return {};
  }
}

}  // namespace

// Mouse events pass through to what lies beneath. It starts hidden, and decodePausedFrame shows it
// once it has a picture.
TimelinePausedFrame::TimelinePausedFrame(QWidget* parent) : QWidget(parent) {
  setObjectName("monitorPausedFrame");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setVisible(false);
}

void TimelinePausedFrame::setImage(QImage image) {
  image_ = std::move(image);
  update();
}

void TimelinePausedFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (image_.isNull()) return;
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Fits the picture inside the widget and centres it over the black fill: a 1280x720 frame in a
  // 640x480 widget is drawn at 640x360, starting 60 down.
  QSizeF fitted = image_.size();
  fitted.scale(size(), Qt::KeepAspectRatio);
  const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height());
  painter.drawImage(target, image_);
}

TimelineMonitor::TimelineMonitor(NativeTimelineView& view, QWidget* parent)
    : QWidget(parent), view_(view), model_(view.model()) {
  setObjectName("timelineMonitor");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildHeader());
  column->addWidget(buildViewer(), 1);
  column->addWidget(buildTransport());
  column->addWidget(buildMessage());
  addShortcuts();
  connect(&model_, &NativeTimelineModel::changed, this, &TimelineMonitor::reload);
  reload();
}

TimelineMonitor::~TimelineMonitor() = default;

QWidget* TimelineMonitor::buildHeader() {
  auto* header = new QWidget;
  header->setObjectName("monitorHeader");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(12, 12, 12, 12);
  auto* title = new QLabel("Program Monitor");
  title->setObjectName("monitorTitle");
  QFont headline = title->font();
  headline.setWeight(QFont::DemiBold);
  title->setFont(headline);
  row->addWidget(title);
  row->addStretch(1);
  preview_ = new QComboBox;
  preview_->setObjectName(previewID);
  preview_->setAccessibleName("Preview");
  preview_->setFixedWidth(170);
  preview_->setFocusPolicy(Qt::NoFocus);
  for (const auto& mode : previewModes) preview_->addItem(mode.label, QString(mode.value));
  row->addWidget(preview_);
  // The activated signal fires only for a choice by the user, so reload can call setCurrentIndex
  // without restarting the take.
  connect(preview_, &QComboBox::activated, this, [this](int index) {
    const std::string value = preview_->itemData(index).toString().toStdString();
    model_.setPreviewMode(value);
    VellumbrightAnalytics::changed("change_preview", view, previewID, "picker", value);
    // The take starts again from its start in the new mode, paused, on the rendition chosen.
    model_.activate(model_.selectedIndex(), 0, false, true);
  });
  return header;
}

// The viewer's children overlap and have no layout, so layViewer places them by hand, called from
// the event filter on resize and show. Siblings stack in the order they are created, which puts
// the paused frame above the player.
QWidget* TimelineMonitor::buildViewer() {
  viewer_ = new QWidget;
  viewer_->setObjectName("monitorViewer");
  viewer_->setMinimumHeight(180);
  viewer_->setAutoFillBackground(true);
  QPalette black = viewer_->palette();
  black.setColor(QPalette::Window, Qt::black);
  viewer_->setPalette(black);
  viewer_->installEventFilter(this);

  player_ = new TimelinePlayer(&model_, viewer_);
  player_->setObjectName("monitorPlayer");
  pausedFrame_ = new TimelinePausedFrame(viewer_);
  // With this widget as the context the slot runs on its thread, whichever thread the sink signals
  // from. An invalid frame carries no picture, so it must not count as arrived, or the decoded
  // frame would give way to black. followPausedFrame clears the flag for the next item.
  connect(player_->videoSink(), &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
    if (!frame.isValid() || frameArrived_) return;
    // The player draws its own picture from now on.
    frameArrived_ = true;
    pausedFrame_->hide();
  });
  still_ = new TakeThumbnail(std::nullopt, 900, viewer_);
  still_->setObjectName("monitorStill");

  placeholder_ = new QWidget(viewer_);
  placeholder_->setObjectName("monitorPlaceholder");
  auto* empty = new QVBoxLayout(placeholder_);
  empty->setAlignment(Qt::AlignCenter);
  empty->setSpacing(6);
  QPalette white = placeholder_->palette();
  white.setColor(QPalette::WindowText, QColor(255, 255, 255, 191));
  auto* symbol = new QLabel;
  symbol->setPixmap(tintedSymbol("photo", QColor(255, 255, 255, 191), 36));
  symbol->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel("No keyframe yet");
  title->setObjectName("monitorPlaceholderTitle");
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  title->setAlignment(Qt::AlignCenter);
  title->setPalette(white);
  placeholderText_ = new QLabel;
  placeholderText_->setObjectName("monitorPlaceholderText");
  placeholderText_->setTextFormat(Qt::PlainText);
  placeholderText_->setAlignment(Qt::AlignCenter);
  placeholderText_->setWordWrap(true);
  placeholderText_->setPalette(white);
  empty->addWidget(symbol);
  empty->addWidget(title);
  empty->addWidget(placeholderText_);

  badge_ = new QLabel(viewer_);
  badge_->setObjectName("monitorBadge");
  badge_->setTextFormat(Qt::PlainText);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(captionFont(font()).pointSizeF());
  badge_->setFont(mono);
  badge_->setStyleSheet("QLabel { color: white; background: rgba(0, 0, 0, 153); border-radius: 6px; padding: 7px; }");
  // The caption lies over the picture and takes no clicks.
  badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
  return viewer_;
}

QWidget* TimelineMonitor::buildTransport() {
  auto* transport = new QWidget;
  transport->setObjectName("monitorTransport");
  auto* row = new QHBoxLayout(transport);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  previous_ = transportButton(previousID, "backward.end.fill", {}, "Previous take (Shift\u2013Left Arrow)");
  play_ = transportButton(playID, "play.fill", {}, "Play or pause (Space)");
  play_->setMinimumWidth(20);
  ProminentButtonStyle::apply(play_);
  playTake_ = transportButton(playTakeID, "play.square", "Play Take",
                              "Play this take from its start and stop at its end (Alt\u2013Space)");
  next_ = transportButton(nextID, "forward.end.fill", {}, "Next take (Shift\u2013Right Arrow)");
  clock_ = new QLabel;
  clock_->setObjectName("monitorClock");
  clock_->setTextFormat(Qt::PlainText);
  QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  digits.setPointSizeF(captionFont(font()).pointSizeF());
  clock_->setFont(digits);
  speed_ = new QComboBox;
  speed_->setObjectName(speedID);
  speed_->setAccessibleName("Speed");
  speed_->setToolTip("Playback speed");
  speed_->setFixedWidth(70);
  speed_->setFocusPolicy(Qt::NoFocus);
  for (const auto& speed : speeds) speed_->addItem(speed.label, static_cast<double>(speed.value));
  auto* speaker = new QLabel;
  speaker->setObjectName("monitorVolumeSymbol");
  speaker->setPixmap(tintedSymbol("speaker.wave.2.fill", palette().color(QPalette::Disabled, QPalette::WindowText), 16));
  volume_ = new QSlider(Qt::Horizontal);
  volume_->setObjectName(volumeID);
  volume_->setAccessibleName("Playback volume");
  volume_->setRange(0, volumeSteps);
  volume_->setFixedWidth(70);
  volume_->setFocusPolicy(Qt::NoFocus);

  row->addWidget(previous_);
  row->addWidget(play_);
  row->addWidget(playTake_);
  row->addWidget(next_);
  row->addWidget(clock_);
  row->addStretch(1);
  row->addWidget(speed_);
  row->addWidget(speaker);
  row->addWidget(volume_);

  connect(previous_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("play_previous_take", view, previousID, "button");
    // Clamped so that a step back from the first take activates index 0 rather than a negative
    // one.
    model_.activate(std::max(model_.selectedIndex() - 1, 0), 0, false, false);
  });
  connect(play_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("toggle_timeline_playback", view, playID, "button");
    model_.togglePlayback();
  });
  connect(playTake_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("toggle_timeline_playback", view, playTakeID, "button");
    model_.playCurrentTake();
  });
  connect(next_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("play_next_take", view, nextID, "button");
    model_.next(false);
  });
  connect(speed_, &QComboBox::activated, this, [this](int index) {
    model_.setSpeed(static_cast<float>(speed_->itemData(index).toDouble()));
    VellumbrightAnalytics::changed("change_speed", view, speedID, "picker", std::nullopt);
  });
  // Unlike activated on the pickers, valueChanged also fires when code moves the slider, so reload
  // has to block it. The comparison also drops a change that would set the level the model already
  // has.
  connect(volume_, &QSlider::valueChanged, this, [this](int value) {
    const float level = static_cast<float>(value) / static_cast<float>(volumeSteps);
    if (level == model_.volume()) return;
    model_.setVolume(level);
    VellumbrightAnalytics::changed("change_model_volume", view, volumeID, "slider", std::nullopt);
  });
  return transport;
}

QWidget* TimelineMonitor::buildMessage() {
  messageStrip_ = new QWidget;
  messageStrip_->setObjectName("monitorMessageStrip");
  auto* strip = new QVBoxLayout(messageStrip_);
  strip->setContentsMargins(0, 0, 0, 8);
  messageScroll_ = new QScrollArea;
  messageScroll_->setObjectName("monitorMessageScroll");
  messageScroll_->setWidgetResizable(true);
  messageScroll_->setFrameShape(QFrame::NoFrame);
  messageScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  messageScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A long message scrolls within this height instead of taking room from the viewer above.
  messageScroll_->setMaximumHeight(45);
  auto* inner = new QWidget;
  auto* padded = new QVBoxLayout(inner);
  padded->setContentsMargins(12, 0, 12, 0);
  message_ = new QLabel;
  message_->setObjectName("monitorMessage");
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  message_->setFont(captionFont(font()));
  padded->addWidget(message_);
  padded->addStretch(1);
  messageScroll_->setWidget(inner);
  strip->addWidget(messageScroll_);
  messageStrip_->setVisible(false);
  return messageStrip_;
}

void TimelineMonitor::addShortcuts() {
  // On the window, so they work wherever the focus is inside it; each acts only while its button
  // can be pressed.
  const auto add = [this](const QKeySequence& keys, QPushButton* button) {
    auto* shortcut = new QShortcut(keys, &view_);
    shortcut->setContext(Qt::WindowShortcut);
    // Holding Space down would otherwise flip between play and pause with each key repeat.
    shortcut->setAutoRepeat(false);
    connect(shortcut, &QShortcut::activated, button, [button] {
      if (button->isEnabled() && button->isVisible()) button->click();
    });
  };
  add(QKeySequence(Qt::SHIFT | Qt::Key_Left), previous_);
  add(QKeySequence(Qt::Key_Space), play_);
  add(QKeySequence(Qt::ALT | Qt::Key_Space), playTake_);
  add(QKeySequence(Qt::SHIFT | Qt::Key_Right), next_);
}

// The player needs both video mode and a current version. Video mode without a version falls
// through to the keyframe, so a take that is not rendered yet still has a picture. A still result
// also guarantees that the model has a selected take with a keyframe, which reload relies on.
TimelineMonitor::Content TimelineMonitor::content(const NativeTimelineModel& model) {
  if (model.previewMode() == "video" && model.currentVersion()) return Content::player;
  const auto* current = model.selected();
  if (current && current->keyframe) return Content::still;
  return Content::placeholder;
}

std::string TimelineMonitor::placeholderText(const NativeTimelineModel& model) {
  return model.holding() ? "This take has no video, keyframe or audio yet."
                         : "This take's audio still plays. Add a keyframe to see it here.";
}

// Names what is really on show, not just the mode picked: video mode on take 7 with no version and
// not holding reads "KEYFRAME + AUDIO · NO VIDEO YET  ·  TAKE 7". Without a selected take the
// number is 0.
std::string TimelineMonitor::badge(const NativeTimelineModel& model) {
  const bool video = model.previewMode() == "video";
  const bool version = video && model.currentVersion().has_value();
  std::string text;
  if (version) {
    text = "VIDEO";
  } else {
    text = model.holding() ? "KEYFRAME \u00b7 NO AUDIO" : "KEYFRAME + AUDIO";
    if (video) text += " \u00b7 NO VIDEO YET";
  }
  const auto* current = model.selected();
  text += "  \u00b7  TAKE " + std::to_string(current ? current->take.number : 0);
  return text;
}

// The total is the end of the last span, so it relies on the spans being in time order: spans
// ending at 5 and 12.5 give a length of 12.5. No spans give 0.
std::string TimelineMonitor::clockText(const NativeTimelineModel& model) {
  const auto spans = model.spans();
  const double length = spans.empty() ? 0.0 : spans.back().end;
  return NativeTimelineView::clock(model.position()) + " / " + NativeTimelineView::clock(length);
}

// Runs on each changed signal, so it compares before the costlier updates. showContent must come
// first, because the still's URL and followPausedFrame both depend on shown_.
void TimelineMonitor::reload() {
  const auto& model = model_;
  showContent(content(model));
  // Dereferencing is sound here because content() returns still only for a selected take that has
  // a keyframe.
  if (shown_ == Content::still) still_->setURL(model.selected()->keyframe);
  setTextIfChanged(placeholderText_, QString::fromStdString(placeholderText(model)));
  const QString badgeText = QString::fromStdString(badge(model));
  // The badge is in no layout, so a new text needs a new size and position worked out here.
  if (badge_->text() != badgeText) {
    badge_->setText(badgeText);
    badge_->adjustSize();
    layViewer();
  }

  const int index = model.selectedIndex();
  const int count = static_cast<int>(model.items().size());
  // With three takes, index 0 turns off only Previous and index 2 only Next. With no takes both
  // are off.
  previous_->setEnabled(count > 0 && index != 0);
  next_->setEnabled(index + 1 < count);
  play_->setEnabled(model.mediaReady());
  playTake_->setEnabled(model.mediaReady());
  if (model.playing() != playingShown_ || play_->icon().isNull()) {
    playingShown_ = model.playing();
    play_->setIcon(symbolIcon(playingShown_ ? "pause.fill" : "play.fill"));
  }
  setTextIfChanged(clock_, QString::fromStdString(clockText(model)));

  // findData gives -1 for a value the picker does not list. The picker then keeps its present
  // entry and the model is left alone.
  const int mode = preview_->findData(QString::fromStdString(model.previewMode()));
  if (mode >= 0 && mode != preview_->currentIndex()) preview_->setCurrentIndex(mode);
  const int speed = speed_->findData(static_cast<double>(model.speed()));
  if (speed >= 0 && speed != speed_->currentIndex()) speed_->setCurrentIndex(speed);
  // Rounded, because float arithmetic can land just below a whole step and truncation would then
  // put the slider one step too low.
  const int level = static_cast<int>(std::lround(model.volume() * volumeSteps));
  if (level != volume_->value()) {
    // Without the blocker the slider would send its rounded step back as a new volume: 0.3337
    // becomes step 334, which would overwrite the model's value with 0.334 and record a change
    // nobody made.
    const QSignalBlocker quiet(volume_);
    volume_->setValue(level);
  }

  followPausedFrame();

  const QString message = model.message() ? QString::fromStdString(*model.message()) : QString();
  setTextIfChanged(message_, message);
  messageStrip_->setVisible(!message.isEmpty());
}

void TimelineMonitor::showContent(Content content) {
  // contentSet_ lets the first call through even if the content equals the starting value of
  // shown_. Otherwise the visibility of the three widgets would never be set.
  if (content == shown_ && contentSet_) return;
  shown_ = content;
  contentSet_ = true;
  player_->setVisible(content == Content::player);
  still_->setVisible(content == Content::still);
  placeholder_->setVisible(content == Content::placeholder);
  // Leaving the still drops its picture. reload gives it the current keyframe again when the still
  // comes back.
  if (content != Content::still) still_->setURL(std::nullopt);
  badge_->raise();
  layViewer();
}

// Decides on each reload whether the decoded frame should cover the player. A new request resets
// everything, a real frame or other content hides the cover, and a ready, paused item starts one
// decode for each new file and time.
void TimelineMonitor::followPausedFrame() {
  const auto& model = model_;
  if (model.request() != frameRequest_) {
    // Another item: whatever was decoded belongs to the one before.
    frameRequest_ = model.request();
    frameArrived_ = false;
    decodeKey_.clear();
    pausedFrame_->setImage({});
    pausedFrame_->hide();
  }
  if (shown_ != Content::player || frameArrived_) {
    pausedFrame_->hide();
    return;
  }
  // While playing, the player is about to deliver frames itself. Returning without hiding keeps a
  // cover already shown in place until the first of them arrives.
  if (!model.mediaReady() || model.playing()) return;
  const auto file = model.currentMedia();
  if (!file) return;
  const double at = model.localTime();
  // The time is rounded to milliseconds, so 12.3456 s gives a key ending in "@12346" and reloads
  // within the same millisecond share one decode.
  const std::string key = file->string() + "@" + std::to_string(std::llround(at * 1000));
  if (key == decodeKey_) return;
  // Set before the decode starts, so reloads during it do not start another. A failed decode keeps
  // its key too, and is not tried again until the time, file or request changes.
  decodeKey_ = key;
  decodePausedFrame(*file, at, frameRequest_);
}

// The arguments are taken by value because the coroutine goes on after followPausedFrame has
// returned and its locals are gone.
QCoro::Task<> TimelineMonitor::decodePausedFrame(std::filesystem::path file, double seconds, QUuid request) {
  // The monitor may be destroyed while the decode runs. The guard lives in the coroutine's own
  // frame, so it can be tested afterwards without touching the monitor.
  QPointer<TimelineMonitor> self(this);
  const std::string key = decodeKey_;
  QImage image = co_await QtConcurrent::run(view_.studio().pools().shortCalls, decodeFrame, file, seconds);
  // self is tested first, since the other tests read members. The rest drop a picture that came
  // too late: if the play head moved from 2 s to 5 s meanwhile, the key has changed and the
  // picture for 2 s must not cover the one for 5 s.
  if (!self || frameArrived_ || model_.request() != request || decodeKey_ != key || image.isNull()) co_return;
  if (shown_ != Content::player) co_return;
  pausedFrame_->setImage(std::move(image));
  pausedFrame_->show();
  badge_->raise();
}

// Has to run again whenever the viewer's size, the badge text or the content changes, as nothing
// else places these widgets.
void TimelineMonitor::layViewer() {
  const QRect area = viewer_->rect();
  player_->setGeometry(area);
  pausedFrame_->setGeometry(area);
  still_->setGeometry(area.adjusted(4, 0, -4, 0));
  // The lower bound keeps the height positive while the viewer has no height yet.
  still_->setFixedHeight(std::max(1, area.height()));
  placeholder_->setGeometry(area);
  const QSize size = badge_->sizeHint();
  // Bottom left with a margin of 10: in a viewer 180 high, a badge 30 high starts at 140. In a
  // very short viewer it stops at the top edge instead of leaving the area.
  badge_->setGeometry(10, std::max(0, area.height() - 10 - size.height()), size.width(), size.height());
}

void TimelineMonitor::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor window = palette().color(QPalette::Window);
  // The panel is set off from the window in either theme, slightly darker on a light window and
  // lighter on a dark one.
  const QColor fill = window.lightness() > 128 ? window.darker(106) : window.lighter(130);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 10, 10);
  painter.fillPath(shape, fill);
}

bool TimelineMonitor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == viewer_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) layViewer();
  // The event is passed on rather than consumed, so the viewer still handles its own resize and
  // show.
  return QWidget::eventFilter(watched, event);
}

}  // namespace vb
