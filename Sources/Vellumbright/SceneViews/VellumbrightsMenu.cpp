/*
 * Offers the chapter's keyframe mode and chaining, the modes of the selected takes, and scene
 * detection from one tool button. The button's label and enabled state follow the studio's
 * signals, while the menu is emptied and filled again at each opening. Chapter handlers keep the
 * values read at that moment, but the handlers for selected takes read the selection when they
 * run. Each handler records an analytics event and then passes the change to the studio's side.
 */
#include "Vellumbright/SceneViews/VellumbrightsMenu.hpp"

#include <QAction>
#include <QMenu>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/SceneViews/FramingMenuItems.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"

namespace vb {

namespace {

// Adds a plain "s" for any count but one, so the noun must form its plural that way: 1 gives "1
// Scene", 3 gives "3 Scenes".
QString countLabel(std::size_t count, const char* noun) {
  return QString("%1 %2%3").arg(count).arg(noun).arg(count == 1 ? "" : "s");
}

}  // namespace

VellumbrightsMenu::VellumbrightsMenu(StudioModel& studio, QWidget* parent)
    : QToolButton(parent), studio_(studio), menu_(new QMenu(this)) {
  setObjectName("vellumbrights_menu");
  setIcon(symbolIcon("rectangle.split.3x1"));
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setAutoRaise(true);
  setPopupMode(QToolButton::InstantPopup);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setToolTip("The chapter\u2019s scenes and its default keyframe mode. Scenes and takes can override it.");
  menu_->setObjectName("vellumbrights_menu_items");
  setMenu(menu_);
  connect(menu_, &QMenu::aboutToShow, this, &VellumbrightsMenu::fill);
  connect(&studio_, &StudioModel::changed, this, &VellumbrightsMenu::update);
  connect(&studio_, &StudioModel::sceneMapChanged, this, &VellumbrightsMenu::update);
  update();
}

// Hides QWidget::update, so the connections above come here and not to the repaint slot.
void VellumbrightsMenu::update() {
  const std::size_t scenes = studio_.sceneMap().scenes.size();
  setText(scenes == 0 ? QString("Scenes") : countLabel(scenes, "Scene"));
  // The whole button is disabled while scenes are being detected, so the menu can't be opened from
  // it until detection ends.
  setEnabled(studio_.isConnected() && !studio_.detectingScenes());
}

void VellumbrightsMenu::fill() {
  menu_->clear();
  StudioModel* model = &studio_;
  // What a chapter-level change keeps unchanged is what this menu showed.
  const NativeSceneMap& map = studio_.sceneMap();
  const NativeFrameMode chapterMode = map.frameMode;
  const bool chaining = map.chainFrames;

  menu_->addSection("Chapter keyframes");
  for (const NativeFrameMode mode : NativeFrameMode::allCases) {
    auto* action = addFramingItem(menu_, frameModeTitle(mode), "c_a920835f47a67c1", mode == chapterMode);
    connect(action, &QAction::triggered, menu_, [model, mode, chaining] {
      VellumbrightAnalytics::record("change_rendering_approach", "vellumbrights_menu", "c_a920835f47a67c1", "button");
      // Mode and chaining are set together, so the one not being changed must be passed as well.
      // Picking a mode while chaining is on sends that mode and true.
      model->takeWindow().setVellumbrights(mode, chaining);
    });
  }
  auto* chain = addFramingItem(menu_, "Chain Takes Within Scenes", "c_c9cfe71feaf19f00", chaining);
  connect(chain, &QAction::triggered, menu_, [model, chapterMode, chaining] {
    VellumbrightAnalytics::record("change_rendering_approach", "vellumbrights_menu", "c_c9cfe71feaf19f00", "button");
    // The entry is a toggle: shown ticked, it sends false along with the chapter's present mode.
    model->takeWindow().setVellumbrights(chapterMode, !chaining);
  });

  // With nothing selected this section is left out altogether.
  if (const std::size_t selected = studio_.selectedTakeIDs().size(); selected > 0) {
    menu_->addSection(countLabel(selected, "selected take"));
    // The ids are read when the change starts, not when the menu opened.
    auto selection = [model] {
      const auto& ids = model->selectedTakeIDs();
      // Copies the ids into a list of its own, which later changes of the selection don't affect.
      // If the selection has been emptied since the menu opened, the list is empty.
      return std::vector<std::string>(ids.begin(), ids.end());
    };
    // The entries for selected takes carry no tick, as the modes those takes have now aren't
    // looked up.
    auto* follow = menu_->addAction("Follow Their Scenes");
    follow->setObjectName("c_757ea690e984f1de");
    connect(follow, &QAction::triggered, menu_, [model, selection] {
      VellumbrightAnalytics::record("change_rendering_approach", "vellumbrights_menu", "c_757ea690e984f1de", "button");
      changeTakeFrameMode(*model, selection(), std::nullopt);
    });
    for (const NativeFrameMode mode : NativeFrameMode::allCases) {
      auto* action = menu_->addAction(frameModeTitle(mode));
      action->setObjectName("c_ba39277bbbbc90d8");
      connect(action, &QAction::triggered, menu_, [model, selection, mode] {
        VellumbrightAnalytics::record("change_rendering_approach", "vellumbrights_menu", "c_ba39277bbbbc90d8", "button");
        changeTakeFrameMode(*model, selection(), mode);
      });
    }
  }

  menu_->addSeparator();
  // The wording tells a first detection from a repeated one by whether the map holds scenes.
  auto* detect = menu_->addAction(map.scenes.empty() ? "Detect Scenes" : "Detect Scenes Again");
  detect->setObjectName("c_a246ce55c47c2d1d");
  detect->setEnabled(!studio_.detectingScenes());
  connect(detect, &QAction::triggered, menu_, [model] {
    VellumbrightAnalytics::record("use_automatic", "vellumbrights_menu", "c_a246ce55c47c2d1d", "button");
    model->takeWindow().detectScenes();
  });
}

}  // namespace vb
