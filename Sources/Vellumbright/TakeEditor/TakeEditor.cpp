/*
 * Runs the dialog that edits one take: its texts, speaker, links and render prompt. The sheet
 * opens on the take it was given and loads the rest from the engine; until that arrives, the cast
 * sections stay hidden and Save is off. Edits go into plain members, refresh() redraws the widgets
 * from them, and editsChanged() starts a delayed request for a new live prompt. Saving works on
 * copies, so it can finish after the sheet is gone, and may end in an offer to change the voice.
 */
#include "Vellumbright/TakeEditor/TakeEditor.hpp"

#include <tuple>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QUuid>
#include <QVBoxLayout>

#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/Shared/Divider.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/VoiceController.hpp"
#include "Vellumbright/TakeDetail/KeyframeViewer.hpp"
#include "Vellumbright/TakeEditor/TakeEditorLinkList.hpp"
#include "VellumbrightCore/Cast/CastState.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

namespace A = VellumbrightAnalytics;
using platform::Text;

QString q(const std::string& text) { return QString::fromStdString(text); }

// A set iterates in order, so the same selection gives the engine the same list, in whatever order
// the boxes were ticked.
std::vector<std::string> sorted(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

// What an editor holds, as typed. `toPlainText()` turns non-breaking spaces into plain ones, so an
// edit anywhere would rewrite every "M.\u00a0Dupont" of a typeset book; only the breaks become "\n".
std::string typed(const QPlainTextEdit* editor) {
  QString text = editor->document()->toRawText();
  text.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
  return text.toStdString();
}

// Gives "linked" both when nothing is stored and when reading the defaults throws. It runs in the
// constructor's initialiser list, where an escaping exception would stop the sheet from opening.
std::string storedSort() {
  try {
    return platform::UserDefaults::standard().string(TakeEditor::linkSortKey).value_or("linked");
  } catch (...) {
    return "linked";
  }
}

QLabel* caption(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QProgressBar* spinner(const char* name, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  // A range of 0 to 0 makes Qt show a moving busy bar instead of a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(60, 10);
  return bar;
}

// The first string of a pair is the value kept in mode_ and compared in setRole() and setMode();
// the second is just the label. Changing a label is harmless, changing a value breaks those
// comparisons.
const std::vector<std::pair<const char*, const char*>> modes = {{"DIALOGUE", "On screen (lip sync)"},
                                                                 {"VOICE_OVER", "As a voice-over"}};
const std::vector<std::pair<const char*, const char*>> sorts = {
    {"linked", "Linked first"}, {"name", "Name A\u2013Z"}, {"reverse", "Name Z\u2013A"}};

}  // namespace

TakeEditor::TakeEditor(StudioModel& studio, Take take, QWidget* parent, Calls calls)
    : QDialog(parent),
      studio_(studio),
      take_(std::move(take)),
      calls_(std::move(calls)),
      title_(take_.title),
      text_(take_.text),
      visual_(take_.visual.value_or("")),
      linkSort_(storedSort()),
      role_(take_.role),
      mode_(take_.mode) {
  // The caller may pass its own cast reader; filling the default here lets load() call it without
  // a test.
  if (!calls_.castState) calls_.castState = &vb::castState;
  setObjectName("take_editor");
  setWindowTitle(q("Edit Take " + std::to_string(take_.number)));
  setMinimumSize(640, 640);
  resize(720, 820);
  build();
  // Save depends on the studio's connection, so the sheet redraws itself on studio changes and not
  // just on its own edits.
  connect(&studio_, &StudioModel::changed, this, [this] { refresh(); });
  refresh();
  // Records the opening state as the current identity. The run it starts ends at once because
  // state_ is still empty; load() calls editsChanged() again when the links are in.
  editsChanged();
  load();
}

TakeEditor::~TakeEditor() {
  // A change run still waiting wakes and finds the sheet gone.
  if (changeControl_) changeControl_->cancel();
}

QMessageBox* TakeEditor::voiceOfferBox() const { return offerBox_.data(); }

KeyframeViewer* TakeEditor::previewSheet() const { return previewSheet_.data(); }

// ---- Layout

void TakeEditor::build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(this);
  header->setObjectName("take_editor_header");
  auto* headerLines = new QVBoxLayout(header);
  headerLines->setContentsMargins(20, 20, 20, 20);
  headerLines->setSpacing(4);
  auto* heading = caption(q("Edit Take " + std::to_string(take_.number)), "take_editor_title", header);
  QFont large = heading->font();
  large.setPointSizeF(large.pointSizeF() * 1.5);
  large.setWeight(QFont::DemiBold);
  heading->setFont(large);
  headerLines->addWidget(heading);
  subtitle_ = caption(QString(), "take_editor_subtitle", header);
  subtitle_->setStyleSheet("color: gray;");
  headerLines->addWidget(subtitle_);
  column->addWidget(header);
  column->addWidget(horizontalDivider("take_editor_top_divider"));

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("take_editor_form");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* form = new QWidget;
  auto* sections = new QVBoxLayout(form);
  sections->setContentsMargins(16, 16, 16, 16);
  sections->setSpacing(12);

  auto* takeSection = new QGroupBox("Take", form);
  takeSection->setObjectName("take_editor_take_section");
  auto* takeLines = new QVBoxLayout(takeSection);
  auto* titleRow = new QFormLayout;
  titleField_ = new QLineEdit(q(title_), takeSection);
  titleField_->setObjectName(titleID);
  titleRow->addRow("Title", titleField_);
  takeLines->addLayout(titleRow);
  takeLines->addWidget(caption("Book text", "take_editor_text_label", takeSection));
  textEditor_ = new QPlainTextEdit(q(text_), takeSection);
  textEditor_->setObjectName(textID);
  textEditor_->setFixedHeight(70);
  takeLines->addWidget(textEditor_);
  takeLines->addWidget(caption("Description (visual direction)", "take_editor_visual_label", takeSection));
  visualEditor_ = new QPlainTextEdit(q(visual_), takeSection);
  visualEditor_->setObjectName(visualID);
  visualEditor_->setFixedHeight(80);
  takeLines->addWidget(visualEditor_);
  sections->addWidget(takeSection);

  placeholder_ = new QWidget(form);
  placeholder_->setObjectName("take_editor_placeholder");
  auto* placeholderLine = new QHBoxLayout(placeholder_);
  loadError_ = caption(QString(), "take_editor_load_error", placeholder_);
  loadError_->setStyleSheet("color: red;");
  placeholderLine->addWidget(loadError_, 1);
  loadSpinner_ = spinner("take_editor_loading", placeholder_);
  placeholderLine->addWidget(loadSpinner_);
  placeholderLine->addStretch(1);
  sections->addWidget(placeholder_);

  castSections_ = buildCast();
  // buildCast() returns a holder without a parent, so it is given one here before it joins the
  // form's layout. The form itself is handed over to the scroll area by setWidget() below.
  castSections_->setParent(form);
  sections->addWidget(castSections_);
  sections->addStretch(1);
  scroll->setWidget(form);
  column->addWidget(scroll, 1);

  column->addWidget(horizontalDivider("take_editor_bottom_divider"));
  auto* bar = new QWidget(this);
  bar->setObjectName("take_editor_bottom_bar");
  bar->setAutoFillBackground(true);
  auto* barLine = new QHBoxLayout(bar);
  barLine->setContentsMargins(16, 16, 16, 16);
  bottomError_ = caption(QString(), "take_editor_error", bar);
  bottomError_->setStyleSheet("color: red; font-size: 11px;");
  // Keeps a long error from pushing the form up: two text lines and 4 pixels. With a line spacing
  // of 15 the label can grow to 34 pixels.
  bottomError_->setMaximumHeight(bottomError_->fontMetrics().lineSpacing() * 2 + 4);
  barLine->addWidget(bottomError_, 1);
  barLine->addStretch(0);
  cancel_ = new QPushButton("Cancel", bar);
  cancel_->setObjectName(cancelID);
  // Push buttons in a dialog are auto-default, so a focused Cancel would take Return away from
  // Save.
  cancel_->setAutoDefault(false);
  barLine->addWidget(cancel_);
  save_ = new QPushButton("Save Changes", bar);
  save_->setObjectName(saveID);
  // Return saves while the button can be pressed, and only then.
  ProminentButtonStyle::makeProminent(save_);
  barLine->addWidget(save_);
  column->addWidget(bar);

  // textEdited fires for the user's typing and not for setText(), so this handler needs no guard.
  // The plain text editors below offer just textChanged, which also fires when code sets the text;
  // writing_ tells the two apart there.
  connect(titleField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    title_ = text.toStdString();
    A::textEdited("edit_title", view, titleID, "text_field", studio_.sharedTimers());
    editsChanged();
  });
  connect(textEditor_, &QPlainTextEdit::textChanged, this, [this] {
    if (writing_) return;
    text_ = typed(textEditor_);
    A::textEdited("edit_text", view, textID, "text_editor", studio_.sharedTimers());
    editsChanged();
  });
  connect(visualEditor_, &QPlainTextEdit::textChanged, this, [this] {
    if (writing_) return;
    visual_ = typed(visualEditor_);
    A::textEdited("edit_visual", view, visualID, "text_editor", studio_.sharedTimers());
    editsChanged();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] { cancel(); });
  connect(save_, &QPushButton::clicked, this, [this] {
    A::record("save_changes", view, saveID, "button");
    save();
  });
}

