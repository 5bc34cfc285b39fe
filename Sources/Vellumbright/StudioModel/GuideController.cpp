/*
 * Works out which production step of the selected chapter is done and which comes next, by
 * combining counts read from the engine with marks the user sets by hand. The marks and the
 * visibility are loaded from the user defaults at construction and saved when set; the counts live
 * in memory and come from refreshGuide, which has to run again after a chapter switch. Queries
 * read this cached state and the studio's current selection without waiting for the engine.
 */
#include "Vellumbright/StudioModel/GuideController.hpp"

#include <algorithm>
#include <set>

#include <QPointer>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

namespace {

NativeProductionProgress progressOf(NativeEngine& engine, const std::string& chapterID) {
  return productionProgress(engine, chapterID);
}

}  // namespace

// These names are what the saved marks hold, so renaming one orphans the marks already stored
// under it. The return after the switch serves a value outside the enumerators.
std::string rawValue(GuideStep step) {
  switch (step) {
    case GuideStep::story: return "story";
    case GuideStep::cast: return "cast";
    case GuideStep::voices: return "voices";
    case GuideStep::storyboards: return "storyboards";
    case GuideStep::refine: return "refine";
    case GuideStep::render: return "render";
    case GuideStep::perfect: return "perfect";
    case GuideStep::export_: return "export";
  }
  return "story";
}

// guideNext takes its order from this list and guideStep finds names through it, so a step left
// out here is neither suggested nor recognised.
const std::vector<GuideStep>& allGuideSteps() {
  static const std::vector<GuideStep> steps{GuideStep::story,  GuideStep::cast,   GuideStep::voices,
                                            GuideStep::storyboards, GuideStep::refine, GuideStep::render,
                                            GuideStep::perfect, GuideStep::export_};
  return steps;
}

std::optional<GuideStep> guideStep(const std::string& raw) {
  for (const auto step : allGuideSteps()) {
    if (rawValue(step) == raw) return step;
  }
  return std::nullopt;
}

bool canMarkDone(GuideStep step) {
  return step == GuideStep::voices || step == GuideStep::refine || step == GuideStep::perfect;
}

GuideController::GuideController(StudioModel& studio) : studio_(studio) {
  auto& defaults = platform::UserDefaults::standard();
  // Two separate try blocks: an exception while reading the visibility still lets the marks load,
  // and the member concerned keeps its default.
  try {
    if (const auto stored = defaults.value(visibleKey); stored && stored->is_boolean()) guideVisible_ = stored->get<bool>();
  } catch (...) {
  }
  try {
    const auto stored = defaults.value(marksKey);
    if (stored && stored->is_object()) {
      std::map<std::string, std::vector<std::string>> marks;
      bool wellFormed = true;
      // Collected in a local map so that nothing reaches guideMarks_ until all lists have passed:
      // {"c1":["cast"],"c2":[3]} leaves c1 unmarked too. Step names are not checked against the
      // known steps.
      for (const auto& [chapterID, list] : stored->items()) {
        if (!list.is_array()) {
          wellFormed = false;
          break;
        }
        std::vector<std::string> steps;
        for (const auto& name : list) {
          if (!name.is_string()) {
            wellFormed = false;
            break;
          }
          steps.push_back(name.get<std::string>());
        }
        if (!wellFormed) break;
        marks[chapterID] = std::move(steps);
      }
      // A map of another shape is ignored as a whole, as if nothing were marked.
      if (wellFormed) guideMarks_ = std::move(marks);
    }
  } catch (...) {
  }
}

GuideController::~GuideController() = default;

void GuideController::setGuideVisible(bool visible) {
  platform::UserDefaults::standard().setIfWritable(visibleKey, visible);
  if (guideVisible_ == visible) return;
  guideVisible_ = visible;
  emit guideChanged();
}

void GuideController::setProgress(std::optional<NativeProductionProgress> progress) {
  if (guideProgress_ == progress) return;
  guideProgress_ = std::move(progress);
  emit guideChanged();
}

bool GuideController::marked(GuideStep step) const {
  const auto& chapter = studio_.selectedChapterID();
  if (!chapter) return false;
  const auto found = guideMarks_.find(*chapter);
  if (found == guideMarks_.end()) return false;
  return std::find(found->second.begin(), found->second.end(), rawValue(step)) != found->second.end();
}

bool GuideController::guideDone(GuideStep step) const {
  if (!guideProgress_ || !studio_.selectedChapterID()) return false;
  const auto& counts = *guideProgress_;
  switch (step) {
    case GuideStep::story: return counts.hasStory();
    case GuideStep::cast: return counts.castReady();
    // The counts or the mark is enough here, so clearing the mark does not reopen the step while
    // the counts report it ready.
    case GuideStep::voices: return counts.voicesReady() || marked(step);
    case GuideStep::storyboards: return counts.keyframesReady();
    case GuideStep::refine:
    case GuideStep::perfect: return marked(step);
    case GuideStep::render: return counts.videoReady();
    case GuideStep::export_: return counts.exported();
  }
  return false;
}

// Later steps do not matter once an earlier one is open: with story and cast done and voices not,
// the answer is voices even if the storyboards are ready.
std::optional<GuideStep> GuideController::guideNext() const {
  if (!studio_.selectedChapterID()) return GuideStep::story;
  for (const auto step : allGuideSteps()) {
    if (!guideDone(step)) return step;
  }
  return std::nullopt;
}

QCoro::Task<> GuideController::refreshGuide() {
  const auto engine = studio_.session().engine();
  // A copy, not a reference, because it is compared with the selection again after the wait.
  const auto chapterID = studio_.selectedChapterID();
  if (!engine || !studio_.isConnected() || !chapterID) {
    setProgress(std::nullopt);
    co_return;
  }
  auto read = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &progressOf, *chapterID);
  if (read.dropped) co_return;
  // Counts read for a chapter that is no longer selected would show under the wrong chapter.
  if (studio_.selectedChapterID() != chapterID) co_return;
  setProgress(read.ok() ? std::optional<NativeProductionProgress>(*read.value) : std::nullopt);
}

void GuideController::markGuide(GuideStep step, bool done) {
  const auto& chapter = studio_.selectedChapterID();
  if (!chapter) return;
  const auto listed = guideMarks_.find(*chapter);
  std::set<std::string> steps;
  if (listed != guideMarks_.end()) steps.insert(listed->second.begin(), listed->second.end());
  if (done) {
    steps.insert(rawValue(step));
  } else {
    steps.erase(rawValue(step));
  }
  // A set of text iterates in ascending order, which is the order stored.
  guideMarks_[*chapter] = std::vector<std::string>(steps.begin(), steps.end());
  // Clearing the last mark leaves the chapter with an empty list, which loads again as well
  // formed. Saving and the signal happen even when the mark was already as asked.
  platform::UserDefaults::standard().setIfWritable(marksKey, nlohmann::json(guideMarks_));
  emit guideChanged();
}

}  // namespace vb
