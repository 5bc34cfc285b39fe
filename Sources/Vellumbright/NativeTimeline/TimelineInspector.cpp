/*
 * Builds and drives the side pane that shows the take selected in the timeline and lets the user
 * act on it. The constructor makes the widgets and connects signals of the model, the view state,
 * the sheets and the studio with its controllers to refresh(). That method gathers a Shown
 * snapshot, compares it with the previous one and calls update() only when they differ; update()
 * then writes texts, icons, visibility and enabled states. Click handlers don't touch the widgets:
 * they read the model's current take afresh, start work on the model, the studio or the view, and
 * the pane follows with the next signal. Longer work runs in detached coroutines that hold a
 * shared pointer to the model.
 */
#include "Vellumbright/NativeTimeline/TimelineInspector.hpp"

#include <functional>

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QCoro/QCoroTask>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineSheets.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeOperations.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"
#include "Vellumbright/SceneViews/TakeFramingSection.hpp"
#include "Vellumbright/Shared/Divider.hpp"
#include "Vellumbright/Shared/TopAligned.hpp"
#include "Vellumbright/Shared/WrappingRowLayout.hpp"
#include "Vellumbright/StudioModel/AudioBatches.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/RevisionController.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioView/TakeRenderBadge.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"

namespace vb {
namespace {

// The view name sent with the analytics events below. In the constructor the parameter of the same
// name hides it.
constexpr const char* view = NativeTimelineView::viewName;

// The tooltips of the three audio buttons are set once at building and describe the muting or
// removing direction; update() flips only the label and the icon.
constexpr const char* voiceHelp =
    "Leave the take\u2019s recording (narration or performance) out of its video, playback and exports; the "
    "renderer\u2019s music, ambience and effects stay. New renders stay muted until you unmute.";
constexpr const char* videoAudioHelp =
    "Leave the renderer\u2019s own music, ambience and effects out of the take\u2019s video, playback and exports, "
    "keeping the take\u2019s recording. New renders stay that way until you unmute.";
constexpr const char* musicHelp =
    "Keep the renderer\u2019s sound effects and ambience (wings flapping, a pot breaking) in the take\u2019s video, "
    "playback and exports, and remove its music. New renders follow the setting.";
constexpr const char* usePrimaryHelp =
    "Use this choice in the timeline and as the take\u2019s video. Latest always uses the newest render, so a new "
    "render replaces it automatically.";

// The work a button starts runs to its end whatever becomes of the pane or the window: the model
// (and the take operations, its child) stay alive meanwhile, and the studio outlives both.
QCoro::Task<> keepRunning(std::shared_ptr<NativeTimelineModel> model, QCoro::Task<> task) {
  // The parameters live in the coroutine frame, so the shared pointer is released only when the
  // task is done. Callers drop the returned Task, which leaves the coroutine running.
  co_await task;
  (void)model;
}

// Given to the framing section as its reload callback. The pointer is taken by value so that the
// coroutine itself owns a share of the model while load() is awaited.
QCoro::Task<> reloadPage(std::shared_ptr<NativeTimelineModel> model) {
  co_await model->load(std::nullopt, std::nullopt);
}

// The state is taken by value because the badge whose action started this can be deleted while the
// cancel is still awaited. The studio is a plain pointer and has to outlive the coroutine.
QCoro::Task<> cancelThenRefresh(std::shared_ptr<NativeTimelineModel> model, StudioModel* studio,
                                NativeTakeRenderState state) {
  co_await studio->renders().cancelTakeRenders(std::move(state));
  // Runs only after the cancel has completed, so the states are not read while the request is
  // still under way.
  co_await model->refreshRenderStates();
}

// The number which selects the setting: 0 is the voice-over, 1 the video audio, 2 the removal of
// music. It must keep the meaning it has in switchAudio().
QCoro::Task<> setAudioThenReload(std::shared_ptr<NativeTimelineModel> model, StudioModel* studio,
                                 std::vector<std::string> targets, int which, bool value) {
  if (which == 2) {
    co_await studio->audio().setVideoMusicRemoved(std::move(targets), value);
  } else {
    // Exactly one of the two optionals carries the value on this path. With which 1 and value
    // true, voice is empty and video is true, so an explicit false stays distinct from "not
    // given".
    const std::optional<bool> voice = which == 0 ? std::optional<bool>(value) : std::nullopt;
    const std::optional<bool> video = which == 1 ? std::optional<bool>(value) : std::nullopt;
    co_await studio->audio().setTakeAudio(std::move(targets), voice, video);
  }
  // The reload waits for the change, so the page is loaded after the new settings were handed
  // over; its changed signal is what can bring the new labels to the pane.
  co_await model->load(std::nullopt, std::nullopt);
}

// Expects a base font sized in points, since pointSizeF() is -1 for one sized in pixels. The
// weight is replaced, not kept: leaving it out turns a bold base into a normal one. A 10 point
// base with factor 0.85 gives 8.5 points.
QFont scaled(const QFont& base, double factor, QFont::Weight weight = QFont::Normal) {
  QFont font = base;
  font.setPointSizeF(base.pointSizeF() * factor);
  font.setWeight(weight);
  return font;
}

void secondary(QWidget* widget) {
  QPalette palette = widget->palette();
  QColor muted = palette.color(QPalette::WindowText);
  // The alpha is set, not multiplied, so applying this twice to a widget does not fade it further.
  muted.setAlphaF(0.6F);
  // Without a colour group, setColor writes the role for all groups, so a disabled label gets the
  // same muted colour as an active one.
  palette.setColor(QPalette::WindowText, muted);
  widget->setPalette(palette);
}

// Plain text matters because titles, book text and prompts come from the project: a "<b>" in them
// is shown as typed and not taken for markup.
QLabel* plainLabel(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QLabel* selectableLabel(const char* name, QWidget* parent) {
  QLabel* label = plainLabel(name, parent);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

// The factor 1.0 keeps the label's size and changes only its weight. Unlike plainLabel(), a
// heading does not wrap.
QLabel* heading(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setFont(scaled(label->font(), 1.0, QFont::DemiBold));
  return label;
}

// The object name is the same id that the click handlers report to analytics, so changing one of
// those constants changes both.
QPushButton* button(const QString& title, const char* id, QWidget* parent, const QString& help = {}) {
  auto* made = new QPushButton(title, parent);
  made->setObjectName(id);
  // Auto-default buttons can be triggered by Enter when they sit in a dialog; this keeps Enter
  // from pressing one.
  made->setAutoDefault(false);
  // Space must reach the window's play shortcut, never press a focused button.
  made->setFocusPolicy(Qt::TabFocus);
  if (!help.isEmpty()) made->setToolTip(help);
  return made;
}

// Icons can't be compared by content, so the symbol's name is kept in a dynamic property and
// serves as the comparison. On a fresh button the property is unset and reads as an empty string,
// so a first named symbol is applied.
void setSymbol(QAbstractButton* target, const char* symbol) {
  if (target->property("symbol").toString() == symbol) return;
  target->setProperty("symbol", QString(symbol));
  target->setIcon(symbolIcon(symbol));
}

void setText(QAbstractButton* target, const QString& text) {
  if (target->text() != text) target->setText(text);
}

// The std::string is read as UTF-8, which the middle dots and dashes in the composed lines need.
// Unchanged text is left alone, as in the button overload, so a refresh for some other reason
// doesn't touch the label.
void setText(QLabel* target, const std::string& text) {
  const QString value = QString::fromStdString(text);
  if (target->text() != value) target->setText(value);
}

// The thumbnail fills its button and leaves the clicks to it.
TakeThumbnail* thumbnailIn(QPushButton* host, double height, TakeThumbnailDecoder* decoder) {
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  // Starts without a picture; update() supplies the path through setURL().
  auto* thumbnail = new TakeThumbnail(std::nullopt, height, host, decoder);
  thumbnail->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(thumbnail);
  host->setFlat(true);
  // A push button works out its size hint from its text and icon, not from a layout placed inside
  // it, so without a fixed height it would not make room for the thumbnail.
  host->setFixedHeight(static_cast<int>(height));
  host->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return thumbnail;
}

}  // namespace

// Everything the pane shows, as read at one refresh; equal to the last one means nothing to do.
struct TimelineInspector::Shown {
  bool hasTake = false;
  // Held by value, like the other fields, so that the snapshot keeps the old state for comparison
  // after the model has moved on.
  Take take;
  std::optional<std::filesystem::path> keyframe;
  std::optional<std::filesystem::path> endKeyframe;
  std::vector<NativeTimelineVersion> versions;
  // update() passes the model's own item to sourceLine() and versionOptions() and does not read
  // this field or status. They are here so that a change in either makes two snapshots differ and
  // the texts are rebuilt.
  std::optional<std::string> primaryID;
  std::string status;
  std::optional<NativeFrameMode> framingMode;
  // Empty when the model has no render state for the take's id; the badge is then removed and the
  // source line shows the status instead.
  std::optional<NativeTakeRenderState> renderState;
  std::string renditionID;
  std::optional<NativeTimelineVersion> currentVersion;
  int selectedIndex = 0;
  // The takes an audio button would change. update() uses only their number, for the label; a
  // click works the list out again from the selection at that moment.
  std::vector<std::string> targets;
  bool busy = false;
  bool working = false;
  bool connected = false;
  bool revising = false;
  bool audioBatch = false;
  std::optional<std::string> livePrompt;
  bool canEdit = false;
  bool canRevise = false;
  bool canEditKeyframe = false;
  bool canPreview = false;
  // Compares every member, so a new field joins the check by itself. The reverse matters more:
  // anything update() depends on that is not reflected in a field here can change without the pane
  // being redrawn.
  bool operator==(const Shown&) const = default;
};

// ---- Rules

std::string TimelineInspector::sourceLine(const NativeTimelineTake& item, bool hasRenderState) {
  std::string line = "Source " + NativeTimelineView::clock(item.take.start) + "\u2013" +
                     NativeTimelineView::clock(item.take.end);
  // The status is added only when there is no render state, because the badge below the line then
  // shows the progress and the two would compete.
  if (!hasRenderState) line += " \u00b7 " + item.status;
  return line;
}

// The first entry follows the newest render and has the value "latest"; the others carry version
// ids. With three versions and the second one pinned, the labels are "Latest · Version 3",
// "Version 1", "Version 2 · Primary" and "Version 3". The number in the first label is the count,
// so it names the last element of versions.
std::vector<TimelineInspector::VersionOption> TimelineInspector::versionOptions(const NativeTimelineTake& item) {
  std::vector<VersionOption> options;
  const bool latest = item.followsLatest();
  const auto primary = item.primary();
  const std::string count = std::to_string(item.versions.size());
  options.push_back({"Latest \u00b7 Version " + count + (latest ? " \u00b7 Primary" : ""), "latest"});
  for (std::size_t i = 0; i < item.versions.size(); ++i) {
    const auto& version = item.versions[i];
    // While the take follows the latest render, only the first entry is marked, even if primary()
    // yields a version; otherwise two entries would read as primary.
    const bool chosen = !latest && primary && primary->id == version.id;
    options.push_back({"Version " + std::to_string(i + 1) + (chosen ? " \u00b7 Primary" : ""), version.id});
  }
  return options;
}

// Tells whether pressing the button would change anything. Following the latest render and pinning
// a version count as different choices even when both mean the same video: with "latest" in use,
// picking the newest version by id still enables the button, and so does picking "latest" while a
// version is pinned.
bool TimelineInspector::usePrimaryEnabled(const NativeTimelineTake& item, const std::string& renditionID,
                                          const std::optional<NativeTimelineVersion>& currentVersion, bool busy,
                                          bool connected) {
  if (item.take.isLocked()) return false;
  if (busy) return false;
  if (!connected) return false;
  const bool latest = item.followsLatest();
  if (renditionID == "latest" && latest) return false;
  if (renditionID != "latest" && !latest) {
    const auto primary = item.primary();
    using ID = std::optional<std::string>;
    // Compared as optionals so that a missing version needs no special case: if both are missing
    // they are equal and the button stays off, if only one is missing they differ.
    const ID current = currentVersion ? ID(currentVersion->id) : std::nullopt;
    const ID used = primary ? ID(primary->id) : std::nullopt;
    if (current == used) return false;
  }
  return true;
}

std::vector<std::string> TimelineInspector::audioTargets(const std::string& takeID,
                                                         const std::set<std::string>& selection) {
  // The selection counts only if it holds the current take. For take "b" and selection {a, b, c}
  // the result is a, b, c in the set's sorted order; for selection {a, c}, or an empty one, it is
  // just "b".
  if (selection.count(takeID)) return {selection.begin(), selection.end()};
  return {takeID};
}

// Includes its own leading space so it can be appended to a label as it is: 1 gives an empty
// string, 3 gives " (3 takes)".
std::string TimelineInspector::countSuffix(std::size_t count) {
  return count >= 2 ? " (" + std::to_string(count) + " takes)" : std::string();
}

// ---- The pane

TimelineInspector::TimelineInspector(NativeTimelineView& view, QWidget* parent, TakeThumbnailDecoder* decoder)
    : QWidget(parent), view_(view), model_(view.model()), decoder_(decoder) {
  setObjectName("timelineInspectorPane");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // The empty state and the content share one column, and update() shows one of them at a time.
  // The stretch after them takes up the remaining height.
  empty_ = buildEmptyState();
  root->addWidget(empty_);
  content_ = buildContent();
  root->addWidget(content_);
  root->addStretch(1);

  // Several of these signals may fire for one change. That is harmless, because refresh() drops a
  // snapshot equal to the last one. With this as the context object, the connections end with the
  // pane.
  connect(&model_, &NativeTimelineModel::changed, this, &TimelineInspector::refresh);
  connect(&view_.state(), &TimelineViewState::changed, this, &TimelineInspector::refresh);
  StudioModel& studio = view_.studio();
  connect(&studio, &StudioModel::changed, this, &TimelineInspector::refresh);
  connect(&studio.session(), &SessionController::changed, this, &TimelineInspector::refresh);
  connect(&studio.audio(), &AudioBatches::changed, this, &TimelineInspector::refresh);
  connect(&studio.audio(), &AudioBatches::audioBatchChanged, this, &TimelineInspector::refresh);
  connect(&studio.revisions(), &RevisionController::revisionChanged, this, &TimelineInspector::refresh);
  connect(&view_.sheets(), &TimelineSheets::availabilityChanged, this, &TimelineInspector::refresh);
  // Must come after both pages are built, since update() writes to their widgets. It fills the
  // pane even though it is not visible yet, because shown_ is still null.
  refresh();
}

// Defaulted here, where Shown is a complete type, so that the owning pointer shown_ can delete it.
TimelineInspector::~TimelineInspector() = default;

QWidget* TimelineInspector::buildEmptyState() {
  auto* state = new QWidget;
  state->setObjectName("timelineInspectorEmptyState");
  auto* column = new QVBoxLayout(state);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* symbol = new QLabel(state);
  symbol->setObjectName("timelineInspectorEmptySymbol");
  symbol->setProperty("symbol", QString("film.stack"));
  symbol->setPixmap(symbolIcon("film.stack").pixmap(32, 32));
  symbol->setAlignment(Qt::AlignHCenter);
  column->addWidget(symbol);
  auto* title = new QLabel("Select a take", state);
  title->setObjectName("timelineInspectorEmptyTitle");
  title->setTextFormat(Qt::PlainText);
  title->setAlignment(Qt::AlignHCenter);
  title->setFont(scaled(title->font(), 1.25, QFont::DemiBold));
  column->addWidget(title);
  // Held 32 points below the pane's top, whatever the pane's height.
  QWidget* pane = topAligned(state, 32, this);
  pane->setObjectName("timelineInspectorEmpty");
  return pane;
}

QWidget* TimelineInspector::buildContent() {
  auto* content = new QWidget(this);
  content->setObjectName("timelineInspectorContent");
  column_ = new QVBoxLayout(content);
  column_->setContentsMargins(14, 14, 14, 14);
  column_->setSpacing(14);
  column_->setAlignment(Qt::AlignTop);

  // The order of the addWidget() calls is the order on screen. The build methods parent their
  // widgets to the pane; adding them to this column moves them under content, so hiding content_
  // hides them too.
  column_->addWidget(buildHeader());
  title_ = plainLabel("timelineInspectorTitle", content);
  title_->setFont(scaled(title_->font(), 1.35, QFont::DemiBold));
  column_->addWidget(title_);

  // Keeps the section's place in the column. It stays empty until update() first has a take to
  // give to the section.
  framingSlot_ = new QWidget(content);
  framingSlot_->setObjectName("timelineInspectorFraming");
  // The section's own rows may be wider than the pane; they never widen it.
  framingSlot_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* framingLayout = new QVBoxLayout(framingSlot_);
  framingLayout->setContentsMargins(0, 0, 0, 0);
  column_->addWidget(framingSlot_);

  source_ = plainLabel("timelineInspectorSource", content);
  source_->setFont(scaled(source_->font(), 0.85));
  secondary(source_);
  column_->addWidget(source_);

  // Keeps the badge's place in the same way; updateBadge() creates and deletes the badge inside it
  // as the render state comes and goes.
  badgeSlot_ = new QWidget(content);
  badgeSlot_->setObjectName("timelineInspectorRenderBadge");
  auto* badgeLayout = new QVBoxLayout(badgeSlot_);
  badgeLayout->setContentsMargins(0, 0, 0, 0);
  column_->addWidget(badgeSlot_);

  column_->addWidget(buildKeyframes());
  column_->addWidget(buildReviewBanner());
  column_->addWidget(buildAudioRows());
  column_->addWidget(buildActionRow());
  column_->addWidget(buildVersions());
  usePrimary_ = button("Use as Primary", usePrimaryID, content, usePrimaryHelp);
  connect(usePrimary_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("use_as_primary", view, usePrimaryID, "button");
    keepRunning(view_.sharedModel(), view_.operations().setPrimary());
  });
  column_->addWidget(usePrimary_, 0, Qt::AlignLeft);
  column_->addWidget(buildPlaybackRow());
  column_->addWidget(horizontalDivider("timelineInspectorDivider"));
  column_->addWidget(buildTexts());
  return content;
}

QWidget* TimelineInspector::buildHeader() {
  auto* header = new QWidget(this);
  header->setObjectName("timelineInspectorHeader");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  number_ = plainLabel("timelineInspectorNumber", header);
  number_->setWordWrap(false);
  number_->setFont(scaled(number_->font(), 0.85, QFont::DemiBold));
  // The number is drawn in the palette's highlight colour, so it takes the accent of the
  // platform's theme.
  QPalette accent = number_->palette();
  accent.setColor(QPalette::WindowText, accent.color(QPalette::Highlight));
  number_->setPalette(accent);
  row->addWidget(number_);
  row->addStretch(1);
  lock_ = new QToolButton(header);
  lock_->setObjectName(lockID);
  lock_->setAutoRaise(true);
  lock_->setFocusPolicy(Qt::TabFocus);
  row->addWidget(lock_);
  // The handler changes neither icon nor tooltip; update() sets them when the lock state of the
  // take has really changed.
  connect(lock_, &QToolButton::clicked, this, [this] {
    VellumbrightAnalytics::record("toggle_take_lock", view, lockID, "button");
    keepRunning(view_.sharedModel(), view_.operations().toggleLock());
  });
  return header;
}

QWidget* TimelineInspector::buildKeyframes() {
  auto* frames = new QWidget(this);
  frames->setObjectName("timelineInspectorKeyframes");
  auto* column = new QVBoxLayout(frames);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);

