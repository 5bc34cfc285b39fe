#pragma once
// The one control that starts, resumes, follows and stops one chapter's script generation. Its
// three forms are pages of one widget, each button keeping its id in every form:
//   running   - "Show Progress" and "Stop", while the chapter has a run under way;
//   fresh     - "Generate Script", for a chapter without takes whose status names no resume;
//   resumable - "Resume Script Generation", in every other case.
// The form is chosen again on every change of the studio model; the widget keeps no state but
// the chapter it was given, and hands every press to the model.
#include <map>
#include <string>

#include <QWidget>

#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

class QPushButton;
class QStackedWidget;

namespace vb {

class StudioModel;

// The text a status line names when the chapter's run can go on; also the resume button's title.
inline constexpr const char* resumeMarker = "Resume Script Generation";
// The status line names the resume command (a plain, case-sensitive search).
bool namesResume(const std::string& status);

class ScriptGenerationButton : public QWidget {
  Q_OBJECT
 public:
  enum class Form { running, fresh, resumable };
  // The form for a chapter, given the runs under way.
  static Form formFor(const Chapter& chapter, const std::map<std::string, NativeScriptProgress>& scriptJobs);

  ScriptGenerationButton(StudioModel& studio, Chapter chapter, QWidget* parent = nullptr);

  const Chapter& chapter() const { return chapter_; }
  // The container passes the chapter's newest record; the form follows at once.
  void setChapter(Chapter chapter);
  Form form() const { return form_; }

  QPushButton* showProgressButton() const { return showProgress_; }
  QPushButton* stopButton() const { return stop_; }
  QPushButton* generateButton() const { return generate_; }
  QPushButton* resumeButton() const { return resume_; }

 private:
  void refresh();

  StudioModel& studio_;
  Chapter chapter_;
  Form form_ = Form::fresh;
  QStackedWidget* pages_;
  QWidget* runningPage_;
  QWidget* freshPage_;
  QWidget* resumablePage_;
  QPushButton* showProgress_;
  QPushButton* stop_;
  QPushButton* generate_;
  QPushButton* resume_;
};

}  // namespace vb
