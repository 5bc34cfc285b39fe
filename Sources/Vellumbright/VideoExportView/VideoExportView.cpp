/*
 * Holds the state of the export window and does its work: it loads the selected chapter's export
 * options, follows the list of past exports, and starts, stops and clears exports. Studio changes
 * enter through observe(), control changes through the setters, and both end in sync(), which
 * picks the page and updates the form. Engine work runs in coroutines started without being waited
 * for, so after a suspension they must check that the window still exists and, where they bring a
 * chapter's or book's data, that loadGeneration_ has not moved. Values passed to store() outlast
 * the window; the rest lasts one opening.
 */
#include "Vellumbright/VideoExportView/VideoExportView.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/BookViews/SheetLabels.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/LinkText.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/VideoExports.hpp"
#include "Vellumbright/VideoExportView/VideoExportForm.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

// Stack indices of the pages.
enum Index { stoppedIndex, noChapterIndex, formIndex, unavailableIndex, loadingIndex };

// Reads a number from the settings as a whole one: 42.4 gives 42 and 49.5 gives 50. A value that
// is missing, unreadable, not finite or beyond 9.0e15 either way gives nothing, so the caller's
// default applies. The limit keeps llround well inside 64 bits and within the range where a double
// still holds whole numbers exactly.
std::optional<std::int64_t> storedInteger(const char* key) {
  try {
    const auto number = platform::UserDefaults::standard().number(key);
    if (!number || !std::isfinite(*number) || std::fabs(*number) > 9.0e15) return std::nullopt;
    return std::llround(*number);
  } catch (...) {
    return std::nullopt;
  }
}

// An unwritable settings file keeps the choice for this opening only.
template <class T>
void store(const char* key, const T& value) {
  platform::UserDefaults::standard().setIfWritable(key, value);
}

// The engine reads below, as plain functions for `awaitEngine`.
NativeVideoExportOptions optionsNow(NativeEngine& engine, const std::string& chapterID) {
  return videoExportOptions(engine, chapterID);
}

std::vector<NativeVideoExportRecord> exportsNow(NativeEngine& engine, const std::string& title) {
  return videoExports(engine, title);
}

}  // namespace

