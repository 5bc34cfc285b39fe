#pragma once
// Lays the busy card and the audio batch overlay over a window of the studio, and starts the
// studio's engine wait tracker when that window is first shown (a running tracker stays as it
// is). The main windows get them through the window registry; other windows call `layOverlays`.
class QWidget;

namespace vb {

class AudioBatchOverlay;
class EngineWaitOverlay;
class StudioModel;
class WindowRegistry;

struct StudioOverlays {
  EngineWaitOverlay* wait = nullptr;
  AudioBatchOverlay* batch = nullptr;
};

// Both overlays over `window`, the batch overlay above the busy card; `studio` must outlive the
// window.
StudioOverlays layOverlays(StudioModel& studio, QWidget* window);
// Every studio main window the registry opens from now on, and those open already.
void installStudioOverlays(WindowRegistry& windows);

}  // namespace vb
