/*
 * Runs the render queue window: it loads queue status, render history and waiting takes from the
 * studio's render controller and draws them on two tabs. Setters and studio signals meet in
 * observe(), which compares a key of everything that shapes a load and starts reload() when it has
 * changed. Loads can overlap, so each takes a number and stops writing once a newer one exists.
 * The write methods store a result and the sync methods draw the stored state, reusing job cards
 * by id. Cancelling and deleting pass through one confirmation box and then run(), while saving
 * copies the file on a thread pool.
 */
#include "Vellumbright/RenderViews/RenderQueueView.hpp"

#include <algorithm>
#include <exception>

#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <fmt/format.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/Uuid.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/RenderViews/RenderJobCard.hpp"
#include "Vellumbright/RenderViews/RenderVideoSheet.hpp"
#include "Vellumbright/Shared/Divider.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

using Tint = RenderJobCard::Tint;
namespace fs = std::filesystem;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The tint counts only when tinted is true; otherwise the label keeps the normal text colour. Thus
// textLabel("summaryCounts", 1.0) is not grey, although the default tint is secondary.
QLabel* textLabel(const char* name, double scale, Tint tint = Tint::secondary, bool tinted = false) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  if (tinted) setTint(label, tint);
  return label;
}

QLabel* headline(const QString& text, const char* name, double scale) {
  QLabel* label = textLabel(name, scale);
  label->setText(text);
  QFont bold = label->font();
  bold.setWeight(QFont::DemiBold);
  label->setFont(bold);
  return label;
}

// A segmented choice: exclusive checkable buttons named after their values, in a holder named `id`.
QWidget* segmented(const char* id, const std::vector<std::pair<QString, QString>>& items, QButtonGroup*& group) {
  auto* holder = new QWidget;
  holder->setObjectName(id);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The caller's pointer is filled here, but the holder owns the group, so both go together.
  group = new QButtonGroup(holder);
  group->setExclusive(true);
  for (const auto& [title, value] : items) {
    auto* button = new QPushButton(title);
    // The object name carries the value of the choice: click handlers read it back, and the sync
    // methods use it to find the button to check.
    button->setObjectName(value);
    button->setCheckable(true);
    button->setAutoDefault(false);
    group->addButton(button);
    row->addWidget(button);
  }
  return holder;
}

// The red line of a failed load or action, with its symbol; the text can be selected.
QWidget* errorLine(const char* name, QLabel*& text) {
  auto* line = new QWidget;
  line->setObjectName(name);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  auto* icon = new QLabel;
  icon->setPixmap(tintedSymbol("exclamationmark.triangle.fill", RenderJobCard::colour(Tint::red), 14));
  row->addWidget(icon, 0, Qt::AlignTop);
  // Handed back to the caller so syncError() can set the text. Its parent widget is the whole
  // line, which is how syncError() shows or hides icon and text together.
  text = textLabel("errorText", 1.0, Tint::red, true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  row->addWidget(text, 1);
  line->setVisible(false);
  return line;
}

QPixmap dot(const QColor& colour) {
  QPixmap picture(8, 8);
  // A new pixmap has undefined content, so the corners around the circle must be cleared first.
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(0, 0, 8, 8);
  return picture;
}

// Compares against the parent rather than the screen, so the answer also holds for widgets on the
// tab that is not showing, and an unchanged state causes no new layout.
void reveal(QWidget* widget, bool visible) {
  if (widget->isVisibleTo(widget->parentWidget()) != visible) widget->setVisible(visible);
}

// Turns a stored exception into text for the error line. The pointer must not be null, which
// callers check first. The final clause covers thrown values that are not standard exceptions.
std::string failureText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const NativeFailure& failure) {
    return failure.message;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "The render queue could not be read.";
  }
}

// Copies beside the destination and renames into place, so a failure leaves the old file whole.
std::optional<std::string> copyInto(const fs::path& source, const fs::path& target) {
  // Runs on a pool thread, so it touches no widget and reports failure as text instead of
  // throwing; an empty result means the copy succeeded. filesystem_error is caught before its base
  // class to get the plain system reason without both paths.
  try {
    platform::copyFileReplacing(source, target);
    return std::nullopt;
  } catch (const fs::filesystem_error& failure) {
    return fmt::format("\u201c{}\u201d couldn\u2019t be saved: {}.", target.filename().string(), failure.code().message());
  } catch (const std::exception& failure) {
    return fmt::format("\u201c{}\u201d couldn\u2019t be saved: {}", target.filename().string(), failure.what());
  }
}

}  // namespace

