#pragma once
// What the timeline window's panes share besides the player model: the track's zoom, jump field
// and scrub, the two values fetched for the current take and the chapter, and one request field
// per sheet. A pane opens a sheet by setting its field; the window presents the sheet while the
// field holds a value and clears it when the sheet closes. Nothing here is saved; it lives as
// long as the window. Every write that changes a value emits `changed()`.
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/ScriptRevisionRequest.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"

namespace vb {

// A request to open a timeline sheet over some takes; every request has a new id, so asking
// again for the same takes opens a fresh sheet.
struct TimelineTakeSet {
  std::string id;
  std::vector<std::string> takeIDs;  // in the order the requester chose
  bool operator==(const TimelineTakeSet&) const = default;

  // A set with a fresh id.
  static TimelineTakeSet make(std::vector<std::string> takeIDs);
};

class TimelineViewState : public QObject {
  Q_OBJECT
 public:
  explicit TimelineViewState(QObject* parent = nullptr) : QObject(parent) {}

  // ---- The track's own state
  double zoom() const { return zoom_; }
  void setZoom(double zoom) { assign(zoom_, zoom); }
  const std::string& jump() const { return jump_; }
  void setJump(std::string jump) { assign(jump_, std::move(jump)); }
  // The playhead time while the track's playhead is dragged.
  const std::optional<double>& scrub() const { return scrub_; }
  void setScrub(std::optional<double> scrub) { assign(scrub_, scrub); }
  bool resumeAfterScrub() const { return resumeAfterScrub_; }
  void setResumeAfterScrub(bool resume) { assign(resumeAfterScrub_, resume); }

  // ---- Fetched by the window
  // Voice changes of the chapter ready for review.
  int pendingVoices() const { return pendingVoices_; }
  void setPendingVoices(int count) { assign(pendingVoices_, count); }
  // The current take's render prompt as the engine builds it now.
  const std::optional<std::string>& livePrompt() const { return livePrompt_; }
  void setLivePrompt(std::optional<std::string> prompt) { assign(livePrompt_, std::move(prompt)); }

  // ---- Sheet requests
  const std::optional<Take>& editing() const { return editing_; }
  void setEditing(std::optional<Take> take) { assign(editing_, std::move(take)); }
  const std::optional<ScriptRevisionRequest>& revision() const { return revision_; }
  void setRevision(std::optional<ScriptRevisionRequest> request) { assign(revision_, std::move(request)); }
  bool reviewingVoices() const { return reviewingVoices_; }
  void setReviewingVoices(bool reviewing) { assign(reviewingVoices_, reviewing); }
  const std::optional<Take>& keyframe() const { return keyframe_; }
  void setKeyframe(std::optional<Take> take) { assign(keyframe_, std::move(take)); }
  const std::optional<KeyframePreview>& imagePreview() const { return imagePreview_; }
  void setImagePreview(std::optional<KeyframePreview> preview) { assign(imagePreview_, std::move(preview)); }
  const std::optional<RenderController::RenderReviewRequest>& renderRequest() const { return renderRequest_; }
  void setRenderRequest(std::optional<RenderController::RenderReviewRequest> request) {
    assign(renderRequest_, std::move(request));
  }
  const std::optional<TimelineTakeSet>& batchKeyframes() const { return batchKeyframes_; }
  void setBatchKeyframes(std::optional<TimelineTakeSet> set) { assign(batchKeyframes_, std::move(set)); }
  const std::optional<TimelineTakeSet>& musicLevel() const { return musicLevel_; }
  void setMusicLevel(std::optional<TimelineTakeSet> set) { assign(musicLevel_, std::move(set)); }
  const std::optional<TimelineTakeSet>& subjectSwap() const { return subjectSwap_; }
  void setSubjectSwap(std::optional<TimelineTakeSet> set) { assign(subjectSwap_, std::move(set)); }
  const std::optional<TimelineTakeSet>& storyboards() const { return storyboards_; }
  void setStoryboards(std::optional<TimelineTakeSet> set) { assign(storyboards_, std::move(set)); }
  const std::optional<TimelineTakeSet>& audioEdit() const { return audioEdit_; }
  void setAudioEdit(std::optional<TimelineTakeSet> set) { assign(audioEdit_, std::move(set)); }

 signals:
  void changed();

 private:
  template <class T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    emit changed();
  }

  double zoom_ = 1.0;
  std::string jump_;
  std::optional<double> scrub_;
  bool resumeAfterScrub_ = false;
  int pendingVoices_ = 0;
  std::optional<std::string> livePrompt_;
  std::optional<Take> editing_;
  std::optional<ScriptRevisionRequest> revision_;
  bool reviewingVoices_ = false;
  std::optional<Take> keyframe_;
  std::optional<KeyframePreview> imagePreview_;
  std::optional<RenderController::RenderReviewRequest> renderRequest_;
  std::optional<TimelineTakeSet> batchKeyframes_;
  std::optional<TimelineTakeSet> musicLevel_;
  std::optional<TimelineTakeSet> subjectSwap_;
  std::optional<TimelineTakeSet> storyboards_;
  std::optional<TimelineTakeSet> audioEdit_;
};

}  // namespace vb
