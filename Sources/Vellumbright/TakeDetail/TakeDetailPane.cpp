/*
 * Shows the details of whatever the studio has in focus: a take, a character, an object, or a
 * placeholder. Studio signals go to `schedule()`, which merges them into one `refresh()`; that
 * rebuilds the widgets only when the identity of the focus changes and otherwise updates the
 * take's widgets in place through `applyTake()`. `details_` exists only while a take is shown, so
 * handlers test it before use. The keyframe is decoded through a cancellable request and fitted
 * again on width changes, while a coroutine keeps refreshing the video row until the take's
 * widgets are replaced.
 */
#include "Vellumbright/TakeDetail/TakeDetailPane.hpp"

#include <algorithm>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/SceneViews/TakeFramingSection.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/TakeDetail/TakeMediaRows.hpp"
#include "Vellumbright/TakeDetail/WrappingRow.hpp"

namespace vb {
namespace {

// This limit goes to the decoder, while the height below bounds the picture on screen. Fitting to
// a new width can therefore start from the decoded image without another read.
constexpr int keyframeMaximumPixels = 900;
constexpr int keyframeMaximumHeight = 180;

QString text(const std::string& value) { return QString::fromStdString(value); }

// Takes the palette's own disabled text colour, so the dimmer text suits the palette in use while
// the label itself stays enabled and selectable.
void secondary(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::Disabled, QPalette::WindowText));
  label->setPalette(palette);
}

// Take text is shown for reading and copying, never as markup.
QLabel* plainLabel(const char* name) {
  // Created without a parent; the widget whose layout it is added to becomes its owner.
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QHBoxLayout* row(QWidget* holder, int spacing) {
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QPushButton* actionButton(const char* id, const QString& title, const QString& help = {}) {
  auto* button = new QPushButton(title);
  button->setObjectName(id);
  if (!help.isEmpty()) button->setToolTip(help);
  return button;
}

// Seconds with a full stop whatever the user's locale: QString::number ignores it.
QString takeTiming(double start, double end) {
  // A take from 1.5 to 12.25 reads "1.50 – 12.25 s".
  return QString::number(start, 'f', 2) + " \u2013 " + QString::number(end, 'f', 2) + " s";
}

}  // namespace

// The take details' parts that change while the same take stays on screen.
struct TakeDetailPane::Details {
  // The copy the details show now. The buttons act on it, and `applyTake()` compares it with the
  // studio's take to find changes.
  Take take;
  QLabel* title = nullptr;
  QLabel* role = nullptr;
  QLabel* mode = nullptr;
  QLabel* timing = nullptr;
  TakeFramingSection* framing = nullptr;
  TakeAudioRow* audio = nullptr;
  QLabel* audioError = nullptr;
  TakeVideoRow* video = nullptr;
  QPushButton* keyframes = nullptr;
  QPushButton* edit = nullptr;
  QWidget* renderFrom = nullptr;
  QPushButton* storyboard = nullptr;
  QPushButton* stage = nullptr;
  QPushButton* play3D = nullptr;
  QPushButton* render3D = nullptr;
  QPushButton* openInStage = nullptr;
  QWidget* progress = nullptr;
  QLabel* progressText = nullptr;
  QLabel* bookText = nullptr;
  QLabel* visual = nullptr;
  QLabel* prompt = nullptr;
  QLabel* keyframe = nullptr;
};

TakeDetailPane::TakeDetailPane(StudioModel& studio, MainWindowState& state, QWidget* parent)
    : QScrollArea(parent), studio_(studio), state_(state) {
  setObjectName("takeDetail");
  setWidgetResizable(true);
  setMinimumWidth(250);
  setMaximumWidth(450);
  // The column wraps its rows to its width instead of scrolling sideways.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget;
  column_ = new QVBoxLayout(inner);
  column_->setContentsMargins(20, 20, 20, 20);
  column_->setSpacing(20);
  // The stretch stays last and takes up the spare height; each inspector is inserted at index 0,
  // above it.
  column_->addStretch(1);
  setWidget(inner);

  // These signals can come in bursts, so they are all sent to `schedule()` rather than straight to
  // `refresh()`.
  connect(&studio_, &StudioModel::changed, this, &TakeDetailPane::schedule);
  connect(&studio_, &StudioModel::takesChanged, this, &TakeDetailPane::schedule);
  connect(&studio_, &StudioModel::mediaChanged, this, &TakeDetailPane::schedule);
  connect(&studio_, &StudioModel::stageSetsChanged, this, &TakeDetailPane::schedule);
  connect(&studio_, &StudioModel::detailFocusChanged, this, &TakeDetailPane::schedule);
  connect(&studio_.keyframes(), &KeyframeController::keyframeJobsChanged, this, &TakeDetailPane::schedule);
  connect(&studio_.media(), &TakeMedia::takeAudioChanged, this, &TakeDetailPane::schedule);
  // Called directly so the pane has its content at once, without waiting for the event loop.
  refresh();
}

// The polling loop and the decode can both outlast the pane, so each is told to stop here.
TakeDetailPane::~TakeDetailPane() {
  stopPolling();
  if (keyframeRequest_) keyframeRequest_->cancelled = true;
}

// Three signals raised before control returns to the event loop lead to one refresh, because the
// second and third find `scheduled_` set. The flag is cleared before `refresh()` runs, so a signal
// raised during the refresh queues another pass and isn't lost.
void TakeDetailPane::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    scheduled_ = false;
    refresh();
  });
}