  keyframe_ = button({}, keyframeID, frames, "Enlarge the active keyframe");
  keyframeThumbnail_ = thumbnailIn(keyframe_, 150, decoder_);
  column->addWidget(keyframe_);
  connect(keyframe_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("view_take_keyframe", view, keyframeID, "button");
    // Reads the take at the time of the click, not from the last snapshot. The event is recorded
    // before the checks, so a click with nothing to enlarge is still counted.
    const auto* current = model_.selected();
    if (!current || !current->keyframe) return;
    // A new id for each click makes two requests for the same picture different values.
    view_.state().setImagePreview(KeyframePreview{QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(),
                                                  *current->keyframe, current->take.title, current->take.id});
  });

  closing_ = button({}, closingKeyframeID, frames, "Enlarge the closing keyframe");
  closingThumbnail_ = thumbnailIn(closing_, 90, decoder_);
  auto* tag = new QLabel("CLOSING FRAME", closing_);
  tag->setObjectName("timelineInspectorClosingTag");
  tag->setTextFormat(Qt::PlainText);
  tag->setAttribute(Qt::WA_TransparentForMouseEvents);
  tag->setStyleSheet(
      "QLabel { color: white; background-color: rgba(0, 0, 0, 153); border-radius: 3px; padding: 4px; "
      "font-size: 9pt; font-weight: bold; }");
  // The tag is in no layout, so nothing else would size or place it. It is sized to its text,
  // moved to the corner and raised above the thumbnail, and it lets mouse clicks through to the
  // button.
  tag->adjustSize();
  tag->move(4, 4);
  tag->raise();
  column->addWidget(closing_);
  connect(closing_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("view_take_keyframe", view, closingKeyframeID, "button");
    const auto* current = model_.selected();
    if (!current || !current->endKeyframe) return;
    view_.state().setImagePreview(KeyframePreview{QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(),
                                                  *current->endKeyframe, current->take.title + " \u00b7 closing frame",
                                                  current->take.id});
  });
  return frames;
}

