/*
 * Draws one render job as a card and turns its button clicks into requests to the queue window.
 * The constructor builds the widgets once; after that sync() is the one place that writes a whole
 * record into them, run at the end of construction and again by setJob(). Clicks read the stored
 * record at that moment, so they act on the latest one. Playing, linking, saving and cancelling
 * all go through the window reference, which therefore has to outlive the card. Label colours pass
 * through setTint(), which keeps palette and "tint" property in step.
 */
#include "Vellumbright/RenderViews/RenderJobCard.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "Platform/DateText.hpp"
#include "Platform/NumberText.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/RenderViews/RenderQueueView.hpp"

namespace vb {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Makes a wrapping label in the secondary tint, sized relative to the default label font so that
// it follows the system text size. It has no parent yet; the layout it is added to gives it one.
QLabel* line(const char* name, double scale, bool selectable = false) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setTint(label, RenderJobCard::Tint::secondary);
  return label;
}

QPushButton* action(const char* id, const QString& title) {
  auto* button = new QPushButton(title);
  button->setObjectName(id);
  QFont small = button->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  button->setFont(small);
  return button;
}

// Asks for the widget's state relative to its parent instead of isVisible(), which would be false
// for everything while the card sits on a page that is not showing. The widget needs its parent by
// then, so sync() runs after the layouts are built.
void reveal(QWidget* widget, bool visible) {
  if (widget->isVisibleTo(widget->parentWidget()) != visible) widget->setVisible(visible);
}

// The status label on its capsule: the status colour at 15 % behind the text in that colour.
class Capsule : public QLabel {
 public:
  Capsule() {
    setContentsMargins(8, 3, 8, 3);
    setTextFormat(Qt::PlainText);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    {
      // The inner block ends this painter before QLabel opens its own on the same widget; Qt
      // allows one active painter per device.
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      // Reads the text colour that setTint() put in the palette, so the capsule changes colour
      // with its text and needs no colour of its own.
      QColor fill = palette().color(QPalette::WindowText);
      fill.setAlphaF(0.15);
      painter.setBrush(fill);
      // The half-pixel inset keeps the smoothed edge inside the widget, and a radius of half the
      // height makes the ends round: a label 22 high gives bounds 21 high and a radius of 10.5.
      const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
      painter.drawRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    }
    QLabel::paintEvent(event);
  }
};

}  // namespace

// The property doubles as a memory of the last tint, so a repeated call costs no palette change. A
// fresh label has no such property and reads as an empty string, which matches none of the tint
// names, so the first call goes through.
void setTint(QLabel* label, RenderJobCard::Tint tint) {
  const char* name = RenderJobCard::tintName(tint);
  if (label->property("tint").toString() == QLatin1String(name)) return;
  label->setProperty("tint", QString::fromLatin1(name));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, RenderJobCard::colour(tint));
  palette.setColor(QPalette::Text, RenderJobCard::colour(tint));
  label->setPalette(palette);
}

// The secondary and accent colours come from the application palette at the time of the call; the
// other three are fixed and look the same under any theme.
QColor RenderJobCard::colour(Tint tint) {
  switch (tint) {
    case Tint::secondary: return QApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
    case Tint::green: return QColor(40, 167, 69);
    case Tint::red: return QColor(215, 0, 21);
    case Tint::orange: return QColor(0xe6, 0x7e, 0x00);
    case Tint::accent: return QApplication::palette().color(QPalette::Highlight);
  }
  // The switch has no default case, so a compiler that warns about unhandled enumerators points
  // here when a tint is added. The fallback is an invalid colour.
  return {};
}

// setTint() compares these names to decide whether anything changed, so two tints must not share
// one.
const char* RenderJobCard::tintName(Tint tint) {
  switch (tint) {
    case Tint::secondary: return "secondary";
    case Tint::green: return "green";
    case Tint::red: return "red";
    case Tint::orange: return "orange";
    case Tint::accent: return "accent";
  }
  return "";
}

// The archived flag is tested first and hides the outcome: an archived job that failed is grey,
// not red. The two "unknown" statuses count as red, and a status not listed here falls through to
// the accent colour.
RenderJobCard::Tint RenderJobCard::statusColor(const NativeRenderJobRecord& job) {
  if (job.archived) return Tint::secondary;
  const std::string& status = job.status;
  if (status == "completed") return Tint::green;
  if (status == "failed" || status == "error" || status == "submission_unknown" || status == "terminal_unknown") {
    return Tint::red;
  }
  if (status == "halted" || status == "cancelled" || status == "cancel_requested") return Tint::orange;
  return Tint::accent;
}

