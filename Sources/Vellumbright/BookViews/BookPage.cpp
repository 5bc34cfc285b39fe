/*
 * Shows one book: a header with its details and commands, above either the chapter list or an
 * empty state. BookPage::reload() runs on StudioModel::changed, picks the book's chapters out of
 * the model and hands them with the enabled states to ChapterList. The list makes only enough
 * ChapterRow widgets to fill its viewport and binds them to other chapters as it scrolls, so a row
 * does not stand for one fixed chapter. Rows call back into BookPage, which changes the model or
 * starts library actions. A rename keeps its state in the page, and presentation_ tells a late
 * answer from a current one.
 */
#include "Vellumbright/BookViews/BookPage.hpp"

#include <algorithm>

#include <QContextMenuEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "Platform/Text.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/RenameChapterSheet.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/Divider.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

constexpr const char* view = "book_page";

QString q(const std::string& text) { return QString::fromStdString(text); }

void record(const char* event, const char* control, const char* kind = "button") {
  VellumbrightAnalytics::record(event, view, control, kind);
}

void makeSecondary(QWidget* widget) {
  QPalette palette = widget->palette();
  // setColor() without a colour group sets the role for all groups, so the text looks dimmed while
  // the widget stays enabled.
  palette.setColor(QPalette::WindowText, palette.color(QPalette::Disabled, QPalette::WindowText));
  widget->setPalette(palette);
}

// Library text is shown as written, never as markup.
QLabel* plainLabel(const char* name, double scale = 1.0, bool semibold = false) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  if (scale != 1.0) font.setPointSizeF(font.pointSizeF() * scale);
  if (semibold) font.setWeight(QFont::DemiBold);
  label->setFont(font);
  return label;
}

// A button title is shown as written: an ampersand is not a mnemonic marker here.
QPushButton* button(const QString& title, const char* id, const QString& symbol = {}) {
  QString text = title;
  // Doubling makes Qt draw the character itself: "Data & Cost…" is stored as "Data && Cost…" and
  // shown with one ampersand.
  auto* made = new QPushButton(text.replace("&", "&&"));
  made->setObjectName(id);
  made->setAutoDefault(false);
  if (!symbol.isEmpty()) made->setIcon(symbolIcon(symbol));
  return made;
}

QToolButton* iconButton(const QString& symbol, const char* id, const QString& help, const QString& name) {
  auto* made = new QToolButton;
  made->setObjectName(id);
  made->setIcon(symbolIcon(symbol));
  made->setAutoRaise(true);
  made->setToolTip(help);
  // The button has no text, so this name is what a screen reader can announce.
  made->setAccessibleName(name);
  return made;
}

QAction* menuItem(QMenu* menu, const QString& title, const char* id, bool enabled) {
  auto* action = menu->addAction(title);
  action->setObjectName(id);
  action->setEnabled(enabled);
  return action;
}

}  // namespace

// ---- One line cut in the middle

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // Ignored lets the layout give the label any width, so a long text is cut instead of widening
  // the window.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void MiddleElidedLabel::setFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  elide();
  // sizeHint() depends on the full text, so the layout has to ask for it again.
  updateGeometry();
}

QSize MiddleElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QSize MiddleElidedLabel::sizeHint() const {
  // Measured from the full text; the text QLabel holds may already be cut and would give too small
  // a width.
  const QMargins margins = contentsMargins();
  return {fontMetrics().horizontalAdvance(full_) + margins.left() + margins.right() + 2 * margin(),
          QLabel::sizeHint().height()};
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void MiddleElidedLabel::elide() {
  // The width is held at zero or above, as margins wider than the label would make it negative.
  const QString shown = fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, contentsRect().width()));
  // setText() can make the layout measure again and resize the label, which leads back here;
  // skipping an equal text ends that round.
  if (text() != shown) setText(shown);
}

// ---- A chapter row