QWidget* TakeEditor::buildCast() {
  auto* holder = new QWidget;
  holder->setObjectName("take_editor_cast_sections");
  auto* lines = new QVBoxLayout(holder);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(12);

  auto* who = new QGroupBox("Who Is Talking", holder);
  who->setObjectName("take_editor_who_section");
  auto* whoLines = new QVBoxLayout(who);
  auto* pickers = new QFormLayout;
  speaker_ = new QComboBox(who);
  speaker_->setObjectName(speakerID);
  pickers->addRow("Speaker", speaker_);
  modePicker_ = new QComboBox(who);
  modePicker_->setObjectName(modeID);
  for (const auto& [value, label] : modes) modePicker_->addItem(label, QString(value));
  pickers->addRow("Speaks", modePicker_);
  whoLines->addLayout(pickers);
  speakerFooter_ = caption(QString(), "take_editor_speaker_footer", who);
  speakerFooter_->setStyleSheet("color: orange; font-size: 11px;");
  whoLines->addWidget(speakerFooter_);
  lines->addWidget(who);

  auto* filterSection = new QGroupBox(holder);
  filterSection->setObjectName("take_editor_filter_section");
  auto* filterLine = new QHBoxLayout(filterSection);
  filter_ = new QLineEdit(filterSection);
  filter_->setObjectName(filterID);
  filter_->setPlaceholderText("Filter characters and objects");
  filter_->setClearButtonEnabled(false);
  filterLine->addWidget(filter_, 1);
  sort_ = new QComboBox(filterSection);
  sort_->setObjectName(sortID);
  sort_->setAccessibleName("Sort");
  sort_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  sort_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  for (const auto& [value, label] : sorts) sort_->addItem(label, QString(value));
  filterLine->addWidget(sort_);
  lines->addWidget(filterSection);

  silentSection_ = new QGroupBox(holder);
  silentSection_->setObjectName("take_editor_silent_section");
  auto* silentLines = new QVBoxLayout(silentSection_);
  silentLines->setObjectName("take_editor_silent_lines");
  silentFooter_ = caption(QString(), "take_editor_silent_footer", silentSection_);
  silentFooter_->setStyleSheet("color: gray; font-size: 11px;");
  silentLines->addWidget(silentFooter_);
  lines->addWidget(silentSection_);

  objectSection_ = new QGroupBox(holder);
  objectSection_->setObjectName("take_editor_object_section");
  // The layout installs itself on the box, which then owns it. load() fetches it through layout()
  // to add the object list.
  new QVBoxLayout(objectSection_);
  lines->addWidget(objectSection_);

  lines->addWidget(buildPrompt());

  // activated fires for a choice by the user, not for setCurrentIndex(), so refreshing the pickers
  // does not come back here as an edit. Picking the current row again does fire it; setRole() then
  // returns without starting a new prompt.
  connect(speaker_, &QComboBox::activated, this, [this](int index) {
    setRole(speaker_->itemData(index).toString().toStdString());
    A::changed("change_cast_selection_option", view, speakerID, "picker", std::nullopt);
  });
  connect(modePicker_, &QComboBox::activated, this, [this](int index) {
    const std::string value = modePicker_->itemData(index).toString().toStdString();
    setMode(value);
    A::changed("toggle_voice_option", view, modeID, "picker", value);
  });
  connect(filter_, &QLineEdit::textEdited, this, [this](const QString& text) {
    linkFilter_ = text.toStdString();
    A::textEdited("edit_filter_characters_and_objects", view, filterID, "text_field", studio_.sharedTimers());
    refreshLinks();
  });
  connect(sort_, &QComboBox::activated, this, [this](int index) {
    linkSort_ = sort_->itemData(index).toString().toStdString();
    try {
      platform::UserDefaults::standard().set(linkSortKey, linkSort_);
    } catch (...) {
      // The order still applies in this sheet; only its memory is lost.
    }
    A::changed("change_sort_characters", view, sortID, "picker", linkSort_);
    refreshLinks();
  });
  return holder;
}

