/*
 * Fills take cards from the studio model and keeps the live ones current. takeCard() gathers a
 * card's values with shown(), turns them into inputs and actions with wire(), puts the badge in
 * with placeBadge() and remembers the card weakly. Model signals lead through schedule() to one
 * queued refresh(), which works the values out again and hands a card new inputs only where they
 * differ from the remembered ones. That comparison decides alone, so a value a card displays has
 * to be part of the compared struct, or its change never reaches the card.
 */
#include "Vellumbright/MainWindow/TakeCardBuilder.hpp"

#include <unordered_map>

#include <QLayout>
#include <QTimer>

#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/SceneViews/TakeFrameModeMenu.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/RenderController.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeActions.hpp"
#include "Vellumbright/StudioView/TakeRenderBadge.hpp"

namespace vb {

// What every card of one pass reads of the model, gathered once.
struct TakeCardBuilder::Reads {
  explicit Reads(StudioModel& studio)
      : connected(studio.isConnected()),
        unavailable(studio.working() || !connected),
        keyframeJobs(studio.keyframes().keyframeJobs()) {}
  // Declared before `unavailable`, whose initialiser reads it: members are initialised in
  // declaration order, so swapping the two would read an unset value.
  bool connected;
  bool unavailable;
  // Keyed by take id; shown() only asks whether a take's id is present.
  std::map<std::string, std::string> keyframeJobs;
};

namespace {

// Searches with find(), so a missing key gives nullopt and adds nothing to the map. The value
// comes back as a copy and stays valid when the model's map changes later.
template <class Map>
std::optional<typename Map::mapped_type> entry(const Map& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

TakeCardBuilder::TakeCardBuilder(StudioModel& studio, MainWindowState& state, QObject* parent)
    : QObject(parent), studio_(studio), state_(state) {
  // All these signals share one slot that takes no details: whatever changed, the pass works out
  // every live card again and lets the comparison find the differences.
  connect(&studio_, &StudioModel::changed, this, &TakeCardBuilder::schedule);
  connect(&studio_, &StudioModel::takesChanged, this, &TakeCardBuilder::schedule);
  connect(&studio_, &StudioModel::sceneMapChanged, this, &TakeCardBuilder::schedule);
  connect(&studio_, &StudioModel::stageSetsChanged, this, &TakeCardBuilder::schedule);
  connect(&studio_, &StudioModel::renderStatesChanged, this, &TakeCardBuilder::schedule);
  connect(&studio_.keyframes(), &KeyframeController::keyframeJobsChanged, this, &TakeCardBuilder::schedule);
}

TakeCardBuilder::~TakeCardBuilder() = default;

TakeCard* TakeCardBuilder::takeCard(const Take& take, std::optional<std::filesystem::path> imageURL,
                                    QWidget* parent) {
  const Reads reads(studio_);
  Live live;
  live.shown = shown(take, std::move(imageURL), reads);
  TakeCardInputs inputs = wire(live.shown);
  // The menu goes to the card through its inputs. The QPointer kept here turns null when the menu
  // is deleted, so refresh() can test it before use.
  live.frameMenu = new TakeFrameModeMenu(studio_, live.shown.take);
  inputs.frameMenu = live.frameMenu.data();
  // Copied before the inputs are moved into the card, because the badge needs the same function
  // afterwards.
  const auto cancel = inputs.cancelRender;
  auto* card = new TakeCard(std::move(inputs), parent);
  card->setObjectName(QString::fromStdString("takeCard:" + take.id));
  placeBadge(*card, live.shown, cancel);
  live.card = card;
  // Dropped cards are forgotten at the next pass; the list never holds more than the grid shows.
  std::erase_if(cards_, [](const Live& each) { return each.card.isNull(); });
  cards_.push_back(std::move(live));
  return card;
}

TakeCardBuilder::Shown TakeCardBuilder::shown(const Take& take, std::optional<std::filesystem::path> imageURL,
                                              const Reads& reads) const {
  Shown made;
  made.take = take;
  made.imageURL = std::move(imageURL);
  const std::string& id = take.id;
  made.endImageURL = entry(studio_.takeEndKeyframes(), id);
  // The filtered list's end keyframe counts only when the first map has none for this take.
  if (!made.endImageURL) made.endImageURL = entry(studio_.filteredEndKeyframes(), id);
  const NativeSceneMap& map = studio_.sceneMap();
  made.firstLast = map.mode(id) == NativeFrameMode::firstLast;
  // A take without a scene leaves label and number at nullopt.
  if (const NativeScene* scene = map.scene(id)) {
    made.sceneLabel = scene->label();
    made.sceneNumber = scene->number;
  }
  made.unavailable = reads.unavailable;
  made.generating = reads.keyframeJobs.count(id) > 0;
  made.renderState = entry(studio_.renders().takeRenderStates(), id);
  // Needs the connection but not an idle studio: with a connected studio at work, `unavailable`
  // and `cancellable` are both true, so a render can still be cancelled.
  made.cancellable = reads.connected;
  made.stageScene = studio_.stageTakeIDs().count(id) > 0;
  made.staleStageScene = studio_.staleStageTakeIDs().count(id) > 0;
  made.selected = studio_.selectedTakeIDs().count(id) > 0;
  made.threeD = studio_.stageBasisIDs().count(id) > 0;
  return made;
}

// Copies the values across, then binds the actions to them. `cancellable` has no input of its own:
// it decides whether cancelRender is set at all.
TakeCardInputs TakeCardBuilder::wire(const Shown& shown) const {
  TakeCardInputs inputs;
  inputs.take = shown.take;
  inputs.imageURL = shown.imageURL;
  inputs.endImageURL = shown.endImageURL;
  inputs.firstLast = shown.firstLast;
  inputs.sceneLabel = shown.sceneLabel;
  inputs.sceneNumber = shown.sceneNumber;
  inputs.unavailable = shown.unavailable;
  inputs.generating = shown.generating;
  if (shown.renderState) inputs.renderState = *shown.renderState;
  inputs.stageScene = shown.stageScene;
  inputs.staleStageScene = shown.staleStageScene;
  inputs.selected = shown.selected;
  inputs.threeD = shown.threeD;

  // Every action acts on this copy of the take, made when these inputs were set. The model and
  // the window state outlive the builder; an action of a card that outlived it does nothing.
  QPointer<TakeCardBuilder> self(const_cast<TakeCardBuilder*>(this));
  StudioModel* studio = &studio_;
  MainWindowState* state = &state_;
  const Take take = shown.take;
  const std::string id = take.id;
  // Wraps an action so that it tests the weak pointer to the builder before it runs. The inner
  // lambda is generic, so one wrapper serves actions that take nothing, a path or a bool.
  auto guarded = [self](auto act) {
    return [self, act](auto&&... arguments) {
      if (self) act(arguments...);
    };
  };

  // Works by id alone and, unlike the preview or render action, makes no selectTake() call.
  inputs.select = guarded([studio, id] { studio->takeActions().toggleTakeSelection(id); });
  inputs.preview = guarded([studio, state, take](const std::filesystem::path& url) {
    studio->selectTake(take);
    state->setPreview(KeyframePreview{studio->session().environment().uuid(), url, take.title, take.id});
  });
  inputs.attach = guarded([studio, take] {
    studio->selectTake(take);
    studio->keyframes().replaceVideo(take.id);
  });
  inputs.revise = guarded([studio, state, take] {
    studio->selectTake(take);
    state->setRevisingTake(take);
  });
  inputs.keyframe = guarded([studio, state, take] {
    studio->selectTake(take);
    state->setKeyframeTake(take);
  });
  // Render review always starts from the storyboard view of the render, even for a 3-D take:
  // the review itself offers the stage basis.
  inputs.render = guarded([studio, take] {
    studio->selectTake(take);
    studio->renders().reviewRender({take.id}, false);
  });
  inputs.lock = guarded([studio, take] { studio->keyframes().toggleTakeLock(take); });
  inputs.stage = guarded([studio, take] {
    studio->selectTake(take);
    studio->stage().openInStage(take.id);
  });
  inputs.setBasis = guarded([studio, id](bool threeD) {
    if (threeD) {
      studio->stage().setStageBasis({id}, true);
    } else {
      studio->stage().switchToStoryboard({id});
    }
  });
  inputs.play3D = guarded([studio, take] {
    studio->selectTake(take);
    studio->stage().playStageVideo(take.id);
  });
  if (shown.cancellable) {
    // The state is read when the badge asks, not when the card was filled: a render that ended
    // meanwhile has nothing left to cancel.
    inputs.cancelRender = guarded([studio, id] {
      const auto state = entry(studio->renders().takeRenderStates(), id);
      if (state) studio->renders().cancelTakeRenders(*state);
    });
  }
  return inputs;
}

// A zero timer fires once control is back in the event loop; until then further signals return at
// the flag. The builder is the timer's context, so a builder destroyed first gets no call.
void TakeCardBuilder::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the pass, so that a change signalled during refresh() schedules another pass
    // and is not lost.
    scheduled_ = false;
    refresh();
  });
}