ChapterRow::ChapterRow(BookPage& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName("chapterRow");
  // Without this the Window colour that bind() chooses for the stripe would not be painted.
  setAutoFillBackground(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(10);
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon("doc.text").pixmap(16, 16));
  row->addWidget(icon, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  name_ = plainLabel("chapterName", 1.0, true);
  detail_ = plainLabel("chapterDetail", 0.92);
  makeSecondary(detail_);
  // Long names are cut at the row's edge rather than pushing the buttons away.
  for (auto* label : {name_, detail_}) label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  texts->addWidget(name_);
  texts->addWidget(detail_);
  row->addLayout(texts, 1);
  open_ = button("Open Chapter", "c_1dbe4f910c4b328c");
  rename_ = iconButton("pencil", "c_c22f29a3f5346e13", "Rename this chapter\u2026", "Rename Chapter");
  export_ = iconButton("square.and.arrow.up", "c_f49743122a8b25bb", "Export this chapter as a ZIP\u2026", "Export Chapter");
  delete_ = iconButton("trash", "c_cd214dc1924192e4", "Delete this chapter\u2026", "Delete Chapter");
  row->addWidget(open_, 0, Qt::AlignVCenter);
  for (auto* icons : {rename_, export_, delete_}) row->addWidget(icons, 0, Qt::AlignVCenter);

  // Each command acts on the chapter the row shows when it is pressed.
  connect(open_, &QPushButton::clicked, this, [this] {
    record("open_chapter", "c_1dbe4f910c4b328c");
    // Passes a copy, because selecting a chapter changes the model, and a reload could bind this
    // row to another chapter while the page still reads the argument.
    page_.openChapter(Chapter(chapter_));
  });
  connect(rename_, &QToolButton::clicked, this, [this] {
    record("edit_chapter", "c_c22f29a3f5346e13");
    page_.openRename(Chapter(chapter_));
  });
  connect(export_, &QToolButton::clicked, this, [this] {
    record("export_chapter", "c_f49743122a8b25bb");
    page_.exportChapter(Chapter(chapter_));
  });
  connect(delete_, &QToolButton::clicked, this, [this] {
    record("open_delete_chapter_dialog", "c_cd214dc1924192e4");
    page_.deleteChapter(Chapter(chapter_));
  });
}

// Points the row at another chapter, touching only what differs, since this runs for each shown
// row at every scroll step. Odd positions get the alternate colour: index 3 has parity 1 and
// AlternateBase, index 4 has parity 0 and Base.
void ChapterRow::bind(const Chapter& chapter, std::size_t index) {
  const int parity = static_cast<int>(index % 2);
  if (parity != parity_) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(parity ? QPalette::AlternateBase : QPalette::Base));
    setPalette(palette);
    parity_ = parity;
  }
  // Set before the early return: the same chapter can move to another position, and rowFor() finds
  // rows by this index.
  index_ = index;
  if (chapter == chapter_) return;
  chapter_ = chapter;
  name_->setText(q(chapter.chapter));
  // One form for every count: one take also reads "1 takes".
  detail_->setText(q(std::to_string(chapter.shots) + " takes \u00b7 " + chapter.status));
}

// Opening needs no connection, so its button is not touched here. Renaming needs only a
// connection, exporting also waits for running work, and deleting needs an idle model and a
// deletion sheet. With connected and working both true, rename stays enabled while export is
// disabled.
void ChapterRow::setEnabling(bool connected, bool working, bool busy, bool deletion) {
  rename_->setEnabled(connected);
  export_->setEnabled(connected && !working);
  delete_->setEnabled(connected && !busy && deletion);
}

void ChapterRow::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mouseDoubleClickEvent(event);
    return;
  }
  event->accept();
  // Copied for the same reason as in the button handlers: opening may rebind this row.
  const Chapter chapter = chapter_;
  record("tap_gesture_book_page", "c_db3d0d947c0e52fa", "on_tap_gesture");
  page_.openChapter(chapter);
}

void ChapterRow::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();
  page_.showMenu(chapter_, event->globalPos());
}

// ---- The list

ChapterList::ChapterList(BookPage& page, QWidget* parent) : QAbstractScrollArea(parent), page_(page) {
  setObjectName("chapterList");
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
}

void ChapterList::setChapters(std::vector<Chapter> chapters) {
  chapters_ = std::move(chapters);
  layoutRows();
}

void ChapterList::setEnabling(bool connected, bool working, bool busy, bool deletion) {
  // Kept as well as passed on, so that rows layoutRows() makes later start with the same states.
  connected_ = connected;
  working_ = working;
  busy_ = busy;
  deletion_ = deletion;
  for (auto* row : pool_) row->setEnabling(connected, working, busy, deletion);
}

