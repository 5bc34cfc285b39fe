/*
 * Builds the main window's central column and keeps it in step with the studio model. The
 * constructor creates the fixed widgets once, and reload() then writes the selected chapter,
 * error, jobs, activity and session status into them, switching between the welcome page and the
 * workspace page. Changing the workspace or the activity setting stores the new value and runs
 * reload() again, so the visible state is worked out in one place. Two things move at run time:
 * the take grid, which is created and dropped as chapter and filter change, and the script button,
 * which is lent by the banner to the empty state.
 */
#include "Vellumbright/MainWindow/ContentColumn.hpp"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/RenderViews/FilteredTakeGrid.hpp"
#include "Vellumbright/RenderViews/TakeFilterBar.hpp"
#include "Vellumbright/ScriptViews/ScriptGenerationBanner.hpp"
#include "Vellumbright/ScriptViews/ScriptGenerationButton.hpp"
#include "Vellumbright/Shared/LinkText.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioView/SampleProjectsWelcome.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioView/VirtualTakeGrid.hpp"
#include "Vellumbright/TakeCard/TakeCard.hpp"

namespace vb {
namespace {

// QString::fromStdString reads the bytes as UTF-8, so model text has to arrive in that encoding.
QString q(const std::string& text) { return QString::fromStdString(text); }

// Button titles are shown as written: an ampersand is not a mnemonic marker here.
QString literal(const QString& title) {
  // QString::replace edits in place, hence the copy of the const argument. "Characters & Objects"
  // becomes "Characters && Objects", which Qt draws with a single ampersand.
  QString text = title;
  return text.replace("&", "&&");
}

// Every label that can show library text shows it as plain text.
QLabel* plainLabel(const QString& text = {}) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// The line has no parent yet; the layout it is added to gives it one, and with that an owner.
QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// Gives an enabled label the dimmed colour of disabled text. setColor without a colour group sets
// the colour for all groups, so the label looks the same in an active or inactive window. The
// colour is read once, when this is called.
void secondary(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::Disabled, QPalette::WindowText));
  widget->setPalette(palette);
}

// For a symbol that stays the same for the label's whole life. Icons that depend on state are
// plain QLabels whose pixmap is set during reload() instead.
QLabel* iconLabel(const QString& symbol, int size) {
  auto* label = new QLabel;
  label->setPixmap(symbolIcon(symbol).pixmap(size, size));
  return label;
}

// Follows the chapter's status in the empty state while no script job is running.
const char* const generateSentence =
    "Generate Script transcribes the recording, splits it into takes with their audio, finds characters and "
    "objects, then refines each take's direction and character links.";

}  // namespace

// The order matters at the end: reload() uses the widgets made by the build functions without null
// checks, so it has to come last. The pages are created without a parent and get one when a layout
// or stack takes them. `studio` is kept by reference and must outlive the column.
ContentColumn::ContentColumn(StudioModel& studio, std::function<std::string()> database, QWidget* parent)
    : QWidget(parent), studio_(studio), database_(std::move(database)) {
  setMinimumWidth(400);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(buildHeader());
  layout->addWidget(divider());
  area_ = new QStackedWidget;
  welcome_ = buildWelcome();
  workspacePage_ = buildWorkspace();
  area_->addWidget(welcome_);
  area_->addWidget(workspacePage_);
  // Only this row has a stretch factor, so the pages take the spare height while the header, error
  // banner, activity panel and footer keep to what they need.
  layout->addWidget(area_, 1);
  layout->addWidget(buildErrorBanner());
  activityDivider_ = divider();
  layout->addWidget(activityDivider_);
  layout->addWidget(buildActivity());
  layout->addWidget(buildFooter());
  reload();
}

