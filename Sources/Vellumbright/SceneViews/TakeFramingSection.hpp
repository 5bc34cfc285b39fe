#pragma once
// The framing block of a take's details: its scene (with the scene's framing menu), whether it
// follows its scene's keyframe mode or has its own, and whether it opens on the previous take's
// closing frame. Without a scene it offers scene detection instead. Everything shown comes from
// the studio's scene map, so the block keeps no state of its own.
#include <QWidget>

#include "Vellumbright/SceneViews/FramingMenuItems.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/Library/NativeSceneMap.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace vb {

class StudioModel;

class TakeFramingSection : public QWidget {
  Q_OBJECT
 public:
  // `changed` runs after each change of the take's own mode or of its scene's framing (the
  // timeline reloads its copies of the takes there).
  TakeFramingSection(StudioModel& studio, Take take, FramingChanged changed = {}, QWidget* parent = nullptr);

  void setTake(Take take);

 private:
  struct SceneRowState {
    std::optional<NativeScene> scene;
    bool connected = false;
    bool detecting = false;
    bool operator==(const SceneRowState&) const = default;
  };

  void rebuild();
  void buildSceneRow(const NativeScene* scene, bool connected);
  void fillSceneMenu();
  void choose(int index);

  StudioModel& studio_;
  Take take_;
  FramingChanged changed_;
  QVBoxLayout* layout_;
  QWidget* sceneRow_ = nullptr;
  SceneRowState sceneRowState_;
  QMenu* sceneMenu_ = nullptr;
  QComboBox* picker_;
  QLabel* chainedNotice_;
};

}  // namespace vb
