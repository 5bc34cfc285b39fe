/*
 * Shows one chapter's trashed takes as a list with checkboxes and restores or permanently deletes
 * the ticked ones. The first show starts load(), which fetches the list into takes_ and prunes
 * selection_. The list model and delegate keep no copy and read both from the sheet. Restore and a
 * confirmed deletion go through run(), which awaits the studio and then loads again. After a state
 * change refresh() brings buttons, page and error text in line. The sheet belongs to the chapter
 * selected when it was made, and closes rather than act on another.
 */
#include "Vellumbright/RenderViews/TakeTrashSheet.hpp"

#include <algorithm>
#include <tuple>

#include <QAbstractListModel>
#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "Platform/DateText.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/RenderViews/TakeToolbarSheets.hpp"
#include "Vellumbright/Shared/LinkText.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

constexpr const char* view = "take_trash_sheet";
constexpr const char* checkboxID = "c_4d4f42f8ff0dc64c";
constexpr const char* rowTapID = "c_18aa224b3ac66657";
// Shown when load() finds that the engine's chapter is not the one this sheet was opened for.
const char* const otherChapter = "The selected chapter changed. Open Trash again to see its trash.";

void record(const char* event, const char* control, const char* kind = "button") {
  VellumbrightAnalytics::record(event, view, control, kind);
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// Gives no ending for exactly one and "s" for the rest, zero included: "1 video", "0 videos", "3
// videos".
std::string plural(std::size_t count) { return count == 1 ? "" : "s"; }

// The base font must be sized in points, since pointSizeF() is -1 for a font sized in pixels. A 10
// point font scaled by 1.4 becomes 14 points.
QFont scaled(const QFont& like, double scale, bool semibold = false) {
  QFont font = like;
  font.setPointSizeF(like.pointSizeF() * scale);
  if (semibold) font.setWeight(QFont::DemiBold);
  return font;
}

}  // namespace

// ---- The list: a model over the sheet's rows and a delegate that draws them, so only the rows
// in view are ever laid out.

class TakeTrashSheet::ListModel : public QAbstractListModel {
 public:
  // The sheet is also the QObject parent and so frees the model. QListView::setModel() takes no
  // ownership.
  explicit ListModel(TakeTrashSheet& sheet) : QAbstractListModel(&sheet), sheet_(sheet) {}

  int rowCount(const QModelIndex& parent) const override {
    // A flat list: an item has no children, so a valid parent gets zero rows.
    return parent.isValid() ? 0 : static_cast<int>(sheet_.takes_.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    // Views can ask with an index from before the list got shorter. The bounds check answers those
    // with an empty value instead of reading past the end of takes_.
    if (!index.isValid() || index.row() >= static_cast<int>(sheet_.takes_.size())) return {};
    const NativeTrashedTake& take = sheet_.takes_[static_cast<std::size_t>(index.row())];
    switch (role) {
      case idRole: return q(take.id);
      case Qt::CheckStateRole: return sheet_.selection_.count(take.id) ? Qt::Checked : Qt::Unchecked;
      // row() formats all the texts of a take for each role asked for. That stays affordable
      // because the view asks just for the rows it paints.
      case Qt::DisplayRole: return row(take).title;
      case numberRole: return row(take).number;
      case textRole: return row(take).text;
      case detailsRole: return row(take).details;
      default: return {};
    }
  }

  void reload() {
    // Nothing happens between the two calls because load() has already replaced takes_. The reset
    // makes the view drop its current row as well, so the keyboard position does not survive a
    // reload.
    beginResetModel();
    endResetModel();
  }

  void ticksChanged() {
    // With no takes the last row would be -1, and the signal would carry invalid indexes.
    if (sheet_.takes_.empty()) return;
    // Reports the whole list, though often one tick changed. Limiting the role to the check state
    // tells the view that the texts are the same.
    emit dataChanged(index(0), index(rowCount({}) - 1), {Qt::CheckStateRole});
  }

 private:
  TakeTrashSheet& sheet_;
};

class TakeTrashSheet::RowDelegate : public QStyledItemDelegate {
 public:
  explicit RowDelegate(TakeTrashSheet& sheet) : QStyledItemDelegate(&sheet), sheet_(sheet) {}