QWidget* TakeEditor::buildPrompt() {
  auto* section = new QGroupBox("Live render prompt");
  section->setObjectName("take_editor_prompt_section");
  auto* lines = new QVBoxLayout(section);
  promptEditor_ = new QPlainTextEdit(section);
  promptEditor_->setObjectName(promptID);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  promptEditor_->setFont(mono);
  promptEditor_->setMinimumHeight(160);
  lines->addWidget(promptEditor_);
  auto* row = new QHBoxLayout;
  promptSpinner_ = spinner("take_editor_prompt_spinner", section);
  row->addWidget(promptSpinner_);
  promptCaption_ = caption(QString(), "take_editor_prompt_caption", section);
  row->addWidget(promptCaption_, 1);
  updateToggle_ = new QCheckBox("Update render prompt", section);
  updateToggle_->setObjectName(updatePromptID);
  row->addWidget(updateToggle_);
  resetPrompt_ = new QPushButton("Reset to Live Prompt", section);
  resetPrompt_->setObjectName(resetPromptID);
  resetPrompt_->setAutoDefault(false);
  QFont small = resetPrompt_->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  resetPrompt_->setFont(small);
  row->addWidget(resetPrompt_);
  lines->addLayout(row);

  connect(promptEditor_, &QPlainTextEdit::textChanged, this, [this] {
    if (writing_) return;
    prompt_ = typed(promptEditor_);
    promptEdited_ = true;
    A::textEdited("edit_prompt", view, promptID, "text_editor", studio_.sharedTimers());
    refreshPromptSection();
  });
  // clicked is not sent by setChecked(), so the refresh cannot loop. The toggle is part of the
  // identity that editsChanged() compares, so switching it starts a new run: off puts back the
  // loaded prompt, on asks the engine for a fresh one.
  connect(updateToggle_, &QCheckBox::clicked, this, [this](bool on) {
    updatePrompt_ = on;
    A::changed("change_render_reference_option", view, updatePromptID, "toggle", on ? "true" : "false");
    editsChanged();
    refreshPromptSection();
  });
  connect(resetPrompt_, &QPushButton::clicked, this, [this] {
    A::record("rebuild_prompt", view, resetPromptID, "button");
    // Cleared before refreshPrompt(), which drops the engine's answer while the prompt counts as
    // the user's own.
    promptEdited_ = false;
    // Held prompts show what the sheet loaded; the refresh below would drop its answer.
    if (!updatePrompt_ && state_) prompt_ = state_->livePrompt;
    refreshPromptSection();
    refreshPrompt();
  });
  return section;
}