// For example "cancel_requested" becomes "cancel requested". A status that is not known here is
// shown in the same way instead of being dropped.
std::string RenderJobCard::statusLabel(const NativeRenderJobRecord& job) {
  if (job.archived) return "archived";
  std::string label = job.status;
  for (char& c : label) {
    if (c == '_') c = ' ';
  }
  return label;
}

// The widget pointers have no value until this body sets them, so sync() must stay the last step.
RenderJobCard::RenderJobCard(RenderQueueView& window, NativeRenderJobRecord job, QWidget* parent)
    : QFrame(parent), window_(window), job_(std::move(job)) {
  setObjectName("jobCard");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(8);

  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  title_ = new QLabel;
  title_->setObjectName("jobTitle");
  title_->setTextFormat(Qt::PlainText);
  QFont headline = title_->font();
  headline.setWeight(QFont::DemiBold);
  headline.setPointSizeF(headline.pointSizeF() * 1.05);
  title_->setFont(headline);
  // The stretch of 1 gives the title the spare width, while the capsule keeps its natural size at
  // the top right.
  titleRow->addWidget(title_, 1);
  status_ = new Capsule;
  status_->setObjectName("jobStatus");
  QFont caption = status_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  caption.setWeight(QFont::DemiBold);
  status_->setFont(caption);
  titleRow->addWidget(status_, 0, Qt::AlignTop);
  column->addLayout(titleRow);

  settings_ = line("jobSettings", 0.95);
  column->addWidget(settings_);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  reconnect_ = action(reconnectID, "Reconnect / Link Remote Job\u2026");
  // The link sheet is not part of the window yet.
  reconnect_->setEnabled(false);
  cancel_ = action(cancelID, "Cancel Render");
  play_ = action(playID, "Play");
  play_->setIcon(symbolIcon("play.fill"));
  saveEdited_ = action(saveEditedID, "Save Edited MP4\u2026");
  saveOriginal_ = action(saveOriginalID, "Save Original Render\u2026");
  // The order in this list is the order from left to right. Hidden buttons take no room, so the
  // remaining ones close up.
  for (auto* button : {reconnect_, cancel_, play_, saveEdited_, saveOriginal_}) actions->addWidget(button);
  actions->addStretch(1);
  column->addLayout(actions);

  contact_ = line("jobContact", 0.85);
  remote_ = line("jobRemote", 0.85);
  failover_ = line("jobFailover", 0.85);
  killSwitch_ = line("jobKillSwitch", 0.85);
  note_ = line("jobNote", 0.95, true);
  for (auto* label : {contact_, remote_, failover_, killSwitch_, note_}) column->addWidget(label);

  disclosure_ = new QToolButton;
  disclosure_->setObjectName("jobPromptDisclosure");
  // The doubled ampersand shows as one; a single one would mark a keyboard shortcut.
  disclosure_->setText("Submitted prompt && settings");
  disclosure_->setCheckable(true);
  disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure_->setArrowType(Qt::RightArrow);
  disclosure_->setAutoRaise(true);
  column->addWidget(disclosure_);
  promptBox_ = new QWidget;
  promptBox_->setObjectName("jobPromptBox");
  auto* promptColumn = new QVBoxLayout(promptBox_);
  promptColumn->setContentsMargins(0, 0, 0, 0);
  promptColumn->setSpacing(4);
  prompt_ = new QLabel;
  prompt_->setObjectName("jobPrompt");
  prompt_->setTextFormat(Qt::PlainText);
  prompt_->setWordWrap(true);
  prompt_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The size is taken from the label's normal font, not from the fixed font, whose own default
  // size can differ from the rest of the interface.
  mono.setPointSizeF(prompt_->font().pointSizeF() * 0.85);
  prompt_->setFont(mono);
  promptColumn->addWidget(prompt_);
  promptSettings_ = line("jobPromptSettings", 0.85);
  promptColumn->addWidget(promptSettings_);
  // Starts closed to match the right-pointing arrow. sync() fills the labels inside but leaves the
  // open state alone, so a new record does not fold away a prompt someone is reading.
  promptBox_->setVisible(false);
  column->addWidget(promptBox_);
  connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
    disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    promptBox_->setVisible(open);
  });

  connect(reconnect_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_reconnect_link_remote_job_dialog", RenderQueueView::view, reconnectID, "button");
    window_.setLinking(job_);
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("cancel_render", RenderQueueView::view, cancelID, "button");
    cancel();
  });
  connect(play_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("play", RenderQueueView::view, playID, "button");
    window_.setPlaying(job_);
  });
  connect(saveEdited_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_save_edited_mp4_dialog", RenderQueueView::view, saveEditedID, "button");
    // Only suggests a name, such as "take-3.mp4" for take 3. The returned task is dropped on
    // purpose: a QCoro task starts at once and runs on without its handle.
    window_.save(job_.file, fmt::format("take-{}.mp4", job_.takeNumber));
  });
  connect(saveOriginal_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_save_original_render_dialog", RenderQueueView::view, saveOriginalID, "button");
    window_.save(job_.rawFile, fmt::format("take-{}-original.mp4", job_.takeNumber));
  });
  sync();
}

