/*
 * Builds the toolbar above a chapter's takes and keeps it in step with the studio model. Controls
 * write to the model, and `refresh` copies the model back into the widgets on every change signal,
 * so the row's handlers need not update widgets themselves. Each refresh ends by comparing keys,
 * which restarts the delayed filter or the trash count when their inputs differ and the bar is
 * visible. Sheets pass through `open`, which holds at most one dialog per kind in `open_` until it
 * closes. Coroutines that use the bar after a wait check a QPointer first.
 */
#include "Vellumbright/RenderViews/TakeFilterBar.hpp"

#include <algorithm>

#include <QAction>
#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/RenderViews/TakeToolbarMenus.hpp"
#include "Vellumbright/SceneViews/VellumbrightsMenu.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/Shared/WrappingRowLayout.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

constexpr const char* view = "take_filter_bar";

QString q(const std::string& text) { return QString::fromStdString(text); }

// Button titles are shown as written: an ampersand is not a mnemonic marker here.
QString literal(const QString& title) {
  QString text = title;
  return text.replace("&", "&&");
}

void record(const char* event, const char* control) { VellumbrightAnalytics::record(event, view, control, "button"); }

// The scale works on the point size: 10 pt at 0.92 gives 9.2 pt. The base font must be sized in
// points, because pointSizeF returns -1 for a font sized in pixels.
QFont sized(const QFont& like, double scale, bool semibold = false) {
  QFont font = like;
  font.setPointSizeF(like.pointSizeF() * scale);
  if (semibold) font.setWeight(QFont::DemiBold);
  return font;
}

QFont callout(const QFont& like, bool semibold = false) { return sized(like, 0.92, semibold); }

// Counts that change in place keep their width: every digit is as wide as the next.
QFont digits(const QFont& like, bool semibold = false) {
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The size follows the given font, not the system's fixed font, so the counts match the callout
  // text beside them.
  fixed.setPointSizeF(callout(like).pointSizeF());
  if (semibold) fixed.setWeight(QFont::DemiBold);
  return fixed;
}

// Plain text keeps titles and messages that contain tags from being read as markup.
QLabel* plainLabel(const char* name) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A borderless symbol button whose action carries the control's id as well.
QToolButton* symbolButton(QWidget* owner, const char* id, const char* symbol, const QString& help) {
  // The owner holds the action, while the button gets its parent from the layout it is added to.
  // Handlers connect to the action, so a click and a direct trigger of the action both reach them.
  auto* action = new QAction(symbolIcon(symbol), help, owner);
  action->setObjectName(id);
  action->setToolTip(help);
  action->setProperty("symbol", symbol);
  auto* button = new QToolButton;
  button->setObjectName(id);
  button->setDefaultAction(action);
  button->setAutoRaise(true);
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  button->setIconSize(QSize(14, 14));
  button->setProperty("symbol", symbol);
  return button;
}

QPushButton* pushButton(const char* id, const QString& title, const QString& help = {}) {
  auto* button = new QPushButton(literal(title));
  button->setObjectName(id);
  if (!help.isEmpty()) button->setToolTip(help);
  return button;
}

QPushButton* smallButton(const char* id, const QString& title, const QString& help = {}) {
  auto* button = pushButton(id, title, help);
  button->setFont(sized(button->font(), 0.85));
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return button;
}

// An empty range turns the bar into a busy indicator without a percentage.
QProgressBar* spinner() {
  auto* bar = new QProgressBar;
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(16, 16);
  return bar;
}

// The property remembers which symbol is shown. `refresh` runs on every model change, and this
// check spares it from building the same icon again. A button without the property compares as
// empty and gets its first icon.
void setSymbol(QAbstractButton* button, const char* symbol) {
  if (button->property("symbol").toString() == symbol) return;
  button->setIcon(symbolIcon(symbol));
  button->setProperty("symbol", symbol);
}

// One line of text cut with "…" to the label's width; the whole text is its tool tip.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const char* name) {
    setObjectName(name);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  // text() holds only the cut string, so the whole one is kept in `full_` and compared there. It
  // must be stored before updateGeometry, because the size hint is worked out from it.
  void setFullText(const QString& text) {
    if (full_ == text) return;
    full_ = text;
    setToolTip(text);
    updateGeometry();
    elide();
  }
  // Measured from the whole text, not the cut one; otherwise a label once shortened would ask for
  // its short width and not grow back. With a maximum of 240, a text 300 wide asks for 240.
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    return {std::min(metrics.horizontalAdvance(full_) + 2, maximumWidth()), metrics.height()};
  }
  // Lets a layout squeeze the label down to 40 pixels, where the text is cut further.
  QSize minimumSizeHint() const override { return {std::min(40, maximumWidth()), fontMetrics().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }

 private:
  // Setting a label's text asks for a new layout, which can resize the label and lead back here.
  // Skipping an unchanged text ends that circle.
  void elide() {
    const int room = std::min(width(), maximumWidth());
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, room);
    if (text() != shown) QLabel::setText(shown);
  }
  QString full_;
};

