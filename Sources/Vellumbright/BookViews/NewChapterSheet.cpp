/*
 * Builds the new-chapter dialog: a header, a scrolling column of eight sections and a footer, all
 * working on one `NewChapterForm` that the dialog owns. User edits go to the form's setters, and
 * `changed()` from the form or the studio runs `refresh`, which redraws the sheet from their
 * current state. `refreshing_` and signal blockers keep that redraw from being taken for input.
 * The Create button and the shortcuts meet in `pressCreate`; the answer comes later, either as
 * `created()`, which closes the sheet, or as an error in the status line. While the form is
 * saving, Cancel, Escape and the window's close button are refused.
 */
#include "Vellumbright/BookViews/NewChapterSheet.hpp"

#include <algorithm>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTextDocument>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/NewChapterKeyframeSection.hpp"
#include "Vellumbright/BookViews/NewChapterScriptSection.hpp"
#include "Vellumbright/BookViews/ChapterStylePicker.hpp"
#include "Vellumbright/BookViews/NewChapterStyleSection.hpp"
#include "Vellumbright/BookViews/NewChapterTakesSection.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/Shared/Divider.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

constexpr const char* view = "new_chapter_sheet";
const QColor errorRed(215, 0, 21);

QString q(const std::string& text) { return QString::fromStdString(text); }

// Looked up at each use, so a changed colour scheme shows at the next refresh or repaint.
QColor accentColor(const QWidget* widget) { return widget->palette().color(QPalette::Highlight); }

void makeSecondary(QWidget* widget) {
  QPalette palette = widget->palette();
  // `setColor` without a group writes the active, inactive and disabled colours alike, so the text
  // looks muted whether or not the widget is enabled.
  palette.setColor(QPalette::WindowText, palette.color(QPalette::Disabled, QPalette::WindowText));
  palette.setColor(QPalette::Text, palette.color(QPalette::Disabled, QPalette::Text));
  widget->setPalette(palette);
}

QLabel* label(const QString& text, const char* name, double scale = 1.0, bool semibold = false,
              bool secondary = false) {
  auto* made = new QLabel(text);
  made->setObjectName(name);
  // File names and error messages are shown through these labels; plain text keeps a "<" in them
  // from being read as markup.
  made->setTextFormat(Qt::PlainText);
  made->setWordWrap(true);
  QFont font = made->font();
  // The scale is relative to the label's own font: 0.9 on a 10-point font gives 9 points.
  if (scale != 1.0) font.setPointSizeF(font.pointSizeF() * scale);
  if (semibold) font.setWeight(QFont::DemiBold);
  made->setFont(font);
  if (secondary) makeSecondary(made);
  return made;
}

// A grouped-form section: an optional heading, its content in a rounded box, an optional footer.
QWidget* section(const char* name, QLabel* heading, QWidget* content, QLabel* footer = nullptr) {
  auto* holder = new QWidget;
  holder->setObjectName(name);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  if (heading) column->addWidget(heading);
  if (content) {
    auto* box = new QFrame;
    box->setObjectName("formBox");
    // The selector names the box because labels are frames too; a bare `QFrame` rule would draw a
    // border around each label inside it.
    box->setStyleSheet(
        "QFrame#formBox { background-color: palette(base); border: 1px solid palette(midlight); border-radius: 8px; }");
    auto* inside = new QVBoxLayout(box);
    inside->setContentsMargins(12, 10, 12, 10);
    inside->addWidget(content);
    column->addWidget(box);
  }
  if (footer) {
    footer->setContentsMargins(4, 0, 4, 0);
    // Moves the footer under this holder, which owns it from here on, although the section that
    // made it keeps a pointer for changing its text.
    column->addWidget(footer);
  }
  return holder;
}

QLabel* heading(const QString& text, const char* name) {
  auto* made = label(text, name, 0.9, true, true);
  made->setContentsMargins(4, 0, 0, 0);
  return made;
}