  // checkRect(), sizeHint() and paint() must agree on these distances, or the texts no longer fit
  // the row height.
  static constexpr int margin = 10;
  static constexpr int gap = 10;

  QFont headline(const QFont& base) const { return scaled(base, 1.0, true); }
  QFont callout(const QFont& base) const { return scaled(base, 0.92); }
  QFont caption(const QFont& base) const { return scaled(base, 0.85); }
  QFont digits(const QFont& base) const {
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(callout(base).pointSizeF());
    return fixed;
  }

  // The one place that says where the checkbox is. paint() draws it there and editorEvent() tests
  // clicks against it, so the two cannot drift apart.
  QRect checkRect(const QStyleOptionViewItem& option) const {
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    const int width = style->pixelMetric(QStyle::PM_IndicatorWidth, &option, option.widget);
    const int height = style->pixelMetric(QStyle::PM_IndicatorHeight, &option, option.widget);
    return {option.rect.left() + margin, option.rect.top() + margin, width, height};
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    const QFont base = option.font;
    // Adds up the same pieces that paint() steps through. With a title height of 16, a text line
    // spacing of 15 and a detail height of 14 this gives 10 + 16 + 3 + 30 + 3 + 14 + 10 = 86. It
    // depends on the font and not on the take, which is what setUniformItemSizes(true) requires.
    const int height = margin + QFontMetrics(headline(base)).height() + 3 + 2 * QFontMetrics(callout(base)).lineSpacing() +
                       3 + QFontMetrics(caption(base)).height() + margin;
    return {std::max(option.rect.width(), 400), height};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The view uses the same painter for the next row, so pen, font and render hints have to be
    // put back by the restore() at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect bounds = option.rect.adjusted(0, 0, -1, -1);
    QPainterPath card;
    card.addRoundedRect(bounds, 8, 8);
    painter->fillPath(card, option.palette.color(QPalette::AlternateBase));

    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    QStyleOptionButton box;
    box.rect = checkRect(option);
    box.state = QStyle::State_Enabled |
                (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
    box.palette = option.palette;
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, option.widget);

    const QColor secondary = option.palette.color(QPalette::PlaceholderText);
    const QFont base = option.font;
    // QRect::right() is the last pixel inside the box, hence the + 1. A 16 pixel box starting at
    // 10 ends at 25, and the number starts at 25 + 1 + 10 = 36.
    int x = box.rect.right() + 1 + gap;
    const int top = option.rect.top() + margin;

    const QFont number = digits(base);
    painter->setFont(number);
    painter->setPen(secondary);
    const QString numberText = index.data(numberRole).toString();
    const int numberWidth = QFontMetrics(number).horizontalAdvance(numberText);
    painter->drawText(QRect(x, top, numberWidth + 1, QFontMetrics(number).height()), Qt::AlignLeft | Qt::AlignTop,
                      numberText);
    x += numberWidth + gap;

    // What is left between the number and the right margin. A wider number such as "123" leaves
    // less room for the title and the texts under it.
    const int width = option.rect.right() - margin - x;
    int y = top;
    const QFont title = headline(base);
    painter->setFont(title);
    painter->setPen(option.palette.color(QPalette::Text));
    const QFontMetrics titleMetrics(title);
    painter->drawText(QRect(x, y, width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                      titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
    y += titleMetrics.height() + 3;

    const QFont text = callout(base);
    painter->setFont(text);
    painter->setPen(secondary);
    const int textHeight = 2 * QFontMetrics(text).lineSpacing();
    // The rectangle is two lines high and QPainter clips text to it, so a longer text is cut after
    // the second line without an ellipsis. The title and the details are elided instead.
    painter->drawText(QRect(x, y, width, textHeight), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                      index.data(textRole).toString());
    y += textHeight + 3;

    const QFont details = caption(base);
    painter->setFont(details);
    const QFontMetrics detailsMetrics(details);
    painter->drawText(QRect(x, y, width, detailsMetrics.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                      detailsMetrics.elidedText(index.data(detailsRole).toString(), Qt::ElideRight, width));
    painter->restore();
  }

  // A click on the checkbox ticks through it; anywhere else on the row it toggles the take.
  bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    const auto type = event->type();
    // Keeps the cast below valid, since delegates are sent other kinds of events too.
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick) {
      return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    // Presses and double clicks are consumed without effect, and the release does the work. A
    // double click thus brings two releases and leaves the tick as it was.
    if (type != QEvent::MouseButtonRelease) return true;
    const std::string id = index.data(idRole).toString().toStdString();
    // The target is three pixels larger on each side than the drawn box, so a near miss still
    // counts as the checkbox. The tick changes either way, and the difference is which analytics
    // event is recorded.
    if (checkRect(option).adjusted(-3, -3, 3, 3).contains(mouse->position().toPoint())) {
      // The state after the click, the opposite of the one shown.
      const bool ticked = index.data(Qt::CheckStateRole).toInt() != Qt::Checked;
      sheet_.setTicked(id, ticked);
      VellumbrightAnalytics::changed("change_binding_get_selection_co_4de475fe", view, checkboxID, "toggle",
                                     ticked ? "true" : "false");
    } else {
      record("tap_gesture_take_trash_sheet", rowTapID, "on_tap_gesture");
      sheet_.toggle(id);
    }
    return true;
  }

 private:
  TakeTrashSheet& sheet_;
};

// ---- The sheet

TakeTrashSheet::TakeTrashSheet(StudioModel& studio, QWidget* parent)
    : QDialog(parent), studio_(studio), chapterID_(studio.selectedChapterID()) {
  setObjectName("takeTrashSheet");
  setWindowTitle("Trash");
  setFixedWidth(640);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* title = new QLabel("Trash");
  title->setObjectName("trashTitle");
  title->setFont(scaled(font(), 1.4, true));
  titles->addWidget(title);
  auto* subtitle = new QLabel("Deleted takes keep their renders, keyframes and media until they are deleted permanently.");
  subtitle->setObjectName("trashSubtitle");
  subtitle->setWordWrap(true);
  subtitle->setForegroundRole(QPalette::PlaceholderText);
  titles->addWidget(subtitle);
  header->addLayout(titles, 1);
  selectAll_ = new QPushButton("Select All");
  selectAll_->setObjectName(selectAllID);
  // Push buttons in a dialog are auto-default, so Return would press this one while it has focus.
  // Switched off here and for three more buttons below, it leaves Return to the default button,
  // Restore.
  selectAll_->setAutoDefault(false);
  connect(selectAll_, &QPushButton::clicked, this, [this] {
    record("deselect_all", selectAllID);
    selectAllOrNone();
  });
  header->addWidget(selectAll_, 0, Qt::AlignTop);
  column->addLayout(header);

  area_ = new QStackedWidget;
  area_->setObjectName("trashArea");
  auto* loadingPage = new QWidget;
  loadingPage->setObjectName("trashLoading");
  loadingPage->setMinimumHeight(200);
  auto* loadingLayout = new QVBoxLayout(loadingPage);
  auto* spinner = new QProgressBar;
  // A range from 0 to 0 makes the progress bar a busy indicator without a value.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  loadingLayout->addStretch(1);
  loadingLayout->addWidget(spinner);
  loadingLayout->addStretch(1);
  // Pages are chosen by index in refresh(): 0 is loading, 1 is empty, 2 is the list. The order of
  // the addWidget() calls has to stay the same as there.
  area_->addWidget(loadingPage);

  auto* emptyPage = new QWidget;
  emptyPage->setObjectName("trashEmpty");
  emptyPage->setMinimumHeight(200);
  auto* emptyLayout = new QVBoxLayout(emptyPage);
  emptyLayout->addStretch(1);
  auto* emptyIcon = new QLabel;
  emptyIcon->setPixmap(tintedSymbol("trash", palette().color(QPalette::PlaceholderText), 32));
  emptyIcon->setAlignment(Qt::AlignCenter);
  emptyLayout->addWidget(emptyIcon);
  auto* emptyTitle = new QLabel("Trash is empty");
  emptyTitle->setObjectName("trashEmptyTitle");
  emptyTitle->setFont(scaled(font(), 1.2, true));
  emptyTitle->setAlignment(Qt::AlignCenter);
  emptyLayout->addWidget(emptyTitle);
  auto* emptyText = new QLabel("Deleted takes appear here.");
  emptyText->setObjectName("trashEmptyText");
  emptyText->setForegroundRole(QPalette::PlaceholderText);
  emptyText->setAlignment(Qt::AlignCenter);
  emptyLayout->addWidget(emptyText);
  emptyLayout->addStretch(1);
  area_->addWidget(emptyPage);

  model_ = new ListModel(*this);
  list_ = new QListView;
  list_->setObjectName("takeTrashList");
  list_->setModel(model_);
  // The view does not own its delegate, and the delegate's constructor makes the sheet its parent.
  list_->setItemDelegate(new RowDelegate(*this));
  // The ticks are the selection and live in selection_. The view's own selection would be a second
  // one that no action reads.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  // Clicks still reach RowDelegate::editorEvent(), since the view passes mouse events to the
  // delegate whatever the edit triggers are.
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setUniformItemSizes(true);
  list_->setSpacing(4);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setMinimumHeight(260);
  list_->setMaximumHeight(460);
  // Lets eventFilter() see the Space key before the list handles it.
  list_->installEventFilter(this);
  area_->addWidget(list_);
  column->addWidget(area_);

  errorLabel_ = new QLabel;
  errorLabel_->setObjectName("trashError");
  errorLabel_->setWordWrap(true);
  errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                       Qt::LinksAccessibleByMouse);
  QPalette red = errorLabel_->palette();
  red.setColor(QPalette::WindowText, QColor(215, 0, 21));
  errorLabel_->setPalette(red);
  errorLabel_->hide();
  column->addWidget(errorLabel_);

  auto* buttons = new QHBoxLayout;
  emptyTrash_ = new QPushButton("Empty Trash\u2026");
  emptyTrash_->setObjectName(emptyTrashID);
  emptyTrash_->setProperty("destructive", true);
  connect(emptyTrash_, &QPushButton::clicked, this, [this] {
    record("open_empty_trash_dialog", emptyTrashID);
    askFlush(true);
  });
  buttons->addWidget(emptyTrash_);
  buttons->addStretch(1);
  done_ = new QPushButton("Done");
  done_->setObjectName(doneID);
  connect(done_, &QPushButton::clicked, this, [this] {
    record("done", doneID);
    accept();
  });
  buttons->addWidget(done_);
  deletePermanently_ = new QPushButton("Delete Permanently\u2026");
  deletePermanently_->setObjectName(deletePermanentlyID);
  deletePermanently_->setProperty("destructive", true);
  connect(deletePermanently_, &QPushButton::clicked, this, [this] {
    record("open_delete_permanently_dialog", deletePermanentlyID);
    askFlush(false);
  });
  buttons->addWidget(deletePermanently_);
  restore_ = new QPushButton("Restore");
  restore_->setObjectName(restoreID);
  ProminentButtonStyle::apply(restore_);
  connect(restore_, &QPushButton::clicked, this, [this] {
    record("restore", restoreID);
    restore();
  });
  buttons->addWidget(restore_);
  // Reads the "destructive" property set above to pick the buttons with red text, so that property
  // must be set before this loop.
  for (QPushButton* button : {emptyTrash_, done_, deletePermanently_}) {
    button->setAutoDefault(false);
    if (button->property("destructive").toBool()) {
      QPalette palette = button->palette();
      palette.setColor(QPalette::ButtonText, QColor(215, 0, 21));
      button->setPalette(palette);
    }
  }
  restore_->setDefault(true);
  column->addLayout(buttons);

  // Both signals lead to the same check. It does nothing while the chapter is the same, and
  // nothing once the sheet is hidden, so being called twice does no harm.
  connect(&studio_, &StudioModel::selectedChapterIDChanged, this, &TakeTrashSheet::followChapter);
  connect(&studio_, &StudioModel::changed, this, &TakeTrashSheet::followChapter);
  // Gives the widgets a consistent state before the first show. The list itself is not fetched
  // until showEvent().
  refresh();
}

TakeTrashSheet::~TakeTrashSheet() {
  // As a child the box would otherwise be deleted by the base class, after this class's members
  // are gone. Disconnecting it first keeps its finished handler from running on a sheet that is
  // being destroyed.
  if (confirmBox_) {
    confirmBox_->disconnect(this);
    delete confirmBox_;
  }
}

void TakeTrashSheet::registerIn(TakeSheetRegistry& registry) {
  registry.add(TakeToolbarSheet::trash, [](const TakeSheetInput& input, QWidget* parent) -> QDialog* {
    // The toolbar's selected takes are ignored: the trash lists what the chapter has deleted, not
    // what is selected.
    return new TakeTrashSheet(input.studio, parent);
  });
}

TakeTrashSheet::RowText TakeTrashSheet::row(const NativeTrashedTake& take) {
  RowText text;
  // At least two digits: 7 becomes "07", while 123 stays "123".
  text.number = q(fmt::format("{:02d}", take.number));
  // Titles are data: shown as written, never looked up for translation.
  text.title = take.title.empty() ? q("Take " + std::to_string(take.number)) : q(take.title);
  text.text = q(take.text);
  // With a duration of 12.34, one render and no keyframes the middle part reads "12.3 s · 1 video
  // · 0 keyframes".
  const std::string details =
      fmt::format("{} \u00b7 {:.1f} s \u00b7 {} video{} \u00b7 {} keyframe{} \u00b7 deleted {}", take.mode,
                  take.duration, take.renders, plural(static_cast<std::size_t>(take.renders)), take.keyframes,
                  plural(static_cast<std::size_t>(take.keyframes)),
                  platform::DateText::abbreviatedDateAndShortTime(take.deletedAt));
  text.details = q(details);
  return text;
}

std::string TakeTrashSheet::flushTitle() const {
  // Without a pending question there is no title. With one take it reads "Permanently delete 1
  // take?", with four "Permanently delete 4 takes?".
  if (!confirmFlush_) return {};
  const std::size_t count = confirmFlush_->size();
  return "Permanently delete " + std::to_string(count) + " take" + plural(count) + "?";
}

void TakeTrashSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window can be shown more than once, for instance after being minimized. Later loads come
  // from run() alone.
  if (loadedOnce_) return;
  loadedOnce_ = true;
  load();
}

void TakeTrashSheet::keyPressEvent(QKeyEvent* event) {
  // Escape is "Done".
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    // Goes through the button, so that the click is recorded and the dialog is accepted. QDialog's
    // own handling of Escape would reject it.
    done_->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Space ticks the row the keyboard is on, as it would tick a checkbox.
bool TakeTrashSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
    const QModelIndex current = list_->currentIndex();
    // Before any row is current there is nothing to tick, and the key goes on to the list. After a
    // tick, returning true keeps the list from handling it as well.
    if (!current.isValid()) return false;
    const bool ticked = current.data(Qt::CheckStateRole).toInt() != Qt::Checked;
    setTicked(current.data(idRole).toString().toStdString(), ticked);
    VellumbrightAnalytics::changed("change_binding_get_selection_co_4de475fe", view, checkboxID, "toggle",
                                   ticked ? "true" : "false");
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Another chapter selected: this trash is no longer the one its actions would change.
void TakeTrashSheet::followChapter() {
  // The visibility test avoids rejecting a sheet that has not been shown yet or has already
  // closed.
  if (studio_.selectedChapterID() == chapterID_ || !isVisible()) return;
  reject();
}

// Called right before an action starts. The studio calls in run() are given take ids but no
// chapter, so this check is what ties them to the chapter whose trash is on screen. On a mismatch
// it closes the sheet, and the caller must stop.
bool TakeTrashSheet::ownChapter() {
  if (studio_.selectedChapterID() == chapterID_) return true;
  reject();
  return false;
}

QCoro::Task<> TakeTrashSheet::load() {
  // The sheet may be destroyed while the engine works. This pointer turns null then, and it is
  // tested before any member is used after the await.
  QPointer<TakeTrashSheet> self(this);
  loading_ = true;
  refresh();
  std::optional<std::string> failure;
  std::optional<std::vector<NativeTrashedTake>> listed;
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    // Throws NativeFailure when the studio has no engine to offer, and the message then takes the
    // same path as a failed call.
    std::tie(engine, chapterID) = studio_.connectedEngine();
    // The chapter may have changed since the sheet was made, and a sheet made with no chapter
    // selected has none to compare. In both cases nothing is fetched.
    if (!chapterID_ || chapterID != *chapterID_) failure = otherChapter;
  } catch (const NativeFailure& refused) {
    failure = refused.message;
  }
  if (!failure) {
    auto reply = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &trashedTakes, chapterID);
    // Leaves without touching a member, because after a null self there is no sheet to update.
    if (reply.dropped || !self) co_return;
    if (reply.failed()) {
      failure = reply.failure->message;
    } else {
      listed = std::move(reply.value);
    }
  }
  // A successful load does not clear error_. run() loads again after a failed action, and its
  // message has to outlast that.
  if (listed) {
    takes_ = std::move(*listed);
    std::set<std::string> kept;
    for (const auto& take : takes_) {
      // Keeps the ticks of takes that are still listed and drops the rest. With a and b ticked and
      // b and c now listed, b remains. selectAllOrNone() and the counts on the buttons rely on
      // this.
      if (selection_.count(take.id)) kept.insert(take.id);
    }
    selection_ = std::move(kept);
    // Comes after both takes_ and selection_ are replaced, because the view reads them again
    // through the model from here on.
    model_->reload();
  } else {
    // The list stays as it was; the message stays until the next action starts.
    error_ = failure;
  }
  loading_ = false;
  refresh();
}