// Leaves the title and subtitle empty; reload() fills them with the chapter's texts, or with fixed
// ones when no chapter is selected.
QWidget* ContentColumn::buildHeader() {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(20, 20, 20, 20);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  headerTitle_ = plainLabel();
  headerTitle_->setObjectName("headerTitle");
  QFont title = headerTitle_->font();
  // Scaled from the label's own font rather than set to a fixed size, so it follows the desktop's
  // setting: 10 points becomes 15.
  title.setPointSizeF(title.pointSizeF() * 1.5);
  title.setWeight(QFont::DemiBold);
  headerTitle_->setFont(title);
  headerSubtitle_ = plainLabel();
  headerSubtitle_->setObjectName("headerSubtitle");
  secondary(headerSubtitle_);
  texts->addWidget(headerTitle_);
  texts->addWidget(headerSubtitle_);
  row->addLayout(texts, 1);
  auto* badge = new QLabel("Native engine");
  badge->setObjectName("engineBadge");
  QFont caption = badge->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  badge->setFont(caption);
  badge->setStyleSheet("QLabel { padding: 7px; border-radius: 12px; background: rgba(128,128,128,0.15); }");
  row->addWidget(badge, 0, Qt::AlignVCenter);
  return header;
}

// One page serves both the connected and the unconnected engine. All the buttons are made here,
// and reloadWelcome() picks the texts and decides which of them show.
QWidget* ContentColumn::buildWelcome() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(40, 32, 40, 32);
  column->addStretch(1);
  // The sample projects lead the welcome; the window's own rows follow 16 points below.
  column->addWidget(new SampleProjectsWelcome([this] { studio_.setPresentingSamples(true); }), 0, Qt::AlignHCenter);
  column->addSpacing(16);
  welcomeIcon_ = new QLabel;
  welcomeIcon_->setAlignment(Qt::AlignCenter);
  column->addWidget(welcomeIcon_);
  welcomeTitle_ = plainLabel();
  welcomeTitle_->setObjectName("welcomeTitle");
  welcomeTitle_->setAlignment(Qt::AlignCenter);
  QFont title = welcomeTitle_->font();
  title.setPointSizeF(title.pointSizeF() * 1.4);
  title.setWeight(QFont::DemiBold);
  welcomeTitle_->setFont(title);
  column->addWidget(welcomeTitle_);
  welcomeDescription_ = plainLabel();
  welcomeDescription_->setObjectName("welcomeDescription");
  welcomeDescription_->setAlignment(Qt::AlignCenter);
  secondary(welcomeDescription_);
  column->addWidget(welcomeDescription_);
  column->addSpacing(16);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  welcomeImport_ = new QPushButton("Import Chapter…");
  welcomeImport_->setObjectName("c_98a88adabfef12ad");
  welcomeImport_->setDefault(true);
  row->addWidget(welcomeImport_);
  welcomeLibrary_ = new QPushButton(literal("Local Library & Previous Mac Import…"));
  welcomeLibrary_->setObjectName("c_be614a5c9bd21b78");
  welcomeLibrary_->setEnabled(false);  // until the local-library window gives it its action
  row->addWidget(welcomeLibrary_);
  welcomeStart_ = new QPushButton("Start Engine");
  welcomeStart_->setObjectName("c_33952cbe7f19f132");
  // This and Import Chapter can both be marked as default because they never show together: one
  // needs a connected engine, the other an unconnected one.
  welcomeStart_->setDefault(true);
  row->addWidget(welcomeStart_);
  auto* settings = new QPushButton("Settings…");
  settings->setFlat(true);
  settings->setObjectName("settingsLink");
  settings->setEnabled(false);  // until the Settings window gives it its action
  row->addWidget(settings);
  row->addStretch(1);
  column->addLayout(row);
  column->addStretch(2);

  // The database is asked for at the click, not when the column is built, so the session starts
  // with the value that holds at that moment.
  connect(welcomeStart_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("start_engine", "studio_view", "c_33952cbe7f19f132", "button");
    studio_.session().start(database_());
  });
  connect(welcomeImport_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_import_chapter_dialog", "studio_view", "c_98a88adabfef12ad", "button");
    studio_.library().importChapter();
  });
  return page;
}

