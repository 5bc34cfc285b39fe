/*
 * Keeps at most one dialog per sheet in step with the values held by the view state and the
 * keyframe controller. Both change signals lead to sync(), which compares the identity each field
 * has now with the one recorded in shown_, then opens or closes one sheet per pass until a pass
 * finds nothing to do. A dialog that ends comes back through finished(), which drops its record,
 * clears the field unless code closed it, announces the close and syncs again.
 */
#include "Vellumbright/NativeTimeline/TimelineSheets.hpp"

#include <QDialog>

#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

// Only the id survives, so a value changed under the same id leaves its sheet up.
template <class T>
std::optional<std::string> idOf(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return value->id;
}

// A set flag has one constant identity, so its sheet can open or close but is never replaced.
std::optional<std::string> flag(bool set) { return set ? std::optional<std::string>("true") : std::nullopt; }

}  // namespace

TimelineSheets::TimelineSheets(NativeTimelineView& view) : QObject(&view), view_(view) {
  connect(&view_.state(), &TimelineViewState::changed, this, &TimelineSheets::sync);
  // The keyframe review flag is the studio's; its controller announces it through the model.
  connect(&view_.studio(), &StudioModel::changed, this, &TimelineSheets::sync);
}

TimelineSheets::~TimelineSheets() {
  // Sheets still up go with the window; they write nothing back then.
  for (auto& [sheet, shown] : shown_) {
    // Cutting the connection here matters because shown_ is destroyed before QObject drops its own
    // connections. A dialog that is already gone has left a null pointer.
    if (shown.dialog) shown.dialog->disconnect(this);
  }
}

// Replaces an earlier factory but rebuilds nothing for a value already handled: its dialog, or the
// note that there was none, stays until the identity changes.
void TimelineSheets::bind(TimelineSheet sheet, Factory factory) {
  factories_[sheet] = std::move(factory);
  emit availabilityChanged();
  sync();
}

bool TimelineSheets::available(TimelineSheet sheet) const {
  const auto found = factories_.find(sheet);
  // An empty function counts as no factory, as it does in sync().
  return found != factories_.end() && static_cast<bool>(found->second);
}

QDialog* TimelineSheets::sheet(TimelineSheet sheet) const {
  const auto found = shown_.find(sheet);
  return found == shown_.end() ? nullptr : found->second.dialog.data();
}

std::optional<std::string> TimelineSheets::identity(TimelineSheet sheet) const {
  const auto& state = view_.state();
  switch (sheet) {
    case TimelineSheet::editing: return idOf(state.editing());
    case TimelineSheet::reviewingVoices: return flag(state.reviewingVoices());
    case TimelineSheet::revision: return idOf(state.revision());
    case TimelineSheet::keyframe: return idOf(state.keyframe());
    case TimelineSheet::batchKeyframes: return idOf(state.batchKeyframes());
    case TimelineSheet::musicLevel: return idOf(state.musicLevel());
    case TimelineSheet::subjectSwap: return idOf(state.subjectSwap());
    case TimelineSheet::storyboards: return idOf(state.storyboards());
    case TimelineSheet::audioEdit: return idOf(state.audioEdit());
    case TimelineSheet::keyframeReview: return flag(view_.studio().keyframes().timelineKeyframeReviewRequested());
    case TimelineSheet::renderRequest: return idOf(state.renderRequest());
    case TimelineSheet::imagePreview: return idOf(state.imagePreview());
  }
  // Reached only by a value outside the enumerators. Without a default case, a compiler can warn
  // about one that is missing here.
  return std::nullopt;
}