VideoExportView::VideoExportView(StudioModel& studio, platform::NowFunction now, QWidget* parent)
    : QStackedWidget(parent),
      studio_(studio),
      now_(now ? std::move(now) : platform::NowFunction(&platform::Clock::now)),
      panels_(studio.session().environment().presentPanel,
              [reporter = studio.session().environment().reportPanel](const std::string& control,
                                                                       const std::string& value) {
                // The environment's own reporter is optional and hears of the answer before
                // analytics does.
                if (reporter) reporter(control, value);
                VellumbrightAnalytics::record("respond_to_native_dialog", view, control, "native_dialog", value);
              }) {
  setObjectName("videoExportView");
  setMinimumSize(720, 640);

  // The stored choices are read before the form is built, because the form's constructor already
  // shows them. A setting that is missing or cannot be read falls back to its default: the
  // downloads folder, the video's audio, equalizing on, landscape, no model, and 50 percent.
  folder_ = platform::UserDefaults::standard().stringIfReadable(folderKey).value_or(defaultFolder());
  audioSource_ = platform::UserDefaults::standard().stringIfReadable(audioSourceKey).value_or("video");
  equalize_ = platform::UserDefaults::standard().booleanIfReadable(equalizeKey).value_or(true);
  aspect_ = platform::UserDefaults::standard().stringIfReadable(aspectKey).value_or("16:9");
  movieModel_ = platform::UserDefaults::standard().stringIfReadable(movieModelKey).value_or("");
  movieRetention_ = storedInteger(movieRetentionKey).value_or(50);

  // The pages must be added in the order of the Index enumerators, since addWidget numbers them
  // from 0 and sync() switches by those numbers.
  addWidget(placeholder("engineStopped", "Engine not running", "bolt.slash", "Start the engine to export video."));
  addWidget(placeholder("noChapter", "No chapter selected", "film.stack",
                        "Select a chapter in the main window, then choose File \u2192 Export Video\u2026."));
  form_ = new VideoExportForm(*this);
  form_->setObjectName("videoExportForm");
  addWidget(form_);
  // The one placeholder whose text changes: its label is kept so that sync() can put the load
  // error there.
  addWidget(placeholder("exportUnavailable", "Export unavailable", "exclamationmark.triangle", "", &unavailableLine_));

  auto* loading = new QWidget;
  loading->setObjectName("loadingChapters");
  auto* loadingColumn = new QVBoxLayout(loading);
  loadingColumn->setContentsMargins(20, 60, 20, 20);
  auto* spinner = new QProgressBar;
  spinner->setObjectName("loadingIndicator");
  // An empty range makes the bar a busy indicator with no percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setMaximumWidth(200);
  loadingColumn->addWidget(spinner, 0, Qt::AlignHCenter);
  QLabel* loadingLine = sheetLabels::text("Loading chapters\u2026", "loadingLine", 1.0);
  loadingLine->setAlignment(Qt::AlignHCenter);
  loadingColumn->addWidget(loadingLine);
  loadingColumn->addStretch(1);
  addWidget(loading);

  // Connected once all pages exist, since both slots reach sync(), which uses form_ and
  // unavailableLine_.
  connect(&studio_, &StudioModel::changed, this, &VideoExportView::observe);
  connect(this, &VideoExportView::changed, this, &VideoExportView::sync);
  // No signal announces the state the studio is already in, so the first look is taken by hand and
  // starts the load for a chapter that is already selected.
  observe();
  sync();
}

// A refresh loop may be asleep at this point. It holds its own share of the control, so it can
// still see the cancellation after the window is gone and ends without touching it.
VideoExportView::~VideoExportView() {
  ++loadGeneration_;
  if (refresh_) refresh_->cancel();
}

void VideoExportView::install(WindowRegistry& windows) {
  windows.registerRoot("video-export",
                       [](WindowRegistry& registry) -> QWidget* { return new VideoExportView(registry.studio()); });
}

std::string VideoExportView::defaultFolder() {
  const QStringList downloads = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
  if (!downloads.isEmpty() && !downloads.front().isEmpty()) return downloads.front().toStdString();
  return QDir::homePath().toStdString();
}

// Writes minutes, seconds and thousandths, with hours from 3600 seconds on. 75.5 has 1 whole
// minute and 15.5 seconds left: "1:15.500". 3725.25 has 62 whole minutes and 5.25 seconds left;
// 3725 / 3600 gives 1 hour and 62 % 60 gives 2 minutes: "1:02:05.250". A value that is not finite
// becomes a dash.
std::string VideoExportView::time(double seconds) {
  // Whole seconds must fit the integers the text is made of.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.0e15) return "\u2014";
  const auto whole = static_cast<long long>(std::trunc(seconds));
  const long long minutes = whole / 60;
  char part[64];
  // Six characters in all, padded with zeros: two digits, the point and three decimals, so 5.25
  // becomes "05.250".
  std::snprintf(part, sizeof part, "%06.3f", seconds - static_cast<double>(minutes) * 60.0);
  char text[128];
  if (whole < 3600) {
    std::snprintf(text, sizeof text, "%lld:%s", minutes, part);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%s", whole / 3600, minutes % 60, part);
  }
  return text;
}

