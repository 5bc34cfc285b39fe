#include "Vellumbright/ScriptViews/ScriptProgressSheet.hpp"

#include <algorithm>

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Platform/Text.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/ScriptViews/BusyIndicator.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

constexpr const char* view = "script_progress_sheet";
constexpr const char* stopID = "c_f48fe28255f6bcf6";
constexpr const char* continueID = "c_ca00071e158a980";
constexpr const char* closeID = "c_a9e20d0b1f979502";
constexpr const char* resumeID = "c_b3c22d9b33b67ba5";
constexpr const char* viewTakesID = "c_cafc697de13ad030";
constexpr int sheetWidth = 600;

const QColor green(52, 168, 83);
const QColor orange(255, 149, 0);
const QColor red(215, 38, 38);

const std::vector<ScriptProgressSheet::Step>& allSteps() {
  static const std::vector<ScriptProgressSheet::Step> steps{
      {"breakdown", "Break down the script",
       "Characters, objects, who speaks each line, scenes, camera and sound, from the script's direction."},
      {"transcription", "Listen to the recording", "Every word is transcribed with its exact timing."},
      {"script", "Write the script", "Takes, speakers, the cast and key objects, directed shot by shot."},
      {"clips", "Cut the audio", "Each take gets its own piece of the original performance."},
      {"directions", "Enrich every take", "A second pass adds camera, staging, light and continuity."},
      {"scenes", "Find the scenes", "Takes are grouped into scenes, each one place and time, for chaining and the timeline."},
      {"character-links", "Check who is in each shot", "A pass reads the surrounding story to link characters."},
      {"sound-effects", "Add sound effects", "A final pass writes timed sound effects into each take for rendering."},
  };
  return steps;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

QFont scaled(QFont font, double scale, QFont::Weight weight = QFont::Normal) {
  font.setPointSizeF(font.pointSizeF() * scale);
  font.setWeight(weight);
  return font;
}

QColor secondaryColour(const QWidget* widget) { return widget->palette().color(QPalette::Disabled, QPalette::WindowText); }

QColor tertiaryColour(const QWidget* widget) {
  QColor colour = widget->palette().color(QPalette::WindowText);
  colour.setAlphaF(0.3);
  return colour;
}

void colour(QWidget* widget, const QColor& ink) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, ink);
  palette.setColor(QPalette::Text, ink);
  widget->setPalette(palette);
}

QLabel* plainLabel(const char* name) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QPushButton* button(const char* title, const char* id) {
  auto* made = new QPushButton(title);
  made->setObjectName(id);
  // Return and Escape are the sheet's own, by mode.
  made->setAutoDefault(false);
  return made;
}

const char* stateName(ScriptProgressSheet::StepState state) {
  switch (state) {
    case ScriptProgressSheet::StepState::done: return "done";
    case ScriptProgressSheet::StepState::running: return "running";
    case ScriptProgressSheet::StepState::failed: return "failed";
    case ScriptProgressSheet::StepState::waiting: return "waiting";
  }
  return "waiting";
}

}  // namespace

// One step's row: its state icon, then the title with the counter, the text, and the running
// step's live details.
struct ScriptProgressSheet::Row {
  QWidget* widget;
  QLabel* icon;
  BusyIndicator* busy;
  QLabel* title;
  QLabel* counter;
  QLabel* detail;
  QFrame* chip;
  QLabel* chipText;
  QProgressBar* bar;
};

