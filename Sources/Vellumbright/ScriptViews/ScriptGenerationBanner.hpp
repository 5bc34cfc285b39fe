#pragma once
// The strip above a chapter's takes that reports its script generation: the live progress
// message while a run is under way, otherwise the chapter's status line with a warning, then the
// chapter's script generation button. The main window decides when it stands there (`wanted`);
// like the button it keeps no state but its chapter.
#include <QFrame>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QHBoxLayout;
class QLabel;

namespace vb {

class BusyIndicator;
class LineLimitedLabel;
class ScriptGenerationButton;
class StudioModel;

class ScriptGenerationBanner : public QFrame {
  Q_OBJECT
 public:
  ScriptGenerationBanner(StudioModel& studio, Chapter chapter, QWidget* parent = nullptr);

  // Whether the main window shows the banner for this chapter: while it has a run under way, or
  // while its status line names the resume command.
  static bool wanted(StudioModel& studio, const Chapter& chapter);

  const Chapter& chapter() const { return chapter_; }
  void setChapter(Chapter chapter);

  ScriptGenerationButton* button() const { return button_; }
  // A window shows one button per control id: a place that shows the chapter's button without
  // the banner (the empty chapter state) borrows this one, and this puts it back at the row's end.
  void keepButton();
  // The run's progress message (two lines at most) and the status line (three, selectable).
  LineLimitedLabel* message() const { return message_; }
  LineLimitedLabel* status() const { return status_; }

 private:
  void refresh();

  StudioModel& studio_;
  Chapter chapter_;
  BusyIndicator* busy_;
  QLabel* warning_;
  LineLimitedLabel* message_;
  LineLimitedLabel* status_;
  ScriptGenerationButton* button_;
  QHBoxLayout* row_;
};

}  // namespace vb