// Builds a page with an icon, a heading and a line of text. `descriptionLabel` may be null;
// otherwise it receives the line's label for later changes.
QWidget* VideoExportView::placeholder(const char* name, const QString& title, const char* symbol,
                                      const QString& description, QLabel** descriptionLabel) {
  auto* page = new QWidget;
  page->setObjectName(name);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(40, 32, 40, 20);
  column->setSpacing(8);
  auto* icon = new QLabel;
  icon->setObjectName("placeholderIcon");
  icon->setPixmap(symbolIcon(symbol).pixmap(40, 40));
  icon->setAlignment(Qt::AlignHCenter);
  column->addWidget(icon);
  QLabel* heading = sheetLabels::heading(title, "placeholderTitle", 1.35);
  heading->setAlignment(Qt::AlignHCenter);
  column->addWidget(heading);
  QLabel* line = sheetLabels::note(description, "placeholderDescription", 1.0);
  line->setAlignment(Qt::AlignHCenter);
  column->addWidget(line);
  column->addStretch(1);
  if (descriptionLabel) *descriptionLabel = line;
  return page;
}

// ---- Derived values

VideoExportView::Page VideoExportView::page() const {
  // The order of the tests is the ranking of the pages. Options come before the error, so a failed
  // start or clear shows its message inside the form; an error takes the whole page only when no
  // options were loaded. With neither, a load is still on its way.
  if (!studio_.isConnected()) return Page::engineStopped;
  if (!studio_.selectedChapterID()) return Page::noChapter;
  if (options_) return Page::form;
  if (error_) return Page::unavailable;
  return Page::loading;
}

// Looks up the selected chapter in the loaded options and returns a copy. Gives nothing before the
// options arrive or when the list lacks that chapter, so callers must handle both.
std::optional<NativeExportChapter> VideoExportView::chapter() const {
  const auto& selected = studio_.selectedChapterID();
  if (!options_ || !selected) return std::nullopt;
  for (const auto& entry : options_->chapters) {
    if (entry.id == *selected) return entry;
  }
  return std::nullopt;
}

// True for an export the studio is running or for one the history lists as running; either keeps
// the settings disabled and the refresh loop alive.
bool VideoExportView::running() const {
  if (studio_.exports().running()) return true;
  return std::any_of(history_.begin(), history_.end(),
                     [](const NativeVideoExportRecord& record) { return record.status == "running"; });
}

// Both ends are inclusive. For a chapter with takes 3 to 9, the ranges 3–9 and 5–5 pass, while 2–5
// starts too early and 7–6 is reversed. The range plays no part for the whole book, so that scope
// passes.
bool VideoExportView::rangeValid() const {
  if (scope_ != "chapter") return true;
  const auto current = chapter();
  if (!current) return true;
  return current->firstTake <= start_ && end_ <= current->lastTake && start_ <= end_;
}

// Enables the form's start button, and Return goes through that button too. startExport() does not
// ask again, so any other caller has to check this first.
bool VideoExportView::canStart() const {
  return !running() && !starting_ && rangeValid() && !filename_.empty() && studio_.isConnected();
}

bool VideoExportView::canClear() const {
  return std::any_of(history_.begin(), history_.end(),
                     [](const NativeVideoExportRecord& record) { return record.status != "running"; });
}

// ---- What the controls write

void VideoExportView::setMode(const std::string& mode) {
  // Leaving early on the same mode also keeps a filename the user has typed, which resetFilename()
  // would replace.
  if (mode == mode_) return;
  mode_ = mode;
  // The suggested name depends on the mode. resetFilename() emits only when options are loaded, so
  // the signal below is still needed for the other case.
  resetFilename();
  emit changed();
}

void VideoExportView::setScope(const std::string& scope) {
  if (scope == scope_) return;
  scope_ = scope;
  // The suggested name includes the chapter in chapter scope only, so it has to be built anew
  // here.
  resetFilename();
  emit changed();
}

void VideoExportView::setRange(std::int64_t start, std::int64_t end) {
  if (start == start_ && end == end_) return;
  start_ = start;
  end_ = end;
  emit changed();
}

void VideoExportView::setFilename(const std::string& filename) {
  if (filename == filename_) return;
  filename_ = filename;
  emit changed();
}