std::vector<ChapterRow*> ChapterList::rows() const {
  std::vector<ChapterRow*> shown;
  for (auto* row : pool_) {
    // Surplus rows in the pool are hidden. isHidden() reads the row's own flag, so this also works
    // while the window itself is not on screen.
    if (!row->isHidden()) shown.push_back(row);
  }
  return shown;
}

// Scrolls the chapter into view and returns the widget now showing it, or none for an unknown id.
// The pointer is good for that chapter only until the next scroll or reload, when the widget may
// be bound to another one.
ChapterRow* ChapterList::rowFor(const std::string& chapterID) {
  const auto found = std::find_if(chapters_.begin(), chapters_.end(),
                                  [&](const Chapter& chapter) { return chapter.id == chapterID; });
  if (found == chapters_.end()) return nullptr;
  const int index = static_cast<int>(found - chapters_.begin());
  if (rowHeight_ > 0) {
    auto* bar = verticalScrollBar();
    const int top = index * rowHeight_;
    if (top < bar->value()) bar->setValue(top);
    // Scrolls just far enough to put the row at the bottom edge. With rows of 50 and a viewport of
    // 200, index 10 has its top at 500, so the value becomes 550 - 200 = 350.
    if (top + rowHeight_ > bar->value() + viewport()->height()) bar->setValue(top + rowHeight_ - viewport()->height());
  }
  // The bar may not have moved, in which case no scroll has laid the rows out.
  layoutRows();
  for (auto* row : pool_) {
    if (!row->isHidden() && row->index() == static_cast<std::size_t>(index)) return row;
  }
  return nullptr;
}

void ChapterList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // A new height changes how many rows are needed, and a new width applies to each of them.
  layoutRows();
}

// The deltas are not needed, because layoutRows() places rows from the scroll bar's value.
void ChapterList::scrollContentsBy(int, int) { layoutRows(); }

// Places pooled rows over the visible part of the list. It runs after a change of chapters, a
// resize or a scroll, and works from chapters_, the viewport size and the bar's value alone, so
// calling it again is harmless.
void ChapterList::layoutRows() {
  // One row is made even for an empty list, because its size hint sets the height used for all
  // rows.
  if (pool_.empty()) {
    auto* first = new ChapterRow(page_, viewport());
    first->setEnabling(connected_, working_, busy_, deletion_);
    first->hide();
    pool_.push_back(first);
    // At least 1, since the height is a divisor below.
    rowHeight_ = std::max(1, first->sizeHint().height());
  }
  const int count = static_cast<int>(chapters_.size());
  const int height = viewport()->height();
  auto* bar = verticalScrollBar();
  {
    // A range that clamps the value scrolls, which would lay the rows out again from inside here.
    const QSignalBlocker quiet(bar);
    // The largest value puts the last row at the bottom edge: 20 rows of 50 in a viewport of 320
    // give 1000 - 320 = 680. A list that fits gets 0 and does not scroll.
    bar->setRange(0, std::max(0, count * rowHeight_ - height));
    bar->setPageStep(std::max(1, height));
    bar->setSingleStep(std::max(1, rowHeight_ / 2));
  }
  const int value = bar->value();
  // With rows of 50 and a value of 130, the first visible row is 130 / 50 = 2 and the offset is
  // 30, so that row is drawn at y = -30.
  const int first = rowHeight_ > 0 ? value / rowHeight_ : 0;
  const int offset = value - first * rowHeight_;
  // The two extra rows cover a partly visible one at each end: a height of 320 gives 6 + 2 = 8.
  // Near the end of the list count - first is the limit, so chapters_ is not read past its end.
  const int needed = std::max(0, std::min(count - first, height / rowHeight_ + 2));
  // The pool only grows; after a shrink the surplus rows are hidden and kept for the next time.
  // The viewport is their parent and deletes them.
  while (static_cast<int>(pool_.size()) < needed) {
    auto* row = new ChapterRow(page_, viewport());
    row->setEnabling(connected_, working_, busy_, deletion_);
    pool_.push_back(row);
  }
  const int width = viewport()->width();
  for (int i = 0; i < static_cast<int>(pool_.size()); ++i) {
    auto* row = pool_[i];
    if (i >= needed) {
      row->hide();
      continue;
    }
    row->bind(chapters_[first + i], static_cast<std::size_t>(first + i));
    row->setGeometry(0, i * rowHeight_ - offset, width, rowHeight_);
    row->show();
  }
}