// Builds the segment picker above a stack of four screens. The picker only chooses a workspace;
// which screen that means also depends on the chapter, since "Takes" leads to either the take list
// or the empty state. reloadWorkspace() makes that choice.
QWidget* ContentColumn::buildWorkspace() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  picker_ = new QWidget;
  picker_->setObjectName("c_aff3bfeb9a63d640");
  picker_->setAccessibleName("Workspace");
  auto* segments = new QHBoxLayout(picker_);
  segments->setContentsMargins(12, 12, 12, 12);
  segments->setSpacing(0);
  pickerGroup_ = new QButtonGroup(picker_);
  pickerGroup_->setExclusive(true);
  // Each pair is the title shown and the value kept in workspace_, so "Characters & Objects"
  // selects "Assets". The values must match the strings tested in reloadWorkspace(), where an
  // unknown one is handled like "Takes".
  const std::vector<std::pair<const char*, const char*>> items{
      {"Takes", "Takes"}, {"Characters & Objects", "Assets"}, {"Storyboards", "Storyboards"}};
  segments->addStretch(1);
  int index = 0;
  for (const auto& [label, value] : items) {
    auto* segment = new QPushButton(literal(label));
    segment->setCheckable(true);
    segment->setObjectName(QString("workspace_") + value);
    segment->setProperty("workspace", value);
    pickerGroup_->addButton(segment, index++);
    segments->addWidget(segment);
  }
  segments->addStretch(1);
  // idClicked comes from a user's click and not from setChecked(), so the checks set by
  // reloadWorkspace() neither come back here nor get recorded as a change.
  connect(pickerGroup_, &QButtonGroup::idClicked, this, [this](int id) {
    const std::string value = pickerGroup_->button(id)->property("workspace").toString().toStdString();
    setWorkspace(value);
    VellumbrightAnalytics::changed("change_workspace", "studio_view", "c_aff3bfeb9a63d640", "picker", value);
  });
  column->addWidget(picker_);

  screens_ = new QStackedWidget;
  emptyState_ = buildEmptyState();
  takeList_ = buildTakeList();
  // The cast and storyboard workspaces are not in this build: their screens stay empty.
  assetsScreen_ = new QWidget;
  assetsScreen_->setObjectName("assetsScreen");
  storyboardsScreen_ = new QWidget;
  storyboardsScreen_->setObjectName("storyboardsScreen");
  screens_->addWidget(emptyState_);
  screens_->addWidget(takeList_);
  screens_->addWidget(assetsScreen_);
  screens_->addWidget(storyboardsScreen_);
  column->addWidget(screens_, 1);
  return page;
}

// Shown for a chapter without takes, both before a script job and during one. The progress bar and
// the note belong to the running job, and reloadWorkspace() hides them otherwise.
QWidget* ContentColumn::buildEmptyState() {
  auto* page = new QWidget;
  page->setObjectName("emptyState");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(40, 32, 40, 0);
  column->setSpacing(10);
  emptyIcon_ = new QLabel;
  emptyIcon_->setAlignment(Qt::AlignCenter);
  column->addWidget(emptyIcon_);
  emptyTitle_ = plainLabel();
  emptyTitle_->setObjectName("emptyTitle");
  emptyTitle_->setAlignment(Qt::AlignCenter);
  QFont title = emptyTitle_->font();
  title.setPointSizeF(title.pointSizeF() * 1.4);
  title.setWeight(QFont::DemiBold);
  emptyTitle_->setFont(title);
  column->addWidget(emptyTitle_);
  emptyProgress_ = new QProgressBar;
  // An equal minimum and maximum makes Qt draw a busy indicator instead of a percentage.
  emptyProgress_->setRange(0, 0);
  emptyProgress_->setMaximumWidth(160);
  column->addWidget(emptyProgress_, 0, Qt::AlignHCenter);
  emptyDescription_ = plainLabel();
  emptyDescription_->setObjectName("emptyDescription");
  emptyDescription_->setAlignment(Qt::AlignCenter);
  secondary(emptyDescription_);
  column->addWidget(emptyDescription_);
  emptyNote_ = plainLabel(
      "Takes, characters and objects appear when the first pass is saved. Detailed directions and character links "
      "follow.");
  emptyNote_->setAlignment(Qt::AlignCenter);
  secondary(emptyNote_);
  column->addWidget(emptyNote_);
  // The empty state's one action, for the chapter reload() gives it.
  emptyActions_ = new QVBoxLayout;
  emptyActions_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(emptyActions_);
  column->addStretch(1);
  return page;
}