void TakeCardBuilder::refresh() {
  std::erase_if(cards_, [](const Live& each) { return each.card.isNull(); });
  if (cards_.empty()) return;

  // The newest copy of each shown take: the take window first, then the filtered list.
  struct Fresh {
    // Stays null when neither list holds the take; the loop below then works from the remembered
    // copy.
    const Take* take = nullptr;
    std::optional<std::filesystem::path> imageURL;
  };
  std::unordered_map<std::string, Fresh> fresh;
  fresh.reserve(cards_.size());
  // emplace() ignores an id that is already there, so two cards of one take share an entry.
  for (const auto& live : cards_) fresh.emplace(live.shown.take.id, Fresh{});
  auto collect = [&fresh](const std::vector<Take>& takes, const std::map<std::string, std::filesystem::path>& images) {
    for (const auto& take : takes) {
      const auto found = fresh.find(take.id);
      // The first hit wins, and the picture comes from the map that belongs to the same list, so a
      // take never gets its text from one list and its picture from the other.
      if (found == fresh.end() || found->second.take) continue;
      found->second.take = &take;
      found->second.imageURL = entry(images, take.id);
    }
  };
  collect(studio_.takes(), studio_.takeKeyframes());
  if (const auto& filtered = studio_.filteredTakes()) collect(*filtered, studio_.filteredKeyframes());

  // One snapshot serves the whole pass, so all cards agree on the connection and the running jobs.
  const Reads reads(studio_);

  // A card's inputs may run code that changes the list (a card dropped meanwhile): index, not iterate.
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    if (cards_[i].card.isNull()) continue;
    const Fresh& now = fresh.at(cards_[i].shown.take.id);
    // A take in neither list (a filter cleared, the window moved on) keeps what the grid gave.
    Shown next = now.take ? shown(*now.take, now.imageURL, reads)
                          : shown(cards_[i].shown.take, cards_[i].shown.imageURL, reads);
    // Functions cannot be compared, but what the actions are built from, the take and
    // `cancellable`, is among the values, so equal values mean equal actions.
    if (next == cards_[i].shown) continue;
    // Worked out before the next line overwrites the old take.
    const bool takeChanged = !(next.take == cards_[i].shown.take);
    cards_[i].shown = std::move(next);
    TakeCardInputs inputs = wire(cards_[i].shown);
    // The same menu is handed over again at each refill and gets a new take only when the take
    // itself changed, not for a mere change of selection.
    if (cards_[i].frameMenu) {
      if (takeChanged) cards_[i].frameMenu->setTake(cards_[i].shown.take);
      inputs.frameMenu = cards_[i].frameMenu.data();
    }
    const auto cancel = inputs.cancelRender;
    cards_[i].card->setInputs(std::move(inputs));
    // Tested again because setInputs() may have led to the card's deletion.
    if (cards_[i].card) placeBadge(*cards_[i].card, cards_[i].shown, cancel);
  }
}