void TakeTrashSheet::setTicked(const std::string& takeID, bool ticked) {
  const bool had = selection_.count(takeID) > 0;
  // Asking for the state a take already has changes nothing and sends no signals.
  if (had == ticked) return;
  if (ticked) {
    selection_.insert(takeID);
  } else {
    selection_.erase(takeID);
  }
  model_->ticksChanged();
  refresh();
}

void TakeTrashSheet::toggle(const std::string& takeID) { setTicked(takeID, selection_.count(takeID) == 0); }

// Counts only: after a load the ticks are always among the listed takes.
void TakeTrashSheet::selectAllOrNone() {
  // All ticked means clear, anything less means tick all: with two of five ticked, the first press
  // ticks five and the second none.
  if (selection_.size() == takes_.size()) {
    selection_.clear();
  } else {
    selection_.clear();
    for (const auto& take : takes_) selection_.insert(take.id);
  }
  model_->ticksChanged();
  refresh();
}

void TakeTrashSheet::restore() {
  // ownChapter() is tested last because it closes the sheet on a mismatch, which should not happen
  // when there is nothing to restore anyway.
  if (selection_.empty() || working_ || !ownChapter()) return;
  // The task returned by run() is dropped and the coroutine carries on by itself. It gets a copy
  // of the ids, so later ticks do not affect it.
  run(Action::restore, std::vector<std::string>(selection_.begin(), selection_.end()));
}