// The banner is created once with an empty Chapter, and placeBanner() or placeScriptButton() gives
// it the real one before it or its button is put on show. The grid's place starts empty, and
// placeTakeGrid() fills it.
QWidget* ContentColumn::buildTakeList() {
  auto* page = new QWidget;
  page->setObjectName("takeList");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Top to bottom: the script generation banner and its divider while wanted, the take
  // toolbar, a divider, then the grid.
  banner_ = new ScriptGenerationBanner(studio_, Chapter());
  column->addWidget(banner_);
  bannerDivider_ = divider();
  column->addWidget(bannerDivider_);
  column->addWidget(new TakeFilterBar(studio_));
  column->addWidget(divider());
  takeGridPlace_ = new QWidget;
  takeGridPlace_->setObjectName("takeGridPlace");
  auto* grid = new QVBoxLayout(takeGridPlace_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  column->addWidget(takeGridPlace_, 1);
  return page;
}

QWidget* ContentColumn::buildErrorBanner() {
  errorBanner_ = new QWidget;
  errorBanner_->setObjectName("errorBanner");
  errorBanner_->setAutoFillBackground(true);
  // The id selector keeps the tint on the banner itself; a bare background rule would be inherited
  // by the labels and buttons inside it.
  errorBanner_->setStyleSheet("#errorBanner { background: rgba(255,149,0,0.08); }");
  auto* row = new QHBoxLayout(errorBanner_);
  row->setContentsMargins(12, 10, 12, 10);
  row->addWidget(iconLabel("exclamationmark.triangle", 16), 0, Qt::AlignTop);
  errorText_ = plainLabel();
  errorText_->setObjectName("errorText");
  errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(errorText_, 1, Qt::AlignTop);
  errorLibrary_ = new QPushButton(literal("Local Library & Previous Mac Import…"));
  errorLibrary_->setObjectName("c_be614a5c9bd21b78");
  errorLibrary_->setEnabled(false);
  row->addWidget(errorLibrary_, 0, Qt::AlignTop);
  auto* settings = new QPushButton("Settings…");
  settings->setObjectName("settingsLink");
  settings->setFlat(true);
  settings->setEnabled(false);
  row->addWidget(settings, 0, Qt::AlignTop);
  auto* dismiss = new QPushButton("Dismiss");
  dismiss->setObjectName("c_420c33c9a671ad43");
  row->addWidget(dismiss, 0, Qt::AlignTop);
  // Clears the error in the model instead of hiding the banner. reload() sets the banner's
  // visibility from the model, so a banner that was merely hidden would come back with the next
  // one.
  connect(dismiss, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("dismiss", "studio_view", "c_420c33c9a671ad43", "button");
    studio_.setError(std::nullopt);
  });
  return errorBanner_;
}

