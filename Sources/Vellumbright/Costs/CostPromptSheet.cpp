/*
 * Builds one of three question layouts and turns a click or key press into an answer. The
 * constructor stores the prompt, installs the column layout and runs the builder for the
 * alternative the prompt holds. Each builder sets escape_, and two also set default_;
 * keyPressEvent clicks these buttons, so keyboard and mouse take the same path. The answering
 * buttons end in answer() or raiseCap(), which record the click and then call the prompt's reply.
 */
#include "Vellumbright/Costs/CostPromptSheet.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/Costs/CostEstimateView.hpp"
#include "Vellumbright/Costs/CostGate.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/Divider.hpp"

namespace vb {
namespace {

const char* const view = "cost_prompt_sheet";
const char* const rentedNote =
    "Rented Vast servers receive each take\u2019s keyframe, prompt, cast and object sheets, and take audio when lip "
    "sync is on. Files stay on the rented server until it is destroyed.";
const char* const secondary = "color: palette(placeholder-text);";

QString q(const std::string& text) { return QString::fromStdString(text); }

// Plain text is forced because the content includes names and messages from the prompt; with
// automatic detection a label could read angle brackets in them as markup. The label has no parent
// until a layout takes it.
QLabel* text(const std::string& content, const char* name, const char* style = nullptr) {
  auto* label = new QLabel(q(content));
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (style) label->setStyleSheet(style);
  return label;
}

// A symbol and a text, as one heading.
QWidget* heading(const char* symbol, const std::string& title, double scale, const char* name) {
  auto* row = new QWidget;
  row->setObjectName(name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  // buildRun passes no symbol, so its row holds the title alone, without an empty icon slot.
  if (symbol) {
    auto* icon = new QLabel;
    icon->setPixmap(symbolIcon(symbol).pixmap(20, 20));
    layout->addWidget(icon);
  }
  auto* label = text(title, "headingText");
  QFont font = label->font();
  // The size follows the label's own font: at 10 pt, a scale of 1.35 gives 13.5 pt and 1.0 leaves
  // it at 10 pt.
  font.setPointSizeF(font.pointSizeF() * scale);
  font.setBold(true);
  label->setFont(font);
  layout->addWidget(label, 1);
  return row;
}

// The id becomes the object name, and the click handlers repeat the same string as the analytics
// control, so a changed id must be changed in both places.
QPushButton* button(const char* title, const char* id) {
  auto* made = new QPushButton(QString::fromUtf8(title));
  made->setObjectName(id);
  made->setAutoDefault(false);
  return made;
}

}  // namespace

CostPromptSheet::CostPromptSheet(CostPrompt prompt, QWidget* parent) : QWidget(parent), prompt_(std::move(prompt)) {
  setObjectName("costPromptSheet");
  setFixedWidth(560);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(22, 22, 22, 22);
  stack->setSpacing(14);
  // The builders get references into prompt_, not into the constructor's argument, which has been
  // moved from by now. The layout must already be installed as a QVBoxLayout, because each builder
  // fetches it with layout() and casts it unchecked.
  if (const auto* cloud = std::get_if<CostPrompt::Cloud>(&prompt_.kind)) buildCloud(*cloud);
  if (const auto* cap = std::get_if<CostPrompt::Cap>(&prompt_.kind)) buildCap(*cap);
  if (const auto* run = std::get_if<CostPrompt::Run>(&prompt_.kind)) buildRun(*run);
}

// Clicks the remembered button instead of answering directly, so the click's analytics record and
// reply come along. Other keys, and Return where default_ is null, go on to QWidget.
void CostPromptSheet::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Escape && escape_) {
    escape_->click();
    return;
  }
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && default_) {
    default_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Records first and replies last, and reads nothing of the sheet after the reply. The reply may be
// an empty function, and then the click is only recorded.
void CostPromptSheet::answer(const char* event, const char* control, CostPrompt::Answer answer) {
  VellumbrightAnalytics::record(event, view, control, "button");
  if (prompt_.reply) prompt_.reply(answer);
}

void CostPromptSheet::buildCloud(const CostPrompt::Cloud& cloud) {
  auto* stack = static_cast<QVBoxLayout*>(layout());
  stack->addWidget(heading("icloud.and.arrow.up", "Send to the cloud?", 1.35, "promptHeading"));
  const auto& call = cloud.call;
  // The brackets appear only with a model name: provider P with model m1 reads "to P (m1).
  // Continue?", and without a model "to P. Continue?".
  const std::string model = call.model.empty() ? "" : " (" + call.model + ")";
  stack->addWidget(text(title(call.step) + " sends " + sends(call.step) + " to " + call.provider + model + ". Continue?",
                        "promptQuestion"));
  if (call.step == NativeCostStep::video) stack->addWidget(text(rentedNote, "rentedNote", secondary));
  std::string footnote = "Asked once per book";
  if (cloud.book) footnote += " (" + *cloud.book + ")";
  footnote += " and step. Turn this off in Settings \u2192 Data & Costs.";
  stack->addWidget(text(footnote, "promptFootnote", "color: palette(placeholder-text); font-size: 11px;"));

  auto* row = new QHBoxLayout;
  auto* cancel = button("Cancel", "c_18f793bc6d6f1169");
  connect(cancel, &QPushButton::clicked, this,
          [this] { answer("cancel", "c_18f793bc6d6f1169", CostPrompt::Answer::of(CostPrompt::Answer::Type::cancel)); });
  row->addWidget(cancel);
  escape_ = cancel;
  if (cloud.canSwitch) {
    auto* local = button("Switch to a Local Option\u2026", "c_e5ce4bdbcf89b6fb");
    connect(local, &QPushButton::clicked, this, [this] {
      answer("respond_to_native_dialog", "c_e5ce4bdbcf89b6fb",
             CostPrompt::Answer::of(CostPrompt::Answer::Type::switchLocal));
    });
    row->addWidget(local);
  }
  row->addStretch(1);
  auto* always = button("Continue and Don\u2019t Ask Again for This Book", "c_7f8c0b10678dc96f");
  connect(always, &QPushButton::clicked, this, [this] {
    answer("respond_to_native_dialog", "c_7f8c0b10678dc96f", CostPrompt::Answer::of(CostPrompt::Answer::Type::remember));
  });
  row->addWidget(always);
  auto* go = button("Continue", "c_65daddc7a50c00e");
  go->setDefault(true);
  connect(go, &QPushButton::clicked, this, [this] {
    answer("respond_to_native_dialog", "c_65daddc7a50c00e", CostPrompt::Answer::of(CostPrompt::Answer::Type::once));
  });
  row->addWidget(go);
  // keyPressEvent reads this pointer, not the button's default flag, so both are set.
  default_ = go;
  stack->addLayout(row);
}

void CostPromptSheet::buildCap(const CostPrompt::Cap& cap) {
  auto* stack = static_cast<QVBoxLayout*>(layout());
  stack->addWidget(heading("pause.circle", "Budget cap reached", 1.35, "promptHeading"));
  stack->addWidget(text(cap.message, "capMessage"));
  stack->addWidget(text("Work stopped before the next billable step. Finished work is kept.", "capNote", secondary));

  auto* capRow = new QHBoxLayout;
  auto* dollar = new QLabel("New cap $");
  capRow->addWidget(dollar);
  auto* field = new QLineEdit;
  field->setObjectName("c_939e5add7335b15f");
  field->setFixedWidth(90);
  capRow->addWidget(field);
  raise_ = button("Raise Cap and Continue", "c_9ddba8ed5099fc1c");
  raise_->setEnabled(false);
  capRow->addWidget(raise_);
  capRow->addStretch(1);
  stack->addLayout(capRow);
  // Reacts to every change of the text, typed or set by code, and keeps newCap_ and the button in
  // step: the button is enabled only while newCapValue() finds an amount.
  connect(field, &QLineEdit::textChanged, this, [this](const QString& typed) {
    newCap_ = typed.toStdString();
    raise_->setEnabled(newCapValue(newCap_).has_value());
  });
  // textEdited fires only for the user's own edits. The record names the field but does not carry
  // the typed text.
  connect(field, &QLineEdit::textEdited, this, [] {
    VellumbrightAnalytics::textEdited("respond_to_native_dialog", view, "c_939e5add7335b15f", "text_field");
  });
  connect(raise_, &QPushButton::clicked, this, [this] { raiseCap(); });

  auto* row = new QHBoxLayout;
  auto* stop = button("Stop", "c_c700dba896097017");
  connect(stop, &QPushButton::clicked, this,
          [this] { answer("stop", "c_c700dba896097017", CostPrompt::Answer::of(CostPrompt::Answer::Type::cancel)); });
  row->addWidget(stop);
  // Escape means Stop here. default_ stays null in this layout, so keyPressEvent has no button to
  // click for Return.
  escape_ = stop;
  row->addStretch(1);
  auto* once = button("Continue This Time", "c_1f09ea0a3daaab75");
  connect(once, &QPushButton::clicked, this, [this] {
    answer("respond_to_native_dialog", "c_1f09ea0a3daaab75", CostPrompt::Answer::of(CostPrompt::Answer::Type::once));
  });
  row->addWidget(once);
  stack->addLayout(row);
}

// Reads the amount again from newCap_, since only the text is stored. The click is recorded before
// the check, and without an amount no reply is sent.
void CostPromptSheet::raiseCap() {
  VellumbrightAnalytics::record("respond_to_native_dialog", view, "c_9ddba8ed5099fc1c", "button");
  const auto amount = newCapValue(newCap_);
  if (!amount) return;
  if (prompt_.reply) prompt_.reply(CostPrompt::Answer::raise(*amount));
}

void CostPromptSheet::buildRun(const CostPrompt::Run& run) {
  auto* stack = static_cast<QVBoxLayout*>(layout());
  stack->addWidget(heading(nullptr, run.estimate.title, 1.35, "promptHeading"));
  stack->addWidget(new CostEstimateView(run.estimate));
  if (run.spending) stack->addWidget(text(*run.spending, "spendingSentence", secondary));
  // Only a run with unapproved steps gets this block and its checkbox. Without it remember_ keeps
  // its initial false, and Continue answers once.
  if (!run.unapproved.empty()) {
    auto* divider = horizontalDivider("unapprovedDivider");
    stack->addWidget(divider);
    stack->addWidget(heading("icloud.and.arrow.up", "Content leaves this computer", 1.0, "unapprovedHeading"));
    bool video = false;
    for (const auto& line : run.unapproved) {
      auto* sentence = text(title(line.step) + " sends " + sends(line.step) + " to " + line.provider + ".",
                            "unapprovedLine");
      sentence->setProperty("lineID", q(line.id()));
      stack->addWidget(sentence);
      // Collects over the whole loop, so a run with two video lines still shows the rented server
      // note once.
      video = video || line.step == NativeCostStep::video;
    }
    if (video) stack->addWidget(text(rentedNote, "rentedNote", secondary));
    auto* toggle = new QCheckBox(q("Don\u2019t ask again for " + run.book.value_or("this book")));
    toggle->setObjectName("c_7285e360c3274626");
    connect(toggle, &QCheckBox::toggled, this, [this](bool on) {
      remember_ = on;
      VellumbrightAnalytics::changed("respond_to_native_dialog", view, "c_7285e360c3274626", "toggle",
                                     std::string(on ? "true" : "false"));
    });
    stack->addWidget(toggle);
  }

  auto* row = new QHBoxLayout;
  auto* cancel = button("Cancel", "c_18f792bc6d6f0fb6");
  connect(cancel, &QPushButton::clicked, this,
          [this] { answer("cancel", "c_18f792bc6d6f0fb6", CostPrompt::Answer::of(CostPrompt::Answer::Type::cancel)); });
  row->addWidget(cancel);
  escape_ = cancel;
  row->addStretch(1);
  auto* go = button("Continue", "c_65daedc7a50c1c1");
  go->setDefault(true);
  connect(go, &QPushButton::clicked, this, [this] {
    // remember_ is read at the moment of the click, so the checkbox's last state counts; Cancel
    // ignores it.
    answer("respond_to_native_dialog", "c_65daedc7a50c1c1",
           CostPrompt::Answer::of(remember_ ? CostPrompt::Answer::Type::remember : CostPrompt::Answer::Type::once));
  });
  row->addWidget(go);
  default_ = go;
  stack->addLayout(row);
}

}  // namespace vb
