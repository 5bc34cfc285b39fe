#pragma once
// The trash of one chapter: the takes deleted from its take list, which still keep their renders,
// keyframes and media. The user ticks some and restores them, deletes them for good, or empties
// the listed trash after a confirmation. The sheet reads the trash through the engine and changes
// it only through the studio's restore and permanent deletion, reloading its list after each.
//
// It belongs to the chapter that was selected when it opened: the studio's trash operations act
// on whichever chapter is selected when they are called, so the sheet closes as soon as another
// chapter is selected and refuses to act for one it did not list.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/TakeTools/NativeTakeTrash.hpp"

class QLabel;
class QListView;
class QMessageBox;
class QPushButton;
class QStackedWidget;

namespace vb {

class StudioModel;
class TakeSheetRegistry;

class TakeTrashSheet : public QDialog {
  Q_OBJECT
 public:
  // What one row shows, in its order: the number column, the title, the take's text and the
  // details line.
  struct RowText {
    QString number;
    QString title;
    QString text;
    QString details;
  };

  // What the list's model holds for each row besides its title (the display role) and its tick
  // (the check state role).
  static constexpr int idRole = Qt::UserRole + 1;
  static constexpr int numberRole = Qt::UserRole + 2;
  static constexpr int textRole = Qt::UserRole + 3;
  static constexpr int detailsRole = Qt::UserRole + 4;

  static constexpr const char* emptyTrashID = "c_6dae3441029dcfda";
  static constexpr const char* doneID = "c_e6c8c3d795404bda";
  static constexpr const char* deletePermanentlyID = "c_89695911d711b8b";
  static constexpr const char* restoreID = "c_967cb800d73b9738";
  static constexpr const char* selectAllID = "c_bff6cc049543d9e5";
  static constexpr const char* confirmID = "c_89694911d7119d8";

  explicit TakeTrashSheet(StudioModel& studio, QWidget* parent = nullptr);
  ~TakeTrashSheet() override;

  // Makes this sheet the registry's trash sheet.
  static void registerIn(TakeSheetRegistry& registry);

  // The lines of one trashed take's row.
  static RowText row(const NativeTrashedTake& take);

  // ---- State
  const std::optional<std::string>& chapterID() const { return chapterID_; }
  const std::vector<NativeTrashedTake>& takes() const { return takes_; }
  const std::set<std::string>& selection() const { return selection_; }
  bool loading() const { return loading_; }
  bool working() const { return working_; }
  const std::optional<std::string>& error() const { return error_; }
  // None: no confirmation pending. Otherwise exactly the takes that go: the ticked ones, or for
  // "Empty Trash…" every listed one, never "the whole trash", which could hold takes trashed
  // since the list loaded that the question did not count.
  const std::optional<std::vector<std::string>>& confirmFlush() const { return confirmFlush_; }
  // "Permanently delete N take(s)?" while a confirmation is pending, else empty.
  std::string flushTitle() const;

  // ---- Actions, as the controls call them
  // Reloads the list; keeps the ticks of the takes still listed. Never throws.
  QCoro::Task<> load();
  // Ticks or unticks one listed take.
  void setTicked(const std::string& takeID, bool ticked);
  void toggle(const std::string& takeID);
  void selectAllOrNone();
  void restore();
  // Asks before deleting the listed (none) or the ticked takes for good.
  void askFlush(bool wholeList);
  // Deletes the takes for good; the sheet only ever passes the ids it lists.
  void flush(std::vector<std::string> takeIDs);

 signals:
  void stateChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class Action { restore, flush };
  class ListModel;
  class RowDelegate;

  bool ownChapter();
  QCoro::Task<> run(Action action, std::vector<std::string> takeIDs);
  void showConfirmation();
  void refresh();
  void followChapter();

  StudioModel& studio_;
  std::optional<std::string> chapterID_;
  std::vector<NativeTrashedTake> takes_;
  std::set<std::string> selection_;
  bool loading_ = true;
  bool working_ = false;
  bool loadedOnce_ = false;
  std::optional<std::string> error_;
  std::optional<std::vector<std::string>> confirmFlush_;
  QPointer<QMessageBox> confirmBox_;

  ListModel* model_;
  QPushButton* selectAll_;
  QStackedWidget* area_;
  QListView* list_;
  QLabel* errorLabel_;
  QPushButton* emptyTrash_;
  QPushButton* done_;
  QPushButton* deletePermanently_;
  QPushButton* restore_;
};

}  // namespace vb
