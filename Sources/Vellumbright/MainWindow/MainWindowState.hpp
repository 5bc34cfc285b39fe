#pragma once
// The main window's own view state: which take a sheet is about to show or edit, and which
// panel the tour opened. Nothing of it is saved; it starts empty with each window. Every write
// that changes a value emits `changed()`; a write of the value already held emits nothing.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QSize>

#include "Vellumbright/MainWindow/WalkthroughPanel.hpp"
#include "VellumbrightCore/Library/ChapterAssets.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"

namespace vb {

class NativeTimelineModel;

// A keyframe image for the keyframe viewer; every preview has a new id.
struct KeyframePreview {
  std::string id;
  std::filesystem::path url;
  std::string title;
  std::optional<std::string> takeID;
  bool operator==(const KeyframePreview&) const = default;
};

class MainWindowState : public QObject {
  Q_OBJECT
 public:
  explicit MainWindowState(QObject* parent = nullptr) : QObject(parent) {}

  // The chapter whose cast import offer is on screen; empty while none is.
  const std::string& pendingImportChapter() const { return pendingImportChapter_; }
  void setPendingImportChapter(std::string chapterID) { assign(pendingImportChapter_, std::move(chapterID)); }
  // While true the take video viewer is open.
  bool showTakeVideo() const { return showTakeVideo_; }
  void setShowTakeVideo(bool show) { assign(showTakeVideo_, show); }
  // The panel or window the tour opened and has not closed yet.
  const std::optional<WalkthroughPanel>& walkthroughPanel() const { return walkthroughPanel_; }
  void setWalkthroughPanel(std::optional<WalkthroughPanel> panel) { assign(walkthroughPanel_, panel); }
  // The take whose editor is open.
  const std::optional<Take>& editingTake() const { return editingTake_; }
  void setEditingTake(std::optional<Take> take) { assign(editingTake_, std::move(take)); }
  // The take the revise dialog asks about.
  const std::optional<Take>& revisingTake() const { return revisingTake_; }
  void setRevisingTake(std::optional<Take> take) { assign(revisingTake_, std::move(take)); }
  // The take whose keyframe editor is open.
  const std::optional<Take>& keyframeTake() const { return keyframeTake_; }
  void setKeyframeTake(std::optional<Take> take) { assign(keyframeTake_, std::move(take)); }
  // The image the keyframe viewer shows.
  const std::optional<KeyframePreview>& preview() const { return preview_; }
  void setPreview(std::optional<KeyframePreview> preview) { assign(preview_, std::move(preview)); }
  // The chapter timeline shown over the window while set.
  const std::shared_ptr<NativeTimelineModel>& timeline() const { return timeline_; }
  void setTimeline(std::shared_ptr<NativeTimelineModel> timeline) { assign(timeline_, std::move(timeline)); }
  // The size the timeline is laid out at.
  QSize timelineSize() const { return timelineSize_; }
  void setTimelineSize(QSize size) { assign(timelineSize_, size); }
  // The character or object whose description editor is open.
  const std::optional<NativeAsset>& editingAsset() const { return editingAsset_; }
  void setEditingAsset(std::optional<NativeAsset> asset) { assign(editingAsset_, std::move(asset)); }

 signals:
  void changed();

 private:
  template <class T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    emit changed();
  }

  std::string pendingImportChapter_;
  bool showTakeVideo_ = false;
  std::optional<WalkthroughPanel> walkthroughPanel_;
  std::optional<Take> editingTake_;
  std::optional<Take> revisingTake_;
  std::optional<Take> keyframeTake_;
  std::optional<KeyframePreview> preview_;
  std::optional<NativeAsset> editingAsset_;
  std::shared_ptr<NativeTimelineModel> timeline_;
  QSize timelineSize_{1250, 800};
};

}  // namespace vb
