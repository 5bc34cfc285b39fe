#pragma once
// What the timeline's two take editor sheets share: a sheet of the timeline window that shows one
// take editor, tells it the take's place in the chapter ("Take 12 of 60") and gives it previous
// and next moves through the timeline's takes. A move makes the neighbour the timeline's current
// take, loading the neighbouring page at a page edge, and then builds a new editor for it, so no
// editing state crosses from one take to the next. Moves run one at a time; while one runs the
// editor is told there is neither a previous nor a next take, and a second press does nothing.
//
// The editor comes from a factory, which hands back the editor's widget (the sheet owns it) and
// how to tell it a new navigation. An editor that is a dialog closes the sheet when it finishes;
// any other closes it through its window. Closing the sheet itself goes through a dialog editor's
// own reject, so whatever that editor asks before closing is asked here too. The editor's own take
// buttons carry the Ctrl+[ and Ctrl+] keys; the sheet adds none, so the keys are never claimed
// twice. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QPointer>
#include <QCoro/QCoroTask>

#include "Vellumbright/KeyframeEditor/KeyframeTakeNavigation.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QVBoxLayout;

namespace vb {

class NativeTimelineModel;
class StudioModel;

// One editor as a sheet shows it.
struct TimelineTakeEditorPane {
  QWidget* widget = nullptr;
  // Called whenever what the navigation shows changes (the position, or a move starting or ending).
  std::function<void(const KeyframeTakeNavigation& navigation)> setNavigation;
};

class TimelineEditorSheet : public QDialog {
  Q_OBJECT
 public:
  ~TimelineEditorSheet() override;

  // The take the sheet is on.
  virtual std::string takeID() const = 0;
  // The navigation as the editor has it now.
  KeyframeTakeNavigation navigation() const;
  bool moving() const { return moving_; }
  // The editor on screen; a new one after every move.
  QWidget* editor() const { return editor_; }
  // One take back (-1) or on (+1); ignored while a move runs.
  void move(int step);
  // Escape or the window's close button: a dialog editor decides, as its own Close would (it may ask
  // first about unsaved work); any other editor closes with the sheet.
  void reject() override;

 signals:
  // A move ended, on a new take or not.
  void moved();

 protected:
  TimelineEditorSheet(StudioModel& studio, std::shared_ptr<NativeTimelineModel> model, QWidget* parent);

  // The editor for the take the sheet is on now.
  virtual TimelineTakeEditorPane makeEditor(const KeyframeTakeNavigation& navigation) = 0;
  // Puts the sheet on `take`.
  virtual void land(const Take& take) = 0;
  // Replaces the editor with a new one for the sheet's take; the subclass calls it once it is made.
  void rebuild();

  StudioModel& studio_;
  const std::shared_ptr<NativeTimelineModel> model_;

 private:
  QCoro::Task<> moveTo(int step);
  void refresh();

  // What the navigation's actions reach: nothing once the sheet has gone.
  const QPointer<TimelineEditorSheet> self_;
  QVBoxLayout* layout_ = nullptr;
  QPointer<QWidget> editor_;
  std::function<void(const KeyframeTakeNavigation&)> setNavigation_;
  KeyframeTakeNavigation shown_;
  bool moving_ = false;
};

}  // namespace vb
