/*
 * Keeps one table of actions that serves both the menu and the window's shortcuts, and turns a
 * chosen entry into a call on the model, the take operations, the studio or a request callback.
 * The constructor fills the table; update() then derives labels and enabling from the current
 * targets and running jobs whenever a connected signal fires. choose() runs update() again and
 * stops at a disabled entry, so its cases can rely on the conditions set there. The keyframe mode
 * submenu stands apart: it is filled as it opens.
 */
#include "Vellumbright/NativeTimeline/TimelineSelectionMenu.hpp"

#include <set>

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeOperations.hpp"
#include "Vellumbright/SceneViews/FramingMenuItems.hpp"
#include "Vellumbright/StudioModel/AudioBatches.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/RevisionController.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/StoryboardController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"

namespace vb {

namespace {

constexpr const char* view = "native_timeline_view";

QString count(std::size_t n) { return QString::number(static_cast<qulonglong>(n)); }

// After a framing change: the page again, so the track and monitor show the new framing.
QCoro::Task<> reloadPage(QPointer<NativeTimelineModel> model) {
  if (!model) co_return;
  auto loading = model->load(std::nullopt, std::nullopt);
  co_await loading;
}

}  // namespace

// The operations object is the parent, so this object is deleted with it. The entries must be in
// the table before the update() at the end, because update() looks them up with at(), which throws
// on a missing one.
TimelineSelectionMenu::TimelineSelectionMenu(StudioModel& studio, TimelineTakeOperations& operations,
                                             TimelineMenuRequests requests, QWidget* window)
    : QObject(&operations),
      studio_(studio),
      operations_(operations),
      requests_(std::move(requests)),
      menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName("timeline_selection_menu");
  // QMenu hides its actions' tooltips unless told to show them.
  menu_->setToolTipsVisible(true);
  add(selectThese, "c_77e883483e886419", "select_these");
  add(clearSelection, "c_1d4b05417ae72e63", "clear_selection");
  menu_->addSeparator();
  add(markReviewed, "c_f466e1f9d14f6fea", "mark_selected_renders_reviewed");
  add(exportSelected, "c_bace0058c43c2c86", "open_export_selected_videos_dialog");
  menu_->addSeparator();
  add(editScript, "c_2dbb034f331f3a37", "open_revise_script_dialog");
  add(revise, "c_bb65503cb1390007", "open_revise_script_dialog");
  add(revisionProgress, "c_1c495bba196e5622", "open_revise_script_dialog");
  add(subjectSwap, "c_e4fbc757218c545e", "open_add_linked_subjects_dialog")
      ->setToolTip(
          "Put one character or object in place of another in these takes: their prompts are updated, their keyframes "
          "are marked for updating, and a new speaker’s voice is applied");
  menu_->addSeparator();
  add(muteVideoAudio, "c_f693a4772c3dcbca", "toggle_voice_option");
  add(unmuteVideoAudio, "c_87fdb24367162ccb", "toggle_voice_option");
  add(removeMusic, "c_d229a569ba2bec6c", "toggle_voice_option")
      ->setToolTip(
          "Keep the renderer’s sound effects and ambience (wings flapping, a pot breaking) and remove its music.");
  add(restoreMusic, "c_ffc2046e371ecad9", "toggle_voice_option");
  add(lowerMusic, "c_8c92f68443dc633d", "toggle_voice_option");
  add(editAudio, "c_fcb1fa121fe9f57f", "open_voice_dialog")
      ->setToolTip("Change where this take’s audio starts and ends in the chapter recording");
  menu_->addSeparator();
  keyframeModes_ = menu_->addMenu(QString());
  keyframeModes_->setObjectName("timeline_keyframe_modes");
  // The submenu's own action goes into the table, so update() can label and enable it like the
  // others; not made by add(), it is not wired to choose().
  actions_[keyframeMode] = keyframeModes_->menuAction();
  keyframeModes_->menuAction()->setToolTip(
      "Render from one opening keyframe or between opening and closing keyframes, or follow the scene. Locked takes "
      "are left as they are.");
  connect(keyframeModes_, &QMenu::aboutToShow, this, &TimelineSelectionMenu::fillKeyframeModes);
  add(batchKeyframes, "c_b42af19cfa95f5c7", "open_rerender_keyframes_dialog");
  add(regenerateStoryboards, "c_2ff650ce39b52e9e", "open_rerender_keyframes_dialog")
      ->setToolTip("New keyframes drawn as storyboards with the takes around them, so they follow the story");
  add(reviewKeyframes, "c_341c02750b475b18", "open_render_keyframe_dialog");
  menu_->addSeparator();
  add(renderFromStage, "c_70f7874f033abed2", "open_render_video_dialog");
  add(openInStage, "c_cab68a9b409b1795", "open_in_vellumbright_stage");
  menu_->addSeparator();
  QAction* remove = add(deleteTakes, "c_581ec25ddf017acb", "delete_timeline_takes");
  // Two keys, one action; the first is the one the menu shows beside the entry.
  remove->setShortcuts({QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::Key_Delete)});
  QAction* undo = add(undoDelete, "c_44c4fd940e15ea73", "undo_delete_timeline_takes");
  undo->setText("Undo Delete");
  undo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
  menu_->addSeparator();
  add(exportAll, "c_c9a556c12d5efda4", "open_export_selected_videos_dialog")->setText("Export These Videos…");

  // Labels that do not change with the selection are set once here; update() passes an empty label
  // for these entries.
  actions_[clearSelection]->setText("Clear Selection");
  actions_[markReviewed]->setText("Mark Selected Renders Reviewed");
  actions_[exportSelected]->setText("Export Selected Videos…");
  actions_[editScript]->setText("Edit Script Directly…");
  actions_[editAudio]->setText("Edit This Take’s Audio…");
  actions_[reviewKeyframes]->setText("Review Keyframe Changes…");
  actions_[openInStage]->setText("Open in Vellumbright Stage");

  if (window) {
    for (auto& [entry, item] : actions_) {
      // An action's shortcut works through the widgets it is added to. The keyframe mode entry is
      // left out because it just opens its submenu.
      if (entry != keyframeMode) window->addAction(item);
    }
  }

  NativeTimelineModel& model = operations_.model();
  // update() reads from each of these sources, so each has its signal here. A job that ends must
  // free its entry even with the menu closed, because a shortcut needs an enabled action.
  connect(&model, &NativeTimelineModel::changed, this, &TimelineSelectionMenu::update);
  connect(&operations_, &TimelineTakeOperations::changed, this, &TimelineSelectionMenu::update);
  connect(&studio_, &StudioModel::changed, this, &TimelineSelectionMenu::update);
  connect(&studio_.session(), &SessionController::changed, this, &TimelineSelectionMenu::update);
  connect(&studio_, &StudioModel::stageSetsChanged, this, &TimelineSelectionMenu::update);
  connect(&studio_.audio(), &AudioBatches::changed, this, &TimelineSelectionMenu::update);
  connect(&studio_.keyframes(), &KeyframeController::changed, this, &TimelineSelectionMenu::update);
  connect(&studio_.keyframes(), &KeyframeController::keyframeBatchChanged, this, &TimelineSelectionMenu::update);
  connect(&studio_.storyboards(), &StoryboardController::storyboardJobChanged, this, &TimelineSelectionMenu::update);
  connect(&studio_.revisions(), &RevisionController::revisionChanged, this, &TimelineSelectionMenu::update);
  connect(menu_.get(), &QMenu::aboutToShow, this, &TimelineSelectionMenu::update);
  update();
}

