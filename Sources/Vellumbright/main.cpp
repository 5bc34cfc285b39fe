// The studio app's process entry.
#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "Vellumbright/App/AppDelegate.hpp"
#include "Vellumbright/App/EngineLog.hpp"
#include "Vellumbright/App/WindowRegistry.hpp"
#include "Vellumbright/DesktopSettings/DesktopSettings.hpp"
#include "Vellumbright/KeyframeEditor/TakeKeyframeEditor.hpp"
#include "Vellumbright/Overlays/StudioOverlays.hpp"
#include "Vellumbright/RenderViews/RenderQueueView.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/TakeAudioEditor/TakeAudioEditor.hpp"
#include "Vellumbright/VideoExportView/VideoExportView.hpp"
#include "Platform/Image.hpp"
#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/Services/NativeOllama.hpp"

int main(int argc, char** argv) {
  // Qt's default media backend cannot load WAV or H.264 here; it is chosen when the app starts.
  qputenv("QT_MEDIA_BACKEND", "ffmpeg");
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vellumbright");
  // The image library loads its modules as it starts; done here, that never overlaps the program's
  // exit on a worker thread, where a late module load aborts in OpenMP's start-up code.
  vb::platform::Image::libraryFailure();
  // Closing the last window goes through the quit decision instead.
  QApplication::setQuitOnLastWindowClosed(false);

  vb::AppDelegate delegate;
  vb::StudioModel studio;
  try {
    // An earlier user keeps the Ollama server they used by default; marks itself done once.
    vb::NativeOllama::preserveEarlierDefault(vb::platform::UserDefaults::standard());
  } catch (const std::exception& error) {
    // An unwritable preference file must not stop the studio from opening.
    std::fprintf(stderr, "Couldn't carry over the earlier Ollama default: %s\n", error.what());
  }
  vb::WindowRegistry windows(studio, &delegate);
  vb::DesktopSettings::install(windows);
  vb::installStudioOverlays(windows);
  vb::TakeAudioEditor::install();
  vb::VideoExportView::install(windows);
  vb::RenderQueueView::install(windows);
  vb::TakeKeyframeEditor::install();
  vb::installQuitSignals(delegate);
  windows.open("studio");
  delegate.applicationDidFinishLaunching();

  const int code = QApplication::exec();
  vb::EngineLog::drain();
  if (studio.isRunning()) {
    // The engine never finished closing: leave without waiting for it.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