// A segmented picker: exclusive checkable buttons named after their values.
QWidget* segmented(const char* id, const std::vector<std::pair<QString, QString>>& items, QButtonGroup*& group) {
  auto* holder = new QWidget;
  holder->setObjectName(id);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // Handed back through the reference so the sheet can listen to it and read its buttons; the
  // holder owns it.
  group = new QButtonGroup(holder);
  group->setExclusive(true);
  for (const auto& [title, value] : items) {
    auto* button = new QPushButton(title);
    // The object name doubles as the stored value: the click handlers send it to the form and
    // `check` looks buttons up by it. Changing a name here changes what is stored.
    button->setObjectName(value);
    button->setCheckable(true);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    group->addButton(button);
    row->addWidget(button);
  }
  return holder;
}

void check(QButtonGroup* group, const std::string& value) {
  for (auto* button : group->buttons()) {
    const QSignalBlocker quiet(button);
    // An exclusive group won't uncheck its checked button directly; the old one clears when the
    // wanted one is checked, so the loop's order doesn't matter. A value that matches no button
    // leaves the previous one checked.
    button->setChecked(button->objectName() == q(value));
  }
}

void setTextIfChanged(QLineEdit* field, const std::string& text) {
  const QString wanted = q(text);
  // `setText` moves the cursor to the end. After a keystroke the form already holds what the field
  // shows, so skipping equal text lets the user go on typing in the middle of a word.
  if (field->text() != wanted) {
    const QSignalBlocker quiet(field);
    field->setText(wanted);
  }
}

// The chapter text editor: as tall as its text, between its minimum and maximum height, and
// scrolling beyond that. An empty editor stays small, so the recording's zone is in view when the
// sheet opens.
class ChapterTextEditor : public QPlainTextEdit {
 public:
  ChapterTextEditor() {
    // The plain-text layout counts lines: a change of the count is a change of the wanted height.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { updateGeometry(); });
  }

  // Turns the line count into pixels. With a line spacing of 17 and a document margin of 4, three
  // lines need 3 × 17 + 8 = 59 pixels plus the frame and margins, which the editor's minimum of
  // 110 then raises.
  QSize sizeHint() const override {
    const QMargins margins = contentsMargins();
    // For a plain-text document the layout's height is a number of lines, not pixels. At least one
    // line is counted, so an empty text still has a height.
    const double lines = std::max(1.0, document()->documentLayout()->documentSize().height());
    const int wanted = static_cast<int>(std::ceil(lines * fontMetrics().lineSpacing() + 2 * document()->documentMargin())) +
                       2 * frameWidth() + margins.top() + margins.bottom();
    // `std::clamp` needs the minimum not to exceed the maximum, so the two heights set in
    // `buildTextSection` must keep that order.
    return {QPlainTextEdit::sizeHint().width(), std::clamp(wanted, minimumHeight(), maximumHeight())};
  }
};

}  // namespace

