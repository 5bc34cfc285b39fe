/*
 * Builds the toolbar's two drop-down buttons and decides when their items can be used. Each
 * constructor adds its actions, wires what a click does, connects refresh() to the signals that
 * can make the items stale, and calls it once itself. refresh() copies the studio's selection into
 * ids_ and derives labels and enabled states from it and from the studio's running jobs. A click
 * records an analytics event, then asks the toolbar or the studio for a sheet, or runs a coroutine
 * through start(), which turns a failure into the studio's error. The control ID ties it together:
 * it names the action for lookup and for analytics.
 */
#include "Vellumbright/RenderViews/TakeToolbarMenus.hpp"

#include <algorithm>
#include <functional>

#include <QAction>
#include <QMenu>
#include <QCoro/QCoroTask>

#include "Platform/Uuid.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/RenderViews/TakeFilterBar.hpp"
#include "Vellumbright/RenderViews/TakeToolbarSheets.hpp"
#include "Vellumbright/StudioModel/AudioBatches.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/RevisionController.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/StoryboardController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

constexpr const char* view = "take_filter_bar";

// Some items share one event name, as Revise and Review do with "open_revise_script_dialog", so
// the control ID is what tells their clicks apart.
void record(const char* event, const char* control) { VellumbrightAnalytics::record(event, view, control, "button"); }

// The toolbar's row never stretches or truncates a menu.
void styleMenuButton(QToolButton* button, const char* name, const QString& label, const char* symbol,
                     const QString& help, QMenu* menu) {
  button->setObjectName(name);
  button->setText(label);
  button->setIcon(symbolIcon(symbol));
  button->setProperty("symbol", symbol);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setPopupMode(QToolButton::InstantPopup);
  button->setToolTip(help);
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // QMenu hides its actions' tooltips by default, so without this the help texts given to
  // makeItem() would not appear.
  menu->setToolTipsVisible(true);
  // setMenu() does not take ownership. Both callers create the menu as a child of the button,
  // which is what frees it.
  button->setMenu(menu);
}

// The new action is a child of the menu and carries the control ID as its object name. Both item()
// methods find it by that name, so an ID must be used once per menu. With empty help the tooltip
// stays unset, and Qt then falls back to the label.
QAction* makeItem(QMenu* menu, const char* controlID, const QString& label, const QString& help) {
  QAction* action = menu->addAction(label);
  action->setObjectName(controlID);
  if (!help.isEmpty()) action->setToolTip(help);
  return action;
}

// Copies the ids in the selection's own iteration order, so the list stays as it is when the
// studio's selection changes afterwards.
std::vector<std::string> selectionList(const StudioModel& studio) {
  const auto& ids = studio.selectedTakeIDs();
  return {ids.begin(), ids.end()};
}

// An item's work runs on its own after the click; the studio reports how it went. A refusal that
// still arrives here as an exception is shown the same way, never lost.
QCoro::Task<> start(StudioModel& studio, std::function<QCoro::Task<>()> work) {
  // work is a by-value parameter, so the closure and the ids it captured live in this coroutine's
  // frame until the awaited task ends. Callers drop the returned task: a QCoro task starts at once
  // and keeps running without its handle. Calling work() inside the try also catches what it
  // throws before it returns a task.
  try {
    auto running = work();
    co_await running;
  } catch (const NativeFailure& failure) {
    // NativeFailure has its own handler, placed first, so that the user sees its message field and
    // not what().
    studio.setError(failure.message);
  } catch (const std::exception& failure) {
    studio.setError(std::string(failure.what()));
  }
}

// Adapts a task with a result to the Task<> that start() expects. The inner task is held in this
// frame while it runs, and an exception from it passes through the co_await to start().
QCoro::Task<> discardCount(QCoro::Task<std::int64_t> task) {
  co_await task;
}

// ---- Revise
constexpr const char* reviseID = "c_5a2844e9f6d6de9";
constexpr const char* reviewID = "c_1c29343eede74495";
constexpr const char* batchID = "c_6a635eb39b4fd03f";
constexpr const char* storyboardsID = "c_bb617be2d6947dc1";
constexpr const char* reviewKeyframesID = "c_2f261b020fb4e2b";

