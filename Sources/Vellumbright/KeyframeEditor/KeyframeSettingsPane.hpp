#pragma once
// The right pane of the keyframe window: the grouped form of the choices for the next keyframe,
// and the two reactions it carries. A change of the image model, the fallback model or the
// refresh stamp checks the providers' keys again (not on first appearance). A change of the
// preview key rebuilds the prompt preview 0.25 seconds after the last change of a burst; the
// wait starts when the pane is first shown and ends with the pane. Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>
#include <QCoro/QCoroTask>

#include "Vellumbright/KeyframeEditor/KeyframeEditorModel.hpp"

class QVBoxLayout;

namespace vb {

class TaskControl;

class KeyframeSettingsPane : public QWidget {
  Q_OBJECT
 public:
  KeyframeSettingsPane(KeyframeEditorModel& model, QWidget* parent = nullptr);
  ~KeyframeSettingsPane() override;

  // Where the form's sections go, in order.
  QVBoxLayout* form() const { return form_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void modelChanged();
  void restartPreview();
  QCoro::Task<> previewAfterPause(std::shared_ptr<TaskControl> control);
  std::vector<std::string> watched() const;

  KeyframeEditorModel& model_;
  QVBoxLayout* form_ = nullptr;
  std::vector<std::string> watched_;
  std::optional<KeyframeEditorModel::PreviewKey> key_;
  std::shared_ptr<TaskControl> wait_;
  bool shown_ = false;
};

}  // namespace vb
