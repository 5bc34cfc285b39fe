/*
 * Turns ticked cast names into a cast filter, with a live count of the takes they match. Each
 * change of choice or switch goes through followKey, which compares it with the last key it
 * started on, cancels the older pass and starts a new one. That pass pauses in count, waits there
 * if the cast is still loading, and then asks the engine in query. The results land in member
 * state, and refresh redraws the controls from that state, so a handler changes the state first
 * and the widgets follow. Rows are built separately by rebuild, which has to run whenever the cast
 * or the search text changes.
 */
#include "Vellumbright/RenderViews/CastFilterSheet.hpp"

#include <algorithm>

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/RenderViews/TakeToolbarSheets.hpp"
#include "Vellumbright/Shared/LinkText.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "VellumbrightCore/Cast/CastState.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

constexpr const char* view = "cast_filter_sheet";
constexpr const char* selectionEvent = "change_cast_selection_option";

QString q(const std::string& text) { return QString::fromStdString(text); }

// Buttons show their titles as written: an ampersand is no mnemonic marker.
QString literal(const std::string& title) { return q(title).replace("&", "&&"); }

QFont sized(const QFont& like, double scale, QFont::Weight weight = QFont::Normal) {
  QFont font = like;
  font.setPointSizeF(like.pointSizeF() * scale);
  font.setWeight(weight);
  return font;
}

// A palette role instead of a fixed colour, so the text follows the widget's palette.
void secondary(QWidget* widget) { widget->setForegroundRole(QPalette::PlaceholderText); }

// Zero takes the plural too: "0 takes", "1 take", "2 takes".
std::string plural(std::size_t count) { return count == 1 ? "" : "s"; }

