/*
 * Holds one process-wide editor factory and lets a keyframe sheet build its pane through the
 * factory copy it was constructed with.
 */
#include "Vellumbright/NativeTimeline/TimelineKeyframeEditor.hpp"

namespace vb {

namespace {

TimelineKeyframeEditor::Factory& registered() {
  // Built on the first call, so registering during static initialization works too.
  static TimelineKeyframeEditor::Factory factory;
  return factory;
}

}  // namespace

void TimelineKeyframeEditor::setEditorFactory(Factory factory) { registered() = std::move(factory); }

const TimelineKeyframeEditor::Factory& TimelineKeyframeEditor::editorFactory() { return registered(); }

TimelineKeyframeEditor::TimelineKeyframeEditor(StudioModel& studio, std::shared_ptr<NativeTimelineModel> model,
                                               Take take, Factory factory, QWidget* parent)
    : TimelineEditorSheet(studio, std::move(model), parent), take_(std::move(take)), factory_(std::move(factory)) {
  setObjectName("timeline_keyframe_editor");
  rebuild();
}

TimelineTakeEditorPane TimelineKeyframeEditor::makeEditor(const KeyframeTakeNavigation& navigation) {
  // Calling an empty std::function throws, so a sheet without a factory gets a default-made pane.
  if (!factory_) return {};
  return factory_(studio_, take_, navigation);
}

}  // namespace vb