// Zero takes the plural too: "0 selected takes".
std::string plural(std::size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

// Without a registry the shared one is used. Either is held by reference and must outlive the bar.
// `buildRow` has to run before `addRowControl`, since it creates `row_` and sets the insert
// position.
TakeFilterBar::TakeFilterBar(StudioModel& studio, QWidget* parent, TakeSheetRegistry* sheets)
    : QWidget(parent), studio_(studio), sheets_(sheets ? *sheets : TakeSheetRegistry::shared()) {
  setObjectName("takeFilterBar");
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(16, 8, 16, 8);
  stack->setSpacing(6);
  stack->addWidget(buildRow());
  stack->addWidget(buildStatusLine());
  // The row's two menus, between the chapter keyframes menu and the Trash button.
  addRowControl(new ReviseMenu(studio_, *this, sheets_));
  addRowControl(new ToolsMenu(studio_, *this, sheets_));

  connect(&studio_, &StudioModel::changed, this, &TakeFilterBar::refresh);
  connect(&sheets_, &TakeSheetRegistry::changed, this, &TakeFilterBar::refresh);
  refresh();
}

// Cancels a filter still waiting out its pause, then deletes the dialogs and message boxes while
// the bar's members are intact, instead of leaving them to the base class.
TakeFilterBar::~TakeFilterBar() {
  stopFilterTask();
  // What the toolbar presents goes with it, without calling back into a toolbar half gone.
  const auto dialogs = open_;
  // Emptied before the deletes, so that nothing reached from them finds a sheet still listed as
  // open.
  open_.clear();
  for (const auto& entry : dialogs) {
    entry.second->disconnect(this);
    delete entry.second;
  }
  for (QMessageBox* box : {confirmBox_.data(), errorBox_.data()}) {
    if (!box) continue;
    box->disconnect(this);
    delete box;
  }
}

// ---- The row

QWidget* TakeFilterBar::buildRow() {
  auto* rowWidget = new QWidget;
  rowWidget->setObjectName("takeFilterRow");
  // One line where the width allows; the trailing group wraps under it in a narrow column.
  row_ = new WrappingRowLayout(rowWidget, 10, 6);

  row_->addWidget(buildTextField());
  row_->addWidget(buildChip());

  filterByCast_ = pushButton("c_4ad68344fed750b4", "Filter by Cast\u2026",
                             "Show only takes with a character, an object, or a combination of them");
  filterByCast_->setIcon(symbolIcon("person.2"));
  connect(filterByCast_, &QPushButton::clicked, this, [this] {
    record("open_select_by_cast_dialog", "c_4ad68344fed750b4");
    present(TakeToolbarSheet::castFilter);
  });
  row_->addWidget(filterByCast_);

  clearFilters_ = pushButton("c_264a2f97a16ceea5", "Clear Filters", "Show every take again");
  connect(clearFilters_, &QPushButton::clicked, this, [this] {
    record("clear_take_filter", "c_264a2f97a16ceea5");
    // Both in one action: the filter task restarts on each, so one application follows.
    studio_.takeActions().setTakeFilter("");
    studio_.takeActions().setCastFilter(std::nullopt);
  });
  row_->addWidget(clearFilters_);

  counts_ = plainLabel("takeCounts");
  counts_->setFont(digits(font()));
  counts_->setForegroundRole(QPalette::PlaceholderText);
  row_->addWidget(counts_);
  row_->addFlexibleSpace();

  selectedCount_ = plainLabel("selectedCount");
  selectedCount_->setFont(digits(font(), true));
  row_->addWidget(selectedCount_);

  // Title and tool tip change in `refresh`: with a filter applied the button reads "Select
  // Visible".
  selectButton_ = pushButton("c_9318119123b04ec0", "Select All");
  connect(selectButton_, &QPushButton::clicked, this, [this] {
    record("select_all", "c_9318119123b04ec0");
    selectAll();
  });
  row_->addWidget(selectButton_);

  deselectAll_ = pushButton("c_61e044daec609827", "Deselect All");
  connect(deselectAll_, &QPushButton::clicked, this, [this] {
    record("deselect_all", "c_61e044daec609827");
    studio_.takeActions().setSelectedTakeIDs({});
  });
  row_->addWidget(deselectAll_);

  row_->addWidget(buildKeyframeBatch());
  row_->addWidget(new VellumbrightsMenu(studio_));
  // Remembers the place just before Trash. `addRowControl` moves it on with each insertion, so
  // controls added later keep the order in which they were added.
  rowInsert_ = row_->count();

  trash_ = pushButton("c_3a241295da236492", "Trash", "Restore deleted takes or delete them permanently");
  setSymbol(trash_, "trash");
  connect(trash_, &QPushButton::clicked, this, [this] {
    record("open_take_trash_dialog", "c_3a241295da236492");
    present(TakeToolbarSheet::trash);
  });
  row_->addWidget(trash_);

  renderSelected_ = pushButton("c_fbd5e4a796948e30", "Render Selected\u2026",
                               "Review workflows and prompts, then add the selected takes to the render queue");
  setSymbol(renderSelected_, "play.rectangle.on.rectangle");
  ProminentButtonStyle::apply(renderSelected_);
  connect(renderSelected_, &QPushButton::clicked, this, [this] {
    record("open_render_selected_dialog", "c_fbd5e4a796948e30");
    renderSelected();
  });
  row_->addWidget(renderSelected_);
  return rowWidget;
}

QWidget* TakeFilterBar::buildTextField() {
  auto* group = new QWidget;
  group->setObjectName("takeSearch");
  group->setAttribute(Qt::WA_StyledBackground);
  // The id selector limits the background to the group; a bare rule would also be inherited by the
  // icon, the field and the button inside.
  group->setStyleSheet("#takeSearch { background: palette(alternate-base); border-radius: 7px; }");
  group->setMaximumWidth(380);
  group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* layout = new QHBoxLayout(group);
  layout->setContentsMargins(8, 5, 8, 5);
  layout->setSpacing(6);
  auto* icon = new QLabel;
  icon->setObjectName("takeSearchIcon");
  icon->setPixmap(tintedSymbol("line.3.horizontal.decrease.circle", palette().color(QPalette::PlaceholderText), 14));
  layout->addWidget(icon);

  field_ = new QLineEdit;
  field_->setObjectName("c_c2ccd9b6ee29ba4b");
  field_->setFrame(false);
  // Plain: the group's rounded background shows through.
  QPalette clear = field_->palette();
  clear.setColor(QPalette::Base, Qt::transparent);
  field_->setPalette(clear);
  field_->setPlaceholderText("Filter takes by number, title, speaker or text");
  field_->setMinimumWidth(160);
  // textEdited fires for the user's typing but not for setText, so the text that `refresh` puts in
  // the field is not sent back to the model as an edit.
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // The value reaches the model first; the report follows the pause in typing, without it.
    studio_.takeActions().setTakeFilter(text.toStdString());
    VellumbrightAnalytics::textEdited("edit_take_filter", view, "c_c2ccd9b6ee29ba4b", "text_field",
                                      studio_.sharedTimers());
  });
  layout->addWidget(field_, 1);

  fieldClear_ = symbolButton(this, "c_8b57b102de324cc6", "xmark.circle.fill", "Clear the filter");
  connect(fieldClear_->defaultAction(), &QAction::triggered, this, [this] {
    record("clear_take_filter", "c_8b57b102de324cc6");
    // Only the model is cleared here; the field empties when the change signal reaches `refresh`.
    studio_.takeActions().setTakeFilter("");
  });
  layout->addWidget(fieldClear_);
  return group;
}

