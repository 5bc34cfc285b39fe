#include "Vellumbright/NativeTimeline/TimelinePlayer.hpp"

#include "Vellumbright/NativeTimeline/NativeTimelineModel.hpp"

namespace vb {

TimelinePlayer::TimelinePlayer(NativeTimelineModel* model, QWidget* parent) : QVideoWidget(parent), model_(model) {
  setAspectRatioMode(Qt::KeepAspectRatio);
  if (model_) model_->player().attachView(this);
}

TimelinePlayer::~TimelinePlayer() {
  // A model that went first took its player with it.
  if (model_) model_->player().attachView(nullptr);
}

}  // namespace vb