// A character or object focus counts only with a chapter selected; otherwise the selected take
// decides, and an empty string asks for the placeholder. The prefix keeps equal names apart:
// "character:Raven" and "object:Raven" are different identities, so moving between them rebuilds
// the inspector.
QString TakeDetailPane::wantedIdentity() const {
  const auto& focus = studio_.detailFocus();
  if (studio_.selectedChapterID()) {
    if (focus.kind == StudioModel::DetailFocus::Kind::character) return text("character:" + focus.name);
    if (focus.kind == StudioModel::DetailFocus::Kind::object) return text("object:" + focus.name);
  }
  if (const auto take = studio_.selectedTake()) return text("take:" + take->id);
  return {};
}

void TakeDetailPane::refresh() {
  const QString wanted = wantedIdentity();
  // The null test matters on the first call: with nothing selected, the wanted identity and
  // `identity_` are both empty and compare equal, yet a placeholder still has to be built.
  if (!inspector_ || wanted != identity_) {
    stopPolling();
    // `details_` holds bare pointers into the inspector's widgets, so it goes before they do. A
    // click handler that still runs in between finds it null and does nothing.
    details_.reset();
    if (inspector_) {
      column_->removeWidget(inspector_);
      inspector_->deleteLater();
    }
    identity_ = wanted;
    if (wanted.startsWith("take:")) {
      // The dereference relies on `wantedIdentity()`, which returns a "take:" identity only when
      // the studio has a selected take.
      inspector_ = buildTake(*studio_.selectedTake());
    } else if (wanted.isEmpty()) {
      inspector_ = buildPlaceholder();
    } else {
      inspector_ = buildCastInspector(wanted);
    }
    column_->insertWidget(0, inspector_);
  }
  // A take just built passes through here as well: `buildTake()` only lays out the widgets, and
  // their values come from `applyTake()`.
  if (details_) {
    if (const auto take = studio_.selectedTake()) applyTake(*take);
  }
}

QWidget* TakeDetailPane::buildPlaceholder() {
  auto* placeholder = new QWidget;
  placeholder->setObjectName("detailPlaceholderRow");
  auto* layout = row(placeholder, 6);
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon("sidebar.right").pixmap(16, 16));
  auto* label = new QLabel("Select a take, character or object");
  label->setObjectName("detailPlaceholder");
  label->setWordWrap(true);
  secondary(label);
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(label, 1);
  return placeholder;
}

QWidget* TakeDetailPane::buildCastInspector(const QString& identity) {
  // The character and object inspector goes here once it is built; a fresh, empty area per
  // identity until then.
  auto* inspector = new QWidget;
  inspector->setObjectName("castInspector");
  inspector->setProperty("identity", identity);
  return inspector;
}