TimelineSelectionMenu::~TimelineSelectionMenu() = default;

// Adds an entry with an empty text, to be named by the constructor or update(). The lambda keeps
// controlID and event as bare pointers, so they must outlive the action; the string literals
// passed by the constructor do.
QAction* TimelineSelectionMenu::add(Entry entry, const char* controlID, const char* event) {
  QAction* item = menu_->addAction(QString());
  item->setObjectName(controlID);
  // Keys reach the window's actions only while no text field wants them.
  item->setShortcutContext(Qt::WindowShortcut);
  connect(item, &QAction::triggered, this, [this, entry, controlID, event] {
    // Recorded before choose(), so a trigger that choose() then refuses is counted as well.
    VellumbrightAnalytics::record(event, view, controlID, "button");
    choose(entry);
  });
  actions_[entry] = item;
  return item;
}

std::vector<std::string> TimelineSelectionMenu::targetIDs() const {
  std::vector<std::string> ids;
  for (const auto& target : operations_.deletionTargets()) ids.push_back(target.take.id);
  return ids;
}

bool TimelineSelectionMenu::sheetReady(Entry entry) const {
  // A missing callback counts as ready; one that is set has the last word.
  return !requests_.sheetReady || requests_.sheetReady(entry);
}

// s counts the selection and t the targets of an operation. The selection picks the wording, while
// the targets decide most of the enabling. With 3 takes selected and 3 targets, mute reads "Mute
// Video Audio (3 Takes)"; with nothing selected and one target it reads "Mute Video Audio on This
// Take" and can still be used.
void TimelineSelectionMenu::update() {
  const NativeTimelineModel& model = operations_.model();
  const auto targets = operations_.deletionTargets();
  const std::size_t s = model.selection().size();
  const std::size_t t = targets.size();
  std::size_t unlocked = 0;
  std::size_t staged = 0;
  for (const auto& target : targets) {
    // A take with no lock value counts as unlocked.
    if (!target.take.renderLocked.value_or(false)) ++unlocked;
    if (studio_.stageTakeIDs().count(target.take.id)) ++staged;
  }
  // True from one selected take on, so a single selected take gets the counted wording too.
  const bool many = s > 0;
  const bool connected = studio_.isConnected();
  const bool busy = model.busy();
  const bool working = studio_.working();
  const bool audioBatch = studio_.audio().backgroundAudioJob().has_value();
  const bool revising = studio_.revisions().running();
  const auto& keyframeBatch = studio_.keyframes().keyframeBatch();

  // An empty label leaves the text as it is, and an equal one is not set again, which spares a
  // change signal from the action.
  const auto set = [this](Entry entry, const QString& label, bool enabled) {
    QAction* item = actions_.at(entry);
    if (!label.isEmpty() && item->text() != label) item->setText(label);
    item->setEnabled(enabled);
  };
  const QString takes = " (" + count(t) + " Takes)";
  set(selectThese, "Select These " + count(model.items().size()), true);
  set(clearSelection, {}, true);
  set(markReviewed, {}, s > 0 && !busy && connected);
  set(exportSelected, {}, s > 0);
  set(editScript, {}, t == 1 && !busy && connected);
  set(revise, many ? "Revise Selected Takes with a Model (" + count(s) + ")…" : "Revise This Take with a Model…",
      t > 0 && !busy && !revising && connected);
  set(revisionProgress, revising ? "Revision Progress…" : "Review Script Changes…", true);
  set(subjectSwap, many ? "Change Character or Object" + takes + "…" : "Change Character or Object in This Take…",
      t > 0 && !busy && connected);
  // Shared by the mute, unmute and music entries: a running audio batch blocks them, while a busy
  // model does not.
  const bool audio = t > 0 && !audioBatch && connected;
  set(muteVideoAudio, many ? "Mute Video Audio" + takes : "Mute Video Audio on This Take", audio);
  set(unmuteVideoAudio, many ? "Unmute Video Audio" + takes : "Unmute Video Audio on This Take", audio);
  set(removeMusic, many ? "Remove Music from Video Audio" + takes : "Remove Music from Video Audio on This Take", audio);
  set(restoreMusic, many ? "Restore Video Audio Music" + takes : "Restore Video Audio Music on This Take", audio);
  set(lowerMusic, many ? "Lower the Music" + takes + "…" : "Lower the Music in This Take…",
      audio && sheetReady(lowerMusic));
  set(editAudio, {}, t == 1 && connected && sheetReady(editAudio));
  set(keyframeMode, many ? "Keyframe Mode (" + count(unlocked) + " Takes)" : "Keyframe Mode for This Take",
      unlocked > 0 && !busy && connected);
  set(batchKeyframes, many ? "Batch Keyframe Changes" + takes + "…" : "Batch Keyframe Changes for This Take…",
      t > 0 && !studio_.keyframes().keyframeBatchJob() && connected && sheetReady(batchKeyframes));
  set(regenerateStoryboards,
      many ? "Regenerate Storyboards" + takes + "…" : "Regenerate Storyboard for This Take…",
      t > 0 && !studio_.storyboards().storyboardJob() && connected && sheetReady(regenerateStoryboards));
  set(reviewKeyframes, {}, keyframeBatch && !keyframeBatch->items.empty() && sheetReady(reviewKeyframes));
  set(renderFromStage,
      many ? "Render from Stage Scenes (" + count(staged) + " of " + count(t) + " Takes)…"
           : "Render This Take from Its Stage Scene…",
      staged > 0 && connected && !busy && !working);
  set(openInStage, {}, studio_.selectedChapterID().has_value());
  set(deleteTakes, many ? "Delete Selected Takes (" + count(s) + ")" : "Delete This Take",
      t > 0 && !busy && !working && connected);
  set(undoDelete, {}, !operations_.deletedBatches().empty() && !busy && !working && connected);
  set(exportAll, {}, !model.items().empty());
}

