#pragma once
// The selected take's media and the model's voice players: the take's cut audio on a player of
// its own (stale loads dropped by a request token, a 0.2 s watch following playback), the take's
// video toggled against it, the choice of a take's render in use, and the test player (audio
// files, voice test lines, with a 0.3 s watch) and the sample player (a voice's sample stream).
// Main thread only; the watches sleep on the session timers.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/AudioPlayer.hpp"

class QThreadPool;

namespace vb {

class StudioModel;
class TaskControl;
struct StudioEnvironment;
struct EnginePools;

class TakeMedia : public QObject {
  Q_OBJECT
 public:
  // `studio` owns this controller and outlives it.
  TakeMedia(StudioModel& studio, const StudioEnvironment& environment, EnginePools pools);
  ~TakeMedia() override;

  // ---- The selected take's audio (takeAudioChanged())
  AudioPlayer* takeAudioPlayer() const { return takeAudioPlayer_.get(); }
  bool takeAudioPlaying() const { return takeAudioPlaying_; }
  bool takeAudioLoading() const { return takeAudioLoading_; }
  const std::optional<std::string>& takeAudioError() const { return takeAudioError_; }
  // Whether the playback watch runs.
  bool monitoring() const;

  // Stops and drops the take's audio player and makes every load under way stale.
  void stopTakeAudio();
  // Prepares the selected take's clip (not started); a newer load or selection drops this one.
  QCoro::Task<> loadTakeAudio();
  // Pauses the take's audio where it stands; the player stays.
  void pauseTakeAudio();
  // Plays or pauses the take's audio; starting it pauses the video.
  void toggleTakeAudio();
  // Plays or pauses the take's video; starting it pauses the audio.
  void toggleTakeVideo();

  // ---- Render choice (renderChoiceRevisionChanged())
  std::int64_t renderChoiceRevision() const { return renderChoiceRevision_; }
  void raiseRenderChoiceRevision();
  // Makes `renderID` the take's render in use, or none its newest; brings its audio in line with
  // the take's settings and reloads what shows it. Throws NativeFailure (no connection, or the
  // engine's refusal), and then nothing has changed.
  QCoro::Task<> makePrimaryRender(std::string takeID, std::optional<std::string> renderID);

  // ---- Voice players (playingAudioChanged())
  AudioPlayer* voiceTestPlayer() const { return voiceTestPlayer_.get(); }
  AudioPlayer* voiceSamplePlayer() const { return voiceSamplePlayer_.get(); }
  // The file `playAudioFile` is playing, for the play buttons.
  const std::optional<std::filesystem::path>& playingAudio() const { return playingAudio_; }
  // Plays a local audio file on the test player; a file that can't be played leaves nothing playing.
  void playAudioFile(const std::filesystem::path& file);
  // Ends both voice players' playback; the players stay.
  void stopVoicePlayback();
  // Plays audio held in memory on a new test player, pausing the sample player first. Throws
  // NativeFailure when the audio can't be opened; the earlier test player then stays.
  void playTestAudio(const std::string& data);
  // Plays a stream on a new sample player, stopping the test player first.
  void playSampleStream(const std::string& url);

 signals:
  void changed();
  void takeAudioChanged();
  void renderChoiceRevisionChanged();
  void playingAudioChanged();

 private:
  QCoro::Task<> runMonitor(std::shared_ptr<TaskControl> control, std::uint64_t playerID);
  QCoro::Task<> runPlayingWatch(std::shared_ptr<TaskControl> control, std::uint64_t playerID);
  void cancelMonitor();
  void setTakeAudioPlaying(bool playing);
  void setTakeAudioLoading(bool loading);
  void setTakeAudioError(std::optional<std::string> error);
  void setPlayingAudio(std::optional<std::filesystem::path> file);
  void announceTakeAudio();

  StudioModel& studio_;
  QThreadPool* shortCalls_;
  AudioPlayerMaker makePlayer_;

  std::unique_ptr<AudioPlayer> takeAudioPlayer_;
  // Counts every take audio player made, so a watch knows its own player from a later one.
  std::uint64_t takeAudioPlayerID_ = 0;
  bool takeAudioPlaying_ = false;
  bool takeAudioLoading_ = false;
  std::optional<std::string> takeAudioError_;
  std::shared_ptr<TaskControl> audioPlaybackMonitor_;
  std::uint64_t audioRequest_ = 0;
  std::int64_t renderChoiceRevision_ = 0;

  std::unique_ptr<AudioPlayer> voiceTestPlayer_;
  std::uint64_t voiceTestPlayerID_ = 0;
  std::unique_ptr<AudioPlayer> voiceSamplePlayer_;
  std::optional<std::filesystem::path> playingAudio_;
  std::shared_ptr<TaskControl> playingWatch_;
};

}  // namespace vb
