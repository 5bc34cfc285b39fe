#pragma once
// The studio app's one model: the engine session, the library as the windows show it, the
// selection, and the state of every long job. Main thread only. Every write that changes a
// value emits `changed()`; a write of the value already held emits nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "Vellumbright/Costs/CostModel.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "VellumbrightCore/Bridge/NativeRenderJobs.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QThreadPool;
class QMediaPlayer;

namespace vb {

class NativeEngine;

// Outcome of a finished job: a finished sentence and whether it failed.
struct JobOutcome {
  std::string message;
  bool failed = false;
  bool operator==(const JobOutcome&) const = default;
};

struct ScriptOutcome {
  std::string message;
  bool failed = false;
  std::string stage;
  bool operator==(const ScriptOutcome&) const = default;
};

// Records of subsystems that are not wired into the studio yet travel as their documents.
using NativeSceneMap = Document;
using NativeAsset = Document;
using NativeTakeRenderState = Document;
using NativeScriptProgress = Document;
using StoryboardDraft = Document;
using NativeCastImportItem = Document;
using ScriptRevisionRequest = Document;
using NativeProductionProgress = Document;

// Outside calls of the session, injected by tests.
struct StudioEnvironment {
  std::shared_ptr<SessionTimers> timers;                   // default: real timers
  std::function<std::string()> uuid;                       // default: random UUIDs
  std::function<void(NativeEngine&)> closeEngine;          // default: NativeEngine::close
  std::function<std::shared_ptr<NativeEngine>(const std::string&, const std::filesystem::path&)> makeEngine;
  std::function<std::string()> defaultMediaDirectory;      // default: AppFolders
};

class StudioModel : public QObject {
  Q_OBJECT
 public:
  using TakeWindowLoader = std::function<QCoro::Task<NativeTakeWindow>(std::string, std::int64_t, std::int64_t)>;

  struct NewChapterRequest {
    std::string id;
    std::optional<std::string> bookID;
  };
  struct AudioBatch {
    std::string title;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::string current;
    bool cancelling = false;
    std::optional<std::string> detail;
    double started = 0;
    bool operator==(const AudioBatch&) const = default;
  };
  struct StageArrival {
    std::string id;
    std::string chapterID;
    std::vector<std::string> takeIDs;
    bool publish = false;
    bool withVideo = false;
  };
  struct StoryboardSwitch {
    std::string id;
    std::vector<std::string> takeIDs;
    std::vector<std::string> restorable;
  };
  struct StageVideoPlayback {
    std::string takeID;
    std::string title;
    std::string video;
    std::optional<std::string> audio;
    std::optional<std::string> keyframe;
    bool threeD = false;
  };
  struct ChapterExport {
    std::string id;
    std::string chapter;
    std::optional<std::string> destination;
    std::optional<Document> summary;
    std::optional<std::string> failure;
  };
  struct RenderReviewRequest {
    std::string id;
    std::vector<std::string> takeIDs;
    bool stage = false;
  };
  struct ScriptModal {
    std::string id;
  };
  struct CastImportRequest {
    std::string id;
    std::string book;
    std::vector<NativeCastImportItem> items;
  };
  struct DetailFocus {
    enum class Kind { character, object, take };
    Kind kind = Kind::take;
    std::string name;
    bool operator==(const DetailFocus&) const = default;
  };
  struct CastFilter {
    std::vector<std::string> characters;
    std::vector<std::string> objects;
    bool matchAll = false;
    bool speakingOnly = false;
    bool operator==(const CastFilter&) const = default;
  };
  struct KeyframeBatchItem {
    Document fields;  // id, number, title, slots, chainedFrom, current, newFrameID, ...
    bool operator==(const KeyframeBatchItem&) const = default;
  };
  struct KeyframeBatch {
    std::string notes;
    std::vector<KeyframeBatchItem> items;
    bool operator==(const KeyframeBatch&) const = default;
  };
  enum class GuideStep { story, cast, voices, storyboards, refine, render, perfect, export_ };

  explicit StudioModel(std::optional<TakeWindowLoader> takeWindowLoader = std::nullopt,
                       StudioEnvironment environment = {}, QObject* parent = nullptr);
  ~StudioModel() override;