void VideoExportView::setOrder(std::vector<NativeExportChapter> order) {
  // This order decides the sequence of chapters in a whole-book request; a new load puts the
  // engine's order back.
  order_ = std::move(order);
  emit changed();
}

void VideoExportView::setMovieNotes(const std::string& notes) {
  if (notes == movieNotes_) return;
  movieNotes_ = notes;
  emit changed();
}

void VideoExportView::setFolder(const std::string& folder) {
  // The new value is in place before the store, so the window uses it even when the settings
  // cannot be written.
  folder_ = folder;
  store(folderKey, folder_);
  emit changed();
}

void VideoExportView::setAudioSource(const std::string& source) {
  audioSource_ = source;
  store(audioSourceKey, audioSource_);
  emit changed();
}

void VideoExportView::setEqualize(bool on) {
  equalize_ = on;
  store(equalizeKey, equalize_);
  emit changed();
}

void VideoExportView::setAspect(const std::string& aspect) {
  aspect_ = aspect;
  store(aspectKey, aspect_);
  emit changed();
}

void VideoExportView::setMovieModel(const std::string& model) {
  movieModel_ = model;
  store(movieModelKey, movieModel_);
  emit changed();
}

void VideoExportView::setMovieRetention(std::int64_t percent) {
  movieRetention_ = percent;
  store(movieRetentionKey, movieRetention_);
  emit changed();
}

void VideoExportView::setHistory(std::vector<NativeVideoExportRecord> records) {
  history_ = std::move(records);
  // The new list can change running(), so the refresh loop is started or ended before listeners
  // are told. When the call comes from the loop itself, this cancels that loop, which then leaves
  // at its next check.
  followRunning();
  emit changed();
}

void VideoExportView::setError(std::optional<std::string> error) {
  error_ = std::move(error);
  emit changed();
}

// ---- The background loads

void VideoExportView::observe() {
  const auto& selected = studio_.selectedChapterID();
  // Joins the chapter and the connection, as in "c2-true". Losing the connection gives "c2-false"
  // and a new load, while unrelated studio changes leave the key alone and so keep the user's
  // edits to range, order and filename.
  const std::string key = selected.value_or("") + "-" + (studio_.isConnected() ? "true" : "false");
  if (key != loadKey_) {
    // Stored before load() starts, so another observe() arriving meanwhile does not begin a second
    // load for the same key.
    loadKey_ = key;
    load();
  }
  const std::int64_t revision = studio_.exports().exportRevision();
  if (revision != seenRevision_) {
    seenRevision_ = revision;
    reloadHistory();
  }
  // The studio's own export can start or end without a new history list, so the loop is checked on
  // each studio change as well.
  followRunning();
  sync();
}

void VideoExportView::followRunning() {
  const bool now = running();
  // Acts only when the answer flips; otherwise each studio change would start another loop.
  if (now == runningKey_) return;
  runningKey_ = now;
  if (refresh_) refresh_->cancel();
  refresh_.reset();
  if (!now) return;
  // A fresh control for each loop: the cancelled one stays with the old loop, which may still be
  // waiting and must not come back to life.
  refresh_ = std::make_shared<TaskControl>();
  refreshLoop(refresh_);
}

// Re-reads the history once a second while something runs. The sleep comes first in each pass, so
// the `continue` below waits a second before trying again and does not spin.
QCoro::Task<> VideoExportView::refreshLoop(std::shared_ptr<TaskControl> control) {
  QPointer<VideoExportView> self(this);
  const std::shared_ptr<SessionTimers> timers = studio_.sharedTimers();
  while (!control->isCancelled() && running()) {
    co_await timers->sleep(1.0, control);
    // `self` is tested before anything that reads a member, since the window may have closed
    // during the sleep.
    if (!self || control->isCancelled()) co_return;
    const auto engine = studio_.session().engine();
    if (!options_ || !engine || !studio_.isConnected()) continue;
    // Taken before the wait, to be compared afterwards with the count that load() raises.
    const std::uint64_t generation = loadGeneration_;
    const std::string title = options_->title;
    // Straight from the engine: this read repeats every second and needs nothing else of the studio's.
    auto fetched = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &exportsNow, title);
    if (fetched.dropped || !self || control->isCancelled()) co_return;
    // A failed read keeps the list as it was; a read for a book left meanwhile is dropped.
    if (fetched.ok() && generation == loadGeneration_) setHistory(std::move(*fetched.value));
  }
}