QWidget* TimelineInspector::buildReviewBanner() {
  reviewBanner_ = new QFrame(this);
  reviewBanner_->setObjectName("timelineReviewBanner");
  // The selector names the frame's object name, so the fill and the rounding don't reach the
  // labels and the button inside. Renaming the object without this string would lose the
  // background.
  reviewBanner_->setStyleSheet(
      "#timelineReviewBanner { background-color: rgba(255, 255, 0, 31); border-radius: 8px; }");
  auto* row = new QHBoxLayout(reviewBanner_);
  row->setContentsMargins(10, 10, 10, 10);
  auto* symbol = new QLabel(reviewBanner_);
  symbol->setProperty("symbol", QString("sparkles"));
  symbol->setPixmap(symbolIcon("sparkles").pixmap(14, 14));
  row->addWidget(symbol);
  auto* label = new QLabel("New render to review", reviewBanner_);
  label->setObjectName("timelineReviewBannerText");
  label->setTextFormat(Qt::PlainText);
  label->setFont(scaled(label->font(), 0.85));
  row->addWidget(label);
  row->addStretch(1);
  markReviewed_ = button("Mark Reviewed", markReviewedID, reviewBanner_);
  markReviewed_->setFont(scaled(markReviewed_->font(), 0.85));
  row->addWidget(markReviewed_);
  connect(markReviewed_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("mark_reviewed", view, markReviewedID, "button");
    const auto* current = model_.selected();
    if (!current) return;
    // Only the current take is passed, even when several are selected; the audio buttons, in
    // contrast, can work on the whole selection.
    keepRunning(view_.sharedModel(), view_.operations().review({current->take.id}));
  });
  return reviewBanner_;
}