// The rows form a fixed pool: three for render jobs and five for activity lines. reload() fills
// and hides them but never adds any, so the panel's height stays bounded however long the lists
// grow.
QWidget* ContentColumn::buildActivity() {
  activity_ = new QWidget;
  activity_->setObjectName("activityPanel");
  activity_->setBackgroundRole(QPalette::AlternateBase);
  activity_->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(activity_);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(7);
  auto* header = new QHBoxLayout;
  auto* title = new QLabel("Activity");
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  header->addWidget(title);
  activityProgress_ = new QProgressBar;
  activityProgress_->setRange(0, 0);
  activityProgress_->setMaximumSize(60, 10);
  activityProgress_->setTextVisible(false);
  header->addWidget(activityProgress_);
  header->addStretch(1);
  column->addLayout(header);
  QFont caption = font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  for (int i = 0; i < 3; ++i) {
    auto* row = plainLabel();
    row->setObjectName(QString("renderJob%1").arg(i));
    row->setFont(caption);
    jobRows_.push_back(row);
    column->addWidget(row);
  }
  QFont mono("monospace");
  // The hint lets Qt fall back to another fixed-width font if no family matches the name.
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSizeF(caption.pointSizeF());
  // This count belongs with the 5 used in reload() to find the first line. With three rows and
  // eight entries, the rows would show entries 3 to 5 and miss the newest two.
  for (int i = 0; i < 5; ++i) {
    auto* row = plainLabel();
    row->setObjectName(QString("activity%1").arg(i));
    row->setFont(mono);
    row->setTextInteractionFlags(Qt::TextSelectableByMouse);
    activityRows_.push_back(row);
    column->addWidget(row);
  }
  return activity_;
}

QWidget* ContentColumn::buildFooter() {
  auto* footer = new QWidget;
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(10, 10, 10, 10);
  QFont caption = font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  footerIcon_ = new QLabel;
  row->addWidget(footerIcon_);
  footerStatus_ = plainLabel();
  footerStatus_->setObjectName("statusText");
  // plainLabel() turns wrapping on; it is turned off here so that a long status does not wrap and
  // make the footer taller.
  footerStatus_->setWordWrap(false);
  footerStatus_->setFont(caption);
  secondary(footerStatus_);
  row->addWidget(footerStatus_, 1);
  auto* media = new QLabel("Media stored on this computer");
  media->setFont(caption);
  secondary(media);
  row->addWidget(media);
  return footer;
}

// An unchanged value returns early and costs no reload. Analytics are recorded by the picker's
// handler, so a call from other code switches the workspace without being counted as a user's
// choice.
void ContentColumn::setWorkspace(const std::string& workspace) {
  if (workspace_ == workspace) return;
  workspace_ = workspace;
  reload();
}

void ContentColumn::setShowActivity(bool show) {
  if (showActivity_ == show) return;
  showActivity_ = show;
  reload();
}

// Can be called at any time after construction, since it derives everything from the model and the
// two stored settings. Without a chapter it also takes down what belongs to one: the grid is
// dropped, the script button goes back to the banner, and the banner is hidden.
void ContentColumn::reload() {
  const auto chapter = studio_.selectedChapter();
  headerTitle_->setText(chapter ? q(chapter->chapter) : QString("Your production library"));
  headerSubtitle_->setText(chapter ? q(chapter->title) : QString("Vellumbright for Linux"));
  if (chapter) {
    area_->setCurrentWidget(workspacePage_);
    // Recorded once per passage from the welcome page to the workspace. Going from one chapter
    // straight to another leaves workspaceShown_ true and records nothing here.
    if (!workspaceShown_) VellumbrightAnalytics::workspace(workspace_, "workspace");
    workspaceShown_ = true;
    reloadWorkspace();
    // Runs whichever workspace is chosen, so the grid already stands in the take list when the
    // user switches back to it.
    placeTakeGrid(chapter);
  } else {
    placeTakeGrid(std::nullopt);
    area_->setCurrentWidget(welcome_);
    workspaceShown_ = false;
    placeScriptButton(std::nullopt);
    placeBanner(std::nullopt);
    reloadWelcome();
  }

  const auto& error = studio_.error();
  errorBanner_->setVisible(error.has_value());
  // Web addresses in the message can be clicked; the rest shows as written.
  if (error) linkText(errorText_, *error);
  // The button sits inside the error banner, so it is seen only when there is an error and the
  // engine is not connected.
  errorLibrary_->setVisible(!studio_.isConnected());

  activityDivider_->setVisible(showActivity_);
  activity_->setVisible(showActivity_);
  activityProgress_->setVisible(studio_.working());
  const auto& jobs = studio_.renderJobs();
  // Shows the first three jobs in the model's order; rows beyond the end of the list are hidden.
  for (std::size_t i = 0; i < jobRows_.size(); ++i) {
    const bool shown = i < jobs.size();
    jobRows_[i]->setVisible(shown);
    if (shown) {
      jobRows_[i]->setText(q(jobs[i].title + " \u00B7 " + jobs[i].status));
      jobRows_[i]->setToolTip(q(jobs[i].message));
    }
  }
  const auto& activity = studio_.activity();
  // Index of the first of the last five lines. Eight entries give 3, so the rows show entries 3 to
  // 7; two entries give 0, and the last three rows are hidden. The size test comes first because
  // an unsigned 2 - 5 would wrap to a huge index.
  const std::size_t first = activity.size() > 5 ? activity.size() - 5 : 0;
  for (std::size_t i = 0; i < activityRows_.size(); ++i) {
    const bool shown = first + i < activity.size();
    activityRows_[i]->setVisible(shown);
    activityRows_[i]->setText(shown ? q(activity[first + i]) : QString());
  }

  footerIcon_->setPixmap(symbolIcon(studio_.isConnected() ? "checkmark.circle.fill" : "circle").pixmap(14, 14));
  footerStatus_->setText(q(studio_.session().status()));
}

