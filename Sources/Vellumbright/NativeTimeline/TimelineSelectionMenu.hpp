#pragma once
// The timeline's selection menu: every batch action on the selected takes of the page, or on the
// current take when nothing is selected. Its entries are persistent actions that are also added
// to the timeline window, so Delete, Backspace and Ctrl+Z work with the menu closed (a focused
// text field keeps those keys); labels and enabling follow every change of the timeline model,
// its take operations and the studio.
//
// Sheets are opened through the window: the menu hands each request to the function the window
// gives it. Lives as long as the take operations it works on (a child of them). Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QAction;
class QMenu;
class QWidget;

namespace vb {

class StudioModel;
class TimelineTakeOperations;

// What the menu asks of the window. Each list of take ids is in page order; the window wraps it
// in a new request, so a sheet opens again even for the same takes. An empty member ignores it.
struct TimelineMenuRequests {
  std::function<void(const Take& take)> edit;
  std::function<void(std::vector<std::string> takeIDs)> revise;  // empty: the revision under way
  std::function<void(std::vector<std::string> takeIDs)> subjectSwap;
  std::function<void(std::vector<std::string> takeIDs)> musicLevel;
  std::function<void(std::vector<std::string> takeIDs)> audioEdit;
  std::function<void(std::vector<std::string> takeIDs)> batchKeyframes;
  std::function<void(std::vector<std::string> takeIDs)> storyboards;
  std::function<void(std::vector<std::string> takeIDs, bool stage)> render;
  // Whether the sheet that entry `entry` (a TimelineSelectionMenu::Entry) opens can open now; an
  // entry whose sheet cannot stays disabled. None: every sheet can.
  std::function<bool(int entry)> sheetReady;
};

class TimelineSelectionMenu : public QObject {
  Q_OBJECT
 public:
  // The entries, top to bottom; each action's objectName is its control id.
  enum Entry {
    selectThese = 1,
    clearSelection,
    markReviewed,
    exportSelected,
    editScript,
    revise,
    revisionProgress,
    subjectSwap,
    muteVideoAudio,
    unmuteVideoAudio,
    removeMusic,
    restoreMusic,
    lowerMusic,
    editAudio,
    keyframeMode,
    batchKeyframes,
    regenerateStoryboards,
    reviewKeyframes,
    renderFromStage,
    openInStage,
    deleteTakes,
    undoDelete,
    exportAll,
  };

  // `window` receives every action, so their keys work while it is active; none for no keys.
  TimelineSelectionMenu(StudioModel& studio, TimelineTakeOperations& operations, TimelineMenuRequests requests,
                        QWidget* window);
  ~TimelineSelectionMenu() override;

  QMenu* menu() const { return menu_.get(); }
  QAction* action(Entry entry) const { return actions_.at(entry); }
  // Brings the labels and enabling in line with what they read; runs on every change.
  void update();

 private:
  QAction* add(Entry entry, const char* controlID, const char* event);
  void choose(Entry entry);
  std::vector<std::string> targetIDs() const;
  bool sheetReady(Entry entry) const;
  QCoro::Task<> switchAudio(Entry entry, std::vector<std::string> takeIDs);
  QCoro::Task<> reload();
  void fillKeyframeModes();

  StudioModel& studio_;
  TimelineTakeOperations& operations_;
  TimelineMenuRequests requests_;
  std::unique_ptr<QMenu> menu_;
  QMenu* keyframeModes_ = nullptr;
  std::map<Entry, QAction*> actions_;
};

}  // namespace vb