QWidget* TimelineInspector::buildAudioRows() {
  auto* rows = new QWidget(this);
  rows->setObjectName("timelineInspectorAudio");
  auto* column = new QVBoxLayout(rows);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  // The rows wrap rather than widen the pane: the labels grow with the number of takes.
  auto* audioLine = new QWidget(rows);
  auto* audioRow = new WrappingRowLayout(audioLine, 8);
  // The audio buttons are made without text or icon, because both depend on the take's settings
  // and are written by update().
  voiceOver_ = button({}, voiceOverID, audioLine, voiceHelp);
  videoAudio_ = button({}, videoAudioID, audioLine, videoAudioHelp);
  audioRow->addWidget(voiceOver_);
  audioRow->addWidget(videoAudio_);
  column->addWidget(audioLine);
  music_ = button({}, musicID, rows, musicHelp);
  column->addWidget(music_, 0, Qt::AlignLeft);
  const QFont small = scaled(rows->font(), 0.85);
  for (QPushButton* made : {voiceOver_, videoAudio_, music_}) made->setFont(small);
  connect(voiceOver_, &QPushButton::clicked, this, [this] { switchAudio(0); });
  connect(videoAudio_, &QPushButton::clicked, this, [this] { switchAudio(1); });
  connect(music_, &QPushButton::clicked, this, [this] { switchAudio(2); });
  return rows;
}