void TakeTrashSheet::askFlush(bool wholeList) {
  // A filled confirmFlush_ means a question is already open, so there is at most one at a time.
  if (working_ || confirmFlush_) return;
  std::vector<std::string> ids;
  if (wholeList) {
    // Emptying the trash also sends the listed ids, not a request for everything. A take trashed
    // after the last load is not among them, and the number in the question is the number sent.
    for (const auto& take : takes_) ids.push_back(take.id);
  } else {
    ids.assign(selection_.begin(), selection_.end());
  }
  if (ids.empty()) return;
  // Set before showConfirmation(), which builds its title from the number of ids in it.
  confirmFlush_ = std::move(ids);
  showConfirmation();
  refresh();
}

void TakeTrashSheet::showConfirmation() {
  auto* box = new QMessageBox(this);
  box->setObjectName("flushConfirmation");
  box->setIcon(QMessageBox::Warning);
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(q(flushTitle()));
  box->setText(q(flushTitle()));
  box->setInformativeText(
      "This removes the takes with their rendered videos, keyframes and render history, and deletes media files "
      "nothing else in the chapter uses. This cannot be undone.");
  auto* confirm = box->addButton("Delete Permanently", QMessageBox::DestructiveRole);
  confirm->setObjectName(confirmID);
  auto* cancel = box->addButton(QMessageBox::Cancel);
  // Cancel answers both Return and Escape, so deleting takes a deliberate choice of the other
  // button.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->setWindowModality(Qt::WindowModal);
  connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* clicked) {
    if (clicked != confirm || !confirmFlush_) return;
    record("delete_permanently", confirmID);
    // buttonClicked comes before finished, so the ids are still there. flush() takes its own copy,
    // and the reset in the finished handler cannot empty the list it works with.
    flush(*confirmFlush_);
  });
  // However the box goes, nothing waits for confirmation any more.
  connect(box, &QDialog::finished, this, [this, box] {
    if (confirmBox_ == box) confirmBox_ = nullptr;
    confirmFlush_.reset();
    // The box is still sending its signal here, so it may not be deleted until control is back in
    // the event loop.
    box->deleteLater();
    refresh();
  });
  confirmBox_ = box;
  box->open();
}