ScriptProgressSheet::ScriptProgressSheet(StudioModel& studio, std::string chapterID, QWidget* parent)
    : QDialog(parent), studio_(studio), chapterID_(std::move(chapterID)) {
  setObjectName("scriptProgressSheet");
  setWindowTitle("Script Generation");
  setFixedWidth(sheetWidth);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget;
  auto* headerColumn = new QVBoxLayout(header);
  headerColumn->setContentsMargins(24, 24, 24, 24);
  headerColumn->setSpacing(8);
  heading_ = plainLabel("sheetHeading");
  QFont caption = scaled(font(), 0.85, QFont::DemiBold);
  caption.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
  heading_->setFont(caption);
  colour(heading_, secondaryColour(this));
  headline_ = plainLabel("sheetHeadline");
  headline_->setFont(scaled(font(), 1.6, QFont::DemiBold));
  auto* intro = plainLabel("sheetIntro");
  intro->setText(
      "This can take a while, especially for a long chapter, but it's worth it. Vellumbright listens to the whole "
      "recording, writes a shot-by-shot script, then goes back over every take so each one is richer, every "
      "character is in the right place and each take has its sound effects.");
  colour(intro, secondaryColour(this));
  headerColumn->addWidget(heading_);
  headerColumn->addWidget(headline_);
  headerColumn->addWidget(intro);
  column->addWidget(header);
  column->addWidget(divider());

  auto* list = new QWidget;
  list->setObjectName("stepList");
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(24, 24, 24, 24);
  listColumn->setSpacing(14);
  const QFont callout = scaled(font(), 0.92);
  for (const auto& step : allSteps()) {
    auto row = std::make_unique<Row>();
    row->widget = new QWidget;
    row->widget->setObjectName("stepRow");
    row->widget->setProperty("stage", q(step.stage));
    auto* line = new QHBoxLayout(row->widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* iconBox = new QWidget;
    iconBox->setFixedSize(20, 20);
    auto* iconLayout = new QHBoxLayout(iconBox);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    row->icon = new QLabel;
    row->icon->setObjectName("stepIcon");
    row->icon->setAlignment(Qt::AlignCenter);
    row->busy = new BusyIndicator(16);
    row->busy->setObjectName("stepBusy");
    iconLayout->addWidget(row->icon, 0, Qt::AlignCenter);
    iconLayout->addWidget(row->busy, 0, Qt::AlignCenter);
    line->addWidget(iconBox, 0, Qt::AlignTop);

    auto* parts = new QVBoxLayout;
    parts->setSpacing(4);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    row->title = plainLabel("stepTitle");
    row->title->setText(q(step.title));
    row->title->setFont(scaled(font(), 1.0, QFont::DemiBold));
    row->counter = plainLabel("stepCounter");
    row->counter->setWordWrap(false);
    row->counter->setFont(callout);
    colour(row->counter, secondaryColour(this));
    titleLine->addWidget(row->title, 1, Qt::AlignBaseline);
    titleLine->addWidget(row->counter, 0, Qt::AlignBaseline);
    parts->addLayout(titleLine);
    row->detail = plainLabel("stepDetail");
    row->detail->setFont(callout);
    row->detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    parts->addWidget(row->detail);

    row->chip = new QFrame;
    row->chip->setObjectName("focusChip");
    // The quaternary fill at 60 %: a faint grey under the focus text.
    row->chip->setStyleSheet("#focusChip { background: rgba(128, 128, 128, 0.11); border-radius: 6px; }");
    auto* chipRow = new QHBoxLayout(row->chip);
    chipRow->setContentsMargins(10, 6, 10, 6);
    chipRow->setSpacing(6);
    auto* scope = new QLabel;
    scope->setPixmap(symbolIcon("scope").pixmap(14, 14));
    chipRow->addWidget(scope, 0, Qt::AlignTop);
    row->chipText = plainLabel("focusText");
    row->chipText->setFont(scaled(font(), 0.92, QFont::Medium));
    row->chipText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    chipRow->addWidget(row->chipText, 1);
    parts->addWidget(row->chip);

    row->bar = new QProgressBar;
    row->bar->setObjectName("stepBar");
    row->bar->setTextVisible(false);
    row->bar->setMaximumHeight(6);
    parts->addWidget(row->bar);
    line->addLayout(parts, 1);
    listColumn->addWidget(row->widget);
    rows_.push_back(std::move(row));
  }
  column->addWidget(list);

  issue_ = new QWidget;
  issue_->setObjectName("issueLine");
  auto* issueRow = new QHBoxLayout(issue_);
  issueRow->setContentsMargins(24, 0, 24, 12);
  issueRow->setSpacing(6);
  auto* warning = new QLabel;
  warning->setPixmap(tintedSymbol("exclamationmark.triangle.fill", orange, 14));
  issueRow->addWidget(warning, 0, Qt::AlignTop);
  issueText_ = plainLabel("issueText");
  issueText_->setFont(callout);
  issueText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  colour(issueText_, orange);
  issueRow->addWidget(issueText_, 1);
  column->addWidget(issue_);
  column->addWidget(divider());

  auto* footer = new QWidget;
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(24, 14, 24, 14);
  footerRow->setSpacing(8);
  footnote_ = plainLabel("sheetFootnote");
  footnote_->setFont(scaled(font(), 0.85));
  colour(footnote_, secondaryColour(this));
  footerRow->addWidget(footnote_, 1, Qt::AlignVCenter);
  footerRow->addSpacing(16);
  stop_ = button("Stop", stopID);
  continue_ = button("Continue in Background", continueID);
  close_ = button("Close", closeID);
  resume_ = button("Resume", resumeID);
  viewTakes_ = button("View Takes", viewTakesID);
  for (auto* prominent : {continue_, resume_, viewTakes_}) ProminentButtonStyle::apply(prominent);
  for (auto* each : {stop_, continue_, close_, resume_, viewTakes_}) footerRow->addWidget(each, 0, Qt::AlignVCenter);
  column->addWidget(footer);

  connect(stop_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("stop", view, stopID, "button");
    studio_.scripts().stopScript(chapterID_);
  });
  connect(continue_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("continue_in_background", view, continueID, "button");
    accept();
  });
  connect(close_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("dismiss", view, closeID, "button");
    reject();
  });
  connect(resume_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("resume", view, resumeID, "button");
    studio_.scripts().generateScript(chapterID_);
  });
  connect(viewTakes_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("view_takes", view, viewTakesID, "button");
    const std::string chapterID = chapterID_;
    studio_.setSelectedBookID(std::nullopt);
    studio_.setSelectedChapterID(chapterID);
    accept();
  });

  connect(&studio_.scripts(), &ScriptController::scriptJobsChanged, this, &ScriptProgressSheet::refresh);
  connect(&studio_, &StudioModel::changed, this, &ScriptProgressSheet::refresh);
  refresh();
}

