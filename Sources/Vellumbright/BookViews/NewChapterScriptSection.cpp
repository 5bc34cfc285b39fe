/*
 * Lets the user choose the script and linking models, the Ollama settings and the sound-effects
 * pass, writing each edit straight to the form. The form's `changed()` runs `refresh`, which
 * brings the widgets and the two model-dependent key notices in line with the stored values.
 * Pickers and the checkbox are guarded by `refreshing_`, while the text fields listen to
 * `textEdited`, which code-made changes don't trigger. Whether the Ollama group is unfolded is
 * kept only in this widget.
 */
#include "Vellumbright/BookViews/NewChapterScriptSection.hpp"

#include <cmath>
#include <optional>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/FormParts.hpp"
#include "Vellumbright/BookViews/FormStepper.hpp"
#include "Vellumbright/BookViews/NewChapterForm.hpp"
#include "Vellumbright/DesktopSettings/MissingKeyNotice.hpp"
#include "Vellumbright/Shared/ScriptModelAccount.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"

namespace vb {
namespace {

constexpr const char* view = "new_chapter_sheet";

QString q(const std::string& text) { return QString::fromStdString(text); }

// Gives both pickers the same models in the same order, as pairs of shown title and stored id.
std::vector<std::pair<QString, QString>> modelRows(bool markDefaultLink) {
  std::vector<std::pair<QString, QString>> rows;
  for (const auto& model : NativeScriptModel::all()) {
    QString title = q(model.label);
    // The mark goes on the title only. The id beside it stays as it is, so " (default)" can't end
    // up in the saved setting.
    if (markDefaultLink && model.id == NativeScriptModel::defaultCharacterLink) title += " (default)";
    rows.emplace_back(title, q(model.id));
  }
  return rows;
}

// A holder whose one child, when there is one, is a key notice.
QWidget* noticeHolder(const char* name) {
  auto* holder = new QWidget;
  holder->setObjectName(name);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  // Hidden until `placeNotice` fills it, because an empty but visible holder would still cost the
  // column its 8 pixels of spacing.
  holder->setVisible(false);
  return holder;
}

}  // namespace

// An empty result tells `placeNotice` to show nothing under the script picker; other accounts are
// passed on unchanged.
std::string NewChapterScriptSection::scriptNoticeAccount(const std::string& scriptModel) {
  const std::string account = scriptModelAccount(scriptModel);
  // The transcription notice already stands for OpenAI.
  return account == "openai" ? std::string() : account;
}

// One notice per account is enough. If the script and linking models share an account, the script
// picker's notice already covers it and this returns empty; with two different accounts, neither
// of them "openai", both notices are shown.
std::string NewChapterScriptSection::linkNoticeAccount(const std::string& scriptModel, const std::string& linkModel) {
  const std::string account = scriptModelAccount(linkModel);
  if (account == "openai" || account == scriptModelAccount(scriptModel)) return {};
  return account;
}

NewChapterScriptSection::NewChapterScriptSection(NewChapterForm& form, QWidget* parent)
    : QWidget(parent), form_(form) {
  setObjectName("scriptSection");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* scriptRow = new QFormLayout;
  scriptRow->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  scriptPicker_ = formParts::valuePicker("c_6aedb75e18633508", modelRows(false));
  scriptRow->addRow("Script model", scriptPicker_);
  column->addLayout(scriptRow);

  // Its account doesn't depend on a picker, so it is built once here and, unlike the other two, is
  // not kept in a member or touched by `refresh`.
  auto* transcribing = new MissingKeyNotice("openai", transcribingFeature);
  transcribing->setObjectName("transcribingKeyNotice");
  column->addWidget(transcribing);
  scriptNoticeHolder_ = noticeHolder("scriptKeyNoticeHolder");
  column->addWidget(scriptNoticeHolder_);
  linkNoticeHolder_ = noticeHolder("linkKeyNoticeHolder");
  column->addWidget(linkNoticeHolder_);

  auto* takesRow = new QHBoxLayout;
  takesRow->addWidget(new QLabel("Ollama takes per invocation"));
  takesRow->addStretch(1);
  takesValue_ = new QLabel;
  takesValue_->setObjectName("ollamaTakesValue");
  takesRow->addWidget(takesValue_);
  takes_ = new FormStepper("c_916875313eaab53e");
  takes_->setAccessibleName("Ollama takes per invocation");
  takesRow->addWidget(takes_);
  column->addLayout(takesRow);

  disclosure_ = new QToolButton;
  disclosure_->setObjectName("c_d95b6d3a1eb187c6");
  disclosure_->setText("Ollama connection and context");
  disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure_->setAutoRaise(true);
  column->addWidget(disclosure_);

  ollamaGroup_ = new QWidget;
  ollamaGroup_->setObjectName("ollamaGroup");
  auto* ollamaColumn = new QVBoxLayout(ollamaGroup_);
  ollamaColumn->setContentsMargins(18, 0, 0, 0);
  auto* fields = new QFormLayout;
  fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  ollamaURL_ = new QLineEdit;
  ollamaURL_->setObjectName("c_19a2dcd129b6c0c6");
  ollamaModel_ = new QLineEdit;
  ollamaModel_->setObjectName("c_3c34dffe114b7892");
  context_ = new QLineEdit;
  context_->setObjectName("c_495ccdc9507bd0e4");
  fields->addRow("Ollama URL", ollamaURL_);
  fields->addRow("Ollama model", ollamaModel_);
  fields->addRow("Context tokens", context_);
  ollamaColumn->addLayout(fields);
  ollamaColumn->addWidget(formParts::caption(
      "Local generation uses short sections, focused story excerpts and text reference descriptions. Set context "
      "within your model/server capacity (8,192\u2013131,072). Audio transcription still uses OpenAI.",
      "ollamaNote"));
  column->addWidget(ollamaGroup_);

  auto* linkRow = new QFormLayout;
  linkRow->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  linkPicker_ = formParts::valuePicker("c_7049ced963fcedf5", modelRows(true));
  linkRow->addRow("Character linking model", linkPicker_);
  column->addLayout(linkRow);

  soundEffects_ = new QCheckBox("Add sound effects to every take");
  soundEffects_->setObjectName("c_4bffe6b98a10aa29");
  column->addWidget(soundEffects_);
  column->addWidget(formParts::caption(
      "A last preparation step writes timed sound effects into each take\u2019s render prompt, and renders then "
      "include them. Uses the script model above.",
      "soundEffectsNote"));

  footer_ = formParts::caption(
      "A separate character-linking pass reads each take\u2019s story passage and up to three takes before and after "
      "it.",
      "scriptFooter");

  connect(scriptPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (refreshing_ || index < 0) return;
    const std::string id = formParts::chosenValue(scriptPicker_);
    form_.setScriptModel(id);
    VellumbrightAnalytics::changed("change_script_model", view, "c_6aedb75e18633508", "picker", id);
  });
  connect(linkPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (refreshing_ || index < 0) return;
    const std::string id = formParts::chosenValue(linkPicker_);
    form_.setLinkModel(id);
    VellumbrightAnalytics::changed("change_character_linking_model", view, "c_7049ced963fcedf5", "picker", id);
  });
  connect(takes_, &FormStepper::stepped, this, [this](int direction) {
    // Steps from the form's stored number, not from the label. The bounds 1 and 9 must agree with
    // the two conditions given to `setOpen` in `refresh`: at 9 the first is false, at 1 the
    // second.
    const double next = FormStepper::nextValue(static_cast<double>(form_.ollamaTakes()), direction, 1, 1, 9);
    // The stepper counts in doubles and the setting is a whole number, so the result is rounded
    // before it is stored.
    form_.setOllamaTakes(std::llround(next));
    VellumbrightAnalytics::changed("change_ollama_takes_per_invocation", view, "c_916875313eaab53e", "stepper",
                                   std::nullopt);
  });
  connect(disclosure_, &QToolButton::clicked, this, [this] {
    // Folding is not a setting: it isn't saved, and a new sheet starts folded.
    setOllamaShown(!showOllama_);
    VellumbrightAnalytics::changed("change_ollama_connection_and_context", view, "c_d95b6d3a1eb187c6",
                                   "disclosure_group", std::nullopt);
  });
  // `textEdited` reports only the user's typing, not `setText`, so the text fields need no
  // `refreshing_` check.
  connect(ollamaURL_, &QLineEdit::textEdited, this, [this](const QString& text) {
    form_.setOllamaURL(text.toStdString());
    VellumbrightAnalytics::textEdited("edit_ollama_url", view, "c_19a2dcd129b6c0c6", "text_field");
  });
  connect(ollamaModel_, &QLineEdit::textEdited, this, [this](const QString& text) {
    form_.setOllamaModel(text.toStdString());
    VellumbrightAnalytics::textEdited("edit_ollama_model", view, "c_3c34dffe114b7892", "text_field");
  });
  connect(context_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Any whole number is kept as typed, grouped or not; text that is no number changes nothing.
    bool whole = false;
    // Where the comma is the grouping sign, "16,384" and "16384" both give 16384. An empty field
    // or "12x" leaves `whole` false and the stored number as it was.
    const qlonglong tokens = QLocale().toLongLong(text.trimmed(), &whole);
    if (whole) form_.setOllamaContext(tokens);
    VellumbrightAnalytics::textEdited("edit_context_tokens", view, "c_495ccdc9507bd0e4", "text_field");
  });
  connect(context_, &QLineEdit::editingFinished, this, [this] {
    // Leaving the field or pressing Return shows the stored number again. After typing "12" and
    // then "12x" the form still holds 12, so the field goes back to "12".
    formParts::setText(context_, QLocale().toString(static_cast<qlonglong>(form_.ollamaContext())));
  });
  connect(soundEffects_, &QCheckBox::toggled, this, [this](bool on) {
    if (refreshing_) return;
    form_.setSoundEffects(on);
    VellumbrightAnalytics::changed("toggle_sound_effects_pass", view, "c_4bffe6b98a10aa29", "toggle", std::nullopt);
  });
  connect(&form_, &NewChapterForm::changed, this, &NewChapterScriptSection::refresh);
  // Hides the group and gives the disclosure button its first arrow, which is set nowhere else.
  setOllamaShown(false);
  refresh();
}