QCoro::Task<> VideoExportView::load() {
  // Raising the count makes earlier loads and history reads still in flight drop their results.
  const std::uint64_t generation = ++loadGeneration_;
  // The old options go before the signal, so the window shows the loading page and not the
  // previous chapter's form.
  options_.reset();
  error_.reset();
  emit changed();
  if (!studio_.isConnected() || !studio_.selectedChapterID()) co_return;
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure& failure) {
    // With options_ empty, this error brings up the unavailable page.
    setError(failure.message);
    co_return;
  }
  QPointer<VideoExportView> self(this);
  auto loaded = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &optionsNow, chapterID);
  // A load for a chapter or a session that is no longer the window's is dropped.
  if (loaded.dropped || !self || generation != loadGeneration_) co_return;
  if (!loaded.ok()) {
    setError(loaded.failure ? loaded.failure->message : std::string("The engine operation failed."));
    co_return;
  }
  options_ = std::move(*loaded.value);
  // A fresh load starts from the engine's chapter order and the chapter's full range of takes.
  order_ = options_->chapters;
  if (const auto current = chapter()) {
    start_ = current->firstTake;
    end_ = current->lastTake;
  }
  // Needs the new options_, from which it takes the title and the chapter's name.
  resetFilename();
  emit changed();
  // The form is already on screen by now; the history follows when it arrives.
  co_await reloadHistory();
}

QCoro::Task<> VideoExportView::reloadHistory() {
  // The history is asked for by the book's title, which comes with the options.
  if (!options_) co_return;
  const std::uint64_t generation = loadGeneration_;
  QPointer<VideoExportView> self(this);
  VideoExports& exports = studio_.exports();
  std::optional<std::vector<NativeVideoExportRecord>> records;
  try {
    records = co_await exports.videoExports(options_->title);
  } catch (const std::exception&) {
    // The list keeps its last content.
  }
  if (!self || !records || generation != loadGeneration_) co_return;
  setHistory(std::move(*records));
}

// ---- Actions

NativeVideoExportRequest VideoExportView::request() const {
  // Copies the current choices, so edits made after the start do not reach an export already
  // requested. A whole-book request lists the chapters as ordered in the window and sets no takes;
  // a chapter request names the selected chapter and its range. The movie fields are filled in
  // either mode.
  NativeVideoExportRequest request;
  request.mode = mode_;
  request.scope = scope_;
  if (scope_ == "book") {
    for (const auto& entry : order_) request.chapterIDs.push_back(entry.id);
  } else {
    request.chapterIDs = {studio_.selectedChapterID().value_or("")};
    request.takeStart = start_;
    request.takeEnd = end_;
  }
  request.audioSource = audioSource_;
  request.equalizeAudio = equalize_;
  request.aspect = aspect_;
  request.folder = folder_;
  request.filename = filename_;
  request.movieModel = movieModel_;
  request.movieRetention = movieRetention_;
  request.movieNotes = movieNotes_;
  return request;
}

void VideoExportView::startExport() { runStart(request()); }

