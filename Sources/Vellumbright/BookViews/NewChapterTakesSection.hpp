#pragma once
// The "Takes and Direction" section of the new-chapter sheet: how takes are split, the longest
// take, the splitting hints and the written visual direction. The values live in the form's
// draft only; the length field takes any number and the engine refuses one outside 1 to 15 at
// creation, while its stepper keeps within those bounds.
#include <optional>
#include <string>

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QLocale;
class QPlainTextEdit;

namespace vb {

class FormStepper;
class NewChapterForm;

class NewChapterTakesSection : public QWidget {
  Q_OBJECT
 public:
  explicit NewChapterTakesSection(NewChapterForm& form, QWidget* parent = nullptr);

  QLabel* footer() const { return footer_; }

  // "7.5", "8": no more than one decimal, in the user's locale (or `locale`'s).
  static QString secondsText(double seconds, const QLocale& locale);
  // The number typed, in `locale`; none for text that is no number.
  static std::optional<double> typedSeconds(const QString& text, const QLocale& locale);

 private:
  void refresh();

  NewChapterForm& form_;
  bool refreshing_ = false;
  QComboBox* split_ = nullptr;
  QLineEdit* length_ = nullptr;
  FormStepper* lengthStepper_ = nullptr;
  QPlainTextEdit* hints_ = nullptr;
  QPlainTextEdit* direction_ = nullptr;
  QLabel* footer_ = nullptr;
};

}  // namespace vb
