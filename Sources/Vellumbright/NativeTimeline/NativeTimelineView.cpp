/*
 * Builds the timeline window around one model: a header, a splitter holding the monitor and the
 * inspector, and a slot for the track below. The model's `changed()` leads to `reload()`, which
 * redraws the header and asks for the live prompt again when its key differs. The studio's signal
 * leads to `studioChanged()`, which compares the studio with the values last seen and then
 * refreshes renders, reloads the page, recounts voices or closes the window. Page loads and render
 * refreshes hold the model and may outlast the window. Answers meant for the window are matched
 * against a generation counter, which `shutDown()` moves on.
 */
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"

#include <functional>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/TimelineKeyframeEditor.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeAudioEditor.hpp"
#include "Vellumbright/NativeTimeline/TimelineMonitor.hpp"
#include "Vellumbright/NativeTimeline/TimelineSheets.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"
#include "Vellumbright/Overlays/StudioOverlays.hpp"
#include "Vellumbright/RenderViews/RenderReviewSheet.hpp"
#include "Vellumbright/Shared/Divider.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/TakeEditor/TakeEditor.hpp"
#include "VellumbrightCore/Cast/TakeDetails.hpp"
#include "VellumbrightCore/Voices/VoiceChanges.hpp"

namespace vb {
namespace {

// Each id is both the button's object name and the id recorded with its click, so a change here
// reaches both.
constexpr const char* refreshID = "c_6f014560c7fd55dc";
constexpr const char* doneID = "c_4eeccfbba3b480dd";

// Runs a page load to its end whatever becomes of the window; the model stays alive meanwhile.
QCoro::Task<> loadDetached(std::shared_ptr<NativeTimelineModel> model, std::optional<std::int64_t> number) {
  // With neither an offset nor a number the model loads its current page again; a number picks the
  // page that holds that take.
  co_await model->load(std::nullopt, number);
}

// Holds the model by value and touches no part of the view, so it can finish after the window is
// gone. The render states are read before the page's versions.
QCoro::Task<> refreshRendersDetached(std::shared_ptr<NativeTimelineModel> model) {
  co_await model->refreshRenderStates();
  co_await model->refreshRenders();
}

// The window's background at its secondary level: the base colour a step darker (lighter on a
// dark palette), as the panes' rounded fills and the track's band.
QColor secondaryFill(const QPalette& palette) {
  const QColor window = palette.color(QPalette::Window);
  // `darker(106)` divides the colour's value by 1.06, so white (255) drops to about 240;
  // `lighter(130)` multiplies it by 1.3, so a grey of 40 becomes 52. A lightness of exactly 128
  // counts as dark.
  return window.lightness() > 128 ? window.darker(106) : window.lighter(130);
}

// The result goes into a key that is compared while the program runs. `std::hash` promises equal
// results within one run and no more, so it must not be stored. No prompt gives 0.
std::size_t promptHash(const std::optional<std::string>& prompt) {
  if (!prompt) return 0;
  return std::hash<std::string>{}(*prompt);
}

}  // namespace

// Each call draws a new UUID, so two sets made from the same takes still have different ids.
TimelineTakeSet TimelineTakeSet::make(std::vector<std::string> takeIDs) {
  return TimelineTakeSet{QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), std::move(takeIDs)};
}

// The `model` parameter is moved from in the initialiser list, so the body has to read `model_`.
// `initialNumber` is just kept here; the first page load waits for `showEvent()`.
NativeTimelineView::NativeTimelineView(std::shared_ptr<NativeTimelineModel> model, StudioModel& studio,
                                       std::optional<std::int64_t> initialNumber, QWidget* parent)
    : QDialog(parent), model_(std::move(model)), studio_(studio), initialNumber_(initialNumber) {
  setObjectName("timeline");
  setWindowTitle(QString::fromStdString(model_->title()));
  // State and sheets come before the panes, because the monitor is handed the whole view while it
  // is being built.
  state_ = new TimelineViewState(this);
  sheets_ = new TimelineSheets(*this);

  auto* body = new QVBoxLayout(this);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  buildHeader(body);
  body->addWidget(horizontalDivider("timelineHeaderDivider"));
  buildPanes(body);

  connect(model_.get(), &NativeTimelineModel::changed, this, &NativeTimelineView::reload);
  connect(&studio_, &StudioModel::changed, this, &NativeTimelineView::studioChanged);
  connect(sheets_, &TimelineSheets::closed, this, [this] { reloadPage(); });

  bindSheets();
  attachOperations();
  attachInspector();
  attachTrack();
  layOverlays(studio_, this);
  // Fills the labels and button states before the first show. It needs the widgets that
  // `buildHeader()` makes, so it can't move above that call.
  reload();
}