QWidget* TakeFilterBar::buildChip() {
  chip_ = new QWidget;
  chip_->setObjectName("castFilterChip");
  chip_->setAttribute(Qt::WA_StyledBackground);
  QColor accent = palette().color(QPalette::Highlight);
  accent.setAlphaF(0.15);
  chip_->setStyleSheet(QString("#castFilterChip { background: rgba(%1, %2, %3, %4); border-radius: 12px; }")
                           .arg(accent.red())
                           .arg(accent.green())
                           .arg(accent.blue())
                           .arg(accent.alphaF()));
  // `chipTextRoom` reads this maximum to decide where the summary is cut.
  chip_->setMaximumWidth(280);
  auto* layout = new QHBoxLayout(chip_);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->setSpacing(4);

  chipSummary_ = symbolButton(this, "c_5c8983547a0df210", "person.2.fill", "Change the cast filter");
  // symbolButton makes icon-only buttons, and this one has to show the filter's summary as well.
  chipSummary_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  chipSummary_->setFont(callout(font()));
  chipSummary_->defaultAction()->setToolTip("Change the cast filter");
  connect(chipSummary_->defaultAction(), &QAction::triggered, this, [this] {
    record("open_select_by_cast_dialog", "c_5c8983547a0df210");
    present(TakeToolbarSheet::castFilter);
  });
  layout->addWidget(chipSummary_);

  auto* clear = symbolButton(this, "c_8b57b202de324e79", "xmark.circle.fill", "Clear the cast filter");
  chipClear_ = clear;
  connect(clear->defaultAction(), &QAction::triggered, this, [this] {
    record("clear_take_filter", "c_8b57b202de324e79");
    studio_.takeActions().setCastFilter(std::nullopt);
  });
  layout->addWidget(clear);
  return chip_;
}

