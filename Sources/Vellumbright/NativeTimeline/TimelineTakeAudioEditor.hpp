#pragma once
// The timeline's take audio editor sheet: the take audio editor on one take (it loads the take's
// audio itself), with the take's place in the chapter and previous and next moves through the
// timeline (TimelineEditorSheet). The editor comes from the factory registered here; until one
// is, the timeline's "Edit This Take’s Audio…" entries stay disabled.
#include <functional>
#include <memory>
#include <string>

#include "Vellumbright/NativeTimeline/TimelineEditorSheet.hpp"

namespace vb {

class TimelineTakeAudioEditor : public TimelineEditorSheet {
  Q_OBJECT
 public:
  // Makes the take audio editor for the take `takeID`, showing `navigation` until told another.
  using Factory = std::function<TimelineTakeEditorPane(StudioModel& studio, const std::string& takeID,
                                                       const KeyframeTakeNavigation& navigation)>;

  // The editor every timeline window made from now on uses; empty: none.
  static void setEditorFactory(Factory factory);
  static const Factory& editorFactory();

  TimelineTakeAudioEditor(StudioModel& studio, std::shared_ptr<NativeTimelineModel> model, std::string takeID,
                          Factory factory, QWidget* parent = nullptr);

  std::string takeID() const override { return takeID_; }

 protected:
  TimelineTakeEditorPane makeEditor(const KeyframeTakeNavigation& navigation) override;
  void land(const Take& take) override { takeID_ = take.id; }

 private:
  std::string takeID_;
  Factory factory_;
};

}  // namespace vb