NativeTimelineView::~NativeTimelineView() {
  // Sheets still up go with the window and write nothing back.
  delete sheets_;
  sheets_ = nullptr;
  // Returns at once when `done()` has already run. For a window destroyed without it, the model is
  // closed and `closedTimeline` is emitted here, while the panes still exist.
  shutDown();
  // The panes go while the model they show still lives: the window's own members go before
  // the children its base class deletes.
  qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

TimelineMediaPlayer& NativeTimelineView::player() const { return model_->player(); }

const std::set<std::string>& NativeTimelineView::selection() const { return model_->selection(); }

void NativeTimelineView::buildHeader(QVBoxLayout* body) {
  auto* header = new QWidget;
  header->setObjectName("timelineHeader");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(18, 18, 18, 18);
  row->setSpacing(12);

  auto* symbol = new QLabel;
  symbol->setObjectName("timelineSymbol");
  symbol->setPixmap(symbolIcon("film.stack").pixmap(22, 22));
  row->addWidget(symbol, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout;
  column->setSpacing(3);
  title_ = new QLabel;
  title_->setObjectName("timelineTitle");
  title_->setTextFormat(Qt::PlainText);
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  range_ = new QLabel;
  range_->setObjectName("timelineRange");
  range_->setTextFormat(Qt::PlainText);
  QFont caption = range_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  range_->setFont(caption);
  QPalette secondary = range_->palette();
  QColor muted = secondary.color(QPalette::WindowText);
  muted.setAlphaF(0.6F);
  secondary.setColor(QPalette::WindowText, muted);
  range_->setPalette(secondary);
  column->addWidget(title_);
  column->addWidget(range_);
  row->addLayout(column);
  row->addStretch(1);

  spinner_ = new QProgressBar;
  spinner_->setObjectName("timelineLoading");
  // An empty range turns the bar into a busy indicator with no percentage; `reload()` shows it
  // while the model loads.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(48, 8);
  row->addWidget(spinner_, 0, Qt::AlignVCenter);

  refresh_ = new QPushButton(symbolIcon("arrow.clockwise"), "Refresh");
  refresh_->setObjectName(refreshID);
  refresh_->setToolTip("Refresh take media and render status");
  // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then press
  // Refresh or Done.
  refresh_->setAutoDefault(false);
  row->addWidget(refresh_);
  done_ = new QPushButton("Done");
  done_->setObjectName(doneID);
  done_->setAutoDefault(false);
  row->addWidget(done_);

  connect(refresh_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("refresh", viewName, refreshID, "button");
    reloadPage();
  });
  connect(done_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("done", viewName, doneID, "button");
    // `accept()` ends in the virtual `done()`, so the model is shut down on this path too.
    accept();
  });
  body->addWidget(header);
}