// Has to clear exactly what identity() reads for the same sheet; otherwise the sync() at the end
// of finished() would open the sheet again.
void TimelineSheets::writeBack(TimelineSheet sheet) {
  auto& state = view_.state();
  switch (sheet) {
    case TimelineSheet::editing: state.setEditing(std::nullopt); break;
    case TimelineSheet::reviewingVoices: state.setReviewingVoices(false); break;
    case TimelineSheet::revision: state.setRevision(std::nullopt); break;
    case TimelineSheet::keyframe: state.setKeyframe(std::nullopt); break;
    case TimelineSheet::batchKeyframes: state.setBatchKeyframes(std::nullopt); break;
    case TimelineSheet::musicLevel: state.setMusicLevel(std::nullopt); break;
    case TimelineSheet::subjectSwap: state.setSubjectSwap(std::nullopt); break;
    case TimelineSheet::storyboards: state.setStoryboards(std::nullopt); break;
    case TimelineSheet::audioEdit: state.setAudioEdit(std::nullopt); break;
    case TimelineSheet::keyframeReview: view_.studio().keyframes().setTimelineKeyframeReviewRequested(false); break;
    case TimelineSheet::renderRequest: state.setRenderRequest(std::nullopt); break;
    case TimelineSheet::imagePreview: state.setImagePreview(std::nullopt); break;
  }
}

void TimelineSheets::sync() {
  if (syncing_) {
    // A sheet opening or closing changed a value: look again once this pass is done.
    again_ = true;
    return;
  }
  syncing_ = true;
  // Each pass makes one change at most. With "a" on screen and "b" now wanted, the first pass
  // closes "a", the second opens "b" and the third finds nothing left to do.
  do {
    again_ = false;
    for (const auto& [sheet, factory] : factories_) {
      if (!factory) continue;
      const auto wanted = identity(sheet);
      auto found = shown_.find(sheet);
      if (found != shown_.end() && (found->second.empty || !found->second.dialog)) {
        // Nothing on screen for it: forget the old value once it has gone or changed.
        if (found->second.empty && wanted && found->second.identity == *wanted) continue;
        // Also reached when a dialog was destroyed without finishing; if its value is still set,
        // the sheet opens again below.
        shown_.erase(found);
        found = shown_.end();
      }
      const bool up = found != shown_.end();
      if (up && (!wanted || found->second.identity != *wanted)) {
        closeByCode(sheet);
        again_ = true;
        break;  // the maps may have changed under the loop
      }
      if (!up && wanted) {
        open(sheet);
        again_ = true;
        break;
      }
    }
  } while (again_);
  syncing_ = false;
}

void TimelineSheets::open(TimelineSheet sheet) {
  const auto wanted = identity(sheet);
  if (!wanted) return;
  QDialog* dialog = factories_[sheet](view_);
  if (!dialog) {
    // The record of an empty result ends the loop in sync(): without it every pass would call the
    // factory again for the same value.
    shown_[sheet] = Shown{nullptr, *wanted, false, true};
    return;
  }
  dialog->setWindowModality(Qt::WindowModal);
  // Recorded before the dialog is connected and opened, so finished() finds the entry however soon
  // it is called.
  shown_[sheet] = Shown{dialog, *wanted, false, false};
  connect(dialog, &QDialog::finished, this, [this, sheet, dialog] { finished(sheet, dialog); });
  dialog->open();
}

void TimelineSheets::closeByCode(TimelineSheet sheet) {
  auto found = shown_.find(sheet);
  if (found == shown_.end() || !found->second.dialog) return;
  // Set before done(), which emits finished at once; finished() then erases this entry, so `found`
  // must not be used afterwards.
  found->second.closingByCode = true;
  found->second.dialog->done(QDialog::Rejected);
}

void TimelineSheets::finished(TimelineSheet sheet, QDialog* dialog) {
  const auto found = shown_.find(sheet);
  // Ignores a dialog that is no longer the recorded one, so a late signal cannot clear the value
  // of its successor.
  if (found == shown_.end() || found->second.dialog != dialog) return;
  const bool byCode = found->second.closingByCode;
  // Erased before the write-back, so a sync() set off by the cleared field does not try to close
  // this sheet again.
  shown_.erase(found);
  dialog->disconnect(this);
  // Deleted later because the dialog is still emitting the signal that led here.
  dialog->deleteLater();
  if (!byCode) writeBack(sheet);
  emit closed(sheet);
  sync();
}

}  // namespace vb