void TakeTrashSheet::flush(std::vector<std::string> takeIDs) {
  // Checks again, as the chapter or the working state may have changed while the question was
  // open.
  if (takeIDs.empty() || working_ || !ownChapter()) return;
  run(Action::flush, std::move(takeIDs));
}

QCoro::Task<> TakeTrashSheet::run(Action action, std::vector<std::string> takeIDs) {
  QPointer<TakeTrashSheet> self(this);
  // Stays set until the reload is over. Until then the action buttons are disabled, and restore(),
  // askFlush() and flush() turn back at once.
  working_ = true;
  // A new action starts without the message of the one before.
  error_.reset();
  refresh();
  std::optional<std::string> failure;
  try {
    auto& takes = studio_.takeActions();
    if (action == Action::restore) {
      auto restoring = takes.restoreTakes(std::move(takeIDs));
      co_await restoring;
    } else {
      // The argument is optional, but it is filled here in every case, so the deletion is confined
      // to the ids the user was asked about.
      auto flushing = takes.flushTakes(std::optional<std::vector<std::string>>(std::move(takeIDs)));
      co_await flushing;
    }
  } catch (const NativeFailure& refused) {
    failure = refused.message;
  } catch (const std::exception& refused) {
    failure = std::string(refused.what());
  }
  // Closed meanwhile: the studio finished its part; nothing of the sheet is left to update.
  if (!self) co_return;
  if (failure) {
    error_ = std::move(failure);
  } else {
    // Ticks are cleared after success alone. After a failure they stay, so the same takes can be
    // tried again.
    selection_.clear();
    model_->ticksChanged();
  }
  // Loads after a failure too, so that the list shows what the trash holds now, whatever the
  // action got done.
  auto reloading = load();
  co_await reloading;
  // The sheet can also go away during the reload, which is a second wait and needs its own check.
  if (!self) co_return;
  working_ = false;
  refresh();
}

