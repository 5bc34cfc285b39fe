#pragma once
// The "Script" section of the new-chapter sheet: the script-writing and character-linking models
// with the notices of their missing provider keys, the Ollama takes per call, connection and
// context, and the sound-effects pass. Every control writes a remembered setting of the form at
// once; nothing is checked here, the engine refuses at creation.
#include <string>

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace vb {

class FormStepper;
class MissingKeyNotice;
class NewChapterForm;

class NewChapterScriptSection : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* transcribingFeature = "Transcribing the chapter audio";
  static constexpr const char* scriptFeature = "Writing the script";
  static constexpr const char* linkingFeature = "Linking characters";

  explicit NewChapterScriptSection(NewChapterForm& form, QWidget* parent = nullptr);

  // The line under the section's box.
  QLabel* footer() const { return footer_; }
  bool ollamaShown() const { return showOllama_; }

  // The keyring account whose notice goes under the script picker, and under the linking picker;
  // empty when that notice is left out.
  static std::string scriptNoticeAccount(const std::string& scriptModel);
  static std::string linkNoticeAccount(const std::string& scriptModel, const std::string& linkModel);

 private:
  void refresh();
  void placeNotice(MissingKeyNotice*& notice, QWidget* holder, const std::string& account, const char* feature,
                   const char* name);
  void setOllamaShown(bool shown);

  NewChapterForm& form_;
  bool refreshing_ = false;
  bool showOllama_ = false;

  QComboBox* scriptPicker_ = nullptr;
  QWidget* scriptNoticeHolder_ = nullptr;
  MissingKeyNotice* scriptNotice_ = nullptr;
  QLabel* takesValue_ = nullptr;
  FormStepper* takes_ = nullptr;
  QToolButton* disclosure_ = nullptr;
  QWidget* ollamaGroup_ = nullptr;
  QLineEdit* ollamaURL_ = nullptr;
  QLineEdit* ollamaModel_ = nullptr;
  QLineEdit* context_ = nullptr;
  QComboBox* linkPicker_ = nullptr;
  QWidget* linkNoticeHolder_ = nullptr;
  MissingKeyNotice* linkNotice_ = nullptr;
  QCheckBox* soundEffects_ = nullptr;
  QLabel* footer_ = nullptr;
};

}  // namespace vb
