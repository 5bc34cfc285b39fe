#pragma once
// Presents the timeline window's sheets from its request fields, through one registry of
// factories (field -> factory). A field becoming set opens its sheet; a value with another id
// replaces it; a value cleared by code closes it. However a sheet closes by itself, its field is
// written back to none (the two flag-driven sheets: false); then, in every case, the page is
// reloaded once. A field without a factory opens nothing: the controls that would set it are
// disabled (`available`). Sheets are window-modal dialogs, opened, never run in a nested loop.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

class QDialog;

namespace vb {

class NativeTimelineView;

enum class TimelineSheet {
  editing,          // take editor
  reviewingVoices,  // voice-change review (flag)
  revision,         // script revision
  keyframe,         // timeline keyframe editor
  batchKeyframes,   // keyframe batch
  musicLevel,       // music level
  subjectSwap,      // subject swap
  storyboards,      // storyboard regeneration
  audioEdit,        // timeline take audio editor
  keyframeReview,   // keyframe batch review (the studio's flag)
  renderRequest,    // render review
  imagePreview,     // keyframe viewer
};

class TimelineSheets : public QObject {
  Q_OBJECT
 public:
  // Makes the sheet for the value the field holds now, as a child of the window; none shows
  // nothing for that value.
  using Factory = std::function<QDialog*(NativeTimelineView& view)>;

  explicit TimelineSheets(NativeTimelineView& view);
  ~TimelineSheets() override;

  // The sheet of `sheet` from now on (one factory per field); a value already set opens it.
  void bind(TimelineSheet sheet, Factory factory);
  // Whether a factory is registered for the field.
  bool available(TimelineSheet sheet) const;
  // Opens, replaces and closes the sheets to follow the values held now.
  void sync();
  // The sheet on screen for the field, if any.
  QDialog* sheet(TimelineSheet sheet) const;
  // The identity of the field's value: its id, "true" for a set flag, none while unset.
  std::optional<std::string> identity(TimelineSheet sheet) const;

 signals:
  // A sheet closed, by any means; the window reloads its page on it.
  void closed(TimelineSheet sheet);
  // The set of registered factories changed.
  void availabilityChanged();

 private:
  struct Shown {
    QPointer<QDialog> dialog;
    std::string identity;
    bool closingByCode = false;
    bool empty = false;  // the factory made nothing for this value
  };

  void open(TimelineSheet sheet);
  void closeByCode(TimelineSheet sheet);
  void finished(TimelineSheet sheet, QDialog* dialog);
  void writeBack(TimelineSheet sheet);

  NativeTimelineView& view_;
  std::map<TimelineSheet, Factory> factories_;
  std::map<TimelineSheet, Shown> shown_;
  bool syncing_ = false;
  bool again_ = false;
};

}  // namespace vb
