#include "Vellumbright/NativeTimeline/TimelineEditorSheet.hpp"

#include <QVBoxLayout>

#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"

namespace vb {

TimelineEditorSheet::TimelineEditorSheet(StudioModel& studio, std::shared_ptr<NativeTimelineModel> model,
                                         QWidget* parent)
    : QDialog(parent), studio_(studio), model_(std::move(model)), self_(this) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  // A page load or a change of the chapter's count moves the position text.
  connect(model_.get(), &NativeTimelineModel::changed, this, &TimelineEditorSheet::refresh);
}

TimelineEditorSheet::~TimelineEditorSheet() {
  // The editor goes with the sheet; its finishing then is not the sheet's closing.
  if (editor_) editor_->disconnect(this);
}

KeyframeTakeNavigation TimelineEditorSheet::navigation() const {
  KeyframeTakeNavigation navigation;
  const auto position = model_->position(takeID());
  const std::int64_t total = model_->total();
  if (position) navigation.position = "Take " + std::to_string(*position) + " of " + std::to_string(total);
  navigation.hasPrevious = !moving_ && position && *position > 1;
  navigation.hasNext = !moving_ && position && *position < total;
  const QPointer<TimelineEditorSheet> self = self_;
  navigation.previous = [self] {
    if (self) self->move(-1);
  };
  navigation.next = [self] {
    if (self) self->move(+1);
  };
  return navigation;
}

void TimelineEditorSheet::move(int step) {
  if (moving_) return;
  moving_ = true;
  refresh();
  moveTo(step);
}

QCoro::Task<> TimelineEditorSheet::moveTo(int step) {
  QPointer<TimelineEditorSheet> self(this);
  // The model outlives a sheet closed meanwhile; only the sheet's own writes are then dropped.
  const std::shared_ptr<NativeTimelineModel> model = model_;
  auto finding = model->neighbour(takeID(), step);
  const std::optional<Take> found = co_await finding;
  if (!self) co_return;
  if (found && found->id != takeID()) {
    land(*found);
    rebuild();
  }
  moving_ = false;
  refresh();
  emit moved();
}

void TimelineEditorSheet::rebuild() {
  if (editor_) {
    // The old editor may be the one whose button asked for the move: it goes once its handler ends.
    editor_->disconnect(this);
    layout_->removeWidget(editor_);
    editor_->hide();
    editor_->deleteLater();
  }
  editor_ = nullptr;
  setNavigation_ = nullptr;
  shown_ = navigation();
  TimelineTakeEditorPane pane = makeEditor(shown_);
  if (!pane.widget) return;
  editor_ = pane.widget;
  setNavigation_ = std::move(pane.setNavigation);
  if (auto* dialog = qobject_cast<QDialog*>(pane.widget)) {
    // A dialog editor sits inside the sheet, and its ending ends the sheet.
    dialog->setWindowFlags(Qt::Widget);
    connect(dialog, &QDialog::finished, this, [this](int result) { done(result); });
  }
  layout_->addWidget(pane.widget);
  pane.widget->show();
}

void TimelineEditorSheet::reject() {
  if (auto* dialog = qobject_cast<QDialog*>(editor_.data())) {
    dialog->reject();
    return;
  }
  QDialog::reject();
}

void TimelineEditorSheet::refresh() {
  KeyframeTakeNavigation now = navigation();
  if (now.sameShownAs(shown_)) return;
  shown_ = std::move(now);
  if (setNavigation_) setNavigation_(shown_);
}

}  // namespace vb