NewChapterSheet::NewChapterSheet(StudioModel& studio, std::optional<std::string> initialBookID,
                                 NewChapterForm::DurationProbe probe, QWidget* parent)
    : QDialog(parent), studio_(studio), form_(new NewChapterForm(studio, std::move(initialBookID), std::move(probe), this)) {
  // The form was made in the initializer list because the sections below take a reference to it
  // while they are being built.
  setObjectName("newChapterSheet");
  setWindowTitle("New Chapter");
  setMinimumSize(720, 640);
  resize(780, 860);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(buildHeader());

  scroll_ = new QScrollArea;
  scroll_->setObjectName("newChapterScroll");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* sections = new QWidget;
  auto* column = new QVBoxLayout(sections);
  column->setContentsMargins(20, 8, 20, 20);
  column->setSpacing(18);
  column->addWidget(section("section1", nullptr, buildBookSection()));
  column->addWidget(section("section2", nullptr, buildChapterTypeSection()));
  auto* scriptSection = new NewChapterScriptSection(*form_);
  column->addWidget(section("section3", heading("Script", "scriptHeading"), scriptSection, scriptSection->footer()));
  // Kept in a member because `refresh` renames it to "Script" for script chapters.
  textHeader_ = heading("Chapter Text (optional)", "textHeader");
  column->addWidget(section("section4", textHeader_, buildTextSection()));
  column->addWidget(section("section5", heading("Chapter Audio", "audioHeading"), buildAudioSection()));
  auto* takesSection = new NewChapterTakesSection(*form_);
  column->addWidget(
      section("section6", heading("Takes and Direction", "takesHeading"), takesSection, takesSection->footer()));
  auto* keyframeSection = new NewChapterKeyframeSection(*form_);
  column->addWidget(
      section("section7", heading("Keyframes", "keyframesHeading"), keyframeSection, keyframeSection->footer()));
  styleSection_ = new NewChapterStyleSection(*form_);
  styleSection_->setPickerAvailable(true);
  connect(styleSection_, &NewChapterStyleSection::anotherChapterRequested, this, &NewChapterSheet::showStylePicker);
  column->addWidget(
      section("section8", heading("Chapter Look & Feel", "styleHeading"), styleSection_, styleSection_->footer()));
  // Takes up spare height at the bottom, so the sections aren't stretched when the window is
  // taller than they need.
  column->addStretch(1);
  scroll_->setWidget(sections);
  root->addWidget(scroll_, 1);

  auto* divider = horizontalDivider("footerDivider");
  root->addWidget(divider);
  root->addWidget(buildFooter());

  // Also while typing in the chapter text: the editor has no use of its own for Ctrl+Return.
  for (const auto& key : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
    // Qt tells the main Return key from the keypad's Enter, so each gets its own shortcut.
    auto* shortcut = new QShortcut(key, this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, &NewChapterSheet::pressCreate);
  }

  connect(form_, &NewChapterForm::changed, this, &NewChapterSheet::refresh);
  // The book picker's rows come from the studio, so a book added or renamed elsewhere must redraw
  // the sheet as well.
  connect(&studio_, &StudioModel::changed, this, &NewChapterSheet::refresh);
  // `accept` is not held back by a saving check, unlike `reject` and `closeEvent`, so a finished
  // creation can close the sheet.
  connect(form_, &NewChapterForm::created, this, [this] { accept(); });
  refresh();
}

NewChapterSheet::~NewChapterSheet() = default;

// Twenty lines of the application's font plus 10 pixels: a line spacing of 17 gives 350. It is
// worked out on the first call and kept, so a later font change has no effect on it.
int NewChapterSheet::chapterTextMaxHeight() {
  static const int height = static_cast<int>(std::ceil(QFontMetricsF(QApplication::font()).lineSpacing() * 20)) + 10;
  return height;
}

QWidget* NewChapterSheet::buildHeader() {
  auto* header = new QWidget;
  header->setObjectName("newChapterHeader");
  auto* column = new QVBoxLayout(header);
  column->setContentsMargins(24, 18, 24, 12);
  column->setSpacing(4);
  auto* kicker = label("A NEW ADAPTATION", "newChapterKicker", 0.85, true, true);
  // Starts from the font `label` has already scaled and weighted, so that only the letter spacing
  // is added.
  QFont spaced = kicker->font();
  spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
  kicker->setFont(spaced);
  column->addWidget(kicker);
  column->addWidget(label("Start with a chapter.", "newChapterTitle", 2.0, true));
  column->addWidget(label("Add the recording and visual direction. Chapter text is optional; when omitted, the audio "
                          "transcription becomes the saved manuscript.",
                          "newChapterSubtitle", 1.0, false, true));
  return header;
}