// Builds the widgets for one take and starts its polling loop. `details_` only points at the
// widgets; the returned widget owns them through its layouts. The previous loop must already be
// stopped, which `refresh()` does before calling this.
QWidget* TakeDetailPane::buildTake(const Take& take) {
  details_ = std::make_unique<Details>();
  Details& d = *details_;
  d.take = take;
  auto* details = new QWidget;
  details->setObjectName("takeDetails");
  auto* stack = new QVBoxLayout(details);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(20);

  d.title = plainLabel("takeDetailTitle");
  QFont titleFont = d.title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  titleFont.setWeight(QFont::DemiBold);
  d.title->setFont(titleFont);
  stack->addWidget(d.title);

  // Appends a heading with a value label under it and returns only the label, to be filled later.
  // The order of the calls is the order on screen.
  auto detail = [stack](const QString& label, const char* name) {
    auto* block = new QWidget;
    auto* lines = new QVBoxLayout(block);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(8);
    auto* heading = new QLabel(label);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    auto* value = plainLabel(name);
    secondary(value);
    lines->addWidget(heading);
    lines->addWidget(value);
    stack->addWidget(block);
    return value;
  };
  d.role = detail("Character", "takeDetailCharacter");
  d.mode = detail("Mode", "takeDetailMode");
  d.timing = detail("Timing", "takeDetailTiming");

  d.framing = new TakeFramingSection(studio_, take);
  stack->addWidget(d.framing);
  stack->addWidget(divider());

  d.audio = new TakeAudioRow(studio_);
  stack->addWidget(d.audio);
  d.audioError = plainLabel("takeAudioError");
  QFont caption = d.audioError->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  d.audioError->setFont(caption);
  secondary(d.audioError);
  stack->addWidget(d.audioError);
  d.video = new TakeVideoRow(studio_, state_);
  stack->addWidget(d.video);
  // The links summary and the video-audio control go here once they are built.
  stack->addWidget(divider());

  auto* editing = new QWidget;
  auto* editRow = new WrappingRow(editing, 10);
  d.keyframes = actionButton(keyframesID, "Keyframes…",
                             "Choose, upload, lock or generate this take’s opening keyframe, and its closing keyframe "
                             "with first and last frames.");
  d.edit = actionButton(editTakeID, "Edit Take…");
  editRow->addWidget(d.keyframes);
  editRow->addWidget(d.edit);
  stack->addWidget(editing);

  d.renderFrom = new QWidget;
  d.renderFrom->setObjectName(renderFromID);
  const QString basisHelp =
      "Storyboard is the original way: keyframe, sheets and audio. 3D Scene renders from the take’s Vellumbright "
      "Stage scene: its 3D video plus the linked characters and objects.";
  d.renderFrom->setToolTip(basisHelp);
  auto* basisRow = row(d.renderFrom, 0);
  auto* basisTitle = new QLabel("Render from");
  basisRow->addWidget(basisTitle);
  basisRow->addSpacing(8);
  d.storyboard = actionButton("renderFromStoryboard", "Storyboard", basisHelp);
  d.stage = actionButton("renderFromStage", "3D Scene", basisHelp);
  // Checkable buttons without a group: Qt flips the clicked one by itself and leaves the other
  // alone, so `chooseBasis()` has to set both again.
  for (auto* segment : {d.storyboard, d.stage}) {
    segment->setCheckable(true);
    basisRow->addWidget(segment);
  }
  basisRow->addStretch(1);
  stack->addWidget(d.renderFrom);

  auto* threeD = new QWidget;
  threeD->setObjectName("takeDetail3DRow");
  auto* threeDRow = new WrappingRow(threeD, 10);
  d.play3D = actionButton(play3DID, "Play 3D Video", "Play the take’s 3D video with its audio, beside its active keyframe");
  d.render3D = actionButton(render3DID, "Render from 3D Scene…",
                            "Render this take from its 3D scene: the 3D video, the character and object sheets, and "
                            "the keyframe. No audio is sent; server charges apply.");
  d.openInStage = actionButton(openInStageID, "Open in Vellumbright Stage",
                               "See this take as a simple 3D scene, block it, and send it back to render from.");
  threeDRow->addWidget(d.play3D);
  threeDRow->addWidget(d.render3D);
  threeDRow->addWidget(d.openInStage);
  stack->addWidget(threeD);

  d.progress = new QWidget;
  d.progress->setObjectName("takeKeyframeProgress");
  auto* progressRow = row(d.progress, 8);
  auto* spinner = new QProgressBar;
  // An empty range makes the bar a busy indicator, since a keyframe job supplies a status text
  // here and no percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(40, 8);
  d.progressText = plainLabel("takeKeyframeStatus");
  d.progressText->setFont(caption);
  secondary(d.progressText);
  progressRow->addWidget(spinner);
  progressRow->addWidget(d.progressText, 1);
  stack->addWidget(d.progress);

  d.bookText = detail("Book text", "takeDetailText");
  d.visual = detail("Visual direction", "takeDetailVisual");
  d.prompt = detail("Render prompt", "takeDetailPrompt");

  d.keyframe = new QLabel;
  d.keyframe->setObjectName("takeKeyframeImage");
  d.keyframe->setAlignment(Qt::AlignCenter);
  stack->addWidget(d.keyframe);

  // Every action uses the copy of the take the details show now.
  connect(d.keyframes, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_render_keyframe_dialog", "studio_view", keyframesID, "button");
    if (details_) state_.setKeyframeTake(details_->take);
  });
  connect(d.edit, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_edit_take_dialog", "studio_view", editTakeID, "button");
    if (details_) state_.setEditingTake(details_->take);
  });
  connect(d.storyboard, &QPushButton::clicked, this, [this] { chooseBasis(false); });
  connect(d.stage, &QPushButton::clicked, this, [this] { chooseBasis(true); });
  connect(d.play3D, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("toggle_take_video_playback", "studio_view", play3DID, "button");
    if (details_) studio_.stage().playStageVideo(details_->take.id);
  });
  connect(d.render3D, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_render_video_dialog", "studio_view", render3DID, "button");
    if (details_) studio_.renders().reviewRender({details_->take.id}, true);
  });
  connect(d.openInStage, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_in_vellumbright_stage", "studio_view", openInStageID, "button");
    if (details_) studio_.stage().openInStage(details_->take.id);
  });

  // Each build gets its own control, so cancelling an earlier take's loop can't stop this one. The
  // loop keeps its own share of it.
  poll_ = std::make_shared<TaskControl>();
  pollVideo(poll_);
  return details;
}

