/*
 * Builds the modal form that confirms one take tool for a fixed list of takes and hands the run to
 * the studio's take actions. Only adding sound effects offers choices, a sound model and a rewrite
 * toggle; the other tools show a fixed explanation. Both choices start from the user defaults, are
 * written back as the user changes them, and live in `model_` and `replace_`, from which
 * `request()` is built. `refresh()` keeps the toggle and explanation in step with `model_`, so it
 * has to follow each change to it.
 */
#include "Vellumbright/RenderViews/TakeToolSheet.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/RenderViews/TakeToolbarSheets.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"

namespace vb {
namespace {

constexpr const char* view = "take_tool_sheet";
// Stored and compared as a real choice, distinct from the empty string: "none" means no model is
// called, while empty stands for the "Chapter script model" entry.
constexpr const char* noModel = "none";

QString q(const std::string& text) { return QString::fromStdString(text); }

// Sizes are relative to the given font, so a 10 pt base scaled by 1.4 gives 14 pt. The caller's
// font is copied, not changed.
QFont scaled(const QFont& like, double scale, bool semibold = false) {
  QFont font = like;
  font.setPointSizeF(like.pointSizeF() * scale);
  if (semibold) font.setWeight(QFont::DemiBold);
  return font;
}

const char* applyEvent(NativeTakeTool tool) {
  switch (tool) {
    case NativeTakeTool::addLinkedSubjects: return "add_linked_subjects";
    case NativeTakeTool::removeLinkedSubjects: return "remove_linked_subjects";
    case NativeTakeTool::addSoundEffects: return "add_sound_effects";
    case NativeTakeTool::removeSoundEffects: return "remove_sound_effects";
  }
  // Reached only by a value outside the enumerators, since each of the four cases returns.
  return "add_sound_effects";
}

const char* explanationOf(NativeTakeTool tool) {
  switch (tool) {
    case NativeTakeTool::addLinkedSubjects:
      return "Adds a LINKED SCENE SUBJECTS section to each take\u2019s render prompt, listing its silent on-screen "
             "characters and key objects from the take\u2019s links, and keeps it when rendering.";
    case NativeTakeTool::removeLinkedSubjects:
      return "Removes the LINKED SCENE SUBJECTS section from each take\u2019s render prompt and omits it when "
             "rendering. Character and object links are not changed.";
    case NativeTakeTool::removeSoundEffects:
      return "Removes the SOUND EFFECTS FOR THIS RENDER block and renders these takes without effects. Saved sound "
             "cues are kept so they can be added again.";
    // This tool's text depends on the chosen model, so `refresh()` sets it and the empty result
    // here goes unused.
    case NativeTakeTool::addSoundEffects: break;
  }
  return "";
}

const char* const noModelExplanation =
    "No model is called. Takes keep any timed cues they already have; the others ask the renderer for the scene\u2019s "
    "own sounds.";
const char* const modelExplanation =
    "The model writes 1\u20133 timed cue lines per take from its text and visual (one request per take, which may bill "
    "your provider account). Adds a SOUND EFFECTS FOR THIS RENDER block to each prompt; Includes Silent + VO takes; "
    "narration stays separate and is added during finishing.";

// True for "none" and for the empty string as well as for listed models, because each has its own
// fixed picker entry. False means the picker needs an extra entry to show the id.
bool offered(const std::string& id) {
  if (id == noModel || id.empty()) return true;
  const auto& all = NativeScriptModel::all();
  return std::any_of(all.begin(), all.end(), [&](const NativeScriptModel& model) { return model.id == id; });
}

// The picker reports a value only when it names an offered model or "none".
std::optional<std::string> reported(const std::string& id) {
  // Analytics therefore gets no value for the chapter script model or for an unlisted id, while
  // "none" is passed through as it is.
  if (id.empty() || !offered(id)) return std::nullopt;
  return id;
}

QLabel* explanationLabel(const QFont& like) {
  auto* label = new QLabel;
  label->setObjectName("takeToolExplanation");
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setFont(scaled(like, 0.92));
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

}  // namespace

// With nothing stored this gives the empty string, which selects "Chapter script model" and not
// "none".
std::string TakeToolSheet::soundModel() {
  return platform::UserDefaults::standard().string(soundModelKey).value_or("");
}

bool TakeToolSheet::replaceCues() { return platform::UserDefaults::standard().boolean(replaceCuesKey).value_or(false); }

// The take ids are fixed when the sheet is made; a later change of selection doesn't reach it.
// `model_` and `replace_` are read from the defaults before the body runs because `buildPicker()`
// sets its controls from them.
TakeToolSheet::TakeToolSheet(StudioModel& studio, NativeTakeTool tool, std::vector<std::string> takeIDs,
                             QWidget* parent)
    : QDialog(parent),
      studio_(studio),
      tool_(tool),
      takeIDs_(std::move(takeIDs)),
      model_(soundModel()),
      replace_(replaceCues()) {
  setObjectName("takeToolSheet");
  const QString title = q(NativeTakeTools::title(tool_));
  setWindowTitle(title);
  setFixedWidth(520);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);