RenderQueueView::RenderQueueView(StudioModel& studio, std::function<void(const std::string&)> openWindow,
                                 platform::NowFunction now, Reads reads, QWidget* parent)
    : QWidget(parent),
      studio_(studio),
      openWindow_(std::move(openWindow)),
      now_(now ? std::move(now) : platform::NowFunction(&platform::Clock::now)),
      reads_(std::move(reads)) {
  setObjectName("renderQueueView");
  setMinimumSize(820, 600);
  RenderController& renders = studio_.renders();
  // Reads that the caller supplied are kept, and just the empty ones are pointed at the studio's
  // controller. They hold it by reference, so the studio has to outlive this window.
  if (!reads_.status) reads_.status = [&renders] { return renders.queueStatus(); };
  if (!reads_.history) {
    reads_.history = [&renders](bool all, std::string filter) { return renders.renderHistory(all, std::move(filter)); };
  }
  if (!reads_.queued) reads_.queued = [&renders] { return renders.queuedRenders(); };
  // Shared so that save() can hold its own reference across a wait, even if the window is closed
  // meanwhile.
  panels_ = std::make_shared<FilePanels>(
      studio_.session().environment().presentPanel,
      [reporter = studio_.session().environment().reportPanel](const std::string& control, const std::string& value) {
        if (reporter) reporter(control, value);
        VellumbrightAnalytics::record("respond_to_native_dialog", view, control, "native_dialog", value);
      });

  // The order matters: the empty state becomes page 0 and the tabs page 1, the numbers syncPage()
  // uses.
  pages_ = new QStackedLayout(this);
  buildEmptyState();
  buildTabs();

  // These three signals may arrive together or without a relevant change; observe() sorts out
  // which of them need a load. A server configuration change needs new names but no load.
  connect(&studio_, &StudioModel::changed, this, &RenderQueueView::observe);
  connect(&studio_, &StudioModel::queueRevisionChanged, this, &RenderQueueView::observe);
  connect(&studio_, &StudioModel::selectedChapterIDChanged, this, &RenderQueueView::observe);
  connect(&studio_.renderServers, &RenderServerModel::configurationChanged, this, &RenderQueueView::syncServerNames);
  // Draws the starting state with nothing loaded yet. The first load waits for showEvent().
  syncPage();
  syncTabs();
  syncError();
  syncSummary();
  syncHistoryControls();
  syncHistory();
}

RenderQueueView::~RenderQueueView() {
  // Loads still under way write nothing any more.
  ++loadNumber_;
}

void RenderQueueView::install(WindowRegistry& windows) {
  // Registers a factory, so the window is built when the registry asks for it. The callback holds
  // the registry weakly and does nothing once it is gone.
  windows.registerRoot(windowID, [](WindowRegistry& registry) -> QWidget* {
    QPointer<WindowRegistry> owner(&registry);
    return new RenderQueueView(registry.studio(), [owner](const std::string& id) {
      if (owner) owner->open(id);
    });
  });
}

// ---- Layout

void RenderQueueView::buildEmptyState() {
  auto* page = new QWidget;
  page->setObjectName("engineStopped");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(40, 48, 40, 20);
  column->setSpacing(8);
  auto* icon = new QLabel;
  icon->setObjectName("placeholderIcon");
  icon->setPixmap(symbolIcon("bolt.slash").pixmap(40, 40));
  icon->setAlignment(Qt::AlignHCenter);
  column->addWidget(icon);
  QLabel* title = headline("Engine not running", "placeholderTitle", 1.35);
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  QLabel* line = textLabel("placeholderDescription", 1.0, Tint::secondary, true);
  line->setText("Start the engine in the main window to see the render queue.");
  line->setAlignment(Qt::AlignHCenter);
  column->addWidget(line);
  column->addStretch(1);
  pages_->addWidget(page);
}

void RenderQueueView::buildTabs() {
  auto* page = new QWidget;
  page->setObjectName("queueTabs");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The picker fills tabs_ through its last argument. The count in the second title is a starting
  // text that syncTabs() replaces.
  QWidget* picker = segmented(tabsID, {{"Queue Status", "status"}, {"Queued Takes (0)", "queued"}}, tabs_);
  picker->setAccessibleName("View");
  queuedTabButton_ = picker->findChild<QPushButton*>("queued");
  column->addSpacing(14);
  column->addWidget(picker, 0, Qt::AlignHCenter);
  column->addSpacing(10);
  column->addWidget(horizontalDivider("queueDivider"));
  // buttonClicked reports clicks, not setChecked() calls, so syncTabs() can set the buttons
  // without coming back here. A click on the tab already chosen is neither applied nor recorded.
  connect(tabs_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* button) {
    const std::string value = button->objectName().toStdString();
    if (value == queueTab_) return;
    setQueueTab(value);
    VellumbrightAnalytics::changed("change_view", view, tabsID, "picker", value);
  });

  auto* stack = new QWidget;
  tabPages_ = new QStackedLayout(stack);

  auto* scroll = new QScrollArea;
  scroll->setObjectName("statusScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(buildStatusTab());
  // Added first, so the status tab is index 0 and the queued tab index 1, as syncTabs() expects.
  tabPages_->addWidget(scroll);

  auto* queuedPage = new QWidget;
  queuedPage->setObjectName("queuedTakesTab");
  auto* queuedColumn = new QVBoxLayout(queuedPage);
  queuedColumn->setContentsMargins(20, 20, 20, 20);
  queuedColumn->setSpacing(10);
  queuedColumn->addWidget(errorLine("queuedError", queuedError_));
  // The waiting takes and their move go here.
  queuedSlot_ = new QWidget;
  queuedSlot_->setObjectName("queuedTakesSlot");
  auto* slotColumn = new QVBoxLayout(queuedSlot_);
  slotColumn->setContentsMargins(0, 0, 0, 0);
  queuedColumn->addWidget(queuedSlot_);
  queuedColumn->addStretch(1);
  tabPages_->addWidget(queuedPage);
  column->addWidget(stack, 1);
  pages_->addWidget(page);
}