QWidget* NewChapterSheet::buildBookSection() {
  auto* content = new QWidget;
  auto* fields = new QFormLayout(content);
  fields->setContentsMargins(0, 0, 0, 0);
  fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  bookPicker_ = new QComboBox;
  bookPicker_->setObjectName("c_43e2319958eaf138");
  bookTitle_ = new QLineEdit;
  bookTitle_->setObjectName("c_3ff8f98f9cda604a");
  bookTitle_->setPlaceholderText("The name on the cover");
  chapter_ = new QLineEdit;
  chapter_->setObjectName("c_34c5218eb702c12f");
  fields->addRow("Book", bookPicker_);
  fields->addRow("Book title", bookTitle_);
  fields->addRow("Chapter", chapter_);

  connect(bookPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // An index below zero means that no row is selected, which is not a choice to store.
    if (refreshing_ || index < 0) return;
    // The first row carries an empty id, which the form takes as "named by its title"; `refresh`
    // then opens the title field for typing.
    form_->setBookChoice(bookPicker_->itemData(index).toString().toStdString());
    VellumbrightAnalytics::changed("change_book", view, "c_43e2319958eaf138", "picker", std::nullopt);
  });
  connect(bookTitle_, &QLineEdit::textEdited, this, [this](const QString& text) {
    form_->setBookTitle(text.toStdString());
    VellumbrightAnalytics::textEdited("edit_book_title", view, "c_3ff8f98f9cda604a", "text_field");
  });
  connect(chapter_, &QLineEdit::textEdited, this, [this](const QString& text) {
    form_->setChapter(text.toStdString());
    VellumbrightAnalytics::textEdited("edit_chapter", view, "c_34c5218eb702c12f", "text_field");
  });
  return content;
}

QWidget* NewChapterSheet::buildChapterTypeSection() {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Chapter type"));
  auto* picker = segmented("c_617f2937fc6f327", {{"Normal", "normal"}, {"Script", "script"}}, chapterType_);
  row->addWidget(picker, 1);
  column->addLayout(row);
  chapterTypeCaption_ = label("", "chapterTypeCaption", 1.0, false, true);
  column->addWidget(chapterTypeCaption_);
  // `buttonClicked` answers clicks but not `setChecked`, so `check` can set the buttons during a
  // refresh without coming back here.
  connect(chapterType_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* button) {
    const std::string value = button->objectName().toStdString();
    form_->setChapterType(value);
    VellumbrightAnalytics::changed("change_narration_option", view, "c_617f2937fc6f327", "picker", value);
  });
  return content;
}

QWidget* NewChapterSheet::buildTextSection() {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  textEditor_ = new ChapterTextEditor;
  textEditor_->setObjectName("c_deb9faa8ef0a1bfa");
  textEditor_->setMinimumHeight(110);
  textEditor_->setMaximumHeight(chapterTextMaxHeight());
  // Left alone it would take every spare pixel of the form.
  textEditor_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Tab leaves the editor instead of typing a tab character, so the keyboard can reach the
  // controls after it.
  textEditor_->setTabChangesFocus(true);
  column->addWidget(textEditor_);

  textFileRow_ = new QWidget;
  textFileRow_->setObjectName("textFileRow");
  auto* fileColumn = new QVBoxLayout(textFileRow_);
  fileColumn->setContentsMargins(0, 0, 0, 0);
  auto* fileRow = new QHBoxLayout;
  auto* fileIcon = new QLabel;
  fileIcon->setPixmap(symbolIcon("doc.plaintext").pixmap(16, 16));
  textFileName_ = label("", "textFileName");
  textFileName_->setWordWrap(false);
  auto* remove = new QPushButton("Remove");
  remove->setObjectName("c_d3c16ca4931c4ecb");
  fileRow->addWidget(fileIcon);
  fileRow->addWidget(textFileName_, 1);
  fileRow->addWidget(remove);
  fileColumn->addLayout(fileRow);
  textFileNote_ = label("The text file replaces anything typed here.", "textFileNote", 0.85, false, true);
  fileColumn->addWidget(textFileNote_);
  column->addWidget(textFileRow_);

  auto* bottom = new QHBoxLayout;
  auto* import = new QPushButton("Import Text File\u2026");
  import->setObjectName("c_5be1394e34cf8c57");
  bottom->addWidget(import);
  bottom->addStretch(1);
  counter_ = label("", "textCounter", 0.85);
  counter_->setWordWrap(false);
  QFont digits = counter_->font();
  digits.setStyleHint(QFont::Monospace);
  digits.setFamily("monospace");
  counter_->setFont(digits);
  bottom->addWidget(counter_);
  column->addLayout(bottom);

  connect(textEditor_, &QPlainTextEdit::textChanged, this, [this] {
    // `textChanged` also reports changes made by code, unlike the line edits' `textEdited`, so it
    // needs the flag.
    if (refreshing_) return;
    // The whole text is handed over on each edit; the form counts it, and the refresh that follows
    // updates the counter.
    form_->setText(textEditor_->toPlainText().toStdString());
    VellumbrightAnalytics::textEdited("edit_draft_text", view, "c_deb9faa8ef0a1bfa", "text_editor");
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("remove", view, "c_d3c16ca4931c4ecb", "button");
    form_->removeTextFile();
  });
  connect(import, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_import_text_file_dialog", view, "c_5be1394e34cf8c57", "button");
    // The task is not awaited. A QCoro task starts at once and runs on after its handle is
    // dropped, so the click returns while the file dialog is open, and a chosen file shows up
    // through `changed()`.
    form_->chooseText();
  });
  return content;
}

