#pragma once
// The monitor's picture: the timeline's one player shown without controls, scaled to fit while
// keeping its aspect ratio. The player is shown only while this view exists.
#include <QPointer>
#include <QVideoWidget>

namespace vb {

class NativeTimelineModel;

class TimelinePlayer : public QVideoWidget {
 public:
  explicit TimelinePlayer(NativeTimelineModel* model, QWidget* parent = nullptr);
  ~TimelinePlayer() override;

 private:
  QPointer<NativeTimelineModel> model_;
};

}  // namespace vb
