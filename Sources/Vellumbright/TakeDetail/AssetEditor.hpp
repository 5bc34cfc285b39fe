#pragma once
// Edits the description of one character or object of the selected chapter. The save sends the
// description the sheet opened with beside the new one, so the engine refuses a save over a
// description someone else changed meanwhile. The sheet closes only through Cancel or a stored
// save: Escape and the window's close button leave it open, and no button answers Return.
#include <string>

#include <QCoro/QCoroTask>
#include <QDialog>

#include "VellumbrightCore/Library/ChapterAssets.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace vb {

class StudioModel;

class AssetEditor : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* editorID = "c_fb40dded99a69dff";
  static constexpr const char* cancelID = "c_c5f74108600ac753";
  static constexpr const char* saveID = "c_aa929c25a7e4efa9";

  AssetEditor(StudioModel& studio, NativeAsset asset, QWidget* parent = nullptr);

  const NativeAsset& asset() const { return asset_; }
  bool saving() const { return saving_; }

  // Escape and the close button: the sheet stays.
  void reject() override {}

 private:
  QCoro::Task<> save();
  void refresh();

  StudioModel& studio_;
  const NativeAsset asset_;
  std::string description_;
  bool saving_ = false;

  QPlainTextEdit* editor_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace vb