// Spaces and tabs only: a line break is part of what was typed.
std::string trimmedSearch(const std::string& text) {
  // With two spaces, "Ann", a space and a tab, first is 2 and last is 4, so substr(2, 3) gives
  // "Ann". Text of blanks alone has no first and becomes empty, which visible treats as no search.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

void sortRows(std::vector<CastFilterSheet::Row>& rows) {
  const platform::LocalizedOrder order;
  // Stable, so names the order holds equal stay in the sequence the engine gave them.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const CastFilterSheet::Row& a, const CastFilterSheet::Row& b) { return order(a.name, b.name); });
}

// A set iterates in sorted order, so the same names give the same list whatever order they were
// ticked in. The count key depends on this.
std::vector<std::string> sorted(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

std::vector<std::string> linkedTakesOf(NativeEngine& engine, const std::string& chapterID,
                                       const std::vector<NativeLinkedAsset>& assets, bool matchAll, bool speakingOnly,
                                       const CastFilterSheet::LinkedTakes& call) {
  // An empty std::function tests false and would throw if called, so the engine's own match is
  // used then.
  if (call) return call(engine, chapterID, assets, matchAll, speakingOnly);
  return linkedTakeIDs(engine, chapterID, assets, matchAll, speakingOnly);
}

}  // namespace

CastFilterSheet::CastFilterSheet(StudioModel& studio, QWidget* parent) : QDialog(parent), studio_(studio) {
  setObjectName("castFilterSheet");
  setWindowTitle("Filter Takes by Cast");
  setFixedSize(700, 600);
  auto& defaults = platform::UserDefaults::standard();
  // A setting that cannot be read falls back to off. A filter already in force replaces both
  // values in loadCast.
  matchAll_ = defaults.booleanIfReadable(matchAllKey).value_or(false);
  speakingOnly_ = defaults.booleanIfReadable(speakingOnlyKey).value_or(false);
  // The columns point at the sheet's own members, whose addresses stay the same when loadCast
  // assigns new rows. They must be set before the first rebuild or refresh, which dereference
  // them.
  characterColumn_.rows = &characters_;
  characterColumn_.chosen = &chosenCharacters_;
  objectColumn_.rows = &objects_;
  objectColumn_.chosen = &chosenObjects_;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);

  auto* title = new QLabel("Filter Takes by Cast");
  title->setObjectName("castFilterTitle");
  title->setFont(sized(font(), 1.4, QFont::DemiBold));
  layout->addWidget(title);
  auto* explanation = new QLabel(
      "Show only takes with the characters and objects you choose. A character counts where they speak, appear "
      "silently or have their sheet bound; an object counts where it is linked. Works together with the text filter.");
  explanation->setObjectName("castFilterExplanation");
  explanation->setWordWrap(true);
  explanation->setFont(sized(font(), 0.92));
  secondary(explanation);
  layout->addWidget(explanation);

  auto* searchRow = new QHBoxLayout;
  searchField_ = new QLineEdit;
  searchField_->setObjectName(searchID);
  searchField_->setPlaceholderText("Find a character or object");
  searchField_->setMaximumWidth(280);
  searchField_->setMinimumWidth(280);
  searchField_->setClearButtonEnabled(false);
  // textEdited fires for the user's typing and not for setText, so text set from code would not
  // reach search_ through here.
  connect(searchField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    search_ = text.toStdString();
    VellumbrightAnalytics::textEdited(selectionEvent, view, searchID, "text_field", studio_.sharedTimers());
    // The search only changes which rows show; it never starts a count.
    rebuild(characterColumn_);
    rebuild(objectColumn_);
    refresh();
  });
  searchRow->addWidget(searchField_);
  searchRow->addStretch(1);
  clearChoices_ = new QPushButton("Clear Choices");
  clearChoices_->setObjectName(clearChoicesID);
  connect(clearChoices_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record(selectionEvent, view, clearChoicesID, "button");
    // Choices hidden by the search are dropped as well. With nothing chosen, the pass that
    // followKey starts clears the matches without asking the engine.
    chosenCharacters_.clear();
    chosenObjects_.clear();
    followKey();
  });
  searchRow->addWidget(clearChoices_);
  layout->addLayout(searchRow);

  // The order of the pages matters: refresh picks page 0 while loading and page 1 for the columns.
  area_ = new QStackedWidget;
  area_->setObjectName("castFilterArea");
  auto* loadingPage = new QWidget;
  loadingPage->setObjectName("castFilterLoading");
  loadingPage->setMinimumHeight(200);
  auto* loadingLayout = new QVBoxLayout(loadingPage);
  loadingLayout->addStretch(1);
  auto* spinner = new QProgressBar;
  // An empty range makes the bar a busy indicator, as the load reports no progress.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  loadingLayout->addWidget(spinner);
  auto* loadingText = new QLabel("Loading the cast\u2026");
  loadingText->setAlignment(Qt::AlignCenter);
  loadingLayout->addWidget(loadingText);
  loadingLayout->addStretch(1);
  area_->addWidget(loadingPage);
  auto* columns = new QWidget;
  columns->setObjectName("castFilterColumns");
  columns->setMinimumHeight(260);
  auto* columnsLayout = new QHBoxLayout(columns);
  columnsLayout->setContentsMargins(0, 0, 0, 0);
  columnsLayout->setSpacing(16);
  columnsLayout->addWidget(column("Characters", characterColumn_, "castCharacters"), 1);
  columnsLayout->addWidget(column("Objects", objectColumn_, "castObjects"), 1);
  area_->addWidget(columns);
  layout->addWidget(area_, 1);

  picker_ = new QWidget;
  picker_->setObjectName(pickerID);
  auto* pickerLayout = new QHBoxLayout(picker_);
  pickerLayout->setContentsMargins(0, 0, 0, 0);
  pickerLayout->addWidget(new QLabel("Takes with"));
  matchAny_ = new QRadioButton("Any selected character or object");
  matchAny_->setObjectName("castMatchAny");
  matchEvery_ = new QRadioButton("All of them together");
  matchEvery_->setObjectName("castMatchAll");
  // The group is exclusive by default, so checking one button unchecks the other; refresh relies
  // on this.
  auto* group = new QButtonGroup(picker_);
  group->addButton(matchAny_);
  group->addButton(matchEvery_);
  pickerLayout->addWidget(matchAny_);
  pickerLayout->addWidget(matchEvery_);
  pickerLayout->addStretch(1);
  // clicked comes from the user alone, not from setChecked. refresh can therefore set these
  // buttons without starting setMatchAll again; the checkboxes are wired the same way.
  connect(matchAny_, &QRadioButton::clicked, this, [this] { setMatchAll(false); });
  connect(matchEvery_, &QRadioButton::clicked, this, [this] { setMatchAll(true); });
  layout->addWidget(picker_);

  speakingToggle_ = new QCheckBox("Characters only where they speak");
  speakingToggle_->setObjectName(speakingOnlyID);
  connect(speakingToggle_, &QCheckBox::clicked, this, [this](bool on) { setSpeakingOnly(on); });
  layout->addWidget(speakingToggle_);

  errorLabel_ = new QLabel;
  errorLabel_->setObjectName("castFilterError");
  errorLabel_->setWordWrap(true);
  errorLabel_->setFont(sized(font(), 0.92));
  errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                       Qt::LinksAccessibleByMouse);
  QPalette red = errorLabel_->palette();
  red.setColor(QPalette::WindowText, QColor(215, 0, 21));
  errorLabel_->setPalette(red);
  errorLabel_->hide();
  layout->addWidget(errorLabel_);

  auto* footer = new QHBoxLayout;
  countLabel_ = new QLabel;
  countLabel_->setObjectName("castMatchCount");
  countLabel_->setTextFormat(Qt::PlainText);
  // Fixed-width digits keep the label from shifting as the number changes, for example from 12 to
  // 13.
  QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  digits.setPointSizeF(font().pointSizeF() * 0.92);
  digits.setWeight(QFont::Medium);
  countLabel_->setFont(digits);
  footer->addWidget(countLabel_);
  footer->addStretch(1);
  cancel_ = new QPushButton("Cancel");
  cancel_->setObjectName(cancelID);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("cancel", view, cancelID, "button");
    reject();
  });
  footer->addWidget(cancel_);
  clearFilter_ = new QPushButton("Clear Filter");
  clearFilter_->setObjectName(clearFilterID);
  connect(clearFilter_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("clear_take_filter", view, clearFilterID, "button");
    // Clearing acts on the studio's stored filter at once and ignores the ticks in the sheet.
    studio_.takeActions().setCastFilter(std::nullopt);
    accept();
  });
  footer->addWidget(clearFilter_);
  confirm_ = new QPushButton;
  confirm_->setObjectName(confirmID);
  connect(confirm_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("select_takes_by_cast", view, confirmID, "button");
    confirm();
  });
  footer->addWidget(confirm_);
  // Push buttons in a dialog are auto-default unless told otherwise, and Return would then press
  // the focused one. Turned off, Return cannot clear or cancel by way of these three.
  for (QPushButton* button : {clearChoices_, cancel_, clearFilter_}) button->setAutoDefault(false);
  makeProminent(confirm_);
  layout->addLayout(footer);

  // No rows exist yet, so this only prepares the empty columns behind the loading page. The load
  // itself starts when the sheet is first shown.
  rebuild(characterColumn_);
  rebuild(objectColumn_);
  refresh();
}