QWidget* NewChapterSheet::buildAudioSection() {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  audioSourceRow_ = segmented("c_ba5fe1bd489c4f81",
                              {{"I have a recording", "recording"}, {"Generate from the text", "narration"}}, audioSource_);
  audioSourceRow_->setAccessibleName("Audio");
  column->addWidget(audioSourceRow_);
  connect(audioSource_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* button) {
    const std::string value = button->objectName().toStdString();
    form_->setAudioSource(value);
    VellumbrightAnalytics::changed("change_narration_option", view, "c_ba5fe1bd489c4f81", "picker", value);
  });

  // The labels and the button placed in the zone don't accept drops themselves, so Qt passes a
  // drag over them to the zone around them.
  drop_ = new RecordingDrop(*form_);
  auto* zone = new QVBoxLayout(drop_);
  zone->setContentsMargins(16, 18, 16, 18);
  zone->setSpacing(6);
  audioSymbol_ = new QLabel;
  audioSymbol_->setObjectName("audioSymbol");
  audioSymbol_->setAlignment(Qt::AlignCenter);
  audioTitle_ = label("", "audioTitle", 1.05, true);
  audioTitle_->setAlignment(Qt::AlignCenter);
  audioDetail_ = label("", "audioDetail", 0.95, false, true);
  audioDetail_->setAlignment(Qt::AlignCenter);
  auto* formats = label("MP3, WAV, M4A or FLAC \u00b7 up to 300 MB / 2 hours", "audioFormats", 0.85, false, true);
  formats->setAlignment(Qt::AlignCenter);
  // Made without a title: `refresh` sets "Choose Audio" or "Replace Audio", depending on whether
  // the draft has a recording.
  chooseAudio_ = new QPushButton;
  chooseAudio_->setObjectName("c_b2513202efac354f");
  zone->addWidget(audioSymbol_);
  zone->addWidget(audioTitle_);
  zone->addWidget(audioDetail_);
  zone->addWidget(formats);
  zone->addWidget(chooseAudio_, 0, Qt::AlignHCenter);
  column->addWidget(drop_);
  connect(chooseAudio_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_choose_file_dialog", view, "c_b2513202efac354f", "button");
    form_->chooseAudio();
  });
  return content;
}

