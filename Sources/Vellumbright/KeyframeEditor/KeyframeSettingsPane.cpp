/*
 * Lays out a scrolling form for the settings sections and sorts one model signal into two
 * reactions. modelChanged compares the new values with copies kept from the last call, so a signal
 * about anything else costs only the comparison. A new preview key cancels the pending wait and
 * starts another, so only the last wait of a burst goes on to rebuild the prompt.
 */
#include "Vellumbright/KeyframeEditor/KeyframeSettingsPane.hpp"

#include <QPointer>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

KeyframeSettingsPane::KeyframeSettingsPane(KeyframeEditorModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName("keyframe_settings_pane");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("keyframe_settings_scroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  body->setObjectName("keyframe_settings_form");
  form_ = new QVBoxLayout(body);
  form_->setContentsMargins(20, 20, 20, 20);
  form_->setSpacing(14);
  form_->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll);

  watched_ = watched();
  connect(&model_, &KeyframeEditorModel::changed, this, &KeyframeSettingsPane::modelChanged);
}

KeyframeSettingsPane::~KeyframeSettingsPane() {
  if (wait_) wait_->cancel();
}

std::vector<std::string> KeyframeSettingsPane::watched() const {
  return {model_.model(), model_.fallbackModel(),
          model_.refreshedAt().toString(Qt::ISODateWithMs).toStdString()};
}

void KeyframeSettingsPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  key_ = model_.previewKey();
  restartPreview();
}

void KeyframeSettingsPane::modelChanged() {
  auto now = watched();
  if (now != watched_) {
    // Stored before checkKeys, so a change signalled from inside that call finds no difference and
    // starts no second check.
    watched_ = std::move(now);
    model_.checkKeys();
  }
  if (!shown_) return;
  auto key = model_.previewKey();
  if (key_ && *key_ == key) return;
  key_ = std::move(key);
  restartPreview();
}

void KeyframeSettingsPane::restartPreview() {
  if (wait_) wait_->cancel();
  // Each wait gets its own control, so cancelling the old one cannot stop the new one.
  wait_ = std::make_shared<TaskControl>();
  previewAfterPause(wait_);
}

QCoro::Task<> KeyframeSettingsPane::previewAfterPause(std::shared_ptr<TaskControl> control) {
  QPointer<KeyframeSettingsPane> self(this);
  auto timers = model_.studio().sharedTimers();
  const bool slept = co_await timers->sleep(0.25, control);
  // The pane may be gone after the sleep, so self is tested before model_ is reached through it.
  if (!self || !slept || control->isCancelled()) co_return;
  co_await model_.rebuildPrompt(false);
}

}  // namespace vb
