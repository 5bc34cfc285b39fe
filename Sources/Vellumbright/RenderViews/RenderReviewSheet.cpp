/*
 * Draws and drives the dialog in which a batch of takes is reviewed, exported or queued for
 * rendering. Edits to the settings, the basis or an item change member state, then call refresh(),
 * which redraws the widgets from that state, and scheduleReview(), which after a short wait has
 * the engine preview the batch. A review pass fills previews_, error_ and loading_, and through
 * status() and canStart() these decide what the footer says and which buttons work. Showing the
 * sheet resets the items, settles on a usable target and asks for stage data, which can bring on a
 * further review. The engine work runs in coroutines that may outlast the sheet, so they check a
 * QPointer to it after a wait before they touch a member.
 */
#include "Vellumbright/RenderViews/RenderReviewSheet.hpp"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/SignInRequests.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZerivBrowserSession.hpp"
#include "VellumbrightCore/CloudProviders/NativeFal.hpp"
#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"
#include "VellumbrightCore/CloudProviders/NativeHiggsfield.hpp"
#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderExport.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/StagePlan/StageBasis.hpp"

namespace vb {
namespace {

namespace Rules = RenderReviewRules;
namespace A = VellumbrightAnalytics;

// The wait between the last change to the items or options and the review it causes; a further
// change within it starts the wait anew.
constexpr double reviewWait = 0.3;

QString q(const std::string& text) { return QString::fromStdString(text); }

void press(const char* event, const char* control) { A::record(event, RenderReviewSheet::view, control, "button"); }

// The id becomes the object name, and the same constants go to press() as the recorded control.
// The button has no parent yet; the layout it is added to gives it one.
QPushButton* button(const char* id, const QString& text) {
  auto* made = new QPushButton(text);
  made->setObjectName(id);
  // Return must not press whichever button has the focus; Start Rendering has its own keys.
  made->setAutoDefault(false);
  made->setDefault(false);
  return made;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// The last named part of a path, also when it ends in a separator: "out/" has an empty filename,
// so the parent path "out" supplies the name. A bare root gives an empty string.
std::string lastComponent(const std::filesystem::path& path) {
  const auto name = path.filename();
  return name.empty() ? path.parent_path().filename().string() : name.string();
}

}  // namespace

// One set of hooks shared by every sheet. The hooks for the settings rows, the lower block and the
// references run while a sheet is being built, so they must be set before it is constructed; the
// card hook is looked up again at each rebuildCards().
RenderReviewSheet::Extensions& RenderReviewSheet::extensions() {
  static Extensions kept;
  return kept;
}

RenderReviewSheet::RenderReviewSheet(StudioModel& studio, std::vector<std::string> takeIDs, bool preferStage, Calls calls,
                                     QWidget* parent)
    : QDialog(parent), studio_(studio), takeIDs_(std::move(takeIDs)), preferStage_(preferStage), calls_(std::move(calls)) {
  setObjectName("renderReviewSheet");
  setWindowTitle("Render Review");
  // Calls the caller left empty fall back to the real engine preview and file manager. openWindow
  // gets no fallback, so its use in the header tests it first.
  if (!calls_.preview) {
    calls_.preview = [](NativeEngine& engine, const std::string& chapterID, const std::vector<NativeRenderItem>& items,
                        const NativeRenderOptions& options) { return renderPreview(engine, chapterID, items, options); };
  }
  if (!calls_.reveal) calls_.reveal = revealInFileManager;
  auto& defaults = platform::UserDefaults::standard();
  // Loaded before the layout is built, because the extension hooks in buildBody() receive this
  // sheet and may read its settings.
  settings_ = RenderReviewSettings::load(defaults);
  vocalRemovalReady_ = NativeVocalSeparation::locate(defaults).has_value();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildHeader());
  column->addWidget(divider());
  column->addWidget(buildBody(), 1);
  column->addWidget(divider());
  column->addWidget(buildFooter());