ScriptProgressSheet::~ScriptProgressSheet() = default;

// ---- Derived values

std::optional<Chapter> ScriptProgressSheet::chapter() const {
  for (const auto& each : studio_.chapters()) {
    if (each.id == chapterID_) return each;
  }
  return std::nullopt;
}

std::optional<NativeScriptProgress> ScriptProgressSheet::progress() const {
  const auto& jobs = studio_.scripts().scriptJobs();
  const auto found = jobs.find(chapterID_);
  if (found == jobs.end()) return std::nullopt;
  return found->second;
}

std::optional<ScriptController::ScriptOutcome> ScriptProgressSheet::outcome() const {
  const auto& outcomes = studio_.scripts().scriptOutcomes();
  const auto found = outcomes.find(chapterID_);
  if (found == outcomes.end()) return std::nullopt;
  return found->second;
}

std::vector<ScriptProgressSheet::Step> ScriptProgressSheet::steps() const {
  const auto known = chapter();
  const bool script = known && known->isScript.value_or(false);
  const auto& all = allSteps();
  return std::vector<Step>(all.begin() + (script ? 0 : 1), all.end());
}

std::string ScriptProgressSheet::currentStage() const {
  if (const auto live = progress()) return live->stage;
  if (const auto last = outcome()) return last->stage;
  return steps().front().stage;
}

ScriptProgressSheet::StepState ScriptProgressSheet::state(std::size_t index) const {
  const auto live = progress();
  const auto last = outcome();
  if (!live && last && !last->failed) return StepState::done;
  const auto list = steps();
  const std::string stage = currentStage();
  std::size_t current = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].stage == stage) {
      current = i;
      break;
    }
  }
  if (index < current) return StepState::done;
  if (index > current) return StepState::waiting;
  if (live) return StepState::running;
  return last && last->failed ? StepState::failed : StepState::running;
}

ScriptProgressSheet::Mode ScriptProgressSheet::mode() const {
  if (progress()) return Mode::running;
  const auto last = outcome();
  if (last && last->failed) return Mode::paused;
  return Mode::finished;
}

std::string ScriptProgressSheet::heading() const {
  const auto known = chapter();
  if (!known) return "SCRIPT GENERATION";
  return (q(known->title).toUpper() + " \u00B7 " + q(known->chapter).toUpper()).toStdString();
}

std::string ScriptProgressSheet::headline() const {
  if (progress()) return "Building your chapter\u2026";
  const auto last = outcome();
  if (!last) return "Building your chapter";
  return last->failed ? "Paused \u2014 your work is saved" : "Your chapter is ready";
}

std::string ScriptProgressSheet::footnote() const {
  if (progress()) return "Closing this window doesn't stop the work. Completed steps are saved and never paid for twice.";
  const auto last = outcome();
  if (last && last->failed) return "Resume continues from the last completed step.";
  return "Takes, characters and objects are ready to review.";
}