void TimelineInspector::switchAudio(int which) {
  // Indexed by which, so the order has to match the numbers given in buildAudioRows() and the
  // cases in setAudioThenReload().
  static constexpr const char* ids[] = {voiceOverID, videoAudioID, musicID};
  VellumbrightAnalytics::record("toggle_voice_option", view, ids[which], "button");
  const auto* current = model_.selected();
  if (!current) return;
  const Take& take = current->take;
  // The current take's setting flips, and the flipped value goes to every target.
  const bool value = which == 0   ? !take.isVoiceMuted()
                     : which == 1 ? !take.isVideoAudioMuted()
                                  : !take.isVideoMusicRemoved();
  // If the current take is muted and two other selected ones are not, value is false and all three
  // end up unmuted, instead of each being flipped. No keepRunning() is needed, as this coroutine
  // holds the model itself.
  setAudioThenReload(view_.sharedModel(), &view_.studio(), audioTargets(take.id, model_.selection()), which, value);
}

QWidget* TimelineInspector::buildActionRow() {
  actionRow_ = new QWidget(this);
  actionRow_->setObjectName("timelineInspectorActions");
  auto* row = new WrappingRowLayout(actionRow_, 6);
  const QFont small = scaled(actionRow_->font(), 0.85);

  reviseScript_ = new QToolButton(actionRow_);
  reviseScript_->setObjectName("timelineInspectorReviseScript");
  reviseScript_->setText("Revise Script");
  reviseScript_->setFont(small);
  // With instant popup a click anywhere on the button opens the menu; the button has no action of
  // its own.
  reviseScript_->setPopupMode(QToolButton::InstantPopup);
  reviseScript_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  reviseScript_->setFocusPolicy(Qt::TabFocus);
  auto* menu = new QMenu(reviseScript_);
  menu->setObjectName("timelineInspectorReviseMenu");
  editScript_ = menu->addAction("Edit Script Directly\u2026");
  editScript_->setObjectName(editScriptID);
  revise_ = menu->addAction("Revise with a Model\u2026");
  revise_->setObjectName(reviseID);
  reviseScript_->setMenu(menu);
  row->addWidget(reviseScript_);

  editTake_ = button("Edit Take\u2026", editTakeID, actionRow_,
                     "Edit the title, text, description, linked characters and objects, and the live render prompt");
  keyframeEditor_ = button("Keyframe", keyframeEditorID, actionRow_);
  renderNow_ = button("Render Now", renderNowID, actionRow_);
  for (QPushButton* made : {editTake_, keyframeEditor_, renderNow_}) {
    made->setFont(small);
    row->addWidget(made);
  }

  // Each focuses the studio on the take first, then opens its sheet through the window.
  const auto act = [this](const char* event, const char* id, std::function<void(const Take&)> then) {
    // event and id are kept as bare pointers for as long as the connection lasts, so they must be
    // string literals or constants with static lifetime.
    return [this, event, id, then = std::move(then)] {
      VellumbrightAnalytics::record(event, view, id, "button");
      const auto* current = model_.selected();
      if (!current) return;
      // Copied before focusStudio(), which pauses the model and changes the studio's selection;
      // the pointer into the model may not survive what those calls set off.
      const Take take = current->take;
      focusStudio(take);
      then(take);
    };
  };
  connect(editScript_, &QAction::triggered, this,
          act("open_revise_script_dialog", editScriptID, [this](const Take& take) { view_.state().setEditing(take); }));
  connect(revise_, &QAction::triggered, this, act("open_revise_script_dialog", reviseID, [this](const Take& take) {
            view_.state().setRevision(
                ScriptRevisionRequest{QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), {take.id}});
          }));
  connect(editTake_, &QPushButton::clicked, this,
          act("open_edit_take_dialog", editTakeID, [this](const Take& take) { view_.state().setEditing(take); }));
  connect(keyframeEditor_, &QPushButton::clicked, this,
          act("open_render_keyframe_dialog", keyframeEditorID,
              [this](const Take& take) { view_.state().setKeyframe(take); }));
  // The one button in this row that opens no sheet here: it hands the single take to the view's
  // render().
  connect(renderNow_, &QPushButton::clicked, this,
          act("render_now", renderNowID, [this](const Take& take) { view_.render({take.id}, false); }));
  return actionRow_;
}

