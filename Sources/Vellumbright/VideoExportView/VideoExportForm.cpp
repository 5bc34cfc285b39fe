/*
 * Builds the export form's controls in one pass and afterwards adjusts them in place. A user's
 * edit runs a handler that calls a setter on the window; the window changes its state and emits
 * its change signal, which leads back into sync(), where the controls are compared with the new
 * state and touched where they differ. That round trip must not count as a second edit, so
 * handlers either listen to signals that Qt emits for user input alone or are muted while sync()
 * writes. The handlers also report the action to analytics under the control's object name.
 */
#include "Vellumbright/VideoExportView/VideoExportForm.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/SheetLabels.hpp"
#include "Vellumbright/DesktopSettings/SettingsForm.hpp"
#include "Vellumbright/Shared/LinkText.hpp"
#include "Vellumbright/Shared/ProminentButtonStyle.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/VideoExports.hpp"
#include "Vellumbright/VideoExportView/MovieModeSettings.hpp"
#include "Vellumbright/VideoExportView/VideoExportView.hpp"

namespace vb {
namespace {

const char* const view = VideoExportView::view;

// One picker row: the label is what the user reads, the value is stored as the item's data and is
// what the window receives. "Portrait · 720 × 1280" carries "9:16", for example, so a label can be
// reworded without touching stored settings.
struct Choice {
  const char* label;
  const char* value;
};

// The box is made without a parent and gets one when it is added to a form row. Labels go through
// fromUtf8 because some hold characters outside ASCII, such as the middle dot.
QComboBox* picker(const char* id, const char* accessible, std::initializer_list<Choice> choices) {
  auto* box = new QComboBox;
  box->setObjectName(id);
  box->setAccessibleName(accessible);
  for (const auto& choice : choices) box->addItem(QString::fromUtf8(choice.label), QString::fromUtf8(choice.value));
  return box;
}

// Shows `value` in `box`; a value the box does not offer shows no choice.
void showValue(QComboBox* box, const std::string& value) {
  // findData gives -1 for a value that is not in the list, and setCurrentIndex(-1) clears the
  // selection.
  const int index = box->findData(QString::fromStdString(value));
  if (box->currentIndex() == index) return;
  const QSignalBlocker quiet(box);
  box->setCurrentIndex(index);
}

std::string chosen(QComboBox* box) { return box->currentData().toString().toStdString(); }

// Every offered value may be sent: the pickers' lists are fixed.
void bindPicker(QComboBox* box, const char* event, std::function<void(const std::string&)> write) {
  // activated comes from the user's choice and not from setCurrentIndex, so showValue cannot
  // trigger a write. It also comes when the current item is picked again, so `write` has to accept
  // an unchanged value.
  QObject::connect(box, &QComboBox::activated, box, [box, event, write = std::move(write)](int) {
    const std::string value = chosen(box);
    write(value);
    VellumbrightAnalytics::changed(event, view, box->objectName().toStdString(), "picker", value);
  });
}

QPushButton* recordingButton(const QString& title, const char* id, const char* event, std::function<void()> act) {
  auto* button = new QPushButton(title);
  button->setObjectName(id);
  // The lambda keeps the pointers `id` and `event`, not copies of their text, so both must outlive
  // the button; string literals and the static ID constants do. The press is recorded before the
  // action runs, whatever the action then does.
  QObject::connect(button, &QPushButton::clicked, button, [id, event, act = std::move(act)] {
    VellumbrightAnalytics::record(event, view, id, "button");
    act();
  });
  return button;
}

// A path on one line, cut in the middle to the width it is given; the whole path is its hover help.
class ElidedPath : public QLabel {
 public:
  void setPath(const QString& path) {
    // An empty label is let through even for an unchanged path, so the first call still sets the
    // text.
    if (path == path_ && !text().isEmpty()) return;
    path_ = path;
    setToolTip(path);
    elide();
  }
  // The zero width keeps the text now shown from acting as a minimum width, so the row can shrink
  // and the path is cut again. The height still follows the font.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }

 private:
  void elide() {
    // Widths below 40 pixels count as 40: a label 12 pixels wide gets text cut for 40, and the
    // next resize cuts it again for the real width.
    const QString shown = fontMetrics().elidedText(path_, Qt::ElideMiddle, std::max(contentsRect().width(), 40));
    // Setting the text makes the label ask for a new layout, so a resize that yields the same cut
    // must leave it alone.
    if (shown != text()) setText(shown);
  }
  QString path_;
};

template <class T>
void setShown(T* widget, bool shown) {
  // isVisibleTo tells whether the widget would show if its parent did. isVisible would be false
  // for everything while the form's page is hidden, and the comparison would then say nothing
  // about the widget itself.
  if (widget->isVisibleTo(widget->parentWidget()) != shown) widget->setVisible(shown);
}

}  // namespace

// The window creates the form inside its own constructor, and the closing sync() reads mode,
// folder, filename and the rest, so the window must have its stored settings in place before it
// gets here.
VideoExportForm::VideoExportForm(VideoExportView& window, QWidget* parent) : QWidget(parent), window_(window) {
  QVBoxLayout* column = settingsForm::column(this);

  // Header
  QFormLayout* header = settingsForm::section(column, "", "exportHeader");
  header->setVerticalSpacing(4);
  title_ = sheetLabels::heading("", "exportTitle", 1.45);
  settingsForm::line(header, title_);
  settingsForm::line(header, sheetLabels::note("Joins primary video renditions in chapter order. Missing takes are "
                                               "skipped with a warning. Playback speed does not affect the export.",
                                               "exportSubtitle", 1.0));

  // The settings, disabled together while an export starts or runs.
  settings_ = new QWidget;
  settings_->setObjectName("exportSettings");
  auto* settingsColumn = new QVBoxLayout(settings_);
  settingsColumn->setContentsMargins(0, 0, 0, 0);
  settingsColumn->setSpacing(14);
  // The buttons and messages further down go into `column`, not into settings_, so disabling the
  // settings during an export leaves Stop Export usable.
  column->addWidget(settings_);

  QFormLayout* what = settingsForm::section(settingsColumn, "", "exportWhat");
  mode_ = picker(modeID, "Export mode",
                 {{"Standard \u00b7 complete takes", "standard"}, {"Movie Mode \u00b7 condensed visual story", "movie"}});
  what->addRow("Export mode", mode_);
  movie_ = new MovieModeSettings(window_);
  movie_->setObjectName("movieModeSettings");
  what->addRow(movie_);
  scope_ = picker(scopeID, "Export scope", {{"This chapter", "chapter"}, {"Whole book", "book"}});
  what->addRow("Export scope", scope_);

  // The group box is kept because sync() changes its title with the scope.
  settingsForm::section(settingsColumn, "Chapter", "exportChapters", &chapters_);

  QFormLayout* output = settingsForm::section(settingsColumn, "Output", "exportOutput");
  auto* folderRow = new QHBoxLayout;
  folderRow->setContentsMargins(0, 0, 0, 0);
  auto* path = new ElidedPath;
  path->setObjectName("exportFolder");
  // Without this, QLabel guesses the format, and a folder named like markup, such as <b>takes</b>,
  // would be drawn as rich text.
  path->setTextFormat(Qt::PlainText);
  QPalette secondary = path->palette();
  // Borrows the disabled text colour for a quieter look while the label stays enabled, which keeps
  // its text selectable.
  secondary.setColor(QPalette::WindowText, secondary.color(QPalette::Disabled, QPalette::WindowText));
  path->setPalette(secondary);
  path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // folder_ is declared as a plain QLabel, but sync() casts it back to ElidedPath, so no other
  // kind of label may be put here.
  folder_ = path;
  folderRow->addWidget(folder_, 1);
  choose_ = recordingButton("Choose\u2026", chooseFolderID, "open_choose_dialog", [this] { window_.chooseFolder(); });
  folderRow->addWidget(choose_);
  output->addRow("Export folder", folderRow);

  filename_ = new QLineEdit;
  filename_->setObjectName(filenameID);
  filename_->setAccessibleName("Video filename");
  filename_->setPlaceholderText("Video filename");
  output->addRow("Video filename", filename_);
  // textEdited is emitted for typing and not for setText, so a name that sync() fills in is not
  // written back or reported as an edit.
  connect(filename_, &QLineEdit::textEdited, this, [this](const QString& text) {
    window_.setFilename(text.toStdString());
    VellumbrightAnalytics::textEdited("edit_video_filename", view, filenameID, "text_field",
                                      window_.studio().sharedTimers());
  });

  audioSource_ = picker(audioSourceID, "Audio source", {{"Video audio", "video"}, {"Original audio", "original"}});
  output->addRow("Audio source", audioSource_);
  output->addRow(settingsForm::caption("Video audio uses the encoded video\u2019s audio track. Missing or silent tracks "
                                       "fall back to the take audio. Original audio uses the current take recording "
                                       "for every scene, including accepted voice changes and equalization.",
                                       "audioSourceNote"));
  equalize_ = new QCheckBox("Equalize voice loudness");
  equalize_->setObjectName(equalizeID);
  output->addRow(equalize_);
  output->addRow(settingsForm::caption("Balances loud and quiet takes and limits peaks using existing audio. No AI "
                                       "rendering is needed; original takes are kept.",
                                       "equalizeNote"));
  // Unlike the signals used for the other controls, toggled also follows setChecked; sync()
  // therefore blocks signals while it sets the box.
  connect(equalize_, &QCheckBox::toggled, this, [this](bool on) {
    window_.setEqualize(on);
    VellumbrightAnalytics::changed("change_equalize_voice_loudness", view, equalizeID, "toggle", on ? "true" : "false");
  });
  aspect_ = picker(aspectID, "Output format",
                   {{"Landscape \u00b7 1280 \u00d7 720", "16:9"}, {"Portrait \u00b7 720 \u00d7 1280", "9:16"}});
  output->addRow("Output format", aspect_);
  output->addRow(settingsForm::caption("24 fps MP4 with stereo audio. Mixed frame shapes are padded to fit without "
                                       "cropping. Existing export files are never overwritten.",
                                       "aspectNote"));

  bindPicker(mode_, "change_export_mode", [this](const std::string& value) {
    // Must be worked out before setMode, which overwrites the old mode. Picking Movie Mode while
    // already in it gives false, so the stored model is not looked up again.
    const bool entering = value == "movie" && window_.mode() != "movie";
    window_.setMode(value);
    if (entering) movie_->appear();
  });
  bindPicker(scope_, "change_export_scope", [this](const std::string& value) { window_.setScope(value); });
  bindPicker(audioSource_, "change_audio_source", [this](const std::string& value) { window_.setAudioSource(value); });
  bindPicker(aspect_, "change_output_format", [this](const std::string& value) { window_.setAspect(value); });

  // Actions
  QFormLayout* actions = settingsForm::section(column, "", "exportActions");
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  clear_ = recordingButton("Clear Export History for This Book", clearHistoryID, "clear_export_history_for_this_book",
                           [this] { window_.clearHistory(); });
  clear_->setToolTip("Clears previous export logs. Exported files and running exports are kept.");
  row->addWidget(clear_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  stop_ = recordingButton("Stop Export", stopExportID, "stop_export", [this] { window_.stopExport(); });
  // The destructive role, in the colour that says so.
  QPalette red = stop_->palette();
  red.setColor(QPalette::ButtonText, QColor(215, 0, 21));
  stop_->setPalette(red);
  row->addWidget(stop_, 0, Qt::AlignVCenter);
  start_ = recordingButton("Export Joined Video", startExportID, "export_video", [this] { window_.startExport(); });
  ProminentButtonStyle::apply(start_);
  row->addWidget(start_, 0, Qt::AlignVCenter);
  actions->addRow(row);
  error_ = sheetLabels::error("exportError", 1.0);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  actions->addRow(error_);
  notice_ = sheetLabels::note("", "exportNotice", 0.95);
  actions->addRow(notice_);

  settingsForm::section(column, "Video Exports", "exportHistory");
  column->addStretch(1);
  sync();
}

void VideoExportForm::pressStart() {
  // click() takes the same path as the mouse, analytics included. isVisible is also false when
  // another page of the window is in front.
  if (start_->isEnabled() && start_->isVisible()) start_->click();
}

// Runs after every window change, down to single keystrokes, so the controls are compared first
// and left alone when they already match.
void VideoExportForm::sync() {
  const VideoExportView& window = window_;
  // The form exists before any options are loaded; the title then ends after the dot.
  const QString title = "Export Video \u00b7 " + QString::fromStdString(window.options() ? window.options()->title : "");
  if (title_->text() != title) title_->setText(title);

  const bool running = window.running();
  const bool settingsOn = !running && !window.starting();
  if (settings_->isEnabled() != settingsOn) settings_->setEnabled(settingsOn);

  showValue(mode_, window.mode());
  setShown(movie_, window.mode() == "movie");
  // Called in Standard mode too, so the hidden rows are up to date when they come into view.
  movie_->sync();
  showValue(scope_, window.scope());
  const QString chapterTitle = window.scope() == "book" ? "Chapter order" : "Chapter";
  if (chapters_->title() != chapterTitle) chapters_->setTitle(chapterTitle);

  static_cast<ElidedPath*>(folder_)->setPath(QString::fromStdString(window.folder()));
  const QString name = QString::fromStdString(window.filename());
  // setText moves the cursor to the end. While the user types, the window already holds the same
  // text, so the comparison keeps the cursor where it was.
  if (filename_->text() != name) filename_->setText(name);
  showValue(audioSource_, window.audioSource());
  if (equalize_->isChecked() != window.equalize()) {
    const QSignalBlocker quiet(equalize_);
    equalize_->setChecked(window.equalize());
  }
  showValue(aspect_, window.aspect());

  if (clear_->isEnabled() != window.canClear()) clear_->setEnabled(window.canClear());
  // Narrower than `running` above, which also counts history records marked as running: such a
  // record alone disables the settings but does not bring up the stop button.
  setShown(stop_, window.studio().exports().running());
  const QString startTitle = window.mode() == "movie" ? "Create Movie Mode Export" : "Export Joined Video";
  if (start_->text() != startTitle) start_->setText(startTitle);
  if (start_->isEnabled() != window.canStart()) start_->setEnabled(window.canStart());

  if (window.error()) {
    // The raw message is kept as a property and compared in place of the label's text, which is
    // left to linkText. It survives hiding, so the same error coming back is simply shown again.
    if (error_->property("message").toString().toStdString() != *window.error()) {
      error_->setProperty("message", QString::fromStdString(*window.error()));
      linkText(error_, *window.error());
    }
    setShown(error_, true);
  } else {
    setShown(error_, false);
  }
  const QString notice = QString::fromStdString(window.notice().value_or(""));
  if (notice_->text() != notice) notice_->setText(notice);
  setShown(notice_, window.notice().has_value());
}

}  // namespace vb