CastFilterSheet::~CastFilterSheet() {
  // A count still waiting ends with the sheet.
  if (pass_) pass_->cancel();
}

void CastFilterSheet::registerIn(TakeSheetRegistry& registry) {
  registry.add(TakeToolbarSheet::castFilter, [](const TakeSheetInput& input, QWidget* parent) -> QDialog* {
    // The sheet keeps a reference to the studio, so the studio has to outlive it.
    return new CastFilterSheet(input.studio, parent);
  });
}

std::vector<CastFilterSheet::Row> CastFilterSheet::characterRows(const std::vector<NativeCastCharacter>& cast) {
  std::vector<Row> rows;
  for (const auto& character : cast) {
    // Gives a detail such as "Speaks in 3 · appears silently in 1".
    rows.push_back({character.name, "Speaks in " + std::to_string(character.spokenTakes) +
                                        " \u00b7 appears silently in " + std::to_string(character.silentAppearances)});
  }
  sortRows(rows);
  return rows;
}

std::vector<CastFilterSheet::Row> CastFilterSheet::objectRows(const std::vector<NativeCastObject>& cast) {
  std::vector<Row> rows;
  for (const auto& object : cast) {
    rows.push_back({object.name, "Linked to " + std::to_string(object.linkedTakes) + " take" +
                                     plural(static_cast<std::size_t>(object.linkedTakes))});
  }
  sortRows(rows);
  return rows;
}