QWidget* NewChapterSheet::buildFooter() {
  auto* footer = new QWidget;
  footer->setObjectName("newChapterFooter");
  footer->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(20, 12, 20, 12);
  row->setSpacing(8);
  savingIndicator_ = new QProgressBar;
  savingIndicator_->setObjectName("savingIndicator");
  // A range of 0 to 0 makes the bar a busy indicator, as saving reports no progress to measure.
  savingIndicator_->setRange(0, 0);
  savingIndicator_->setTextVisible(false);
  savingIndicator_->setFixedSize(16, 16);
  statusIcon_ = new QLabel;
  statusIcon_->setObjectName("statusIcon");
  statusIcon_->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(14, 14));
  status_ = label("", "statusLine", 0.9);
  // Room for three lines and 2 pixels more, for example 47 with a line spacing of 15, so a long
  // error can't push the form out of view.
  status_->setMaximumHeight(status_->fontMetrics().lineSpacing() * 3 + 2);
  row->addWidget(savingIndicator_, 0, Qt::AlignVCenter);
  row->addWidget(statusIcon_, 0, Qt::AlignTop);
  row->addWidget(status_, 1);
  cancel_ = new QPushButton("Cancel");
  cancel_->setObjectName("c_3562f3e3b7b7e2b5");
  // An auto-default button becomes the dialog's default while it has the focus. Switching that off
  // keeps Cancel from taking the role over from Create.
  cancel_->setAutoDefault(false);
  create_ = new QPushButton("Create Chapter");
  create_->setObjectName("c_438a3d8750489d69");
  create_->setAutoDefault(false);
  create_->setDefault(true);
  row->addWidget(cancel_);
  row->addWidget(create_);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    // The button is disabled during a save, but only from the next `refresh`; the form itself is
    // asked here so that a click can't get in earlier.
    if (form_->saving()) return;
    VellumbrightAnalytics::record("cancel", view, "c_3562f3e3b7b7e2b5", "button");
    QDialog::reject();
  });
  connect(create_, &QPushButton::clicked, this, &NewChapterSheet::pressCreate);
  return footer;
}

// The Create button and both shortcuts come here. The shortcuts stay active when the button is
// disabled, so the check has to be made in this method and not left to the button.
void NewChapterSheet::pressCreate() {
  // A second quick press finds the first one saving.
  if (!form_->canCreate()) return;
  VellumbrightAnalytics::record("create_chapter", view, "c_438a3d8750489d69", "button");
  form_->create();
}

