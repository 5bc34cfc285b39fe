/*
 * Works out the timeline's size from window and screen, and runs the reloads after its closing as
 * one coroutine, which checks after each wait but the last that the model still exists.
 */
#include "Vellumbright/MainWindow/TimelineOpening.hpp"

#include <algorithm>
#include <cmath>

#include <QPointer>

#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"

namespace vb {

QSize timelineSize(QSize content, QSize visible) {
  // The floor is applied last and so wins on a small screen: 920 visible leaves 870 after the
  // margin, yet the width becomes 900.
  const double width = std::max(900.0, std::min(visible.width() - 50.0, content.width() * 0.97));
  const double height = std::max(590.0, std::min(visible.height() - 80.0, content.height() * 0.96));
  return QSize(static_cast<int>(std::round(width)), static_cast<int>(std::round(height)));
}

QCoro::Task<> reloadAfterTimeline(StudioModel& studio, std::function<void(const std::string&)> step) {
  QPointer<StudioModel> guard(&studio);
  // Capturing by reference holds across the waits, because `step` is a by-value parameter and
  // lives in the coroutine's frame.
  const auto note = [&](const char* name) {
    if (step) step(name);
  };
  note("loadTakeWindow");
  co_await studio.takeWindow().loadTakeWindow(studio.desiredTakeStart(), studio.desiredTakeCount(), true);
  if (!guard) co_return;
  note("refreshScenes");
  co_await studio.takeWindow().refreshScenes();
  if (!guard) co_return;
  note("loadVideo");
  co_await studio.loadVideo();
  if (!guard) co_return;
  note("refreshTrashCount");
  co_await studio.takeActions().refreshTrashCount();
  if (!guard) co_return;
  note("refresh");
  co_await studio.session().refresh();
}

}  // namespace vb