QWidget* TakeFilterBar::buildKeyframeBatch() {
  batchGroup_ = new QWidget;
  batchGroup_->setObjectName("keyframeBatchGroup");
  auto* layout = new QHBoxLayout(batchGroup_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->addWidget(spinner());
  auto* text = new ElidedLabel("keyframeBatchText");
  text->setFont(sized(font(), 0.85));
  text->setMaximumWidth(240);
  // `refresh` casts this pointer back to ElidedLabel without a check, so a label of another type
  // must not be stored here.
  batchText_ = text;
  layout->addWidget(batchText_);
  auto* stop = smallButton("c_45823736a9da0f43", "Stop",
                           "Stops after the current keyframe. A submitted image request may still be billed.");
  connect(stop, &QPushButton::clicked, this, [this] {
    record("stop", "c_45823736a9da0f43");
    // The batch finishes the keyframe under way and clears its job itself.
    studio_.keyframes().stopKeyframeBatch();
  });
  layout->addWidget(stop);
  return batchGroup_;
}

// ---- The take tool status line

QWidget* TakeFilterBar::buildStatusLine() {
  // Holds two rows, one for a running tool and one for its outcome. `refreshStatusLine` shows at
  // most one of them and hides the whole line when there is neither.
  auto* line = new QWidget;
  line->setObjectName("takeToolStatus");
  auto* layout = new QVBoxLayout(line);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  running_ = new QWidget;
  running_->setObjectName("takeToolRunning");
  auto* run = new QHBoxLayout(running_);
  run->setContentsMargins(0, 0, 0, 0);
  run->setSpacing(8);
  run->addWidget(spinner());
  runningText_ = plainLabel("takeToolJobText");
  runningText_->setFont(callout(font()));
  runningText_->setForegroundRole(QPalette::PlaceholderText);
  run->addWidget(runningText_);
  auto* stop = smallButton("c_45823636a9da0d90", "Stop");
  connect(stop, &QPushButton::clicked, this, [this] {
    record("stop", "c_45823636a9da0d90");
    auto& takes = studio_.takeActions();
    takes.stopTakeTool();
    // Shown until the tool has ended and left its outcome.
    takes.setTakeToolJob("Stopping\u2026");
  });
  run->addWidget(stop);
  run->addStretch(1);
  layout->addWidget(running_);

  outcome_ = new QWidget;
  outcome_->setObjectName("takeToolOutcome");
  auto* done = new QHBoxLayout(outcome_);
  done->setContentsMargins(0, 0, 0, 0);
  done->setSpacing(6);
  outcomeIcon_ = new QLabel;
  outcomeIcon_->setObjectName("takeToolOutcomeIcon");
  done->addWidget(outcomeIcon_, 0, Qt::AlignTop);
  outcomeText_ = plainLabel("takeToolOutcomeText");
  outcomeText_->setFont(callout(font()));
  outcomeText_->setWordWrap(true);
  // Lets the user select and copy the message, for instance to pass on an error.
  outcomeText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  done->addWidget(outcomeText_, 1);
  auto* dismiss = symbolButton(this, "c_57dd1971eb35a15d", "xmark", "Dismiss");
  connect(dismiss->defaultAction(), &QAction::triggered, this, [this] {
    record("dismiss", "c_57dd1971eb35a15d");
    studio_.takeActions().setTakeToolResult(std::nullopt);
  });
  done->addWidget(dismiss, 0, Qt::AlignTop);
  layout->addWidget(outcome_);
  return line;
}

// ---- Following the model

void TakeFilterBar::refresh() {
  // Can run at any time and any number of times, so it works everything out from the model and
  // avoids rewriting what already matches where a rewrite would disturb the user or cost an icon.
  auto& takes = studio_.takeActions();
  const bool connected = studio_.isConnected();

  const std::string& text = studio_.takeFilter();
  // setText moves the cursor to the end. Without the comparison, a letter typed in the middle of
  // the text would throw the cursor out of place through the change signal it causes.
  if (field_->text().toStdString() != text) field_->setText(q(text));
  // The untrimmed text: white space alone can be cleared too.
  fieldClear_->setVisible(!text.empty());

  const auto& cast = studio_.castFilter();
  // Chip and button take turns in the row: the chip while a cast filter is set, the button while
  // there is none.
  chip_->setVisible(cast.has_value());
  filterByCast_->setVisible(!cast.has_value());
  const bool castSheet = sheets_.has(TakeToolbarSheet::castFilter);
  if (cast) {
    const QString summary = q(cast->summary());
    // Cut first, escaped afterwards. Escaping first would measure each ampersand twice and could
    // cut a doubled one in half.
    const QString shown = chipSummary_->fontMetrics().elidedText(summary, Qt::ElideRight, chipTextRoom());
    if (chipSummary_->text() != literal(shown)) chipSummary_->defaultAction()->setText(literal(shown));
    // Screen readers get the whole summary even when the chip shows it shortened.
    chipSummary_->setAccessibleName(summary);
    chipSummary_->defaultAction()->setToolTip("Change the cast filter");
  }
  chipSummary_->setEnabled(castSheet);
  // Starting a cast filter needs a connection and at least one take. The chip needs only the
  // sheet, so a filter already set can still be changed without either.
  filterByCast_->setEnabled(castSheet && connected && studio_.totalTakes() > 0);
  clearFilters_->setVisible(takes.filterActive());

  // No value means no filter result is in force, which is different from an empty result: with 12
  // takes the first reads "All 12 takes" and the second "0 of 12 shown".
  const auto& filtered = studio_.filteredTakes();
  const QString total = QString::number(studio_.totalTakes());
  counts_->setText(filtered ? QString("%1 of %2 shown").arg(QString::number(filtered->size()), total)
                            : QString("All %1 takes").arg(total));

  const std::size_t selected = studio_.selectedTakeIDs().size();
  selectedCount_->setVisible(selected > 0);
  selectedCount_->setText(QString("%1 selected").arg(QString::number(selected)));
  selectButton_->setText(filtered ? "Select Visible" : "Select All");
  selectButton_->setToolTip(filtered ? "Select the takes matching the filter" : "Select every take in this chapter");
  deselectAll_->setEnabled(selected > 0);

  const auto& batchJob = studio_.keyframes().keyframeBatchJob();
  batchGroup_->setVisible(batchJob.has_value());
  if (batchJob) static_cast<ElidedLabel*>(batchText_)->setFullText(q(*batchJob));

  // A count of 0 gives "Trash" with the plain symbol; 3 gives "Trash (3)" with the filled one.
  const std::int64_t trashed = takes.trashCount();
  trash_->setText(trashed == 0 ? QString("Trash") : QString("Trash (%1)").arg(trashed));
  setSymbol(trash_, trashed == 0 ? "trash" : "trash.fill");
  trash_->setEnabled(connected && sheets_.has(TakeToolbarSheet::trash));
  renderSelected_->setEnabled(connected && selected > 0);

  refreshStatusLine();
  refreshConfirmation();

  // The review sheet follows the studio's request, not a control of the row.
  const bool review = studio_.keyframes().keyframeBatchReviewRequested();
  const auto shownReview = open_.find(TakeToolbarSheet::keyframeReview);
  // If no such sheet is registered yet, the request simply stays raised. The registry's change
  // signal runs `refresh` again, and the sheet opens then.
  if (review && shownReview == open_.end() && sheets_.has(TakeToolbarSheet::keyframeReview)) {
    open(TakeToolbarSheet::keyframeReview);
  } else if (!review && shownReview != open_.end()) {
    // Rejecting emits finished, whose handler erases this entry from `open_`, so the iterator must
    // not be used after this call.
    shownReview->second->reject();
  }

  followKeys();
}

// The chip is at most 280 wide: its insets, the clear button, the symbol and the gaps take the rest.
int TakeFilterBar::chipTextRoom() const {
  // Gives the pixels left for the summary, but at least 40. With a clear button 20 wide and a
  // frame of 24, that is 280 - 8 - 8 - 4 - 20 - 24 = 216.
  const int clear = chipClear_->sizeHint().width();
  // What the summary button needs around its text, measured with a text of no width.
  const QString text = chipSummary_->text();
  // The size hint must be read while the text is empty. The text is put back before control
  // returns to the event loop, so the blank button is not painted.
  chipSummary_->defaultAction()->setText(QString());
  const int frame = chipSummary_->sizeHint().width();
  chipSummary_->defaultAction()->setText(text);
  const QMargins insets = chip_->layout()->contentsMargins();
  return std::max(40, chip_->maximumWidth() - insets.left() - insets.right() - chip_->layout()->spacing() - clear - frame);
}

void TakeFilterBar::refreshStatusLine() {
  auto& takes = studio_.takeActions();
  const auto job = takes.takeToolJob();
  const auto result = takes.takeToolResult();
  running_->setVisible(job.has_value());
  if (job) runningText_->setText(q(*job));
  // A running tool hides an older result; the result counts only once the job text is gone.
  const bool showOutcome = !job && result;
  outcome_->setVisible(showOutcome);
  if (showOutcome) {
    const char* symbol = result->failed ? "exclamationmark.triangle.fill" : "checkmark.circle.fill";
    // The symbol alone decides the colour, so comparing it is enough to know that the picture is
    // still right.
    if (outcomeIcon_->property("symbol").toString() != symbol) {
      const QColor colour = result->failed ? QColor(255, 149, 0) : QColor(52, 168, 83);
      outcomeIcon_->setPixmap(tintedSymbol(symbol, colour, 14));
      outcomeIcon_->setProperty("symbol", symbol);
      outcomeIcon_->setProperty("tint", colour.name());
    }
    outcomeText_->setText(q(result->message));
  }
  // The parent is the line built by `buildStatusLine`. Hiding it as a whole also frees the spacing
  // it would take in the column.
  running_->parentWidget()->setVisible(job || result);
}

// The title counts what "Move to Trash" moves, so it follows the selection while the box is open.
void TakeFilterBar::refreshConfirmation() {
  // Called from every `refresh`, mostly with no box open. One take gives "Delete 1 selected
  // take?", three give "Delete 3 selected takes?".
  if (!confirmBox_) return;
  const std::size_t count = studio_.selectedTakeIDs().size();
  const QString title = QString("Delete %1 selected take%2?").arg(QString::number(count), q(plural(count)));
  if (confirmBox_->windowTitle() != title) confirmBox_->setWindowTitle(title);
  // Shown in the box as well: a window manager may hide the title.
  if (confirmBox_->text() != title) confirmBox_->setText(title);
}

void TakeFilterBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, such as a window restored after being
  // minimized. They do not restart the tasks.
  if (event->spontaneous()) return;
  // On screen again: both tasks start afresh.
  filterKey_.reset();
  shownTrashKey_.reset();
  followKeys();
}