QCoro::Task<> VideoExportView::runStart(NativeVideoExportRequest request) {
  // The coroutine runs up to its first suspension within the call, so the signal below disables
  // the start button before a second press can arrive.
  starting_ = true;
  error_.reset();
  notice_.reset();
  emit changed();
  QPointer<VideoExportView> self(this);
  // The studio model outlives every window: the start runs to its end even when this one closes.
  VideoExports& exports = studio_.exports();
  std::optional<std::string> failure;
  // The handlers only copy the message: the window may have closed during the wait, so it is
  // written after `self` has been checked.
  try {
    co_await exports.startVideoExport(std::move(request));
  } catch (const NativeFailure& refused) {
    failure = refused.message;
  } catch (const std::exception& refused) {
    failure = refused.what();
  }
  if (!self) co_return;
  if (failure) setError(failure);
  // Reloaded while starting_ is still true, so the settings stay disabled until the new export can
  // appear in the list as running.
  co_await reloadHistory();
  if (!self) co_return;
  starting_ = false;
  emit changed();
}

void VideoExportView::clearHistory() {
  if (!options_) return;
  // The title is passed as a copy, because a change of chapter can reset options_ during the wait.
  runClear(options_->title);
}

QCoro::Task<> VideoExportView::runClear(std::string title) {
  QPointer<VideoExportView> self(this);
  VideoExports& exports = studio_.exports();
  std::optional<std::int64_t> cleared;
  std::optional<std::string> failure;
  try {
    cleared = co_await exports.clearVideoExportHistory(std::move(title));
  } catch (const NativeFailure& refused) {
    failure = refused.message;
  } catch (const std::exception& refused) {
    failure = refused.what();
  }
  if (!self) co_return;
  if (failure) {
    setError(failure);
    co_return;
  }
  // `cleared` is set here, since every caught exception has returned above. One gives "Cleared 1
  // export log.", while 0 and 3 take the plural "logs".
  notice_ = "Cleared " + std::to_string(*cleared) + " export log" + (*cleared == 1 ? "" : "s") +
            ". Exported files kept.";
  emit changed();
  co_await reloadHistory();
}

QCoro::Task<> VideoExportView::chooseFolder() {
  QPointer<VideoExportView> self(this);
  FilePanel panel{FilePanel::Kind::folder, "Choose video export folder", "", "", folderPanelID, false, {}, folder_};
  auto asking = panels_.ask(panel);
  const auto chosen = co_await asking;
  // A panel closed without a choice leaves the folder as it was.
  if (!self || !chosen) co_return;
  setFolder(chosen->string());
}

// Replaces the filename, typed or not, with a suggestion made from the book title, the chapter,
// the mode and the current time. The chapter is left out for the whole book or when it is not
// among the loaded options.
void VideoExportView::resetFilename() {
  if (!options_) return;
  std::optional<std::string> name;
  if (scope_ == "chapter") {
    if (const auto current = chapter()) name = current->chapter;
  }
  filename_ = NativeVideoExportNames::filename(options_->title, name, mode_ == "movie", now_());
  emit changed();
}

void VideoExportView::stopExport() { studio_.exports().stopExport(); }

void VideoExportView::keyPressEvent(QKeyEvent* event) {
  // Return is the window's default key: it reaches here when the focused control leaves it.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex() == formIndex) {
    // pressStart() does nothing while the button is disabled, and the key still counts as handled.
    // On the other pages Return goes on to the base class.
    form_->pressStart();
    event->accept();
    return;
  }
  QStackedWidget::keyPressEvent(event);
}

// ---- Drawing

void VideoExportView::sync() {
  int index = loadingIndex;
  switch (page()) {
    case Page::engineStopped: index = stoppedIndex; break;
    case Page::noChapter: index = noChapterIndex; break;
    case Page::form: index = formIndex; break;
    case Page::unavailable: index = unavailableIndex; break;
    case Page::loading: index = loadingIndex; break;
  }
  // The message is written before the page is switched to, so an older one does not show first.
  if (index == unavailableIndex) linkText(unavailableLine_, error_.value_or(""));
  if (currentIndex() != index) setCurrentIndex(index);
  // Updated even while another page is in front, so the form is right when it appears.
  form_->sync();
}

}  // namespace vb
