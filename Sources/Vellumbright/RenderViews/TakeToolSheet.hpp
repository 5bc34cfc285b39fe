#pragma once
// The sheet that applies one take tool to the selected takes: it says what the tool does and how
// many takes it touches and, for sound effects, lets the user choose the model that writes the
// cues and whether cues takes already have are rewritten. Both choices are remembered for every
// later opening as soon as they change. Apply hands one request to the studio and closes; the
// studio runs the tool (with its own cost question) and the take toolbar shows how it goes.
#include <string>
#include <vector>

#include <QDialog>

#include "VellumbrightCore/TakeTools/NativeTakeTools.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace vb {

class StudioModel;
class TakeSheetRegistry;

class TakeToolSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* soundModelKey = "native.takeTools.soundModel";
  static constexpr const char* replaceCuesKey = "native.takeTools.replaceCues";
  static constexpr const char* pickerID = "c_9db722aeaf8a5bf1";
  static constexpr const char* toggleID = "c_13a29f8c356e284c";
  static constexpr const char* cancelID = "c_7d5be9ba77c0834";
  static constexpr const char* applyID = "c_cf1fc74a07dff942";

  TakeToolSheet(StudioModel& studio, NativeTakeTool tool, std::vector<std::string> takeIDs, QWidget* parent = nullptr);

  // Makes this sheet the registry's take tool sheet.
  static void registerIn(TakeSheetRegistry& registry);

  // The remembered choices: "none" (no model), "" (the chapter's script model) or a model id.
  static std::string soundModel();
  static bool replaceCues();

  // What apply hands to the studio now.
  NativeTakeToolRequest request() const;
  void apply();

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void buildPicker(QWidget* form);
  void refresh();

  StudioModel& studio_;
  NativeTakeTool tool_;
  std::vector<std::string> takeIDs_;
  bool pickerShown_ = false;
  // The choices as this sheet last set them: a settings file that cannot be written still
  // has the tool run with what the user sees.
  std::string model_;
  bool replace_ = false;

  QComboBox* picker_ = nullptr;
  QCheckBox* toggle_ = nullptr;
  QLabel* explanation_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* apply_ = nullptr;
};

}  // namespace vb
