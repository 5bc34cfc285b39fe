#pragma once
// The engine session: opening a library under its writer lease, waiting out a previous
// session's lease, the heartbeat that keeps the lease alive, stopping, and the reloads of the
// library lists. Main thread only. A write that changes a value emits `changed()`; a write of the
// value already held emits nothing.
#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/AudioPlayer.hpp"
#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/StagePlan/StageScenes.hpp"

class QThreadPool;

namespace vb {
namespace platform {
struct HttpRequest;
}

class NativeEngine;
class StudioModel;
struct NativeRenderConfiguration;
struct NativeRenderTransport;
class TimelineMediaPlayer;

// Reads one window of a chapter's takes: (chapter id, offset, limit).
using TakeWindowLoader =
    std::function<QCoro::Task<NativeTakeWindow>(std::string chapterID, std::int64_t offset, std::int64_t limit)>;

// The stage reads behind the stage sets; default: the engine's.
struct StageReads {
  std::function<NativeStageScenes(NativeEngine&, const std::string&)> scenes;
  std::function<std::set<std::string>(NativeEngine&, const std::string&)> basis;
};

// The stage operations behind the stage link; default: the engine's.
struct StageCalls {
  using TakeIDs = std::vector<std::string>;
  std::function<TakeIDs(NativeEngine&, const std::string& chapterID, const TakeIDs&, bool stage)> setBasis;
  std::function<TakeIDs(NativeEngine&, const std::string& chapterID, const TakeIDs&)> keyframeTakeIDs;
  std::function<TakeIDs(NativeEngine&, const std::string& chapterID, const TakeIDs&)> restoreKeyframes;
  std::function<std::map<std::string, std::filesystem::path>(NativeEngine&, const std::string& chapterID, const TakeIDs&)>
      audio;
};

// Where the stage program is looked for and how a link reaches the desktop's handler.
struct StageLaunch {
  std::optional<std::filesystem::path> studioFolder;  // default: the studio program's folder
  std::optional<std::string> searchPath;              // default: $PATH
  std::function<bool(const std::string& link)> openLink;  // default: the desktop's URL opener
};

// The render loops' engine calls; default: the engine's queue pump and older video poll.
struct RenderCalls {
  std::function<bool(NativeEngine&, const NativeRenderConfiguration&, const NativeRenderTransport&)> pump;
  std::function<bool(NativeEngine&, const NativeRenderConfiguration&)> poll;
};

// Outside calls of the session, injected by tests.
struct StudioEnvironment {
  std::shared_ptr<SessionTimers> timers;           // default: real timers
  std::function<std::string()> uuid;               // default: random UUIDs
  std::function<void(NativeEngine&)> closeEngine;  // default: NativeEngine::close
  std::function<std::shared_ptr<NativeEngine>(const std::string&, const std::filesystem::path&)> makeEngine;
  std::function<std::string()> defaultMediaDirectory;  // default: AppFolders
  FilePanels::Presenter presentPanel;                 // default: the window-modal file dialog
  FilePanels::Reporter reportPanel;                   // default: usage events
  FilePanels::ManyPresenter presentFilesPanel;        // default: the file dialog for several files
  std::function<std::unique_ptr<VideoPlayer>()> makeVideoPlayer;  // default: Qt Multimedia, no sound
  std::function<std::unique_ptr<TimelineMediaPlayer>()> makeTimelinePlayer;  // default: Qt Multimedia
  TakeWindowLoader takeWindowLoader;                                // default: the engine's take index
  StageReads stageReads;
  StageCalls stageCalls;
  StageLaunch stageLaunch;
  RenderCalls renderCalls;
  std::function<std::optional<std::string>(const std::string& account)> scriptCredentials;  // default: the keyring
  std::function<std::string(const platform::HttpRequest&)> scriptSend;  // default: the script models' sender
  AudioPlayerMaker makeAudioPlayer;  // default: probed by Platform/Media, played by Qt Multimedia
  // The voice provider's key lookup and sends (ElevenLabs; the language models of voice casting).
  std::function<std::optional<std::string>(const std::string& account)> voiceCredentials;  // default: the keyring
  std::function<std::string(const platform::HttpRequest&)> voiceSend;       // default: the shared provider send
  std::function<std::string(const platform::HttpRequest&)> voiceModelSend;  // default: the shared model send
};

// The two pools engine calls run on: short calls (heartbeat, refreshes, reads) share one, long
// jobs (script generation, renders, exports) another, so a long job never starves the heartbeat.
struct EnginePools {
  QThreadPool* shortCalls = nullptr;
  QThreadPool* longJobs = nullptr;
};

class SessionController : public QObject {
  Q_OBJECT
 public:
  // `studio` owns this controller and outlives it.
  SessionController(StudioModel& studio, StudioEnvironment environment, EnginePools pools);
  ~SessionController() override;

  std::shared_ptr<NativeEngine> engine() const { return engine_; }
  bool starting() const { return starting_; }
  bool stopping() const { return stopping_; }
  bool connectionLost() const { return connectionLost_; }
  const std::string& status() const { return status_; }
  void setStatus(const std::string& status);
  const std::string& activeDatabase() const { return activeDatabase_; }
  // Drawn anew by every start and stop; a loop of an older session ends when it sees another.
  const std::string& generation() const { return sessionGeneration_; }
  const std::shared_ptr<TaskControl>& heartbeat() const { return heartbeat_; }
  const std::optional<std::string>& napGuard() const { return napGuard_; }

  bool isConnected() const;
  bool isRunning() const;

  // Opens `database` (trimmed) in the media folder; does nothing while a session runs.
  void start(const std::string& database);
  // Closes the library; refused while an operation runs.
  void stop();
  void loseConnection(const std::string& message);
  // Reloads the books, chapters and render jobs of the open library.
  QCoro::Task<> refresh();

  const StudioEnvironment& environment() const { return environment_; }
  std::shared_ptr<SessionTimers> sharedTimers() const { return environment_.timers; }

  // Cancels the loops and gives an open library back; the model calls it when it goes.
  void shutDown();

 signals:
  void changed();

 private:
  QCoro::Task<> runStart(std::shared_ptr<NativeEngine> engine, std::string generation,
                         std::shared_ptr<TaskControl> control);
  QCoro::Task<> startFailed(std::shared_ptr<NativeEngine> engine, std::string generation, std::string message);
  QCoro::Task<> ready(std::shared_ptr<NativeEngine> engine);
  QCoro::Task<> runHeartbeat(std::shared_ptr<NativeEngine> engine, std::shared_ptr<TaskControl> control);
  QCoro::Task<> closeSession(std::shared_ptr<NativeEngine> engine);
  QCoro::Task<> closeOnly(std::shared_ptr<NativeEngine> engine);
  bool current(const std::shared_ptr<NativeEngine>& engine) const;

  StudioModel& studio_;
  StudioEnvironment environment_;
  EnginePools pools_;

  std::shared_ptr<NativeEngine> engine_;
  bool starting_ = false;
  bool stopping_ = false;
  bool connectionLost_ = false;
  // Refreshes read on a pool and can finish out of order; only the latest one started applies.
  std::uint64_t refreshes_ = 0;
  std::string status_ = "Engine stopped";
  std::shared_ptr<TaskControl> heartbeat_;
  std::shared_ptr<TaskControl> startTask_;
  std::optional<std::string> napGuard_;
  std::string sessionGeneration_;
  std::string activeDatabase_ = "vellumbright_desktop";
};

}  // namespace vb
