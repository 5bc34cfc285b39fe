#pragma once
// The small sheet that renames one chapter of the book page. What it shows (the chapter, the
// typed name, the last refusal) is the page's; the sheet draws it and hands every edit and
// press back to the page.
#include <QDialog>

class QLabel;
class QPushButton;

namespace vb {

class BookPage;
class SubmitField;

class RenameChapterSheet : public QDialog {
  Q_OBJECT
 public:
  // `page` outlives the sheet: it is the sheet's parent.
  explicit RenameChapterSheet(BookPage& page, QWidget* parent = nullptr);

 protected:
  // Escape is the Cancel button's key.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void refresh();

  BookPage& page_;
  SubmitField* field_;
  QLabel* error_;
  QPushButton* cancel_;
  QPushButton* rename_;
};

}  // namespace vb
