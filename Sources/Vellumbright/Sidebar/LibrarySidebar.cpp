#include "Vellumbright/Sidebar/LibrarySidebar.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

constexpr int selectionRole = Qt::UserRole + 1;

QAction* menuItem(QMenu* menu, const QString& title, const char* id, bool enabled) {
  auto* action = menu->addAction(title);
  action->setObjectName(id);
  action->setEnabled(enabled);
  return action;
}

}  // namespace

LibrarySidebar::LibrarySidebar(StudioModel& studio, QWidget* parent) : QWidget(parent), studio_(studio) {
  setMinimumWidth(180);
  setMaximumWidth(320);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  list_ = new QTreeWidget;
  list_->setObjectName("c_d55b0e77f2e2a442");
  list_->setHeaderHidden(true);
  list_->setRootIsDecorated(false);
  list_->setIndentation(12);
  list_->setItemsExpandable(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(list_, 1);

  // The budget warning floats just above the bar until it is clicked away.
  notice_ = new QPushButton;
  notice_->setObjectName("c_27a71b8305148430");
  notice_->setFlat(true);
  notice_->setIcon(symbolIcon("exclamationmark.triangle.fill"));
  notice_->setStyleSheet("QPushButton { color: #d9822b; text-align: left; padding: 8px; }");
  notice_->setToolTip("Work continues. Click to dismiss.");
  notice_->hide();
  layout->addWidget(notice_);

  auto* bar = new QWidget;
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(10, 10, 10, 10);
  addButton_ = new QToolButton;
  addButton_->setObjectName("addMenu");
  addButton_->setText("Add");
  addButton_->setIcon(symbolIcon("plus"));
  addButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  addButton_->setAutoRaise(true);
  addButton_->setPopupMode(QToolButton::InstantPopup);
  auto* addMenu = new QMenu(addButton_);
  auto* newBook = menuItem(addMenu, "New Book…", "c_3608ee013880aa33", true);
  connect(newBook, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("open_new_book_dialog", "studio_view", "c_3608ee013880aa33", "button");
    studio_.setPresentingNewBook(true);
  });
  auto* addChapter = menuItem(addMenu, "Add Chapter…", "c_fd6f51846be26bae", true);
  connect(addChapter, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("open_add_chapter_dialog", "studio_view", "c_fd6f51846be26bae", "button");
    const auto book = studio_.selectedBook();
    studio_.library().addChapter(book ? std::optional<std::string>(book->id) : std::nullopt);
  });
  addMenu->addSeparator();
  auto* samples = menuItem(addMenu, "Sample Projects…", "c_6af94eafcc3922c2", true);
  connect(samples, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("open_import_chapter_dialog", "studio_view", "c_6af94eafcc3922c2", "button");
    studio_.setPresentingSamples(true);
  });
  auto* importChapter = menuItem(addMenu, "Import Chapter…", "c_98a889dabfef10fa", true);
  connect(importChapter, &QAction::triggered, this, [this] {
    VellumbrightAnalytics::record("open_import_chapter_dialog", "studio_view", "c_98a889dabfef10fa", "button");
    studio_.library().importChapter();
  });
  addButton_->setMenu(addMenu);
  row->addWidget(addButton_);
  row->addStretch(1);
  costButton_ = new QToolButton;
  costButton_->setObjectName("c_b24d8db99b1b3b06");
  costButton_->setIcon(symbolIcon("dollarsign.circle"));
  costButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  costButton_->setAutoRaise(true);
  // The costs window is not in this build.
  costButton_->setEnabled(false);
  row->addWidget(costButton_);
  layout->addWidget(bar);

  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (updating_) return;
    const auto items = list_->selectedItems();
    std::optional<std::string> value;
    if (!items.isEmpty()) {
      const QVariant data = items.front()->data(0, selectionRole);
      if (data.isValid()) value = data.toString().toStdString();
    }
    writeSelectionValue(value);
    VellumbrightAnalytics::record("change_no_books_yet", "studio_view", "c_d55b0e77f2e2a442", "list");
  });
  connect(list_, &QTreeWidget::customContextMenuRequested, this, &LibrarySidebar::contextMenu);
  connect(notice_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("manage_costs", "studio_view", "c_27a71b8305148430", "button");
    studio_.costs.setNotice(std::nullopt);
  });
  reload();
}

std::optional<std::string> LibrarySidebar::selectionValue() const {
  if (studio_.selectedBookID()) return "book:" + *studio_.selectedBookID();
  return studio_.selectedChapterID();
}

void LibrarySidebar::writeSelectionValue(const std::optional<std::string>& value) {
  if (!value) {
    studio_.setSelectedChapterID(std::nullopt);
    studio_.setSelectedBookID(std::nullopt);
  } else if (value->rfind("book:", 0) == 0) {
    studio_.setSelectedChapterID(std::nullopt);
    studio_.setSelectedBookID(value->substr(5));
  } else {
    studio_.setSelectedBookID(std::nullopt);
    studio_.setSelectedChapterID(*value);
  }
}