void TakeFilterBar::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous()) return;
  // A filter still in its pause is dropped. Clearing the keys makes the next showing start it
  // again, even if the text is unchanged.
  stopFilterTask();
  filterKey_.reset();
  shownTrashKey_.reset();
}

// Joins what the trash count depends on, the chapter and the connection: chapter "ch7" while
// connected gives "ch7-true", no chapter gives "-true". Reconnecting therefore reads the count
// again.
std::string TakeFilterBar::trashKey() const {
  return studio_.selectedChapterID().value_or("") + "-" + (studio_.isConnected() ? "true" : "false");
}

// The two tasks run while the toolbar is on screen, each again when its key changes.
void TakeFilterBar::followKeys() {
  // The refresh made by the constructor ends here, as the bar is not on screen yet; `showEvent`
  // starts the tasks later.
  if (!isVisible()) return;
  FilterKey filters{studio_.takeFilter(), studio_.castFilter()};
  if (filterKey_ != filters) {
    // Stored before the task starts, so a refresh caused by the task finds the same key and does
    // not start it over. A cleared key differs from every value.
    filterKey_ = std::move(filters);
    restartFilterTask();
  }
  const std::string trash = trashKey();
  if (shownTrashKey_ != trash) {
    shownTrashKey_ = trash;
    refreshTrash();
  }
}