void TakeTrashSheet::refresh() {
  const std::size_t selected = selection_.size();
  selectAll_->setVisible(!takes_.empty());
  // With an empty list both sides are 0 and the label would say "Deselect All", but the button is
  // hidden then.
  selectAll_->setText(selected == takes_.size() ? "Deselect All" : "Select All");
  // Loading wins over the other pages, so rows from an earlier load are covered while a new list
  // is fetched.
  area_->setCurrentIndex(loading_ ? 0 : takes_.empty() ? 1 : 2);

  errorLabel_->setVisible(error_.has_value());
  // The label remembers its message in a property, so linkText() runs when the message changes and
  // not on every tick. The property is emptied below once there is no error, and the same message
  // is then set anew if it returns.
  if (error_ && errorLabel_->property("message").toString() != q(*error_)) {
    linkText(errorLabel_, *error_);
    errorLabel_->setProperty("message", q(*error_));
  }
  if (!error_) errorLabel_->setProperty("message", QString());

  emptyTrash_->setEnabled(!takes_.empty() && !working_);
  deletePermanently_->setEnabled(selected > 0 && !working_);
  restore_->setEnabled(selected > 0 && !working_);
  // Shows how many takes would come back: "Restore 3" with three ticked, plain "Restore" with
  // none.
  restore_->setText(selected == 0 ? QString("Restore") : QString("Restore %1").arg(selected));
  emit stateChanged();
}

}  // namespace vb
