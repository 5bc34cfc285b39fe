#pragma once
// The new-book sheet: a title, and Create Book. The studio model finds the book of that title or
// makes it, reloads the library and selects the book; the sheet only trims the title, waits and
// shows a refusal. Closing the sheet does not stop a creation that has started.
#include <optional>
#include <string>

#include <QDialog>
#include <QCoro/QCoroTask>

class QLabel;
class QPushButton;

namespace vb {

class StudioModel;
class SubmitField;

class NewBookSheet : public QDialog {
  Q_OBJECT
 public:
  // The longest title, in user-perceived characters.
  static constexpr std::size_t longestTitle = 200;

  explicit NewBookSheet(StudioModel& studio, QWidget* parent = nullptr);

  const std::string& title() const { return title_; }
  const std::optional<std::string>& error() const { return error_; }
  bool saving() const { return saving_; }
  // The title without white space and line breaks at either end.
  std::string trimmedTitle() const;
  // The rule of "Create Book"; Return submits whatever it says.
  bool canCreate() const;
  // Starts a creation of the trimmed title; nothing for an empty one.
  void create();

 protected:
  // Escape is the Cancel button's key.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QCoro::Task<> runCreate();
  void refresh();

  StudioModel& studio_;
  std::string title_;
  std::optional<std::string> error_;
  bool saving_ = false;

  SubmitField* field_;
  QLabel* errorLine_;
  QPushButton* cancel_;
  QPushButton* create_;
};

}  // namespace vb
