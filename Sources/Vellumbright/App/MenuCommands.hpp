#pragma once
// The menu bar of every main window: File (the library commands and Export Video…), View (the
// production guide and Refresh Library), Window and Help. One set of actions serves every main
// window and their shortcuts are application-wide, so a second window never makes a shortcut
// ambiguous. Each action's objectName is its control id; its enabled state follows the model,
// and choosing it records its usage event before it acts. Main thread only.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>

class QAction;
class QMainWindow;
class QMenu;

namespace vb {

class StudioModel;

// The main window's sheets that exist; a command whose sheet is missing stays disabled.
struct MenuSheets {
  bool newBook = true;
  bool newChapter = true;
  bool workingFolder = false;
  bool deleteChapter = false;
  // Shows the sample projects; none: not available.
  std::function<void()> samples;
};

class MenuCommands : public QObject {
  Q_OBJECT
 public:
  // Where the command views of other features plug in: Check for Updates… and Show Walkthrough
  // go to Help (in that order), Costs to Window.
  enum class Group { window, help };

  using Sheets = MenuSheets;

  // Control ids of the commands.
  static constexpr const char* newBookID = "c_f07ac2ee44dd0285";
  static constexpr const char* addChapterID = "c_108e172b9cc89eb4";
  static constexpr const char* workingFolderID = "c_a7066ad905438a17";
  static constexpr const char* samplesID = "c_47efa1092af31158";
  // Fifteen hexadecimal digits: sent as the command has always sent it.
  static constexpr const char* importChapterID = "c_1b6f965d5c27754";
  static constexpr const char* exportChapterID = "c_e0e9d595b196fccb";
  static constexpr const char* deleteChapterID = "c_4d776155468399fa";
  static constexpr const char* exportVideoID = "c_6b9b4e38e3af72bb";
  static constexpr const char* openInStageID = "c_f3e537f10f093a6b";
  static constexpr const char* guideID = "c_c4295b2277d83d64";
  static constexpr const char* refreshID = "c_dc6eb6b401f5631e";

  // `openWindow` opens a window by its id. `studio` outlives the commands.
  MenuCommands(StudioModel& studio, std::function<void(const std::string& id)> openWindow, Sheets sheets = {});
  ~MenuCommands() override;

  // Puts the File, View, Window and Help menus into `window`'s menu bar; a File menu that is
  // already there (objectName "fileMenu") gets the library commands above its own items.
  void install(QMainWindow& window);
  // Adds a command view's action to `group` in every main window, open or still to come.
  void plugIn(Group group, QAction* action);
  void setSheets(Sheets sheets);

  // The command with control id `id`, or none.
  QAction* action(const std::string& id) const;
  // Re-reads every enabled state and the guide item's title from the model.
  void update();

 private:
  QAction* make(const char* id, const char* title, const char* shortcut, std::function<void()> act);
  void record(const char* event, const char* id) const;

  StudioModel& studio_;
  std::function<void(const std::string&)> openWindow_;
  Sheets sheets_;
  std::map<std::string, QAction*> actions_;
  std::vector<QAction*> library_;  // the File menu's commands, dividers included, top to bottom
  std::map<Group, std::vector<QAction*>> plugged_;
  std::vector<std::pair<Group, QPointer<QMenu>>> groupMenus_;
};

}  // namespace vb
