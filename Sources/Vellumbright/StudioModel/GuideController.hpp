#pragma once
// The production guide's state: the selected chapter's production counts, the steps the user
// marked done by hand (per chapter), whether the guide is shown, and which step comes next.
// Main thread only. Every change is announced by `guideChanged()`.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/Books/NativeProductionGuide.hpp"

namespace vb {

class StudioModel;

// The guide's steps, in the order the next one is sought.
enum class GuideStep { story, cast, voices, storyboards, refine, render, perfect, export_ };

// The step's stored name: "story", ..., "export".
std::string rawValue(GuideStep step);
std::optional<GuideStep> guideStep(const std::string& raw);
const std::vector<GuideStep>& allGuideSteps();
// Only voices, refine and perfect read their hand marks.
bool canMarkDone(GuideStep step);

class GuideController : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* visibleKey = "native.guide.visible";
  static constexpr const char* marksKey = "native.guide.marks";

  // Reads the visibility and the marks from the settings; a value of another shape is ignored.
  // `studio` owns this controller and outlives it.
  explicit GuideController(StudioModel& studio);
  ~GuideController() override;

  const std::optional<NativeProductionProgress>& guideProgress() const { return guideProgress_; }
  const std::map<std::string, std::vector<std::string>>& guideMarks() const { return guideMarks_; }
  bool guideVisible() const { return guideVisible_; }
  // Every call saves the value; only a change is announced.
  void setGuideVisible(bool visible);

  // Whether `step` is done for the selected chapter.
  bool guideDone(GuideStep step) const;
  // The first step not done; story without a chapter; none when every step is done.
  std::optional<GuideStep> guideNext() const;
  // Reads the selected chapter's counts; none without a connected engine, a chapter, or on failure.
  QCoro::Task<> refreshGuide();
  // Sets or clears the selected chapter's hand mark for `step`; nothing without a chapter.
  void markGuide(GuideStep step, bool done);

 signals:
  void guideChanged();

 private:
  void setProgress(std::optional<NativeProductionProgress> progress);
  bool marked(GuideStep step) const;

  StudioModel& studio_;
  std::optional<NativeProductionProgress> guideProgress_;
  std::map<std::string, std::vector<std::string>> guideMarks_;
  bool guideVisible_ = true;
};

}  // namespace vb
