#pragma once
// Everything the keyframe window of one take knows, shared by its header, versions pane,
// settings pane and footer: the take's loaded keyframe state, the user's choices for the next
// keyframe (the lasting ones in the user defaults, read afresh on every read so two windows
// agree), the messages of the last action, and the actions themselves (reload, lock, delete,
// copy, generate). Every write that changes a value emits `changed()`.
//
// The window owns the model. Actions started here run on the main thread and are kept by no one:
// an action whose window closes meanwhile still finishes its engine call, its activity line and
// the studio's keyframe refresh; only its writes into the model are dropped. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/KeyframeEditor/KeyframeTakeNavigation.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"

namespace vb {

class StudioModel;

class KeyframeEditorModel : public QObject {
  Q_OBJECT
 public:
  // The choices whose change rebuilds the prompt preview.
  struct PreviewKey {
    NativeKeyframeSubjects subjects;
    std::string model;
    bool pg13 = false;
    std::string notes;
    bool directionLed = false;
    std::optional<NativeSupportingImage> supporting;
    QDateTime refreshed;
    bool loaded = false;
    bool closing = false;
    std::string excludedStyles;
    bool operator==(const PreviewKey&) const = default;
  };

  // The footer's one status line, the first form that applies.
  struct Status {
    enum class Kind { job, error, result, message, notice };
    Kind kind = Kind::notice;
    std::string text;
    bool failed = false;  // a result that failed
    bool operator==(const Status&) const = default;
  };

  // The user-defaults keys of the lasting choices.
  static constexpr const char* modelKey = "native.keyframeModel";
  static constexpr const char* qualityKey = "native.imageQuality";
  static constexpr const char* fallbackModelKey = "native.keyframeFallbackModel";
  static constexpr const char* fallbackQualityKey = "native.keyframeFallbackQuality";
  static constexpr const char* pg13Key = "native.keyframe.pg13";
  static constexpr const char* useStageKey = "native.keyframe.useStage";

  KeyframeEditorModel(StudioModel& studio, Take take, std::optional<KeyframeTakeNavigation> navigation,
                      QObject* parent = nullptr);
  ~KeyframeEditorModel() override;

  StudioModel& studio() const { return studio_; }
  const Take& take() const { return take_; }
  // The loaded state's take once there is one, else the take the window was opened for.
  const Take& effectiveTake() const { return state_ ? state_->take : take_; }
  const std::optional<KeyframeTakeNavigation>& navigation() const { return navigation_; }
  void setNavigation(std::optional<KeyframeTakeNavigation> navigation);
  // The clock of `refreshedAt`; the current time unless a test sets another.
  std::function<QDateTime()> clock;

  // ---- Lasting choices (user defaults)
  std::string model() const;
  std::string quality() const;
  std::string fallbackModel() const;
  std::string fallbackQuality() const;
  std::string textModel() const;
  bool pg13() const;
  std::string excludedStyles() const;
  bool preferStage() const;
  void setModel(const std::string& value);
  void setQuality(const std::string& value);
  void setFallbackModel(const std::string& value);
  void setFallbackQuality(const std::string& value);
  void setTextModel(const std::string& value);
  void setPG13(bool value);
  void setExcludedStyles(const std::string& value);
  void setPreferStage(bool value);

  // ---- Window state
  const std::optional<NativeKeyframeEditorState>& state() const { return state_; }
  const std::optional<std::string>& loadError() const { return loadError_; }
  const std::optional<std::string>& focusedID() const { return focusedID_; }
  void setFocusedID(std::optional<std::string> id);
  const NativeKeyframeSubjects& subjects() const { return subjects_; }
  void setSubjects(NativeKeyframeSubjects subjects);
  const NativeKeyframeSubjects& shownSubjects() const { return shownSubjects_; }
  void setShownSubjects(NativeKeyframeSubjects subjects);
  const std::string& notes() const { return notes_; }
  void setNotes(std::string notes);
  bool directionLed() const { return directionLed_; }
  void setDirectionLed(bool led);
  const std::optional<NativeSupportingImage>& supporting() const { return supporting_; }
  void setSupporting(std::optional<NativeSupportingImage> supporting);
  bool editPrompt() const { return editPrompt_; }
  void setEditPrompt(bool edit);
  const std::string& prompt() const { return prompt_; }
  void setPrompt(std::string prompt);
  const std::vector<NativeKeyframeInput>& inputs() const { return inputs_; }
  const std::string& promptStatus() const { return promptStatus_; }
  const std::optional<std::string>& actionError() const { return actionError_; }
  void setActionError(std::optional<std::string> error);
  const std::optional<std::string>& actionMessage() const { return actionMessage_; }
  void setActionMessage(std::optional<std::string> message);
  const std::optional<NativeKeyframeVersion>& deleting() const { return deleting_; }
  void setDeleting(std::optional<NativeKeyframeVersion> version);
  const std::optional<NativeKeyframeVersion>& editingImage() const { return editingImage_; }
  void setEditingImage(std::optional<NativeKeyframeVersion> version);
  bool choosingSubjects() const { return choosingSubjects_; }
  void setChoosingSubjects(bool choosing);
  bool savingLinks() const { return savingLinks_; }
  const std::optional<NativeStageReference>& stageReference() const { return stageReference_; }
  void setStageReference(std::optional<NativeStageReference> reference);
  bool choosingSupport() const { return choosingSupport_; }
  void setChoosingSupport(bool choosing);
  bool copyingFrame() const { return copyingFrame_; }
  void setCopyingFrame(bool copying);
  bool dropTargeted() const { return dropTargeted_; }
  void setDropTargeted(bool targeted);
  const QDateTime& refreshedAt() const { return refreshedAt_; }
  const std::optional<std::string>& missingKey() const { return missingKey_; }
  NativeKeyframeSlot slot() const { return slot_; }
  // A new slot; the stage still follows it while the supporting image is the stage's.
  void setSlot(NativeKeyframeSlot slot);

