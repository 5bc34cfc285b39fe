/*
 * Builds the framing block of a take's details and keeps it in step with the studio's scene map.
 * The studio's two signals and a new take lead to one rebuild, which compares what is shown with
 * the map and replaces the scene row only when it has to. The picker and the chaining notice are
 * made once and adjusted in place. User choices go out through the shared change functions, along
 * with the caller's callback, and come back as a changed map.
 */
#include "Vellumbright/SceneViews/TakeFramingSection.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/SceneViews/SceneChip.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"

namespace vb {

namespace {

// Makes a smaller label in the palette's placeholder colour. It has no parent yet: the layout it
// is added to gives it one.
QLabel* caption(const QString& text) {
  auto* label = new QLabel(text);
  QFont small = label->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  label->setFont(small);
  QPalette muted = label->palette();
  muted.setColor(QPalette::WindowText, muted.color(QPalette::PlaceholderText));
  label->setPalette(muted);
  return label;
}

}  // namespace

TakeFramingSection::TakeFramingSection(StudioModel& studio, Take take, FramingChanged changed, QWidget* parent)
    : QWidget(parent), studio_(studio), take_(std::move(take)), changed_(std::move(changed)) {
  setObjectName("take_framing_section");
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(8);

  auto* pickerRow = new QWidget;
  auto* pickerLayout = new QHBoxLayout(pickerRow);
  pickerLayout->setContentsMargins(0, 0, 0, 0);
  pickerLayout->addWidget(new QLabel("Keyframes"));
  picker_ = new QComboBox;
  picker_->setObjectName("c_1585a8d87abf422b");
  pickerLayout->addWidget(picker_, 1);
  // Only a user's choice changes anything; the rebuilds set the selection from the map.
  connect(picker_, &QComboBox::activated, this, &TakeFramingSection::choose);

  chainedNotice_ = caption("Opens on the previous take\u2019s closing frame");
  chainedNotice_->setObjectName("take_framing_chained");

  layout_->addWidget(pickerRow);
  layout_->addWidget(chainedNotice_);
  connect(&studio_, &StudioModel::changed, this, &TakeFramingSection::rebuild);
  connect(&studio_, &StudioModel::sceneMapChanged, this, &TakeFramingSection::rebuild);
  // The first call finds no scene row and an empty picker, so it creates the row and the picker's
  // entries.
  rebuild();
}

void TakeFramingSection::setTake(Take take) {
  take_ = std::move(take);
  rebuild();
}

// Runs on every studio change, so the scene row and the picker's text and selection are compared
// before they are touched. The scene row comes first, then the picker, then the notice.
void TakeFramingSection::rebuild() {
  const NativeSceneMap& map = studio_.sceneMap();
  const auto found = map.takes.find(take_.id);
  const NativeSceneMap::TakeFrames* entry = found != map.takes.end() ? &found->second : nullptr;
  const NativeScene* scene = map.scene(take_.id);
  const bool connected = studio_.isConnected();

  // The scene row is made again only when what it shows changed, so an open scene menu stays open
  // through the studio's other changes.
  SceneRowState state{scene ? std::optional<NativeScene>(*scene) : std::nullopt, connected, studio_.detectingScenes()};
  // The row shows nothing of the scene's list of takes, so the list is left out of the comparison;
  // a take joining or leaving the scene then doesn't replace the row.
  if (state.scene) state.scene->takeIDs.clear();
  if (!sceneRow_ || !(state == sceneRowState_)) {
    // The state is stored before the row is built, so the next rebuild compares against what this
    // row shows.
    sceneRowState_ = std::move(state);
    buildSceneRow(scene, connected);
  }

  // The follow option names the mode it leads to only while the take has no mode of its own.
  const std::optional<NativeFrameMode> override = entry ? entry->override : std::nullopt;
  // A take the map doesn't hold is shown as following the chapter's default mode.
  const NativeFrameMode followed = entry ? entry->mode : map.frameMode;
  const QString followLabel = override ? QString("Follow scene") : "Follow scene (" + frameModeTitle(followed) + ")";
  // The entries are added once. Afterwards only the first one's text can change, as the mode it
  // leads to changes.
  if (picker_->count() == 0) {
    picker_->addItem(followLabel, QString());
    for (const NativeFrameMode mode : NativeFrameMode::allCases) {
      const std::string_view raw = mode.rawValue();
      picker_->addItem(frameModeTitle(mode), QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())));
    }
  }
  if (picker_->itemText(0) != followLabel) picker_->setItemText(0, followLabel);
  // Row 0 follows the scene and the modes come after it in allCases order. These numbers need
  // firstLast to be the second mode there; a new or moved mode means changing them.
  const int selected = override ? (*override == NativeFrameMode::firstLast ? 2 : 1) : 0;
  // Setting the index from code doesn't emit activated, so this never reaches choose.
  if (picker_->currentIndex() != selected) picker_->setCurrentIndex(selected);
  picker_->setEnabled(connected && !take_.renderLocked.value_or(false));

  chainedNotice_->setVisible(entry && entry->chained);
}

