#pragma once
// Audio batches: changes of many takes' audio (voice-over and video-audio mutes, music removal,
// background audio, music levels, speaker mutes, mute reconciliation) run one at a time on a
// thread of their own, with a progress record the main window shows as an overlay with a Cancel
// button, a one-line summary in the activity list, and a reload of the take window, the scene
// map and the selected video afterwards. Also the two take-audio queries and re-cutting a take's
// audio span. Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/Audio/NativeMusicLevel.hpp"
#include "VellumbrightCore/Finishing/BackgroundAudio.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeAudioEdit.hpp"

class QThreadPool;

namespace vb {

class NativeEngine;
class StudioModel;
struct EnginePools;

// The overlay's state while a batch runs.
struct AudioBatch {
  std::string title;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string current;
  bool cancelling = false;
  std::optional<std::string> detail;
  std::chrono::system_clock::time_point started;
  bool operator==(const AudioBatch&) const = default;
};

// The title of a take-audio change: a clause for each setting given ("Muting the voice-over",
// "Unmuting the video audio"), joined by " and " with the second in lower case; empty when none
// is given.
std::string takeAudioTitle(std::optional<bool> voiceMuted, std::optional<bool> videoAudioMuted);
// The same title in the past tense ("Muted the voice-over and unmuted the video audio").
std::string takeAudioPastTense(const std::string& title);
// "Restoring the original audio" at 0.995 or more, else "Lowering the music to N%"; none for a
// level that is not a finite number.
std::optional<std::string> musicLevelTitle(double level);
// " N take." / " N takes." as the summaries end.
std::string takeCount(std::int64_t count);

class AudioBatches : public QObject {
  Q_OBJECT
 public:
  // What a batch does on its thread: (engine, chapter id, progress, stop) to the engine's result.
  using Work = std::function<NativeBackgroundAudioResult(NativeEngine& engine, const std::string& chapterID,
                                                         const TakeAudioProgress& progress, std::stop_token stop)>;

  // `studio` owns this controller and outlives it.
  AudioBatches(StudioModel& studio, EnginePools pools);
  // Stops a running batch and waits for its thread.
  ~AudioBatches() override;

  // ---- State (audioBatchChanged())
  // The running batch's title and "…"; none while no batch runs.
  const std::optional<std::string>& backgroundAudioJob() const { return backgroundAudioJob_; }
  // The overlay; none when no batch runs or the batch shows none.
  const std::optional<AudioBatch>& audioBatch() const { return audioBatch_; }
  // Chapters whose renders were already compared with their mute settings.
  const std::set<std::string>& takeAudioChecked() const { return takeAudioChecked_; }

  // ---- Batches: each returns once its batch (if one started) has ended, reloads included.
  QCoro::Task<> setTakeAudio(std::vector<std::string> takeIDs, std::optional<bool> voiceMuted,
                             std::optional<bool> videoAudioMuted);
  QCoro::Task<> setVideoMusicRemoved(std::vector<std::string> takeIDs, bool removed);
  QCoro::Task<> setBackgroundAudio(std::vector<std::string> takeIDs, bool keep);
  QCoro::Task<> setMusicLevel(std::vector<std::string> takeIDs, double level);
  // No take ids: all of the speaker's takes.
  QCoro::Task<> setSpeakerMuted(std::string name, bool muted, std::optional<std::vector<std::string>> takeIDs);
  // Brings the selected chapter's renders in line with their takes' settings, once per chapter
  // while the app runs.
  QCoro::Task<> finishTakeAudio();
  // The overlay's Cancel: the engine leaves the remaining takes as they were.
  void cancel();

  // ---- Queries: none without an engine and chapter or when the engine fails.
  QCoro::Task<std::optional<double>> musicLevel(std::string takeID);
  QCoro::Task<std::optional<bool>> backgroundAudioRemoved(std::string takeID);
  // Makes start…end (seconds of the chapter recording) the take's audio. Throws NativeFailure.
  QCoro::Task<NativeTakeAudioEditResult> setTakeAudioRange(std::string takeID, double start, double end);

  // The outside work of the re-mixes and separations; an empty member takes the program's own.
  void setTools(MusicLevelTools tools) { tools_ = std::move(tools); }

 signals:
  void changed();
  void audioBatchChanged();

 private:
  struct Running;
  QCoro::Task<> runAudioBatch(std::string title, std::int64_t count, bool modal, std::optional<std::string> detail,
                              std::function<std::string(const NativeBackgroundAudioResult&)> summary, Work work);
  void updateAudioBatch(std::int64_t done, std::int64_t total, const std::string& current);
  void setBackgroundAudioJob(std::optional<std::string> job);
  void setAudioBatch(std::optional<AudioBatch> batch);

  StudioModel& studio_;
  QThreadPool* shortCalls_;
  // Each batch's work runs here, never waiting for the short calls.
  QThreadPool* threads_;
  MusicLevelTools tools_;
  std::optional<std::string> backgroundAudioJob_;
  std::optional<AudioBatch> audioBatch_;
  std::shared_ptr<Running> running_;
  std::set<std::string> takeAudioChecked_;
};

}  // namespace vb
