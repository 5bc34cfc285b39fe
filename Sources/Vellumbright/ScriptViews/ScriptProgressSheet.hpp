#pragma once
// The sheet that follows one chapter's script run step by step: every step of the pipeline
// marked done, running, failed or waiting, the running step's live message, focus, count and
// bar, and the actions that fit the run's situation:
//   running  - "Stop" and "Continue in Background";
//   paused   - "Close" and "Resume", after a run that stopped, failed or was declined;
//   finished - "View Takes".
// It reads only the studio model (the chapter list, the runs under way and their outcomes) and
// derives everything again on each change. Closing it never touches the run.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>

#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

class QLabel;
class QPushButton;

namespace vb {

class StudioModel;

class ScriptProgressSheet : public QDialog {
  Q_OBJECT
 public:
  struct Step {
    std::string stage;
    std::string title;
    std::string detail;
  };
  enum class StepState { done, running, failed, waiting };
  enum class Mode { running, paused, finished };

  ScriptProgressSheet(StudioModel& studio, std::string chapterID, QWidget* parent = nullptr);
  ~ScriptProgressSheet() override;

  const std::string& chapterID() const { return chapterID_; }

  // ---- What the sheet shows, derived from the model each time
  std::optional<Chapter> chapter() const;
  std::optional<NativeScriptProgress> progress() const;
  std::optional<ScriptController::ScriptOutcome> outcome() const;
  // "Break down the script" first for a script chapter, then the seven steps every run has.
  std::vector<Step> steps() const;
  std::string currentStage() const;
  StepState state(std::size_t index) const;
  Mode mode() const;
  std::string heading() const;
  std::string headline() const;
  std::string footnote() const;

  // The running step's counter, "5 of 5": the count capped at the total, each number grouped as
  // `locale` groups digits (the user's locale when empty); none without both counts or with a
  // total under 1.
  static std::optional<std::string> counterText(const std::optional<std::int64_t>& current,
                                                const std::optional<std::int64_t>& total,
                                                const std::string& locale = {});

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Row;

  void refresh();
  void showRow(Row& row, const Step& step, std::size_t index, const std::optional<NativeScriptProgress>& live);
  QPushButton* defaultButton() const;

  StudioModel& studio_;
  std::string chapterID_;
  QLabel* heading_;
  QLabel* headline_;
  std::vector<std::unique_ptr<Row>> rows_;
  QWidget* issue_;
  QLabel* issueText_;
  QLabel* footnote_;
  QPushButton* stop_;
  QPushButton* continue_;
  QPushButton* close_;
  QPushButton* resume_;
  QPushButton* viewTakes_;
};

}  // namespace vb