void TakeCardBuilder::placeBadge(TakeCard& card, const Shown& shown, const std::function<void()>& cancel) const {
  QWidget* slot = card.renderSlot();
  // The slot itself remembers the badge: it is found again among the slot's direct children, so
  // the builder keeps no pointer to it.
  auto* badge = slot->findChild<TakeRenderBadge*>(QString(), Qt::FindDirectChildrenOnly);
  if (!shown.renderState) {
    // Deleting null does nothing, so a slot that has no badge takes this path too.
    delete badge;
    return;
  }
  if (badge) {
    // The cancel function is renewed with the state, as each wire() makes a new one; it is empty
    // when the card is not cancellable.
    badge->setState(*shown.renderState, cancel);
    return;
  }
  badge = new TakeRenderBadge(*shown.renderState, cancel, studio_.sharedTimers(), nullptr, slot);
  slot->layout()->addWidget(badge);
  slot->layout()->setAlignment(badge, Qt::AlignLeft);
  badge->show();
}

// Entries of deleted cards stay in the list until the next clean-up, so its size may be too high:
// three entries with one card gone count as 2.
std::size_t TakeCardBuilder::liveCards() const {
  std::size_t count = 0;
  for (const auto& live : cards_) count += live.card.isNull() ? 0 : 1;
  return count;
}

}  // namespace vb