QWidget* TimelineInspector::buildVersions() {
  versionRow_ = new QWidget(this);
  versionRow_->setObjectName("timelineInspectorVersions");
  auto* row = new QHBoxLayout(versionRow_);
  row->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel("Rendered version", versionRow_);
  label->setTextFormat(Qt::PlainText);
  row->addWidget(label);
  version_ = new QComboBox(versionRow_);
  version_->setObjectName(versionID);
  version_->setAccessibleName("Rendered version");
  version_->setFocusPolicy(Qt::TabFocus);
  row->addWidget(version_, 1);
  // Only the user's choice acts: the index the pane sets from the model re-activates nothing.
  connect(version_, &QComboBox::activated, this, [this](int index) {
    // Each item's data is either "latest" or a version id, as filled in from versionOptions(). An
    // index without data yields an empty string and is ignored.
    const std::string value = version_->itemData(index).toString().toStdString();
    if (value.empty()) return;
    // The choice is stored before the current index is activated again, so that the activation
    // runs with the new rendition in place.
    model_.setRenditionID(value);
    model_.activate(model_.selectedIndex(), 0, false, true);
    VellumbrightAnalytics::changed("change_rendered_version", view, versionID, "picker", std::nullopt);
  });
  return versionRow_;
}

QWidget* TimelineInspector::buildPlaybackRow() {
  auto* playback = new QWidget(this);
  playback->setObjectName("timelineInspectorPlayback");
  auto* row = new WrappingRowLayout(playback, 6);
  retry_ = button("Retry Playback", retryID, playback);
  download_ = button("Download\u2026", downloadID, playback);
  replace_ = button("Replace\u2026", replaceID, playback);
  const QFont small = scaled(playback->font(), 0.85);
  for (QPushButton* made : {retry_, download_, replace_}) {
    made->setFont(small);
    row->addWidget(made);
  }
  connect(retry_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("retry_playback", view, retryID, "button");
    // The same call as after a change of version, but with the rendition left as it is.
    model_.activate(model_.selectedIndex(), 0, false, true);
  });
  connect(download_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_download_dialog", view, downloadID, "button");
    // The version is looked up at the click. update() disables the button when there is none, and
    // this check covers a change since then.
    const auto version = model_.currentVersion();
    if (!version) return;
    keepRunning(view_.sharedModel(), view_.operations().download(version->file));
  });
  connect(replace_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_replace_dialog", view, replaceID, "button");
    const auto* current = model_.selected();
    if (!current) return;
    // A copy for the same reason as in the action row: focusStudio() runs before the id is used.
    const Take take = current->take;
    focusStudio(take);
    view_.studio().keyframes().replaceVideo(take.id);
  });
  return playback;
}

QWidget* TimelineInspector::buildTexts() {
  auto* texts = new QWidget(this);
  texts->setObjectName("timelineInspectorTexts");
  auto* column = new QVBoxLayout(texts);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  column->addWidget(heading("Book Text", "timelineInspectorBookHeading", texts));
  bookText_ = selectableLabel("timelineInspectorBookText", texts);
  column->addWidget(bookText_);
  // This heading and the one for the prompt are members because update() hides them together with
  // their text; the one for the book text stays visible even if the text is empty.
  visualHeading_ = heading("Visual Direction", "timelineInspectorVisualHeading", texts);
  column->addWidget(visualHeading_);
  visual_ = selectableLabel("timelineInspectorVisual", texts);
  secondary(visual_);
  column->addWidget(visual_);
  promptHeading_ = heading("Render Prompt", "timelineInspectorPromptHeading", texts);
  column->addWidget(promptHeading_);
  prompt_ = selectableLabel("timelineInspectorPrompt", texts);
  secondary(prompt_);
  column->addWidget(prompt_);
  return texts;
}