QWidget* RenderQueueView::buildStatusTab() {
  auto* tab = new QWidget;
  tab->setObjectName("statusTab");
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);
  column->addWidget(errorLine("statusError", statusError_));

  // The whole row stays hidden until a status has been loaded, so no zero counts appear that were
  // never read.
  statusRow_ = new QWidget;
  statusRow_->setObjectName("statusRow");
  auto* row = new QHBoxLayout(statusRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(16);
  auto* left = new QVBoxLayout;
  left->setSpacing(16);

  auto* summaryBox = new QFrame;
  summaryBox->setObjectName("summaryBox");
  summaryBox->setFrameShape(QFrame::StyledPanel);
  auto* summary = new QVBoxLayout(summaryBox);
  summary->setContentsMargins(12, 10, 12, 12);
  summary->setSpacing(6);
  summaryTitle_ = headline("", "summaryTitle", 1.05);
  summary->addWidget(summaryTitle_);
  summaryCounts_ = textLabel("summaryCounts", 1.0);
  summary->addWidget(summaryCounts_);
  summarySlots_ = textLabel("summarySlots", 0.95, Tint::secondary, true);
  summary->addWidget(summarySlots_);
  // Left empty here; syncSummary() adds and removes one row per server.
  serverLines_ = new QVBoxLayout;
  serverLines_->setSpacing(4);
  summary->addLayout(serverLines_);
  noServers_ = textLabel("noServersLine", 0.95, Tint::orange, true);
  noServers_->setText(
      "No render servers. Add one in Settings \u2192 Render Servers, or wait for a Vast server to become ready.");
  summary->addWidget(noServers_);
  haltedLine_ = new QWidget;
  haltedLine_->setObjectName("haltedLine");
  auto* haltedRow = new QHBoxLayout(haltedLine_);
  haltedRow->setContentsMargins(0, 0, 0, 0);
  haltedRow->setSpacing(6);
  auto* haltedIcon = new QLabel;
  haltedIcon->setPixmap(tintedSymbol("stop.circle.fill", RenderJobCard::colour(Tint::red), 14));
  haltedRow->addWidget(haltedIcon, 0, Qt::AlignTop);
  QLabel* haltedText = textLabel("haltedText", 1.0, Tint::red, true);
  haltedText->setText("Rendering is halted. No submissions, polling or retries until you resume.");
  haltedRow->addWidget(haltedText, 1);
  summary->addWidget(haltedLine_);
  unconfirmedLine_ = textLabel("unconfirmedLine", 0.85, Tint::orange, true);
  summary->addWidget(unconfirmedLine_);
  left->addWidget(summaryBox);

  // Filled by the active-jobs and speed views.
  bridgeSlot_ = new QWidget;
  bridgeSlot_->setObjectName("bridgeServersSlot");
  // Passing the widget to the layout's constructor installs the layout and gives the widget
  // ownership of it, so no pointer is kept. The same holds for the two slots below.
  new QVBoxLayout(bridgeSlot_);
  bridgeSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  bridgeSlot_->setVisible(false);
  left->addWidget(bridgeSlot_);
  speedSlot_ = new QWidget;
  speedSlot_->setObjectName("speedSlot");
  new QVBoxLayout(speedSlot_);
  speedSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  speedSlot_->setVisible(false);
  left->addWidget(speedSlot_);
  row->addLayout(left, 1);
  haltSlot_ = new QWidget;
  haltSlot_->setObjectName("haltSlot");
  // The fixed width reserves the column even while the slot is empty, so the summary beside it
  // keeps its width.
  haltSlot_->setFixedWidth(200);
  new QVBoxLayout(haltSlot_);
  haltSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  row->addWidget(haltSlot_, 0, Qt::AlignTop);
  column->addWidget(statusRow_);

  auto* note = new QFrame;
  note->setObjectName("renderNote");
  // The selector names this one frame, so the background and rounded corners do not spread to the
  // label and button inside it.
  note->setStyleSheet("QFrame#renderNote { background: palette(alternate-base); border-radius: 10px; }");
  auto* noteRow = new QHBoxLayout(note);
  noteRow->setContentsMargins(12, 12, 12, 12);
  QLabel* noteText = textLabel("renderNoteText", 0.95);
  noteText->setText(
      "comfy-bridge rendering \u00b7 20-second status checks \u00b7 long renders continue until the service reports "
      "an outcome.");
  noteRow->addWidget(noteText, 1);
  auto* servers = new QPushButton("Render Servers\u2026");
  servers->setObjectName("renderServersLink");
  servers->setFlat(true);
  servers->setCursor(Qt::PointingHandCursor);
  QPalette link = servers->palette();
  link.setColor(QPalette::ButtonText, link.color(QPalette::Link));
  servers->setPalette(link);
  noteRow->addWidget(servers);
  connect(servers, &QPushButton::clicked, this, [this] {
    if (openWindow_) openWindow_("settings");
  });
  column->addWidget(note);

  column->addWidget(buildHistorySection());
  column->addStretch(1);
  return tab;
}