// ---- Derived values

std::string TakeEditor::editsKey() const {
  return TakeEditorRules::editsKey(title_, visual_, text_, silent_, objects_, role_, mode_);
}

bool TakeEditor::speakerChanged() const { return TakeEditorRules::speakerChanged(role_, mode_, take_); }

std::optional<std::string> TakeEditor::onScreenSpeaker() const { return TakeEditorRules::onScreenSpeaker(role_, mode_); }

// ---- Showing the state

void TakeEditor::refresh() {
  subtitle_->setText(q(TakeEditorRules::subtitle(role_, mode_)));
  placeholder_->setVisible(!state_);
  loadError_->setVisible(error_.has_value());
  loadError_->setText(error_ ? q(*error_) : QString());
  loadSpinner_->setVisible(!error_);
  castSections_->setVisible(state_.has_value());
  bottomError_->setVisible(error_ && state_);
  bottomError_->setText(error_ && state_ ? q(*error_) : QString());
  // Save needs a loaded state, a connection, no save under way and an unlocked take. A take
  // without a lock value counts as unlocked.
  save_->setEnabled(!saving_ && state_ && studio_.isConnected() && !take_.renderLocked.value_or(false));
  if (!state_) return;
  refreshSpeakerPicker();
  {
    const QSignalBlocker blocker(modePicker_);
    // A mode missing from the list gives index -1, which leaves the picker blank while mode_ keeps
    // its value.
    modePicker_->setCurrentIndex(modePicker_->findData(q(mode_)));
  }
  speakerFooter_->setVisible(speakerChanged());
  speakerFooter_->setText(q("The take\u2019s audio stays as it is. After saving you can change it to " + role_ +
                            "\u2019s voice."));
  {
    const QSignalBlocker blocker(sort_);
    sort_->setCurrentIndex(sort_->findData(q(linkSort_)));
  }
  refreshLinks();
  refreshPromptSection();
}

// Lists the cast, preceded by the current role when the cast lacks it, so the picker can show what
// the take holds. With no role and the cast A and B the rows are None, A, B. Once A is chosen the
// role is in the cast, and the next refresh leaves just A and B.
void TakeEditor::refreshSpeakerPicker() {
  std::vector<std::pair<std::string, std::string>> rows;  // label, value
  const std::string key = Text::nameKey(role_);
  bool listed = false;
  for (const std::string& name : state_->characters) listed = listed || Text::nameKey(name) == key;
  if (!listed) rows.emplace_back(role_.empty() ? "None" : role_, role_);
  for (const std::string& name : state_->characters) rows.emplace_back(name, name);

  const QSignalBlocker blocker(speaker_);
  // Refreshes come often, so the box is refilled only when a row differs. A different count sets
  // same to false first, which keeps the loop from indexing past the end of rows.
  bool same = speaker_->count() == static_cast<int>(rows.size());
  for (int i = 0; same && i < speaker_->count(); ++i) {
    same = speaker_->itemText(i) == q(rows[i].first) && speaker_->itemData(i).toString() == q(rows[i].second);
  }
  if (!same) {
    speaker_->clear();
    for (const auto& [label, value] : rows) speaker_->addItem(q(label), q(value));
  }
  // An exact match wins. Failing that, the name key finds a cast name that is spelt differently
  // from the take's role, so the picker does not go blank over spelling.
  int current = speaker_->findData(q(role_));
  for (int i = 0; current < 0 && i < speaker_->count(); ++i) {
    if (Text::nameKey(speaker_->itemData(i).toString().toStdString()) == key) current = i;
  }
  speaker_->setCurrentIndex(current);
}

