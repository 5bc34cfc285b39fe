#pragma once
// The sheet in which the user re-cuts one take's audio out of the chapter recording: the
// recording around the take with the take's words against the cut, the start and end with
// nudges, snapping and listening aids, undo and redo through the cuts tried, saving (which cuts
// the take's clip again through the studio model), moves to the previous and next take with a
// question first while the cut is unsaved, and a box that changes the re-cut take into its
// character's voice for review.
//
// Audio plays through the studio's injected audio player; the playhead is polled on the studio's
// timers. Replies of the engine are applied only while the editor lives, and the window's
// temporary WAV is deleted however the editor goes away. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QPointer>
#include <QCoro/QCoroTask>

#include "Vellumbright/KeyframeEditor/KeyframeTakeNavigation.hpp"
#include "Vellumbright/TakeAudioEditor/TakeCut.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeAudioEdit.hpp"
#include "VellumbrightCore/Voices/VoiceChanges.hpp"

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace vb {

class AudioPlayer;
class StudioModel;
class TakeWaveform;
class TaskControl;

class TakeAudioEditor : public QDialog {
  Q_OBJECT
 public:
  // Loads the take's audio window itself unless `loaded` brings it.
  TakeAudioEditor(StudioModel& studio, std::string takeID, std::optional<KeyframeTakeNavigation> navigation,
                  std::optional<NativeTakeAudioWindow> loaded = std::nullopt, QWidget* parent = nullptr);
  ~TakeAudioEditor() override;

  // Makes this the timeline's take audio editor.
  static void install();

  // ---- State (changed())
  const std::string& takeID() const { return takeID_; }
  const std::optional<NativeTakeAudioWindow>& window() const { return window_; }
  const std::optional<std::string>& loadError() const { return loadError_; }
  const TakeCutHistory& history() const { return history_; }
  const std::optional<TakeCut>& saved() const { return saved_; }
  const std::optional<TakeCut>& dragging() const { return dragging_; }
  const std::optional<double>& playhead() const { return playhead_; }
  bool playing() const { return player_ != nullptr; }
  // Where the running playback ends; none while nothing plays.
  const std::optional<double>& playingTo() const { return playingTo_; }
  bool saving() const { return saving_; }
  const std::optional<std::string>& status() const { return status_; }
  bool failed() const { return failed_; }
  bool voiceReset() const { return voiceReset_; }
  bool needsRender() const { return needsRender_; }
  const std::optional<NativeVoiceChange>& preview() const { return preview_; }
  bool confirmingClose() const { return confirmingClose_; }
  const std::optional<int>& leaving() const { return leaving_; }
  // The dragged cut while a handle moves, else the history's current step.
  std::optional<TakeCut> cut() const;
  bool unsaved() const;
  bool editable() const;
  TakeWaveform* waveform() const { return waveform_; }

  // The host's new navigation (a move started or ended, the position changed).
  void setNavigation(KeyframeTakeNavigation navigation);

  // ---- Operations
  QCoro::Task<> load();
  QCoro::Task<> findPreview();
  void stop();
  // True when nothing was unsaved or the save worked.
  QCoro::Task<bool> save();
  // Moves to the previous (negative) or next take without saving.
  void go(int direction);
  // Plays the recording from `from` to `to` (seconds of the chapter recording).
  void play(double from, double to);
  void nudge(bool end, double step);
  void snap(bool end);
  void snapBoth();
  void restore();
  void undo();
  void redo();
  // Saves the cut when needed, then starts the change into the character's voice.
  QCoro::Task<> renderVoice();
  QCoro::Task<> decide(NativeVoiceChange change, bool keep);

  // The footer's Close: asks first while the cut is unsaved.
  void reject() override;

 signals:
  void changed();

 protected:
  void done(int result) override;

 private:
  void buildContent();
  QWidget* buildEdgeBox(bool end);
  QWidget* buildVoiceBox();
  void refresh();
  void refreshHeader();
  void setStatus(std::optional<std::string> status, bool failed);
  void setWindow(NativeTakeAudioWindow window);
  void push(TakeCut cut);
  void askBeforeMoving(int direction);
  void askBeforeClosing();
  void saveAndGo(int direction);
  QCoro::Task<> runPlayback(std::shared_ptr<TaskControl> control, std::shared_ptr<AudioPlayer> player, double to);
  void voiceRevisionMaybeChanged();
  void cleanUp();

  StudioModel& studio_;
  std::string takeID_;
  std::optional<KeyframeTakeNavigation> navigation_;

  std::optional<NativeTakeAudioWindow> window_;
  std::optional<std::string> loadError_;
  TakeCutHistory history_;
  std::optional<TakeCut> saved_;
  std::optional<TakeCut> dragging_;
  std::shared_ptr<AudioPlayer> player_;
  std::optional<double> playhead_;
  std::optional<double> playingTo_;
  std::shared_ptr<TaskControl> playback_;
  bool saving_ = false;
  std::optional<std::string> status_;
  bool failed_ = false;
  bool voiceReset_ = false;
  bool needsRender_ = false;
  std::optional<NativeVoiceChange> preview_;
  bool confirmingClose_ = false;
  std::optional<int> leaving_;
  std::int64_t seenVoiceRevision_ = 0;
  bool cleanedUp_ = false;

  // ---- Widgets
  QLabel* title_ = nullptr;
  QLabel* role_ = nullptr;
  QWidget* navigationRow_ = nullptr;
  QPushButton* previous_ = nullptr;
  QLabel* position_ = nullptr;
  QPushButton* next_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QLabel* loadErrorText_ = nullptr;
  QWidget* content_ = nullptr;
  TakeWaveform* waveform_ = nullptr;
  struct Widgets;
  std::unique_ptr<Widgets> widgets_;
  QPointer<QMessageBox> question_;
};

}  // namespace vb
