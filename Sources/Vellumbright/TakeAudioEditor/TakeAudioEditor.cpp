/*
 * Runs a dialog that moves a take's start and end within the recording around it, plays the
 * result, saves it and handles a changed voice. The state lives in members, chiefly the loaded
 * window, the cut history, a drag in progress and the last saved cut; methods change that state
 * and then call refresh(), which writes it into the widgets. Loading, saving, playback and voice
 * decisions are coroutines, which check after a wait that the dialog still exists. cleanUp() ends
 * the session once, stopping sound before it deletes the window's audio file.
 */
#include "Vellumbright/TakeAudioEditor/TakeAudioEditor.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeAudioEditor.hpp"
#include "Vellumbright/Shared/Divider.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/AudioBatches.hpp"
#include "Vellumbright/StudioModel/AudioPlayer.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/StudioModel/VoiceController.hpp"
#include "Vellumbright/TakeAudioEditor/TakeAudioEditorControls.hpp"
#include "Vellumbright/TakeAudioEditor/TakeCutRules.hpp"
#include "Vellumbright/TakeAudioEditor/TakeWaveform.hpp"

namespace vb {

namespace {

namespace rules = takeCutRules;
namespace controls = takeAudioControls;

constexpr std::int64_t peakCount = 2000;
// The wait between two looks at the player in runPlayback(). Each look runs a whole refresh(), so
// a smaller value costs more than a smoother playhead.
constexpr double playheadRefresh = 0.015;

QString text(const std::string& value) { return QString::fromStdString(value); }
// A string_view need not end in a zero byte, so its length is passed along with the pointer.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

void record(const std::string& event, std::string_view control) {
  VellumbrightAnalytics::record(event, std::string(controls::view), std::string(control), "button");
}

QPushButton* makeButton(const QString& label, std::string_view id, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setObjectName(text(id));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Return would then press
  // whichever has the focus.
  button->setAutoDefault(false);
  return button;
}

QLabel* makeLabel(const QString& value, const char* name, QWidget* parent, bool secondary = false) {
  auto* label = new QLabel(value, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  // Names, messages and titles are shown as typed; without this Qt would guess, and text that
  // looks like markup would be rendered as such.
  label->setTextFormat(Qt::PlainText);
  if (secondary) label->setStyleSheet("color: palette(placeholder-text);");
  return label;
}

// Fixes the number of peaks, so that load() can hand awaitEngine a function that takes nothing but
// the engine and two ids.
NativeTakeAudioWindow readWindow(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  return takeAudioWindow(engine, chapterID, takeID, peakCount);
}

// Takes the error_code form because cleanUp() reaches this from the destructor, where an exception
// would end the program. A file that is already gone, or an empty path, is no problem.
void removeQuietly(const std::filesystem::path& file) {
  if (file.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// Worded for the middle of a sentence, such as "a voice for the narrator in Cast". The header uses
// its own "Narrator" for the same empty role.
std::string speakerOf(const NativeTakeAudioWindow& window) {
  return window.role.empty() ? std::string("the narrator") : window.role;
}

}  // namespace

// Plain pointers to widgets that their Qt parents own. The constructor fills in the footer's,
// buildContent() the others, so until a window is loaded the rest are null and refresh() must keep
// away from them.
struct TakeAudioEditor::Widgets {
  QLabel* notice = nullptr;
  QLabel* words = nullptr;
  QWidget* changes = nullptr;
  QLabel* leftOut = nullptr;
  QLabel* takenIn = nullptr;
  QLabel* help = nullptr;
  QPushButton* playTake = nullptr;
  QPushButton* surroundings = nullptr;
  QPushButton* stop = nullptr;
  QPushButton* snapBoth = nullptr;
  QLabel* length = nullptr;
  QLabel* was = nullptr;
  struct Edge {
    QLabel* time = nullptr;
    QLabel* note = nullptr;
    QWidget* nudges = nullptr;
    std::vector<QPushButton*> nudge;
    QPushButton* snap = nullptr;
    QPushButton* hearInside = nullptr;
    QPushButton* hearOutside = nullptr;
  };
  // Index 0 is the start and index 1 the end; buildEdgeBox() and refresh() both count on this.
  Edge edges[2];
  // The voice box.
  QLabel* voiceHint = nullptr;
  QLabel* voiceAbout = nullptr;
  QWidget* voiceRow = nullptr;
  QPushButton* voiceButton = nullptr;
  QProgressBar* voiceSpinner = nullptr;
  QLabel* voiceProgress = nullptr;
  QWidget* review = nullptr;
  QPushButton* playNewVoice = nullptr;
  QPushButton* keepNewVoice = nullptr;
  QPushButton* discardNewVoice = nullptr;
  QLabel* timing = nullptr;
  // The footer.
  QPushButton* undo = nullptr;
  QPushButton* redo = nullptr;
  QPushButton* restore = nullptr;
  QProgressBar* savingSpinner = nullptr;
  QLabel* status = nullptr;
  QLabel* locked = nullptr;
  QPushButton* close = nullptr;
  QPushButton* saveCut = nullptr;
};

void TakeAudioEditor::install() {
  TimelineTakeAudioEditor::setEditorFactory(
      [](StudioModel& studio, const std::string& takeID, const KeyframeTakeNavigation& navigation) {
        auto* editor = new TakeAudioEditor(studio, takeID, navigation);
        // The pane's callback can outlive the editor it was made for. The guarded pointer turns a
        // late call into nothing instead of a use of a deleted widget.
        const QPointer<TakeAudioEditor> guarded(editor);
        return TimelineTakeEditorPane{editor, [guarded](const KeyframeTakeNavigation& told) {
                                        if (guarded) guarded->setNavigation(told);
                                      }};
      });
}

// Builds the header, the two waiting pages and the footer at once, but leaves the editor page to
// buildContent(), which needs a loaded window. The footer has to exist before the first refresh(),
// which writes to its widgets whether or not a window is there.
TakeAudioEditor::TakeAudioEditor(StudioModel& studio, std::string takeID,
                                 std::optional<KeyframeTakeNavigation> navigation,
                                 std::optional<NativeTakeAudioWindow> loaded, QWidget* parent)
    : QDialog(parent),
      studio_(studio),
      takeID_(std::move(takeID)),
      navigation_(std::move(navigation)),
      widgets_(std::make_unique<Widgets>()) {
  setObjectName("take_audio_editor");
  setWindowTitle("Edit Take Audio");
  setMinimumSize(980, 520);
  resize(1160, 720);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // ---- Header
  auto* header = new QWidget(this);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(20, 18, 20, 12);
  headerRow->setSpacing(12);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  title_ = makeLabel("Edit Take Audio", "take_audio_title", header);
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  role_ = makeLabel("", "take_audio_role", header, true);
  titles->addWidget(title_);
  titles->addWidget(role_);
  headerRow->addLayout(titles);
  headerRow->addStretch(1);
  navigationRow_ = new QWidget(header);
  auto* navigationLayout = new QHBoxLayout(navigationRow_);
  navigationLayout->setContentsMargins(0, 0, 0, 0);
  navigationLayout->setSpacing(6);
  previous_ = makeButton("Previous Take", controls::id("Previous Take"), navigationRow_);
  previous_->setIcon(QIcon::fromTheme("go-previous"));
  previous_->setShortcut(QKeySequence("Ctrl+["));
  previous_->setToolTip("Previous take (Ctrl+[)");
  position_ = makeLabel("", "take_audio_position", navigationRow_, true);
  position_->setWordWrap(false);
  next_ = makeButton("Next Take", controls::id("Next Take"), navigationRow_);
  next_->setIcon(QIcon::fromTheme("go-next"));
  next_->setShortcut(QKeySequence("Ctrl+]"));
  next_->setToolTip("Next take (Ctrl+])");
  navigationLayout->addWidget(previous_);
  navigationLayout->addWidget(position_);
  navigationLayout->addWidget(next_);
  headerRow->addWidget(navigationRow_);
  column->addWidget(header);
  column->addWidget(horizontalDivider());
  connect(previous_, &QPushButton::clicked, this, [this] {
    record("play_previous_take", controls::id("Previous Take"));
    // Leaving with an unsaved cut goes through a question; otherwise the move happens at once. The
    // Next button follows the same path with +1.
    if (unsaved()) {
      askBeforeMoving(-1);
    } else {
      go(-1);
    }
  });
  connect(next_, &QPushButton::clicked, this, [this] {
    record("play_next_take", controls::id("Next Take"));
    if (unsaved()) {
      askBeforeMoving(+1);
    } else {
      go(+1);
    }
  });

  // ---- Content: reading, failed, or the editor
  pages_ = new QStackedWidget(this);
  auto* reading = new QWidget(pages_);
  auto* readingColumn = new QVBoxLayout(reading);
  readingColumn->addStretch(1);
  auto* spinner = new QProgressBar(reading);
  spinner->setRange(0, 0);
  spinner->setMaximumWidth(160);
  readingColumn->addWidget(spinner, 0, Qt::AlignHCenter);
  auto* readingText = makeLabel("Reading the recording around this take…", "take_audio_reading", reading);
  readingText->setAlignment(Qt::AlignHCenter);
  readingColumn->addWidget(readingText);
  readingColumn->addStretch(1);
  pages_->addWidget(reading);
  auto* failed = new QWidget(pages_);
  auto* failedColumn = new QVBoxLayout(failed);
  failedColumn->addStretch(1);
  auto* failedTitle = makeLabel("Can’t open this take’s audio", "take_audio_load_title", failed);
  failedTitle->setAlignment(Qt::AlignHCenter);
  QFont failedFont = failedTitle->font();
  failedFont.setWeight(QFont::DemiBold);
  failedTitle->setFont(failedFont);
  loadErrorText_ = makeLabel("", "take_audio_load_error", failed, true);
  loadErrorText_->setAlignment(Qt::AlignHCenter);
  loadErrorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  failedColumn->addWidget(failedTitle);
  failedColumn->addWidget(loadErrorText_);
  failedColumn->addStretch(1);
  pages_->addWidget(failed);
  column->addWidget(pages_, 1);
  column->addWidget(horizontalDivider());

  // ---- Footer
  auto& w = *widgets_;
  auto* footer = new QWidget(this);
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(20, 12, 20, 12);
  footerRow->setSpacing(10);
  w.undo = makeButton("Undo", controls::undo, footer);
  w.undo->setShortcut(QKeySequence("Ctrl+Z"));
  w.redo = makeButton("Redo", controls::redo, footer);
  w.redo->setShortcut(QKeySequence("Ctrl+Shift+Z"));
  w.restore = makeButton("Restore Original Cut", controls::restore, footer);
  w.restore->setToolTip("Go back to where script generation cut this take");
  w.savingSpinner = new QProgressBar(footer);
  w.savingSpinner->setObjectName("take_audio_saving");
  w.savingSpinner->setRange(0, 0);
  w.savingSpinner->setMaximumWidth(60);
  w.status = makeLabel("", "take_audio_status", footer);
  w.status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  w.locked = makeLabel("This take is locked. Unlock it to edit its audio.", "take_audio_locked", footer, true);
  w.close = makeButton("Close", controls::close, footer);
  w.saveCut = makeButton("Save Cut", controls::saveCut, footer);
  w.saveCut->setShortcut(QKeySequence("Ctrl+S"));
  makeProminent(w.saveCut);
  footerRow->addWidget(w.undo);
  footerRow->addWidget(w.redo);
  footerRow->addWidget(w.restore);
  footerRow->addWidget(w.savingSpinner);
  footerRow->addWidget(w.status, 4);
  footerRow->addWidget(w.locked);
  footerRow->addStretch(1);
  footerRow->addWidget(w.close);
  footerRow->addWidget(w.saveCut);
  column->addWidget(footer);
  connect(w.undo, &QPushButton::clicked, this, [this] {
    record("toggle_voice_option", controls::undo);
    undo();
  });
  connect(w.redo, &QPushButton::clicked, this, [this] {
    record("toggle_voice_option", controls::redo);
    redo();
  });
  connect(w.restore, &QPushButton::clicked, this, [this] {
    record("toggle_voice_option", controls::restore);
    restore();
  });
  connect(w.close, &QPushButton::clicked, this, [this] {
    record("dismiss", controls::close);
    if (unsaved()) {
      askBeforeClosing();
    } else {
      done(QDialog::Rejected);
    }
  });
  connect(w.saveCut, &QPushButton::clicked, this, [this] {
    record("save", controls::saveCut);
    save();
  });

  // The revision is noted before the signal is connected, so just a later change makes
  // voiceRevisionMaybeChanged() look again. The first look is the findPreview() call at the end of
  // the constructor.
  seenVoiceRevision_ = studio_.voices().voiceRevision();
  connect(&studio_.voices(), &VoiceController::voiceWorkChanged, this, [this] {
    voiceRevisionMaybeChanged();
    refresh();
  });
  connect(&studio_, &StudioModel::changed, this, [this] { refresh(); });

  // A window handed in is shown straight away. Without one, refresh() puts up the reading page
  // first and load() then runs in the background.
  if (loaded) {
    setWindow(std::move(*loaded));
  } else {
    refresh();
    load();
  }
  // May finish before the window has loaded. preview_ simply waits until the editor page exists
  // and refresh() can show it.
  findPreview();
}

// Covers a dialog destroyed without done() having run; after done() this call returns at once.
TakeAudioEditor::~TakeAudioEditor() { cleanUp(); }

// ---- Computed state

std::optional<TakeCut> TakeAudioEditor::cut() const {
  // A drag in progress takes precedence over the history, so the labels, playback and save() all
  // work with the cut seen on the waveform.
  if (dragging_) return dragging_;
  return history_.current();
}

// Compares values and not history steps: with 12.0 to 15.5 saved, moving the start to 12.1 makes
// this true, and undoing back to 12.0 makes it false again although the history is not empty.
bool TakeAudioEditor::unsaved() const {
  if (!dragging_ && history_.empty()) return false;
  const auto shown = cut();
  if (!shown && !saved_) return false;
  if (!shown || !saved_) return true;
  return shown->start != saved_->start || shown->end != saved_->end;
}

// One answer for the controls that change the cut, which refresh() passes on to the buttons and
// the waveform. Playback does not ask it, so a locked take can still be heard.
bool TakeAudioEditor::editable() const {
  return studio_.isConnected() && window_ && !window_->locked && !saving_;
}

void TakeAudioEditor::setNavigation(KeyframeTakeNavigation navigation) {
  navigation_ = std::move(navigation);
  refreshHeader();
}

// ---- Loading

void TakeAudioEditor::setWindow(NativeTakeAudioWindow window) {
  // From here the dialog owns the window's audio file, which cleanUp() deletes. The loaded cut
  // becomes both the saved cut and the start of the history, so unsaved() is false right after
  // loading. The content is built before refresh(), which shows the editor page only once content_
  // exists.
  window_ = std::move(window);
  const TakeCut first{window_->start, window_->end};
  saved_ = first;
  history_ = TakeCutHistory(first);
  buildContent();
  refresh();
}

// Reads the audio window through the engine and ends in one of three ways: setWindow() with the
// result, a message on the failed page, or a quiet exit when the dialog has gone or closed. On a
// quiet exit the file that was delivered is removed here, since nobody else will own it.
QCoro::Task<> TakeAudioEditor::load() {
  QPointer<TakeAudioEditor> self(this);
  std::pair<std::shared_ptr<NativeEngine>, std::string> connected;
  try {
    // connectedEngine() reports a missing connection by throwing, which becomes the failed page
    // and not an exception out of a coroutine that nobody awaits.
    connected = studio_.connectedEngine();
  } catch (const NativeFailure& failure) {
    loadError_ = failure.message;
    refresh();
    co_return;
  }
  const std::shared_ptr<NativeEngine> engine = connected.first;
  const std::string chapterID = connected.second;
  // Copied to a local, as chapterID is, so that the request does not depend on members while the
  // dialog may be going away.
  const std::string takeID = takeID_;
  auto reading = awaitEngine(this, studio_.pools().shortCalls, engine, &readWindow, chapterID, takeID);
  auto reply = co_await reading;
  if (reply.dropped || !self) {
    // Nobody will show the window, so its file goes now.
    if (reply.value) removeQuietly(reply.value->file);
    co_return;
  }
  if (reply.failed() || !reply.value) {
    // The fallback text covers a reply that brings neither a value nor a reason.
    loadError_ = reply.failure ? reply.failure->message : std::string("The take’s audio couldn’t be read.");
    refresh();
    co_return;
  }
  // The object can still exist after done() has run. cleanUp() had no window to clear at that
  // time, so the file that arrives late is removed here.
  if (cleanedUp_) {
    removeQuietly(reply.value->file);
    co_return;
  }
  setWindow(std::move(*reply.value));
}

// Looks for a finished voice change that awaits a decision on this take. With no engine, or when
// the request fails, the list stays empty and preview_ is cleared, which takes the review row
// away.
QCoro::Task<> TakeAudioEditor::findPreview() {
  QPointer<TakeAudioEditor> self(this);
  std::vector<NativeVoiceChange> changes;
  if (const auto connected = studio_.connectedEngineIfAny()) {
    const std::shared_ptr<NativeEngine> engine = connected->first;
    const std::string chapterID = connected->second;
    auto reading = awaitEngine(this, studio_.pools().shortCalls, engine, &voiceChanges, chapterID);
    auto reply = co_await reading;
    if (reply.dropped || !self) co_return;
    if (reply.ok()) changes = std::move(*reply.value);
  }
  std::optional<NativeVoiceChange> found;
  // Later entries overwrite earlier ones: if the list holds two ready changes for this take, the
  // last one is offered.
  for (const auto& change : changes) {
    if (change.shotID == takeID_ && change.status == "ready") found = change;
  }
  preview_ = std::move(found);
  const auto result = studio_.voices().voiceWorkResult();
  // A failure of the last voice work is reported only when nothing is running and nothing is
  // ready, so an old message does not stand beside a new result.
  if (result && !studio_.voices().voiceWork() && !preview_ && result->failed) setStatus(result->message, true);
  refresh();
}

// voiceWorkChanged also drives the progress display, so it can come without any new result.
// Comparing revisions keeps such a signal from sending another request to the engine.
void TakeAudioEditor::voiceRevisionMaybeChanged() {
  const std::int64_t revision = studio_.voices().voiceRevision();
  if (revision == seenVoiceRevision_) return;
  seenVoiceRevision_ = revision;
  findPreview();
}

// ---- Playback

void TakeAudioEditor::stop() {
  // Cancelling comes first: it tells the waiting runPlayback() that the state is no longer its
  // own, so it leaves without clearing what a newer playback may have set. The refresh is skipped
  // during cleanUp(), which has already marked the dialog as finished.
  if (playback_) playback_->cancel();
  playback_.reset();
  if (player_) player_->stop();
  player_.reset();
  playhead_.reset();
  playingTo_.reset();
  if (!cleanedUp_) refresh();
}

// Plays a stretch given in the recording's own time. Whatever was playing here or in the media
// player stops first, even when the new range turns out to be unusable.
void TakeAudioEditor::play(double from, double to) {
  stop();
  studio_.media().stopVoicePlayback();
  // Written as a negated comparison, so an empty range, a reversed one and a range with a NaN are
  // all turned away.
  if (!window_ || !(from < to)) return;
  std::shared_ptr<AudioPlayer> player;
  try {
    // The factory may be unset and the player it makes may throw or be null; each case ends as a
    // null player and a quiet return.
    const auto& make = studio_.session().environment().makeAudioPlayer;
    if (make) player = make(AudioSource::ofFile(window_->file));
  } catch (const std::exception&) {
    player.reset();
  }
  if (!player || !player->prepare()) return;
  // The file begins at windowStart, so recording time has to be shifted: with a window starting at
  // 40, playing from 42.5 seeks to 2.5. A start before the window is held at 0.
  player->setCurrentTime(std::max(0.0, from - window_->windowStart));
  if (!player->play()) return;
  // The members are set only after play() has succeeded, so a failed start leaves the editor in
  // the stopped state that stop() produced.
  player_ = player;
  playhead_ = from;
  playingTo_ = to;
  playback_ = std::make_shared<TaskControl>();
  runPlayback(playback_, player, to);
  refresh();
}

// Follows the player until it reaches the end of the range or stops by itself, moving the playhead
// on each round. The control and the player are taken by value because stop() resets the members
// while this coroutine is waiting.
QCoro::Task<> TakeAudioEditor::runPlayback(std::shared_ptr<TaskControl> control, std::shared_ptr<AudioPlayer> player,
                                           double to) {
  QPointer<TakeAudioEditor> self(this);
  const std::shared_ptr<SessionTimers> timers = studio_.sharedTimers();
  // Read once before the loop, so later rounds do not go back to window_.
  const double windowStart = window_->windowStart;
  while (!control->isCancelled() && player->playing()) {
    playhead_ = windowStart + player->currentTime();
    refresh();
    // The player knows nothing of the range's end, so this check is what stops it. It happens once
    // per round, which means the sound may run past the end by about one wait.
    if (to <= *playhead_) break;
    auto sleeping = timers->sleep(playheadRefresh, control);
    const bool slept = co_await sleeping;
    // A cancelled poll leaves the state alone: a newer playback may own it by now.
    if (!self || !slept) co_return;
  }
  // The loop also ends when the playback is cancelled, and then the members may belong to a newer
  // playback. Only an uncancelled end may clear them.
  if (control->isCancelled()) co_return;
  player->stop();
  player_.reset();
  playhead_.reset();
  playingTo_.reset();
  refresh();
}

// ---- Changing the cut

void TakeAudioEditor::push(TakeCut next) {
  history_.push(next);
  refresh();
}

// Moves one edge of the current cut by a signed step: -0.1 takes an end of 15.5 to 15.4. The
// result goes through clamp() with the previous cut and the window's bounds before it enters the
// history.
void TakeAudioEditor::nudge(bool end, double step) {
  if (!window_ || history_.empty()) return;
  TakeCut next = *history_.current();
  (end ? next.end : next.start) += step;
  push(rules::clamp(next, history_.current(), window_->windowStart, window_->windowEnd));
}

// The rules find the new edge from the window's contents and the current cut. Snapped values pass
// through the same clamp() as nudged ones, so both kinds of step obey the same bounds.
void TakeAudioEditor::snap(bool end) {
  if (!window_ || history_.empty()) return;
  const TakeCut now = *history_.current();
  const TakeCut next = end ? rules::snapEnd(*window_, now) : rules::snapStart(*window_, now);
  push(rules::clamp(next, history_.current(), window_->windowStart, window_->windowEnd));
}

void TakeAudioEditor::snapBoth() {
  if (!window_ || history_.empty()) return;
  const TakeCut next = rules::snapBoth(*window_, *history_.current());
  push(rules::clamp(next, history_.current(), window_->windowStart, window_->windowEnd));
}

// Pushes the first cut as a further step instead of clearing the history, so Undo can bring back
// the cut it replaced. Nothing reaches the engine until the cut is saved.
void TakeAudioEditor::restore() {
  if (!window_) return;
  push({window_->firstStart, window_->firstEnd});
}

void TakeAudioEditor::undo() {
  history_.undo();
  refresh();
}

void TakeAudioEditor::redo() {
  history_.redo();
  refresh();
}

// ---- Saving and moving

QCoro::Task<bool> TakeAudioEditor::save() {
  // Returns true when the take holds the shown cut afterwards and false when the write failed or
  // the dialog has gone. Callers that go on to another step depend on that answer.
  QPointer<TakeAudioEditor> self(this);
  const std::optional<TakeCut> sent = cut();
  // Nothing to save counts as success, which lets saveAndGo() and renderVoice() call this without
  // checking first.
  if (!sent || !unsaved()) co_return true;
  stop();
  // While this is set, editable() is false and the header's arrows are disabled, so the cut stays
  // still and the take stays open until the reply. It must be lowered on failure as well as on
  // success.
  saving_ = true;
  refresh();
  std::optional<NativeTakeAudioEditResult> result;
  std::optional<std::string> failure;
  try {
    auto writing = studio_.audio().setTakeAudioRange(takeID_, sent->start, sent->end);
    result = co_await writing;
  } catch (const NativeFailure& error) {
    failure = error.message;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The dialog may have been destroyed during the wait, so this check comes before the first use
  // of a member.
  if (!self) co_return false;
  saving_ = false;
  if (!result) {
    setStatus(failure.value_or("The take’s audio couldn’t be saved."), true);
    co_return false;
  }
  // Takes the cut that was sent, not the one now shown, so unsaved() compares against what the
  // engine was given.
  saved_ = sent;
  // These flags are raised here and not lowered by a later save with a different result. refresh()
  // passes voiceReset_ on to the notice at the top.
  if (result->voiceReset) voiceReset_ = true;
  if (result->needsRender) needsRender_ = true;
  setStatus(result->message, false);
  co_return true;
}

// Drops the unsaved cut without a word, so callers must have asked or saved beforehand. Nothing
// touches the editor after the host's action, which may have deleted it.
void TakeAudioEditor::go(int direction) {
  leaving_.reset();
  stop();
  studio_.media().stopVoicePlayback();
  if (!navigation_) return;
  // The host may replace this editor while it moves: the action is held apart first.
  const std::function<void()> action = direction < 0 ? navigation_->previous : navigation_->next;
  if (action) action();
}

void TakeAudioEditor::saveAndGo(int direction) {
  record("save", controls::id("Save and Go"));
  // A coroutine lambda must not capture here: the captures would die with the temporary lambda at
  // the first wait. Passed as parameters, the pointer and the direction are copied into the
  // coroutine itself.
  [](QPointer<TakeAudioEditor> self, int direction) -> QCoro::Task<> {
    auto saving = self->save();
    const bool saved = co_await saving;
    // A failed save keeps the editor on this take, with the reason in the status line.
    if (self && saved) self->go(direction);
  }(QPointer<TakeAudioEditor>(this), direction);
}

void TakeAudioEditor::askBeforeMoving(int direction) {
  // One question at a time: a second press of an arrow or of Close while a box is open does
  // nothing.
  if (question_) return;
  leaving_ = direction;
  auto* box = new QMessageBox(this);
  box->setObjectName("take_audio_leaving");
  box->setIcon(QMessageBox::Question);
  box->setWindowTitle("Edit Take Audio");
  box->setText(text("Save your changes to this take’s audio before going to the " +
                    std::string(direction < 0 ? "previous" : "next") + " take?"));
  box->setInformativeText("Discarding keeps the audio this take had when you last saved.");
  QPushButton* saveAndGoButton = box->addButton("Save and Go", QMessageBox::AcceptRole);
  saveAndGoButton->setObjectName(text(controls::id("Save and Go")));
  QPushButton* discard = box->addButton("Discard Changes", QMessageBox::DestructiveRole);
  discard->setObjectName(text(controls::id("Move/Discard Changes")));
  QPushButton* keep = box->addButton("Keep Editing", QMessageBox::RejectRole);
  keep->setObjectName(text(controls::id("Move/Keep Editing")));
  // Return saves and moves on, and Escape keeps editing, so neither key loses the cut.
  box->setDefaultButton(saveAndGoButton);
  box->setEscapeButton(keep);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  connect(box, &QMessageBox::buttonClicked, this,
          [this, direction, saveAndGoButton, discard, keep](QAbstractButton* pressed) {
            if (pressed == saveAndGoButton) {
              saveAndGo(direction);
            } else if (pressed == discard) {
              // Discarding needs no call to the engine, because unsaved changes exist only in this
              // dialog's history.
              record("dismiss", controls::id("Move/Discard Changes"));
              go(direction);
            } else if (pressed == keep) {
              record("dismiss", controls::id("Move/Keep Editing"));
            }
          });
  // finished comes for each way the box can close, so the pending direction is cleared here and
  // not in the separate button branches.
  connect(box, &QDialog::finished, this, [this] {
    leaving_.reset();
    refresh();
  });
  question_ = box;
  // open() returns at once and the answer arrives through the signals above. The local variables
  // they need are therefore captured by value.
  box->open();
  refresh();
}

void TakeAudioEditor::askBeforeClosing() {
  if (question_) return;
  confirmingClose_ = true;
  auto* box = new QMessageBox(this);
  box->setObjectName("take_audio_closing");
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle("Edit Take Audio");
  box->setText("Discard your changes to this take’s audio?");
  box->setInformativeText("The take keeps the audio it had when you last saved.");
  QPushButton* discard = box->addButton("Discard Changes", QMessageBox::DestructiveRole);
  discard->setObjectName(text(controls::id("Close/Discard Changes")));
  QPushButton* keep = box->addButton("Keep Editing", QMessageBox::RejectRole);
  keep->setObjectName(text(controls::id("Close/Keep Editing")));
  // Both Return and Escape keep editing here; losing the changes takes a deliberate press of the
  // other button.
  box->setDefaultButton(keep);
  box->setEscapeButton(keep);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  connect(box, &QMessageBox::buttonClicked, this, [this, discard, keep](QAbstractButton* pressed) {
    if (pressed == discard) {
      record("dismiss", controls::id("Close/Discard Changes"));
      confirmingClose_ = false;
      // Ends the dialog while its box is still closing, so the finished handler below can run
      // after cleanUp() and checks for that before it refreshes.
      done(QDialog::Rejected);
    } else if (pressed == keep) {
      record("dismiss", controls::id("Close/Keep Editing"));
    }
  });
  connect(box, &QDialog::finished, this, [this] {
    confirmingClose_ = false;
    if (!cleanedUp_) refresh();
  });
  question_ = box;
  box->open();
  refresh();
}

// QDialog calls this for Escape and for the window's own close button. Going through the Close
// button gives both the same question about unsaved changes, where the base class would close at
// once.
void TakeAudioEditor::reject() {
  // Escape is the footer's Close.
  if (widgets_->close->isEnabled()) widgets_->close->click();
}

// Accepting and rejecting both end here, so the sound stops and the file goes before the dialog
// reports its result.
void TakeAudioEditor::done(int result) {
  cleanUp();
  QDialog::done(result);
}

// Runs once, from done() or from the destructor, whichever comes first. The flag is set before
// stop(), which would otherwise refresh widgets that are on their way out. The player is stopped
// before the file it reads is removed.
void TakeAudioEditor::cleanUp() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  stop();
  studio_.media().stopVoicePlayback();
  if (window_) removeQuietly(window_->file);
}

// ---- The voice

QCoro::Task<> TakeAudioEditor::renderVoice() {
  // Saves first because the conversion request names the take and carries no cut, so the engine
  // has to know the new one already. If the save fails, no voice work starts.
  QPointer<TakeAudioEditor> self(this);
  auto saving = save();
  const bool saved = co_await saving;
  if (!self || !saved || !window_) co_return;
  // The result does not come back here. It arrives through voiceWorkChanged and a new revision,
  // after which findPreview() offers it for review.
  studio_.voices().convertTakesVoice({takeID_}, {window_->role});
  refresh();
}

// The change is taken by value: findPreview() may replace or clear preview_ while the decision is
// on its way. This method leaves preview_ alone too, and the review row goes once findPreview() no
// longer finds the change.
QCoro::Task<> TakeAudioEditor::decide(NativeVoiceChange change, bool keep) {
  QPointer<TakeAudioEditor> self(this);
  // The new voice may be playing through the media player at this moment, so it is silenced before
  // its fate is decided.
  studio_.media().stopVoicePlayback();
  std::optional<std::string> failure;
  try {
    auto deciding = studio_.voices().decideVoiceChanges({change.id}, keep);
    co_await deciding;
  } catch (const NativeFailure& error) {
    failure = error.message;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!self) co_return;
  if (failure) {
    setStatus(*failure, true);
  } else {
    setStatus(keep ? "Kept the new voice. Render the take again to use it in the video." : "Discarded the new voice.",
              false);
  }
}

// An empty status hides the line, and the failed flag just picks the red colour. The refresh is
// included, so callers need none of their own.
void TakeAudioEditor::setStatus(std::optional<std::string> status, bool failed) {
  status_ = std::move(status);
  failed_ = failed;
  refresh();
}

// ---- Building

void TakeAudioEditor::buildContent() {
  // Builds the editor page the first time a window arrives. Its widgets start out blank and get
  // their text from refresh(), apart from fixed labels and the help line.
  if (content_) return;
  auto& w = *widgets_;
  const NativeTakeAudioWindow& window = *window_;
  auto* scroll = new QScrollArea(pages_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  content_ = new QWidget(scroll);
  content_->setObjectName("take_audio_content");
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(12);

  w.notice = makeLabel("", "take_audio_notice", content_);
  w.notice->setStyleSheet("background: rgba(255, 149, 0, 26); border-radius: 8px; padding: 10px;");
  column->addWidget(w.notice);

  auto* said = new QFrame(content_);
  said->setObjectName("take_audio_words_box");
  said->setStyleSheet("QFrame#take_audio_words_box { background: rgba(128, 128, 128, 20); border-radius: 8px; }");
  auto* saidColumn = new QVBoxLayout(said);
  saidColumn->setContentsMargins(10, 10, 10, 10);
  saidColumn->setSpacing(6);
  auto* saidTitle = makeLabel("What this take says", "take_audio_words_title", said, true);
  QFont caption = saidTitle->font();
  caption.setWeight(QFont::DemiBold);
  saidTitle->setFont(caption);
  w.words = makeLabel("", "take_audio_words", said);
  // makeLabel() sets plain text, and this label has to switch to rich text because
  // rules::wordsText() marks up the words by cut and playhead.
  w.words->setTextFormat(Qt::RichText);
  w.words->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont wordsFont = w.words->font();
  wordsFont.setPointSizeF(wordsFont.pointSizeF() * 1.15);
  w.words->setFont(wordsFont);
  w.changes = new QWidget(said);
  auto* changesColumn = new QVBoxLayout(w.changes);
  changesColumn->setContentsMargins(0, 0, 0, 0);
  changesColumn->setSpacing(2);
  w.leftOut = makeLabel("", "take_audio_left_out", w.changes);
  w.leftOut->setStyleSheet("color: #c76b00;");
  w.takenIn = makeLabel("", "take_audio_taken_in", w.changes);
  w.takenIn->setStyleSheet("color: #c76b00;");
  changesColumn->addWidget(w.leftOut);
  changesColumn->addWidget(w.takenIn);
  saidColumn->addWidget(saidTitle);
  saidColumn->addWidget(w.words);
  saidColumn->addWidget(w.changes);
  column->addWidget(said);

  TakeWaveform::Actions actions;
  // While the mouse moves, the cut goes to dragging_ and not into the history, so a drag through
  // 30 positions ends as one step to undo. Each position is clamped against the cut as it was
  // before the drag.
  actions.move = [this](TakeCut moved) {
    if (!window_) return;
    dragging_ = rules::clamp(moved, history_.current(), window_->windowStart, window_->windowEnd);
    refresh();
  };
  // Puts the last dragged cut into the history and ends the drag. A press without a move leaves
  // dragging_ empty, so no step is added.
  actions.finish = [this] {
    if (dragging_) history_.push(*dragging_);
    dragging_.reset();
    refresh();
  };
  // Turns a click on the waveform into a range to play; the window's end is passed in because the
  // recording file holds nothing beyond it.
  actions.listen = [this](double at) {
    if (!window_) return;
    const auto range = rules::click(at, window_->windowEnd);
    play(range.from, range.to);
  };
  auto* waveColumn = new QVBoxLayout;
  waveColumn->setSpacing(4);
  waveform_ = new TakeWaveform(*window_, std::move(actions), 18, content_);
  w.help = makeLabel(text(rules::helpLine(!window.words.empty())), "take_audio_help", content_, true);
  waveColumn->addWidget(waveform_);
  waveColumn->addWidget(w.help);
  column->addLayout(waveColumn);

  // ---- Playback row
  auto* playRow = new QHBoxLayout;
  playRow->setSpacing(10);
  w.playTake = makeButton("Play Take", controls::id("Play Take"), content_);
  w.playTake->setShortcut(QKeySequence(Qt::Key_Space));
  // The row's main button; Return stays with Save Cut.
  ProminentButtonStyle::apply(w.playTake);
  w.surroundings = makeButton("Play With Surroundings", controls::id("Play With Surroundings"), content_);
  w.stop = makeButton("Stop", controls::id("Stop"), content_);
  w.snapBoth = makeButton("Snap Both Edges", controls::id("Snap Both Edges"), content_);
  w.snapBoth->setToolTip("Move the start and the end into the silent gaps around the take’s words, as new chapters are cut");
  auto* lengthColumn = new QVBoxLayout;
  lengthColumn->setSpacing(0);
  w.length = makeLabel("", "take_audio_length", content_);
  w.length->setAlignment(Qt::AlignRight);
  w.was = makeLabel("", "take_audio_was", content_, true);
  w.was->setAlignment(Qt::AlignRight);
  lengthColumn->addWidget(w.length);
  lengthColumn->addWidget(w.was);
  playRow->addWidget(w.playTake);
  playRow->addWidget(w.surroundings);
  playRow->addWidget(w.stop);
  playRow->addWidget(w.snapBoth);
  playRow->addStretch(1);
  playRow->addLayout(lengthColumn);
  column->addLayout(playRow);
  connect(w.playTake, &QPushButton::clicked, this, [this] {
    record("play_voice_audio", controls::id("Play Take"));
    // Uses cut(), so a changed cut can be heard before it is saved.
    if (const auto shown = cut()) play(shown->start, shown->end);
  });
  connect(w.surroundings, &QPushButton::clicked, this, [this] {
    record("play_voice_audio", controls::id("Play With Surroundings"));
    if (window_) play(window_->windowStart, window_->windowEnd);
  });
  connect(w.stop, &QPushButton::clicked, this, [this] {
    record("stop", controls::id("Stop"));
    stop();
  });
  connect(w.snapBoth, &QPushButton::clicked, this, [this] {
    record("toggle_voice_option", controls::id("Snap Both Edges"));
    snapBoth();
  });

  auto* edgesRow = new QHBoxLayout;
  edgesRow->setSpacing(14);
  edgesRow->addWidget(buildEdgeBox(false), 1, Qt::AlignTop);
  edgesRow->addWidget(buildEdgeBox(true), 1, Qt::AlignTop);
  column->addLayout(edgesRow);
  column->addWidget(buildVoiceBox());
  column->addStretch(1);

  scroll->setWidget(content_);
  pages_->addWidget(scroll);
}

// Builds the controls for one edge; the flag picks the slot in edges, the wording and the control
// ids. The two boxes differ in nothing else, so a change here applies to both.
QWidget* TakeAudioEditor::buildEdgeBox(bool end) {
  auto& edge = widgets_->edges[end ? 1 : 0];
  const std::string name = end ? "End" : "Start";
  const std::string edgeWord = end ? "end" : "start";
  auto* box = new QGroupBox(content_);
  box->setObjectName(end ? "take_audio_end_box" : "take_audio_start_box");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(4, 4, 4, 4);
  auto* titleRow = new QHBoxLayout;
  auto* title = makeLabel(text(name), end ? "take_audio_end_title" : "take_audio_start_title", box);
  title->setWordWrap(false);
  QFont headline = title->font();
  headline.setWeight(QFont::DemiBold);
  title->setFont(headline);
  edge.time = makeLabel("", end ? "take_audio_end_time" : "take_audio_start_time", box);
  edge.time->setWordWrap(false);
  edge.note = makeLabel("", end ? "take_audio_end_note" : "take_audio_start_note", box, true);
  edge.note->setWordWrap(false);
  titleRow->addWidget(title);
  titleRow->addWidget(edge.time);
  titleRow->addStretch(1);
  titleRow->addWidget(edge.note);
  column->addLayout(titleRow);

  edge.nudges = new QWidget(box);
  auto* nudgeRow = new QHBoxLayout(edge.nudges);
  nudgeRow->setContentsMargins(0, 0, 0, 0);
  for (const double step : rules::nudgeSteps) {
    const std::string label = rules::nudgeLabel(step);
    auto* button = makeButton(text(label), controls::id(name + "/" + label), edge.nudges);
    button->setToolTip(text("Move the " + edgeWord + (step < 0 ? " earlier" : " later")));
    // The lambda keeps its own string, since it is called long after this turn of the loop has
    // ended.
    const std::string id(controls::id(name + "/" + label));
    connect(button, &QPushButton::clicked, this, [this, end, step, id] {
      record("toggle_voice_option", id);
      nudge(end, step);
    });
    edge.nudge.push_back(button);
    nudgeRow->addWidget(button);
  }
  nudgeRow->addStretch(1);
  column->addWidget(edge.nudges);

  auto* listenRow = new QHBoxLayout;
  const std::string snapID(controls::id(name + "/Snap to Pause"));
  edge.snap = makeButton("Snap to Pause", snapID, box);
  edge.snap->setToolTip(text("Move the " + edgeWord + " into the silent gap between the words nearby"));
  connect(edge.snap, &QPushButton::clicked, this, [this, end, snapID] {
    record("toggle_voice_option", snapID);
    snap(end);
  });
  const std::string inside = end ? "Hear the End" : "Hear the Start";
  const std::string outside = end ? "Hear After the End" : "Hear Before the Start";
  edge.hearInside = makeButton(text(inside), controls::id(inside), box);
  edge.hearInside->setToolTip(end ? "The last two seconds of the take" : "The first two seconds of the take");
  edge.hearOutside = makeButton(text(outside), controls::id(outside), box);
  edge.hearOutside->setToolTip(end ? "The two seconds after the take, which it leaves out"
                                   : "The two seconds before the take, which it leaves out");
  const std::string insideID(controls::id(inside));
  const std::string outsideID(controls::id(outside));
  connect(edge.hearInside, &QPushButton::clicked, this, [this, end, insideID] {
    record("play_voice_audio", insideID);
    // The cut is read at the press, not when the button is built, so the buttons follow each later
    // change of the edges.
    const auto shown = cut();
    if (!shown) return;
    const auto range = end ? rules::hearEnd(*shown) : rules::hearStart(*shown);
    play(range.from, range.to);
  });
  connect(edge.hearOutside, &QPushButton::clicked, this, [this, end, outsideID] {
    record("play_voice_audio", outsideID);
    const auto shown = cut();
    if (!shown || !window_) return;
    // Listening outside the cut has to stop at the window's bound, where the file ends. If the cut
    // already touches that bound and no range is left, play() starts nothing.
    const auto range = end ? rules::hearAfter(*shown, window_->windowEnd) : rules::hearBefore(*shown, window_->windowStart);
    play(range.from, range.to);
  });
  listenRow->addWidget(edge.snap);
  listenRow->addWidget(edge.hearInside);
  listenRow->addWidget(edge.hearOutside);
  listenRow->addStretch(1);
  column->addLayout(listenRow);
  return box;
}

// Builds the voice controls for both situations, with and without a chosen voice; refresh() then
// shows the parts that apply.
QWidget* TakeAudioEditor::buildVoiceBox() {
  auto& w = *widgets_;
  auto* box = new QGroupBox("Character voice", content_);
  box->setObjectName("take_audio_voice_box");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(10);
  w.voiceHint = makeLabel("", "take_audio_voice_hint", box, true);
  w.voiceAbout = makeLabel("", "take_audio_voice_about", box, true);
  w.voiceRow = new QWidget(box);
  auto* row = new QHBoxLayout(w.voiceRow);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  w.voiceButton = makeButton("", controls::voice, w.voiceRow);
  w.voiceSpinner = new QProgressBar(w.voiceRow);
  w.voiceSpinner->setRange(0, 0);
  w.voiceSpinner->setMaximumWidth(60);
  w.voiceProgress = makeLabel("", "take_audio_voice_progress", w.voiceRow, true);
  // Caps the progress text at two lines plus 2 pixels: with a line spacing of 17 that is 36. A
  // longer message cannot push the rows below it down.
  w.voiceProgress->setMaximumHeight(w.voiceProgress->fontMetrics().lineSpacing() * 2 + 2);
  row->addWidget(w.voiceButton);
  row->addWidget(w.voiceSpinner);
  row->addWidget(w.voiceProgress, 1);
  row->addStretch(1);
  connect(w.voiceButton, &QPushButton::clicked, this, [this] {
    record("start_voice_work", controls::voice);
    renderVoice();
  });

  w.review = new QWidget(box);
  auto* reviewRow = new QHBoxLayout(w.review);
  reviewRow->setContentsMargins(0, 0, 0, 0);
  reviewRow->setSpacing(10);
  auto* ready = makeLabel("A new voice is ready to review.", "take_audio_voice_ready", w.review);
  ready->setWordWrap(false);
  w.playNewVoice = makeButton("Play New Voice", controls::playNewVoice, w.review);
  w.keepNewVoice = makeButton("Keep New Voice", controls::keepNewVoice, w.review);
  ProminentButtonStyle::apply(w.keepNewVoice);
  w.discardNewVoice = makeButton("Discard", controls::discardNewVoice, w.review);
  reviewRow->addWidget(ready);
  reviewRow->addWidget(w.playNewVoice);
  reviewRow->addWidget(w.keepNewVoice);
  reviewRow->addWidget(w.discardNewVoice);
  reviewRow->addStretch(1);
  connect(w.playNewVoice, &QPushButton::clicked, this, [this] {
    record("play_voice_audio", controls::playNewVoice);
    // Checked at the press, because the preview can vanish or lack a converted file by then.
    if (!preview_ || !preview_->converted) return;
    // The new voice plays through the shared media player and not through player_, so the editor's
    // own playback has to be stopped separately. play() does the reverse, which keeps the two from
    // sounding together.
    stop();
    studio_.media().playAudioFile(*preview_->converted);
  });
  connect(w.keepNewVoice, &QPushButton::clicked, this, [this] {
    record("decide_voice_change", controls::keepNewVoice);
    if (preview_) decide(*preview_, true);
  });
  connect(w.discardNewVoice, &QPushButton::clicked, this, [this] {
    record("decide_voice_change", controls::discardNewVoice);
    if (preview_) decide(*preview_, false);
  });
  w.timing = makeLabel("The new voice was sped up or slowed slightly to fit the take’s length.",
                       "take_audio_voice_timing", box, true);

  column->addWidget(w.voiceHint);
  column->addWidget(w.voiceAbout);
  column->addWidget(w.voiceRow);
  column->addWidget(w.review);
  column->addWidget(w.timing);
  return box;
}

// ---- Showing the state

void TakeAudioEditor::refreshHeader() {
  // Works without a loaded window, so the title and the arrows are right from the start.
  // setNavigation() calls this alone, since a new position changes nothing below the header.
  if (window_) {
    title_->setText(text("Edit Take " + std::to_string(window_->number) + " Audio"));
    role_->setText(text(window_->role.empty() ? std::string("Narrator") : window_->role));
    role_->setVisible(true);
  } else {
    title_->setText("Edit Take Audio");
    role_->setVisible(false);
  }
  navigationRow_->setVisible(navigation_.has_value());
  if (navigation_) {
    position_->setText(text(navigation_->position));
    // The arrows wait for a running save, so the take is not left before its outcome is known.
    previous_->setEnabled(navigation_->hasPrevious && !saving_);
    next_->setEnabled(navigation_->hasNext && !saving_);
  }
}

// Writes the members into the widgets and changes none of them, so it can be called after any
// step. It does nothing after cleanUp(), which lets late signals and coroutines call it freely.
void TakeAudioEditor::refresh() {
  if (cleanedUp_) return;
  auto& w = *widgets_;
  refreshHeader();
  const std::optional<TakeCut> shown = cut();
  const bool canEdit = editable();
  // The window, a cut and the built page are all needed before the editor can be shown. Otherwise
  // the failed page appears if there is an error text, and the reading page if not.
  if (window_ && shown && content_) {
    pages_->setCurrentIndex(2);
    const NativeTakeAudioWindow& window = *window_;
    w.notice->setText(text(rules::notice(window, voiceReset_)));
    w.words->setText(rules::wordsText(window.words, window.text, *shown, playhead_));
    const std::string leftOut = rules::leftOut(window.words, *shown);
    const std::string takenIn = rules::takenIn(window.words, *shown);
    w.leftOut->setText(text("The cut leaves out “" + leftOut + "”."));
    w.leftOut->setVisible(!leftOut.empty());
    w.takenIn->setText(text("The cut takes in “" + takenIn + "” from the next or previous take."));
    w.takenIn->setVisible(!takenIn.empty());
    w.changes->setVisible(!leftOut.empty() || !takenIn.empty());
    waveform_->present(*shown, playhead_, canEdit);

    // Follows the editor's own player. Sound from the media player, such as the new voice, does
    // not enable Stop.
    w.stop->setEnabled(player_ != nullptr);
    w.snapBoth->setEnabled(canEdit);
    w.length->setText(text(rules::lengthText(*shown)));
    const auto was = rules::wasText(*shown, saved_);
    w.was->setText(text(was.value_or("")));
    w.was->setVisible(was.has_value());
    for (int index = 0; index < 2; ++index) {
      auto& edge = w.edges[index];
      const double value = index == 0 ? shown->start : shown->end;
      const double first = index == 0 ? window.firstStart : window.firstEnd;
      edge.time->setText(text(clockMilliseconds(value)));
      const auto note = rules::distanceNote(value, first);
      edge.note->setText(text(note.value_or("")));
      edge.note->setVisible(note.has_value());
      edge.nudges->setEnabled(canEdit);
      edge.snap->setEnabled(canEdit);
    }

    // The voice box.
    const std::string speaker = speakerOf(window);
    const bool hasVoice = window.voiceID.has_value();
    // voiceWork() is asked without naming a take, so work begun for another take also shows its
    // progress here and holds the button back.
    const bool working = studio_.voices().voiceWork().has_value();
    w.voiceHint->setText(text("Choose an ElevenLabs voice for " + speaker +
                              " in Cast to change this take’s audio into that voice."));
    w.voiceHint->setVisible(!hasVoice);
    w.voiceAbout->setText(text("Changes the take’s audio, as cut here, into " + speaker +
                               "’s voice with ElevenLabs. You hear the result first and choose whether to keep it."));
    w.voiceAbout->setVisible(hasVoice);
    w.voiceRow->setVisible(hasVoice);
    // The label announces the save that renderVoice() makes first, and just when there is
    // something to save.
    w.voiceButton->setText(text((unsaved() ? "Save Cut and Change to " : "Change to ") + speaker + "’s Voice"));
    // A ready preview blocks a new conversion until it has been kept or discarded.
    w.voiceButton->setEnabled(canEdit && !working && !preview_);
    w.voiceSpinner->setVisible(working);
    w.voiceProgress->setVisible(working);
    w.voiceProgress->setText(working ? text(studio_.voices().voiceWork()->message) : QString());
    // Even a ready change is offered only if it has a converted file, without which Play New Voice
    // would have nothing to play.
    const bool reviewing = hasVoice && preview_ && preview_->converted;
    w.review->setVisible(reviewing);
    w.timing->setVisible(reviewing && preview_->timingAdjusted);
  } else {
    pages_->setCurrentIndex(loadError_ ? 1 : 0);
    loadErrorText_->setText(text(loadError_.value_or("")));
  }

  // The footer.
  w.undo->setEnabled(canEdit && history_.canUndo());
  w.redo->setEnabled(canEdit && history_.canRedo());
  // An exact comparison is enough here, because restore() pushes these same two values unclamped.
  // At the first cut there is nothing to restore and the button is off.
  const bool atFirst = window_ && shown && shown->start == window_->firstStart && shown->end == window_->firstEnd;
  w.restore->setEnabled(canEdit && window_ && shown && !atFirst);
  w.savingSpinner->setVisible(saving_);
  w.status->setText(text(status_.value_or("")));
  w.status->setVisible(status_.has_value());
  w.status->setStyleSheet(failed_ ? "color: #d70015;" : "");
  w.locked->setVisible(window_ && window_->locked);
  w.saveCut->setEnabled(unsaved() && canEdit);
  // Sent last, when the widgets agree with the state. It fires on each round of playback too, and
  // a listener that called refresh() in reply would loop without end.
  emit changed();
}

}  // namespace vb