// ---- Tools
constexpr const char* addLinkedID = "c_f056403a928f7d40";
constexpr const char* removeLinkedID = "c_f056413a928f7ef3";
constexpr const char* swapID = "c_8c3841a7a92ebe1a";
constexpr const char* takeAudioID = "c_931a34c5403bc723";
constexpr const char* lowerMusicID = "c_de3cb401ff963bf5";
constexpr const char* muteSpeakerID = "c_42ab8f3a71cb98ee";
constexpr const char* muteVoiceID = "c_216f6cbf54fdc410";
constexpr const char* unmuteVoiceID = "c_7d4a635e32071dd9";
constexpr const char* muteVideoID = "c_82fda42383aa2d0b";
constexpr const char* unmuteVideoID = "c_cc5ae51e19b682bc";
constexpr const char* removeMusicID = "c_4d513a60bc989b4f";
constexpr const char* restoreMusicID = "c_2e26d29932f9eb54";
constexpr const char* addEffectsID = "c_f056423a928f80a6";
constexpr const char* removeEffectsID = "c_f056433a928f8259";
constexpr const char* stageID = "c_f07720c3c6ba6bd6";
constexpr const char* storyboardID = "c_65c67253e35a9017";
constexpr const char* deleteID = "c_27618b4d063181fa";

// The items that refresh() enables and disables together, because they all wait for the same
// background audio job. A new batch item has to be listed here too, or it stays clickable while
// such a job runs.
const char* const batchItems[] = {muteVoiceID, unmuteVoiceID, muteVideoID, unmuteVideoID, removeMusicID, restoreMusicID};

}  // namespace

// ---- Revise

ReviseMenu::ReviseMenu(StudioModel& studio, TakeFilterBar& bar, TakeSheetRegistry& sheets, QWidget* parent)
    : QToolButton(parent), studio_(studio), bar_(bar), sheets_(sheets), menu_(new QMenu(this)) {
  menu_->setObjectName("reviseMenuItems");
  styleMenuButton(this, id, "Revise", "square.and.pencil",
                  "Have a script model revise the selected takes, or review proposed changes", menu_);

  // Both script items go through this request, and the studio's revisionRequest is what brings the
  // sheet up, not the toolbar. The id comes from the session's environment when that supplies a
  // generator, and from the platform otherwise. The lambda is copied into the connections below,
  // so it may outlive the constructor.
  const auto request = [this](std::vector<std::string> takeIDs) {
    const auto& uuid = studio_.session().environment().uuid;
    studio_.setRevisionRequest(ScriptRevisionRequest{uuid ? uuid() : platform::Uuid::make(), std::move(takeIDs)});
  };
  connect(add(reviseID, "Revise Script with Model\u2026"), &QAction::triggered, this, [this, request] {
    record("open_revise_script_dialog", reviseID);
    // Passes a copy of ids_, since the parameter is taken by value. A refresh after the click
    // cannot change the request.
    request(ids_);
  });
  connect(add(reviewID, "Review Script Changes\u2026"), &QAction::triggered, this, [request] {
    record("open_revise_script_dialog", reviewID);
    // The chapter's revisions, with the running one's progress: no takes to compose for.
    request({});
  });
  menu_->addSeparator();
  connect(add(batchID, "Batch Keyframe Changes\u2026"), &QAction::triggered, this, [this] {
    record("open_rerender_keyframes_dialog", batchID);
    bar_.present(TakeToolbarSheet::keyframeBatch);
  });
  QAction* storyboards = add(storyboardsID, "Regenerate Storyboards\u2026");
  storyboards->setToolTip("New keyframes for the selected takes, drawn as storyboards with the takes around them so they "
                          "follow the story");
  connect(storyboards, &QAction::triggered, this, [this] {
    record("open_rerender_keyframes_dialog", storyboardsID);
    bar_.present(TakeToolbarSheet::storyboards);
  });
  connect(add(reviewKeyframesID, "Review Keyframe Changes\u2026"), &QAction::triggered, this, [this] {
    record("open_render_keyframe_dialog", reviewKeyframesID);
    // The review is raised as state on the keyframe controller and not through bar_.present(),
    // unlike the two items above.
    studio_.keyframes().setKeyframeBatchReviewRequested(true);
  });

  connect(menu_, &QMenu::aboutToShow, this, &ReviseMenu::refresh);
  connect(&studio_, &StudioModel::changed, this, &ReviseMenu::refresh);
  // A sheet can be registered or removed while the toolbar exists, and the items that depend on it
  // must follow.
  connect(&sheets_, &TakeSheetRegistry::changed, this, &ReviseMenu::refresh);
  // Has to come after every add() above: refresh() dereferences what item() returns without a
  // check, and item() gives null for an action that does not exist yet.
  refresh();
}

