#pragma once
// The main window's take cards: the one builder every take grid calls for the cards it shows.
// A card is filled from the studio model (keyframes, framing, scene, render state, stage scene,
// selection) and wired to its take's actions, which reach the model or open the window's sheets
// through its view state. The builder keeps the cards it made, weakly: on every model change
// each live card gets fresh inputs in place, so its pictures stay loaded; the grids only place
// cards and drop them. Main thread only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "Vellumbright/TakeCard/TakeCard.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderReports.hpp"

namespace vb {

class MainWindowState;
class StudioModel;
class TakeFrameModeMenu;

class TakeCardBuilder : public QObject {
  Q_OBJECT
 public:
  // `studio` and `state` outlive the builder.
  TakeCardBuilder(StudioModel& studio, MainWindowState& state, QObject* parent = nullptr);
  ~TakeCardBuilder() override;

  // A new card for `take`, whose opening keyframe lies at `imageURL` as the grid found it. Its
  // objectName is "takeCard:" and the take's id: every card repeats the same control ids.
  TakeCard* takeCard(const Take& take, std::optional<std::filesystem::path> imageURL, QWidget* parent = nullptr);

  // Hands every live card its inputs for the model as it is now. Model changes schedule this
  // for the next turn of the event loop, so a burst of changes costs one pass.
  void refresh();
  // Cards still alive that the builder keeps up to date.
  std::size_t liveCards() const;

 private:
  // What a card shows, apart from its actions: equal values need no new inputs.
  struct Shown {
    Take take;
    std::optional<std::filesystem::path> imageURL;
    std::optional<std::filesystem::path> endImageURL;
    bool firstLast = false;
    std::optional<std::string> sceneLabel;
    std::optional<std::int64_t> sceneNumber;
    bool unavailable = false;
    bool generating = false;
    std::optional<NativeTakeRenderState> renderState;
    bool cancellable = false;
    bool stageScene = false;
    bool staleStageScene = false;
    bool selected = false;
    bool threeD = false;
    bool operator==(const Shown&) const = default;
  };
  struct Live {
    QPointer<TakeCard> card;
    QPointer<TakeFrameModeMenu> frameMenu;
    Shown shown;
  };
  struct Reads;

  Shown shown(const Take& take, std::optional<std::filesystem::path> imageURL, const Reads& reads) const;
  TakeCardInputs wire(const Shown& shown) const;
  void schedule();
  // Shows the render badge in the card's render slot while the take has a render state.
  void placeBadge(TakeCard& card, const Shown& shown, const std::function<void()>& cancel) const;

  StudioModel& studio_;
  MainWindowState& state_;
  std::vector<Live> cards_;
  bool scheduled_ = false;
};

}  // namespace vb