std::vector<NativeLinkedAsset> CastFilterSheet::assets() const {
  // Walks the rows and not the sets, which is what gives row order. Before the cast arrives both
  // row lists are empty, and so is the result.
  std::vector<NativeLinkedAsset> all;
  for (const auto& row : characters_) {
    if (chosenCharacters_.count(row.name)) all.push_back({"character", row.name});
  }
  for (const auto& row : objects_) {
    if (chosenObjects_.count(row.name)) all.push_back({"object", row.name});
  }
  return all;
}

std::vector<CastFilterSheet::Row> CastFilterSheet::visible(const std::vector<Row>& rows) const {
  const std::string part = trimmedSearch(search_);
  // No search text means every row, not none.
  if (part.empty()) return rows;
  platform::LocalizedSearch finder(part);
  std::vector<Row> shown;
  for (const auto& row : rows) {
    if (finder.foundIn(row.name)) shown.push_back(row);
  }
  return shown;
}

// Builds one column and fills in the widget pointers of its Column. The click handlers here and in
// rebuild keep a reference to that Column, so it must live as long as the sheet; pass a member,
// never a local.
QWidget* CastFilterSheet::column(const QString& title, Column& column, const char* name) {
  auto* widget = new QWidget;
  widget->setObjectName(name);
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* header = new QHBoxLayout;
  auto* heading = new QLabel(title);
  heading->setFont(sized(font(), 1.0, QFont::DemiBold));
  header->addWidget(heading);
  header->addStretch(1);
  column.header = new QPushButton("All");
  column.header->setObjectName(headerButtonID);
  column.header->setFlat(true);
  column.header->setAutoDefault(false);
  column.header->setCursor(Qt::PointingHandCursor);
  QPalette link = column.header->palette();
  link.setColor(QPalette::ButtonText, palette().color(QPalette::Link));
  column.header->setPalette(link);
  connect(column.header, &QPushButton::clicked, this, [this, &column] {
    VellumbrightAnalytics::record(selectionEvent, view, headerButtonID, "button");
    toggleShown(column);
  });
  header->addWidget(column.header);
  layout->addLayout(header);

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QString(name) + "List");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::StyledPanel);
  column.list = new QWidget;
  column.listLayout = new QVBoxLayout(column.list);
  column.listLayout->setContentsMargins(8, 8, 8, 8);
  column.listLayout->setSpacing(6);
  column.empty = new QLabel;
  column.empty->setObjectName("castColumnEmpty");
  secondary(column.empty);
  // The empty label takes index 0 of the list and the stretch stays last. rebuild inserts its rows
  // between them, so anything added before the label would shift them.
  column.listLayout->addWidget(column.empty);
  column.listLayout->addStretch(1);
  scroll->setWidget(column.list);
  layout->addWidget(scroll, 1);
  column.widget = widget;
  return widget;
}