  // The main Return key and the keypad's Enter are different keys to Qt, so each needs its own
  // shortcut.
  for (const auto& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
    auto* shortcut = new QShortcut(keys, this);
    connect(shortcut, &QShortcut::activated, this, [this] {
      // Going through click() records the press and starts the batch just as the mouse does. The
      // enabled state, which refresh() takes from canStart(), is the gate here, since start() does
      // not ask canStart() itself.
      if (start_->isEnabled()) start_->click();
    });
  }
  // A changed configuration can take away the chosen target or the default, so a usable one is
  // settled first; the redraw and the review then work from the final choice.
  connect(&studio_.renderServers, &RenderServerModel::configurationChanged, this, [this] {
    selectUsableTarget();
    refresh();
    scheduleReview();
  });
  // Other studio changes, such as a lost connection that canStart() looks at, need a redraw but no
  // new review.
  connect(&studio_, &StudioModel::changed, this, [this] { refresh(); });
  fitToScreen();
  refresh();
}

RenderReviewSheet::~RenderReviewSheet() {
  // A waiting review ends with the sheet; passes under way find the sheet gone and write nothing.
  if (waiting_) waiting_->cancel();
}

// Keeps the sheet inside the screen's free area, even where that is below the preferred minimum.
// With 1366 by 728 available, the minimum is 900 by 700, the size 1040 by 728 and the maximum 1366
// by 728; with 800 by 600, all three are 800 by 600. Without any screen, 1040 by 900 is assumed.
void RenderReviewSheet::fitToScreen() {
  QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
  const QSize available = screen ? screen->availableGeometry().size() : QSize(1040, 900);
  setMinimumSize(std::min(900, available.width()), std::min(700, available.height()));
  setMaximumSize(available);
  resize(std::min(1040, available.width()), std::min(900, available.height()));
}

// ---- Layout

QWidget* RenderReviewSheet::buildHeader() {
  auto* header = new QWidget;
  header->setObjectName("renderReviewHeader");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(20, 14, 20, 14);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  caption_ = new QLabel;
  caption_->setObjectName("renderReviewCaption");
  // Plain text keeps Qt from reading markup into a target's name.
  caption_->setTextFormat(Qt::PlainText);
  QFont captionFont = caption_->font();
  captionFont.setPointSizeF(captionFont.pointSizeF() * 0.85);
  captionFont.setWeight(QFont::DemiBold);
  captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
  caption_->setFont(captionFont);
  caption_->setForegroundRole(QPalette::PlaceholderText);
  title_ = new QLabel;
  title_->setObjectName("renderReviewTitle");
  title_->setTextFormat(Qt::PlainText);
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 2.1);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  texts->addWidget(caption_);
  texts->addWidget(title_);
  row->addLayout(texts);
  row->addStretch(1);
  auto* queue = button(openQueueID, "Open Render Queue");
  connect(queue, &QPushButton::clicked, this, [this] {
    press("open_render_queue", openQueueID);
    if (calls_.openWindow) calls_.openWindow("queue");
  });
  auto* cancel = button(cancelID, "Cancel");
  connect(cancel, &QPushButton::clicked, this, &RenderReviewSheet::reject);
  row->addWidget(queue, 0, Qt::AlignTop);
  row->addWidget(cancel, 0, Qt::AlignTop);
  return header;
}

