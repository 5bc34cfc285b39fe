#pragma once
// The keyframe window of one take: a header (what is edited, stepping through the timeline,
// refresh, the keyframe lock, Done), the take's versions beside the choices for the next
// keyframe, and a footer with the take's status line and Generate Keyframe. It loads when first
// shown and reloads when the take's keyframe job ends or the cast changes. Its state lives in
// one KeyframeEditorModel that the panes share; each opening starts from fresh state, and only
// the choices kept in the user defaults carry over. A window-modal dialog. Main thread only.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include "Vellumbright/KeyframeEditor/KeyframeEditorModel.hpp"
#include "Vellumbright/KeyframeEditor/KeyframeTakeNavigation.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;

namespace vb {

class KeyframeSettingsPane;
class KeyframeVersionsPane;
class StudioModel;
struct TimelineTakeEditorPane;

class TakeKeyframeEditor : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* previousID = "c_e2ff6b063add60eb";
  static constexpr const char* nextID = "c_2c690c1139c2d14f";
  static constexpr const char* refreshID = "c_873e2ab74be81be";
  static constexpr const char* lockID = "c_d7bdecf7c8f3eb1c";
  static constexpr const char* doneID = "c_d9985478734cfe83";
  static constexpr const char* tryAgainID = "c_9bc50eae24b05ddb";
  static constexpr const char* deleteID = "c_a303935bab3be803";
  static constexpr const char* cancelDeleteID = "c_ce9a2f4eae9d1b89";
  static constexpr const char* generateID = "c_6b7122fd123c324d";

  // The sheets this window presents, made by the views that own them; until one is registered,
  // setting its value opens nothing and is cleared at once.
  struct Sheets {
    // The paint editor on `version`; `saved` takes the id of the version it saved.
    std::function<QDialog*(TakeKeyframeEditor& editor, const NativeKeyframeVersion& version, bool readOnly,
                           std::function<void(const std::string& id)> saved)>
        paintEditor;
    // The picker of other takes' keyframes; its choice goes to `model().copy(...)`.
    std::function<QDialog*(TakeKeyframeEditor& editor)> copyPicker;
    // The picker of a supporting keyframe; its choice sets the model's `supporting`.
    std::function<QDialog*(TakeKeyframeEditor& editor)> supportingPicker;
  };
  static Sheets& sheets();

  TakeKeyframeEditor(StudioModel& studio, Take take, std::optional<KeyframeTakeNavigation> navigation,
                     QWidget* parent = nullptr);
  ~TakeKeyframeEditor() override;

  // Makes this the editor of the timeline's keyframe sheet (once, at start).
  static void install();
  // The editor the timeline's keyframe sheet shows, with its navigation kept current.
  static TimelineTakeEditorPane timelinePane(StudioModel& studio, const Take& take,
                                             const KeyframeTakeNavigation& navigation);

  KeyframeEditorModel& model() { return *model_; }
  KeyframeVersionsPane* versionsPane() const { return versions_; }
  KeyframeSettingsPane* settingsPane() const { return settings_; }
  // The deletion question while it is up.
  QMessageBox* deletionDialog() const { return deletion_; }

  // Records Done and closes (Escape too).
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* makeHeader();
  QWidget* makeContent();
  QWidget* makeFooter();
  void refresh();
  void presentDeletion();
  void presentSheets();

  StudioModel& studio_;
  KeyframeEditorModel* model_ = nullptr;
  bool appeared_ = false;

  // Header
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QWidget* navigation_ = nullptr;
  QPushButton* previous_ = nullptr;
  QPushButton* next_ = nullptr;
  QLabel* position_ = nullptr;
  QWidget* takeLockedRow_ = nullptr;
  QLabel* takeLocked_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* lock_ = nullptr;
  QPushButton* done_ = nullptr;
  // Content
  QStackedWidget* content_ = nullptr;
  QWidget* loadingPage_ = nullptr;
  QWidget* failedPage_ = nullptr;
  QLabel* failedText_ = nullptr;
  QSplitter* panes_ = nullptr;
  KeyframeVersionsPane* versions_ = nullptr;
  KeyframeSettingsPane* settings_ = nullptr;
  // Footer
  QProgressBar* spinner_ = nullptr;
  QLabel* statusIcon_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* closeHint_ = nullptr;
  QPushButton* generate_ = nullptr;
  // Dialogs
  QPointer<QMessageBox> deletion_;
  QPointer<QDialog> paintSheet_;
  QPointer<QDialog> copySheet_;
  QPointer<QDialog> supportSheet_;
};

}  // namespace vb
