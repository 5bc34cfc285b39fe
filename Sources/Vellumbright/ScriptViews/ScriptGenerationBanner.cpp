/*
 * Shows a chapter's script generation as a bar: a busy indicator and the job's message while a job
 * runs, a warning and the chapter's status otherwise. Both sets of widgets are created once and
 * refresh switches between them. Refresh runs on signals from the script controller, the studio
 * and the guide, and when the chapter is replaced. The action button sits at the end of the row in
 * both cases.
 */
#include "Vellumbright/ScriptViews/ScriptGenerationBanner.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/ScriptViews/BusyIndicator.hpp"
#include "Vellumbright/ScriptViews/LineLimitedLabel.hpp"
#include "Vellumbright/ScriptViews/ScriptGenerationButton.hpp"
#include "Vellumbright/StudioModel/GuideController.hpp"
#include "Vellumbright/StudioModel/ScriptController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

const QColor orange(255, 149, 0);

// The callout size: a little under the body text.
QFont callout(QFont font) {
  font.setPointSizeF(font.pointSizeF() * 0.92);
  return font;
}

}  // namespace

// True while the chapter has a job, and without one when namesResume accepts its status. These
// match the two faces refresh can show.
bool ScriptGenerationBanner::wanted(StudioModel& studio, const Chapter& chapter) {
  return studio.scripts().scriptJobs().count(chapter.id) > 0 || namesResume(chapter.status);
}

ScriptGenerationBanner::ScriptGenerationBanner(StudioModel& studio, Chapter chapter, QWidget* parent)
    : QFrame(parent), studio_(studio), chapter_(std::move(chapter)) {
  setObjectName("scriptBanner");
  // The window's bar colour: a shade under the window's own, as the toolbar reads.
  setAutoFillBackground(true);
  QPalette bar = palette();
  // A factor of 104 divides the colour's brightness by 1.04, so the bar is about 4% darker.
  bar.setColor(QPalette::Window, bar.color(QPalette::Window).darker(104));
  setPalette(bar);

  auto* row = new QHBoxLayout(this);
  row_ = row;
  row->setContentsMargins(16, 10, 16, 10);
  row->setSpacing(10);
  busy_ = new BusyIndicator(16);
  row->addWidget(busy_, 0, Qt::AlignVCenter);
  warning_ = new QLabel;
  warning_->setObjectName("bannerWarning");
  warning_->setPixmap(tintedSymbol("exclamationmark.triangle.fill", orange, 16));
  row->addWidget(warning_, 0, Qt::AlignVCenter);
  // The message and the status have the same stretch, but refresh shows one at a time, and the
  // layout gives the hidden one no room.
  message_ = new LineLimitedLabel(2);
  message_->setObjectName("bannerMessage");
  message_->setFont(callout(message_->font()));
  row->addWidget(message_, 1, Qt::AlignVCenter);
  status_ = new LineLimitedLabel(3);
  status_->setObjectName("bannerStatus");
  status_->setFont(callout(status_->font()));
  // An error message can be selected and copied.
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  row->addWidget(status_, 1, Qt::AlignVCenter);
  button_ = new ScriptGenerationButton(studio_, chapter_);
  row->addWidget(button_, 0, Qt::AlignVCenter);

  connect(&studio_.scripts(), &ScriptController::scriptJobsChanged, this, &ScriptGenerationBanner::refresh);
  connect(&studio_, &StudioModel::changed, this, &ScriptGenerationBanner::refresh);
  connect(&studio_.guide(), &GuideController::guideChanged, this, &ScriptGenerationBanner::refresh);
  refresh();
}

// Takes the button back if it has been placed under another parent. Adding it to the row makes the
// banner its parent again, and a widget is hidden when its parent changes, hence the show.
void ScriptGenerationBanner::keepButton() {
  if (button_->parentWidget() == this) return;
  row_->addWidget(button_, 0, Qt::AlignVCenter);
  button_->show();
}

void ScriptGenerationBanner::setChapter(Chapter chapter) {
  if (chapter == chapter_) return;
  chapter_ = std::move(chapter);
  // The button was given its own chapter when it was made, so it must be told of the new one as
  // well.
  button_->setChapter(chapter_);
  refresh();
}

void ScriptGenerationBanner::refresh() {
  const auto& jobs = studio_.scripts().scriptJobs();
  const auto job = jobs.find(chapter_.id);
  // A job in the map under the chapter's id means it is running; the iterator is read below only
  // in that case.
  const bool running = job != jobs.end();
  busy_->setVisible(running);
  message_->setVisible(running);
  warning_->setVisible(!running);
  status_->setVisible(!running);
  if (running) {
    message_->setFullText(QString::fromStdString(job->second.message));
  } else {
    status_->setFullText(QString::fromStdString(chapter_.status));
  }
}

}  // namespace vb