void LibrarySidebar::reload() {
  if (!rowsBuilt_ || shownBooks_ != studio_.books() || shownChapters_ != studio_.chapters()) rebuildRows();
  showSelection();
  const bool addEnabled = studio_.isConnected() && !studio_.working();
  addButton_->setEnabled(addEnabled);
  costButton_->setText(QString::fromStdString(sessionCostTitle(studio_.costs)));
  costButton_->setToolTip(QString::fromStdString(sessionCostHelp(studio_.costs)));
  const auto& notice = studio_.costs.notice();
  notice_->setVisible(notice.has_value());
  if (notice) notice_->setText(QString::fromStdString(*notice));
}

void LibrarySidebar::rebuildRows() {
  updating_ = true;
  list_->clear();
  shownBooks_ = studio_.books();
  shownChapters_ = studio_.chapters();
  rowsBuilt_ = true;
  if (shownBooks_.empty()) {
    auto* empty = new QTreeWidgetItem(list_, QStringList{"No books yet"});
    empty->setIcon(0, symbolIcon("books.vertical"));
    empty->setFlags(Qt::ItemIsEnabled);
    empty->setForeground(0, list_->palette().brush(QPalette::Disabled, QPalette::Text));
  }
  for (const auto& book : shownBooks_) {
    auto* bookRow = new QTreeWidgetItem(list_, QStringList{QString::fromStdString(book.title)});
    bookRow->setIcon(0, symbolIcon("book.closed"));
    bookRow->setData(0, selectionRole, QString::fromStdString("book:" + book.id));
    for (const auto& chapter : shownChapters_) {
      if (!chapter.bookId || *chapter.bookId != book.id) continue;
      auto* chapterRow = new QTreeWidgetItem(bookRow, QStringList{QString::fromStdString(chapter.chapter)});
      chapterRow->setIcon(0, symbolIcon("doc.text"));
      chapterRow->setData(0, selectionRole, QString::fromStdString(chapter.id));
    }
    bookRow->setExpanded(true);
  }
  updating_ = false;
}

void LibrarySidebar::showSelection() {
  const auto value = selectionValue();
  const QString wanted = value ? QString::fromStdString(*value) : QString();
  QTreeWidgetItem* match = nullptr;
  for (QTreeWidgetItemIterator it(list_); *it; ++it) {
    if (value && (*it)->data(0, selectionRole).toString() == wanted) {
      match = *it;
      break;
    }
  }
  updating_ = true;
  if (match) {
    if (!match->isSelected()) list_->setCurrentItem(match);
  } else {
    list_->clearSelection();
  }
  updating_ = false;
}

void LibrarySidebar::contextMenu(const QPoint& position) {
  auto* item = list_->itemAt(position);
  if (!item) return;
  const QString value = item->data(0, selectionRole).toString();
  if (value.isEmpty()) return;
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Enabled states are read when the menu opens, from the model as it is then.
  const bool connected = studio_.isConnected();
  if (value.startsWith("book:")) {
    menu->setObjectName("bookMenu");
    const std::string bookID = value.mid(5).toStdString();
    auto* addChapter = menuItem(menu, "Add Chapter to Book…", "c_50dea8443a55b41a", true);
    connect(addChapter, &QAction::triggered, this, [this, bookID] {
      VellumbrightAnalytics::record("open_add_chapter_to_book_dialog", "studio_view", "c_50dea8443a55b41a", "button");
      studio_.library().addChapter(bookID);
    });
    auto* workingFolder = menuItem(menu, "Working Folder…", "c_b4803684c5bf8549", true);
    connect(workingFolder, &QAction::triggered, this, [this, bookID] {
      VellumbrightAnalytics::record("open_working_folder_dialog", "studio_view", "c_b4803684c5bf8549", "button");
      for (const auto& book : studio_.books()) {
        if (book.id == bookID) studio_.setWorkingFolderBook(book);
      }
    });
  } else {
    menu->setObjectName("chapterMenu");
    const std::string chapterID = value.toStdString();
    auto* exportChapter =
        menuItem(menu, "Export Chapter…", "c_510e12e3566f91d1", connected && !studio_.working());
    connect(exportChapter, &QAction::triggered, this, [this, chapterID] {
      VellumbrightAnalytics::record("export_chapter", "studio_view", "c_510e12e3566f91d1", "button");
      studio_.library().exportChapter(chapterID);
    });
    auto* deleteChapter = menuItem(menu, "Delete Chapter…", "c_dc80c53271951948", connected && !studio_.busy());
    connect(deleteChapter, &QAction::triggered, this, [this, chapterID] {
      VellumbrightAnalytics::record("open_delete_chapter_dialog", "studio_view", "c_dc80c53271951948", "button");
      for (const auto& chapter : studio_.chapters()) {
        if (chapter.id == chapterID) studio_.setDeletingChapter(chapter);
      }
    });
  }
  menu->popup(list_->viewport()->mapToGlobal(position));
}

}  // namespace vb
