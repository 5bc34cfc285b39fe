/*
 * Hands the take audio sheet its editor pane. One process-wide factory can be set and read here,
 * but each sheet calls the copy its constructor was given, with the take it currently stands on.
 */
#include "Vellumbright/NativeTimeline/TimelineTakeAudioEditor.hpp"

namespace vb {

namespace {

TimelineTakeAudioEditor::Factory& registered() {
  static TimelineTakeAudioEditor::Factory factory;
  return factory;
}

}  // namespace

void TimelineTakeAudioEditor::setEditorFactory(Factory factory) { registered() = std::move(factory); }

const TimelineTakeAudioEditor::Factory& TimelineTakeAudioEditor::editorFactory() { return registered(); }

TimelineTakeAudioEditor::TimelineTakeAudioEditor(StudioModel& studio, std::shared_ptr<NativeTimelineModel> model,
                                                 std::string takeID, Factory factory, QWidget* parent)
    : TimelineEditorSheet(studio, std::move(model), parent), takeID_(std::move(takeID)), factory_(std::move(factory)) {
  setObjectName("timeline_take_audio_editor");
  rebuild();
}

TimelineTakeEditorPane TimelineTakeAudioEditor::makeEditor(const KeyframeTakeNavigation& navigation) {
  // Calling an empty std::function would throw, so a sheet without a factory gets a default-made
  // pane.
  if (!factory_) return {};
  return factory_(studio_, takeID_, navigation);
}

}  // namespace vb
