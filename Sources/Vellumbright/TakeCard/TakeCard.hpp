#pragma once
// One take of the selected chapter as a card: number, title, length and lock; its render state;
// its stage scene and render basis; warnings about its audio and keyframe; its opening keyframe
// (and closing one when framed with both); its script text; its scene and framing; and six
// per-take actions that say in their tooltips why they are blocked.
// The card owns no data: the builder hands it inputs and callbacks and, on every change of the
// model, new inputs through setInputs(). The card updates in place; it never changes a flag
// itself. Main thread only.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

class QAbstractButton;
class QAction;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QToolButton;

namespace vb {

class SceneChip;
class TakeThumbnail;
class TakeThumbnailDecoder;

struct TakeCardInputs {
  Take take;
  // The take's opening and closing keyframe files, when it has them.
  std::optional<std::filesystem::path> imageURL;
  std::optional<std::filesystem::path> endImageURL;
  // Framed with an opening and a closing keyframe.
  bool firstLast = false;
  std::optional<std::string> sceneLabel;
  std::optional<std::int64_t> sceneNumber;
  // A ready-made menu that sets the take's frame mode, shown unchanged; the card takes it over.
  QPointer<QWidget> frameMenu;
  // The per-take actions cannot run now (no engine, or a long operation runs).
  bool unavailable = false;
  // A keyframe of this take is being generated.
  bool generating = false;
  // The take's place in the render queue, handed to the render badge in the card's render slot;
  // absent while the take is neither queued nor rendering.
  std::optional<std::any> renderState;
  std::function<void()> cancelRender;
  bool stageScene = false;       // a current 3-D stage scene
  bool staleStageScene = false;  // a stage scene that is out of date
  bool selected = false;         // in the render selection
  bool threeD = false;           // renders from its stage scene rather than its storyboard

  std::function<void()> select;
  std::function<void(const std::filesystem::path&)> preview;
  std::function<void()> attach;
  std::function<void()> revise;
  std::function<void()> keyframe;
  std::function<void()> render;
  std::function<void()> lock;
  std::function<void()> stage;
  std::function<void(bool threeD)> setBasis;
  std::function<void()> play3D;
};

class TakeCard : public QWidget {
  Q_OBJECT
 public:
  // One per-take action as the action column shows it.
  struct Action {
    std::string title;
    std::string systemImage;
    std::string description;
    bool disabled = false;
    std::string blockedReason;  // empty when nothing blocks it
    std::string control;
    std::string event;
    std::function<void()> TakeCardInputs::*perform = nullptr;

    // The title, a line break and the description, then a line break and the reason when blocked.
    std::string tooltip() const;
  };
  // The six actions, top to bottom, for these inputs.
  static std::vector<Action> actions(const TakeCardInputs& inputs);

  explicit TakeCard(TakeCardInputs inputs, QWidget* parent = nullptr, TakeThumbnailDecoder* decoder = nullptr);
  ~TakeCard() override;

  // New inputs: only what changed is touched, so a picture whose file stays is not decoded again.
  void setInputs(TakeCardInputs inputs);
  const TakeCardInputs& inputs() const { return inputs_; }

  // Where the render badge goes; shown only while the inputs carry a render state.
  QWidget* renderSlot() const { return renderSlot_; }
  // Where the scene chip goes; shown only while the take has a scene label.
  QWidget* sceneChipSlot() const { return sceneChipSlot_; }
  TakeThumbnail* thumbnail() const { return thumbnail_; }
  TakeThumbnail* closingThumbnail() const { return closingThumbnail_; }

 private:
  void build(TakeThumbnailDecoder* decoder);
  void refresh(const TakeCardInputs* previous);
  void selectionClicked(bool checked);
  void keyframeClicked();
  void chooseBasis(bool threeD);
  void playStage();
  void actionClicked(std::size_t index);

  TakeCardInputs inputs_;
  QCheckBox* select_ = nullptr;
  QLabel* number_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* lockMark_ = nullptr;
  QLabel* length_ = nullptr;
  QWidget* renderSlot_ = nullptr;
  QWidget* stageRow_ = nullptr;
  QToolButton* basisMenu_ = nullptr;
  QAction* basis3D_ = nullptr;
  QAction* basisStoryboard_ = nullptr;
  QToolButton* play3D_ = nullptr;
  QWidget* staleBadge_ = nullptr;
  std::vector<QWidget*> badges_;
  QAbstractButton* keyframeButton_ = nullptr;
  TakeThumbnail* thumbnail_ = nullptr;
  QWidget* inset_ = nullptr;
  TakeThumbnail* closingThumbnail_ = nullptr;
  QWidget* generatingTag_ = nullptr;
  std::vector<QToolButton*> actionButtons_;
  QLabel* script_ = nullptr;
  QWidget* sceneChipSlot_ = nullptr;
  SceneChip* sceneChip_ = nullptr;
  QHBoxLayout* footer_ = nullptr;
  QWidget* frameMenu_ = nullptr;
  QLabel* roleMode_ = nullptr;
};

}  // namespace vb