  auto* header = new QVBoxLayout;
  header->setSpacing(4);
  auto* heading = new QLabel(title);
  heading->setObjectName("takeToolTitle");
  heading->setTextFormat(Qt::PlainText);
  heading->setFont(scaled(font(), 1.4, true));
  header->addWidget(heading);
  const std::size_t count = takeIDs_.size();
  auto* countLine = new QLabel(QString("%1 selected take%2 \u00b7 locked takes are skipped")
                                   .arg(QString::number(count), count == 1 ? "" : "s"));
  countLine->setObjectName("takeToolCount");
  countLine->setTextFormat(Qt::PlainText);
  countLine->setForegroundRole(QPalette::PlaceholderText);
  header->addWidget(countLine);
  column->addLayout(header);

  auto* form = new QFrame;
  form->setObjectName("takeToolForm");
  form->setFrameShape(QFrame::StyledPanel);
  // For the other tools `picker_` stays null, which is what `refresh()` and `showEvent()` test
  // before they touch any picker state.
  if (tool_ == NativeTakeTool::addSoundEffects) {
    buildPicker(form);
  } else {
    auto* rows = new QFormLayout(form);
    rows->setContentsMargins(12, 10, 12, 10);
    auto* none = new QLabel("None needed");
    none->setObjectName("takeToolModel");
    rows->addRow("Model", none);
    explanation_ = explanationLabel(font());
    explanation_->setText(explanationOf(tool_));
    rows->addRow(explanation_);
  }
  column->addWidget(form);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = cancel_ = new QPushButton("Cancel");
  cancel->setObjectName(cancelID);
  // Keeps Return on the apply button: an auto-default button in a dialog would take over as the
  // default when it gets focus.
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("cancel", view, cancelID, "button");
    reject();
  });
  buttons->addWidget(cancel);
  apply_ = new QPushButton(title);
  apply_->setObjectName(applyID);
  apply_->setDefault(true);
  ProminentButtonStyle::apply(apply_);
  apply_->setEnabled(!takeIDs_.empty());
  connect(apply_, &QPushButton::clicked, this, &TakeToolSheet::apply);
  buttons->addWidget(apply_);
  column->addLayout(buttons);
  // Sets the first explanation and the toggle's enabled state, so it must come after
  // `buildPicker()` has made both.
  refresh();
}

