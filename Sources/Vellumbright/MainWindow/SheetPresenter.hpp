#pragma once
// Presents the main window's sheets from state. Each sheet is bound to a value of the studio
// model or of the window's own state: a value becoming set opens its sheet, a value with
// another identity replaces it, a value cleared by code closes it. However a sheet closes by
// itself (Escape, its close button, its own buttons) its value is written back to none or
// false; then, in every case, the binding's closing action runs. A sheet is a window-modal
// dialog, opened, never run in a nested event loop. Main thread only.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

class QDialog;
class QWidget;

namespace vb {

class MainWindowState;
class StudioModel;

enum class SheetBinding {
  showTakeVideo,
  preview,
  keyframeTake,
  renderReview,
  editingTake,
  chapterExport,
  revisionRequest,
  presentingSamples,
  presentingDemucsSetup,
  presentingNewBook,
  deletingChapter,
  newChapter,
  castImportRequest,
  scriptModal,
  workingFolderBook,
  costSettingsBook,
  editingAsset,
  revisingTake,
  timeline,
};

class SheetPresenter : public QObject {
  Q_OBJECT
 public:
  // Makes the sheet for the value the binding holds now; its parent is the window.
  using Factory = std::function<QDialog*(QWidget* window)>;

  // `studio` and `state` outlive the presenter; sheets are made as children of `window`.
  SheetPresenter(StudioModel& studio, MainWindowState& state, QWidget* window);
  ~SheetPresenter() override;

  // The sheet of `binding` from now on (one factory per binding); a value already set opens it.
  void bind(SheetBinding binding, Factory factory);
  // Opens, replaces and closes the bound sheets to follow the values held now.
  void sync();
  // The sheet on screen for `binding`, if any.
  QDialog* sheet(SheetBinding binding) const;

  // The identity of the binding's value: its id, "true" for a set flag, none while unset.
  std::optional<std::string> identity(SheetBinding binding) const;

  // Hears the name of each reload step that follows the timeline's closing, before it runs.
  std::function<void(const std::string&)> timelineReloadStep;

 private:
  struct Shown {
    QPointer<QDialog> dialog;
    std::string identity;
    // Set when the presenter itself closes the sheet: nothing is written back then.
    bool closingByCode = false;
    // The factory made nothing for this value.
    bool empty = false;
  };

  void open(SheetBinding binding);
  void closeByCode(SheetBinding binding);
  void closed(SheetBinding binding, QDialog* dialog);
  void writeBack(SheetBinding binding);
  void whenShown(SheetBinding binding, const std::string& identity);
  void whenClosed(SheetBinding binding);

  StudioModel& studio_;
  MainWindowState& state_;
  QPointer<QWidget> window_;
  std::map<SheetBinding, Factory> factories_;
  std::map<SheetBinding, Shown> shown_;
  bool syncing_ = false;
  bool again_ = false;
};

}  // namespace vb
