#pragma once
// The player model of one timeline window: a page of at most 50 of the chapter's takes, the
// current take and the multi-selection, the one media player every take plays on, the render
// states of the chapter's takes, and the two loops that move the play head (one follows the
// player, one times a take that has no media and is shown as a still).
//
// Main thread only. Every write that changes a value emits `changed()`. Engine reads run on the
// studio's short-call pool; their answers are taken only while the model lives, is not closed,
// and the answer's token (`pageRequest` for pages, `request` for a take's media) is still the
// model's.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QUuid>
#include <QCoro/QCoroTask>

#include "Vellumbright/NativeTimeline/TimelineMediaPlayer.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "VellumbrightCore/Library/NativeTimeline.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderReports.hpp"

class QThreadPool;

namespace vb {

class NativeEngine;

// Reads one page of a chapter's takes: (engine, chapter id, offset, take number). Runs on a
// worker of the short-call pool.
using TimelinePageRead = std::function<NativeTimelinePage(NativeEngine&, const std::string& chapterID,
                                                          std::int64_t offset, std::optional<std::int64_t> number)>;

// What the model is given besides its chapter.
struct TimelineEnvironment {
  std::unique_ptr<TimelineMediaPlayer> player;  // required; made with the model, never replaced
  std::shared_ptr<SessionTimers> timers;        // required; the loops' clock and ticks
  QThreadPool* pool = nullptr;                  // required; engine reads and media probes
  TimelinePageRead pageRead;                    // default: the engine's timeline page
  // The playable length of a media file in seconds; none when it has none. Runs on the pool and
  // throws with the reason when the file can't be opened. Default: the platform's media reader.
  std::function<std::optional<double>(const std::filesystem::path&)> mediaDuration;
};

class NativeTimelineModel : public QObject {
  Q_OBJECT
 public:
  // Pause between two passes of either loop, in seconds.
  static constexpr double tick = 0.033;
  // A take has ended once its time reaches `mediaDuration` minus this.
  static constexpr double endTolerance = 0.015;

  NativeTimelineModel(std::shared_ptr<NativeEngine> engine, std::string chapterID, std::string title,
                      TimelineEnvironment environment, QObject* parent = nullptr);
  ~NativeTimelineModel() override;

  // ---- Fixed at creation
  const QUuid& id() const { return id_; }
  const std::string& chapterID() const { return chapterID_; }
  const std::string& title() const { return title_; }
  const std::shared_ptr<NativeEngine>& engine() const { return engine_; }
  TimelineMediaPlayer& player() { return *player_; }