// ---- The page

BookPage::BookPage(StudioModel& studio, Book book, Sheets sheets, QWidget* parent)
    : QWidget(parent), studio_(studio), book_(std::move(book)), sheets_(sheets) {
  setObjectName("bookPage");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildHeader());
  auto* divider = horizontalDivider("bookDivider");
  column->addWidget(divider);
  body_ = new QStackedWidget;
  empty_ = buildEmptyState();
  auto* inset = new QWidget;
  auto* around = new QVBoxLayout(inset);
  around->setContentsMargins(12, 10, 12, 12);
  list_ = new ChapterList(*this);
  around->addWidget(list_);
  // The order fixes the page numbers reload() switches between: 0 is the list, 1 the empty state.
  body_->addWidget(inset);
  body_->addWidget(empty_);
  column->addWidget(body_, 1);
  // Connected after the widgets are built, because reload() writes to nearly all of them.
  connect(&studio_, &StudioModel::changed, this, &BookPage::reload);
  reload();
}

BookPage::~BookPage() = default;

QWidget* BookPage::buildHeader() {
  auto* header = new QWidget;
  header->setObjectName("bookHeader");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(24, 24, 24, 24);
  row->setAlignment(Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* kicker = plainLabel("bookKicker", 0.85, true);
  kicker->setText("BOOK");
  QFont spaced = kicker->font();
  spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
  kicker->setFont(spaced);
  makeSecondary(kicker);
  title_ = plainLabel("bookTitle", 1.9, true);
  title_->setWordWrap(true);
  count_ = plainLabel("bookChapterCount");
  makeSecondary(count_);
  folder_ = new MiddleElidedLabel;
  folder_->setObjectName("bookWorkingFolder");
  QFont caption = folder_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  folder_->setFont(caption);
  folder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  makeSecondary(folder_);
  // The book's data badge goes here; its slot stays empty until the badge is built.
  auto* badge = new QWidget;
  badge->setObjectName("bookDataBadge");
  badge->hide();
  // The casts give the braced list a single element type, which the loop needs to compile.
  for (QWidget* line : {static_cast<QWidget*>(kicker), static_cast<QWidget*>(title_), static_cast<QWidget*>(count_),
                        static_cast<QWidget*>(folder_), badge}) {
    texts->addWidget(line);
  }
  row->addLayout(texts, 1);
  costs_ = button("Data & Cost\u2026", "c_d482dfe314111146", "dollarsign.circle");
  workingFolder_ = button("Working Folder\u2026", "c_685d889a369967e", "folder");
  addChapter_ = button("Add Chapter to Book", "c_8460b0b093605adb", "plus");
  // The prominent look of the page's main command.
  addChapter_->setDefault(true);
  for (auto* command : {costs_, workingFolder_, addChapter_}) row->addWidget(command, 0, Qt::AlignTop);

  // The handlers read book_ when pressed, so after setBook() they act on the new book without
  // being connected again.
  connect(costs_, &QPushButton::clicked, this, [this] {
    record("manage_costs", "c_d482dfe314111146");
    studio_.setCostSettingsBook(book_);
  });
  connect(workingFolder_, &QPushButton::clicked, this, [this] {
    record("open_working_folder_dialog", "c_685d889a369967e");
    studio_.setWorkingFolderBook(book_);
  });
  connect(addChapter_, &QPushButton::clicked, this, [this] {
    record("add_chapter_to_book", "c_8460b0b093605adb");
    studio_.library().addChapter(book_.id);
  });
  return header;
}

QWidget* BookPage::buildEmptyState() {
  auto* page = new QWidget;
  page->setObjectName("bookEmptyState");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(24, 32, 24, 24);
  column->setSpacing(8);
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon("doc.badge.plus").pixmap(40, 40));
  icon->setAlignment(Qt::AlignHCenter);
  auto* title = plainLabel("bookEmptyTitle", 1.3, true);
  title->setText("No chapters yet");
  title->setAlignment(Qt::AlignHCenter);
  auto* description = plainLabel("bookEmptyDescription");
  description->setText("Add the first chapter to this book.");
  description->setAlignment(Qt::AlignHCenter);
  description->setWordWrap(true);
  makeSecondary(description);
  emptyAdd_ = button("Add Chapter to Book", "c_8460afb093605928");
  column->addWidget(icon);
  column->addWidget(title);
  column->addWidget(description);
  column->addSpacing(4);
  column->addWidget(emptyAdd_, 0, Qt::AlignHCenter);
  column->addStretch(1);
  connect(emptyAdd_, &QPushButton::clicked, this, [this] {
    // The same event as the header's button but with its own control id, so the two places can be
    // told apart.
    record("add_chapter_to_book", "c_8460afb093605928");
    studio_.library().addChapter(book_.id);
  });
  return page;
}