void TimelineInspector::focusStudio(const Take& take) {
  // Playback is paused before the studio switches to the take.
  model_.pause();
  // The copy, the id, then the focus: a view reacting to the id already finds the copy.
  view_.studio().selectTake(take);
}

void TimelineInspector::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt has already marked the widget visible when the show event arrives, so refresh() passes its
  // visibility check. However many changes came while hidden, they cost one refresh here.
  if (dirty_) refresh();
}

void TimelineInspector::refresh() {
  // A closed model shows nothing new; the window is going and its sheets may be gone already.
  if (model_.closed()) return;
  // Hidden, it catches up when shown; a tick costs nothing meanwhile.
  if (!isVisible() && shown_) {
    dirty_ = true;
    return;
  }
  dirty_ = false;
  auto next = std::make_unique<Shown>();
  StudioModel& studio = view_.studio();
  const TimelineSheets& sheets = view_.sheets();
  // Without a selected take these fields keep their defaults, so nothing of the previous take
  // lingers in the snapshot.
  if (const auto* current = model_.selected()) {
    next->hasTake = true;
    next->take = current->take;
    next->keyframe = current->keyframe;
    next->endKeyframe = current->endKeyframe;
    next->versions = current->versions;
    next->primaryID = current->primaryID;
    next->status = current->status;
    if (current->framing) next->framingMode = current->framing->mode;
    const auto& states = model_.renderStates();
    // Looked up with find(), so a take without a render state leaves the field empty.
    if (const auto found = states.find(current->take.id); found != states.end()) next->renderState = found->second;
    next->renditionID = model_.renditionID();
    next->currentVersion = model_.currentVersion();
    next->selectedIndex = model_.selectedIndex();
    next->targets = audioTargets(current->take.id, model_.selection());
    next->livePrompt = view_.state().livePrompt();
  }
  next->busy = model_.busy();
  next->working = studio.working();
  next->connected = studio.isConnected();
  next->revising = studio.revisions().running();
  next->audioBatch = studio.audio().backgroundAudioJob().has_value();
  next->canEdit = sheets.available(TimelineSheet::editing);
  next->canRevise = sheets.available(TimelineSheet::revision);
  next->canEditKeyframe = sheets.available(TimelineSheet::keyframe);
  next->canPreview = sheets.available(TimelineSheet::imagePreview);
  if (shown_ && *shown_ == *next) return;
  shown_ = std::move(next);
  update(*shown_);
}