  // ---- Derived, read afresh each time
  // The closing keyframe is edited: slot `end` on a loaded "firstLast" take.
  bool closing() const;
  std::optional<std::string> slotSelectedID() const;
  const NativeKeyframeVersion* focused() const;
  std::optional<std::filesystem::path> stageStill() const;
  std::optional<StageLegend> stageLegend() const;
  bool usingStage() const;
  bool canReplace() const;
  bool canGenerate() const;
  std::string generateHelp() const;
  // "1 version", else the count and " versions".
  std::string countText() const;
  // "Take 12 · Opening Keyframe".
  std::string title() const;
  std::string subtitle() const;
  bool lockEnabled() const;
  PreviewKey previewKey() const;
  Status status() const;
  // Whether the take has keyframe work under way in the studio model, and its text.
  std::optional<std::string> job() const;

  // The request a generation (custom prompt on) or the preview (off) sends.
  NativeKeyframeRequest request(bool customPrompt) const;
  // The names of `subjects` whose "character:" or "object:" key is in `keys`, in order.
  static NativeKeyframeSubjects existing(const NativeKeyframeSubjects& subjects, const std::set<std::string>& keys);

  // ---- Actions
  // The window's first appearance: the first load, then the stage baseline. Tied to the model.
  QCoro::Task<> appear();
  // Reads the take's keyframe state again; a failure only sets `loadError`.
  QCoro::Task<> reload(bool resetSubjects);
  // Reload keeping the choices, then a new `refreshedAt`.
  QCoro::Task<> refresh();
  void useStageScene();
  void toggleLock();
  // Deletes the version (the deletion dialog's confirmation).
  void deleteVersion(const NativeKeyframeVersion& version);
  void copy(const NativeKeyframeCopySource& source);
  void generate();
  // Not built into this window yet: they return at once, and only count their calls.
  QCoro::Task<> rebuildPrompt(bool force);
  void checkKeys();
  int promptRebuilds() const { return promptRebuilds_; }
  int keyChecks() const { return keyChecks_; }
  // Reloads that have ended, either way.
  int reloads() const { return reloads_; }

 signals:
  void changed();
  // A reload ended.
  void reloaded();

 private:
  template <class T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    emit changed();
  }
  // Runs the action, then reloads; a failure goes to `actionError` and nothing is reloaded.
  QCoro::Task<> perform(QCoro::Task<std::optional<std::string>> action);
  QCoro::Task<std::optional<std::string>> lockTask(bool locked);
  QCoro::Task<std::optional<std::string>> copyTask(NativeKeyframeCopySource source,
                                                   std::optional<std::string> expected, NativeKeyframeSlot slot);
  QCoro::Task<> deleteTask(NativeKeyframeVersion version);
  QCoro::Task<> castChanged();
  void studioChanged();
  void jobsChanged();
  std::filesystem::path libraryRoot() const;

  StudioModel& studio_;
  Take take_;
  std::optional<KeyframeTakeNavigation> navigation_;

  std::optional<NativeKeyframeEditorState> state_;
  std::optional<std::string> loadError_;
  std::optional<std::string> focusedID_;
  NativeKeyframeSubjects subjects_;
  NativeKeyframeSubjects shownSubjects_;
  std::string notes_;
  bool directionLed_ = false;
  std::optional<NativeSupportingImage> supporting_;
  bool editPrompt_ = false;
  std::string prompt_;
  std::vector<NativeKeyframeInput> inputs_;
  std::string promptStatus_;
  std::optional<std::string> actionError_;
  std::optional<std::string> actionMessage_;
  std::optional<NativeKeyframeVersion> deleting_;
  std::optional<NativeKeyframeVersion> editingImage_;
  bool choosingSubjects_ = false;
  bool savingLinks_ = false;
  std::optional<NativeStageReference> stageReference_;
  bool choosingSupport_ = false;
  bool copyingFrame_ = false;
  bool dropTargeted_ = false;
  QDateTime refreshedAt_;
  std::optional<std::string> missingKey_;
  NativeKeyframeSlot slot_ = NativeKeyframeSlot::start;

  // What the reactions compare against.
  std::int64_t castRevision_ = 0;
  bool hadJob_ = false;
  int promptRebuilds_ = 0;
  int keyChecks_ = 0;
  int reloads_ = 0;
};

}  // namespace vb