QWidget* RenderReviewSheet::buildBody() {
  auto* scroll = new QScrollArea;
  scroll->setObjectName("renderReviewScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* content = new QWidget;
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setSpacing(16);

  auto* settingsBox = new QGroupBox("Render Settings");
  settingsBox->setObjectName("renderSettingsBox");
  auto* settingsPane = new QWidget;
  settingsPane->setObjectName("settingsPane");
  auto* pane = new QVBoxLayout(settingsPane);
  pane->setContentsMargins(0, 0, 0, 0);
  grid_ = new QGridLayout;
  grid_->setHorizontalSpacing(16);
  grid_->setVerticalSpacing(10);
  grid_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* targetLabel = new QLabel("Rendering target");
  targetLabel->setObjectName("renderingTargetLabel");
  grid_->addWidget(targetLabel, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  auto* targetRow = new QHBoxLayout;
  targetRow->setSpacing(8);
  targetPicker_ = new QComboBox;
  targetPicker_->setObjectName(targetPickerID);
  targetPicker_->setAccessibleName("Rendering target");
  targetPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // The activated signal comes from a user's choice, not from setCurrentIndex(), so rebuilding the
  // picker does not count as choosing a target. The refreshing_ test guards the same rule, and an
  // entry without data is a divider.
  connect(targetPicker_, &QComboBox::activated, this, [this](int index) {
    if (refreshing_ || index < 0) return;
    const QVariant value = targetPicker_->itemData(index);
    if (!value.isValid()) return;
    chooseTarget(value.toString().toStdString());
  });
  setDefault_ = button(setDefaultID, "Set as Default");
  setDefault_->setToolTip("Sets the default server or group for future submissions using Use default.");
  connect(setDefault_, &QPushButton::clicked, this, [this] {
    press("set_as_default", setDefaultID);
    setDefault();
  });
  targetRow->addWidget(targetPicker_);
  targetRow->addWidget(setDefault_);
  targetRow->addStretch(1);
  grid_->addLayout(targetRow, 0, 1, Qt::AlignLeft);
  grid_->setColumnStretch(1, 1);
  pane->addLayout(grid_);
  pane->addSpacing(8);
  lower_ = new QVBoxLayout;
  lower_->setSpacing(6);
  lower_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  pane->addLayout(lower_);
  // The hooks run before buildFooter(), so the footer's widgets do not exist yet. A hook may add
  // widgets and connect them, but must not call anything that leads to refresh() while it runs.
  if (extensions().settingsRows) extensions().settingsRows(*this, *grid_);
  if (extensions().lowerBlock) extensions().lowerBlock(*this, *lower_);
  stack->addWidget(settingsBox);

  auto* referencesBox = new QGroupBox("References for This Submission");
  referencesBox->setObjectName("renderReferencesBox");
  auto* referencesPane = new QWidget;
  referencesPane->setObjectName("referencesPane");
  references_ = new QVBoxLayout(referencesPane);
  references_->setContentsMargins(0, 0, 0, 0);
  if (extensions().references) extensions().references(*this, *references_);
  stack->addWidget(referencesBox);
  // The titles are headlines; what the boxes hold keeps the sheet's own weight.
  for (auto [box, inside] : {std::pair<QGroupBox*, QWidget*>{settingsBox, settingsPane}, {referencesBox, referencesPane}}) {
    QFont headline = box->font();
    headline.setWeight(QFont::DemiBold);
    box->setFont(headline);
    QFont plain = headline;
    plain.setWeight(QFont::Normal);
    inside->setFont(plain);
    (new QVBoxLayout(box))->addWidget(inside);
  }

  progressLine_ = new QWidget;
  progressLine_->setObjectName("reviewingProgress");
  auto* progressRow = new QHBoxLayout(progressLine_);
  auto* bar = new QProgressBar;
  // A range from 0 to 0 makes Qt draw a moving bar without a percentage; the review reports no
  // progress of its own.
  bar->setRange(0, 0);
  bar->setMaximumWidth(160);
  progressRow->addStretch(1);
  progressRow->addWidget(bar);
  auto* progressText = new QLabel("Reviewing workflows and prompts\u2026");
  progressRow->addWidget(progressText);
  progressRow->addStretch(1);
  stack->addWidget(progressLine_);

  cards_ = new QVBoxLayout;
  cards_->setSpacing(14);
  stack->addLayout(cards_);
  stack->addStretch(1);
  scroll->setWidget(content);
  return scroll;
}

QWidget* RenderReviewSheet::buildFooter() {
  auto* footer = new QWidget;
  footer->setObjectName("renderReviewFooter");
  footer->setAutoFillBackground(true);
  footer->setBackgroundRole(QPalette::Window);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(20, 12, 20, 12);
  row->setSpacing(12);
  auto* busy = new QProgressBar;
  busy->setObjectName("footerProgress");
  busy->setRange(0, 0);
  busy->setFixedWidth(48);
  busy->setTextVisible(false);
  statusBusy_ = busy;
  statusIcon_ = new QLabel;
  statusIcon_->setObjectName("footerStatusIcon");
  statusText_ = new QLabel;
  statusText_->setObjectName("footerStatus");
  statusText_->setTextFormat(Qt::PlainText);
  statusText_->setWordWrap(true);
  row->addWidget(statusBusy_, 0, Qt::AlignVCenter);
  row->addWidget(statusIcon_, 0, Qt::AlignVCenter);
  row->addWidget(statusText_, 1, Qt::AlignVCenter);

  export_ = button(exportID, "Export for Model\u2026");
  export_->setToolTip(
      "Saves a folder for each take with what this render would send to the chosen target and model: the prompt, "
      "reference images in their numbered order, keyframes, the 3D Stage video when the take renders from its scene, "
      "the take\u2019s audio and the full render plan. Nothing is rendered or charged.");
  connect(export_, &QPushButton::clicked, this, [this] {
    press("open_save_as_dialog", exportID);
    exportTakes();
  });
  // The doubled ampersand shows as one; a single one would mark a keyboard mnemonic.
  review_ = button(reviewID, "Review Workflow && Prompts");
  connect(review_, &QPushButton::clicked, this, [this] {
    press("review_workflow_prompts", reviewID);
    review();
  });
  start_ = button(startID, "Start Rendering");
  start_->setIcon(symbolIcon("play.fill"));
  start_->setToolTip("Ctrl+Return");
  ProminentButtonStyle::apply(start_);
  connect(start_, &QPushButton::clicked, this, [this] {
    press("start_rendering", startID);
    start();
  });
  row->addWidget(export_);
  row->addWidget(review_);
  row->addWidget(start_);
  return footer;
}

// ---- Drawing the state

void RenderReviewSheet::refresh() {
  // Held until the end so that the picker's handler ignores whatever the redraw does to it.
  refreshing_ = true;
  const std::string effective = effectiveTarget();
  caption_->setText(q(Rules::caption(effective)));
  title_->setText(q(Rules::title(takeIDs_.size())));
  rebuildTargetPicker();
  const auto& active = studio_.renderServers.configuration().active;
  // Only an explicit choice that is not yet the active target can become the default; with "use
  // default" chosen there is nothing to set.
  setDefault_->setEnabled(!settings_.target.empty() && settings_.target != active);

  const auto shown = status();
  using Kind = RenderReviewStatus::Kind;
  statusBusy_->setVisible(shown.kind == Kind::working || shown.kind == Kind::reviewing);
  statusText_->setText(q(shown.text));
  // Errors and messages can be selected, so that a path or an engine's wording can be copied.
  const bool selectable = shown.kind == Kind::error || shown.kind == Kind::message;
  statusText_->setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                                  : Qt::NoTextInteraction);
  const int line = statusText_->fontMetrics().lineSpacing();
  // Caps the wrapped text at two lines for failing takes and three for the other kinds, plus 2
  // pixels. With a line spacing of 16 that is 34 or 50 pixels, so a long error cannot push the
  // footer up over the cards.
  statusText_->setMaximumHeight(line * (shown.kind == Kind::failing ? 2 : 3) + 2);
  // Stays empty for kinds other than error and failing; the emptiness then hides the icon and
  // selects the palette's muted text colour.
  QString colour;
  if (shown.kind == Kind::error) {
    colour = "#d70015";
    statusIcon_->setPixmap(tintedSymbol("exclamationmark.triangle.fill", QColor(colour), 16));
  } else if (shown.kind == Kind::failing) {
    colour = "#c93400";
    statusIcon_->setPixmap(tintedSymbol("exclamationmark.triangle", QColor(colour), 16));
  }
  statusIcon_->setVisible(!colour.isEmpty());
  statusText_->setStyleSheet(colour.isEmpty() ? QString("color: palette(placeholder-text);")
                                              : QString("color: %1;").arg(colour));
  // Publishes the kind by its position in the enum, from 0 for working to 5 for ready, so
  // reordering the enum changes what a reader of this property sees.
  statusText_->setProperty("statusKind", static_cast<int>(shown.kind));

  // Failing previews do not hold back an export as they hold back a start, but an error, an empty
  // batch or a running review does.
  export_->setEnabled(!submitting_ && !exporting_ && !loading_ && !error_ && !items_.empty());
  review_->setEnabled(!loading_);
  start_->setEnabled(canStart());
  // Shown only while there are no previews yet. Later passes leave the existing cards in view and
  // report through the footer's bar alone.
  progressLine_->setVisible(loading_ && previews_.empty());
  refreshing_ = false;
}

// Brings the picker in line with the configuration and the stored target. As refresh() runs often,
// the entries are compared first and rebuilt only if a row differs; clearing them each time would
// also throw away the current selection.
void RenderReviewSheet::rebuildTargetPicker() {
  const auto entries = Rules::targetEntries(studio_.renderServers.configuration());
  auto* model = qobject_cast<QStandardItemModel*>(targetPicker_->model());
  // A model of another type cannot be compared row by row here, so it counts as different and the
  // entries are rebuilt.
  bool same = model && model->rowCount() == static_cast<int>(entries.size());
  for (std::size_t i = 0; same && i < entries.size(); ++i) {
    const int row = static_cast<int>(i);
    if (entries[i].divider) {
      // insertSeparator() gives its row no user data, so invalid data is what marks a divider,
      // both here and in the search below.
      same = !targetPicker_->itemData(row).isValid();
    } else {
      same = targetPicker_->itemText(row) == q(entries[i].text) && targetPicker_->itemData(row).toString() == q(entries[i].value);
    }
  }
  if (!same) {
    targetPicker_->clear();
    for (const auto& entry : entries) {
      if (entry.divider) {
        targetPicker_->insertSeparator(targetPicker_->count());
      } else {
        targetPicker_->addItem(q(entry.text), q(entry.value));
      }
    }
  }
  // A stored target that no entry names selects none; it stays stored.
  int selected = -1;
  for (int row = 0; row < targetPicker_->count(); ++row) {
    const QVariant value = targetPicker_->itemData(row);
    if (value.isValid() && value.toString() == q(settings_.target)) {
      selected = row;
      break;
    }
  }
  if (targetPicker_->currentIndex() != selected) targetPicker_->setCurrentIndex(selected);
}

void RenderReviewSheet::rebuildCards() {
  // A take's row holds its card once a preview came back for it; without a card maker it stays empty.
  for (auto& [id, row] : cardRows_) delete row.data();
  // The map holds one card per take id and is emptied before the new cards go in, so that no entry
  // points to a deleted widget.
  cardRows_.clear();
  const auto& make = extensions().card;
  for (std::size_t index = 0; index < items_.size(); ++index) {
    const auto& item = items_[index];
    const auto found = previews_.find(item.takeID);
    if (found == previews_.end() || !make) continue;
    // The card is handed the item's position in items_, the same index setItem() expects. It holds
    // as long as the order of items_ does.
    QWidget* card = make(*this, index, found->second);
    if (!card) continue;
    card->setProperty("takeID", q(item.takeID));
    cards_->addWidget(card);
    cardRows_[item.takeID] = card;
  }
}

// ---- Saved choices

void RenderReviewSheet::changeSettings(const std::function<void(RenderReviewSettings&)>& edit) {
  RenderReviewSettings changed = settings_;
  edit(changed);
  if (changed == settings_) return;
  const RenderReviewSettings before = settings_;
  settings_ = changed;
  // Only the keys that differ from before are written. If the write fails, the new choice still
  // applies to this sheet and the failure becomes the footer's error.
  try {
    settings_.saveChanges(platform::UserDefaults::standard(), before);
  } catch (const std::exception& failure) {
    error_ = failure.what();
  }
  refresh();
  scheduleReview();
}

void RenderReviewSheet::chooseTarget(const std::string& target) {
  // Compared before changeSettings() overwrites the stored target; afterwards the two would be
  // equal and the cloud service would not be enabled.
  const bool changed = target != settings_.target;
  changeSettings([&](RenderReviewSettings& s) { s.target = target; });
  A::changed("change_rendering_target", view, targetPickerID, "picker", std::nullopt);
  if (changed) enableCloud(target);
}

void RenderReviewSheet::setBasis(std::string basis) {
  if (basis == basis_) return;
  basis_ = std::move(basis);
  refresh();
  scheduleReview();
}

// Entry point for edits to a single take. An index past the end or an unchanged item is ignored,
// so repeating the same value does not set off another review.
void RenderReviewSheet::setItem(std::size_t index, NativeRenderItem item) {
  if (index >= items_.size() || items_[index] == item) return;
  items_[index] = std::move(item);
  refresh();
  scheduleReview();
}

// ---- Derived values

std::string RenderReviewSheet::effectiveTarget() const {
  return Rules::effectiveTarget(settings_.target, studio_.renderServers.configuration());
}

std::vector<std::string> RenderReviewSheet::threeDTakes() const {
  return Rules::threeDTakes(takeIDs_, basis_, stageTakes_, stageBasis_);
}

// The stored model, or the first in the list when the stored id is no longer known; empty only if
// the list is. The stored id is not rewritten by this fallback. The two choices below follow the
// same rule.
std::optional<NativeHiggsfieldModel> RenderReviewSheet::cloudModel() const {
  if (auto found = NativeHiggsfield::model(settings_.higgsfieldModel)) return found;
  const auto& all = NativeHiggsfield::models();
  return all.empty() ? std::nullopt : std::optional<NativeHiggsfieldModel>(all.front());
}

std::optional<NativeHiggsfieldModel> RenderReviewSheet::falChoice() const {
  if (auto found = NativeFal::model(settings_.falModel)) return found;
  const auto& all = NativeFal::models();
  return all.empty() ? std::nullopt : std::optional<NativeHiggsfieldModel>(all.front());
}

std::optional<NativeDezeZerivVideoModel> RenderReviewSheet::dezeZerivChoice() const {
  if (auto found = NativeDezeZeriv::videoModel(settings_.dezeZerivModel)) return found;
  const auto& all = NativeDezeZeriv::videoModels();
  return all.empty() ? std::nullopt : std::optional<NativeDezeZerivVideoModel>(all.front());
}

bool RenderReviewSheet::usesHiggsfield() const { return uses(NativeHiggsfield::target); }

// Built from the effective target, not the stored one, so a change of the default server also
// changes the options and with them the review key.
NativeRenderOptions RenderReviewSheet::options() const {
  return Rules::options(settings_, basis_, stageTakes_, effectiveTarget());
}

std::vector<const NativeRenderPreview*> RenderReviewSheet::failing() const { return Rules::failing(items_, previews_); }

RenderReviewStatus RenderReviewSheet::status() const {
  Rules::FooterState state;
  state.submitting = submitting_;
  state.exporting = exporting_;
  state.loading = loading_;
  state.error = error_;
  state.message = message_;
  state.items = items_.size();
  state.effective = effectiveTarget();
  return Rules::status(state, failing());
}

// One failing take holds back the whole batch, because a submission sends every item together.
bool RenderReviewSheet::canStart() const {
  if (submitting_ || loading_ || error_ || items_.empty() || !studio_.isConnected()) return false;
  if (!failing().empty()) return false;
  // A blank seed is fine, and for Higgsfield the text is not checked at all. Otherwise the seed
  // must be valid exactly as typed: 4294967295 may start, 4294967296 may not, and neither may "
  // 42", although readSeed() would trim the latter to 42.
  if (!usesHiggsfield() && !settings_.seed.empty() && !Rules::seedIsValid(settings_.seed)) return false;
  return true;
}

// ---- Target

std::string RenderReviewSheet::label(const std::string& target) const {
  return Rules::label(studio_.renderServers.configuration(), target);
}

// Switches on the service behind a cloud target; a server, a group or an empty target returns
// without a change. The edit is made on a copy, which is validated before it is persisted, so an
// invalid configuration ends as an error and not as a stored value.
void RenderReviewSheet::enableCloud(const std::string& target) {
  NativeRenderConfiguration copy = studio_.renderServers.configuration();
  if (target == NativeFal::target) {
    copy.falRenderEnabled = true;
  } else if (target == NativeHiggsfield::target) {
    copy.higgsfieldEnabled = true;
  } else if (target == NativeHeyGen::target) {
    copy.heygenEnabled = true;
  } else if (target == NativeDezeZeriv::target) {
    copy.dezeZerivEnabled = true;
  } else {
    return;
  }
  // A flag that is already set writes nothing. This matters because configurationChanged leads
  // back here through selectUsableTarget(), and writing each time could keep that circle going.
  if (copy == studio_.renderServers.configuration()) return;
  try {
    studio_.renderServers.persist(copy.validated());
  } catch (const std::exception& failure) {
    error_ = failure.what();
    refresh();
  }
}

void RenderReviewSheet::setDefault() {
  NativeRenderConfiguration copy = studio_.renderServers.configuration();
  // The sheet's own choice stays as it is. Once it equals the active target, refresh() disables
  // the button again.
  copy.active = settings_.target;
  try {
    studio_.renderServers.persist(copy.validated());
  } catch (const std::exception& failure) {
    error_ = failure.what();
  }
  refresh();
}

// Runs in three steps whose order matters. A chosen cloud service is enabled before its usability
// is judged; an unusable choice is then cleared to "use default"; last, if the default is unusable
// too, the configuration's fallback becomes the choice. Say the stored server was removed: the
// choice is cleared, and it stays cleared if the active target works.
void RenderReviewSheet::selectUsableTarget() {
  enableCloud(settings_.target);
  if (!settings_.target.empty() && !studio_.renderServers.configuration().isUsable(settings_.target)) {
    changeSettings([](RenderReviewSettings& s) { s.target.clear(); });
  }
  // Reads the setting again rather than using an else, so a choice cleared just above is checked
  // against the default as well.
  if (settings_.target.empty()) {
    const auto& configuration = studio_.renderServers.configuration();
    if (!configuration.isUsable(configuration.active)) {
      const std::string fallback = configuration.fallbackTarget();
      changeSettings([&](RenderReviewSettings& s) { s.target = fallback; });
    }
  }
}

// ---- Showing

void RenderReviewSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous events come from the window system, for instance on restoring a minimised window.
  // They must not discard the user's edits as a real showing does.
  if (event->spontaneous()) return;
  // Each showing starts from the take's own settings: edits of an earlier showing are gone.
  items_.clear();
  for (const auto& id : takeIDs_) items_.emplace_back(id);
  selectUsableTarget();
  refresh();
  // Its answer arrives later and schedules a review of its own if it changes the options. Should
  // that happen within the wait, it replaces the review scheduled on the next line, and only one
  // pass runs.
  stagePass();
  scheduleReview();
}

