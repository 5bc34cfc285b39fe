#include "Vellumbright/ScriptViews/ScriptGenerationButton.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStackedWidget>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/GuideController.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

constexpr const char* view = "script_generation_button";
constexpr const char* showProgressID = "c_c99fb2c7a9c3df0d";
constexpr const char* stopID = "c_3ca67f5fe5d8ff6c";
constexpr const char* generateID = "c_1c0b31aff78b8a43";
constexpr const char* resumeID = "c_a3c80ffebaadd486";

QPushButton* button(const char* title, const char* id) {
  auto* made = new QPushButton(title);
  made->setObjectName(id);
  // Inside a sheet or a banner Return belongs to the sheet's own default button.
  made->setAutoDefault(false);
  return made;
}

QWidget* page(std::initializer_list<QPushButton*> buttons) {
  auto* widget = new QWidget;
  auto* row = new QHBoxLayout(widget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  for (auto* b : buttons) row->addWidget(b);
  return widget;
}

}  // namespace

bool namesResume(const std::string& status) { return status.find(resumeMarker) != std::string::npos; }

ScriptGenerationButton::Form ScriptGenerationButton::formFor(
    const Chapter& chapter, const std::map<std::string, NativeScriptProgress>& scriptJobs) {
  if (scriptJobs.count(chapter.id) > 0) return Form::running;
  if (chapter.shots == 0 && !namesResume(chapter.status)) return Form::fresh;
  return Form::resumable;
}

ScriptGenerationButton::ScriptGenerationButton(StudioModel& studio, Chapter chapter, QWidget* parent)
    : QWidget(parent), studio_(studio), chapter_(std::move(chapter)) {
  setObjectName("scriptGenerationButton");
  showProgress_ = button("Show Progress", showProgressID);
  stop_ = button("Stop", stopID);
  generate_ = button("Generate Script", generateID);
  resume_ = button(resumeMarker, resumeID);
  ProminentButtonStyle::apply(generate_);
  ProminentButtonStyle::apply(resume_);

  runningPage_ = page({showProgress_, stop_});
  freshPage_ = page({generate_});
  resumablePage_ = page({resume_});
  pages_ = new QStackedWidget;
  pages_->addWidget(runningPage_);
  pages_->addWidget(freshPage_);
  pages_->addWidget(resumablePage_);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pages_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  connect(showProgress_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("show_progress", view, showProgressID, "button");
    studio_.scripts().setScriptModal(ScriptController::ScriptModal{chapter_.id});
  });
  connect(stop_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("stop", view, stopID, "button");
    studio_.scripts().stopScript(chapter_.id);
  });
  connect(generate_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("generate_script", view, generateID, "button");
    // The press may redraw the container and replace this widget: the id is copied first.
    const std::string chapterID = chapter_.id;
    StudioModel& studio = studio_;
    studio.setPendingScriptChapter(chapterID);
    studio.scripts().beginPendingScript();
  });
  connect(resume_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("resume_script_generation", view, resumeID, "button");
    const std::string chapterID = chapter_.id;
    studio_.scripts().generateScript(chapterID);
  });

  connect(&studio_.scripts(), &ScriptController::scriptJobsChanged, this, &ScriptGenerationButton::refresh);
  connect(&studio_, &StudioModel::changed, this, &ScriptGenerationButton::refresh);
  connect(&studio_.guide(), &GuideController::guideChanged, this, &ScriptGenerationButton::refresh);
  refresh();
}

void ScriptGenerationButton::setChapter(Chapter chapter) {
  if (chapter == chapter_) return;
  chapter_ = std::move(chapter);
  refresh();
}

void ScriptGenerationButton::refresh() {
  form_ = formFor(chapter_, studio_.scripts().scriptJobs());
  QWidget* current = form_ == Form::running ? runningPage_ : form_ == Form::fresh ? freshPage_ : resumablePage_;
  // Only the current form takes room, so the widget is as wide as the buttons it shows.
  for (auto* each : {runningPage_, freshPage_, resumablePage_}) {
    each->setSizePolicy(each == current ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                        each == current ? QSizePolicy::Preferred : QSizePolicy::Ignored);
  }
  pages_->setCurrentWidget(current);
  // Watching and stopping a run need no connection; starting one does.
  const bool connected = studio_.isConnected();
  generate_->setEnabled(connected);
  resume_->setEnabled(connected);
  showProgress_->setEnabled(true);
  stop_->setEnabled(true);
  pages_->setFixedSize(current->sizeHint());
  updateGeometry();
}

}  // namespace vb