void NativeTimelineView::buildPanes(QVBoxLayout* body) {
  auto* area = new QWidget;
  area->setObjectName("timelineSplitArea");
  auto* areaLayout = new QVBoxLayout(area);
  areaLayout->setContentsMargins(12, 12, 12, 12);
  splitter_ = new QSplitter(Qt::Horizontal);
  splitter_->setObjectName("timelineSplitter");
  splitter_->setChildrenCollapsible(false);

  const QColor fill = secondaryFill(palette());
  monitor_ = new TimelineMonitor(*this);
  monitor_->setMinimumWidth(400);
  splitter_->addWidget(monitor_);

  inspectorScroll_ = new QScrollArea;
  inspectorScroll_->setObjectName("timelineInspector");
  inspectorScroll_->setWidgetResizable(true);
  // A bar that is present all the time keeps the inspector's width steady when its content grows
  // past the visible height.
  inspectorScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  inspectorScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  inspectorScroll_->setMinimumWidth(270);
  inspectorScroll_->setMaximumWidth(430);
  inspectorScroll_->setFrameShape(QFrame::NoFrame);
  inspectorSlot_ = new QWidget;
  inspectorSlot_->setObjectName("timelineInspectorSlot");
  // A plain child widget doesn't paint its palette's Window colour by itself; without this the
  // fill set below would not show.
  inspectorSlot_->setAutoFillBackground(true);
  QPalette inspectorPalette = inspectorSlot_->palette();
  inspectorPalette.setColor(QPalette::Window, fill);
  inspectorSlot_->setPalette(inspectorPalette);
  auto* inspectorLayout = new QVBoxLayout(inspectorSlot_);
  inspectorLayout->setContentsMargins(0, 0, 0, 0);
  inspectorScroll_->setWidget(inspectorSlot_);
  splitter_->addWidget(inspectorScroll_);
  // Extra width goes to the monitor, while the inspector keeps its size, between 270 and 430
  // pixels. The sizes below give the starting proportion and are scaled to the width there is.
  splitter_->setStretchFactor(0, 1);
  splitter_->setStretchFactor(1, 0);
  splitter_->setSizes({1000, 330});
  areaLayout->addWidget(splitter_);
  body->addWidget(area, 1);

  body->addWidget(horizontalDivider("timelineTrackDivider"));
  trackSlot_ = new QWidget;
  trackSlot_->setObjectName("timelineTrackSlot");
  trackSlot_->setAutoFillBackground(true);
  QPalette trackPalette = trackSlot_->palette();
  trackPalette.setColor(QPalette::Window, fill);
  trackSlot_->setPalette(trackPalette);
  auto* trackLayout = new QVBoxLayout(trackSlot_);
  trackLayout->setContentsMargins(12, 12, 12, 12);
  trackLayout->setSpacing(8);
  trackLayout->setAlignment(Qt::AlignHCenter);
  body->addWidget(trackSlot_);
}

// Each sheet's function reads what to open from the view's state when it is called, not when it is
// bound, and returns null when the state holds nothing to open. The dialogs get the view as
// parent.
void NativeTimelineView::bindSheets() {
  // The sheets of this build; a sheet that lands later binds itself here, and until then the
  // controls that would open it stay disabled (`TimelineSheets::available`).
  sheets_->bind(TimelineSheet::renderRequest, [](NativeTimelineView& view) -> QDialog* {
    const auto& request = view.state().renderRequest();
    if (!request || request->takeIDs.empty()) return nullptr;
    return new RenderReviewSheet(view.studio(), request->takeIDs, request->stage, {}, &view);
  });
  // The take editor on the timeline's current take, as the main window opens it.
  sheets_->bind(TimelineSheet::editing, [](NativeTimelineView& view) -> QDialog* {
    const auto& take = view.state().editing();
    if (!take) return nullptr;
    return new TakeEditor(view.studio(), *take, &view);
  });
  // The take editors come in through the factories their views register; without one the sheet
  // is not bound, and what would open it stays disabled.
  if (auto factory = TimelineKeyframeEditor::editorFactory()) {
    sheets_->bind(TimelineSheet::keyframe, [factory](NativeTimelineView& view) -> QDialog* {
      const auto& take = view.state().keyframe();
      if (!take) return nullptr;
      return new TimelineKeyframeEditor(view.studio(), view.sharedModel(), *take, factory, &view);
    });
  }
  if (auto factory = TimelineTakeAudioEditor::editorFactory()) {
    sheets_->bind(TimelineSheet::audioEdit, [factory](NativeTimelineView& view) -> QDialog* {
      const auto& set = view.state().audioEdit();
      if (!set) return nullptr;
      // The editor takes a single id, the set's first: a set of "t7" and "t9" opens "t7". An empty
      // set still opens the editor, with an empty id.
      const std::string takeID = set->takeIDs.empty() ? std::string() : set->takeIDs.front();
      return new TimelineTakeAudioEditor(view.studio(), view.sharedModel(), takeID, factory, &view);
    });
  }
}

