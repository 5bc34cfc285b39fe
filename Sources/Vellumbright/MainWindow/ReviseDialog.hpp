#pragma once
// The dialog that asks how to revise one take: edit its script directly (the take editor) or
// describe the change and let a script model propose it (a revision request for that take).
// Either button, Escape and the window's close button close it.
#include <functional>
#include <string>

#include <QMessageBox>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

namespace vb {

class MainWindowState;
class StudioModel;

class ReviseDialog : public QMessageBox {
  Q_OBJECT
 public:
  static constexpr const char* editID = "c_b79de5071be0fd4c";
  static constexpr const char* modelID = "c_d03ffd175f4e568";
  static constexpr const char* message =
      "Edit the take yourself, or describe the change and let a script model propose it for your review.";

  // Acts on `take` as it is now; `uuid` makes each revision request's id.
  ReviseDialog(StudioModel& studio, MainWindowState& state, Take take, std::function<std::string()> uuid,
               QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  StudioModel& studio_;
  MainWindowState& state_;
  Take take_;
  std::function<std::string()> uuid_;
};

}  // namespace vb