void RenderJobCard::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette().color(QPalette::AlternateBase));
  painter.drawRoundedRect(QRectF(rect()), 10, 10);
  QFrame::paintEvent(event);
}

// Replaces the record and redraws, keeping the same widgets. That is why the window can refresh a
// card without losing its place or its open prompt.
void RenderJobCard::setJob(NativeRenderJobRecord job) {
  job_ = std::move(job);
  sync();
}

// The settings line is the one text here that holds the server's name, so the other labels are
// left as they are.
void RenderJobCard::refreshServer() { settings_->setText(qs(settingsLine())); }

// The seed is tested for presence, not for its value, so a seed of 0 is printed as 0 and a missing
// one as "pending".
std::string RenderJobCard::settingsLine() const {
  const std::string seed = job_.seed ? std::to_string(*job_.seed) : std::string("pending");
  return fmt::format("{} \u00b7 {} \u00b7 {:.1f}s \u00b7 Seed {}", window_.serverName(job_.serverID), job_.workflow,
                     job_.duration, seed);
}

std::string RenderJobCard::contactLine() const {
  std::string text = "Last contact: ";
  text += job_.checkedAt ? platform::DateText::abbreviatedDateAndStandardTime(*job_.checkedAt)
                         : std::string("Awaiting response");
  // Compared with the window's clock when the text is built. A check time that passes later stays
  // on the card until the next sync().
  if (job_.nextCheckAt && *job_.nextCheckAt > window_.now()) {
    text += " \u00b7 Next check " + platform::DateText::standardTime(*job_.nextCheckAt);
  }
  return text;
}

// Writes every label, even those about to be hidden, and then sets visibility from the same
// record, so nothing from an earlier record can remain when a part is shown again.
void RenderJobCard::sync() {
  title_->setText(qs(fmt::format("Take {} \u00b7 {}", job_.takeNumber, job_.takeTitle)));
  status_->setText(qs(statusLabel(job_)));
  setTint(status_, statusColor(job_));
  settings_->setText(qs(settingsLine()));

  reveal(cancel_, job_.active() && !job_.cancelRequested);
  reveal(play_, job_.file.has_value());
  reveal(saveEdited_, job_.file.has_value());
  // The original is offered only next to a finished video: a raw file without the main file does
  // not show this button.
  reveal(saveOriginal_, job_.file.has_value() && job_.rawFile.has_value());

  contact_->setText(qs(contactLine()));
  remote_->setText(job_.promptID ? qs("Bridge job: " + *job_.promptID) : QString("Not yet assigned a bridge job ID."));
  reveal(remote_, !job_.file.has_value());
  // The empty fallback keeps the expression valid when there is no value; the label is hidden in
  // that case, so the bare prefix is not seen.
  failover_->setText(qs("Failover cancellation: " + job_.failoverCancellation.value_or("")));
  reveal(failover_, job_.failoverCancellation.has_value());
  killSwitch_->setText(qs("Kill switch: " + job_.haltCancellation.value_or("")));
  reveal(killSwitch_, job_.haltCancellation.has_value());
  note_->setText(qs(job_.note));
  setTint(note_, job_.failed() ? Tint::red : Tint::secondary);
  reveal(note_, !job_.note.empty());

  prompt_->setText(qs(job_.prompt));
  promptSettings_->setText(qs(job_.aspect + " \u00b7 " + platform::NumberText::localeNumber(job_.megapixels) + " MP \u00b7 " +
                              (job_.lightning ? "Lightning" : "Base model")));
}

// Sends nothing itself. It hands the window a question, and the work runs if that question is
// confirmed.
void RenderJobCard::cancel() {
  RenderQueueView::QueueConfirmation question;
  question.title = fmt::format("Cancel the render for take {}?", job_.takeNumber);
  question.detail =
      "Cancellation is sent to the render server; a remote job may still finish or bill. A finished video is not "
      "attached after cancellation.";
  question.button = "Cancel Render";
  question.destructive = true;
  // The id and the window are captured instead of the card, because a reload may delete this card
  // while the question is still open. The window pointer holds because the window itself stores
  // the question and runs its action.
  const std::string jobID = job_.id;
  RenderQueueView* window = &window_;
  question.action = [window, jobID] {
    RenderController::QueueAction work;
    work.kind = RenderController::QueueAction::Kind::cancel;
    work.jobID = jobID;
    window->run(work);
  };
  window_.setConfirm(std::move(question));
}

}  // namespace vb
