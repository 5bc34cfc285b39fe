/*
 * Puts the selection menu button and the render button in one row and keeps them in step with the
 * window. Three change signals lead to refresh(), which recounts the selection and decides whether
 * rendering is allowed. A click runs the same refresh() before it acts, so one rule serves both
 * the button's look and its effect. The selected takes then go to the window's render().
 */
#include "Vellumbright/NativeTimeline/TimelineSelectionActions.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>

#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"
#include "Vellumbright/NativeTimeline/NativeTimelineView.hpp"
#include "Vellumbright/NativeTimeline/TimelineSelectionMenu.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

TimelineSelectionActions::TimelineSelectionActions(NativeTimelineView& window, QWidget* parent)
    : QWidget(parent), window_(window) {
  setObjectName("timelineSelectionActions");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);

  menuButton_ = new QToolButton(this);
  menuButton_->setObjectName(menuButtonID);
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The menu is the window's: its entries are the window's actions, so their keys work with it closed.
  menuButton_->setMenu(window_.selectionMenu().menu());
  row->addWidget(menuButton_);

  renderSelected_ = new QPushButton("Render Selected\u2026", this);
  renderSelected_->setObjectName(renderSelectedID);
  renderSelected_->setAutoDefault(false);
  renderSelected_->setToolTip(
      "Review the selected takes and render them. The Render dialog lets you choose the server or group.");
  row->addWidget(renderSelected_);
  connect(renderSelected_, &QPushButton::clicked, this, [this] {
    VellumbrightAnalytics::record("open_render_selected_dialog", NativeTimelineView::viewName, renderSelectedID,
                                  "button");
    // A click that raced a change of state: the rule decides, as it does for the keys.
    refresh();
    if (!renderSelected_->isEnabled()) return;
    const auto& selection = window_.model().selection();
    // The IDs are copied out of the model's selection, so the request has its own list; false
    // marks a render that does not come from stage scenes.
    window_.render(std::vector<std::string>(selection.begin(), selection.end()), false);
  });

  // These three cover what refresh() reads: selection and busy from the model, connection and
  // working from the studio and its session.
  connect(&window_.model(), &NativeTimelineModel::changed, this, &TimelineSelectionActions::refresh);
  connect(&window_.studio(), &StudioModel::changed, this, &TimelineSelectionActions::refresh);
  connect(&window_.studio().session(), &SessionController::changed, this, &TimelineSelectionActions::refresh);
  refresh();
}

void TimelineSelectionActions::refresh() {
  const NativeTimelineModel& model = window_.model();
  const StudioModel& studio = window_.studio();
  const QString label = "Selection (" + QString::number(static_cast<qulonglong>(model.selection().size())) + ")";
  // An equal label is skipped, which spares the row a new layout.
  if (menuButton_->text() != label) menuButton_->setText(label);
  // Needs at least one selected take, a connection, and neither the model nor the studio at work.
  renderSelected_->setEnabled(!model.selection().empty() && studio.isConnected() && !model.busy() &&
                              !studio.working());
}

}  // namespace vb
