#include "Vellumbright/StudioModel/StudioModel.hpp"

#include <algorithm>

#include <QPointer>
#include <QThreadPool>

#include "Platform/AppFolders.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Uuid.hpp"
#include "Vellumbright/App/EngineLog.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/LibraryReads.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

StudioModel::StudioModel(std::optional<TakeWindowLoader> takeWindowLoader, StudioEnvironment environment,
                         QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
  if (!environment_.timers) environment_.timers = std::make_shared<RealSessionTimers>();
  if (!environment_.uuid) environment_.uuid = [] { return platform::Uuid::make(); };
  if (!environment_.closeEngine) environment_.closeEngine = [](NativeEngine& engine) { engine.close(); };
  if (!environment_.makeEngine) {
    environment_.makeEngine = [](const std::string& database, const std::filesystem::path& root) {
      NativeEngineOptions options;
      options.log = [](const std::string& line) { EngineLog::write(line); };
      return std::make_shared<NativeEngine>(database, root, std::move(options));
    };
  }
  if (!environment_.defaultMediaDirectory) {
    environment_.defaultMediaDirectory = [] { return platform::AppFolders::defaultMediaDirectory().string(); };
  }
  shortCalls_ = new QThreadPool(this);
  shortCalls_->setMaxThreadCount(4);
  longCalls_ = new QThreadPool(this);

  sessionGeneration_ = newToken();
  requestGeneration_ = newToken();
  audioRequest = newToken();

  // Settings the model starts from; a value of another shape falls back to the default.
  auto& defaults = platform::UserDefaults::standard();
  try {
    mediaDirectory_ = defaults.string("native.mediaDirectory").value_or(environment_.defaultMediaDirectory());
  } catch (...) {
    mediaDirectory_ = environment_.defaultMediaDirectory();
  }
  try {
    guideVisible = defaults.boolean("native.guide.visible").value_or(true);
  } catch (...) {
    guideVisible = true;
  }
  try {
    if (auto marks = defaults.value("native.guide.marks"); marks && marks->is_object()) {
      std::map<std::string, std::vector<std::string>> parsed;
      bool fits = true;
      for (const auto& [chapter, steps] : marks->items()) {
        if (!steps.is_array()) fits = false;
        for (const auto& step : steps) {
          if (!step.is_string()) fits = false;
        }
        if (!fits) break;
        parsed[chapter] = steps.get<std::vector<std::string>>();
      }
      if (fits) guideMarks = std::move(parsed);
    }
  } catch (...) {
  }
  injectedTakeWindowLoader = std::move(takeWindowLoader);
  connect(&costs, &CostModel::changed, this, &StudioModel::changed);
}

StudioModel::~StudioModel() {
  for (auto* control : {heartbeat_.get(), startTask_.get(), videoPolling.get(), legacyVideoPolling.get()}) {
    if (control) control->cancel();
  }
  // An open library is given back when the model goes; a stop already closing it finishes first.
  if (engine_ && !stopping_) {
    shortCalls_->start([engine = engine_, close = environment_.closeEngine] { close(*engine); });
  }
  shortCalls_->waitForDone();
  longCalls_->waitForDone();
}

std::string StudioModel::newToken() { return environment_.uuid(); }

std::string StudioModel::defaultDataDirectory() { return platform::AppFolders::defaultMediaDirectory().string(); }

// ---- Setters: announce only real changes

void StudioModel::setStatus(const std::string& status) { assign(status_, status); }
void StudioModel::setError(std::optional<std::string> error) { assign(error_, std::move(error)); }
void StudioModel::setWorking(bool working) { assign(working_, working); }
void StudioModel::setServerProblem(std::optional<std::string> problem) { assign(serverProblem_, std::move(problem)); }
void StudioModel::setRelocatingMedia(bool value) { assign(relocatingMedia_, value); }
void StudioModel::setDetailFocus(DetailFocus focus) { assign(detailFocus_, std::move(focus)); }
void StudioModel::setTakeFilter(const std::string& filter) { assign(takeFilter_, filter); }
void StudioModel::setFilteredTakes(std::optional<std::vector<Take>> takes) { assign(filteredTakes_, std::move(takes)); }
void StudioModel::setSelectedTakeIDs(std::set<std::string> ids) { assign(selectedTakeIDs_, std::move(ids)); }
void StudioModel::setCastFilter(std::optional<CastFilter> filter) { assign(castFilter_, std::move(filter)); }
void StudioModel::setScriptJobs(std::map<std::string, NativeScriptProgress> jobs) { assign(scriptJobs_, std::move(jobs)); }