void NativeTimelineView::reload() {
  const auto& model = *model_;
  title_->setText(QString::fromStdString(model.title()));
  const std::int64_t count = static_cast<std::int64_t>(model.items().size());
  // Offsets count from 0 and the label from 1: offset 50 with 50 takes of 120 reads "Takes 51–100
  // of 120". An empty page starts at 0 instead of naming a take that isn't there.
  const std::int64_t first = count == 0 ? 0 : model.offset() + 1;
  const std::int64_t last = model.offset() + count;
  range_->setText(QString::fromStdString("Timeline \u00b7 Takes " + std::to_string(first) + "\u2013" +
                                         std::to_string(last) + " of " + std::to_string(model.total())));
  spinner_->setVisible(model.loading());
  refresh_->setEnabled(!model.loading() && !model.busy() && !studio_.working());
  done_->setEnabled(!model.busy());

  if (shown_ && !shutDown_) {
    const std::string key = livePromptKey();
    if (key != lastPromptKey_) {
      // The key is stored before the fetch starts, so a `reload()` set off meanwhile finds it
      // unchanged and starts no second fetch. Raising the generation makes answers still on their
      // way stale.
      lastPromptKey_ = key;
      fetchLivePrompt(++promptGeneration_);
    }
  }
}

// Names what the live prompt is fetched for: take "t7" without a prompt at cast revision 4 gives
// "t7|0|4". The revision is part of it so that a change of cast fetches again for an unchanged
// take.
std::string NativeTimelineView::livePromptKey() const {
  const auto* current = model_->selected();
  const std::string takeID = current ? current->take.id : std::string();
  const std::size_t hash = current ? promptHash(current->take.videoPrompt) : 0;
  return takeID + "|" + std::to_string(hash) + "|" + std::to_string(studio_.castRevision());
}

void NativeTimelineView::studioChanged() {
  if (!shown_ || shutDown_) {
    reload();
    return;
  }
  const bool connected = studio_.isConnected();
  const bool working = studio_.working();
  const std::int64_t queue = studio_.queueRevision();
  const std::int64_t voices = studio_.voiceRevision();
  // The studio's signal doesn't say what changed, so losing the connection and finishing work are
  // found as the step from true to false, and the revisions by any difference.
  const bool lostConnection = lastConnected_ && !connected;
  const bool finishedWork = lastWorking_ && !working;
  const bool queueChanged = queue != lastQueueRevision_;
  const bool voicesChanged = voices != lastVoiceRevision_;
  // The new values are stored before anything acts on them, so a signal arriving during that work
  // doesn't see the same change twice.
  lastConnected_ = connected;
  lastWorking_ = working;
  lastQueueRevision_ = queue;
  lastVoiceRevision_ = voices;
  // Comes before the other reactions and returns, so nothing is loaded or counted for a closed
  // model.
  if (lostConnection) {
    shutDown();
    QDialog::done(QDialog::Rejected);
    return;
  }
  if (queueChanged) refreshRendersDetached(model_);
  if (finishedWork) reloadPage();
  if (voicesChanged) countVoices(++voiceGeneration_);
  reload();
}

void NativeTimelineView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog can be shown again after being hidden; the start-up below runs on the first show
  // alone.
  if (shown_ || shutDown_) return;
  shown_ = true;
  studio_.keyframes().timelineOpen = true;
  // The values at this moment are the baseline for `studioChanged()` and `reload()`. Taken before
  // the load, they let the arriving page count as a change of key, which fetches the prompt of its
  // current take.
  lastConnected_ = studio_.isConnected();
  lastWorking_ = studio_.working();
  lastQueueRevision_ = studio_.queueRevision();
  lastVoiceRevision_ = studio_.voiceRevision();
  lastPromptKey_ = livePromptKey();
  loadDetached(model_, initialNumber_);
  fetchLivePrompt(++promptGeneration_);
  countVoices(++voiceGeneration_);
}