void TakeEditor::refreshLinks() {
  // The two lists are created by load() after state_ is set, so both conditions have to hold
  // before they can be drawn.
  if (!state_ || !characterList_ || !objectList_) return;
  const auto speaker = onScreenSpeaker();
  // The counts in both titles come from the full selections, so filtering the rows does not change
  // them.
  silentSection_->setTitle(q("Silent characters on screen (" + std::to_string(silent_.size()) + ")"));
  characterList_->display(silent_, linkFilter_, linkSort_, speaker);
  silentFooter_->setVisible(speaker.has_value());
  silentFooter_->setText(speaker ? q(*speaker + " speaks in this take, so isn\u2019t listed as silent.") : QString());
  objectSection_->setTitle(q("Objects (" + std::to_string(objects_.size()) + ")"));
  objectList_->display(objects_, linkFilter_, linkSort_, std::nullopt);
}

// Writes prompt_ into the editor only if it differs. setPlainText() resets the cursor and the undo
// history, which would disturb someone typing; after a keystroke prompt_ was just read from the
// editor, so the texts match and nothing is written. Both sides go through the same conversion in
// typed().
void TakeEditor::showPromptText() {
  if (typed(promptEditor_) == prompt_) return;
  // Without this flag the textChanged handler would take the engine's text for the user's own, set
  // promptEdited_ and stop further live updates.
  writing_ = true;
  promptEditor_->setPlainText(q(prompt_));
  writing_ = false;
}

void TakeEditor::refreshPromptSection() {
  if (!state_) return;
  showPromptText();
  promptSpinner_->setVisible(updatingPrompt_);
  if (promptEdited_) {
    promptCaption_->setText("Your own prompt: saved as this take\u2019s render prompt.");
    promptCaption_->setStyleSheet("color: orange; font-size: 11px;");
  } else {
    promptCaption_->setText(state_->customPrompt ? "This take\u2019s saved prompt, updated for link changes."
                                                 : "Built from the take\u2019s script and links; follows your edits.");
    promptCaption_->setStyleSheet("color: gray; font-size: 11px;");
  }
  // Exposes the prompt's state as a property on the label, so it can be read without comparing the
  // caption text.
  promptCaption_->setProperty("own", promptEdited_);
  {
    const QSignalBlocker blocker(updateToggle_);
    updateToggle_->setChecked(updatePrompt_);
  }
  resetPrompt_->setVisible(promptEdited_);
}

// ---- Loading and the live prompt