void TimelineInspector::update(const Shown& shown) {
  // Counts the passes that got beyond the comparison in refresh(), not the signals received.
  ++updates_;
  empty_->setVisible(!shown.hasTake);
  content_->setVisible(shown.hasTake);
  if (!shown.hasTake) return;
  // Some helpers need the model's full item and not just the copied fields. refresh() has just
  // read the snapshot from the same item, so the two agree.
  const auto* current = model_.selected();
  if (!current) return;
  const Take& take = shown.take;
  const bool locked = take.isLocked();

  // Number, lock and title.
  setText(number_, "TAKE " + std::to_string(take.number));
  setSymbol(lock_, locked ? "lock.fill" : "lock.open");
  const QString lockHelp = locked ? "Unlock this take" : "Lock this take";
  if (lock_->toolTip() != lockHelp) {
    lock_->setToolTip(lockHelp);
    lock_->setAccessibleName(lockHelp);
  }
  // Unlike the other editing controls this one does not depend on the lock, or a locked take could
  // never be unlocked here.
  lock_->setEnabled(!shown.busy && !shown.working);
  setText(title_, take.title);

  // The framing section, made once and given each new take.
  if (!framing_) {
    // The callback holds a share of the model, not the pane, so a reload it starts does not depend
    // on the pane still existing.
    framing_ = new TakeFramingSection(view_.studio(), take, [model = view_.sharedModel()] { return reloadPage(model); },
                                      framingSlot_);
    framingSlot_->layout()->addWidget(framing_);
  } else if (!(framedTake_ == take)) {
    framing_->setTake(take);
  }
  // Remembered separately from the snapshot: when only something like busy has changed, the take
  // compares equal and the section is not given it again.
  framedTake_ = take;

  // The source line, and the render badge while the take has a render state.
  setText(source_, sourceLine(*current, shown.renderState.has_value()));
  updateBadge(shown);

  // The keyframes; the closing one only for a take framed with opening and closing frames.
  keyframeThumbnail_->setURL(shown.keyframe);
  keyframe_->setEnabled(shown.keyframe.has_value() && shown.canPreview);
  // An empty framingMode compares unequal to firstLast, so a take without framing shows no closing
  // frame.
  const bool firstLast = shown.framingMode == NativeFrameMode::firstLast;
  closing_->setVisible(firstLast);
  if (firstLast) closingThumbnail_->setURL(shown.endKeyframe);
  closing_->setEnabled(shown.endKeyframe.has_value() && shown.canPreview);

  // The review banner.
  bool unreviewed = false;
  // One unreviewed version is enough to show the banner; a take without versions never shows it.
  for (const auto& version : shown.versions) unreviewed = unreviewed || !version.reviewed;
  reviewBanner_->setVisible(unreviewed);
  markReviewed_->setEnabled(!shown.busy && shown.connected);

  // The audio options, on the current take or the whole selection holding it.
  const std::string suffix = countSuffix(shown.targets.size());
  const bool audioOff = locked || shown.busy || !shown.connected || shown.audioBatch;
  // Label and icon name what a click will do, not the present state. A muted take in a selection
  // of three reads "Unmute Voice-Over (3 takes)".
  setText(voiceOver_, QString::fromStdString((take.isVoiceMuted() ? "Unmute Voice-Over" : "Mute Voice-Over") + suffix));
  setSymbol(voiceOver_, take.isVoiceMuted() ? "speaker.wave.2" : "speaker.slash");
  voiceOver_->setEnabled(!audioOff);
  setText(videoAudio_,
          QString::fromStdString((take.isVideoAudioMuted() ? "Unmute Video Audio" : "Mute Video Audio") + suffix));
  setSymbol(videoAudio_, take.isVideoAudioMuted() ? "film" : "film.stack");
  videoAudio_->setEnabled(!audioOff);
  const bool musicRemoved = take.isVideoMusicRemoved();
  setText(music_, QString::fromStdString(
                      (musicRemoved ? "Restore Video Audio Music" : "Remove Music, Keep Sound Effects") + suffix));
  setSymbol(music_, musicRemoved ? "music.note" : "music.note.slash");
  // With the video audio muted, the renderer's music and effects are both left out already, so
  // choosing between them would have no effect.
  music_->setEnabled(!audioOff && !take.isVideoAudioMuted());

  // The action row; its sheets open only once they are part of the window.
  actionRow_->setEnabled(!locked && !shown.working && !shown.busy && shown.connected);
  editScript_->setEnabled(shown.canEdit);
  revise_->setEnabled(!shown.revising && shown.canRevise);
  editTake_->setEnabled(shown.canEdit);
  keyframeEditor_->setEnabled(shown.canEditKeyframe);

  // The version picker and "Use as Primary", only for a take with versions.
  const bool hasVersions = !shown.versions.empty();
  versionRow_->setVisible(hasVersions);
  usePrimary_->setVisible(hasVersions);
  if (hasVersions) {
    const auto options = versionOptions(*current);
    // The list is rebuilt only if a label or value differs, so other changes leave the existing
    // items in place. A different count sets same to false first, which keeps the loop from
    // indexing past the end of options.
    bool same = version_->count() == static_cast<int>(options.size());
    for (int i = 0; same && i < version_->count(); ++i) {
      same = version_->itemText(i).toStdString() == options[static_cast<std::size_t>(i)].label &&
             version_->itemData(i).toString().toStdString() == options[static_cast<std::size_t>(i)].value;
    }
    // Clearing, filling and setting the index would each emit change signals; they are blocked
    // until the end of this block.
    const QSignalBlocker quiet(version_);
    if (!same) {
      version_->clear();
      for (const auto& option : options) {
        version_->addItem(QString::fromStdString(option.label), QString::fromStdString(option.value));
      }
    }
    // Index 0 is Latest, so version 2 is found at index 2. An id that is not in the list gives -1,
    // which leaves the box with no current item.
    const int chosen = version_->findData(QString::fromStdString(shown.renditionID));
    if (chosen != version_->currentIndex()) version_->setCurrentIndex(chosen);
    usePrimary_->setEnabled(
        usePrimaryEnabled(*current, shown.renditionID, shown.currentVersion, shown.busy, shown.connected));
  }

  // Playback.
  download_->setEnabled(shown.currentVersion.has_value());
  replace_->setEnabled(!locked && !shown.working && !shown.busy);

  // The texts; an empty live prompt wins over the take's video prompt.
  setText(bookText_, take.text);
  const bool hasVisual = take.visual && !take.visual->empty();
  visualHeading_->setVisible(hasVisual);
  visual_->setVisible(hasVisual);
  // Cleared as well as hidden, so the label never keeps the text of a previous take.
  setText(visual_, hasVisual ? *take.visual : std::string());
  const std::optional<std::string> prompt = shown.livePrompt ? shown.livePrompt : take.videoPrompt;
  // A live prompt of "" over a video prompt of "x" therefore hides the heading and the text.
  const bool hasPrompt = prompt && !prompt->empty();
  promptHeading_->setVisible(hasPrompt);
  prompt_->setVisible(hasPrompt);
  setText(prompt_, hasPrompt ? *prompt : std::string());
}

void TimelineInspector::updateBadge(const Shown& shown) {
  badgeSlot_->setVisible(shown.renderState.has_value());
  if (!shown.renderState) {
    // Gone with the state, so its countdown stops too.
    delete badge_;
    // Must be reset, since the test for a missing badge below decides between creating one and
    // updating it.
    badge_ = nullptr;
    return;
  }
  // Without a connection there is nothing to cancel with.
  std::function<void()> cancel;
  if (shown.connected) {
    // The state is captured by value, so the action cancels the renders described when it was
    // made. That is why it is replaced together with the badge's state.
    cancel = [model = view_.sharedModel(), studio = &view_.studio(), state = *shown.renderState] {
      cancelThenRefresh(model, studio, state);
    };
  }
  if (!badge_) {
    badge_ = new TakeRenderBadge(*shown.renderState, std::move(cancel), view_.studio().sharedTimers(), nullptr,
                                 badgeSlot_);
    badgeSlot_->layout()->addWidget(badge_);
  } else if (!(badge_->state() == *shown.renderState) || badgeCancels_ != shown.connected) {
    badge_->setState(*shown.renderState, std::move(cancel));
  }
  // Remembers whether the badge now holds a cancel action, for the comparison in the next pass.
  badgeCancels_ = shown.connected;
}

}  // namespace vb