QAction* ReviseMenu::add(const char* controlID, const QString& label) { return makeItem(menu_, controlID, label, {}); }

// Looks through the menu's children by object name and returns null for an unknown ID. Section
// headings and separators are actions as well, but they have no control ID as a name and so never
// match.
QAction* ReviseMenu::item(const char* controlID) const { return menu_->findChild<QAction*>(controlID); }

void ReviseMenu::refresh() {
  // Taken first, because the conditions below and the click handlers work from this copy and not
  // from the live selection.
  ids_ = selectionList(studio_);
  const bool connected = studio_.isConnected();
  const bool any = !ids_.empty();
  const bool revising = studio_.revisions().running();
  const bool revisionSheet = sheets_.has(TakeToolbarSheet::scriptRevision);
  // The button depends on the connection alone and not on the selection, so that reviewing script
  // or keyframe changes stays reachable with no take selected.
  setEnabled(connected);

  item(reviseID)->setEnabled(any && !revising && connected && revisionSheet);
  QAction* review = item(reviewID);
  // One action has two labels: while a revision runs it leads to the progress, otherwise to the
  // proposed changes. It needs no selected takes because its request carries an empty list.
  review->setText(revising ? "Revision Progress\u2026" : "Review Script Changes\u2026");
  review->setEnabled(revisionSheet);
  // A running keyframe batch blocks a second one, just as a running storyboard job blocks the
  // storyboard item below. The two jobs do not block each other's item here.
  item(batchID)->setEnabled(any && !studio_.keyframes().keyframeBatchJob() && connected &&
                            sheets_.has(TakeToolbarSheet::keyframeBatch));
  item(storyboardsID)->setEnabled(any && !studio_.storyboards().storyboardJob() && connected &&
                                  sheets_.has(TakeToolbarSheet::storyboards));
  const auto& batch = studio_.keyframes().keyframeBatch();
  // There may be no batch at all, so that is tested before its items are read. A batch without
  // items has nothing to review and leaves the action disabled.
  item(reviewKeyframesID)->setEnabled(batch && !batch->items.empty() && sheets_.has(TakeToolbarSheet::keyframeReview));
}

// ---- Tools