QWidget* RenderQueueView::buildHistorySection() {
  auto* section = new QWidget;
  section->setObjectName("historySection");
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  header->addWidget(headline("Render History", "historyTitle", 1.3));
  header->addStretch(1);
  QWidget* chapters = segmented(chaptersID, {{"This Chapter", "thisChapter"}, {"All Chapters", "allChapters"}}, chapters_);
  chapters->setAccessibleName("Chapters");
  header->addWidget(chapters);
  connect(chapters_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* button) {
    const bool all = button->objectName() == "allChapters";
    if (all == allChapters_) return;
    setAllChapters(all);
    VellumbrightAnalytics::changed("change_chapters", view, chaptersID, "picker", all ? "true" : "false");
  });
  filterBox_ = new QComboBox;
  filterBox_->setObjectName(filterID);
  filterBox_->setAccessibleName("Filter render history");
  for (const auto& [title, value] : std::vector<std::pair<QString, QString>>{
           {"All renders", "all"}, {"Active", "active"}, {"Successful", "success"}, {"Errors", "errors"}}) {
    // The value travels as item data, separate from the title. syncHistoryControls() looks it up
    // again, so titles can change freely but values must match the filter strings.
    filterBox_->addItem(title, value);
  }
  header->addWidget(filterBox_);
  // activated comes from a choice by the user, not from setCurrentIndex(), so syncing the box does
  // not start a second round.
  connect(filterBox_, &QComboBox::activated, this, [this](int index) {
    const std::string value = filterBox_->itemData(index).toString().toStdString();
    if (value == filter_) return;
    setFilter(value);
    VellumbrightAnalytics::changed("change_filter_render_history", view, filterID, "picker", value);
  });
  deleteErrors_ = new QPushButton("Delete Errors");
  deleteErrors_->setObjectName(deleteErrorsID);
  deleteErrors_->setAutoDefault(false);
  header->addWidget(deleteErrors_);
  deleteAll_ = new QPushButton("Delete All History");
  deleteAll_->setObjectName(deleteAllID);
  deleteAll_->setAutoDefault(false);
  header->addWidget(deleteAll_);
  connect(deleteErrors_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("delete_errors", view, deleteErrorsID, "button");
    // The string is the scope that confirmDelete() words its question by and passes on with the
    // action.
    confirmDelete("errors");
  });
  connect(deleteAll_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("delete_all_history", view, deleteAllID, "button");
    confirmDelete("all");
  });
  column->addLayout(header);

  QLabel* caption = textLabel("historyCaption", 0.85, Tint::secondary, true);
  caption->setText("Deleting history hides finished rows; rendered files, playback and active jobs are kept.");
  column->addWidget(caption);

  emptyHistory_ = textLabel("emptyHistory", 1.0, Tint::secondary, true);
  emptyHistory_->setContentsMargins(0, 20, 0, 20);
  column->addWidget(emptyHistory_);

  cardColumn_ = new QVBoxLayout;
  cardColumn_->setSpacing(12);
  column->addLayout(cardColumn_);

  showMore_ = new QPushButton;
  showMore_->setObjectName(showMoreID);
  showMore_->setAutoDefault(false);
  column->addWidget(showMore_, 0, Qt::AlignLeft);
  connect(showMore_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("show_more_render_jobs", view, showMoreID, "button");
    // Raises the limit by one page; setLimit() then shows rows already in memory before any new
    // load returns.
    setLimit(limit_ + pageSize);
  });
  return section;
}

// ---- State

void RenderQueueView::setAllChapters(bool all) {
  // The equality test ends the round trip when control and state already agree. After a real
  // change the controls follow at once, while the old rows stay until the load started by
  // observe() brings new ones.
  if (all == allChapters_) return;
  allChapters_ = all;
  syncHistoryControls();
  syncHistory();
  emit changed();
  observe();
}

void RenderQueueView::setFilter(const std::string& filter) {
  if (filter == filter_) return;
  filter_ = filter;
  syncHistoryControls();
  emit changed();
  observe();
}

void RenderQueueView::setLimit(std::int64_t limit) {
  if (limit == limit_) return;
  limit_ = limit;
  // The history held in memory is not cut to the limit, so the extra cards can be drawn straight
  // away. The limit is also part of the load key, so observe() starts a load as well.
  syncHistory();
  emit changed();
  observe();
}

// The tab is not part of the load key: both tabs are filled by the same load, so switching needs
// no reading.
void RenderQueueView::setQueueTab(const std::string& tab) {
  if (tab == queueTab_) return;
  queueTab_ = tab;
  syncTabs();
  emit changed();
}

void RenderQueueView::setMoving(std::set<std::string> ids) {
  if (ids == moving_) return;
  moving_ = std::move(ids);
  emit changed();
}

void RenderQueueView::setError(std::optional<std::string> error) {
  if (error == error_) return;
  error_ = std::move(error);
  syncError();
  emit changed();
}