void TakeFilterBar::stopFilterTask() {
  // The coroutine holds its own share of the control, so letting go of it here leaves the
  // cancelled mark readable there.
  if (filterTask_) filterTask_->cancel();
  filterTask_.reset();
}

// Each change throws away the wait before it. Typing "abc" with less than 0.25 s between letters
// cancels two waits and applies the filter once.
void TakeFilterBar::restartFilterTask() {
  stopFilterTask();
  filterTask_ = std::make_shared<TaskControl>();
  applyAfterPause(filterTask_);
}

QCoro::Task<> TakeFilterBar::applyAfterPause(std::shared_ptr<TaskControl> control) {
  QPointer<TakeFilterBar> self(this);
  // A shared copy keeps the timers alive through the wait. If the studio has none, real ones are
  // made.
  std::shared_ptr<SessionTimers> timers = studio_.sharedTimers();
  if (!timers) timers = std::make_shared<RealSessionTimers>();
  auto waiting = timers->sleep(0.25, control);
  const bool slept = co_await waiting;
  // The bar is checked first because the next line reads its members. The control is checked as
  // well as the result of the sleep, so a pass cancelled just after its wait ended does not apply
  // an outdated filter.
  if (!self || !slept || control->isCancelled()) co_return;
  // A replacement set in `calls` goes first. Neither call receives the control, so a filter that
  // has begun to apply is not stopped from here by later typing.
  auto applying = calls.applyTakeFilter ? calls.applyTakeFilter() : studio_.takeActions().applyTakeFilter();
  co_await applying;
}

