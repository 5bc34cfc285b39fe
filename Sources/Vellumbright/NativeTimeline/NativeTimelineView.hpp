#pragma once
// The chapter timeline window, a window-modal dialog over the studio window: a header with the
// chapter title, the page range and Refresh and Done; the program monitor (left) beside the
// inspector (right); the track along the bottom. It owns the window state its panes share
// (TimelineViewState), presents every sheet they ask for (TimelineSheets), keeps the current
// take's live render prompt and the count of voice changes waiting for review, and ties the
// model's life to its own: it loads the first page when shown, reloads after every sheet and
// whenever the studio finishes a blocking operation, refreshes render states when the queue
// changes, and closes the model when it goes away or the library connection is lost.
//
// Panes of other files attach themselves in two places, each in a file of its own so that
// they grow apart: the inspector in `attachInspector()` (TimelineInspectorSlot.cpp), which puts
// its widget into `inspectorSlot()`, and the track in `attachTrack()` (TimelineTrackSlot.cpp),
// which puts its widget into `trackSlot()`. Both run once, at the end of construction; a pane
// reads and drives the window through `model()`, `studio()`, `player()`, `selection()`,
// `state()`, `sheets()` and `render()`.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QCoro/QCoroTask>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QVBoxLayout;

namespace vb {

class NativeTimelineModel;
class StudioModel;
class TimelineMediaPlayer;
class TimelineMonitor;
class TimelineSelectionMenu;
class TimelineSheets;
class TimelineTakeOperations;
class TimelineViewState;

class NativeTimelineView : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* viewName = "native_timeline_view";

  // `studio` outlives the window; the window keeps `model` alive while it lives.
  NativeTimelineView(std::shared_ptr<NativeTimelineModel> model, StudioModel& studio,
                     std::optional<std::int64_t> initialNumber, QWidget* parent = nullptr);
  ~NativeTimelineView() override;

  // ---- What the panes use
  NativeTimelineModel& model() const { return *model_; }
  const std::shared_ptr<NativeTimelineModel>& sharedModel() const { return model_; }
  StudioModel& studio() const { return studio_; }
  // The one media player of the model.
  TimelineMediaPlayer& player() const;
  // The ids of the takes chosen on the track (the model's multi-selection).
  const std::set<std::string>& selection() const;
  TimelineViewState& state() const { return *state_; }
  TimelineSheets& sheets() const { return *sheets_; }
  const std::optional<std::int64_t>& initialNumber() const { return initialNumber_; }

  // Opens the render review for the takes (those of the chapter, in chapter order): pauses the
  // player at once, then asks the studio for a request; none opens nothing.
  void render(std::vector<std::string> takeIDs, bool stage);
  // Reloads the current page, keeping the current take while it is still on it. The load is not
  // tied to the window.
  void reloadPage();

  // The take operations and the selection menu, made before the panes attach
  // (TimelineOperationsSlot.cpp); the menu's actions are the window's, so their keys work here.
  TimelineTakeOperations& operations() const { return *operations_; }
  TimelineSelectionMenu& selectionMenu() const { return *selectionMenu_; }

  // ---- Attach points
  // The right pane's content area, inside the inspector's scroll view; empty until a pane fills it.
  QWidget* inspectorSlot() const { return inspectorSlot_; }
  // The bottom area; its layout stacks the track's pieces 8 apart.
  QWidget* trackSlot() const { return trackSlot_; }
  TimelineMonitor* monitor() const { return monitor_; }
  QSplitter* splitter() const { return splitter_; }

  // The timeline's time text: minutes (never folded into hours) and seconds with one decimal,
  // "MM:SS.s"; negative or non-finite times read "00:00.0".
  static std::string clock(double seconds);

  // Closes the model with the window, however it closes.
  void done(int result) override;

 signals:
  // The model was closed and the window is going (Done, Escape, a lost connection).
  void closedTimeline();

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void buildHeader(QVBoxLayout* body);
  void buildPanes(QVBoxLayout* body);
  void bindSheets();
  // Defined beside the panes they attach (TimelineInspectorSlot.cpp, TimelineTrackSlot.cpp).
  void attachOperations();
  void attachInspector();
  void attachTrack();
  void reload();
  void studioChanged();
  void shutDown();
  QCoro::Task<> fetchLivePrompt(std::uint64_t generation);
  QCoro::Task<> countVoices(std::uint64_t generation);
  std::string livePromptKey() const;

  std::shared_ptr<NativeTimelineModel> model_;
  StudioModel& studio_;
  const std::optional<std::int64_t> initialNumber_;
  TimelineViewState* state_;
  TimelineSheets* sheets_;
  TimelineTakeOperations* operations_ = nullptr;
  TimelineSelectionMenu* selectionMenu_ = nullptr;

  QLabel* title_ = nullptr;
  QLabel* range_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* done_ = nullptr;
  QSplitter* splitter_ = nullptr;
  TimelineMonitor* monitor_ = nullptr;
  QScrollArea* inspectorScroll_ = nullptr;
  QWidget* inspectorSlot_ = nullptr;
  QWidget* trackSlot_ = nullptr;

  bool shown_ = false;
  bool shutDown_ = false;
  // The last values seen, so that only later changes react.
  bool lastConnected_ = false;
  bool lastWorking_ = false;
  std::int64_t lastQueueRevision_ = 0;
  std::int64_t lastVoiceRevision_ = 0;
  std::string lastPromptKey_;
  // Only the newest fetch of each kind is applied.
  std::uint64_t promptGeneration_ = 0;
  std::uint64_t voiceGeneration_ = 0;
};

}  // namespace vb