ToolsMenu::ToolsMenu(StudioModel& studio, TakeFilterBar& bar, TakeSheetRegistry& sheets, QWidget* parent)
    : QToolButton(parent), studio_(studio), bar_(bar), sheets_(sheets), menu_(new QMenu(this)) {
  menu_->setObjectName("toolsMenuItems");
  styleMenuButton(this, id, "Tools", "wrench.and.screwdriver", "Apply a tool to the selected takes", menu_);

  // For items that hand a take tool to the toolbar, which opens the shared tool sheet for it. The
  // captured pointers refer to string constants, so they stay valid for as long as the connection
  // does.
  const auto tool = [this](const char* controlID, const QString& label, const char* event, NativeTakeTool chosen) {
    connect(add(controlID, label), &QAction::triggered, this, [this, controlID, event, chosen] {
      record(event, controlID);
      bar_.presentTool(chosen);
    });
  };
  const auto sheet = [this](const char* controlID, const QString& label, const char* event, TakeToolbarSheet which,
                            const QString& help) {
    connect(add(controlID, label, help), &QAction::triggered, this, [this, controlID, event, which] {
      record(event, controlID);
      bar_.present(which);
    });
  };
  // `work` gets the ids the items were last built with.
  const auto batch = [this](const char* controlID, const QString& label, const QString& help,
                            std::function<QCoro::Task<>(StudioModel&, std::vector<std::string>)> work) {
    connect(add(controlID, label, help), &QAction::triggered, this, [this, controlID, work] {
      record("toggle_voice_option", controlID);
      // The ids are copied before the work starts. refresh() reassigns ids_ whenever the studio
      // changes, which may well happen while the batch is running, and the batch must keep to the
      // takes that were selected at the click.
      std::vector<std::string> ids = ids_;
      StudioModel& studio = studio_;
      start(studio_, [&studio, ids, work] { return work(studio, ids); });
    });
  };

  menu_->addSection("Linked scene subjects");
  tool(addLinkedID, "Add Linked Scene Subjects\u2026", "open_add_linked_subjects_dialog",
       NativeTakeTool::addLinkedSubjects);
  tool(removeLinkedID, "Remove Linked Scene Subjects\u2026", "open_remove_linked_subjects_dialog",
       NativeTakeTool::removeLinkedSubjects);
  // Goes through sheet and not tool, as the swap has a sheet of its own and is no NativeTakeTool.
  sheet(swapID, "Change Character or Object\u2026", "open_add_linked_subjects_dialog", TakeToolbarSheet::subjectSwap,
        "Put one character or object in place of another in the selected takes: their prompts are updated, their "
        "keyframes are marked for updating, and a new speaker\u2019s voice is applied");

  menu_->addSection("Audio");
  sheet(takeAudioID, "Edit Take Audio\u2026", "open_voice_dialog", TakeToolbarSheet::takeAudio,
        "Change where the selected take\u2019s audio starts and ends in the chapter recording");
  sheet(lowerMusicID, "Lower the Music\u2026", "toggle_voice_option", TakeToolbarSheet::musicLevel,
        "Make music in the selected takes\u2019 recordings quieter, on a sliding scale. Listen before applying; the "
        "original recording is kept.");
  sheet(muteSpeakerID, "Mute or Unmute a Character\u2026", "toggle_voice_option", TakeToolbarSheet::speakerMute,
        "Mute or unmute everything one character (or the narrator) says, in the selected takes or in all their takes. "
        "Muted speech is left out of exports.");
  // The second argument of setTakeAudio() is the mute for the take's recording, the third the one
  // for the video's own sound. The four mute items fill one and pass nullopt for the other: Mute
  // Voice-Over sends (ids, true, nullopt), Unmute Video Audio sends (ids, nullopt, false).
  batch(muteVoiceID, "Mute Voice-Over on Selected Takes",
        "Leave each take\u2019s recording (narration or performance) out of its video, the timeline and exports. New "
        "renders of these takes come out muted.",
        [](StudioModel& studio, std::vector<std::string> ids) {
          return studio.audio().setTakeAudio(std::move(ids), true, std::nullopt);
        });
  batch(unmuteVoiceID, "Unmute Voice-Over on Selected Takes", {}, [](StudioModel& studio, std::vector<std::string> ids) {
    return studio.audio().setTakeAudio(std::move(ids), false, std::nullopt);
  });
  batch(muteVideoID, "Mute Video Audio on Selected Takes",
        "Leave the renderer\u2019s own music, ambience and effects out of each take\u2019s video, the timeline and "
        "exports, keeping the take\u2019s recording. New renders of these takes come out the same way.",
        [](StudioModel& studio, std::vector<std::string> ids) {
          return studio.audio().setTakeAudio(std::move(ids), std::nullopt, true);
        });
  batch(unmuteVideoID, "Unmute Video Audio on Selected Takes", {}, [](StudioModel& studio, std::vector<std::string> ids) {
    return studio.audio().setTakeAudio(std::move(ids), std::nullopt, false);
  });
  batch(removeMusicID, "Remove Music from Video Audio on Selected Takes",
        "Keep the renderer\u2019s sound effects and ambience (wings flapping, a pot breaking) in each take\u2019s video, "
        "the timeline and exports, and remove its music. Separation runs on this computer; new renders of these "
        "takes follow the setting.",
        [](StudioModel& studio, std::vector<std::string> ids) {
          return studio.audio().setVideoMusicRemoved(std::move(ids), true);
        });
  batch(restoreMusicID, "Restore Video Audio Music on Selected Takes", {},
        [](StudioModel& studio, std::vector<std::string> ids) {
          return studio.audio().setVideoMusicRemoved(std::move(ids), false);
        });

  menu_->addSection("Sound effects");
  tool(addEffectsID, "Add Sound Effects\u2026", "open_add_sound_effects_dialog", NativeTakeTool::addSoundEffects);
  tool(removeEffectsID, "Remove Sound Effects\u2026", "open_remove_sound_effects_dialog",
       NativeTakeTool::removeSoundEffects);

  menu_->addSection("Render from");
  // The label is a placeholder for the time until the refresh() at the end of the constructor,
  // which puts in the real counts.
  QAction* stage = add(stageID, "3D Scenes (0 of 0 selected have one)",
                       "The selected takes with a Vellumbright Stage 3D scene render from it: the 3D video plus the "
                       "linked characters and objects. The others stay on the storyboard.");
  connect(stage, &QAction::triggered, this, [this] {
    record("change_render_reference_option", stageID);
    // Copied for the same reason as in the batch items: the coroutine outlasts this handler, and
    // ids_ may be rebuilt meanwhile.
    std::vector<std::string> ids = ids_;
    StudioModel& studio = studio_;
    // The count of changed takes is the stage link's to report.
    start(studio_, [&studio, ids] { return discardCount(studio.stage().setStageBasis(ids, true)); });
  });
  QAction* storyboard = add(storyboardID, "Storyboard",
                            "The selected takes render the original way, from their keyframe, sheets and audio, without "
                            "the 3D video. Their 3D scenes are kept. Takes whose keyframe was made from the 3D scene "
                            "can get back the keyframe they had before.");
  connect(storyboard, &QAction::triggered, this, [this] {
    record("change_render_reference_option", storyboardID);
    std::vector<std::string> ids = ids_;
    StudioModel& studio = studio_;
    start(studio_, [&studio, ids] { return studio.stage().switchToStoryboard(ids); });
  });

  menu_->addSection("Takes");
  QAction* remove = add(deleteID, "Delete Selected Takes\u2026");
  remove->setProperty("destructive", true);
  connect(remove, &QAction::triggered, this, [this] {
    record("open_delete_selected_takes_dialog", deleteID);
    // Nothing is deleted here. The toolbar asks first, and what happens next depends on that
    // answer.
    bar_.confirmDelete();
  });

  connect(menu_, &QMenu::aboutToShow, this, &ToolsMenu::refresh);
  connect(&studio_, &StudioModel::changed, this, &ToolsMenu::refresh);
  connect(&sheets_, &TakeSheetRegistry::changed, this, &ToolsMenu::refresh);
  // Last for the same reason as in ReviseMenu: every item must exist before refresh() looks it up.
  refresh();
}