QCoro::Task<> TakeFilterBar::refreshTrash() {
  // A count read for a chapter no longer selected is dropped by the studio itself.
  auto counting = calls.refreshTrashCount ? calls.refreshTrashCount() : studio_.takeActions().refreshTrashCount();
  co_await counting;
}

QCoro::Task<> TakeFilterBar::selectAll() {
  // Not tied to the toolbar: each press finishes on its own.
  auto selecting = studio_.takeActions().selectAllTakes();
  co_await selecting;
}

QCoro::Task<> TakeFilterBar::renderSelected() {
  auto reviewing = studio_.renders().reviewRender(selection(), false);
  co_await reviewing;
}

// ---- Moving takes to the trash

void TakeFilterBar::confirmDelete() {
  // A second request while the box is open changes nothing.
  if (confirmBox_) return;
  auto* box = new QMessageBox(this);
  box->setObjectName("deleteTakesConfirmation");
  box->setIcon(QMessageBox::Warning);
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(
      "The takes leave the chapter but keep their renders, keyframes and media in the trash. Restore them from "
      "Trash, or delete them permanently there. Locked takes and takes that are queued or rendering cannot be "
      "deleted.");
  auto* move = box->addButton("Move to Trash", QMessageBox::DestructiveRole);
  move->setObjectName("c_9e897d4aeb7b8752");
  auto* cancel = box->addButton(QMessageBox::Cancel);
  // Return and Escape both land on Cancel, so moving takes needs a deliberate choice of the other
  // button.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  connect(box, &QMessageBox::buttonClicked, this, [this, move](QAbstractButton* clicked) {
    if (clicked != move) return;
    record("move_to_trash", "c_9e897d4aeb7b8752");
    // The selection is read at the click, not when the box opened, so it matches the number in the
    // title that `refreshConfirmation` keeps current.
    moveToTrash(selection());
  });
  connect(box, &QDialog::finished, this, [this, box] {
    if (confirmBox_ == box) confirmBox_ = nullptr;
    // The box is still emitting this signal, so it is deleted later from the event loop and not
    // here.
    box->deleteLater();
    emit stateChanged();
  });
  confirmBox_ = box;
  // Must follow the assignment to `confirmBox_`, as the titles are set only on a box stored there.
  refreshConfirmation();
  emit stateChanged();
  // Returns at once without blocking; the answer arrives through the two connections above.
  box->open();
}

// The list is taken by value so that it lives in the coroutine through the wait. A refusal becomes
// a text to show; success shows nothing here, and a failure that arrives after the bar is gone is
// dropped.
QCoro::Task<> TakeFilterBar::moveToTrash(std::vector<std::string> takeIDs) {
  QPointer<TakeFilterBar> self(this);
  std::optional<std::string> failure;
  try {
    auto deleting = studio_.takeActions().deleteTakes(std::move(takeIDs));
    co_await deleting;
  } catch (const NativeFailure& refused) {
    failure = refused.message;
  } catch (const std::exception& refused) {
    failure = std::string(refused.what());
  }
  if (!self || !failure) co_return;
  deleteError_ = std::move(failure);
  showDeleteError();
  emit stateChanged();
}