void TimelineSelectionMenu::choose(Entry entry) {
  // A key reaches a disabled action's window only through a stale menu; enabling decides.
  update();
  if (!actions_.at(entry)->isEnabled()) return;
  NativeTimelineModel& model = operations_.model();
  // Taken after update(), so an enabled entry's condition holds for this list: editScript and
  // editAudio need exactly one target, which makes their front() valid.
  const auto targets = operations_.deletionTargets();
  const auto ids = targetIDs();
  // An empty std::function would throw when called; a request that was left unset does nothing
  // instead.
  const auto call = [](const auto& request, auto&&... arguments) {
    if (request) request(std::forward<decltype(arguments)>(arguments)...);
  };
  switch (entry) {
    case selectThese: {
      std::set<std::string> all;
      for (const auto& item : model.items()) all.insert(item.take.id);
      model.setSelection(std::move(all));
      break;
    }
    case clearSelection:
      model.setSelection({});
      break;
    case markReviewed:
      operations_.review(model.selection());
      break;
    case exportSelected: {
      // Walks the page and not the selection set, so the videos keep the page's order and a
      // selected take that is not on the page is left out.
      std::vector<NativeTimelineTake> chosen;
      for (const auto& item : model.items()) {
        if (model.selection().count(item.take.id)) chosen.push_back(item);
      }
      operations_.exportVideos(std::move(chosen));
      break;
    }
    case editScript: {
      model.pause();
      const Take take = targets.front().take;
      studio_.setSelectedTakeSnapshot(take);
      studio_.setSelectedTakeID(take.id);
      studio_.setDetailFocus(StudioModel::DetailFocus{StudioModel::DetailFocus::Kind::take, ""});
      call(requests_.edit, take);
      break;
    }
    case revise:
      model.pause();
      call(requests_.revise, ids);
      break;
    case revisionProgress:
      model.pause();
      // An empty list tells this request apart from a revision of chosen takes, which has at least
      // one target.
      call(requests_.revise, std::vector<std::string>());
      break;
    case subjectSwap:
      model.pause();
      call(requests_.subjectSwap, ids);
      break;
    case muteVideoAudio:
    case unmuteVideoAudio:
    case removeMusic:
    case restoreMusic:
      model.pause();
      switchAudio(entry, ids);
      break;
    case lowerMusic:
      model.pause();
      call(requests_.musicLevel, ids);
      break;
    case editAudio:
      model.pause();
      call(requests_.audioEdit, std::vector<std::string>{ids.front()});
      break;
    case keyframeMode:
      break;
    case batchKeyframes:
      model.pause();
      call(requests_.batchKeyframes, ids);
      break;
    case regenerateStoryboards:
      model.pause();
      call(requests_.storyboards, ids);
      break;
    case reviewKeyframes:
      model.pause();
      studio_.keyframes().setTimelineKeyframeReviewRequested(true);
      break;
    case renderFromStage: {
      // Of 5 targets with 2 in stage scenes, just those 2 IDs go on, the same 2 the label counted;
      // enabling has made sure there is at least one.
      std::vector<std::string> staged;
      for (const auto& id : ids) {
        if (studio_.stageTakeIDs().count(id)) staged.push_back(id);
      }
      call(requests_.render, staged, true);
      break;
    }
    case openInStage:
      model.pause();
      // This entry is enabled by a selected chapter alone, so there may be no target; then no take
      // is named.
      studio_.stage().openInStage(ids.empty() ? std::nullopt : std::optional<std::string>(ids.front()));
      break;
    case deleteTakes: {
      // The callback holds the studio and not this menu, so it does not depend on the menu still
      // being there when it runs.
      StudioModel* studio = &studio_;
      operations_.deleteTargets(
          [studio](std::vector<std::string> takeIDs) { return studio->takeActions().deleteTakes(std::move(takeIDs)); });
      break;
    }
    case undoDelete: {
      StudioModel* studio = &studio_;
      operations_.undoDelete(
          [studio](std::vector<std::string> takeIDs) { return studio->takeActions().restoreTakes(std::move(takeIDs)); });
      break;
    }
    case exportAll:
      operations_.exportVideos(model.items());
      break;
  }
}

