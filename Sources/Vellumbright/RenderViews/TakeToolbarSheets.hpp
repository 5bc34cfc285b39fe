#pragma once
// The sheets the take toolbar opens, by the state that presents each. A sheet's view registers
// its factory here once it exists; until then the toolbar keeps the control that opens it
// disabled. The toolbar opens what a factory makes window-modal, with open(), and lowers the
// state again however the sheet closes.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "VellumbrightCore/TakeTools/NativeTakeTools.hpp"

class QDialog;
class QWidget;

namespace vb {

class StudioModel;

enum class TakeToolbarSheet {
  takeTool,          // a take tool chosen in the Tools menu
  trash,             // the Trash button
  keyframeBatch,     // "Batch Keyframe Changes…"
  storyboards,       // "Regenerate Storyboards…"
  speakerMute,       // "Mute or Unmute a Character…"
  musicLevel,        // "Lower the Music…"
  takeAudio,         // "Edit Take Audio…"
  keyframeReview,    // the studio's keyframe batch review request
  castFilter,        // the cast filter chip and "Filter by Cast…"
  subjectSwap,       // "Change Character or Object…"
  // The script revision sheet, which the main window presents while the studio's
  // `revisionRequest` is set. Registered here too so the Revise menu knows it exists; the
  // toolbar never opens it itself.
  scriptRevision,
};

// What a sheet is made from when it opens.
struct TakeSheetInput {
  StudioModel& studio;
  // The selected takes, in the selection's own order.
  std::vector<std::string> takeIDs;
  // The chosen tool, for the take tool sheet.
  std::optional<NativeTakeTool> tool;
};

// Makes the sheet, parented to `parent`; null opens nothing.
using TakeSheetFactory = std::function<QDialog*(const TakeSheetInput& input, QWidget* parent)>;

class TakeSheetRegistry : public QObject {
  Q_OBJECT
 public:
  // The app's registry, which every take toolbar uses unless given another. It starts with the
  // sheets the app has: the trash, the take tool sheet and the cast filter sheet.
  static TakeSheetRegistry& shared();

  void add(TakeToolbarSheet sheet, TakeSheetFactory factory);
  void remove(TakeToolbarSheet sheet);
  bool has(TakeToolbarSheet sheet) const { return factories_.count(sheet) > 0; }
  // Null when the sheet is not registered.
  QDialog* make(TakeToolbarSheet sheet, const TakeSheetInput& input, QWidget* parent) const;

 signals:
  void changed();

 private:
  std::map<TakeToolbarSheet, TakeSheetFactory> factories_;
};

}  // namespace vb
