#pragma once
// The sheet that edits one take of the selected chapter: title, book text, visual direction,
// speaker and speaking mode, silent characters and objects, and the render prompt. It opens
// with the take as the grid showed it, loads the take's links, speaker and live prompt once,
// keeps the prompt live while the user edits (0.35 s after the last change), and saves
// everything in one engine operation, which refuses a take changed elsewhere. A save that changed
// the speaker of a take with audio offers the voice change before the sheet closes.
//
// Escape is Cancel; the window's close button does nothing; Return saves while saving is
// possible. The save's effects on the library views (log line, counters, reload) happen even
// when the sheet has closed meanwhile. Main thread only.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>

#include "Vellumbright/TakeEditor/TakeEditorRules.hpp"
#include "VellumbrightCore/Cast/NativeCastRecords.hpp"
#include "VellumbrightCore/Cast/TakeDetails.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace vb {

class KeyframeViewer;
class NativeEngine;
class StudioModel;
class TakeEditorLinkList;
class TaskControl;

class TakeEditor : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* view = "take_editor";
  static constexpr const char* titleID = "c_88e462a81363b13d";
  static constexpr const char* textID = "c_8ba9eccf1d9d4c07";
  static constexpr const char* visualID = "c_1f1687316c2993f0";
  static constexpr const char* cancelID = "c_d0725f0f7819275c";
  static constexpr const char* saveID = "c_33e0c7266a233ca5";
  static constexpr const char* promptID = "c_85ef445888e3434c";
  static constexpr const char* updatePromptID = "c_4fb79402ed7c9087";
  static constexpr const char* resetPromptID = "c_271d415ed582966d";
  static constexpr const char* speakerID = "c_2b796058445cac59";
  static constexpr const char* modeID = "c_ffa81b50aab2977f";
  static constexpr const char* filterID = "c_99dbd62295322589";
  static constexpr const char* sortID = "c_e0f03e65b8ca718";
  static constexpr const char* changeVoiceID = "c_b330964881954337";
  static constexpr const char* notNowID = "c_10506efd2c82fcf4";
  static constexpr const char* okID = "c_885b236ea0742cb4";
  static constexpr const char* linkSortKey = "native.takeEditor.linkSort";

  // The engine reads the load task makes besides the take's edit state; tests replace them.
  struct Calls {
    std::function<NativeCastState(NativeEngine&, const std::string&)> castState;
  };

  TakeEditor(StudioModel& studio, Take take, QWidget* parent = nullptr, Calls calls = {});
  ~TakeEditor() override;

  const Take& take() const { return take_; }
  bool saving() const { return saving_; }
  bool loaded() const { return state_.has_value(); }
  const std::optional<NativeTakeEditState>& state() const { return state_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::set<std::string>& silent() const { return silent_; }
  const std::set<std::string>& objects() const { return objects_; }
  const std::string& prompt() const { return prompt_; }
  bool promptEdited() const { return promptEdited_; }
  bool updatingPrompt() const { return updatingPrompt_; }
  const std::string& role() const { return role_; }
  const std::string& mode() const { return mode_; }
  const std::map<std::string, std::filesystem::path>& images() const { return images_; }
  const std::optional<TakeEditorRules::VoiceOffer>& voiceOffer() const { return voiceOffer_; }
  // The voice offer on screen, and the keyframe viewer over the sheet, when up.
  QMessageBox* voiceOfferBox() const;
  KeyframeViewer* previewSheet() const;
  TakeEditorLinkList* characterList() const { return characterList_; }
  TakeEditorLinkList* objectList() const { return objectList_; }

  std::string editsKey() const;
  bool speakerChanged() const;
  std::optional<std::string> onScreenSpeaker() const;

  // Escape goes to Cancel; the close button and other dismissals leave the sheet up.
  void reject() override {}

 signals:
  // The engine answered a prompt refresh (applied or not).
  void promptRefreshed();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void build();
  QWidget* buildCast();
  QWidget* buildPrompt();
  void refresh();
  void refreshSpeakerPicker();
  void refreshLinks();
  void refreshPromptSection();
  void showPromptText();

  QCoro::Task<> load();
  // Restarts the change task when the edits or the toggle changed.
  void editsChanged();
  QCoro::Task<> changeRun(std::shared_ptr<TaskControl> control);
  QCoro::Task<> refreshPrompt();
  void save();
  void cancel();
  void setRole(const std::string& role);
  void setMode(const std::string& mode);
  void toggleLink(bool character, const std::string& name, bool on);
  void showPreview(bool character, const std::string& name, const std::filesystem::path& picture);
  void offerVoice(TakeEditorRules::VoiceOffer offer);
  // Called by the save once the engine and the reload are done.
  void saveFinished(std::optional<std::string> failure, std::optional<NativeTakeSaveResult> result);

  static QCoro::Task<> runSave(StudioModel& studio, QPointer<TakeEditor> sheet, Take take, std::string title,
                               std::string text, std::string visual, std::vector<std::string> silent,
                               std::vector<std::string> objects, std::optional<std::string> prompt,
                               std::optional<std::string> role, std::optional<std::string> mode, bool updatePrompt);

  StudioModel& studio_;
  const Take take_;
  Calls calls_;
  std::string title_;
  std::string text_;
  std::string visual_;
  std::set<std::string> silent_;
  std::set<std::string> objects_;
  std::optional<NativeTakeEditState> state_;
  std::string prompt_;
  bool promptEdited_ = false;
  bool updatePrompt_ = true;
  bool updatingPrompt_ = false;
  bool saving_ = false;
  std::optional<std::string> error_;
  std::string linkFilter_;
  std::string linkSort_;
  std::map<std::string, std::filesystem::path> images_;
  std::string role_;
  std::string mode_;
  std::optional<TakeEditorRules::VoiceOffer> voiceOffer_;

  // The change task's identity and its running run.
  std::optional<std::string> changeIdentity_;
  std::shared_ptr<TaskControl> changeControl_;
  // Only the newest refresh may apply its text.
  std::uint64_t refreshGeneration_ = 0;
  // Set while the sheet itself writes into its text controls.
  bool writing_ = false;

  QLabel* subtitle_ = nullptr;
  QLineEdit* titleField_ = nullptr;
  QPlainTextEdit* textEditor_ = nullptr;
  QPlainTextEdit* visualEditor_ = nullptr;
  QWidget* placeholder_ = nullptr;
  QLabel* loadError_ = nullptr;
  QProgressBar* loadSpinner_ = nullptr;
  QWidget* castSections_ = nullptr;
  QComboBox* speaker_ = nullptr;
  QComboBox* modePicker_ = nullptr;
  QLabel* speakerFooter_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QComboBox* sort_ = nullptr;
  QGroupBox* silentSection_ = nullptr;
  QLabel* silentFooter_ = nullptr;
  QGroupBox* objectSection_ = nullptr;
  TakeEditorLinkList* characterList_ = nullptr;
  TakeEditorLinkList* objectList_ = nullptr;
  QPlainTextEdit* promptEditor_ = nullptr;
  QProgressBar* promptSpinner_ = nullptr;
  QLabel* promptCaption_ = nullptr;
  QCheckBox* updateToggle_ = nullptr;
  QPushButton* resetPrompt_ = nullptr;
  QLabel* bottomError_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* save_ = nullptr;
  QPointer<QMessageBox> offerBox_;
  QPointer<KeyframeViewer> previewSheet_;
};

}  // namespace vb
