/*
 * Shows the state of a chapter export in a dialog that is built once and then only switched
 * between faces. The constructor creates the working, finished and failed panels together with the
 * buttons, and refresh() decides which panel is visible. Each libraryRequestsChanged signal makes
 * refresh() read the state again from the library actions, so the sheet holds no copy of it beyond
 * the face and the label texts. refresh() touches all the widgets, so it may run only after they
 * have been created.
 */
#include "Vellumbright/StudioView/ChapterExportSheet.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Platform/ByteCount.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/MainWindow/Symbols.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {
namespace {

constexpr const char* view = "chapter_export_sheet";

QString q(const std::string& text) { return QString::fromStdString(text); }

// Scales relative to the given font, so the sheet follows the desktop's text size: 13 points at
// 0.85 gives 11.05. The font must be sized in points, as pointSizeF() returns -1 for one sized in
// pixels.
QFont sized(const QFont& like, double scale, QFont::Weight weight = QFont::Normal) {
  QFont font = like;
  font.setPointSizeF(like.pointSizeF() * scale);
  font.setWeight(weight);
  return font;
}

// Plain text is forced because QLabel otherwise guesses the format, and a chapter name or path
// containing tags would be rendered as markup. The label has no parent until a layout adopts it.
QLabel* plain(const QString& text = {}) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* caption(const QString& text, const QFont& base) {
  auto* label = plain(text);
  label->setWordWrap(true);
  label->setFont(sized(base, 0.85));
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// A symbol and a text side by side, the symbol at the first line.
QWidget* symbolLine(const QString& symbol, const QColor& colour, QLabel* text, int size) {
  // The returned row becomes the label's parent once the label is in its layout. Hiding the row
  // hides symbol and text together.
  auto* line = new QWidget;
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* icon = new QLabel;
  icon->setPixmap(tintedSymbol(symbol, colour, size));
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(text, 1);
  return line;
}

}  // namespace

// An empty callback is replaced by the desktop's file manager, so the button handler can call
// reveal_ without testing it.
ChapterExportSheet::ChapterExportSheet(StudioModel& studio, QWidget* parent, Reveal reveal)
    : QDialog(parent), studio_(studio), reveal_(reveal ? std::move(reveal) : Reveal(revealInFileManager)) {
  setObjectName("chapterExportSheet");
  setWindowTitle("Export Chapter ZIP");
  setFixedWidth(520);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(14);

  auto* title = plain("Export Chapter ZIP");
  title->setObjectName("exportTitle");
  title->setFont(sized(font(), 1.4, QFont::DemiBold));
  column->addWidget(title);

  chapter_ = plain();
  chapter_->setObjectName("exportChapter");
  chapter_->setFont(sized(font(), 1.0, QFont::DemiBold));
  chapter_->setWordWrap(true);
  column->addWidget(chapter_);

  working_ = new QWidget;
  working_->setObjectName("exportWorking");
  auto* workingLayout = new QVBoxLayout(working_);
  workingLayout->setContentsMargins(0, 0, 0, 0);
  workingLayout->setSpacing(14);
  auto* progressRow = new QHBoxLayout;
  progressRow->setSpacing(10);
  auto* spinner = new QProgressBar;
  // A range from 0 to 0 makes the bar a busy indicator, since no amount of progress is known.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(60, 12);
  progressRow->addWidget(spinner);
  auto* copying = plain("Copying current audio, keyframes, sheets and videos into the ZIP\u2026");
  copying->setObjectName("exportWorkingText");
  copying->setWordWrap(true);
  progressRow->addWidget(copying, 1);
  workingLayout->addLayout(progressRow);
  auto* note = caption("Large chapters can take a minute. You can keep working; the export continues in the background.",
                       font());
  note->setObjectName("exportWorkingNote");
  workingLayout->addWidget(note);
  column->addWidget(working_);

  finished_ = new QWidget;
  finished_->setObjectName("exportFinished");
  auto* finishedLayout = new QVBoxLayout(finished_);
  finishedLayout->setContentsMargins(0, 0, 0, 0);
  finishedLayout->setSpacing(14);
  const QColor green(36, 138, 61);
  auto* exported = plain("Exported");
  exported->setObjectName("exportDone");
  exported->setFont(sized(font(), 1.0, QFont::DemiBold));
  QPalette greenText = exported->palette();
  greenText.setColor(QPalette::WindowText, green);
  exported->setPalette(greenText);
  finishedLayout->addWidget(symbolLine("checkmark.circle.fill", green, exported, 16));
  summary_ = plain();
  summary_->setObjectName("exportSummary");
  QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The system's fixed font can have another size than the dialog's, so it is set to match the
  // text around it.
  digits.setPointSizeF(font().pointSizeF());
  summary_->setFont(digits);
  finishedLayout->addWidget(summary_);
  path_ = caption({}, font());
  path_->setObjectName("exportPath");
  path_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Leaves room for two lines and a little slack: a line spacing of 14 gives 30 pixels. The
  // metrics are those of the small caption font, which caption() has already set.
  path_->setMaximumHeight(2 * path_->fontMetrics().lineSpacing() + 2);
  finishedLayout->addWidget(path_);
  auto* importNote = caption(
      "Import it with File \u2192 Import Chapter\u2026 in Vellumbright, or Import chapter ZIP in the web app. Render "
      "history and drafts are not included; each take keeps its primary video.",
      font());
  importNote->setObjectName("exportImportNote");
  finishedLayout->addWidget(importNote);
  column->addWidget(finished_);

  failure_ = plain();
  failure_->setObjectName("exportFailure");
  failure_->setWordWrap(true);
  // failure_ is the text and failed_ the row around it. refresh() writes to the first and shows or
  // hides the second.
  failed_ = symbolLine("exclamationmark.triangle.fill", QColor(230, 126, 0), failure_, 16);
  failed_->setObjectName("exportFailed");
  column->addWidget(failed_);

  auto* buttons = new QHBoxLayout;
  show_ = new QPushButton("Show in file manager");
  show_->setObjectName(revealID);
  // Buttons in a dialog are auto-default, so Enter would press this one while it has the focus.
  // With that off, Enter goes to the default button, Done.
  show_->setAutoDefault(false);
  connect(show_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("show_in_finder", view, revealID, "button");
    // The state is read at the moment of the click, because the export may have changed or been
    // cleared since the button was shown.
    const auto& state = studio_.library().chapterExport();
    if (state && state->destination) reveal_({*state->destination});
  });
  buttons->addWidget(show_);
  buttons->addStretch(1);
  close_ = new QPushButton("Done");
  close_->setObjectName(closeID);
  close_->setDefault(true);
  connect(close_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("hide", view, closeID, "button");
    // Closing never stops the export; the studio clears what it shows.
    accept();
  });
  buttons->addWidget(close_);
  column->addLayout(buttons);

  connect(&studio_.library(), &LibraryActions::libraryRequestsChanged, this, &ChapterExportSheet::refresh);
  // The signal reports only later changes, so the first face has to be set here.
  refresh();
}