// An equal book returns early, which spares a reload when the owner passes the same one again.
void BookPage::setBook(Book book) {
  if (book == book_) return;
  book_ = std::move(book);
  reload();
}

// Keeps the order of `all`. A chapter without a book id belongs to no book and is left out.
std::vector<Chapter> BookPage::chaptersOf(const std::vector<Chapter>& all, const std::string& bookID) {
  std::vector<Chapter> mine;
  for (const auto& chapter : all) {
    if (chapter.bookId && *chapter.bookId == bookID) mine.push_back(chapter);
  }
  return mine;
}

// Only 1 takes the singular: 0 gives "0 chapters".
std::string BookPage::chapterCount(std::size_t count) {
  return count == 1 ? std::string("1 chapter") : std::to_string(count) + " chapters";
}

// Brings the whole page in line with the current state. Chapters and enabled states are read from
// the model each time, while title and folder come from book_.
void BookPage::reload() {
  auto chapters = chaptersOf(studio_.chapters(), book_.id);
  title_->setText(q(book_.title));
  count_->setText(q(chapterCount(chapters.size())));
  if (book_.workingFolder) {
    folder_->setFullText(q("Working folder: " + *book_.workingFolder));
    // The label may be cut in the middle, so the tooltip carries the whole path.
    folder_->setToolTip(q(*book_.workingFolder));
  } else {
    folder_->setFullText("Working folder: library folder");
    folder_->setToolTip({});
  }

  // An engine can exist without a connection, so the costs command is decided apart from the
  // commands that need one.
  const bool engine = studio_.session().engine() != nullptr;
  const bool connected = studio_.isConnected();
  const bool working = studio_.working();
  const bool busy = studio_.busy();
  costs_->setEnabled(engine && sheets_.costSettings);
  workingFolder_->setEnabled(connected && !busy && sheets_.workingFolder);
  addChapter_->setEnabled(connected && !working);
  emptyAdd_->setEnabled(connected);

  body_->setCurrentIndex(chapters.empty() ? 1 : 0);
  // The model also signals changes that leave this book's chapters alone; comparing first avoids a
  // needless layout. The move comes last because the count and the page choice above still read
  // the vector.
  if (chapters != list_->chapters()) list_->setChapters(std::move(chapters));
  // Runs even when the chapters are the same, as the connection or the running work may be what
  // changed.
  list_->setEnabling(connected, working, busy, sheets_.deleteChapter);
}

// ---- Commands

void BookPage::openChapter(const Chapter& chapter) {
  // The window shows the book page only while no chapter is selected: the book goes first.
  studio_.setSelectedBookID(std::nullopt);
  studio_.setSelectedChapterID(chapter.id);
}

void BookPage::exportChapter(const Chapter& chapter) { studio_.library().exportChapter(chapter.id); }

// Makes no library call: it only gives the model the chapter whose deletion is being asked for.
void BookPage::deleteChapter(const Chapter& chapter) { studio_.setDeletingChapter(chapter); }

