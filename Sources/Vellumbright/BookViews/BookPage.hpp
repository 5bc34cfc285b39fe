#pragma once
// The page of the selected book: its header with the book's commands, and its chapters, each
// with open, rename, export and delete. The page keeps no library data: the chapter list is
// derived from the studio model on every reload, and every command goes to the model, which
// opens the matching sheet. Only the rename sheet is the page's own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractScrollArea>
#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QMenu;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace vb {

class BookPage;
class RenameChapterSheet;
class StudioModel;

// One line of text cut in the middle to the width it is given; its size hint asks for the whole
// text, and it never asks for more than nothing, so a long path does not widen its column.
class MiddleElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit MiddleElidedLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString full_;
};

// One chapter of the list. Rows are reused as the list scrolls: a row shows whichever chapter
// it is bound to at the moment.
class ChapterRow : public QWidget {
  Q_OBJECT
 public:
  explicit ChapterRow(BookPage& page, QWidget* parent = nullptr);
  void bind(const Chapter& chapter, std::size_t index);
  const Chapter& chapter() const { return chapter_; }
  std::size_t index() const { return index_; }
  void setEnabling(bool connected, bool working, bool busy, bool deletion);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  BookPage& page_;
  Chapter chapter_;
  std::size_t index_ = 0;
  int parity_ = -1;  // of the index whose background the row has
  QLabel* name_;
  QLabel* detail_;
  QPushButton* open_;
  QToolButton* rename_;
  QToolButton* export_;
  QToolButton* delete_;
};

// The chapter list: makes rows only for the chapters in view and binds them again as it scrolls,
// so a book of hundreds of chapters is rebuilt as fast as a handful.
class ChapterList : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit ChapterList(BookPage& page, QWidget* parent = nullptr);
  void setChapters(std::vector<Chapter> chapters);
  const std::vector<Chapter>& chapters() const { return chapters_; }
  void setEnabling(bool connected, bool working, bool busy, bool deletion);
  int rowHeight() const { return rowHeight_; }
  // The rows on screen, top to bottom.
  std::vector<ChapterRow*> rows() const;
  // The row showing that chapter, scrolled into view first; none when the chapter is not listed.
  ChapterRow* rowFor(const std::string& chapterID);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void layoutRows();

  BookPage& page_;
  std::vector<Chapter> chapters_;
  std::vector<ChapterRow*> pool_;
  int rowHeight_ = 0;
  bool connected_ = false;
  bool working_ = false;
  bool busy_ = false;
  bool deletion_ = false;
};

// The sheets the book page's commands ask the window for. A command whose sheet the window
// cannot show yet stays disabled.
struct BookPageSheets {
  bool costSettings = true;
  bool workingFolder = true;
  bool deleteChapter = true;
};

class BookPage : public QWidget {
  Q_OBJECT
 public:
  using Sheets = BookPageSheets;

  BookPage(StudioModel& studio, Book book, Sheets sheets = Sheets(), QWidget* parent = nullptr);
  ~BookPage() override;

  const Book& book() const { return book_; }
  // The same book as the library lists it now.
  void setBook(Book book);
  // The chapters of `bookID` among `all`, in their order; chapters without a book never match.
  static std::vector<Chapter> chaptersOf(const std::vector<Chapter>& all, const std::string& bookID);
  // "1 chapter", else the count and " chapters".
  static std::string chapterCount(std::size_t count);
  ChapterList* list() const { return list_; }

  // ---- Commands of the rows
  void openChapter(const Chapter& chapter);
  void openRename(const Chapter& chapter);
  void exportChapter(const Chapter& chapter);
  void deleteChapter(const Chapter& chapter);
  // The row's context menu, at `where` on the screen.
  void showMenu(const Chapter& chapter, const QPoint& where);

  // ---- The rename sheet
  const std::optional<Chapter>& renaming() const { return renaming_; }
  const std::string& newName() const { return newName_; }
  void setNewName(std::string name);
  const std::optional<std::string>& renameError() const { return renameError_; }
  // The rule of the "Rename" button; Return renames whatever it says.
  bool canRename() const;
  // Sends the typed name, untrimmed, for the chapter of the open sheet; the sheet stays open.
  void rename();
  void clearRenaming();
  RenameChapterSheet* renameSheet() const;

  void reload();

 signals:
  // `renaming`, `newName` or `renameError` changed.
  void renameChanged();

 private:
  QWidget* buildHeader();
  QWidget* buildEmptyState();
  QCoro::Task<> runRename(std::string chapterID, std::string name, std::uint64_t presentation);

  StudioModel& studio_;
  Book book_;
  Sheets sheets_;
  std::optional<Chapter> renaming_;
  std::string newName_;
  std::optional<std::string> renameError_;
  // Counts the rename sheet's openings and closings, so an answer is shown only in the sheet
  // that asked.
  std::uint64_t presentation_ = 0;
  QPointer<RenameChapterSheet> renameSheet_;

  QLabel* title_;
  QLabel* count_;
  MiddleElidedLabel* folder_;
  QPushButton* costs_;
  QPushButton* workingFolder_;
  QPushButton* addChapter_;
  QStackedWidget* body_;
  QWidget* empty_;
  QPushButton* emptyAdd_;
  ChapterList* list_;
};

}  // namespace vb