void StudioModel::setMediaDirectory(const std::string& path) {
  if (path == mediaDirectory_) return;
  mediaDirectory_ = path;
  try {
    platform::UserDefaults::standard().set("native.mediaDirectory", path);
  } catch (...) {
  }
  emit changed();
}

void StudioModel::setSelectedBookID(std::optional<std::string> id) { assign(selectedBookID_, std::move(id)); }

void StudioModel::setSelectedChapterID(std::optional<std::string> id) {
  if (id == selectedChapterID_) return;
  selectedChapterID_ = std::move(id);
  emit changed();
  emit selectedChapterIDChanged();
}

void StudioModel::setSelectedTakeID(std::optional<std::string> id) {
  if (id == selectedTakeID_) return;
  selectedTakeID_ = std::move(id);
  emit changed();
  emit selectedTakeIDChanged();
}

// ---- Derived state

bool StudioModel::isConnected() const { return engine_ && !starting_ && !stopping_ && !connectionLost_; }

bool StudioModel::isRunning() const { return engine_ || starting_ || stopping_; }

bool StudioModel::busy() const {
  return working_ || !keyframeJobs.empty() || storyboardJob || castJob || takeToolJob || exportTask ||
         !scriptJobs_.empty() || deletingAsset || voiceWork;
}

std::optional<Chapter> StudioModel::selectedChapter() const {
  if (!selectedChapterID_) return std::nullopt;
  for (const auto& chapter : chapters_) {
    if (chapter.id == *selectedChapterID_) return chapter;
  }
  return std::nullopt;
}

std::optional<Book> StudioModel::selectedBook() const {
  if (selectedBookID_) {
    for (const auto& book : books_) {
      if (book.id == *selectedBookID_) return book;
    }
    return std::nullopt;
  }
  const auto chapter = selectedChapter();
  if (!chapter || !chapter->bookId) return std::nullopt;
  for (const auto& book : books_) {
    if (book.id == *chapter->bookId) return book;
  }
  return std::nullopt;
}

std::optional<Take> StudioModel::selectedTake() const {
  if (!selectedTakeID_) return std::nullopt;
  for (const auto& take : takes_) {
    if (take.id == *selectedTakeID_) return take;
  }
  if (selectedTakeSnapshot && selectedTakeSnapshot->id == *selectedTakeID_) return selectedTakeSnapshot;
  return std::nullopt;
}

std::pair<std::shared_ptr<NativeEngine>, std::string> StudioModel::connectedEngine() const {
  if (engine_ && selectedChapterID_ && isConnected()) return {engine_, *selectedChapterID_};
  throw NativeFailure("Start the engine and select a chapter first.");
}

// ---- Reporting

void StudioModel::record(const std::string& message) {
  EngineLog::write(message);
  activity_.push_back(message);
  if (activity_.size() > 100) activity_.erase(activity_.begin(), activity_.end() - 100);
  emit changed();
}

// ---- Stop

void StudioModel::stop() {
  if (busy()) {
    setError(std::string("Wait for the current import, export or render to finish before stopping."));
    return;
  }
  if (!engine_) return;
  costs.detach();
  stopping_ = true;
  starting_ = false;
  if (takeWindowTask) takeWindowTask->cancel();
  takeWindowTask.reset();
  takeWindowLoading.reset();
  requestGeneration_ = newToken();
  loading_ = false;
  if (heartbeat_) heartbeat_->cancel();
  heartbeat_.reset();
  napGuard_.reset();
  if (videoPolling) videoPolling->cancel();
  videoPolling.reset();
  if (legacyVideoPolling) legacyVideoPolling->cancel();
  legacyVideoPolling.reset();
  // A start still waiting for the lease wakes now and finds its generation replaced.
  if (startTask_) startTask_->cancel();
  startTask_.reset();
  sessionGeneration_ = newToken();
  stopTakeAudio();
  emit changed();
  closeSession(engine_);
}

void StudioModel::stopTakeAudio() {
  audioRequest = newToken();
  if (audioPlaybackMonitor) audioPlaybackMonitor->cancel();
  audioPlaybackMonitor.reset();
  takeAudioPlayer = nullptr;
  takeAudioPlaying = false;
  takeAudioLoading = false;
  takeAudioError.reset();
}

