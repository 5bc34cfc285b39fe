#pragma once
// The take audio editor's waveform: its frame (200 points high, 236 when the window has words),
// what it is given (the window, the cut, the playhead, whether the cut may change, the ruler's
// height) and the three ways it reports back: a handle moved to a cut, a drag finished, a click
// to listen from a time. It draws nothing yet; the editor drives it through these alone.
#include <functional>
#include <optional>

#include <QWidget>

#include "Vellumbright/TakeAudioEditor/TakeCut.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeAudioEdit.hpp"

namespace vb {

class TakeWaveform : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void(TakeCut cut)> move;
    std::function<void()> finish;
    std::function<void(double seconds)> listen;
  };

  TakeWaveform(const NativeTakeAudioWindow& window, Actions actions, double ruler, QWidget* parent = nullptr);

  void present(TakeCut cut, std::optional<double> playhead, bool editable);
  TakeCut cut() const { return cut_; }
  const std::optional<double>& playhead() const { return playhead_; }
  bool editable() const { return editable_; }
  double ruler() const { return ruler_; }

  // What a drag, its release and a click report.
  void move(TakeCut cut);
  void finish();
  void listen(double seconds);

 private:
  const NativeTakeAudioWindow& window_;
  Actions actions_;
  double ruler_;
  TakeCut cut_;
  std::optional<double> playhead_;
  bool editable_ = false;
};

}  // namespace vb
