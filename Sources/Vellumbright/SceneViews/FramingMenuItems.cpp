/*
 * Fills menus with checkable items for the framing of takes and scenes, and sends the chosen
 * setting to the studio's take window. Both addTo methods work out ticks from the values they were
 * given, falling back on the scene map, and connect each item to a coroutine. That coroutine waits
 * for the change first and runs the caller's callback afterwards. The handlers drop the returned
 * task, which QCoro lets run on by itself.
 */
#include "Vellumbright/SceneViews/FramingMenuItems.hpp"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"

namespace vb {

namespace {

// Does nothing if the studio was destroyed during the wait or no callback was given. Taking the
// callback by value keeps its captures alive in this frame until its own coroutine finishes.
QCoro::Task<> afterChange(QPointer<StudioModel> alive, FramingChanged changed) {
  if (!alive || !changed) co_return;
  auto after = changed();
  co_await after;
}

QCoro::Task<> changeSceneFrames(StudioModel& studio, std::string sceneID, std::optional<NativeFrameMode> mode,
                                std::optional<bool> chain, FramingChanged changed) {
  // Taken before the wait, because the plain reference cannot tell afterwards whether the studio
  // still exists.
  QPointer<StudioModel> alive(&studio);
  auto setting = studio.takeWindow().setSceneFrames(std::move(sceneID), mode, chain);
  co_await setting;
  auto after = afterChange(alive, std::move(changed));
  co_await after;
}

}  // namespace

QAction* addFramingItem(QMenu* menu, const QString& title, const char* id, bool ticked) {
  auto* action = menu->addAction(title);
  action->setObjectName(id);
  // Callers connect to triggered, which setChecked does not emit, so setting the tick here never
  // sends a change.
  action->setCheckable(true);
  action->setChecked(ticked);
  return action;
}

QString frameModeTitle(NativeFrameMode mode) {
  const std::string_view title = mode.title();
  // The length is passed along because a string_view need not end in a null character.
  return QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
}

QCoro::Task<> changeTakeFrameMode(StudioModel& studio, std::vector<std::string> takeIDs,
                                  std::optional<NativeFrameMode> mode, FramingChanged changed) {
  QPointer<StudioModel> alive(&studio);
  auto setting = studio.takeWindow().setTakeFrameMode(std::move(takeIDs), mode);
  co_await setting;
  auto after = afterChange(alive, std::move(changed));
  co_await after;
}

void TakeFrameModeItems::addTo(QMenu* menu) const {
  const bool oneTake = takeIDs.size() == 1;
  // A take without framing, or with framing but no override, counts as following. With two takes
  // this is false, so the title stays plain and nothing is ticked.
  const bool follows = oneTake && (!framing || !framing->override);
  QString followTitle = "Follow Scene";
  if (follows) {
    const NativeFrameMode inForce = framing ? framing->mode : studio.sceneMap().frameMode;
    followTitle += " (" + frameModeTitle(inForce) + ")";
  }
  // The handlers copy what they need instead of capturing this, so this struct may go once the
  // menu is filled. The studio is held by plain pointer and must outlive the menu.
  StudioModel* model = &studio;
  auto* follow = addFramingItem(menu, followTitle, "c_a92d14bab989165a", follows);
  QObject::connect(follow, &QAction::triggered, menu, [model, ids = takeIDs, changed = changed] {
    VellumbrightAnalytics::record("change_rendering_approach", "take_frame_mode_items", "c_a92d14bab989165a", "button");
    changeTakeFrameMode(*model, ids, std::nullopt, changed);
  });
  for (const NativeFrameMode mode : NativeFrameMode::allCases) {
    const bool ticked = oneTake && framing && framing->override.has_value() && *framing->override == mode;
    auto* action = addFramingItem(menu, frameModeTitle(mode), "c_1197a92fbcf50598", ticked);
    QObject::connect(action, &QAction::triggered, menu, [model, ids = takeIDs, changed = changed, mode] {
      VellumbrightAnalytics::record("change_rendering_approach", "take_frame_mode_items", "c_1197a92fbcf50598", "button");
      changeTakeFrameMode(*model, ids, mode, changed);
    });
  }
}

void SceneFramesMenuItems::addTo(QMenu* menu) const {
  menu->addSection(QString::fromStdString(scene.label()));
  StudioModel* model = &studio;
  auto* follow = addFramingItem(menu, "Scene Follows Chapter", "c_d9f87200af803d7d", !scene.frameMode);
  QObject::connect(follow, &QAction::triggered, menu, [model, scene = scene, changed = changed] {
    VellumbrightAnalytics::record("change_rendering_approach", "scene_frames_menu_items", "c_d9f87200af803d7d", "button");
    // The scene's chaining goes along unchanged, since one call carries both settings; only the
    // mode is cleared.
    changeSceneFrames(*model, scene.id, std::nullopt, scene.chain, changed);
  });
  for (const NativeFrameMode mode : NativeFrameMode::allCases) {
    auto* action = addFramingItem(menu, "Scene: " + frameModeTitle(mode), "c_489bb3bda30eb2e6",
                                  scene.frameMode.has_value() && *scene.frameMode == mode);
    QObject::connect(action, &QAction::triggered, menu, [model, scene = scene, changed = changed, mode] {
      VellumbrightAnalytics::record("change_rendering_approach", "scene_frames_menu_items", "c_489bb3bda30eb2e6", "button");
      changeSceneFrames(*model, scene.id, mode, scene.chain, changed);
    });
  }
  menu->addSeparator();
  // The scene's own value wins, even when it is false; the chapter's counts only if the scene has
  // none.
  const bool chaining = scene.chain.value_or(studio.sceneMap().chainFrames);
  auto* chain = addFramingItem(menu, "Chain Takes in This Scene", "c_24ddc7e852883644", chaining);
  QObject::connect(chain, &QAction::triggered, menu, [model, scene = scene, changed = changed] {
    VellumbrightAnalytics::record("change_rendering_approach", "scene_frames_menu_items", "c_24ddc7e852883644", "button");
    // Worked out when chosen: the chapter's chaining may have changed since the menu opened.
    const bool inForce = scene.chain.value_or(model->sceneMap().chainFrames);
    // Sends the opposite of what is in force, so the scene gets a value of its own: with none set
    // and the chapter chaining, it sends false.
    changeSceneFrames(*model, scene.id, scene.frameMode, !inForce, changed);
  });
}

}  // namespace vb
