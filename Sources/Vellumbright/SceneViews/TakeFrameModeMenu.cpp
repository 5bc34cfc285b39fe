/*
 * Shows one take's framing on a tool button and lets the user change it from a menu. The button's
 * text, icon and enabled state are read from the studio's scene map when the studio signals a
 * change or the take is replaced. The menu is filled separately, as it opens. Choosing an entry
 * leaves the button alone: the change goes through the studio, and the button follows once the
 * studio signals it.
 */
#include "Vellumbright/SceneViews/TakeFrameModeMenu.hpp"

#include <QMenu>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/SceneViews/FramingMenuItems.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

TakeFrameModeMenu::TakeFrameModeMenu(StudioModel& studio, Take take, QWidget* parent)
    : QToolButton(parent), studio_(studio), take_(std::move(take)), menu_(new QMenu(this)) {
  setObjectName("take_frame_mode_menu");
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setAutoRaise(true);
  setPopupMode(QToolButton::InstantPopup);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  QFont small = font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  setFont(small);
  menu_->setObjectName("take_frame_mode_menu_items");
  setMenu(menu_);
  connect(menu_, &QMenu::aboutToShow, this, &TakeFrameModeMenu::fill);
  connect(&studio_, &StudioModel::changed, this, &TakeFrameModeMenu::update);
  connect(&studio_, &StudioModel::sceneMapChanged, this, &TakeFrameModeMenu::update);
  update();
}

void TakeFrameModeMenu::setTake(Take take) {
  take_ = std::move(take);
  update();
}

// Hides QWidget::update, so the calls and connections in this class come here and not to the
// repaint slot.
void TakeFrameModeMenu::update() {
  const NativeSceneMap& map = studio_.sceneMap();
  const NativeFrameMode mode = map.mode(take_.id);
  // Chaining only means something between two first-and-last takes.
  const bool firstLast = mode == NativeFrameMode::firstLast;
  const bool chained = firstLast && map.chained(take_.id);
  // Every model change comes here, on every card: a new icon lays the card out again, so it is
  // set only when the framing changed.
  const QString symbol = firstLast ? "arrow.left.and.right.square" : "square";
  if (symbol != symbol_) {
    symbol_ = symbol;
    setIcon(symbolIcon(symbol));
  }
  if (firstLast) {
    setText(chained ? QString("First + Last \u00b7 chained") : QString("First + Last"));
    setToolTip(QString("This take renders between an opening and a closing keyframe") +
               (chained ? "; it opens on the previous take\u2019s closing frame" : "") +
               ". Change it for this take or its scene.");
  } else {
    setText("Opening frame");
    setToolTip("This take renders from one opening keyframe. Switch it, or its scene, to first and last frames.");
  }
  // A take with no renderLocked value counts as unlocked.
  setEnabled(studio_.isConnected() && !take_.renderLocked.value_or(false));
}

void TakeFrameModeMenu::fill() {
  // Without this, another set of entries would be appended at each opening.
  menu_->clear();
  const NativeSceneMap& map = studio_.sceneMap();
  const auto entry = map.takes.find(take_.id);
  std::optional<NativeFrameMode> override;
  // Stays empty both for a take the map doesn't hold and for one without a mode of its own; either
  // way Follow Scene is the ticked entry.
  if (entry != map.takes.end()) override = entry->second.override;
  StudioModel* model = &studio_;
  // The handlers capture this copy, so a choice applies to the take the menu was opened for even
  // if setTake runs in between.
  const std::string id = take_.id;

  menu_->addSection("This take");
  auto* follow = addFramingItem(menu_, "Follow Scene", "c_33773097d2264e11", !override);
  connect(follow, &QAction::triggered, menu_, [model, id] {
    VellumbrightAnalytics::record("change_rendering_approach", "take_frame_mode_menu", "c_33773097d2264e11", "button");
    changeTakeFrameMode(*model, {id}, std::nullopt);
  });
  for (const NativeFrameMode mode : NativeFrameMode::allCases) {
    auto* action = addFramingItem(menu_, frameModeTitle(mode), "c_34908430288fb51b", override.has_value() && *override == mode);
    connect(action, &QAction::triggered, menu_, [model, id, mode] {
      VellumbrightAnalytics::record("change_rendering_approach", "take_frame_mode_menu", "c_34908430288fb51b", "button");
      changeTakeFrameMode(*model, {id}, mode);
    });
  }
  // The scene's entries appear only when the map finds a scene for this take.
  if (const NativeScene* scene = map.scene(take_.id)) SceneFramesMenuItems{studio_, *scene}.addTo(menu_);
}

}  // namespace vb