void TakeToolSheet::buildPicker(QWidget* form) {
  auto* rows = new QFormLayout(form);
  rows->setContentsMargins(12, 10, 12, 10);
  picker_ = new QComboBox;
  picker_->setObjectName(pickerID);
  picker_->addItem("No LLM \u2014 generic Foley direction", QString(noModel));
  // The separator counts as an item, so "none" is index 0, the chapter script model index 2 and
  // the first listed model index 3. Entries are therefore found by their data, not by position in
  // the model list.
  picker_->insertSeparator(picker_->count());
  picker_->addItem("Chapter script model", QString(""));
  for (const auto& model : NativeScriptModel::all()) picker_->addItem(q(model.label), q(model.id));
  // What the picker will hold once it shows: a retired id moves on to its successor then.
  const std::string shown = NativeScriptModel::current(model_);
  // A stored id no entry carries (a model offered once, or written elsewhere) is shown by its id
  // and passed on as it is.
  if (!offered(shown)) picker_->addItem(q(shown), q(shown));
  picker_->setCurrentIndex(picker_->findData(q(shown)));
  // `activated` fires for the user's choice only, so setting the index in code never writes the
  // defaults or records an event.
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    const std::string chosen = picker_->itemData(index).toString().toStdString();
    // Compared before `model_` is overwritten. Picking the current entry again still stores it but
    // records no change.
    const bool changed = chosen != model_;
    model_ = chosen;
    platform::UserDefaults::standard().setIfWritable(soundModelKey, chosen);
    if (changed) VellumbrightAnalytics::changed("change_write_sound_cues_with", view, pickerID, "picker", reported(chosen));
    refresh();
  });
  rows->addRow("Write sound cues with", picker_);

  toggle_ = new QCheckBox("Rewrite cues that takes already have");
  toggle_->setObjectName(toggleID);
  // Set before the signal is connected; otherwise restoring a stored "true" would be written back
  // and recorded as a user's change.
  toggle_->setChecked(replace_);
  connect(toggle_, &QCheckBox::toggled, this, [this](bool on) {
    replace_ = on;
    platform::UserDefaults::standard().setIfWritable(replaceCuesKey, on);
    VellumbrightAnalytics::changed("change_overwrite_sound_effects", view, toggleID, "toggle", on ? "true" : "false");
    refresh();
  });
  rows->addRow(toggle_);
  explanation_ = explanationLabel(font());
  rows->addRow(explanation_);
}

void TakeToolSheet::registerIn(TakeSheetRegistry& registry) {
  registry.add(TakeToolbarSheet::takeTool, [](const TakeSheetInput& input, QWidget* parent) -> QDialog* {
    // This sheet can't be built without a tool, so the registry's caller gets null instead of a
    // dialog.
    if (!input.tool) return nullptr;
    return new TakeToolSheet(input.studio, *input.tool, input.takeIDs, parent);
  });
}

void TakeToolSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Runs once per sheet, on its first show, and only for the tool that has a picker.
  if (!picker_ || pickerShown_) return;
  pickerShown_ = true;
  const std::string current = NativeScriptModel::current(model_);
  // The picker already displays the successor id, so only `model_` and the stored value have to
  // catch up. Doing it here means that merely constructing the sheet writes nothing.
  if (current != model_) {
    model_ = current;
    platform::UserDefaults::standard().setIfWritable(soundModelKey, current);
  }
  refresh();
}

void TakeToolSheet::keyPressEvent(QKeyEvent* event) {
  // Escape is "Cancel".
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    // Going through the button records the cancel event before rejecting; the dialog's own Escape
    // handling would close without it.
    cancel_->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

NativeTakeToolRequest TakeToolSheet::request() const {
  NativeTakeToolRequest request;
  request.tool = tool_;
  // An unset model means no model is called. The chapter script model is sent as a set but empty
  // string, so the two cases stay apart.
  if (tool_ == NativeTakeTool::addSoundEffects && model_ != noModel) request.model = model_;
  request.replaceCues = replace_;
  return request;
}

void TakeToolSheet::apply() {
  // The button is disabled for an empty list too; this also covers a direct call.
  if (takeIDs_.empty()) return;
  VellumbrightAnalytics::record(applyEvent(tool_), view, applyID, "button", std::nullopt, model_,
                                static_cast<std::int64_t>(takeIDs_.size()), replace_);
  // The studio answers for the run from here, refusals included; the sheet closes whatever it did.
  studio_.takeActions().applyTakeTool(request(), takeIDs_);
  accept();
}

void TakeToolSheet::refresh() {
  if (!picker_) return;
  const bool none = model_ == noModel;
  // Disabling leaves the check mark and `replace_` as they were, so the earlier choice is back
  // when a model is picked again.
  toggle_->setEnabled(!none);
  explanation_->setText(none ? noModelExplanation : modelExplanation);
}

}  // namespace vb
