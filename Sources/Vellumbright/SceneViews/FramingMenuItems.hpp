#pragma once
// Menu items that set how takes and scenes are framed. They hold no state: each menu that shows
// them fills itself again whenever it opens, from the studio's scene map of that moment.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/Library/NativeSceneMap.hpp"

class QAction;
class QMenu;
class QString;

namespace vb {

class StudioModel;

// Run on the main thread once a framing change has been sent, whether it was written or not.
using FramingChanged = std::function<QCoro::Task<>()>;

// Follow the scene, or one mode for every take in the list. Ticks, and the mode in force after
// "Follow Scene", only for a single take.
struct TakeFrameModeItems {
  StudioModel& studio;
  std::vector<std::string> takeIDs;
  std::optional<NativeTakeFraming> framing;
  FramingChanged changed;

  void addTo(QMenu* menu) const;
};

// A scene's own mode (or the chapter's) and its chaining, under the scene's label.
struct SceneFramesMenuItems {
  StudioModel& studio;
  NativeScene scene;
  FramingChanged changed = {};

  void addTo(QMenu* menu) const;
};

// Sets the takes' own mode (none: they follow their scenes again), then runs `changed`; never
// fails towards the caller, since the studio shows a refusal in its error line.
QCoro::Task<> changeTakeFrameMode(StudioModel& studio, std::vector<std::string> takeIDs,
                                  std::optional<NativeFrameMode> mode, FramingChanged changed = {});

// "Opening Frame" or "First + Last Frames".
QString frameModeTitle(NativeFrameMode mode);

// A checkable item whose tick is worked out when its menu opens; `id` names it for tests and
// usage events.
QAction* addFramingItem(QMenu* menu, const QString& title, const char* id, bool ticked);

}  // namespace vb
