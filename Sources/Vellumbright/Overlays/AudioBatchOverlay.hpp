#pragma once
// The overlay of a batch audio job: a dimmed backdrop over the whole window, toolbar included,
// that takes every click, and a card with the job's title, its progress, a note and Cancel, which
// stops the job after the take in progress (Escape does the same). It shows the studio model's
// batch and keeps no state of its own. Any window can host one; the model's one batch serves all.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Vellumbright/Overlays/WindowOverlay.hpp"
#include "Vellumbright/StudioModel/AudioBatches.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QShortcut;
class QTimer;

namespace vb {

class StudioModel;

class AudioBatchOverlay : public WindowOverlay {
  Q_OBJECT
 public:
  static constexpr const char* viewID = "audio_batch_overlay";
  // The backdrop (the overlay itself) and the stop button.
  static constexpr const char* backdropID = "c_a75faef8766f7ac9";
  static constexpr const char* cancelID = "c_22b6f87f1229370f";
  static constexpr const char* defaultNote =
      "Rendered takes are remixed from their raw renders; takes with sound effects take longer.";
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Lies over `host` and shows `studio`'s batch, which must outlive it; `now` times the elapsed
  // line (the wall clock unless given).
  AudioBatchOverlay(StudioModel& studio, QWidget* host, Clock now = {});

  // Shows `batch` (none hides the overlay); called with the model's batch on every change.
  void present(const std::optional<AudioBatch>& batch);
  const std::optional<AudioBatch>& batch() const { return batch_; }
  // Reads the elapsed line again; a timer does it every second while it shows.
  void refreshElapsed();
  QWidget* card() const { return card_; }

  // "3 of 12 takes done · now Take 4", "Stopping after this take…" or "Finding the takes…".
  static std::string statusLine(const AudioBatch& batch);
  // "Elapsed 75:03": whole minutes, not folded into hours.
  static std::string elapsedLine(std::int64_t seconds);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void cancel();

  StudioModel& studio_;
  Clock now_;
  std::optional<AudioBatch> batch_;
  QWidget* card_;
  QLabel* title_;
  QProgressBar* bar_;
  QLabel* status_;
  QLabel* note_;
  QLabel* elapsed_;
  QPushButton* cancel_;
  QShortcut* escape_;
  QTimer* ticker_;
};

}  // namespace vb
