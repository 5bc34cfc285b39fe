/*
 * Gives a window its two overlays and sees that the studio's engine wait tracker starts once the
 * window is visible. A small event filter owned by the window waits for that moment and then
 * deletes itself.
 */
#include "Vellumbright/Overlays/StudioOverlays.hpp"

#include <QEvent>
#include <QPointer>
#include <QWidget>

#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/Overlays/AudioBatchOverlay.hpp"
#include "Vellumbright/Overlays/EngineWait.hpp"
#include "Vellumbright/Overlays/EngineWaitOverlay.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"

namespace vb {

namespace {

// Starts the tracker the first time the window shows, then goes.
class StartOnShow : public QObject {
 public:
  StartOnShow(EngineWait& wait, QWidget* window) : QObject(window), wait_(&wait) {
    window->installEventFilter(this);
    // A window already on screen may send no further Show event, so it starts the tracker at once.
    if (window->isVisible()) startNow();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) startNow();
    return QObject::eventFilter(watched, event);
  }

 private:
  void startNow() {
    if (wait_) wait_->start();
    // Deletion is deferred because this can run inside the object's own constructor or event
    // filter.
    deleteLater();
  }
  QPointer<EngineWait> wait_;
};

}  // namespace

StudioOverlays layOverlays(StudioModel& studio, QWidget* window) {
  StudioOverlays made;
  made.wait = new EngineWaitOverlay(studio.engineWait(), window);
  // Made second, it gets the higher stacking order and so lies above the busy card.
  made.batch = new AudioBatchOverlay(studio, window);
  new StartOnShow(studio.engineWait(), window);
  return made;
}

void installStudioOverlays(WindowRegistry& windows) {
  windows.onStudioWindow([&windows](StudioView& window) { layOverlays(windows.studio(), &window); });
}

}  // namespace vb
