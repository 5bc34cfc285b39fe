#pragma once
// The take toolbar over a chapter's takes: the row of filters, counts, selection, the keyframe
// batch's progress, the chapter keyframes menu, the Trash and "Render Selected…" buttons, and
// under it the take tool's status line. It owns the view state its controls set (the chosen take
// tool, the flags of the sheets it opens, the delete confirmation and a failed deletion's text),
// presents the sheets from that state, applies the filters once typing pauses and keeps the
// trash count current while it is shown. Everything else belongs to the studio model, which it
// follows through `changed()`.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <QCoro/QCoroTask>

#include "Vellumbright/RenderViews/TakeToolbarSheets.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace vb {

class TaskControl;
class WrappingRowLayout;

class TakeFilterBar : public QWidget {
  Q_OBJECT
 public:
  // The studio calls the row makes on its own; tests count them here. Empty: the studio's.
  struct Calls {
    std::function<QCoro::Task<>()> applyTakeFilter;
    std::function<QCoro::Task<>()> refreshTrashCount;
  };

  // `sheets` defaults to the app's registry.
  explicit TakeFilterBar(StudioModel& studio, QWidget* parent = nullptr, TakeSheetRegistry* sheets = nullptr);
  ~TakeFilterBar() override;

  Calls calls;

  // ---- View state (controls only raise it; what it presents lowers it when it closes)
  bool presenting(TakeToolbarSheet sheet) const;
  // Opens the sheet when it is registered and not open yet.
  void present(TakeToolbarSheet sheet);
  // Opens the take tool sheet for `tool`.
  void presentTool(NativeTakeTool tool);
  const std::optional<NativeTakeTool>& tool() const { return tool_; }
  // Asks before moving the selected takes to the trash.
  void confirmDelete();
  bool confirmingDelete() const { return confirmBox_ != nullptr; }
  const std::optional<std::string>& deleteError() const { return deleteError_; }

  // Puts a control into the row after the chapter keyframes menu, before the Trash button, in
  // the order of the calls (the row's menus go here).
  void addRowControl(QWidget* control);

 signals:
  // The view state changed.
  void stateChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  using FilterKey = std::pair<std::string, std::optional<StudioModel::CastFilter>>;

  QWidget* buildRow();
  QWidget* buildTextField();
  QWidget* buildChip();
  QWidget* buildKeyframeBatch();
  QWidget* buildStatusLine();
  void refresh();
  void refreshStatusLine();
  int chipTextRoom() const;
  void refreshConfirmation();
  void followKeys();
  void restartFilterTask();
  void stopFilterTask();
  QCoro::Task<> applyAfterPause(std::shared_ptr<TaskControl> control);
  QCoro::Task<> refreshTrash();
  QCoro::Task<> moveToTrash(std::vector<std::string> takeIDs);
  QCoro::Task<> selectAll();
  QCoro::Task<> renderSelected();
  void showDeleteError();
  void open(TakeToolbarSheet sheet);
  void closed(TakeToolbarSheet sheet);
  std::vector<std::string> selection() const;
  std::string trashKey() const;

  StudioModel& studio_;
  TakeSheetRegistry& sheets_;

  std::optional<NativeTakeTool> tool_;
  // Raw: the entry goes when its dialog closes or is destroyed.
  std::map<TakeToolbarSheet, QDialog*> open_;
  std::optional<std::string> deleteError_;
  QPointer<QMessageBox> confirmBox_;
  QPointer<QMessageBox> errorBox_;

  std::optional<FilterKey> filterKey_;
  std::shared_ptr<TaskControl> filterTask_;
  std::optional<std::string> shownTrashKey_;

  WrappingRowLayout* row_;
  int rowInsert_ = 0;
  QLineEdit* field_;
  QToolButton* fieldClear_;
  QWidget* chip_;
  QToolButton* chipSummary_;
  QToolButton* chipClear_;
  QPushButton* filterByCast_;
  QPushButton* clearFilters_;
  QLabel* counts_;
  QLabel* selectedCount_;
  QPushButton* selectButton_;
  QPushButton* deselectAll_;
  QWidget* batchGroup_;
  QLabel* batchText_;
  QPushButton* trash_;
  QPushButton* renderSelected_;
  QWidget* running_;
  QLabel* runningText_;
  QWidget* outcome_;
  QLabel* outcomeIcon_;
  QLabel* outcomeText_;
};

}  // namespace vb