// Brings the widgets in line with the take and the studio. It must be called only while `details_`
// is set. Most values are written on every pass, because the connection, locks, jobs and scenes
// can change while the take itself stays equal.
void TakeDetailPane::applyTake(const Take& take) {
  Details& d = *details_;
  // The framing section gets the take only when it differs, so an unrelated studio signal doesn't
  // hand it the same take again. After a build the two are equal, as the section was constructed
  // with that take.
  if (!(d.take == take)) {
    d.take = take;
    d.framing->setTake(take);
  }
  const bool connected = studio_.isConnected();
  // A take without a lock value counts as unlocked.
  const bool locked = take.renderLocked.value_or(false);
  const bool scene = studio_.stageTakeIDs().count(take.id) > 0;
  // A missing value and an empty one both read "Not set".
  auto value = [](const std::optional<std::string>& shown) {
    return shown && !shown->empty() ? text(*shown) : QString("Not set");
  };

  d.title->setText(text(take.title));
  d.role->setText(value(take.role));
  d.mode->setText(value(take.mode));
  d.timing->setText(takeTiming(take.start, take.end));

  d.audio->refresh();
  const auto& audioError = studio_.media().takeAudioError();
  d.audioError->setVisible(audioError.has_value());
  d.audioError->setText(audioError ? text(*audioError) : QString());
  d.video->refresh();

  d.keyframes->setEnabled(connected);
  // Editing needs no connection, unlike the keyframes button; it waits for running work and is
  // closed to a locked take.
  d.edit->setEnabled(!studio_.working() && !locked);

  // The basis choice appears only for a take with a stage scene. The play and render buttons below
  // follow the same rule, while the open button stays and only changes its label.
  d.renderFrom->setVisible(scene);
  d.renderFrom->setEnabled(connected && !locked);
  const bool fromStage = studio_.stageBasisIDs().count(take.id) > 0;
  d.storyboard->setChecked(!fromStage);
  d.stage->setChecked(fromStage);

  d.play3D->setVisible(scene);
  d.render3D->setVisible(scene);
  d.render3D->setEnabled(connected && !locked);
  d.openInStage->setText(scene ? "Open in Stage" : "Open in Vellumbright Stage");

  // Kept in a local so that `find` and `end` refer to the same map.
  const auto jobs = studio_.keyframes().keyframeJobs();
  const auto job = jobs.find(take.id);
  d.progress->setVisible(job != jobs.end());
  d.progressText->setText(job != jobs.end() ? text(job->second) : QString());

  d.bookText->setText(value(take.text));
  d.visual->setText(value(take.visual));
  d.prompt->setText(value(take.videoPrompt));

  followKeyframe();
}