// Escape ends in reject() too, so recording the press here rather than in the button's handler
// counts both ways of cancelling.
void RenderReviewSheet::reject() {
  press("cancel", cancelID);
  QDialog::reject();
}

// Finds out which takes have a stage and which of them render from it by their own setting, then
// redraws and reviews. Both sets feed options() and threeDTakes(), so until this finishes the
// sheet works with the sets it had before.
QCoro::Task<> RenderReviewSheet::stagePass() {
  QPointer<RenderReviewSheet> self(this);
  auto asking = studio_.stage().stageReferences();
  const auto references = co_await asking;
  if (!self) co_return;
  std::set<std::string> withStage;
  for (const auto& id : takeIDs_) {
    if (references.count(id)) withStage.insert(id);
  }
  stageTakes_ = std::move(withStage);
  std::set<std::string> basis;
  try {
    auto [engine, chapterID] = studio_.connectedEngine();
    // The session's environment may supply its own reader, which goes before the engine's stage
    // query.
    auto read = studio_.session().environment().stageReads.basis;
    if (!read) read = [](NativeEngine& e, const std::string& c) { return stageBasisTakeIDs(e, c); };
    auto call = awaitEngine(this, studio_.pools().shortCalls, engine, read, chapterID);
    auto reply = co_await std::move(call);
    if (reply.dropped || !self) co_return;
    if (reply.ok()) basis = std::move(*reply.value);
  } catch (const NativeFailure&) {
    // Without an engine or a chapter no take renders from its stage; nothing is said.
  }
  // Assigned after a failed read as well, so that an older answer does not linger; the set is then
  // empty.
  stageBasis_ = std::move(basis);
  // Applies the caller's wish for the stage only if it would change something. With takes A and B,
  // a stage for at least one and only A in stageBasis_, B is missing and the basis becomes
  // "stage"; with both in it, the basis is left alone.
  if (preferStage_ && !stageTakes_.empty() &&
      std::any_of(takeIDs_.begin(), takeIDs_.end(), [this](const std::string& id) { return !stageBasis_.count(id); })) {
    basis_ = "stage";
  }
  refresh();
  scheduleReview();
}

