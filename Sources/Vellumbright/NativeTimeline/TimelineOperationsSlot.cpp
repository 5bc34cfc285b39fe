// Where the take operations and the selection menu attach to the timeline window: they live as
// long as the model (children of it), open sheets through the window's request fields, and add
// the menu's actions to the window so Delete, Backspace and Ctrl+Z work with the menu closed.
#include <optional>

#include <QMenu>
#include <QPointer>

#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineClipMenu.hpp"
#include "Vellumbright/NativeTimeline/TimelineSelectionMenu.hpp"
#include "Vellumbright/NativeTimeline/TimelineSheets.hpp"
#include "Vellumbright/NativeTimeline/TimelineTakeOperations.hpp"
#include "Vellumbright/NativeTimeline/TimelineViewState.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

void NativeTimelineView::attachOperations() {
  TimelineOperationServices services;
  services.pool = studio_.pools().shortCalls;
  services.copying = studio_.pools().longJobs;
  services.presenter = studio_.session().environment().presentPanel;
  operations_ = new TimelineTakeOperations(*model_, services);

  TimelineViewState* state = state_;
  const auto set = [state](void (TimelineViewState::*field)(std::optional<TimelineTakeSet>)) {
    return [state, field](std::vector<std::string> takeIDs) { (state->*field)(TimelineTakeSet::make(std::move(takeIDs))); };
  };
  TimelineMenuRequests requests;
  requests.edit = [state](const Take& take) { state->setEditing(take); };
  requests.revise = [state](std::vector<std::string> takeIDs) {
    state->setRevision(ScriptRevisionRequest{TimelineTakeSet::make({}).id, std::move(takeIDs)});
  };
  requests.subjectSwap = set(&TimelineViewState::setSubjectSwap);
  requests.musicLevel = set(&TimelineViewState::setMusicLevel);
  requests.audioEdit = set(&TimelineViewState::setAudioEdit);
  requests.batchKeyframes = set(&TimelineViewState::setBatchKeyframes);
  requests.storyboards = set(&TimelineViewState::setStoryboards);
  requests.render = [this](std::vector<std::string> takeIDs, bool stage) { render(std::move(takeIDs), stage); };
  // An entry whose sheet this build lacks stays disabled. The sheets go before the menu when the
  // window does.
  QPointer<TimelineSheets> sheets(sheets_);
  requests.sheetReady = [sheets](int entry) {
    std::optional<TimelineSheet> sheet;
    switch (entry) {
      case TimelineSelectionMenu::lowerMusic: sheet = TimelineSheet::musicLevel; break;
      case TimelineSelectionMenu::editAudio: sheet = TimelineSheet::audioEdit; break;
      case TimelineSelectionMenu::batchKeyframes: sheet = TimelineSheet::batchKeyframes; break;
      case TimelineSelectionMenu::regenerateStoryboards: sheet = TimelineSheet::storyboards; break;
      case TimelineSelectionMenu::reviewKeyframes: sheet = TimelineSheet::keyframeReview; break;
      default: return true;
    }
    return sheets && sheets->available(*sheet);
  };
  selectionMenu_ = new TimelineSelectionMenu(studio_, *operations_, std::move(requests), this);
  connect(sheets_, &TimelineSheets::availabilityChanged, selectionMenu_, &TimelineSelectionMenu::update);
}

void fillClipMenu(QMenu* menu, NativeTimelineView& window, const Take& take) {
  TimelineViewState* state = &window.state();
  std::function<void(std::vector<std::string>)> audioEdit;
  // Without the take audio editor the entry shows, disabled.
  if (window.sheets().available(TimelineSheet::audioEdit)) {
    audioEdit = [state](std::vector<std::string> takeIDs) { state->setAudioEdit(TimelineTakeSet::make(std::move(takeIDs))); };
  }
  fillClipMenu(menu, window.studio(), window.model(), take, std::move(audioEdit));
}

}  // namespace vb