// Switches the take between storyboard and stage. With the storyboard as basis, a click on "3D
// Scene" has already checked that button; the lines below uncheck it again, then the change is
// requested, and `applyTake()` checks it once the studio lists the take in `stageBasisIDs()`.
void TakeDetailPane::chooseBasis(bool stage) {
  if (!details_) return;
  const std::string id = details_->take.id;
  const bool fromStage = studio_.stageBasisIDs().count(id) > 0;
  // The segment shows the model's basis, never the click: it moves once the change took effect.
  details_->storyboard->setChecked(!fromStage);
  details_->stage->setChecked(fromStage);
  // A click on the basis already in use ends here, with its check mark restored and nothing
  // recorded or requested.
  if (stage == fromStage) return;
  VellumbrightAnalytics::record("change_render_reference_option", "studio_view", renderFromID, "picker",
                                std::string(stage ? "true" : "false"));
  if (stage) {
    studio_.stage().setStageBasis({id}, true);
  } else {
    studio_.stage().switchToStoryboard({id});
  }
}

// Runs on every `applyTake()`, but decodes only when the studio's keyframe file changes. For the
// same file the image already held is shown again, which also fills the new label after a rebuild.
void TakeDetailPane::followKeyframe() {
  const auto& file = studio_.keyframeURL();
  if (file == keyframeFile_) {
    showKeyframe();
    return;
  }
  // The file is noted and the old image dropped before the request, so the earlier keyframe never
  // stands beside the new take's text, and the callback has the current file to compare with.
  keyframeFile_ = file;
  keyframeImage_.reset();
  if (keyframeRequest_) keyframeRequest_->cancelled = true;
  keyframeRequest_.reset();
  showKeyframe();
  if (!file) return;
  keyframeRequest_ = TakeThumbnailDecoder::shared().image(
      *file, keyframeMaximumPixels, this, [this, asked = *file](std::optional<QImage> image) {
        // If file A was asked for and the keyframe moved on to file B, a late result for A stops
        // here and can't replace B's image or clear B's request.
        if (keyframeFile_ != asked) return;
        keyframeRequest_.reset();
        keyframeImage_ = std::move(image);
        showKeyframe();
      });
}

void TakeDetailPane::showKeyframe() {
  if (!details_) return;
  QLabel* label = details_->keyframe;
  // No file, a decode still running and a failed decode look alike: the label is emptied and takes
  // no room.
  if (!keyframeImage_ || keyframeImage_->isNull()) {
    label->clear();
    label->setVisible(false);
    return;
  }
  // The 40 is the column's left and right margins of 20 each. The lower bound keeps the width
  // positive in a very narrow viewport.
  const int width = std::max(1, viewport()->width() - 40);
  // In a viewport 390 wide the box is 350x180, so a 900x600 image becomes 270x180. It is scaled
  // from the decoded image each time, never from the last pixmap, so repeated resizing doesn't
  // blur it further.
  const QSize fitted = keyframeImage_->size().scaled(QSize(width, keyframeMaximumHeight), Qt::KeepAspectRatio);
  label->setPixmap(QPixmap::fromImage(keyframeImage_->scaled(fitted, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  label->setVisible(true);
}

void TakeDetailPane::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  // The fit depends on the viewport's width and a fixed height, so a change of height alone needs
  // no new scaling.
  if (event->oldSize().width() != event->size().width()) showKeyframe();
}

// Refreshes the video row at intervals, independently of the studio's signals. The control is
// taken by value and the timers are held in a local, so after the pane is gone the loop can wake
// and end without reaching through it.
QCoro::Task<> TakeDetailPane::pollVideo(std::shared_ptr<TaskControl> control) {
  QPointer<TakeDetailPane> self(this);
  auto timers = studio_.sharedTimers();
  for (;;) {
    if (!co_await timers->sleep(0.25, control)) co_return;
    // Both checks come before `details_` is read: the pane may have been destroyed, or the loop
    // cancelled, during the sleep.
    if (!self || control->isCancelled()) co_return;
    if (details_) details_->video->refresh();
  }
}

// Cancels before dropping the pane's share; the loop still holds its own and sees the cancellation
// there. Calling this with no loop running does nothing.
void TakeDetailPane::stopPolling() {
  if (poll_) poll_->cancel();
  poll_.reset();
}

}  // namespace vb