std::optional<std::string> ScriptProgressSheet::counterText(const std::optional<std::int64_t>& current,
                                                            const std::optional<std::int64_t>& total,
                                                            const std::string& locale) {
  if (!current || !total || *total < 1) return std::nullopt;
  const std::int64_t shown = std::min(*current, *total);
  return platform::Text::groupedInteger(shown, locale) + " of " + platform::Text::groupedInteger(*total, locale);
}

// ---- Drawing

void ScriptProgressSheet::showRow(Row& row, const Step& step, std::size_t index,
                                  const std::optional<NativeScriptProgress>& live) {
  const StepState now = state(index);
  row.widget->setProperty("state", stateName(now));
  const bool running = now == StepState::running;
  row.busy->setVisible(running);
  row.icon->setVisible(!running);
  QString symbol;
  QPixmap picture;
  switch (now) {
    case StepState::done:
      symbol = "checkmark.circle.fill";
      picture = tintedSymbol(symbol, green, 18);
      break;
    case StepState::failed:
      symbol = "exclamationmark.circle.fill";
      picture = tintedSymbol(symbol, orange, 18);
      break;
    case StepState::waiting:
      symbol = "circle";
      picture = tintedSymbol(symbol, tertiaryColour(this), 18);
      break;
    case StepState::running: break;
  }
  row.icon->setProperty("symbol", symbol);
  if (!running) row.icon->setPixmap(picture);

  colour(row.title, now == StepState::waiting ? secondaryColour(this) : palette().color(QPalette::WindowText));
  const bool liveRow = running && live.has_value();
  const auto counter = liveRow ? counterText(live->current, live->total) : std::nullopt;
  row.counter->setVisible(counter.has_value());
  row.counter->setText(counter ? q(*counter) : QString());

  row.detail->setText(q(liveRow ? live->message : step.detail));
  colour(row.detail, now == StepState::failed ? red : secondaryColour(this));

  const bool chip = liveRow && live->focus && !live->focus->empty();
  row.chip->setVisible(chip);
  row.chipText->setText(chip ? q(*live->focus) : QString());
  row.bar->setVisible(counter.has_value());
  if (counter) {
    row.bar->setRange(0, static_cast<int>(std::min<std::int64_t>(*live->total, 1'000'000'000)));
    row.bar->setValue(static_cast<int>(std::min({*live->current, *live->total, std::int64_t{1'000'000'000}})));
  }
}

void ScriptProgressSheet::refresh() {
  const auto list = steps();
  const auto live = progress();
  const auto last = outcome();
  heading_->setText(q(heading()));
  headline_->setText(q(headline()));
  // A script chapter's first row is the breakdown; the others leave it out.
  const std::size_t skipped = rows_.size() - list.size();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const bool shown = i >= skipped;
    rows_[i]->widget->setVisible(shown);
    if (shown) showRow(*rows_[i], list[i - skipped], i - skipped, live);
  }
  const bool issue = last && last->failed;
  issue_->setVisible(issue);
  issueText_->setText(issue ? q(last->message) : QString());
  footnote_->setText(q(footnote()));

  const Mode now = mode();
  stop_->setVisible(now == Mode::running);
  continue_->setVisible(now == Mode::running);
  close_->setVisible(now == Mode::paused);
  resume_->setVisible(now == Mode::paused);
  viewTakes_->setVisible(now == Mode::finished);
  for (auto* each : {continue_, resume_, viewTakes_}) each->setDefault(each == defaultButton());

  // The height follows the content at the sheet's fixed width.
  auto* column = layout();
  column->invalidate();
  column->activate();
  const int height = column->hasHeightForWidth() ? column->totalHeightForWidth(sheetWidth)
                                                 : column->totalSizeHint().height();
  setFixedHeight(height);
}

QPushButton* ScriptProgressSheet::defaultButton() const {
  switch (mode()) {
    case Mode::running: return continue_;
    case Mode::paused: return resume_;
    case Mode::finished: return viewTakes_;
  }
  return viewTakes_;
}

void ScriptProgressSheet::keyPressEvent(QKeyEvent* event) {
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    if (auto* chosen = defaultButton(); !chosen->isHidden() && chosen->isEnabled()) chosen->click();
    event->accept();
    return;
  }
  if (plain && event->key() == Qt::Key_Escape) {
    // Only "Close" is a cancel action; a running or finished run's sheet stays for its buttons.
    if (mode() == Mode::paused) close_->click();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace vb