// Reads everything again, whatever the change was, so a new control needs filling only here. It
// must not call a setter of the form: the `changed()` that follows would start it again from
// within.
void NewChapterSheet::refresh() {
  refreshing_ = true;
  const NativeChapterDraft& draft = form_->draft();

  std::vector<std::pair<std::string, std::string>> books;
  for (const auto& book : studio_.books()) books.emplace_back(book.id, book.title);
  // Rows are rebuilt only when an id, a title or the order differs. The count check covers the
  // first run: with no books both lists are empty and equal, yet the "by title" row is still to be
  // added.
  if (books != shownBooks_ || bookPicker_->count() == 0) {
    const QSignalBlocker quiet(bookPicker_);
    bookPicker_->clear();
    bookPicker_->addItem("Create or use book by title", QString());
    for (const auto& [id, title] : books) bookPicker_->addItem(q(title), q(id));
    shownBooks_ = std::move(books);
  }
  {
    const QSignalBlocker quiet(bookPicker_);
    // Comes after the rebuild, which discards the selection. An empty choice finds the "by title"
    // row; an id that isn't listed gives -1 and leaves the picker without a selection.
    bookPicker_->setCurrentIndex(bookPicker_->findData(q(form_->bookChoice())));
  }
  setTextIfChanged(bookTitle_, draft.bookTitle);
  // A listed book supplies its own title, so the field can be edited only when no book is chosen.
  bookTitle_->setEnabled(form_->bookChoice().empty());
  setTextIfChanged(chapter_, draft.chapter);

  const bool script = form_->chapterType() == "script";
  check(chapterType_, form_->chapterType());
  // The script's dialog track comes with its own section; until then a script chapter can't be made here.
  for (auto* button : chapterType_->buttons()) {
    if (button->objectName() == "script") button->setEnabled(script);
  }
  chapterTypeCaption_->setText(
      script ? "A script with scene headings, action, sound and camera directions, narration and dialogue. Only the "
               "dialog is heard; the direction shapes the takes, characters, objects, storyboards and Stage."
             : "Book prose or a recording: the narration is the chapter audio.");

  textHeader_->setText(script ? "Script" : "Chapter Text (optional)");
  const QString placeholder =
      script ? "Paste the script: scene headings, action, sound and camera directions, NARRATOR lines and character "
               "dialogue\u2026"
             : "Paste the exact text, or leave blank to transcribe it from the chapter audio\u2026";
  if (textEditor_->placeholderText() != placeholder) textEditor_->setPlaceholderText(placeholder);
  const bool hasFile = draft.textFile.has_value();
  // The editor is hidden, not cleared, so the typed text is there again once the file is removed.
  textEditor_->setVisible(!hasFile);
  textFileRow_->setVisible(hasFile);
  if (hasFile) textFileName_->setText(q(draft.textFile->filename().string()));
  counter_->setText(q(NewChapterForm::counterText(form_->textCount())));
  {
    QPalette palette = counter_->palette();
    // The limit itself is allowed: 150,000 characters pass, and 150,001 turn the counter red.
    const QColor colour = form_->textCount() > NewChapterForm::maxTextCharacters
                              ? errorRed
                              : palette.color(QPalette::Disabled, QPalette::WindowText);
    if (palette.color(QPalette::WindowText) != colour) {
      palette.setColor(QPalette::WindowText, colour);
      counter_->setPalette(palette);
    }
  }

  audioSourceRow_->setVisible(!script);
  check(audioSource_, form_->audioSource());
  for (auto* button : audioSource_->buttons()) {
    // Narration from the text comes with its own section.
    if (button->objectName() == "narration") button->setEnabled(form_->audioSource() == "narration");
  }
  drop_->setVisible(form_->audioSource() == "recording");
  const bool hasAudio = draft.audio.has_value();
  {
    QPixmap symbol = symbolIcon(hasAudio ? "waveform" : "music.note").pixmap(30, 30);
    QPainter tint(&symbol);
    // Keeps the symbol's shape and replaces its colour: the fill that follows lands only where the
    // icon is already opaque.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(symbol.rect(), accentColor(this));
    // Painting has to end before the pixmap is handed to the label, as it can't safely be copied
    // while a painter is working on it.
    tint.end();
    audioSymbol_->setPixmap(symbol);
  }
  audioTitle_->setText(hasAudio ? q(draft.audio->filename().string()) : QString("Chapter audio"));
  // A recording without an info line is one whose duration is still being read, so the waiting
  // text stands in for it.
  audioDetail_->setText(hasAudio ? q(form_->audioInfo().value_or("Reading duration\u2026"))
                                 : QString("Drop a recording here or choose a file"));
  chooseAudio_->setText(hasAudio ? "Replace Audio\u2026" : "Choose Audio\u2026");
  // The zone's highlight is drawn from the form's `audioTargeted()` in `paintEvent`, and the zone
  // doesn't listen to the form, so its repaint is asked for here.
  drop_->update();

  const bool saving = form_->saving();
  savingIndicator_->setVisible(saving);
  const auto& error = form_->error();
  statusIcon_->setVisible(!saving && error.has_value());
  QPalette statusPalette = status_->palette();
  QFont statusFont = status_->font();
  // Saving comes before an error and an error before the standing hint, so a message still held
  // from an earlier attempt isn't shown while a new one runs.
  if (saving) {
    status_->setText("Saving chapter\u2026");
    statusPalette.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
    status_->setTextInteractionFlags(Qt::NoTextInteraction);
  } else if (error) {
    status_->setText(q(*error));
    statusPalette.setColor(QPalette::WindowText, errorRed);
    // An error can be selected with the mouse, for copying; the other two texts can't.
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  } else {
    status_->setText(
        "Script text goes to your selected model. Audio transcription and image generation use OpenAI. Files and "
        "edits are saved locally.");
    // Taken from the sheet's palette, not the label's, because the label's own colour was
    // overwritten by whichever state was shown before.
    statusPalette.setColor(QPalette::WindowText, palette().color(QPalette::Disabled, QPalette::WindowText));
    status_->setTextInteractionFlags(Qt::NoTextInteraction);
  }
  status_->setPalette(statusPalette);
  cancel_->setEnabled(!saving);
  create_->setEnabled(form_->canCreate());
  refreshing_ = false;
}

void NewChapterSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog gets a show event each time it is shown again. Running the form's opening steps once
  // keeps a later one from applying the initial book over what the user has since chosen.
  if (appeared_) return;
  // Set before the call, so a show event that arrives while the form is working can't start the
  // steps a second time.
  appeared_ = true;
  form_->appear();
}