  // ---- Observed state
  const std::vector<NativeTimelineTake>& items() const { return items_; }
  const NativeSceneMap& scenes() const { return scenes_; }
  std::int64_t offset() const { return offset_; }
  std::int64_t total() const { return total_; }
  int selectedIndex() const { return selectedIndex_; }
  const std::set<std::string>& selection() const { return selection_; }
  int anchor() const { return anchor_; }
  double localTime() const { return localTime_; }
  bool playing() const { return playing_; }
  bool loading() const { return loading_; }
  bool busy() const { return busy_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::string& previewMode() const { return previewMode_; }
  const std::string& renditionID() const { return renditionID_; }
  float speed() const { return speed_; }
  float volume() const { return volume_; }
  bool silenced() const { return silenced_; }
  bool mediaReady() const { return mediaReady_; }
  double mediaDuration() const { return mediaDuration_; }
  const QUuid& request() const { return request_; }
  const QUuid& pageRequest() const { return pageRequest_; }
  bool closed() const { return closed_; }
  bool refreshingRenders() const { return refreshingRenders_; }
  const std::map<std::string, NativeTakeRenderState>& renderStates() const { return renderStates_; }
  bool holding() const { return holding_; }
  bool stopAtTakeEnd() const { return stopAtTakeEnd_; }

  // Writing these does not change what plays: the views that write them then activate the
  // current take again.
  void setPreviewMode(const std::string& mode);
  void setRenditionID(const std::string& id);
  // Acts on the player at once: the rate while playing, the volume always (0 while `silenced`).
  void setSpeed(float speed);
  void setVolume(float volume);
  // The multi-selection and the take operations that run one at a time write these.
  void setSelection(std::set<std::string> takeIDs);
  void setBusy(bool busy);
  // The take operations (selection, deletion, export) report and move the range start here.
  void setMessage(std::optional<std::string> message);
  void setAnchor(int index);
  void setStopAtTakeEnd(bool stop);

  // ---- Derived
  // The current take: the entry at `selectedIndex`, if there is one.
  const NativeTimelineTake* selected() const;
  // The page's takes laid end to end from 0, each at least a millisecond long.
  std::vector<NativeTimelineSpan> spans() const;
  // The play head on the page's time axis.
  double position() const;
  // The take's place in the chapter, from 1; none when it is not on this page.
  std::optional<std::int64_t> position(const std::string& takeID) const;
  // The version of the current take to play, if any.
  std::optional<NativeTimelineVersion> currentVersion() const;
  // The file the current take plays: the version's video in the "video" preview, else the take's
  // audio clip; none when it has neither.
  std::optional<std::filesystem::path> currentMedia() const;

  // ---- Pages
  // Loads the page holding take `number`, else the page at `offset` (the current one when none),
  // and makes a take current: the numbered one, else the one current before, else the first.
  QCoro::Task<> load(std::optional<std::int64_t> offset, std::optional<std::int64_t> number);
  // Makes the take `step` places from `takeID` current, across a page edge when needed (landing
  // on the edge's take), and returns it; none when there is no such take.
  QCoro::Task<std::optional<Take>> neighbour(std::string takeID, int step);

  // ---- Renders
  QCoro::Task<> refreshRenderStates();
  // Reloads the page's versions without moving the user, and activates the current take again
  // only when what it plays changed.
  QCoro::Task<> refreshRenders();

  // ---- Activation and transport
  // Makes entry `index` current at `local` seconds into it and loads its media in the
  // background; playback starts when `resume`. `keepVersion` keeps `renditionID`.
  void activate(int index, double local, bool resume, bool keepVersion);
  void pause();
  void togglePlayback();
  // Plays the current take from its start and stops at its end.
  void playCurrentTake();
  // The next take of the page: playing on when `automatic`, else paused at its start. At the
  // page's end playback stops (with a notice when `automatic`).
  void next(bool automatic);
  // Shuts the model down for good: nothing loads, plays or ticks afterwards.
  void close();

  // ---- Selection
  // A click on entry `index`: Shift adds the range from the anchor (Shift wins over Ctrl), Ctrl
  // toggles the take and moves the anchor, a plain click selects the take alone; then the take
  // becomes current at its start, paused. An index off the page does nothing.
  void select(int index, Qt::KeyboardModifiers modifiers);

 signals:
  void changed();

 private:
  template <class T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    emit changed();
  }

  QCoro::Task<bool> loadPage(std::optional<std::int64_t> offset, std::optional<std::int64_t> number);
  QCoro::Task<> loadMedia(std::filesystem::path file, QUuid token, double length, bool silence, bool resume,
                          std::shared_ptr<TaskControl> control);
  QCoro::Task<> followPlayback(QUuid token, std::shared_ptr<TaskControl> control);
  QCoro::Task<> holdStill(QUuid token, std::shared_ptr<TaskControl> control);
  void play();
  void finishTake();
  void monitor(const QUuid& token);
  // One pass of each loop; false when the loop ends.
  bool playbackPass();
  bool holdPass(double& last);
  void applyVolume();
  void setLocalTime(double seconds);
  std::string defaultRendition() const;
  double takeLength(int index) const;
  bool validIndex(int index) const { return index >= 0 && index < static_cast<int>(items_.size()); }
  static void cancel(std::shared_ptr<TaskControl>& task);

  const QUuid id_;
  const std::string chapterID_;
  const std::string title_;
  const std::shared_ptr<NativeEngine> engine_;
  std::unique_ptr<TimelineMediaPlayer> player_;
  std::shared_ptr<SessionTimers> timers_;
  QThreadPool* pool_;
  TimelinePageRead pageRead_;
  std::function<std::optional<double>(const std::filesystem::path&)> mediaDurationRead_;

  std::vector<NativeTimelineTake> items_;
  NativeSceneMap scenes_;
  std::int64_t offset_ = 0;
  std::int64_t total_ = 0;
  int selectedIndex_ = 0;
  std::set<std::string> selection_;
  int anchor_ = 0;
  double localTime_ = 0;
  bool playing_ = false;
  bool loading_ = false;
  bool busy_ = false;
  std::optional<std::string> message_;
  std::string previewMode_ = "video";
  std::string renditionID_;
  float speed_ = 1.0F;
  float volume_ = 1.0F;
  bool silenced_ = false;
  bool mediaReady_ = false;
  double mediaDuration_ = 0;
  QUuid request_;
  QUuid pageRequest_;
  bool closed_ = false;
  bool refreshingRenders_ = false;
  std::map<std::string, NativeTakeRenderState> renderStates_;
  std::shared_ptr<TaskControl> mediaTask_;
  std::shared_ptr<TaskControl> playbackTask_;
  bool holding_ = false;
  std::shared_ptr<TaskControl> holdTask_;
  bool stopAtTakeEnd_ = false;
};

}  // namespace vb