// ---- Review

void RenderReviewSheet::scheduleReview() {
  if (items_.empty()) return;
  RenderReviewKey key{items_, options()};
  if (scheduledKey_ && *scheduledKey_ == key) return;
  scheduledKey_ = std::move(key);
  // The same control also belongs to a pass that has already begun, so cancelling it stops that
  // pass from writing its now outdated result.
  if (waiting_) waiting_->cancel();
  waiting_ = std::make_shared<TaskControl>();
  debounced(waiting_);
}

// The control is held by value, since waiting_ may point to a newer one by the time the sleep
// ends.
QCoro::Task<> RenderReviewSheet::debounced(std::shared_ptr<TaskControl> control) {
  QPointer<RenderReviewSheet> self(this);
  auto timers = studio_.sharedTimers();
  auto sleeping = timers->sleep(reviewWait, control);
  const bool woke = co_await std::move(sleeping);
  if (!self || !woke || control->isCancelled()) co_return;
  auto passing = runReview(control);
  co_await std::move(passing);
}

// The button's pass skips the wait and the key check. Without a control it cannot be cancelled by
// a later schedule, only overtaken by a newer pass.
QCoro::Task<> RenderReviewSheet::review() { return runReview(nullptr); }

// One review pass: prepares the sound directions, has the engine preview the prepared items, then
// stores either the previews or an error. It works on copies taken at the start, so both steps see
// the same batch even if the user edits meanwhile.
QCoro::Task<> RenderReviewSheet::runReview(std::shared_ptr<TaskControl> control) {
  if (items_.empty()) co_return;
  QPointer<RenderReviewSheet> self(this);
  // Only the newest pass writes: an older one, debounced or asked for, ends without a trace.
  const std::uint64_t pass = ++passes_;
  // The test for the sheet comes first because passes_ belongs to it and must not be read once it
  // is gone.
  const auto superseded = [&] { return !self || (control && control->isCancelled()) || passes_ != pass; };
  loading_ = true;
  refresh();
  const std::vector<NativeRenderItem> asked = items_;
  const NativeRenderOptions options = this->options();
  std::optional<std::string> failure;
  std::vector<NativeRenderItem> prepared;
  std::vector<NativeRenderPreview> returned;
  try {
    auto preparing = studio_.renders().prepareRenderSoundDirections(asked, options);
    prepared = co_await std::move(preparing);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // An overtaken pass leaves loading_ set on purpose; the pass that replaced it clears it when it
  // ends.
  if (superseded()) co_return;
  if (!failure) {
    try {
      auto [engine, chapterID] = studio_.connectedEngine();
      auto call = awaitEngine(this, studio_.pools().shortCalls, engine, calls_.preview, chapterID, prepared, options);
      auto reply = co_await std::move(call);
      if (reply.dropped || superseded()) co_return;
      if (reply.ok()) {
        returned = std::move(*reply.value);
      } else {
        failure = reply.failure ? reply.failure->message : std::string("The engine operation failed.");
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (superseded()) co_return;
  // The previews and cards of the last successful pass stay; only the error and the end of loading
  // are new. The error keeps Start Rendering disabled until a later pass succeeds or another
  // action resets it.
  if (failure) {
    error_ = std::move(failure);
    loading_ = false;
    refresh();
    co_return;
  }
  // Compares what was previewed with what the sheet holds. Taking over the prepared items makes
  // the review key differ, which lets scheduleReview() below go through; the passes come to rest
  // once preparation returns the items unchanged.
  const bool itemsChanged = prepared != items_;
  if (itemsChanged) items_ = std::move(prepared);
  Rules::keyPreviews(previews_, std::move(returned));
  error_.reset();
  // Items the sound directions changed start one more pass, which owns `loading` from here.
  if (!itemsChanged) loading_ = false;
  // Needs the new items_ and previews_ in place, because each card is made from the two together.
  rebuildCards();
  refresh();
  if (itemsChanged) scheduleReview();
}

// ---- Footer actions

void RenderReviewSheet::start() {
  const std::string effective = effectiveTarget();
  if (effective == NativeDezeZeriv::target) {
    // DezeZeriv has two ways in, depending on the model: browser models need the browser session
    // enabled, the others a saved key. Either check returns before submitting_ is set, so the
    // sheet stays usable while the user signs in.
    const bool browser = NativeDezeZerivBrowser::supports(settings_.dezeZerivModel);
    if (browser && !NativeDezeZerivBrowserSession::isEnabled()) {
      error_ = browserLoginFirst;
      refresh();
      return;
    }
    if (!browser && !NativeProviderKey::isSaved(NativeDezeZeriv::account)) {
      studio_.signIn().askDezeZerivSignIn(NativeDezeZeriv::missingMessage("Rendering with DezeZeriv"), true);
      return;
    }
  }
  submitting_ = true;
  error_.reset();
  refresh();
  // Passes the stored choice, which may be empty for "use default", while the options were made
  // for the effective target.
  submit(items_, options(), settings_.target);
}

// Takes its arguments by value, so the coroutine owns them after start() has returned and even
// after the sheet is gone.
QCoro::Task<> RenderReviewSheet::submit(std::vector<NativeRenderItem> items, NativeRenderOptions options,
                                        std::string target) {
  QPointer<RenderReviewSheet> self(this);
  // The queueing is the studio model's: it goes on when the sheet closes meanwhile.
  RenderController& renders = studio_.renders();
  bool queued = false;
  std::optional<std::string> failure;
  try {
    auto enqueueing = renders.enqueueRenders(std::move(items), std::move(options), std::move(target));
    queued = co_await std::move(enqueueing);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!self) co_return;
  // Only an accepted batch closes the sheet. If nothing was queued it stays open with the user's
  // choices, showing an error if there was one.
  if (queued) {
    accept();
    submitting_ = false;
    co_return;
  }
  if (failure) error_ = std::move(failure);
  submitting_ = false;
  refresh();
}

// Asks for a folder, then writes the export there on the pool for long jobs, so the shorter engine
// calls of the reviews do not wait behind it.
QCoro::Task<> RenderReviewSheet::exportTakes() {
  QPointer<RenderReviewSheet> self(this);
  const auto& environment = studio_.session().environment();
  FilePanels::Presenter presenter = environment.presentPanel;
  if (!presenter) {
    presenter = [](const FilePanel& shown, FilePanels::Answer answer) {
      presentFileDialog(shown, std::move(answer));
      // The shared panel takes no confirm text of its own; the export names its button here.
      if (auto* window = QApplication::activeWindow()) {
        if (auto* dialog = window->findChild<QFileDialog*>(q(shown.controlID))) dialog->setLabelText(QFileDialog::Accept, "Export");
      }
    };
  }
  FilePanels panels(std::move(presenter), [](const std::string& controlID, const std::string& value) {
    A::record("respond_to_native_dialog", view, controlID, "native_dialog", value);
  });
  FilePanel panel;
  panel.kind = FilePanel::Kind::folder;
  panel.title = "Export for Model";
  panel.message = exportMessage;
  panel.controlID = exportPanelID;
  auto asking = panels.ask(panel);
  const auto chosen = co_await std::move(asking);
  // Cancelling the panel leaves here, before any state changes, so an earlier message or error
  // stays in the footer.
  if (!self || !chosen) co_return;
  exporting_ = true;
  error_.reset();
  message_.reset();
  refresh();
  // Copies taken once the folder is chosen: the export uses the choices as they stand then, and
  // edits made while it runs do not reach it.
  const std::vector<NativeRenderItem> items = items_;
  const NativeRenderOptions options = this->options();
  const std::string target = settings_.target;
  std::optional<std::string> failure;
  NativeRenderExportResult result;
  try {
    auto [engine, chapterID] = studio_.connectedEngine();
    const NativeRenderConfiguration configuration = studio_.renderServers.configuration();
    auto call = awaitEngine(
        this, studio_.pools().longJobs, engine,
        [](NativeEngine& e, const std::string& c, const std::vector<NativeRenderItem>& i, const NativeRenderOptions& o,
           const std::string& t, const NativeRenderConfiguration& k, const std::filesystem::path& to) {
          return exportRenders(e, c, i, o, t, k, to);
        },
        chapterID, items, options, target, configuration, *chosen);
    auto reply = co_await std::move(call);
    if (reply.dropped || !self) co_return;
    if (reply.ok()) {
      result = std::move(*reply.value);
    } else {
      failure = reply.failure ? reply.failure->message : std::string("The engine operation failed.");
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    error_ = std::move(failure);
    exporting_ = false;
    refresh();
    co_return;
  }
  // Messages name only the last part of each path, such as "out" for the chosen folder, not the
  // full location.
  const std::string into = lastComponent(*chosen);
  const std::string folder = lastComponent(result.folder);
  studio_.record(Rules::exportActivity(result.folders.size(), into, folder));
  message_ = Rules::exportMessage(result.folders.size(), into, folder, result.skipped);
  // With every take skipped there is nothing to reveal, and the message alone tells the outcome.
  if (!result.folders.empty()) calls_.reveal(result.folders);
  exporting_ = false;
  refresh();
}

}  // namespace vb