// Qt's own ways of dismissing a dialog end in this virtual method, so the saving check here covers
// them as well as direct calls.
void NewChapterSheet::reject() {
  if (form_->saving()) return;
  QDialog::reject();
}

void NewChapterSheet::closeEvent(QCloseEvent* event) {
  if (form_->saving()) {
    // Ignoring the event leaves the window open until the save is answered.
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void NewChapterSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    // Escape goes through the Cancel button, so it is recorded like a click. During a save the
    // button is disabled and nothing happens.
    if (cancel_->isEnabled()) cancel_->click();
    // Accepted even when Cancel is disabled, so the key press stops here and isn't passed to a
    // parent widget.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// ---- Drop zone

RecordingDrop::RecordingDrop(NewChapterForm& form, QWidget* parent) : QWidget(parent), form_(form) {
  setObjectName("c_64065f6185def1da");
  setAcceptDrops(true);
  setMinimumHeight(150);
}

void RecordingDrop::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool targeted = form_.audioTargeted();
  QColor fill = accentColor(this);
  // A drag over the zone deepens the tint from 6 to 16 percent of the accent colour.
  fill.setAlphaF(targeted ? 0.16 : 0.06);
  QColor border = targeted ? accentColor(this) : palette().color(QPalette::Disabled, QPalette::WindowText);
  if (!targeted) border.setAlphaF(0.5);
  QPen pen(border, 1.5, Qt::CustomDashLine);
  // Qt measures dashes in pen widths, so 5 / 1.5 at a width of 1.5 gives dashes and gaps of 5
  // pixels. A new pen width must be changed in the divisors too.
  pen.setDashPattern({5.0 / 1.5, 5.0 / 1.5});
  painter.setPen(pen);
  painter.setBrush(fill);
  // Half of the 1.5-pixel line falls outside the rectangle, so drawing 1 pixel further in keeps
  // the border from being cut off at the widget's edge.
  painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
}

void RecordingDrop::dragEnterEvent(QDragEnterEvent* event) {
  form_.setAudioTargeted(true);
  // Qt sends the later leave and drop events only if the enter event was accepted. What is being
  // dragged isn't looked at until `dropEvent`.
  event->acceptProposedAction();
}

void RecordingDrop::dragLeaveEvent(QDragLeaveEvent* event) {
  form_.setAudioTargeted(false);
  QWidget::dragLeaveEvent(event);
}

void RecordingDrop::dropEvent(QDropEvent* event) {
  // A drop is not followed by a leave event, so the highlight must be cleared here as well.
  form_.setAudioTargeted(false);
  std::vector<std::filesystem::path> files;
  if (event->mimeData()) {
    for (const QUrl& url : event->mimeData()->urls()) {
      // Only files on this computer: a web address is never fetched from here.
      if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    }
  }
  // With no local file among the URLs the list is empty and the form refuses the drop. A file of
  // the wrong type or size still counts as dropped, and its refusal appears in the status line.
  if (form_.drop(files)) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void NewChapterSheet::showStylePicker() {
  // A fresh picker each time: no chapter chosen, nothing ticked. It works on what the form holds
  // now; the form only takes the images it hands back.
  NewChapterForm* form = form_;
  auto* picker = new ChapterStylePicker(
      form->bookStyles(), form->styleFiles(), static_cast<int>(form->styleRoom()),
      [form](std::vector<NativeStyleReferenceDraft> images) { form->addStyleReferences(std::move(images)); }, this);
  // Closing the picker deletes it; otherwise each one opened would stay in memory until the sheet
  // goes.
  picker->setAttribute(Qt::WA_DeleteOnClose);
  picker->setWindowModality(Qt::WindowModal);
  // `finished` is sent whether the picker was confirmed or dismissed, so the form's flag is reset
  // either way.
  connect(picker, &QDialog::finished, this, [form] { form->setChoosingChapterStyle(false); });
  // `open` returns at once and blocks only this window; the chosen images arrive later through the
  // callback given above.
  picker->open();
}

}  // namespace vb