void ContentColumn::reloadWelcome() {
  const bool connected = studio_.isConnected();
  welcomeIcon_->setPixmap(symbolIcon(connected ? "square.and.arrow.down" : "desktopcomputer").pixmap(48, 48));
  welcomeTitle_->setText(connected ? "Import your first chapter" : "Your engine, on this computer");
  welcomeDescription_->setText(connected ? "Export a chapter ZIP from the web app, then import it here. Your book "
                                           "text, takes, selected assets and completed videos stay local."
                                         : "The engine runs inside this app. Your library uses built-in SQLite. No "
                                           "database installation is needed.");
  welcomeImport_->setVisible(connected);
  // An engine that is running but not yet connected gets neither Start nor Import: starting is
  // already under way and importing waits for the connection.
  const bool offerStart = !connected && !studio_.isRunning();
  welcomeLibrary_->setVisible(offerStart);
  welcomeStart_->setVisible(offerStart);
}

// Chooses the screen and, in every branch, settles both the script button and the banner, so that
// nothing is left over from the screen shown before.
void ContentColumn::reloadWorkspace() {
  const auto chapter = studio_.selectedChapter();
  for (auto* button : pickerGroup_->buttons()) {
    const bool selected = button->property("workspace").toString().toStdString() == workspace_;
    // Needed when the workspace was changed by code and not by a click. In an exclusive group Qt
    // ignores unchecking the current button; checking the new one is what releases it, so the
    // order of the loop does not matter.
    if (button->isChecked() != selected) button->setChecked(selected);
  }
  const bool running = chapter && studio_.scriptJobMessages().count(chapter->id) > 0;
  if (workspace_ == "Storyboards" || workspace_ == "Assets") {
    screens_->setCurrentWidget(workspace_ == "Storyboards" ? storyboardsScreen_ : assetsScreen_);
    placeScriptButton(std::nullopt);
    placeBanner(std::nullopt);
  } else if (chapter && chapter->shots == 0) {
    screens_->setCurrentWidget(emptyState_);
    emptyIcon_->setPixmap(symbolIcon(running ? "wand.and.stars" : "text.badge.plus").pixmap(48, 48));
    emptyTitle_->setText(running ? "Generating the script" : "No takes yet");
    emptyProgress_->setVisible(running);
    emptyNote_->setVisible(running);
    if (running) {
      // at() finds its entry because `running` is true only when the map holds this chapter's id.
      emptyDescription_->setText(q(studio_.scriptJobMessages().at(chapter->id)));
    } else {
      emptyDescription_->setText(q(chapter->status + "\n\n" + generateSentence));
    }
    placeBanner(std::nullopt);
    placeScriptButton(*chapter);
  } else {
    screens_->setCurrentWidget(takeList_);
    // The button is handed back before the banner can be shown, so it is no longer on loan to the
    // empty state when the take list appears.
    placeScriptButton(std::nullopt);
    const bool showBanner = chapter && ScriptGenerationBanner::wanted(studio_, *chapter);
    placeBanner(showBanner ? chapter : std::nullopt);
  }
}