// Passing no value withdraws the question. One without an id gets a fresh one here, so callers
// such as a job card may leave it blank.
void RenderQueueView::setConfirm(std::optional<QueueConfirmation> confirmation) {
  if (confirmation && confirmation->id.empty()) confirmation->id = platform::Uuid::makeLower();
  confirm_ = std::move(confirmation);
  if (confirmation_) {
    // A new question replaces the one showing, which then answers nothing.
    QMessageBox* old = confirmation_;
    // The new question is already stored at this point. Unless the old box is forgotten and
    // disconnected before it closes, its finished signal would answer the new question with "no".
    confirmation_.clear();
    old->disconnect(this);
    old->close();
    old->deleteLater();
  }
  if (confirm_) showConfirmation();
  emit changed();
}

// Opens the video sheet for a job, or closes it when given no value. At most one sheet is tracked
// at a time.
void RenderQueueView::setPlaying(std::optional<NativeRenderJobRecord> job) {
  if (videoSheet_) {
    RenderVideoSheet* old = videoSheet_;
    videoSheet_.clear();
    // Without this, closing the old sheet would run the finished handler below and clear the state
    // meant for the new one. The old sheet frees itself through WA_DeleteOnClose.
    old->disconnect(this);
    old->close();
  }
  playing_ = std::move(job);
  if (playing_) {
    auto* sheet = new RenderVideoSheet(studio_, *playing_, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // Reached when the sheet is closed by the user, bringing the state back in line with the
    // screen.
    connect(sheet, &QDialog::finished, this, [this] {
      videoSheet_.clear();
      playing_.reset();
      emit changed();
    });
    videoSheet_ = sheet;
    sheet->open();
  }
  emit changed();
}

void RenderQueueView::setLinking(std::optional<NativeRenderJobRecord> job) {
  linking_ = std::move(job);
  emit changed();
}

std::vector<RenderJobCard*> RenderQueueView::cards() const { return cardOrder_; }

// ---- Loading

void RenderQueueView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  shown_ = true;
  syncPage();
  // Loads on every show, without comparing keys, so a window brought back starts from current
  // data.
  startLoad();
}

// The common end of studio signals and setters. Page and controls are always brought up to date,
// but reading waits until the window has been shown once. If the queue revision goes from 7 to 8
// the keys differ and a load starts; a second signal at revision 8 finds the same key and stops.
void RenderQueueView::observe() {
  syncPage();
  syncHistoryControls();
  if (!shown_) return;
  const LoadKey key{studio_.queueRevision(), allChapters_, filter_, limit_, studio_.selectedChapterID()};
  if (loadKey_ && *loadKey_ == key) return;
  startLoad();
}

void RenderQueueView::startLoad() {
  // The key is stored before the load begins, so a change that arrives while it runs is seen as
  // different and starts another.
  loadKey_ = LoadKey{studio_.queueRevision(), allChapters_, filter_, limit_, studio_.selectedChapterID()};
  reload();
}