QCoro::Task<> TakeEditor::load() {
  QPointer<TakeEditor> self(this);
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure& failure) {
    error_ = failure.message;
    refresh();
    co_return;
  }
  auto reading = awaitEngine(this, studio_.pools().shortCalls, engine, &vb::takeEditState, chapterID, take_.id);
  auto reply = co_await std::move(reading);
  if (reply.dropped || !self) co_return;
  if (reply.failed()) {
    error_ = reply.failure->message;
    refresh();
    co_return;
  }
  NativeTakeEditState loaded = std::move(*reply.value);

  // Without the cast the sheet still edits everything; the rows only lack their pictures.
  std::optional<NativeCastState> cast;
  bool connected = true;
  try {
    // Asked again because the connection may have gone or changed while the first read was
    // waiting.
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure&) {
    connected = false;
  }
  if (connected) {
    auto castRead = calls_.castState;
    auto castReading = awaitEngine(this, studio_.pools().shortCalls, engine, castRead, chapterID);
    auto castReply = co_await std::move(castReading);
    if (castReply.dropped || !self) co_return;
    if (castReply.ok()) cast = std::move(*castReply.value);
  }
  if (cast) {
    std::map<std::string, std::filesystem::path> pictures;
    for (const NativeCastCharacter& character : cast->characters) {
      // The finished sheet is preferred and a pending one is the fallback. Objects, below, have no
      // such fallback here.
      std::optional<std::filesystem::path> file = character.sheet;
      if (!file && character.pendingSheet) file = character.pendingSheet->file;
      // The prefix keeps a character and an object of the same name apart in the one map.
      if (file) pictures["character:" + Text::nameKey(character.name)] = *file;
    }
    for (const NativeCastObject& object : cast->objects) {
      if (object.sheet) pictures["object:" + Text::nameKey(object.name)] = *object.sheet;
    }
    images_ = std::move(pictures);
  }

  // Sets drop repeated names. The title, book text and description are not overwritten, because
  // their fields are already open for typing while the load runs; the cast sections are hidden
  // until now, so no choice made there can be lost.
  silent_ = std::set<std::string>(loaded.silentCharacters.begin(), loaded.silentCharacters.end());
  objects_ = std::set<std::string>(loaded.objectNames.begin(), loaded.objectNames.end());
  prompt_ = loaded.livePrompt;
  // Moved last, after the sets and prompt have been copied out of it. From here on refresh() shows
  // the cast sections and changeRun() goes past its first test.
  state_ = std::move(loaded);

  characterList_ = new TakeEditorLinkList("character", state_->characters, images_, silentSection_);
  // Inserted at the top, since the footer label is already in this layout and belongs below the
  // names.
  static_cast<QVBoxLayout*>(silentSection_->layout())->insertWidget(0, characterList_);
  objectList_ = new TakeEditorLinkList("object", state_->objects, images_, objectSection_);
  objectSection_->layout()->addWidget(objectList_);
  // Both lists share these handlers; the captured flag says whether a name belongs to the silent
  // characters or to the objects.
  for (auto [list, character] : {std::pair{characterList_, true}, std::pair{objectList_, false}}) {
    connect(list, &TakeEditorLinkList::toggled, this,
            [this, character](const std::string& name, bool on) { toggleLink(character, name, on); });
    connect(list, &TakeEditorLinkList::previewRequested, this,
            [this, character](const std::string& name, const std::filesystem::path& file) {
              showPreview(character, name, file);
            });
  }
  refresh();
  // If the loaded links altered the key, this starts the first live prompt run. Otherwise the
  // prompt that came with the state stays.
  editsChanged();
}

// Called after each edit and does nothing if the identity is the same as last time. A real change
// cancels the waiting run and starts another, so three quick keystrokes start three runs, the
// first two are cancelled in their wait, and one request reaches the engine.
void TakeEditor::editsChanged() {
  std::string identity = editsKey() + (updatePrompt_ ? "true" : "false");
  if (changeIdentity_ == identity) return;
  changeIdentity_ = std::move(identity);
  if (changeControl_) changeControl_->cancel();
  changeControl_ = std::make_shared<TaskControl>();
  changeRun(changeControl_);
}

// Takes its own share of the control, because changeControl_ may already point to the next run
// when this one wakes. It leaves at once if nothing is loaded or the user has written a prompt.
// With updating switched off it puts back the loaded prompt without asking the engine.
QCoro::Task<> TakeEditor::changeRun(std::shared_ptr<TaskControl> control) {
  QPointer<TakeEditor> self(this);
  if (!state_ || promptEdited_) co_return;
  if (!updatePrompt_) {
    prompt_ = state_->livePrompt;
    refreshPromptSection();
    co_return;
  }
  // Holding a share keeps the timers alive through the wait, even if the sheet goes away
  // meanwhile.
  auto timers = studio_.sharedTimers();
  const bool waited = co_await timers->sleep(0.35, control);
  // self comes first: after the sheet is destroyed nothing may reach a member. The control is
  // tested too, so a run replaced during its wait does not go on to the engine.
  if (!self || !waited || control->isCancelled()) co_return;
  co_await refreshPrompt();
}

// Asks the engine for the prompt that fits the current edits. Cancelling a control does not stop a
// request already sent, so runs can overlap and are told apart by number. If run 4 answers after
// run 5 has begun, 4 no longer equals the counter: its text is dropped and the spinner stays on
// for run 5. Without a connection, or when the engine fails, the prompt stays as it was and no
// error is shown.
QCoro::Task<> TakeEditor::refreshPrompt() {
  QPointer<TakeEditor> self(this);
  const std::uint64_t generation = ++refreshGeneration_;
  updatingPrompt_ = true;
  refreshPromptSection();
  const bool changed = speakerChanged();
  // Role and mode are passed only when the speaker differs from the stored take; save() follows
  // the same rule, so the preview is built from the same inputs as the save.
  const std::optional<std::string> role = changed ? std::optional<std::string>(role_) : std::nullopt;
  const std::optional<std::string> mode = changed ? std::optional<std::string>(mode_) : std::nullopt;
  const std::vector<std::string> silent = sorted(silent_);
  const std::vector<std::string> objects = sorted(objects_);
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  bool connected = true;
  try {
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure&) {
    connected = false;
  }
  if (connected) {
    auto asking = awaitEngine(this, studio_.pools().shortCalls, engine, &vb::takeLivePrompt, chapterID, take_.id,
                              title_, text_, visual_, silent, objects, role, mode);
    auto reply = co_await std::move(asking);
    if (reply.dropped || !self) co_return;
    // An older answer never replaces a newer one; the user's own typing always wins.
    if (generation == refreshGeneration_ && reply.ok() && !promptEdited_ && updatePrompt_) prompt_ = *reply.value;
  }
  // Just the latest run may stop the spinner; an older one ending first would hide that an answer
  // is still due.
  if (generation == refreshGeneration_) updatingPrompt_ = false;
  refreshPromptSection();
  // Sent whether or not the text changed, so a listener learns that a run has ended, not that
  // there is a new prompt.
  emit promptRefreshed();
}