void TakeFilterBar::showDeleteError() {
  if (!deleteError_) return;
  // An alert still open is reused: a second failure replaces its text instead of stacking another
  // box.
  if (!errorBox_) {
    auto* box = new QMessageBox(this);
    box->setObjectName("deleteTakesError");
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle("Could not delete takes");
    box->setText("Could not delete takes");
    auto* ok = box->addButton(QMessageBox::Ok);
    ok->setObjectName("c_c56c26c45942382e");
    connect(box, &QMessageBox::buttonClicked, this, [ok](QAbstractButton* clicked) {
      if (clicked == ok) record("ok", "c_c56c26c45942382e");
    });
    // However it closes, the error goes with it, so the alert does not come back.
    connect(box, &QDialog::finished, this, [this, box] {
      if (errorBox_ == box) errorBox_ = nullptr;
      deleteError_.reset();
      box->deleteLater();
      emit stateChanged();
    });
    errorBox_ = box;
    // Qt creates the informative label only when this text is set, so the search for it has to
    // come afterwards.
    box->setInformativeText(q(*deleteError_));
    // The engine's sentence is data: never read as markup.
    if (auto* detail = box->findChild<QLabel*>("qt_msgbox_informativelabel")) detail->setTextFormat(Qt::PlainText);
    box->open();
    return;
  }
  errorBox_->setInformativeText(q(*deleteError_));
}

// ---- Sheets

bool TakeFilterBar::presenting(TakeToolbarSheet sheet) const { return open_.count(sheet) > 0; }

void TakeFilterBar::present(TakeToolbarSheet sheet) {
  if (sheet == TakeToolbarSheet::keyframeReview) {
    // Bound to the studio: raising the request opens it.
    studio_.keyframes().setKeyframeBatchReviewRequested(true);
    return;
  }
  open(sheet);
}

void TakeFilterBar::presentTool(NativeTakeTool tool) {
  if (open_.count(TakeToolbarSheet::takeTool)) return;
  // Set before `open`, which hands it to the new sheet. While a tool sheet is open the early
  // return keeps its tool from being replaced by another.
  tool_ = tool;
  open(TakeToolbarSheet::takeTool);
}

void TakeFilterBar::open(TakeToolbarSheet sheet) {
  if (open_.count(sheet)) return;
  // The sheet gets the selection as it is at this moment. A null result means no dialog was made,
  // and the waiting tool is then forgotten so that it does not reach a later sheet.
  QDialog* dialog = sheets_.make(sheet, TakeSheetInput{studio_, selection(), tool_}, this);
  if (!dialog) {
    if (sheet == TakeToolbarSheet::takeTool) tool_.reset();
    return;
  }
  // Listed before the signal and before the dialog opens, so listeners that ask `presenting` get
  // true, and a refresh during opening does not make a second one.
  open_[sheet] = dialog;
  dialog->setWindowModality(Qt::WindowModal);
  // Every way of closing ends in one of these two; the state goes back down once.
  const auto lower = [this, sheet, dialog] {
    const auto found = open_.find(sheet);
    // Usually finished comes first and destroyed follows after deleteLater. By then the entry is
    // gone, or belongs to a newer dialog of the same kind that must stay listed, hence the
    // comparison.
    if (found == open_.end() || found->second != dialog) return;
    open_.erase(found);
    closed(sheet);
  };
  connect(dialog, &QDialog::finished, this, [lower, dialog] {
    lower();
    dialog->deleteLater();
  });
  connect(dialog, &QObject::destroyed, this, lower);
  emit stateChanged();
  dialog->open();
}

void TakeFilterBar::closed(TakeToolbarSheet sheet) {
  if (sheet == TakeToolbarSheet::takeTool) tool_.reset();
  // Lowers the request when the user closes the sheet; left raised, the next `refresh` would open
  // it again.
  if (sheet == TakeToolbarSheet::keyframeReview) studio_.keyframes().setKeyframeBatchReviewRequested(false);
  emit stateChanged();
}

void TakeFilterBar::addRowControl(QWidget* control) { row_->insertWidget(rowInsert_++, control); }

// Returns a copy in the order of the model's container, so later changes to the selection do not
// alter a list already handed out.
std::vector<std::string> TakeFilterBar::selection() const {
  const auto& ids = studio_.selectedTakeIDs();
  return {ids.begin(), ids.end()};
}

}  // namespace vb