// With a chapter, puts the banner's script button into the empty state; without one, has the
// banner keep it. There is a single button, so it is in one place or the other.
void ContentColumn::placeScriptButton(const std::optional<Chapter>& chapter) {
  if (chapter) {
    banner_->setChapter(*chapter);
    // Borrowed from the banner, which stands hidden in the take list meanwhile.
    if (banner_->button()->parentWidget() != emptyState_) {
      // emptyActions_ belongs to the emptyState_ page, so adding the button makes that page its
      // parent, and the test above then skips this on later reloads. Qt hides a widget when its
      // parent changes, hence the explicit show().
      emptyActions_->addWidget(banner_->button(), 0, Qt::AlignHCenter);
      banner_->button()->show();
    }
  } else {
    banner_->keepButton();
  }
}

// At most one of the two grids exists at a time; the other getter returns null. A pointer from
// either is good only until placeTakeGrid() next drops that grid.
VirtualTakeGrid* ContentColumn::takeGrid() const { return takeGrid_; }
FilteredTakeGrid* ContentColumn::filteredGrid() const { return filteredGrid_; }

// Leaves one of three results: no grid without a chapter or a card builder, the filtered grid
// while the model has filtered takes, or else the chapter's full grid. Existing grids are reused
// where possible, as this runs on every reload.
void ContentColumn::placeTakeGrid(const std::optional<Chapter>& chapter) {
  // Takes the member pointer by reference so that it can be cleared, and is generic because the
  // two grids have different types. The grid is hidden at once since deleteLater() only acts when
  // control returns to the event loop, and until then the old grid would stay visible beside its
  // successor.
  auto drop = [this](auto& grid) {
    if (!grid) return;
    takeGridPlace_->layout()->removeWidget(grid);
    grid->hide();
    // Dropped later: the change may come from inside one of its cards.
    grid->deleteLater();
    grid = nullptr;
  };
  const auto& filtered = studio_.filteredTakes();
  if (!cardBuilder_ || !chapter) {
    drop(takeGrid_);
    drop(filteredGrid_);
    return;
  }
  // Captures the column and not a copy of cardBuilder_, so a grid that is kept uses whichever
  // builder is set when it asks for a card.
  auto builder = [this](const Take& take, std::optional<std::filesystem::path> imageURL, QWidget* parent) -> QWidget* {
    return cardBuilder_(take, std::move(imageURL), parent);
  };
  if (filtered) {
    drop(takeGrid_);
    if (filteredGrid_) {
      // A changed filter result goes into the existing grid, which avoids building a new widget
      // for each change.
      filteredGrid_->setTakes(*filtered);
    } else {
      filteredGrid_ = new FilteredTakeGrid(studio_, *filtered, builder);
      takeGridPlace_->layout()->addWidget(filteredGrid_);
    }
    return;
  }
  drop(filteredGrid_);
  // Both tests are needed: gridChapter_ keeps its value when a filter drops the grid, so after the
  // filter is cleared the id still matches although there is no grid to keep.
  if (takeGrid_ && gridChapter_ == chapter->id) return;
  drop(takeGrid_);
  gridChapter_ = chapter->id;
  takeGrid_ = new VirtualTakeGrid(studio_, std::nullopt, builder);
  takeGridPlace_->layout()->addWidget(takeGrid_);
}

// Sets the chapter before showing the banner, so it never appears with an earlier one. Without a
// chapter it is only hidden along with its divider, and the chapter it last had stays in place.
void ContentColumn::placeBanner(const std::optional<Chapter>& chapter) {
  if (chapter) banner_->setChapter(*chapter);
  banner_->setVisible(chapter.has_value());
  bannerDivider_->setVisible(chapter.has_value());
}

}  // namespace vb
