#pragma once
// The timeline's keyframe editor sheet: the keyframe editor on one take, with the take's place in
// the chapter and previous and next moves through the timeline (TimelineEditorSheet). The editor
// itself comes from the factory registered here; until one is, the timeline offers no keyframe
// editor sheet.
#include <functional>
#include <memory>

#include "Vellumbright/NativeTimeline/TimelineEditorSheet.hpp"

namespace vb {

class TimelineKeyframeEditor : public TimelineEditorSheet {
  Q_OBJECT
 public:
  // Makes the keyframe editor for `take`, showing `navigation` until told another.
  using Factory = std::function<TimelineTakeEditorPane(StudioModel& studio, const Take& take,
                                                       const KeyframeTakeNavigation& navigation)>;

  // The editor every timeline window made from now on uses; empty: none.
  static void setEditorFactory(Factory factory);
  static const Factory& editorFactory();

  TimelineKeyframeEditor(StudioModel& studio, std::shared_ptr<NativeTimelineModel> model, Take take, Factory factory,
                         QWidget* parent = nullptr);

  const Take& take() const { return take_; }
  std::string takeID() const override { return take_.id; }

 protected:
  TimelineTakeEditorPane makeEditor(const KeyframeTakeNavigation& navigation) override;
  void land(const Take& take) override { take_ = take; }

 private:
  Take take_;
  Factory factory_;
};

}  // namespace vb