// Reads status, history and queued takes one after another and writes each as it arrives. A
// failure at the second step therefore leaves the new status beside the old history, with the
// error line showing.
QCoro::Task<> RenderQueueView::reload() {
  if (!studio_.isConnected()) co_return;
  // Taking a number makes every earlier load stale. If load 4 is still waiting when load 5 starts,
  // load 4 finds 4 is not 5 at its next check and stops.
  const std::uint64_t number = ++loadNumber_;
  QPointer<RenderQueueView> self(this);
  // Copied because the members may change while the coroutine is suspended; this load keeps the
  // values it started with.
  const bool all = allChapters_;
  const std::string filter = filter_;
  // Must be asked after each wait and before any member is touched. The weak pointer is tested
  // first, since the number can be read only while the window exists.
  auto current = [&] { return self && number == self->loadNumber_; };
  std::exception_ptr failure;
  try {
    NativeQueueStatus status = co_await reads_.status();
    if (!current()) co_return;
    writeStatus(std::move(status));
    std::vector<NativeRenderJobRecord> history = co_await reads_.history(all, filter);
    if (!current()) co_return;
    writeHistory(std::move(history));
    std::vector<NativeRenderJobRecord> queued = co_await reads_.queued();
    if (!current()) co_return;
    writeQueued(std::move(queued));
    // An earlier error is cleared only after all three reads have succeeded.
    setError(std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  // A stale load drops its failure as well as its results, so it cannot put an old error over
  // newer data.
  if (failure && current()) setError(failureText(failure));
}

// Writes results that are already at hand in the same order as reload(), without any waiting.
void RenderQueueView::applyLoaded(NativeQueueStatus status, std::vector<NativeRenderJobRecord> history,
                                  std::vector<NativeRenderJobRecord> queued) {
  writeStatus(std::move(status));
  writeHistory(std::move(history));
  writeQueued(std::move(queued));
  setError(std::nullopt);
}

void RenderQueueView::writeStatus(NativeQueueStatus status) {
  // An equal status stops here, so polling that brings nothing new causes no redraw and no signal.
  if (status_ && *status_ == status) return;
  status_ = std::move(status);
  syncSummary();
  emit changed();
}

void RenderQueueView::writeHistory(std::vector<NativeRenderJobRecord> history) {
  // Not compared with the old list. Even equal records are drawn again, which lets each card judge
  // its next check time against the present.
  history_ = std::move(history);
  syncHistory();
  emit changed();
}

void RenderQueueView::writeQueued(std::vector<NativeRenderJobRecord> queued) {
  queued_ = std::move(queued);
  // Drops marks for takes that have left the queue. With "a" and "b" marked and "b" and "c" still
  // queued, only "b" stays marked.
  if (!moving_.empty()) {
    std::set<std::string> kept;
    for (const auto& job : queued_) {
      if (moving_.contains(job.id)) kept.insert(job.id);
    }
    moving_ = std::move(kept);
  }
  syncTabs();
  emit changed();
}

// ---- Actions

void RenderQueueView::run(RenderController::QueueAction action) {
  // Set before the coroutine is called, because it starts running at once and could reset the flag
  // before this method returns.
  busy_ = true;
  haltSlot_->setEnabled(false);
  emit changed();
  runAction(std::move(action));
}

// Waits for the controller and then releases the busy state on success and failure alike. A
// success does not clear an error already showing.
QCoro::Task<> RenderQueueView::runAction(RenderController::QueueAction action) {
  QPointer<RenderQueueView> self(this);
  std::exception_ptr failure;
  try {
    co_await studio_.renders().queueAction(std::move(action));
  } catch (...) {
    failure = std::current_exception();
  }
  // The window may have been closed during the wait; from here on members are used again.
  if (!self) co_return;
  if (failure) setError(failureText(failure));
  busy_ = false;
  haltSlot_->setEnabled(true);
  emit changed();
}

void RenderQueueView::confirmDelete(const std::string& scope) {
  // The chapter is read once and captured, so the deletion applies to the chapter the question was
  // asked about, even if another is selected before the answer. With no chapter selected, no
  // question appears.
  const std::optional<std::string> chapter = studio_.selectedChapterID();
  if (!chapter) return;
  QueueConfirmation question;
  question.id = platform::Uuid::makeLower();
  question.title = scope == "errors" ? "Delete error history for this chapter?"
                                     : "Delete all render history for this chapter?";
  question.detail = "Rows are hidden from history. Rendered files, playback, take versions and active jobs are kept.";
  question.button = "Delete";
  question.destructive = true;
  QPointer<RenderQueueView> self(this);
  question.action = [self, chapterID = *chapter, scope] {
    if (!self) return;
    RenderController::QueueAction work;
    work.kind = RenderController::QueueAction::Kind::deleteHistory;
    work.chapterID = chapterID;
    work.scope = scope;
    self->run(std::move(work));
  };
  setConfirm(std::move(question));
}

// Expects confirm_ to be set, which setConfirm() checks before calling.
void RenderQueueView::showConfirmation() {
  auto* box = new QMessageBox(this);
  box->setObjectName("queueConfirmation");
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  // Titles and details are shown letter by letter, so characters that look like markup stay
  // visible.
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(qs(confirm_->title));
  box->setText(qs(confirm_->title));
  box->setInformativeText(qs(confirm_->detail));
  QPushButton* confirmButton =
      box->addButton(qs(confirm_->button), confirm_->destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
  confirmButton->setObjectName(confirm_->destructive ? confirmDestructiveID : confirmDefaultID);
  QPushButton* cancelButton = box->addButton(QMessageBox::Cancel);
  cancelButton->setObjectName(confirmCancelID);
  // Return and Escape both lead to Cancel, so confirming takes a deliberate choice of the other
  // button.
  box->setDefaultButton(cancelButton);
  box->setEscapeButton(cancelButton);
  connect(box, &QMessageBox::buttonClicked, this,
          [this, confirmButton](QAbstractButton* clicked) { answerConfirmation(clicked == confirmButton); });
  // After a button click answerConfirmation() has already cleared confirmation_, so the comparison
  // fails and the question is not answered twice. It is also false for a box that has been
  // replaced.
  connect(box, &QMessageBox::finished, this, [this, box] {
    // Closed without a button: nothing runs.
    if (confirmation_ == box) answerConfirmation(false);
  });
  confirmation_ = box;
  // open() returns at once, unlike exec(); the answer arrives later through the two connections
  // above.
  box->open();
}

void RenderQueueView::answerConfirmation(bool confirmed) {
  if (!confirm_) return;
  // The question is taken out and the state cleared before the action runs, so an action may ask a
  // new question without having it wiped here.
  QueueConfirmation answered = std::move(*confirm_);
  confirm_.reset();
  if (confirmation_) {
    // Deleted later, not now, because this method runs inside one of the box's own signals.
    confirmation_->deleteLater();
    confirmation_.clear();
  }
  if (confirmed) {
    const bool destructive = answered.destructive;
    VellumbrightAnalytics::record("confirm_render_queue", view, destructive ? confirmDestructiveID : confirmDefaultID,
                                  destructive ? "destructive" : "default");
    if (answered.action) answered.action();
  } else {
    VellumbrightAnalytics::record("cancel_confirmation", view, confirmCancelID, "cancel");
  }
  emit changed();
}

// Asks for a destination, copies in the background and reports a failure on the error line. The
// arguments are taken by value because the coroutine outlives the click that started it. No source
// file, or no chosen path, ends it quietly.
QCoro::Task<> RenderQueueView::save(std::optional<fs::path> source, std::string name) {
  if (!source) co_return;
  QPointer<RenderQueueView> self(this);
  std::shared_ptr<FilePanels> panels = panels_;
  FilePanel panel;
  panel.kind = FilePanel::Kind::save;
  panel.suggestedName = name;
  panel.controlID = savePanelID;
  const std::optional<fs::path> chosen = co_await panels->ask(panel);
  if (!self || !chosen) co_return;
  // A large video must not hold up the window.
  QThreadPool* pool = studio_.pools().longJobs ? studio_.pools().longJobs : QThreadPool::globalInstance();
  QFuture<std::optional<std::string>> copying =
      QtConcurrent::run(pool, [from = *source, to = *chosen] { return copyInto(from, to); });
  const std::optional<std::string> failure = co_await copying;
  if (!self) co_return;
  if (failure) setError(*failure);
}

// ---- Labels

std::string RenderQueueView::targetName(const std::string& target) const {
  // The prefix "group:" is six characters long, so "group:night" gives "night" after the label.
  if (target.rfind("group:", 0) == 0) return "Group \u00b7 " + target.substr(6);
  if (target == "server:higgsfield") return "Higgsfield \u00b7 cloud API";
  if (target == "server:heygen") return "HeyGen \u00b7 cloud API";
  if (target == "server:fal") return "fal \u00b7 cloud API";
  if (target == "server:dezezeriv") return "DezeZeriv \u00b7 cloud API";
  for (const auto& server : studio_.renderServers.configuration().servers) {
    if ("server:" + server.id == target) return "Server \u00b7 " + server.name;
  }
  // An empty target matches none of the tests above and means the default; any other text left
  // over names something that is not in the configuration.
  return target.empty() ? "Default target" : "Unavailable target";
}

// No id means that no server has been assigned yet. An id that the configuration does not list
// gets its own text, so an old job can still be drawn after its server is removed.
std::string RenderQueueView::serverName(const std::optional<std::string>& id) const {
  if (!id) return "Waiting for a server";
  for (const auto& server : studio_.renderServers.configuration().renderServers()) {
    if (server.id == *id) return server.name;
  }
  return "Server unavailable";
}

std::string RenderQueueView::summaryTitle(const NativeQueueStatus& status) {
  // Only exactly one is singular: "1 Running Task", but "0 Running Tasks".
  return fmt::format("{} Running Task{}", status.running, status.running == 1 ? "" : "s");
}

// ---- Drawing the state

void RenderQueueView::syncPage() {
  const int page = studio_.isConnected() ? 1 : 0;
  if (pages_->currentIndex() != page) pages_->setCurrentIndex(page);
}

// Both tabs carry the same error, so it stays in view when the tab is switched. The parent widget
// is the line that errorLine() built around the text.
void RenderQueueView::syncError() {
  const QString text = error_ ? qs(*error_) : QString();
  statusError_->setText(text);
  queuedError_->setText(text);
  reveal(statusError_->parentWidget(), error_.has_value());
  reveal(queuedError_->parentWidget(), error_.has_value());
}

void RenderQueueView::syncTabs() {
  queuedTabButton_->setText(QString("Queued Takes (%1)").arg(queued_.size()));
  for (auto* button : tabs_->buttons()) {
    const bool chosen = button->objectName().toStdString() == queueTab_;
    // Qt refuses to uncheck the checked button of an exclusive group, so the order of the loop
    // does not matter: checking the chosen one unchecks the other.
    if (button->isChecked() != chosen) button->setChecked(chosen);
  }
  // Any value other than "queued" leads to the status page.
  const int index = queueTab_ == "queued" ? 1 : 0;
  if (tabPages_->currentIndex() != index) tabPages_->setCurrentIndex(index);
}

void RenderQueueView::syncSummary() {
  reveal(statusRow_, status_.has_value());
  if (!status_) return;
  const NativeQueueStatus& s = *status_;
  summaryTitle_->setText(qs(summaryTitle(s)));
  summaryCounts_->setText(qs(fmt::format("{} running \u00b7 {} queued \u00b7 {} reconnecting \u00b7 {} communicating "
                                         "\u00b7 All chapters",
                                         s.running, s.queued, s.reconnecting, s.communicating)));
  summarySlots_->setText(qs(fmt::format("{} video slots occupied \u00b7 {} waiting locally ({} in shared group queues). "
                                        "Uncertain submissions retain their server\u2019s slot until resolved.",
                                        s.inFlight, s.waiting, s.sharedWaiting)));
  // Rows are matched to servers by position and reused. With three rows and two servers the last
  // row is deleted, which also takes it out of the layout; the loop below adds rows when there are
  // too few.
  while (serverLineWidgets_.size() > s.servers.size()) {
    delete serverLineWidgets_.back();
    serverLineWidgets_.pop_back();
  }
  while (serverLineWidgets_.size() < s.servers.size()) {
    auto* lineWidget = new QWidget;
    lineWidget->setObjectName("serverLine");
    auto* row = new QHBoxLayout(lineWidget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* mark = new QLabel;
    mark->setObjectName("serverDot");
    mark->setFixedSize(8, 8);
    row->addWidget(mark, 0, Qt::AlignVCenter);
    row->addWidget(textLabel("serverText", 0.95), 1);
    serverLines_->addWidget(lineWidget);
    serverLineWidgets_.push_back(lineWidget);
  }
  for (std::size_t i = 0; i < s.servers.size(); ++i) {
    const NativeQueueServerSlots& server = s.servers[i];
    auto* mark = serverLineWidgets_[i]->findChild<QLabel*>("serverDot");
    auto* text = serverLineWidgets_[i]->findChild<QLabel*>("serverText");
    text->setText(qs(fmt::format("{}: {}/{} occupied \u00b7 {} waiting{}", server.name, server.inFlight, server.limit,
                                 server.waiting, server.enabled ? "" : " \u00b7 disabled")));
    // Fullness is tested before the enabled flag: 2 of 2 is orange even on a disabled server, and
    // so is 0 of 0. Green needs a free slot on an enabled server.
    const Tint tint = server.inFlight >= server.limit ? Tint::orange : server.enabled ? Tint::green : Tint::secondary;
    // The property remembers the dot's last colour, so the pixmap is drawn again only when the
    // tint changes.
    if (mark->property("tint").toString() != QLatin1String(RenderJobCard::tintName(tint))) {
      mark->setProperty("tint", QString::fromLatin1(RenderJobCard::tintName(tint)));
      mark->setPixmap(dot(RenderJobCard::colour(tint)));
    }
  }
  reveal(noServers_, s.servers.empty());
  reveal(haltedLine_, s.halted);
  unconfirmedLine_->setText(qs(fmt::format(
      "{} remote cancellation(s) are unconfirmed; those remote jobs may still run.", s.unconfirmed)));
  reveal(unconfirmedLine_, s.unconfirmed >= 1);
}

void RenderQueueView::syncHistoryControls() {
  for (auto* button : chapters_->buttons()) {
    const bool chosen = (button->objectName() == "allChapters") == allChapters_;
    if (button->isChecked() != chosen) button->setChecked(chosen);
  }
  // A filter value missing from the box gives -1, which leaves the box with no selection.
  const int index = filterBox_->findData(qs(filter_));
  if (filterBox_->currentIndex() != index) filterBox_->setCurrentIndex(index);
  // Deleting works on one chapter, so both buttons are off while all chapters are shown or none is
  // selected. This agrees with the check in confirmDelete().
  const bool canDelete = !allChapters_ && studio_.selectedChapterID().has_value();
  deleteErrors_->setEnabled(canDelete);
  deleteAll_->setEnabled(canDelete);
  if (history_.empty()) {
    // An empty list has two explanations: no chapter is selected to list from, or the filter
    // matched nothing.
    emptyHistory_->setText(!studio_.selectedChapterID() && !allChapters_
                               ? QString("Select a chapter, or show all chapters.")
                               : QString("No renders match this history filter."));
  }
}

// Matches the cards to the first rows of the history by job id. Existing cards get the new record
// and keep their open prompt, new ids get new cards, and cards no longer shown are deleted.
void RenderQueueView::syncHistory() {
  // The limit is raised to at least 0 before the conversion, since a negative number would turn
  // into a huge unsigned one. A limit above the row count shows all rows.
  const std::size_t shown = std::min<std::size_t>(history_.size(), static_cast<std::size_t>(std::max<std::int64_t>(limit_, 0)));
  std::vector<RenderJobCard*> order;
  order.reserve(shown);
  std::map<std::string, RenderJobCard*> kept;
  for (std::size_t i = 0; i < shown; ++i) {
    const NativeRenderJobRecord& job = history_[i];
    RenderJobCard* card = nullptr;
    const auto found = cardsByID_.find(job.id);
    if (found != cardsByID_.end() && !kept.contains(job.id)) {
      card = found->second;
      card->setJob(job);
    } else if (!kept.contains(job.id)) {
      card = new RenderJobCard(*this, job);
    } else {
      continue;  // a second row for one job id keeps the first
    }
    kept[job.id] = card;
    order.push_back(card);
  }
  // Runs after the new cards are made, so a new card cannot take the address of a deleted one and
  // make the order comparison below miss the change. Deleted cards leave the layout by themselves.
  for (auto& [id, card] : cardsByID_) {
    if (!kept.contains(id)) delete card;
  }
  // Compares pointers, so a refresh with the same jobs in the same order leaves the layout alone.
  // A new card always makes a difference, and adding it here gives it its place and parent.
  if (order != cardOrder_) {
    for (auto* card : order) cardColumn_->removeWidget(card);
    for (auto* card : order) cardColumn_->addWidget(card);
  }
  cardsByID_ = std::move(kept);
  cardOrder_ = std::move(order);

  reveal(emptyHistory_, history_.empty());
  syncHistoryControls();
  // With 53 rows and a limit of 50 the button reads "Show More (3 more)"; at 53 or above it is
  // hidden.
  const auto total = static_cast<std::int64_t>(history_.size());
  if (limit_ < total) showMore_->setText(QString("Show More (%1 more)").arg(total - limit_));
  reveal(showMore_, limit_ < total);
}

// Renaming a server changes no job record, so refreshing the names on the existing cards is
// enough.
void RenderQueueView::syncServerNames() {
  for (auto* card : cardOrder_) card->refreshServer();
}

}  // namespace vb