// ---- Cast edits

void TakeEditor::setRole(const std::string& role) {
  if (role == role_) return;
  role_ = role;
  if (mode_ == "DIALOGUE" && !role_.empty()) TakeEditorRules::removeSameName(silent_, role_);
  editsChanged();
  refresh();
}

void TakeEditor::setMode(const std::string& mode) {
  if (mode == mode_) return;
  mode_ = mode;
  // Switching from voice-over to dialogue brings the speaker on screen, so the same rule applies
  // here. Switching the other way leaves silent_ alone.
  if (mode_ == "DIALOGUE" && !role_.empty()) TakeEditorRules::removeSameName(silent_, role_);
  editsChanged();
  refresh();
}

// Removes the name first and adds it back when ticked, so a selection holds one entry for it, in
// the list's spelling, even if the take had stored another.
void TakeEditor::toggleLink(bool character, const std::string& name, bool on) {
  std::set<std::string>& selection = character ? silent_ : objects_;
  TakeEditorRules::removeSameName(selection, name);
  if (on) selection.insert(name);
  A::changed("change_cast_selection_option", view, TakeEditorLinkList::checkboxID, "toggle", on ? "true" : "false");
  editsChanged();
  refresh();
}

void TakeEditor::showPreview(bool character, const std::string& name, const std::filesystem::path& picture) {
  A::record("view_character_sheet", view, TakeEditorLinkList::thumbnailID, "button");
  const auto& uuid = studio_.session().environment().uuid;
  KeyframePreview preview{uuid ? uuid() : QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), picture,
                          name + " \u00b7 " + (character ? "Character" : "Object") + " sheet", std::nullopt};
  // Closes the viewer that is still open. done() emits finished directly, so the handler below has
  // run for the old viewer before the new one is made.
  if (previewSheet_) previewSheet_->done(QDialog::Rejected);
  auto* viewer = new KeyframeViewer(std::move(preview), &studio_, this);
  viewer->setWindowModality(Qt::WindowModal);
  previewSheet_ = viewer;
  connect(viewer, &QDialog::finished, this, [this, viewer] {
    // The comparison lets an older viewer finish without clearing the pointer to a newer one.
    if (previewSheet_ == viewer) previewSheet_ = nullptr;
    // The viewer is still sending its signal here, so it is deleted later from the event loop.
    viewer->deleteLater();
  });
  viewer->open();
}

// ---- Save, cancel and the voice offer

void TakeEditor::save() {
  if (saving_) return;
  // Set before anything is awaited: a second Return or click finds the save running.
  saving_ = true;
  error_.reset();
  const bool changed = speakerChanged();
  refresh();
  // Everything the save needs is handed over as copies, since the sheet may be destroyed while the
  // engine works. The prompt goes along only if the user typed it; otherwise an empty optional is
  // sent.
  runSave(studio_, QPointer<TakeEditor>(this), take_, title_, text_, visual_, sorted(silent_), sorted(objects_),
          promptEdited_ ? std::optional<std::string>(prompt_) : std::nullopt,
          changed ? std::optional<std::string>(role_) : std::nullopt,
          changed ? std::optional<std::string>(mode_) : std::nullopt, updatePrompt_);
}

// Uses no member directly and reaches the sheet only through the guarded pointer, tested again
// after each wait. The studio is held by reference and has to outlive the whole run.
QCoro::Task<> TakeEditor::runSave(StudioModel& studio, QPointer<TakeEditor> sheet, Take take, std::string title,
                                  std::string text, std::string visual, std::vector<std::string> silent,
                                  std::vector<std::string> objects, std::optional<std::string> prompt,
                                  std::optional<std::string> role, std::optional<std::string> mode, bool updatePrompt) {
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio.connectedEngine();
  } catch (const NativeFailure& failure) {
    if (sheet) sheet->saveFinished(failure.message, std::nullopt);
    co_return;
  }
  // Awaited for the model, not the sheet: closing the sheet must not drop a stored save's effects.
  auto saving = awaitEngine(&studio, studio.pools().shortCalls, engine, &vb::saveTakeDetails, chapterID, take, title,
                            text, visual, silent, objects, prompt, role, mode, updatePrompt);
  auto reply = co_await std::move(saving);
  if (reply.dropped) co_return;
  if (reply.failed()) {
    if (sheet) sheet->saveFinished(reply.failure->message, std::nullopt);
    co_return;
  }
  const NativeTakeSaveResult result = *reply.value;
  // These steps belong to the stored change and run even if the sheet has been closed. The voice
  // revision is raised only when the save brought the original back.
  studio.record(TakeEditorRules::savedMessage(take.number, result));
  studio.raiseCastRevision();
  studio.raiseQueueRevision();
  if (result.restoredOriginal) studio.raiseVoiceRevision();
  // The takes are reloaded before the sheet hears of the success, so the studio has been asked for
  // the new values by the time the sheet closes or offers the voice.
  co_await studio.loadTakes();
  if (sheet) sheet->saveFinished(std::nullopt, result);
}