std::string ChapterExportSheet::summaryLine(const NativeChapterExportSummary& summary) {
  return std::to_string(summary.takes) + " takes \u00b7 " + std::to_string(summary.keyframes) + " keyframes \u00b7 " +
         std::to_string(summary.videos) + " videos \u00b7 " + std::to_string(summary.files) + " media files \u00b7 " +
         platform::fileByteCount(summary.bytes);
}

// Clicking the button, rather than letting QDialog reject, records the same event and ends the
// dialog as accepted. Escape with a modifier goes on to QDialog.
void ChapterExportSheet::keyPressEvent(QKeyEvent* event) {
  // The sheet has one way to close, with its event: Escape takes it too.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close_->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

void ChapterExportSheet::refresh() {
  const auto& state = studio_.library().chapterExport();
  // The order of the tests matters: a failure wins over a summary, and working is what remains
  // when there is neither. A state that has only a destination therefore counts as working.
  if (!state) {
    face_ = Face::none;
  } else if (state->failure) {
    face_ = Face::failed;
  } else if (state->summary) {
    face_ = Face::finished;
  } else {
    face_ = Face::working;
  }
  chapter_->setVisible(state.has_value());
  if (state) chapter_->setText(q(state->chapter));
  // Hidden panels take no room in the layout, which lets adjustSize() below shrink the sheet to
  // the visible one.
  working_->setVisible(face_ == Face::working);
  finished_->setVisible(face_ == Face::finished);
  failed_->setVisible(face_ == Face::failed);
  if (state && state->summary) summary_->setText(q(summaryLine(*state->summary)));
  // The path lies inside the finished panel, so a destination known during the work stays out of
  // sight until that panel shows.
  path_->setVisible(state && state->destination);
  if (state && state->destination) path_->setText(q(state->destination->string()));
  if (state && state->failure) failure_->setText(q(*state->failure));
  // This button lies outside the panels and needs its own test. A destination alone isn't enough:
  // the summary must have arrived too, so the button stays hidden while the archive is being
  // written.
  show_->setVisible(state && state->destination && state->summary);
  close_->setText(face_ == Face::working ? "Hide" : "Done");
  // As tall as the face that shows, at the sheet's fixed width.
  adjustSize();
}

}  // namespace vb
