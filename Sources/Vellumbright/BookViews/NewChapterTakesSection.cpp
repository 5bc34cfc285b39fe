#include "Vellumbright/BookViews/NewChapterTakesSection.hpp"

#include <cmath>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/FormParts.hpp"
#include "Vellumbright/BookViews/FormStepper.hpp"
#include "Vellumbright/BookViews/NewChapterForm.hpp"

namespace vb {
namespace {

constexpr const char* view = "new_chapter_sheet";
constexpr double shortest = 1;
constexpr double longest = 15;
constexpr double step = 0.5;

QPlainTextEdit* editor(const char* id, const QString& placeholder) {
  auto* made = new QPlainTextEdit;
  made->setObjectName(id);
  made->setPlaceholderText(placeholder);
  made->setTabChangesFocus(true);
  made->setFixedHeight(made->fontMetrics().lineSpacing() * 4 + 12);
  return made;
}

}  // namespace

QString NewChapterTakesSection::secondsText(double seconds, const QLocale& locale) {
  if (!std::isfinite(seconds)) return locale.toString(seconds);
  const double tenths = std::round(seconds * 10) / 10;
  const int decimals = tenths == std::floor(tenths) ? 0 : 1;
  QLocale plain = locale;
  plain.setNumberOptions(plain.numberOptions() | QLocale::OmitGroupSeparator);
  return plain.toString(tenths, 'f', decimals);
}

std::optional<double> NewChapterTakesSection::typedSeconds(const QString& text, const QLocale& locale) {
  bool number = false;
  const double seconds = locale.toDouble(text.trimmed(), &number);
  if (!number) return std::nullopt;
  return seconds;
}

NewChapterTakesSection::NewChapterTakesSection(NewChapterForm& form, QWidget* parent) : QWidget(parent), form_(form) {
  setObjectName("takesSection");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* fields = new QFormLayout;
  fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  split_ = formParts::valuePicker("c_207b19cae9f6d728", {{"Speaker changes and action", "performance"},
                                                         {"Subject changes \u00b7 100% voice-over", "subject"}});
  fields->addRow("Split takes by", split_);

  auto* lengthRow = new QHBoxLayout;
  lengthRow->setSpacing(4);
  length_ = new QLineEdit;
  length_->setObjectName("c_c238cf7344a93d7c");
  length_->setAccessibleName("Maximum take length");
  length_->setAlignment(Qt::AlignRight);
  length_->setFixedWidth(64);
  lengthStepper_ = new FormStepper("c_e5f8b672c5fa2190");
  lengthStepper_->setAccessibleName("Maximum take length");
  auto* unit = new QLabel("seconds");
  unit->setObjectName("takeLengthUnit");
  QPalette secondary = unit->palette();
  secondary.setColor(QPalette::WindowText, secondary.color(QPalette::Disabled, QPalette::WindowText));
  unit->setPalette(secondary);
  lengthRow->addWidget(length_);
  lengthRow->addWidget(lengthStepper_);
  lengthRow->addWidget(unit);
  lengthRow->addStretch(1);
  fields->addRow("Maximum take length", lengthRow);
  column->addLayout(fields);

  column->addWidget(formParts::caption("Take-splitting hints (optional)", "hintsCaption"));
  hints_ = editor("c_ab528f6b849421b2",
                  "For example: start a new take when the narration moves to a different place, person, concept or "
                  "example.");
  column->addWidget(hints_);
  column->addWidget(formParts::caption("Visual direction (optional)", "directionCaption"));
  direction_ =
      editor("c_9974a73fb5b3ec2", "e.g. Hand-painted fantasy, soft natural light, muted earth tones, 16:9\u2026");
  column->addWidget(direction_);

  footer_ = formParts::caption("", "takesFooter");

  connect(split_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (refreshing_ || index < 0) return;
    const std::string mode = formParts::chosenValue(split_);
    form_.setSplitMode(mode);
    VellumbrightAnalytics::changed("change_split_takes_by", view, "c_207b19cae9f6d728", "picker", mode);
  });
  connect(length_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Kept as typed, 20 included: the stepper's bounds are not the field's.
    if (const auto seconds = typedSeconds(text, QLocale())) form_.setMaxTakeSeconds(*seconds);
    VellumbrightAnalytics::textEdited("edit_draft_max_take_seconds", view, "c_c238cf7344a93d7c", "text_field");
  });
  connect(length_, &QLineEdit::editingFinished, this,
          [this] { formParts::setText(length_, secondsText(form_.draft().maxTakeSeconds, QLocale())); });
  connect(lengthStepper_, &FormStepper::stepped, this, [this](int direction) {
    form_.setMaxTakeSeconds(FormStepper::nextValue(form_.draft().maxTakeSeconds, direction, step, shortest, longest));
    formParts::setText(length_, secondsText(form_.draft().maxTakeSeconds, QLocale()));
    VellumbrightAnalytics::changed("change_draft_max_take_seconds", view, "c_e5f8b672c5fa2190", "stepper",
                                   std::nullopt);
  });
  connect(hints_, &QPlainTextEdit::textChanged, this, [this] {
    if (refreshing_) return;
    form_.setSegmentationHints(hints_->toPlainText().toStdString());
    VellumbrightAnalytics::textEdited("edit_draft_segmentation_hints", view, "c_ab528f6b849421b2", "text_editor");
  });
  connect(direction_, &QPlainTextEdit::textChanged, this, [this] {
    if (refreshing_) return;
    form_.setStyle(direction_->toPlainText().toStdString());
    VellumbrightAnalytics::textEdited("edit_draft_style", view, "c_9974a73fb5b3ec2", "text_editor");
  });
  connect(&form_, &NewChapterForm::changed, this, &NewChapterTakesSection::refresh);
  refresh();
}

void NewChapterTakesSection::refresh() {
  refreshing_ = true;
  const NativeChapterDraft& draft = form_.draft();
  formParts::selectValue(split_, draft.splitMode);
  {
    // Text that reads as the stored length stays as typed ("7," while typing "7,5").
    const auto shown = typedSeconds(length_->text(), QLocale());
    if (!shown || *shown != draft.maxTakeSeconds) {
      formParts::setText(length_, secondsText(draft.maxTakeSeconds, QLocale()));
    }
  }
  const double seconds = draft.maxTakeSeconds;
  lengthStepper_->setOpen(seconds < longest, seconds > shortest);
  formParts::setText(hints_, draft.segmentationHints);
  formParts::setText(direction_, draft.style);
  footer_->setText(form_.chapterType() == "script"
                       ? "After you create the chapter, the script model breaks down the script into characters, "
                         "objects, who speaks each line and the direction, transcribes the dialog track, splits it "
                         "into takes, then refines directions and character links."
                       : "After you create the chapter, the script model transcribes the recording, splits it into "
                         "takes, finds characters and objects, then refines directions and character links.");
  refreshing_ = false;
}

}  // namespace vb