// Ends a save in one of three ways. A failure keeps the sheet open with its edits, shows the
// message and lets Save be pressed again. A changed voice on a take that has audio leads to the
// offer, which closes the sheet later. In other cases the sheet is accepted at once.
void TakeEditor::saveFinished(std::optional<std::string> failure, std::optional<NativeTakeSaveResult> result) {
  saving_ = false;
  if (failure || !result) {
    error_ = failure;
    refresh();
    return;
  }
  refresh();
  if (result->voiceChanged && result->hasAudio) {
    const auto& uuid = studio_.session().environment().uuid;
    offerVoice({uuid ? uuid() : QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), role_, *result});
    return;
  }
  done(QDialog::Accepted);
}

// Shows one of two boxes: a choice between changing the voice and leaving it when the take can be
// converted, or a notice with OK when it cannot. The sheet stays open beneath it until the box
// finishes.
void TakeEditor::offerVoice(TakeEditorRules::VoiceOffer offer) {
  voiceOffer_ = offer;
  auto* box = new QMessageBox(this);
  box->setObjectName("take_editor_voice_offer");
  box->setWindowModality(Qt::WindowModal);
  box->setTextFormat(Qt::PlainText);
  box->setText(q(TakeEditorRules::voiceTitle(take_.number, offer)));
  box->setInformativeText(q(TakeEditorRules::voiceMessage(offer)));
  // The informative text has its own label, which exists only after setInformativeText(). Plain
  // text makes a name containing angle brackets appear as written instead of being read as markup.
  if (auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
    informative->setTextFormat(Qt::PlainText);
  }
  QPushButton* change = nullptr;
  if (offer.result.canConvert) {
    change = box->addButton("Change Voice\u2026", QMessageBox::AcceptRole);
    change->setObjectName(changeVoiceID);
    auto* notNow = box->addButton("Not Now", QMessageBox::RejectRole);
    notNow->setObjectName(notNowID);
    // Naming an escape button makes Escape count as a click on it, so that way out is recorded as
    // well.
    box->setEscapeButton(notNow);
    box->setDefaultButton(change);
  } else {
    auto* ok = box->addButton("OK", QMessageBox::RejectRole);
    ok->setObjectName(okID);
    box->setEscapeButton(ok);
    box->setDefaultButton(ok);
  }
  // Heard before the box finishes, so the event is recorded before the sheet closes.
  connect(box, &QMessageBox::buttonClicked, this, [this, change](QAbstractButton* button) {
    if (!voiceOffer_) return;
    // In the OK form change is null, so the second test keeps a null button from matching it.
    if (button == change && change) {
      A::record("start_voice_work", view, changeVoiceID, "button");
      // The speaker comes from the stored offer, which the finished handler clears. That handler
      // runs after this one, so the name is still there.
      studio_.voices().convertTakesVoice({take_.id}, {voiceOffer_->speaker});
    } else if (button->objectName() == notNowID) {
      A::record("dismiss", view, notNowID, "button");
    } else {
      A::record("ok", view, okID, "button");
    }
  });
  connect(box, &QDialog::finished, this, [this, box] {
    voiceOffer_.reset();
    box->deleteLater();
    // The edits were stored before the box opened, so the sheet is accepted whichever button was
    // pressed.
    done(QDialog::Accepted);
  });
  offerBox_ = box;
  box->open();
}

// Closes without storing the edits shown. A save already started is not stopped: it runs for the
// studio and completes without the sheet.
void TakeEditor::cancel() {
  A::record("cancel", view, cancelID, "button");
  done(QDialog::Rejected);
}

// Handles plain Escape here so that it is recorded like a click on Cancel; QDialog would reject
// the sheet without that. Other keys, Return among them, go on to QDialog, which presses the
// default button.
void TakeEditor::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    cancel();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TakeEditor::closeEvent(QCloseEvent* event) {
  // The window's close button leaves the sheet up; code closes it through done().
  event->ignore();
}

}  // namespace vb