void BookPage::showMenu(const Chapter& chapter, const QPoint& where) {
  // Read once, when the menu opens; the items do not follow later changes of the model.
  const bool connected = studio_.isConnected();
  const bool working = studio_.working();
  // On the heap because popup() returns at once; the menu has to outlive this call and deletes
  // itself when it closes.
  auto* menu = new QMenu(this);
  menu->setObjectName("chapterMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  auto* open = menuItem(menu, "Open Chapter", "c_1dbe50910c4b343f", true);
  auto* rename = menuItem(menu, "Rename Chapter\u2026", "c_10de2d0d71d8cd26", connected);
  menu->addSeparator();
  auto* exporting = menuItem(menu, "Export Chapter\u2026", "c_66590c412e62289a", connected && !working);
  // Also without a connection: the deletion sheet refuses by itself.
  auto* removing = menuItem(menu, "Delete Chapter\u2026", "c_8d332b22db4860d7", sheets_.deleteChapter);
  // Each handler holds its own copy of the chapter. The reference passed in belongs to a row,
  // which may show another chapter by the time an item is chosen.
  connect(open, &QAction::triggered, this, [this, chapter] {
    record("open_chapter", "c_1dbe50910c4b343f");
    openChapter(chapter);
  });
  connect(rename, &QAction::triggered, this, [this, chapter] {
    record("edit_chapter", "c_10de2d0d71d8cd26");
    openRename(chapter);
  });
  connect(exporting, &QAction::triggered, this, [this, chapter] {
    record("export_chapter", "c_66590c412e62289a");
    exportChapter(chapter);
  });
  connect(removing, &QAction::triggered, this, [this, chapter] {
    record("open_delete_chapter_dialog", "c_8d332b22db4860d7");
    deleteChapter(chapter);
  });
  menu->popup(where);
}

// ---- Rename

void BookPage::openRename(const Chapter& chapter) {
  // The name, error and chapter are set before the sheet is made, because the sheet is given this
  // page and can read them from the start. A sheet that is still visible is kept and only told of
  // the new chapter through renameChanged.
  newName_ = chapter.chapter;
  renameError_.reset();
  renaming_ = chapter;
  // Gives this opening its own number, so an answer still under way for an earlier one no longer
  // matches.
  ++presentation_;
  // A sheet that has closed is on its way out: the next opening gets a new one.
  if (!renameSheet_ || !renameSheet_->isVisible()) {
    auto* sheet = new RenameChapterSheet(*this, this);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // However the sheet closes, nothing is being renamed any more.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
      // Clears the pointer only if it still refers to this sheet and not to a newer one.
      if (renameSheet_ == sheet) renameSheet_ = nullptr;
      clearRenaming();
    });
    renameSheet_ = sheet;
    emit renameChanged();
    // open() does not wait for the sheet; what follows arrives through rename() and the finished
    // handler.
    sheet->open();
    return;
  }
  emit renameChanged();
}

RenameChapterSheet* BookPage::renameSheet() const { return renameSheet_.data(); }

void BookPage::setNewName(std::string name) {
  // An equal name emits nothing, so a listener that writes the name back cannot start a loop.
  if (name == newName_) return;
  newName_ = std::move(name);
  emit renameChanged();
}

bool BookPage::canRename() const {
  // A name of only spaces counts as empty, and an unchanged name leaves nothing to do.
  return renaming_ && !platform::Text::trimmed(newName_).empty() && newName_ != renaming_->chapter;
}

void BookPage::rename() {
  // Checks only that a rename is open. Whether the name is acceptable is for the caller to ask
  // canRename() first.
  if (!renaming_) return;
  runRename(renaming_->id, newName_, presentation_);
}

// The strings are taken by value, so the coroutine owns them while it is suspended, even if
// newName_ changes or the page goes away.
QCoro::Task<> BookPage::runRename(std::string chapterID, std::string name, std::uint64_t presentation) {
  // The page can be destroyed during the wait, so this pointer is tested before any member is
  // read. The number handles the rest: a rename started under 5 moves to 6 when the sheet closes
  // and 7 when it opens again, and the answer for 5 is dropped.
  QPointer<BookPage> self(this);
  auto renamingNow = studio_.library().renameChapter(chapterID, name);
  const std::optional<std::string> failure = co_await renamingNow;
  // An answer for a sheet that has closed, or opened again since, is not shown.
  if (!self || presentation != presentation_ || !renaming_) co_return;
  if (failure) {
    // renaming_ stays set and the sheet stays open, so the user can correct the name and try
    // again.
    renameError_ = failure;
    emit renameChanged();
    co_return;
  }
  clearRenaming();
}

// Ends the rename however it came about: after success, or from the sheet's finished signal. With
// no rename open it does nothing.
void BookPage::clearRenaming() {
  if (!renaming_) return;
  // Must come before close(): closing emits finished, whose handler calls this method again, and
  // the empty renaming_ makes that inner call return at once.
  renaming_.reset();
  // Makes an answer that is still awaited outdated, so it cannot touch a later rename.
  ++presentation_;
  if (renameSheet_ && renameSheet_->isVisible()) renameSheet_->close();
  emit renameChanged();
}

}  // namespace vb
