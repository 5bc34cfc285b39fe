/*
 * Builds a clip's context menu in one pass: it picks the takes the menu acts on, drops the locked
 * ones, then adds a heading, the framing items and, for a single take, the scene items and the
 * audio editor. The framing and scene items share one callback that reloads the page. Enabled
 * states are fixed while the menu is filled, but its actions run later, so the callback and the
 * audio action check that the model still exists.
 */
#include "Vellumbright/NativeTimeline/TimelineClipMenu.hpp"

#include <optional>

#include <QAction>
#include <QMenu>
#include <QPointer>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/SceneViews/FramingMenuItems.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

namespace {

QCoro::Task<> reloadPage(QPointer<NativeTimelineModel> model) {
  if (!model) co_return;
  auto loading = model->load(std::nullopt, std::nullopt);
  co_await loading;
}

// The actions `fill` adds to `menu`, enabled or not as one.
void addEnabled(QMenu* menu, bool enabled, const std::function<void()>& fill) {
  // Only actions from this index on are touched: with a heading present and three items added,
  // indexes 1 to 3 are set.
  const auto before = menu->actions().size();
  fill();
  const auto added = menu->actions();
  for (auto i = before; i < added.size(); ++i) added[i]->setEnabled(enabled);
}

}  // namespace

void fillClipMenu(QMenu* menu, StudioModel& studio, NativeTimelineModel& model, const Take& take,
                  std::function<void(std::vector<std::string> takeIDs)> audioEdit) {
  std::vector<const NativeTimelineTake*> targets;
  // A clicked take inside the selection stands for the whole selection on this page; outside it,
  // it stands alone.
  if (model.selection().count(take.id)) {
    for (const auto& item : model.items()) {
      if (model.selection().count(item.take.id)) targets.push_back(&item);
    }
  } else {
    for (const auto& item : model.items()) {
      if (item.take.id == take.id) targets.push_back(&item);
    }
  }
  std::vector<std::string> editable;
  std::optional<NativeTakeFraming> framing;
  for (const auto* target : targets) {
    if (target->take.renderLocked.value_or(false)) continue;
    editable.push_back(target->take.id);
    framing = target->framing;
  }
  // Kept only for exactly one editable take; with several, the loop has left just the last one's
  // framing.
  if (editable.size() != 1) framing.reset();
  // A clip the page no longer holds still gets its single-take menu.
  const bool single = targets.size() <= 1;
  const bool connected = studio.isConnected();

  const QString title = single ? "Take " + QString::number(take.number) + " keyframes"
                               : QString::number(static_cast<qulonglong>(editable.size())) + " selected takes’ keyframes";
  // A disabled item rather than a section: section titles show only in some styles.
  QAction* heading = menu->addAction(title);
  heading->setObjectName(clipSectionTitleID);
  heading->setEnabled(false);
  QPointer<NativeTimelineModel> alive(&model);
  FramingChanged changed = [alive] { return reloadPage(alive); };
  // With every target locked the items stay in view, disabled, so the menu says why nothing applies.
  addEnabled(menu, !editable.empty() && !model.busy() && connected,
             [&] { TakeFrameModeItems{studio, editable, framing, changed}.addTo(menu); });
  if (!single) return;

  if (const NativeScene* scene = studio.sceneMap().scene(take.id)) {
    addEnabled(menu, connected, [&] { SceneFramesMenuItems{studio, *scene, changed}.addTo(menu); });
  }
  menu->addSeparator();
  QAction* edit = menu->addAction("Edit Take Audio…");
  edit->setObjectName(clipAudioEditID);
  edit->setEnabled(connected && static_cast<bool>(audioEdit));
  // The id is copied, since the take reference may be gone when the action is triggered.
  QObject::connect(edit, &QAction::triggered, menu, [alive, id = take.id, audioEdit] {
    VellumbrightAnalytics::record("open_voice_dialog", "native_timeline_view", clipAudioEditID, "button");
    if (alive) alive->pause();
    if (audioEdit) audioEdit({id});
  });
}

}  // namespace vb