// The two batch calls read their flag in opposite ways: for background audio true turns the sound
// on, so unmuting passes true; for music true takes it away, so removing passes true. The page is
// loaded again afterwards, also when the list is empty.
QCoro::Task<> TimelineSelectionMenu::switchAudio(Entry entry, std::vector<std::string> takeIDs) {
  // The menu can be deleted while the batch is awaited; self turns null then, and no member may be
  // touched after the await without that check.
  QPointer<TimelineSelectionMenu> self(this);
  if (!takeIDs.empty()) {
    AudioBatches& audio = studio_.audio();
    if (entry == muteVideoAudio || entry == unmuteVideoAudio) {
      auto batch = audio.setBackgroundAudio(std::move(takeIDs), entry == unmuteVideoAudio);
      co_await batch;
    } else {
      auto batch = audio.setVideoMusicRemoved(std::move(takeIDs), entry == removeMusic);
      co_await batch;
    }
  }
  if (!self) co_return;
  auto reloading = reload();
  co_await reloading;
}

QCoro::Task<> TimelineSelectionMenu::reload() {
  auto loading = operations_.model().load(std::nullopt, std::nullopt);
  co_await loading;
}

// Rebuilds the submenu from the unlocked targets. The loop overwrites framing with each of them,
// so it has meaning for a single one: with 1 unlocked take its framing is handed on, with 3 it is
// reset and the items get none.
void TimelineSelectionMenu::fillKeyframeModes() {
  keyframeModes_->clear();
  std::vector<std::string> unlocked;
  std::optional<NativeTakeFraming> framing;
  for (const auto& target : operations_.deletionTargets()) {
    if (target.take.renderLocked.value_or(false)) continue;
    unlocked.push_back(target.take.id);
    framing = target.framing;
  }
  if (unlocked.size() != 1) framing.reset();
  // With every target locked, or none at all, the cleared submenu stays empty.
  if (unlocked.empty()) return;
  // The framing change may finish after the model is gone; reloadPage() then finds a null pointer
  // and returns.
  QPointer<NativeTimelineModel> model(&operations_.model());
  FramingChanged changed = [model] { return reloadPage(model); };
  TakeFrameModeItems{studio_, unlocked, framing, changed}.addTo(keyframeModes_);
}

}  // namespace vb