void NewChapterScriptSection::setOllamaShown(bool shown) {
  showOllama_ = shown;
  ollamaGroup_->setVisible(shown);
  disclosure_->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
}

void NewChapterScriptSection::placeNotice(MissingKeyNotice*& notice, QWidget* holder, const std::string& account,
                                          const char* feature, const char* name) {
  // `refresh` runs on each change of the form, even a keystroke in the URL field. Keeping a notice
  // whose account is unchanged spares it from being rebuilt, and the keyring from being asked
  // again, each time.
  if (notice && !account.empty() && notice->account() == account) return;
  // A notice made for the new account checks the keyring when it comes on screen; one that only
  // changed its account would keep the old account's answer.
  delete notice;
  // `notice` refers to the section's own member, so clearing it here keeps that member from
  // pointing at the deleted widget when no new notice follows.
  notice = nullptr;
  if (!account.empty()) {
    notice = new MissingKeyNotice(account, feature);
    notice->setObjectName(name);
    // Adding it to the layout makes the holder its parent, and so its owner, until the account
    // changes.
    holder->layout()->addWidget(notice);
  }
  holder->setVisible(notice != nullptr);
}

void NewChapterScriptSection::refresh() {
  // Selecting a picker row can send the same signal as a user's choice. Without the flag, the
  // handlers would save and record values that were only being displayed.
  refreshing_ = true;
  formParts::selectValue(scriptPicker_, form_.scriptModel());
  formParts::selectValue(linkPicker_, form_.linkModel());
  placeNotice(scriptNotice_, scriptNoticeHolder_, scriptNoticeAccount(form_.scriptModel()), scriptFeature,
              "scriptKeyNotice");
  // Depends on both models, so a new script model can add or remove the linking notice even when
  // the linking model stays the same.
  placeNotice(linkNotice_, linkNoticeHolder_, linkNoticeAccount(form_.scriptModel(), form_.linkModel()),
              linkingFeature, "linkingKeyNotice");

  const long long takes = form_.ollamaTakes();
  takesValue_->setText(QString::number(takes));
  // With 1 take only the first condition holds, with 9 only the second, and from 2 to 8 both do.
  takes_->setOpen(takes < 9, takes > 1);

  formParts::setText(ollamaURL_, q(form_.ollamaURL()));
  formParts::setText(ollamaModel_, q(form_.ollamaModel()));
  {
    // Text that already reads as the stored number stays as typed, so typing is never reformatted
    // under the cursor; it is grouped once the field is left.
    bool whole = false;
    // On the first run the field is empty, so `whole` is false and the stored number is written
    // in. Later, with 8192 stored, a typed "8192" compares equal and is left without grouping.
    const qlonglong shown = QLocale().toLongLong(context_->text().trimmed(), &whole);
    if (!whole || shown != form_.ollamaContext()) {
      formParts::setText(context_, QLocale().toString(static_cast<qlonglong>(form_.ollamaContext())));
    }
  }
  {
    const QSignalBlocker quiet(soundEffects_);
    soundEffects_->setChecked(form_.soundEffects());
  }
  refreshing_ = false;
}

}  // namespace vb