  // ---- Owned models
  CostModel costs;

  // ---- Engine session
  std::shared_ptr<NativeEngine> engine() const { return engine_; }
  bool starting() const { return starting_; }
  bool stopping() const { return stopping_; }
  bool connectionLost() const { return connectionLost_; }
  const std::string& status() const { return status_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::vector<std::string>& activity() const { return activity_; }
  bool working() const { return working_; }
  const std::string& sessionGeneration() const { return sessionGeneration_; }
  const std::string& activeDatabase() const { return activeDatabase_; }
  const std::optional<std::string>& serverProblem() const { return serverProblem_; }
  const std::shared_ptr<TaskControl>& heartbeat() const { return heartbeat_; }
  const std::optional<std::string>& napGuard() const { return napGuard_; }
  std::shared_ptr<TaskControl> videoPolling;
  std::shared_ptr<TaskControl> legacyVideoPolling;
  bool handlingStalled = false;

  void setStatus(const std::string& status);
  void setError(std::optional<std::string> error);
  void setWorking(bool working);
  void setServerProblem(std::optional<std::string> problem);

  // ---- Library and selection
  const std::string& mediaDirectory() const { return mediaDirectory_; }
  void setMediaDirectory(const std::string& path);  // saved as native.mediaDirectory
  bool relocatingMedia() const { return relocatingMedia_; }
  void setRelocatingMedia(bool value);
  const std::vector<Book>& books() const { return books_; }
  const std::vector<Chapter>& chapters() const { return chapters_; }
  const std::optional<std::string>& selectedBookID() const { return selectedBookID_; }
  const std::optional<std::string>& selectedChapterID() const { return selectedChapterID_; }
  const std::optional<std::string>& selectedTakeID() const { return selectedTakeID_; }
  void setSelectedBookID(std::optional<std::string> id);
  void setSelectedChapterID(std::optional<std::string> id);
  void setSelectedTakeID(std::optional<std::string> id);
  const std::vector<NativeRenderJob>& renderJobs() const { return renderJobs_; }
  const DetailFocus& detailFocus() const { return detailFocus_; }
  void setDetailFocus(DetailFocus focus);

  // ---- Take window
  const std::vector<Take>& takes() const { return takes_; }
  std::int64_t totalTakes() const { return totalTakes_; }
  std::int64_t takeWindowStart() const { return takeWindowStart_; }
  std::int64_t desiredTakeStart = 0;
  std::int64_t desiredTakeCount = 96;
  bool loading() const { return loading_; }
  const std::optional<std::string>& takeWindowError() const { return takeWindowError_; }
  std::shared_ptr<TaskControl> takeWindowTask;
  std::optional<std::pair<std::int64_t, std::int64_t>> takeWindowLoading;
  const std::string& requestGeneration() const { return requestGeneration_; }
  const std::optional<std::string>& loadedChapterID() const { return loadedChapterID_; }
  std::optional<Take> selectedTakeSnapshot;
  std::optional<TakeWindowLoader> injectedTakeWindowLoader;
  std::vector<NativeAsset> assets;
  std::map<std::string, std::string> takeKeyframes;
  std::map<std::string, std::string> takeEndKeyframes;
  NativeSceneMap sceneMap = Document::object();
  bool detectingScenes = false;
  std::map<std::string, NativeTakeRenderState> takeRenderStates;
  std::int64_t renderChoiceRevision = 0;
  std::int64_t queueRevision = 0;
  std::int64_t trashCount = 0;

  // ---- Filters and multi-selection
  const std::string& takeFilter() const { return takeFilter_; }
  void setTakeFilter(const std::string& filter);
  const std::optional<std::vector<Take>>& filteredTakes() const { return filteredTakes_; }
  void setFilteredTakes(std::optional<std::vector<Take>> takes);
  std::map<std::string, std::string> filteredKeyframes;
  std::map<std::string, std::string> filteredEndKeyframes;
  const std::set<std::string>& selectedTakeIDs() const { return selectedTakeIDs_; }
  void setSelectedTakeIDs(std::set<std::string> ids);
  const std::optional<CastFilter>& castFilter() const { return castFilter_; }
  void setCastFilter(std::optional<CastFilter> filter);

  // ---- Playback (players are made only when media is played, which this window does not yet)
  QMediaPlayer* player = nullptr;
  std::optional<std::string> videoURL;
  std::optional<std::string> keyframeURL;
  QMediaPlayer* takeAudioPlayer = nullptr;
  bool takeAudioPlaying = false;
  bool takeAudioLoading = false;
  std::optional<std::string> takeAudioError;
  std::shared_ptr<TaskControl> audioPlaybackMonitor;
  std::string audioRequest;
  std::set<std::string> takeAudioChecked;
  QMediaPlayer* voiceSamplePlayer = nullptr;
  QMediaPlayer* voiceTestPlayer = nullptr;
  std::optional<std::string> playingAudio;
  std::shared_ptr<TaskControl> playingWatch;

  // ---- Jobs and their progress
  std::optional<std::string> castJob;
  std::optional<JobOutcome> castResult;
  std::int64_t castRevision = 0;
  std::shared_ptr<TaskControl> castTask;
  bool deletingAsset = false;
  std::optional<std::string> storyboardJob;
  std::optional<JobOutcome> storyboardResult;
  std::int64_t storyboardRevision = 0;
  std::shared_ptr<TaskControl> storyboardTask;
  std::map<std::string, StoryboardDraft> storyboardDrafts;
  std::optional<std::string> takeToolJob;
  std::optional<JobOutcome> takeToolResult;
  std::shared_ptr<TaskControl> takeToolTask;
  std::optional<NativeScriptProgress> voiceWork;
  std::optional<std::string> voiceWorkResult;
  std::int64_t voiceRevision = 0;
  std::shared_ptr<TaskControl> voiceTask;
  bool voiceReviewRequested = false;
  std::optional<NativeScriptProgress> revisionProgress;
  std::optional<std::string> revisionFailure;
  std::int64_t revisionsChanged = 0;
  std::optional<ScriptRevisionRequest> revisionRequest;
  std::shared_ptr<TaskControl> revisionTask;
  std::map<std::string, std::string> keyframeJobs;
  std::map<std::string, JobOutcome> keyframeResults;
  std::optional<KeyframeBatch> keyframeBatch;
  std::optional<std::string> keyframeBatchJob;
  std::shared_ptr<TaskControl> keyframeBatchTask;
  bool keyframeBatchReviewRequested = false;
  bool timelineKeyframeReviewRequested = false;
  bool keyframeBatchReviewVisible = false;
  bool timelineOpen = false;
  std::shared_ptr<TaskControl> exportTask;
  std::int64_t exportRevision = 0;
  std::optional<ChapterExport> chapterExport;
  const std::map<std::string, NativeScriptProgress>& scriptJobs() const { return scriptJobs_; }
  void setScriptJobs(std::map<std::string, NativeScriptProgress> jobs);
  std::map<std::string, ScriptOutcome> scriptOutcomes;
  std::map<std::string, std::shared_ptr<TaskControl>> scriptTasks;
  std::optional<ScriptModal> scriptModal;
  std::optional<std::string> pendingScriptChapter;
  std::optional<CastImportRequest> castImportRequest;
  std::optional<std::vector<NativeCastImportItem>> castImportChoice;
  std::optional<AudioBatch> audioBatch;
  std::shared_ptr<TaskControl> audioBatchTask;
  std::optional<std::string> backgroundAudioJob;
  std::optional<std::string> demucsInstall;
  std::optional<JobOutcome> demucsInstallResult;
  std::shared_ptr<TaskControl> demucsInstallTask;
  bool presentingDemucsSetup = false;
  bool demucsOfferedThisLaunch = false;

  // ---- Sheets, requests and guide
  std::optional<Book> costSettingsBook;
  bool presentingSamples = false;
  bool sampleWalkthroughPending = false;
  bool presentingNewBook = false;
  std::optional<NewChapterRequest> newChapter;
  std::optional<Book> workingFolderBook;
  std::optional<Chapter> deletingChapter;
  std::optional<RenderReviewRequest> renderReview;
  bool guideVisible = true;
  std::optional<NativeProductionProgress> guideProgress;
  std::map<std::string, std::vector<std::string>> guideMarks;
  std::optional<std::string> dezeZerivSignInReason;
  std::int64_t dezeZerivSignInRequests = 0;
  double dezeZerivSignInSnoozedUntil = -1e300;

  // ---- Stage app link
  std::optional<StageArrival> stageArrival;
  std::optional<StageArrival> stageKeyframes;
  std::set<std::string> stageTakeIDs;
  std::set<std::string> staleStageTakeIDs;
  std::set<std::string> stageBasisIDs;
  std::optional<StoryboardSwitch> storyboardSwitch;
  std::optional<StageVideoPlayback> stageVideoPlayback;

  // ---- Derived state
  bool isConnected() const;
  bool isRunning() const;
  bool busy() const;
  std::optional<Book> selectedBook() const;
  std::optional<Take> selectedTake() const;
  // The selected chapter's record in `chapters`, if listed.
  std::optional<Chapter> selectedChapter() const;
  // The engine and the selected chapter id, or NativeFailure "Start the engine and select a chapter first."
  std::pair<std::shared_ptr<NativeEngine>, std::string> connectedEngine() const;

  // ---- Actions
  void record(const std::string& message);
  void start(const std::string& database);
  void stop();
  void stopTakeAudio();
  void loseConnection(const std::string& message);
  QCoro::Task<> refresh();
  QCoro::Task<> loadTakes();

  static std::string defaultDataDirectory();
  SessionTimers& timers() { return *environment_.timers; }
  std::shared_ptr<SessionTimers> sharedTimers() const { return environment_.timers; }
  // Short engine calls (heartbeat, refreshes, reads) share this pool.
  QThreadPool* shortCalls() const { return shortCalls_; }

 signals:
  void changed();
  void selectedChapterIDChanged();
  void selectedTakeIDChanged();

 private:
  QCoro::Task<> runStart(std::shared_ptr<NativeEngine> engine, std::string generation,
                         std::shared_ptr<TaskControl> control);
  QCoro::Task<> startFailed(std::shared_ptr<NativeEngine> engine, std::string generation, std::string message);
  QCoro::Task<> ready(std::shared_ptr<NativeEngine> engine);
  QCoro::Task<> runHeartbeat(std::shared_ptr<NativeEngine> engine, std::shared_ptr<TaskControl> control);
  QCoro::Task<> closeSession(std::shared_ptr<NativeEngine> engine);
  QCoro::Task<> closeOnly(std::shared_ptr<NativeEngine> engine);
  void prepareTakeChapter(const std::string& chapterID);
  void resetTakeState();
  std::string newToken();

  template <class T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    emit changed();
  }

