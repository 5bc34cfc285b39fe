/*
 * Stores what present() hands in and forwards user input through the callbacks, skipping an empty
 * one. A moved cut is not stored here; it shows up once present() is called with it.
 */
#include "Vellumbright/TakeAudioEditor/TakeWaveform.hpp"

#include "Vellumbright/TakeAudioEditor/TakeAudioEditorControls.hpp"

namespace vb {

// The window is kept by reference and must outlive the widget.
TakeWaveform::TakeWaveform(const NativeTakeAudioWindow& window, Actions actions, double ruler, QWidget* parent)
    : QWidget(parent), window_(window), actions_(std::move(actions)), ruler_(ruler) {
  const auto id = takeAudioControls::id("Take audio waveform");
  setObjectName(QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())));
  setAccessibleName("Take audio waveform");
  setFixedHeight(window_.words.empty() ? 200 : 236);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TakeWaveform::present(TakeCut cut, std::optional<double> playhead, bool editable) {
  cut_ = cut;
  playhead_ = playhead;
  editable_ = editable;
  update();
}

void TakeWaveform::move(TakeCut cut) {
  // A handle can't be grabbed while the cut may not change.
  if (editable_ && actions_.move) actions_.move(cut);
}

void TakeWaveform::finish() {
  // Forwarded even while not editable, so a drag already under way can still end.
  if (actions_.finish) actions_.finish();
}

void TakeWaveform::listen(double seconds) {
  if (actions_.listen) actions_.listen(seconds);
}

}  // namespace vb
