#pragma once
// The busy card over a window while the engine keeps a working user waiting: "Working…", an
// indeterminate bar and a line saying it closes by itself. It has no controls and takes no
// clicks, so the window under it works as usual; it goes the moment the engine answers.
#include "Vellumbright/Overlays/WindowOverlay.hpp"

class QLabel;
class QProgressBar;

namespace vb {

class EngineWait;

class EngineWaitOverlay : public WindowOverlay {
  Q_OBJECT
 public:
  static constexpr const char* title = "Working…";
  static constexpr const char* note =
      "Vellumbright is busy (often with a long render queue). This closes as soon as it’s ready.";

  // Lies over `host` and follows `wait`, which must outlive it.
  EngineWaitOverlay(EngineWait& wait, QWidget* host);

  QWidget* card() const { return card_; }

 private:
  EngineWait& wait_;
  QWidget* card_;
};

}  // namespace vb
