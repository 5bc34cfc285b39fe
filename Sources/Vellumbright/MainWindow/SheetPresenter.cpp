/*
 * Keeps the dialogs over the main window in step with values held by the studio model, its
 * controllers and the window's own state. A change signal leads to sync(), which compares the
 * identity of a bound value with the one recorded in shown_ and opens or closes one dialog at a
 * time until nothing differs. A dialog that finishes comes back through closed(), which drops its
 * record, clears the value if the user closed it, runs the closing action and syncs again. Opening
 * and closing can change the watched values, so sync() may be re-entered: the inner call just asks
 * the outer one for another pass.
 */
#include "Vellumbright/MainWindow/SheetPresenter.hpp"

#include <QDialog>
#include <QWidget>

#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/TimelineOpening.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/MediaFolder.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"

namespace vb {
namespace {

// Reduces a value to its id, so a sheet is replaced when the id differs but stays up when other
// fields change: a take edited under an unchanged id keeps its editor.
template <class T>
std::optional<std::string> idOf(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return value->id;
}

// A set flag has the same identity each time, so its sheet can be opened and closed but not
// replaced.
std::optional<std::string> flag(bool set) { return set ? std::optional<std::string>("true") : std::nullopt; }

}  // namespace

SheetPresenter::SheetPresenter(StudioModel& studio, MainWindowState& state, QWidget* window)
    : QObject(window), studio_(studio), state_(state), window_(window) {
  connect(&studio_, &StudioModel::changed, this, &SheetPresenter::sync);
  connect(&state_, &MainWindowState::changed, this, &SheetPresenter::sync);
  // The render review request is announced by its controller alone.
  connect(&studio_.renders(), &RenderController::changed, this, &SheetPresenter::sync);
}

SheetPresenter::~SheetPresenter() {
  // Sheets still up go with the window; they write nothing back then.
  for (auto& [binding, shown] : shown_) {
    if (shown.dialog) shown.dialog->disconnect(this);
  }
}

// Setting a factory again leaves a sheet already up as it is; the new factory is used the next
// time the binding opens.
void SheetPresenter::bind(SheetBinding binding, Factory factory) {
  factories_[binding] = std::move(factory);
  sync();
}

QDialog* SheetPresenter::sheet(SheetBinding binding) const {
  const auto found = shown_.find(binding);
  return found == shown_.end() ? nullptr : found->second.dialog.data();
}

std::optional<std::string> SheetPresenter::identity(SheetBinding binding) const {
  switch (binding) {
    case SheetBinding::showTakeVideo: return flag(state_.showTakeVideo());
    case SheetBinding::preview: return idOf(state_.preview());
    case SheetBinding::keyframeTake: return idOf(state_.keyframeTake());
    case SheetBinding::renderReview: return idOf(studio_.renders().renderReview());
    case SheetBinding::editingTake: return idOf(state_.editingTake());
    case SheetBinding::chapterExport: return idOf(studio_.library().chapterExport());
    case SheetBinding::revisionRequest: return idOf(studio_.revisionRequest());
    case SheetBinding::presentingSamples: return flag(studio_.presentingSamples());
    case SheetBinding::presentingDemucsSetup: return flag(studio_.mediaFolder().presentingDemucsSetup());
    case SheetBinding::presentingNewBook: return flag(studio_.presentingNewBook());
    case SheetBinding::deletingChapter: return idOf(studio_.deletingChapter());
    case SheetBinding::newChapter: return idOf(studio_.library().newChapter());
    case SheetBinding::castImportRequest: return idOf(studio_.scripts().castImportRequest());
    case SheetBinding::scriptModal: return idOf(studio_.scripts().scriptModal());
    case SheetBinding::workingFolderBook: return idOf(studio_.workingFolderBook());
    case SheetBinding::costSettingsBook: return idOf(studio_.costSettingsBook());
    case SheetBinding::editingAsset: return idOf(state_.editingAsset());
    case SheetBinding::revisingTake: return idOf(state_.revisingTake());
    case SheetBinding::timeline:
      // Compared by the model's id; a cleared pointer has none, which closes the view.
      if (!state_.timeline()) return std::nullopt;
      return state_.timeline()->id().toString().toStdString();
  }
  return std::nullopt;
}

// Clears the value behind a sheet the user closed. closed() calls this after erasing the record,
// so a sync() set off by a setter finds neither value nor sheet for this binding and leaves it
// alone.
void SheetPresenter::writeBack(SheetBinding binding) {
  switch (binding) {
    case SheetBinding::showTakeVideo: state_.setShowTakeVideo(false); break;
    case SheetBinding::preview: state_.setPreview(std::nullopt); break;
    case SheetBinding::keyframeTake: state_.setKeyframeTake(std::nullopt); break;
    case SheetBinding::renderReview:
      if (studio_.renders().renderReview()) studio_.renders().setRenderReview(std::nullopt);
      break;
    case SheetBinding::editingTake: state_.setEditingTake(std::nullopt); break;
    case SheetBinding::chapterExport: studio_.library().clearChapterExport(); break;
    case SheetBinding::revisionRequest: studio_.setRevisionRequest(std::nullopt); break;
    case SheetBinding::presentingSamples: studio_.setPresentingSamples(false); break;
    case SheetBinding::presentingDemucsSetup: studio_.mediaFolder().setPresentingDemucsSetup(false); break;
    case SheetBinding::presentingNewBook: studio_.setPresentingNewBook(false); break;
    case SheetBinding::deletingChapter: studio_.setDeletingChapter(std::nullopt); break;
    case SheetBinding::newChapter: studio_.library().clearNewChapter(); break;
    case SheetBinding::castImportRequest: studio_.scripts().setCastImportRequest(std::nullopt); break;
    case SheetBinding::scriptModal: studio_.scripts().setScriptModal(std::nullopt); break;
    case SheetBinding::workingFolderBook: studio_.setWorkingFolderBook(std::nullopt); break;
    case SheetBinding::costSettingsBook: studio_.setCostSettingsBook(std::nullopt); break;
    case SheetBinding::editingAsset: state_.setEditingAsset(std::nullopt); break;
    case SheetBinding::revisingTake: state_.setRevisingTake(std::nullopt); break;
    case SheetBinding::timeline: state_.setTimeline(nullptr); break;
  }
}

void SheetPresenter::whenShown(SheetBinding binding, const std::string& identity) {
  // The offer's chapter is kept apart from the request, which may change or go before it closes.
  if (binding == SheetBinding::castImportRequest) state_.setPendingImportChapter(identity);
}

// Runs after writeBack(), so the bound value may be gone by now. That is why the cast import is
// finished with the chapter whenShown() put aside and not with the request.
void SheetPresenter::whenClosed(SheetBinding binding) {
  switch (binding) {
    case SheetBinding::newChapter:
      // A chapter the form made with "generate the script" set goes on to its first run.
      studio_.scripts().beginPendingScript();
      break;
    case SheetBinding::castImportRequest:
      studio_.scripts().finishCastImport(state_.pendingImportChapter());
      break;
    case SheetBinding::showTakeVideo:
      // The video stops with its viewer, whether it was playing or not.
      if (auto* player = studio_.player()) player->pause();
      break;
    case SheetBinding::timeline:
      // Whatever the timeline changed shows in the grid, the detail pane and the sidebar.
      reloadAfterTimeline(studio_, timelineReloadStep);
      break;
    default: break;
  }
}

// Makes at most one open or close per pass, then starts again from the first binding. For a
// preview going from id a to id b, the first pass closes a, the second opens b and a third finds
// nothing left to do, which ends the loop.
void SheetPresenter::sync() {
  if (syncing_) {
    // A sheet opening or closing changed a value: look again once this pass is done.
    again_ = true;
    return;
  }
  syncing_ = true;
  do {
    again_ = false;
    for (const auto& [binding, factory] : factories_) {
      if (!factory) continue;
      const auto wanted = identity(binding);
      auto found = shown_.find(binding);
      if (found != shown_.end() && (found->second.empty || !found->second.dialog)) {
        // Nothing on screen for it: forget the old value once it has gone or changed.
        if (found->second.empty && wanted && found->second.identity == *wanted) continue;
        // Left in place, the record would count as a sheet that is up, and closeByCode() would
        // have no dialog to close.
        shown_.erase(found);
        found = shown_.end();
      }
      const bool up = found != shown_.end();
      if (up && (!wanted || found->second.identity != *wanted)) {
        // The finished signal reaches closed() inside this call, so the record is already erased
        // and the next pass can open the replacement.
        closeByCode(binding);
        again_ = true;
        break;  // the maps may have changed under the loop
      }
      if (!up && wanted) {
        open(binding);
        again_ = true;
        break;
      }
    }
  } while (again_);
  syncing_ = false;
}

void SheetPresenter::open(SheetBinding binding) {
  const auto wanted = identity(binding);
  if (!wanted || !window_) return;
  // The factory hands over a new dialog, which closed() later deletes.
  QDialog* dialog = factories_[binding](window_);
  if (!dialog) {
    // A factory that shows nothing for this value: remembered, so it is not asked again.
    shown_[binding] = Shown{nullptr, *wanted, false, true};
    return;
  }
  dialog->setWindowModality(Qt::WindowModal);
  // Recorded before whenShown() and open(), since either can lead back into sync() or closed(),
  // which look the dialog up here.
  shown_[binding] = Shown{dialog, *wanted, false, false};
  connect(dialog, &QDialog::finished, this, [this, binding, dialog] { closed(binding, dialog); });
  whenShown(binding, *wanted);
  dialog->open();
}

void SheetPresenter::closeByCode(SheetBinding binding) {
  auto found = shown_.find(binding);
  if (found == shown_.end() || !found->second.dialog) return;
  // Set first, because done() emits finished before it returns and closed() reads the flag.
  found->second.closingByCode = true;
  // done(), not reject(): a sheet's own cancel rules are for the user, not for the model.
  found->second.dialog->done(QDialog::Rejected);
}

void SheetPresenter::closed(SheetBinding binding, QDialog* dialog) {
  const auto found = shown_.find(binding);
  // A finish from a dialog that has no record here any more is ignored, so it can't clear a newer
  // value.
  if (found == shown_.end() || found->second.dialog != dialog) return;
  const bool byCode = found->second.closingByCode;
  shown_.erase(found);
  dialog->disconnect(this);
  // Deferred because this runs inside the dialog's own finished signal, with its code still on the
  // stack.
  dialog->deleteLater();
  // When the presenter closed the sheet, the value is already none or holds the next identity;
  // clearing it here would lose the replacement about to open.
  if (!byCode) writeBack(binding);
  whenClosed(binding);
  // Within a pass this merely sets again_; after a user's close it picks up whatever the closing
  // action changed.
  sync();
}

}  // namespace vb
