/*
 * Lays out the editing model, target length and directions for a movie export, and keeps them in
 * step with the window that owns the values. User input goes from a control to a window setter and
 * then to analytics; sync carries values the other way. The widget keeps no copy of its own, so
 * sync has to run after the window's values change elsewhere. Signals are blocked while sync
 * writes, so its updates are not taken for user edits.
 */
#include "Vellumbright/VideoExportView/MovieModeSettings.hpp"

#include <algorithm>
#include <vector>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/BookViews/SheetLabels.hpp"
#include "Vellumbright/DesktopSettings/SettingsForm.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/VideoExportView/VideoExportView.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"

namespace vb {
namespace {

const char* const view = VideoExportView::view;
constexpr int step = 5;

// The directions editor with a thin rounded border drawn inside its edge.
class DirectionsEditor : public QPlainTextEdit {
 public:
  DirectionsEditor() { setFrameShape(QFrame::NoFrame); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The text is painted first so that the border lies on top of it.
    QPlainTextEdit::paintEvent(event);
    // A scroll area's paint event belongs to its viewport, so the painter must open on that and
    // not on the editor itself.
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.18);
    painter.setPen(QPen(line, 1));
    // The half-pixel inset centres the one-pixel line on whole pixels and keeps it from being cut
    // off at the edge.
    painter.drawRoundedRect(QRectF(viewport()->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
  }
};

}  // namespace

// The window must be fully usable by now, because the last step already reads its values through
// sync. The reference is kept, so the window must also outlive this widget.
MovieModeSettings::MovieModeSettings(VideoExportView& window, QWidget* parent) : QWidget(parent), window_(window) {
  auto* form = new QFormLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setVerticalSpacing(10);

  model_ = new QComboBox;
  model_->setObjectName(modelID);
  model_->setAccessibleName("Editing model");
  model_->addItem(chapterModelLabel, QString(""));
  // Labels are shown as the catalogue writes them.
  for (const auto& entry : NativeScriptModel::all()) {
    model_->addItem(QString::fromStdString(entry.label), QString::fromStdString(entry.id));
  }
  form->addRow("Editing model", model_);
  // The activated signal comes only from a user's choice, and also when the current entry is
  // picked again.
  connect(model_, &QComboBox::activated, this, [this](int) {
    const std::string id = model_->currentData().toString().toStdString();
    window_.setMovieModel(id);
    std::vector<std::string> allowed;
    for (const auto& entry : NativeScriptModel::all()) allowed.push_back(entry.id);
    // Only ids found in the catalogue are sent to analytics; any other choice is reported without
    // a value.
    const bool listed = std::find(allowed.begin(), allowed.end(), id) != allowed.end();
    VellumbrightAnalytics::changed("change_editing_model", view, modelID, "picker",
                                   listed ? std::optional<std::string>(id) : std::nullopt);
  });

  auto* length = new QHBoxLayout;
  length->setContentsMargins(0, 0, 0, 0);
  retention_ = new QSlider(Qt::Horizontal);
  retention_->setObjectName(retentionID);
  retention_->setAccessibleName("Target length");
  retention_->setRange(20, 90);
  retention_->setSingleStep(step);
  retention_->setPageStep(step);
  retention_->setTickInterval(step);
  retention_->setMaximumWidth(260);
  length->setSpacing(10);
  length->addWidget(retention_, 1);
  retentionText_ = sheetLabels::note("", "movieRetentionText", 1.0);
  retentionText_->setWordWrap(false);
  length->addWidget(retentionText_);
  length->addStretch(1);
  form->addRow("Target length", length);
  connect(retention_, &QSlider::valueChanged, this, [this](int value) {
    // A drag lands anywhere; only whole steps are kept.
    const int snapped = std::clamp((value + step / 2) / step * step, 20, 90);
    if (snapped != value) {
      // Without the blocker, moving the handle to the snapped value would run this handler again
      // from inside itself.
      const QSignalBlocker quiet(retention_);
      retention_->setValue(snapped);
    }
    // Moving within one step, say from 48 to 51, snaps to 50 both times, so the setter and
    // analytics run once. The percentage beside the slider is not written here but in sync.
    if (snapped == window_.movieRetention()) return;
    window_.setMovieRetention(snapped);
    VellumbrightAnalytics::changed("change_binding_get_double_movie_260c49d4", view, retentionID, "slider",
                                   std::nullopt);
  });

  auto* directions = new QVBoxLayout;
  directions->setContentsMargins(0, 0, 0, 0);
  directions->setSpacing(4);
  directions->addWidget(sheetLabels::text("Editing directions (optional)", "movieNotesLabel", 1.0));
  notes_ = new DirectionsEditor;
  notes_->setObjectName(notesID);
  notes_->setAccessibleName("Editing directions (optional)");
  notes_->setFixedHeight(60);
  directions->addWidget(notes_);
  form->addRow(directions);
  connect(notes_, &QPlainTextEdit::textChanged, this, [this] {
    const std::string text = notes_->toPlainText().toStdString();
    // The signal can arrive without the text differing from what the window holds, for instance
    // after a formatting change; that is not counted as an edit.
    if (text == window_.movieNotes()) return;
    window_.setMovieNotes(text);
    VellumbrightAnalytics::textEdited("edit_movie_notes", view, notesID, "text_editor", window_.studio().sharedTimers());
  });

  form->addRow(settingsForm::caption(
      "Only take text is sent to the model, which returns timed cuts. Dialogue takes stay complete with their audio; "
      "retained narration and action takes keep the original video\u2019s music and effects, without overlaid "
      "narration. The cuts are applied locally.",
      "movieModeNote"));
  // Fills the controls from the window once they all exist.
  sync();
}

// Runs the stored model id through NativeScriptModel::current and stores the result, so the window
// holds an id that function returned. It updates no control itself.
void MovieModeSettings::appear() { window_.setMovieModel(NativeScriptModel::current(window_.movieModel())); }

// Writes only what differs, so it can be called repeatedly without disturbing a control that is
// already right.
void MovieModeSettings::sync() {
  // An id missing from the list gives -1, which leaves the picker with nothing selected.
  const int index = model_->findData(QString::fromStdString(window_.movieModel()));
  if (model_->currentIndex() != index) {
    const QSignalBlocker quiet(model_);
    model_->setCurrentIndex(index);
  }
  // Clamped to the slider's range while still 64 bits wide, so the cast to int cannot overflow.
  // Without the clamp, a value out of range would differ from the slider on every call. It is not
  // snapped: a stored 47 shows as 47.
  const int percent = static_cast<int>(std::clamp<std::int64_t>(window_.movieRetention(), 20, 90));
  if (retention_->value() != percent) {
    const QSignalBlocker quiet(retention_);
    retention_->setValue(percent);
  }
  const QString text = QString::number(window_.movieRetention()) + "% of the original";
  if (retentionText_->text() != text) retentionText_->setText(text);
  const QString notes = QString::fromStdString(window_.movieNotes());
  // Setting the text again would move the cursor to the start and clear the undo history, so the
  // user's own typing must compare equal here.
  if (notes_->toPlainText() != notes) {
    const QSignalBlocker quiet(notes_);
    notes_->setPlainText(notes);
  }
}

}  // namespace vb