QAction* ToolsMenu::add(const char* controlID, const QString& label, const QString& help) {
  return makeItem(menu_, controlID, label, help);
}

QAction* ToolsMenu::item(const char* controlID) const { return menu_->findChild<QAction*>(controlID); }

void ToolsMenu::refresh() {
  ids_ = selectionList(studio_);
  const bool connected = studio_.isConnected();
  const bool any = !ids_.empty();
  // This gate covers the whole menu: no selection, no connection or a running take tool job closes
  // it. Several items below therefore test just their own sheet. Anyone loosening this line has to
  // add the missing conditions to those items.
  setEnabled(any && connected && !studio_.takeActions().takeToolJob());

  const bool toolSheet = sheets_.has(TakeToolbarSheet::takeTool);
  // The four tools share one sheet, so a single registration enables or disables them together.
  for (const char* tool : {addLinkedID, removeLinkedID, addEffectsID, removeEffectsID}) item(tool)->setEnabled(toolSheet);
  item(swapID)->setEnabled(any && connected && sheets_.has(TakeToolbarSheet::subjectSwap));
  // The sheet edits where one recording starts and ends, so exactly one take must be selected. Two
  // or more disable it, unlike the other audio items.
  item(takeAudioID)->setEnabled(ids_.size() == 1 && connected && sheets_.has(TakeToolbarSheet::takeAudio));
  item(lowerMusicID)->setEnabled(sheets_.has(TakeToolbarSheet::musicLevel));
  item(muteSpeakerID)->setEnabled(sheets_.has(TakeToolbarSheet::speakerMute));
  const bool batches = any && !studio_.audio().backgroundAudioJob() && connected;
  for (const char* batch : batchItems) item(batch)->setEnabled(batches);

  const auto& stageTakes = studio_.stageTakeIDs();
  const auto& basis = studio_.stageBasisIDs();
  // Counts the selected takes that have a 3D scene. With three takes selected and two of them in
  // stageTakes, the label reads "3D Scenes (2 of 3 selected have one)" and the item is enabled.
  // With none in the set it is disabled.
  const auto stageCount = std::count_if(ids_.begin(), ids_.end(), [&](const std::string& id) { return stageTakes.count(id) > 0; });
  QAction* stage = item(stageID);
  stage->setText(QString("3D Scenes (%1 of %2 selected have one)").arg(stageCount).arg(ids_.size()));
  stage->setEnabled(stageCount >= 1);
  // One selected take is enough, and either set will do: a take already based on its scene can be
  // switched back, and so can one that merely has a scene.
  item(storyboardID)->setEnabled(std::any_of(ids_.begin(), ids_.end(), [&](const std::string& id) {
    return basis.count(id) > 0 || stageTakes.count(id) > 0;
  }));
}

}  // namespace vb