  StudioEnvironment environment_;
  QThreadPool* shortCalls_;
  QThreadPool* longCalls_;

  std::shared_ptr<NativeEngine> engine_;
  bool starting_ = false;
  bool stopping_ = false;
  bool connectionLost_ = false;
  std::string status_ = "Engine stopped";
  std::optional<std::string> error_;
  std::vector<std::string> activity_;
  bool working_ = false;
  std::shared_ptr<TaskControl> heartbeat_;
  std::shared_ptr<TaskControl> startTask_;
  std::optional<std::string> napGuard_;
  std::string sessionGeneration_;
  std::string activeDatabase_ = "vellumbright_desktop";
  std::optional<std::string> serverProblem_;

  std::string mediaDirectory_;
  bool relocatingMedia_ = false;
  std::vector<Book> books_;
  std::vector<Chapter> chapters_;
  std::optional<std::string> selectedBookID_;
  std::optional<std::string> selectedChapterID_;
  std::optional<std::string> selectedTakeID_;
  std::vector<NativeRenderJob> renderJobs_;
  DetailFocus detailFocus_;

  std::vector<Take> takes_;
  std::int64_t totalTakes_ = 0;
  std::int64_t takeWindowStart_ = 0;
  bool loading_ = false;
  std::optional<std::string> takeWindowError_;
  std::string requestGeneration_;
  std::optional<std::string> loadedChapterID_;

  std::string takeFilter_;
  std::optional<std::vector<Take>> filteredTakes_;
  std::set<std::string> selectedTakeIDs_;
  std::optional<CastFilter> castFilter_;
  std::map<std::string, NativeScriptProgress> scriptJobs_;
};

}  // namespace vb