// The rows shown now, each a checkbox with its detail under it.
void CastFilterSheet::rebuild(Column& column) {
  // Deleting a row also deletes its checkbox and detail label, so the pointers in boxes are dead
  // until the clear below. The delete is immediate, so rebuild must not be called from a row
  // checkbox's own click; that handler goes through followKey, which only refreshes.
  for (QCheckBox* box : column.boxes) {
    if (QWidget* row = box->parentWidget(); row && row != column.list) delete row;
  }
  column.boxes.clear();
  const auto shown = visible(*column.rows);
  column.empty->setVisible(shown.empty());
  column.empty->setText(search_.empty() ? "None in this chapter." : "No matches.");
  // Rows go in from index 1, after the empty label: the first at 1, the third at 3, with the
  // stretch still behind them.
  int at = 0;
  for (const auto& row : shown) {
    auto* rowWidget = new QWidget;
    rowWidget->setObjectName("castRow");
    auto* rowLayout = new QVBoxLayout(rowWidget);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(1);
    auto* box = new QCheckBox(literal(row.name));
    box->setObjectName(rowCheckboxID);
    // The raw name is kept apart from the label, whose ampersands are doubled: "R&D" is shown
    // through the text "R&&D". refresh looks up the choice by this property.
    box->setProperty("name", q(row.name));
    box->setChecked(column.chosen->count(row.name) > 0);
    // The name is captured by value because row belongs to a local list that ends with this
    // method.
    connect(box, &QCheckBox::clicked, this, [this, &column, name = row.name](bool on) {
      if (on) {
        column.chosen->insert(name);
      } else {
        column.chosen->erase(name);
      }
      VellumbrightAnalytics::changed(selectionEvent, view, rowCheckboxID, "toggle", on ? "true" : "false");
      followKey();
    });
    rowLayout->addWidget(box);
    auto* detail = new QLabel(q(row.detail));
    detail->setObjectName("castRowDetail");
    detail->setTextFormat(Qt::PlainText);
    detail->setFont(sized(font(), 0.85));
    // Indented past the tick box, so the detail lines up roughly with the name above it.
    detail->setIndent(box->style()->pixelMetric(QStyle::PM_IndicatorWidth) + 6);
    secondary(detail);
    rowLayout->addWidget(detail);
    column.listLayout->insertWidget(1 + at++, rowWidget);
    column.boxes.push_back(box);
  }
}

// Works on the rows the search shows and leaves hidden choices alone. With Ann and Bob shown, Ann
// ticked and Cy ticked but hidden, the first click adds Bob; the second finds both ticked and
// removes them, while Cy stays chosen.
void CastFilterSheet::toggleShown(Column& column) {
  const auto shown = visible(*column.rows);
  // all_of is true for an empty list, so the empty case is settled first.
  if (shown.empty()) return;
  const bool all =
      std::all_of(shown.begin(), shown.end(), [&](const Row& row) { return column.chosen->count(row.name) > 0; });
  for (const auto& row : shown) {
    if (all) {
      column.chosen->erase(row.name);
    } else {
      column.chosen->insert(row.name);
    }
  }
  followKey();
}

void CastFilterSheet::setMatchAll(bool on) {
  // Clicking the radio button that is already on also sends clicked. The comparison keeps that
  // from saving or recording a change that did not happen.
  if (matchAll_ != on) {
    matchAll_ = on;
    platform::UserDefaults::standard().setIfWritable(matchAllKey, on);
    VellumbrightAnalytics::changed(selectionEvent, view, pickerID, "picker", on ? "true" : "false");
  }
  followKey();
}

void CastFilterSheet::setSpeakingOnly(bool on) {
  if (speakingOnly_ != on) {
    speakingOnly_ = on;
    platform::UserDefaults::standard().setIfWritable(speakingOnlyKey, on);
    VellumbrightAnalytics::changed(selectionEvent, view, speakingOnlyID, "toggle", on ? "true" : "false");
  }
  // The switch is part of the count key, so a real change starts a new pass, while an unchanged
  // value only refreshes.
  followKey();
}

void CastFilterSheet::confirm() {
  // The same rule by which refresh disables the button: a filter that matches nothing is not
  // stored from here.
  if (matches_.empty()) return;
  StudioModel::CastFilter filter;
  for (const auto& asset : assets()) {
    (asset.kind == "character" ? filter.characters : filter.objects).push_back(asset.name);
  }
  // With one name, "any" and "all" mean the same, so the mode is stored only for two or more, as
  // query also asks it. The speaking rule concerns characters, so it is dropped when only objects
  // are chosen.
  filter.matchAll = matchAll_ && chosenCount() > 1;
  filter.speakingOnly = speakingOnly_ && !chosenCharacters_.empty();
  studio_.takeActions().setCastFilter(std::move(filter));
  accept();
}

void CastFilterSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A sheet can be shown more than once, but the cast is loaded on the first showing only. The
  // flag has to be set before loadCast, whose followKey would otherwise return without starting a
  // count.
  if (started_) return;
  started_ = true;
  // A QCoro task runs at once up to its first suspension, and dropping the returned task does not
  // stop it.
  loadCast();
}

void CastFilterSheet::keyPressEvent(QKeyEvent* event) {
  // Escape is "Cancel", with its event.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    // Clicking the button records the event and then rejects; QDialog's own handling of Escape
    // would reject without it.
    cancel_->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Takes over the filter in force, starts the first count, fetches the cast and then releases a
// count that was waiting for it. Success and failure share the same ending, so the loading page
// gives way in both cases.
QCoro::Task<> CastFilterSheet::loadCast() {
  // The sheet may be destroyed while the engine works. The pointer turns null then, and no member
  // may be touched after the co_await until it has been checked.
  QPointer<CastFilterSheet> self(this);
  if (const auto& stored = studio_.castFilter()) {
    chosenCharacters_ = {stored->characters.begin(), stored->characters.end()};
    chosenObjects_ = {stored->objects.begin(), stored->objects.end()};
    // The filter in force wins over the saved setting, and the setting is brought into line with
    // it.
    if (matchAll_ != stored->matchAll) {
      matchAll_ = stored->matchAll;
      platform::UserDefaults::standard().setIfWritable(matchAllKey, matchAll_);
    }
    if (speakingOnly_ != stored->speakingOnly) {
      speakingOnly_ = stored->speakingOnly;
      platform::UserDefaults::standard().setIfWritable(speakingOnlyKey, speakingOnly_);
    }
  }
  // The first count starts with the load, over the preselected names.
  followKey();
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  std::optional<std::string> failure;
  try {
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure& refused) {
    failure = refused.message;
  }
  if (!failure) {
    auto reply = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &castState, chapterID);
    if (reply.dropped || !self) co_return;
    if (reply.failed()) {
      failure = reply.failure->message;
    } else {
      characters_ = characterRows(reply.value->characters);
      objects_ = objectRows(reply.value->objects);
    }
  }
  if (failure) error_ = failure;
  // Must come before refresh, which picks the page by it, and before the waiting pass is released.
  // From here on, count goes to query by itself.
  loading_ = false;
  rebuild(characterColumn_);
  rebuild(objectColumn_);
  refresh();
  // Moving the control out empties the member, so the waiting pass asks once. If the choice
  // changed meanwhile, the control is cancelled and skipped, and the newer pass asks when its own
  // pause ends.
  if (auto waiting = std::move(waitingForCast_); waiting && !waiting->isCancelled()) query(std::move(waiting));
}

CastFilterSheet::CountKey CastFilterSheet::countKey() const {
  // The names and both switches, the inputs that decide whether a new count is due.
  return {sorted(chosenCharacters_), sorted(chosenObjects_), matchAll_, speakingOnly_};
}

// A pass runs again only when the choice or a switch changed, never for the search or the load.
void CastFilterSheet::followKey() {
  // Comes first, so ticks, labels and enabled states follow even when no new count is needed.
  refresh();
  if (!started_) return;
  CountKey key = countKey();
  // An empty optional equals no key, so the first call after the sheet is shown goes on to start a
  // pass.
  if (countedKey_ == key) return;
  // Noted when the pass starts, not when it ends, so a repeated call with the same choice leaves
  // the running pass alone.
  countedKey_ = std::move(key);
  if (pass_) pass_->cancel();
  pass_ = std::make_shared<TaskControl>();
  count(pass_);
}