// Replaces the whole scene row: label, chip and menu when there is a scene, otherwise a note and
// the detection button. The scene pointer is used only during the call; no handler keeps it.
void TakeFramingSection::buildSceneRow(const NativeScene* scene, bool connected) {
  if (sceneRow_) {
    layout_->removeWidget(sceneRow_);
    // Later, since the row's own button may be the one whose click led here.
    sceneRow_->hide();
    sceneRow_->setParent(nullptr);
    sceneRow_->deleteLater();
    // The old menu is a child of the old row's button and is deleted with it. The pointer stays
    // null if the new row has no scene.
    sceneMenu_ = nullptr;
  }
  sceneRow_ = new QWidget;
  auto* rowLayout = new QVBoxLayout(sceneRow_);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(2);
  if (scene) {
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(new QLabel("Scene"));
    line->addWidget(new SceneChip(scene->label(), scene->number));
    auto* menuButton = new QToolButton;
    menuButton->setObjectName("take_framing_scene_menu");
    menuButton->setIcon(symbolIcon("slider.horizontal.3"));
    menuButton->setAutoRaise(true);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setToolTip("Keyframes and chaining for every take in this scene");
    menuButton->setEnabled(connected);
    sceneMenu_ = new QMenu(menuButton);
    menuButton->setMenu(sceneMenu_);
    connect(sceneMenu_, &QMenu::aboutToShow, this, &TakeFramingSection::fillSceneMenu);
    line->addWidget(menuButton);
    line->addStretch(1);
    rowLayout->addLayout(line);
    if (!scene->setting.empty()) {
      auto* setting = caption(QString::fromStdString(scene->setting));
      setting->setObjectName("take_framing_setting");
      setting->setWordWrap(true);
      rowLayout->addWidget(setting);
    }
  } else {
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    auto* none = caption("Scenes haven\u2019t been found for this chapter yet.");
    none->setObjectName("take_framing_no_scenes");
    // Wraps in a narrow detail column rather than widening it.
    none->setWordWrap(true);
    line->addWidget(none, 1);
    // The button's text and enabled state both depend on whether detection is running, which is
    // why SceneRowState carries that flag.
    auto* detect = new QPushButton(studio_.detectingScenes() ? "Finding Scenes\u2026" : "Detect Scenes");
    detect->setObjectName("c_ec0b9b49acd8c5db");
    detect->setToolTip(
        "Group the takes into scenes with the chapter\u2019s script model. Until scenes are found, chaining runs "
        "through the whole chapter; after that, only within a scene.");
    detect->setEnabled(connected && !studio_.detectingScenes());
    StudioModel* model = &studio_;
    connect(detect, &QPushButton::clicked, this, [model] {
      VellumbrightAnalytics::record("use_automatic", "take_framing_section", "c_ec0b9b49acd8c5db", "button");
      model->takeWindow().detectScenes();
    });
    line->addWidget(detect);
    rowLayout->addLayout(line);
  }
  // Index 0 keeps the row above the picker, both on the first build and when it is replaced later.
  layout_->insertWidget(0, sceneRow_);
}

// Looks the scene up again at opening. The row can outlive changes to the scene's takes, so a
// scene remembered from when it was built could be out of date.
void TakeFramingSection::fillSceneMenu() {
  sceneMenu_->clear();
  if (const NativeScene* scene = studio_.sceneMap().scene(take_.id)) {
    SceneFramesMenuItems{studio_, *scene, changed_}.addTo(sceneMenu_);
  }
}

void TakeFramingSection::choose(int index) {
  const std::string chosen = picker_->itemData(index).toString().toStdString();
  VellumbrightAnalytics::record("change_rendering_approach", "take_framing_section", "c_1585a8d87abf422b", "picker");
  // The picker shows the map again once it reloads: after a refusal, the unchanged mode.
  picker_->setCurrentIndex(0);
  // Puts the selection back to what the map says. For a take with its own firstLast mode, picking
  // row 1 goes to 0 here and then to 2, and moves to 1 when the map holds the new mode.
  rebuild();
  changeTakeFrameMode(studio_, {take_.id}, NativeFrameMode::from(chosen), changed_);
}

}  // namespace vb
