#pragma once
// A small capsule that says where a take stands in the render pipeline: queued (with its place
// when known), rendering or finishing; when it should be ready, counted down every 30 seconds,
// or that rendering is halted; and a button that removes a queued take from the queue at once,
// or cancels a running render after asking. The badge only shows and asks: its owner decides
// what cancelling does. The take card and the timeline's take inspector both show it.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "VellumbrightCore/RenderQueue/NativeRenderReports.hpp"

class QLabel;

class QToolButton;

namespace vb {

class SessionTimers;
class TaskControl;

class TakeRenderBadge : public QWidget {
  Q_OBJECT
 public:
  // Seconds since 1970, the wall clock the estimate counts from.
  using Clock = std::function<double()>;

  // `timers` paces the 30-second refresh (the studio's, so tests move it by hand; none: real
  // time). `clock` gives the date of the badge's first entry (none: the system clock); later
  // entries follow it every 30 seconds.
  TakeRenderBadge(NativeTakeRenderState state, std::function<void()> cancel,
                  std::shared_ptr<SessionTimers> timers = nullptr, Clock clock = nullptr, QWidget* parent = nullptr);
  ~TakeRenderBadge() override;

  // The owner's newer state and action; the refresh keeps its pace.
  void setState(NativeTakeRenderState state, std::function<void()> cancel);
  const NativeTakeRenderState& state() const { return state_; }

  // The detail text for a completion (seconds since 1970) at `now`, in the user's locale.
  static std::string estimate(std::optional<double> completion, double now);
  // The text of the phase's label: "In queue · #3", "Rendering", "Finishing".
  static std::string label(const NativeTakeRenderState& state);

  QLabel* labelText() const { return label_; }
  QLabel* detailText() const { return detail_; }
  // Shown only with a cancel action and at least one job.
  QToolButton* cancelButton() const { return cancelButton_; }
  // The question before a running render is cancelled, while it is up.
  QMessageBox* alert() const { return alert_; }
  // The date the detail text was last made for.
  double entryDate() const { return entryDate_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void cancelPressed();
  void confirm();
  void startTicking();

  NativeTakeRenderState state_;
  std::function<void()> cancel_;
  std::shared_ptr<SessionTimers> timers_;
  std::shared_ptr<TaskControl> ticking_;
  double entryDate_ = 0;
  QLabel* symbol_;
  QLabel* label_;
  QLabel* detail_;
  QToolButton* cancelButton_;
  QPointer<QMessageBox> alert_;
};

}  // namespace vb