// The control is taken by value, so the coroutine keeps its own share after followKey puts a newer
// one in pass_.
QCoro::Task<> CastFilterSheet::count(std::shared_ptr<TaskControl> control) {
  QPointer<CastFilterSheet> self(this);
  // Nothing chosen needs neither a pause nor the engine; the old matches go at once.
  if (chosenCount() == 0) {
    matches_.clear();
    refresh();
    co_return;
  }
  std::shared_ptr<SessionTimers> timers = studio_.sharedTimers();
  if (!timers) timers = std::make_shared<RealSessionTimers>();
  auto pausing = timers->sleep(countPause, control);
  // The pause gathers quick changes: three names ticked within it make three passes, but the first
  // two are cancelled and the engine is asked once.
  const bool slept = co_await pausing;
  if (!self || !slept || control->isCancelled()) co_return;
  // Asked before the rows are there, the engine would hear of no asset and count nothing.
  if (loading_) {
    // One slot is enough: followKey cancels the older pass before it starts another, so a control
    // overwritten here is already cancelled.
    waitingForCast_ = std::move(control);
    co_return;
  }
  query(std::move(control));
}

QCoro::Task<> CastFilterSheet::query(std::shared_ptr<TaskControl> control) {
  QPointer<CastFilterSheet> self(this);
  // The request is fixed before the co_await, since the user can go on changing choices and
  // switches while the engine works.
  const std::vector<NativeLinkedAsset> asked = assets();
  // The same rule as in confirm, so the count and the stored filter use the same mode.
  const bool every = matchAll_ && chosenCount() > 1;
  const bool speaking = speakingOnly_;
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure& refused) {
    error_ = refused.message;
    refresh();
    co_return;
  }
  const LinkedTakes call = linkedTakes;
  auto reply = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &linkedTakesOf, chapterID, asked, every,
                                    speaking, call);
  // A newer pass owns the count now.
  if (reply.dropped || !self || control->isCancelled()) co_return;
  if (reply.failed()) {
    error_ = reply.failure->message;
  } else {
    matches_ = std::move(*reply.value);
    // A successful count also takes away an earlier error message.
    error_.reset();
  }
  refresh();
}

// Derives the look of the controls from the current state, so it can be called after any change
// and as often as needed. It does not create or remove rows; after a change of cast or search
// text, rebuild has to run first.
void CastFilterSheet::refresh() {
  const std::size_t chosen = chosenCount();
  clearChoices_->setEnabled(chosen > 0);
  area_->setCurrentIndex(loading_ ? 0 : 1);
  for (Column* column : {&characterColumn_, &objectColumn_}) {
    const auto shown = visible(*column->rows);
    // An empty column would pass all_of, so the first test keeps its header at "All", disabled.
    const bool all = !shown.empty() && std::all_of(shown.begin(), shown.end(), [&](const Row& row) {
      return column->chosen->count(row.name) > 0;
    });
    column->header->setText(all ? "None" : "All");
    column->header->setEnabled(!shown.empty());
    for (QCheckBox* box : column->boxes) {
      const bool ticked = column->chosen->count(box->property("name").toString().toStdString()) > 0;
      if (box->isChecked() != ticked) box->setChecked(ticked);
    }
  }
  // The picker keeps its value while it cannot be used.
  matchAny_->setChecked(!matchAll_);
  // In an exclusive group the checked button cannot be unchecked directly; checking the other one
  // does it. Setting both therefore ends right in either direction.
  matchEvery_->setChecked(matchAll_);
  picker_->setEnabled(chosen >= 2);
  speakingToggle_->setChecked(speakingOnly_);
  speakingToggle_->setEnabled(!chosenCharacters_.empty());
  errorLabel_->setVisible(error_.has_value());
  if (error_) linkText(errorLabel_, *error_);
  const std::size_t found = matches_.size();
  countLabel_->setText(chosen == 0 ? QString("Choose at least one character or object.")
                                   : q(std::to_string(found) + " matching take" + plural(found)));
  // Depends on the filter stored in the studio, not on the ticks, so it stays hidden while a first
  // choice is still being made.
  clearFilter_->setVisible(studio_.castFilter().has_value());
  // One match reads "Show 1 Take"; none reads "Show 0 Takes", with the button disabled.
  confirm_->setText(q("Show " + std::to_string(found) + " Take" + plural(found)));
  confirm_->setEnabled(found > 0);
  emit stateChanged();
}

}  // namespace vb