void NativeTimelineView::keyPressEvent(QKeyEvent* event) {
  // Escape is Done's shortcut, and Done is off while a take operation runs.
  if (event->matches(QKeySequence::Cancel) && model_->busy()) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Accepting, rejecting, Escape and the window's close button all come through here. The model is
// closed and `closedTimeline` sent before `QDialog` hides the window and reports its result.
void NativeTimelineView::done(int result) {
  shutDown();
  QDialog::done(result);
}

void NativeTimelineView::shutDown() {
  if (shutDown_) return;
  // Set before the calls below, because closing the model or emitting the signal can lead back
  // into this view, where `reload()` and `studioChanged()` check the flag.
  shutDown_ = true;
  // Tasks still out find their generation stale.
  ++promptGeneration_;
  ++voiceGeneration_;
  model_->close();
  studio_.keyframes().timelineOpen = false;
  emit closedTimeline();
}

void NativeTimelineView::reloadPage() { loadDetached(model_, std::nullopt); }

void NativeTimelineView::render(std::vector<std::string> takeIDs, bool stage) {
  model_->pause();
  // The lambda captures nothing and gets everything as parameters, which the coroutine copies into
  // its own frame. Captures would live in the temporary lambda and be gone once this statement
  // ends, while the coroutine still waits.
  [](QPointer<NativeTimelineView> self, StudioModel* studio, std::vector<std::string> ids,
     bool preferStage) -> QCoro::Task<> {
    auto request = co_await studio->renders().renderReviewRequest(std::move(ids));
    // A request that comes back after the window closed is dropped.
    if (!self || self->shutDown_) co_return;
    if (request) request->stage = preferStage;
    // An empty answer is stored as well; the render sheet's function then returns null.
    self->state_->setRenderRequest(std::move(request));
  }(QPointer<NativeTimelineView>(this), &studio_, std::move(takeIDs), stage);
}

QCoro::Task<> NativeTimelineView::fetchLivePrompt(std::uint64_t generation) {
  QPointer<NativeTimelineView> self(this);
  // Cleared before the wait so that the previous take's prompt doesn't stand beside the new take.
  state_->setLivePrompt(std::nullopt);
  const auto* current = model_->selected();
  if (!current) co_return;
  // Copied because a page load during the wait can replace the items that `current` points into.
  const std::string takeID = current->take.id;
  const auto connected = studio_.connectedEngineIfAny();
  if (!connected) co_return;
  auto reply = co_await awaitEngine(this, studio_.pools().shortCalls, connected->first, &takeEditState,
                                    connected->second, takeID);
  // `self` is tested first, since `promptGeneration_` belongs to a view that may be gone. If fetch
  // 5 starts while fetch 4 waits, the answer to 4 is dropped even when it arrives last.
  if (!self || reply.dropped || generation != promptGeneration_) co_return;
  state_->setLivePrompt(reply.ok() ? std::optional<std::string>(reply.value->livePrompt) : std::nullopt);
}

// Unlike the live prompt, the old count stays up until the new one arrives. Without a connection,
// or when the call fails, the count becomes 0; three changes of which two are "ready" give 2.
QCoro::Task<> NativeTimelineView::countVoices(std::uint64_t generation) {
  QPointer<NativeTimelineView> self(this);
  const auto connected = studio_.connectedEngineIfAny();
  if (!connected) {
    state_->setPendingVoices(0);
    co_return;
  }
  auto reply = co_await awaitEngine(this, studio_.pools().shortCalls, connected->first, &voiceChanges, connected->second);
  if (!self || reply.dropped || generation != voiceGeneration_) co_return;
  int ready = 0;
  if (reply.ok()) {
    for (const auto& change : *reply.value) {
      if (change.status == "ready") ++ready;
    }
  }
  state_->setPendingVoices(ready);
}

}  // namespace vb