QCoro::Task<> StudioModel::closeSession(std::shared_ptr<NativeEngine> engine) {
  QPointer<StudioModel> self(this);
  auto close = environment_.closeEngine;
  // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
  auto pending1 = callEngine(shortCalls_, [engine, close] { close(*engine); });
  co_await pending1;
  if (!self) co_return;
  engine_.reset();
  stopping_ = false;
  status_ = "Engine stopped";
  emit changed();
  record("Native engine disconnected. SQLite library closed.");
}

QCoro::Task<> StudioModel::closeOnly(std::shared_ptr<NativeEngine> engine) {
  auto close = environment_.closeEngine;
  // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
  auto pending2 = callEngine(shortCalls_, [engine, close] { close(*engine); });
  co_await pending2;
}

void StudioModel::loseConnection(const std::string& message) {
  connectionLost_ = true;
  status_ = "Database connection lost";
  error_ = message;
  emit changed();
  record("Engine stopping: " + message);
  if (!busy()) stop();
}

// ---- Reloads

QCoro::Task<> StudioModel::refresh() {
  QPointer<StudioModel> self(this);
  if (!engine_) co_return;
  auto engine = engine_;
  // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
  auto pending3 = callEngine(shortCalls_, [engine] { return libraryBooks(*engine); });
  auto books = co_await pending3;
  // A read from a session that was lost or stopped meanwhile reports nothing.
  if (!self || engine_ != engine || !isConnected()) co_return;
  if (!books.ok()) {
    setError(books.failure->message);
    co_return;
  }
  assign(books_, std::move(*books.value));
  // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
  auto pending4 = callEngine(shortCalls_, [engine] { return libraryChapters(*engine); });
  auto chapters = co_await pending4;
  // A read from a session that was lost or stopped meanwhile reports nothing.
  if (!self || engine_ != engine || !isConnected()) co_return;
  if (!chapters.ok()) {
    setError(chapters.failure->message);
    co_return;
  }
  assign(chapters_, std::move(*chapters.value));
  // Built outside the co_await: temporaries inside it are destroyed twice by this compiler.
  auto pending5 = callEngine(shortCalls_, [engine] { return vb::renderJobs(*engine); });
  auto jobs = co_await pending5;
  // A read from a session that was lost or stopped meanwhile reports nothing.
  if (!self || engine_ != engine || !isConnected()) co_return;
  if (!jobs.ok()) {
    setError(jobs.failure->message);
    co_return;
  }
  renderJobs_ = std::move(*jobs.value);
  emit changed();
  if (selectedChapterID_) co_await loadTakes();
}

QCoro::Task<> StudioModel::loadTakes() {
  if (engine_ && selectedChapterID_) {
    prepareTakeChapter(*selectedChapterID_);
  } else {
    resetTakeState();
  }
  co_return;
}

void StudioModel::prepareTakeChapter(const std::string& chapterID) {
  if (loadedChapterID_ == chapterID) return;
  loadedChapterID_ = chapterID;
  takes_.clear();
  takeKeyframes.clear();
  takeEndKeyframes.clear();
  assets.clear();
  sceneMap = Document::object();
  selectedTakeSnapshot.reset();
  const bool hadTake = selectedTakeID_.has_value();
  selectedTakeID_.reset();
  detailFocus_ = DetailFocus{};
  takeWindowStart_ = 0;
  desiredTakeStart = 0;
  desiredTakeCount = 96;
  totalTakes_ = 0;
  for (const auto& chapter : chapters_) {
    if (chapter.id == chapterID) {
      totalTakes_ = chapter.shots;
      break;
    }
  }
  takeWindowError_.reset();
  if (takeWindowTask) takeWindowTask->cancel();
  takeWindowTask.reset();
  takeWindowLoading.reset();
  requestGeneration_ = newToken();
  emit changed();
  if (hadTake) emit selectedTakeIDChanged();
}

void StudioModel::resetTakeState() {
  if (takeWindowTask) takeWindowTask->cancel();
  takeWindowTask.reset();
  takeWindowLoading.reset();
  requestGeneration_ = newToken();
  loading_ = false;
  takes_.clear();
  assets.clear();
  takeKeyframes.clear();
  totalTakes_ = 0;
  selectedTakeSnapshot.reset();
  const bool hadTake = selectedTakeID_.has_value();
  selectedTakeID_.reset();
  detailFocus_ = DetailFocus{};
  loadedChapterID_.reset();
  emit changed();
  if (hadTake) emit selectedTakeIDChanged();
}

}  // namespace vb
