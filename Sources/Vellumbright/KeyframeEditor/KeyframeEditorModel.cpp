/*
 * Keeps the editing state of one take's keyframes and runs the engine calls that change it. Loaded
 * data enters through reload, which merges it with the user's current choices and then emits
 * changed and reloaded; the derived getters compute from that state, the stage reference and the
 * studio when they are called. Lock, copy and delete run as coroutines that call the engine, let
 * the studio refresh its keyframes and then reload this model. Since the model can be destroyed
 * during a co_await, a QPointer to it is tested before members are touched again.
 */
#include "Vellumbright/KeyframeEditor/KeyframeEditorModel.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <QPointer>

#include "Platform/UserDefaults.hpp"
#include "Vellumbright/KeyframeEditor/KeyframeStyleExclusions.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/KeyframeController.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Keyframes/NativeImageModel.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeEditor.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"

namespace vb {
namespace {

platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }

// An absent or unreadable value gives the fallback, so callers needn't tell the two apart.
std::string storedText(const char* key, const char* fallback) {
  return defaults().stringIfReadable(key).value_or(fallback);
}

bool storedFlag(const char* key, bool fallback) { return defaults().booleanIfReadable(key).value_or(fallback); }

bool locked(const Take& take) { return take.renderLocked.value_or(false); }

// This and the next three wrappers give the engine operations one fixed signature, engine first,
// so that their addresses can be handed to awaitEngine with the arguments following.
NativeKeyframeEditorState readEditor(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  return keyframeEditor(engine, chapterID, takeID);
}

void lockKeyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID, bool locked) {
  setKeyframeLocked(engine, chapterID, takeID, locked);
}

std::string deleteVersionCall(NativeEngine& engine, const std::string& chapterID, const std::string& keyframeID) {
  return deleteKeyframeVersion(engine, chapterID, keyframeID);
}

std::string copyCall(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                     const std::string& sourceID, const std::optional<std::string>& expected, NativeKeyframeSlot slot) {
  return copyKeyframe(engine, chapterID, takeID, sourceID, expected, slot);
}

// Appends each name of `from` that `into` lacks, in `from`'s order.
void appendMissing(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const auto& name : from) {
    if (std::find(into.begin(), into.end(), name) == into.end()) into.push_back(name);
  }
}

}  // namespace

KeyframeEditorModel::KeyframeEditorModel(StudioModel& studio, Take take,
                                         std::optional<KeyframeTakeNavigation> navigation, QObject* parent)
    : QObject(parent), studio_(studio), take_(std::move(take)), navigation_(std::move(navigation)) {
  // Set before refreshedAt_, which is read from it on the next line.
  clock = [] { return QDateTime::currentDateTimeUtc(); };
  refreshedAt_ = clock();
  castRevision_ = studio_.castRevision();
  // Recorded before the signals are connected, so a job already running when the window opens is
  // noticed when it ends, and a take without one doesn't trigger a reload on the first signal.
  hadJob_ = job().has_value();
  connect(&studio_, &StudioModel::changed, this, &KeyframeEditorModel::studioChanged);
  connect(&studio_.keyframes(), &KeyframeController::keyframeJobsChanged, this, &KeyframeEditorModel::jobsChanged);
  connect(&studio_.keyframes(), &KeyframeController::changed, this, &KeyframeEditorModel::jobsChanged);
}

KeyframeEditorModel::~KeyframeEditorModel() = default;

// Emits without comparing, unlike the setters that go through assign.
void KeyframeEditorModel::setNavigation(std::optional<KeyframeTakeNavigation> navigation) {
  navigation_ = std::move(navigation);
  emit changed();
}

// ---- Lasting choices

std::string KeyframeEditorModel::model() const { return storedText(modelKey, NativeImageModel::grok); }
std::string KeyframeEditorModel::quality() const { return storedText(qualityKey, "high"); }
std::string KeyframeEditorModel::fallbackModel() const { return storedText(fallbackModelKey, ""); }
std::string KeyframeEditorModel::fallbackQuality() const { return storedText(fallbackQualityKey, "high"); }
std::string KeyframeEditorModel::textModel() const {
  return storedText(NativeScriptModel::pg13Key, NativeScriptModel::defaultPG13);
}
bool KeyframeEditorModel::pg13() const { return storedFlag(pg13Key, false); }
std::string KeyframeEditorModel::excludedStyles() const { return storedText(KeyframeStyleExclusions::key, ""); }
bool KeyframeEditorModel::preferStage() const { return storedFlag(useStageKey, true); }

// The lasting setters write straight to the defaults and keep no copy in the model; changed is
// emitted even when the value is the same.
void KeyframeEditorModel::setModel(const std::string& value) {
  defaults().set(modelKey, value);
  emit changed();
}
void KeyframeEditorModel::setQuality(const std::string& value) {
  defaults().set(qualityKey, value);
  emit changed();
}
void KeyframeEditorModel::setFallbackModel(const std::string& value) {
  defaults().set(fallbackModelKey, value);
  emit changed();
}
void KeyframeEditorModel::setFallbackQuality(const std::string& value) {
  defaults().set(fallbackQualityKey, value);
  emit changed();
}
void KeyframeEditorModel::setTextModel(const std::string& value) {
  defaults().set(NativeScriptModel::pg13Key, value);
  emit changed();
}
void KeyframeEditorModel::setPG13(bool value) {
  defaults().set(pg13Key, value);
  emit changed();
}
void KeyframeEditorModel::setExcludedStyles(const std::string& value) {
  defaults().set(KeyframeStyleExclusions::key, value);
  emit changed();
}
void KeyframeEditorModel::setPreferStage(bool value) {
  defaults().set(useStageKey, value);
  emit changed();
}

// ---- Window state

void KeyframeEditorModel::setFocusedID(std::optional<std::string> id) { assign(focusedID_, std::move(id)); }
void KeyframeEditorModel::setSubjects(NativeKeyframeSubjects subjects) { assign(subjects_, std::move(subjects)); }
void KeyframeEditorModel::setShownSubjects(NativeKeyframeSubjects subjects) {
  assign(shownSubjects_, std::move(subjects));
}
void KeyframeEditorModel::setNotes(std::string notes) { assign(notes_, std::move(notes)); }
void KeyframeEditorModel::setDirectionLed(bool led) { assign(directionLed_, led); }
void KeyframeEditorModel::setSupporting(std::optional<NativeSupportingImage> supporting) {
  assign(supporting_, std::move(supporting));
}
void KeyframeEditorModel::setEditPrompt(bool edit) { assign(editPrompt_, edit); }
void KeyframeEditorModel::setPrompt(std::string prompt) { assign(prompt_, std::move(prompt)); }
void KeyframeEditorModel::setActionError(std::optional<std::string> error) { assign(actionError_, std::move(error)); }
void KeyframeEditorModel::setActionMessage(std::optional<std::string> message) {
  assign(actionMessage_, std::move(message));
}
void KeyframeEditorModel::setDeleting(std::optional<NativeKeyframeVersion> version) {
  assign(deleting_, std::move(version));
}
void KeyframeEditorModel::setEditingImage(std::optional<NativeKeyframeVersion> version) {
  assign(editingImage_, std::move(version));
}
void KeyframeEditorModel::setChoosingSubjects(bool choosing) { assign(choosingSubjects_, choosing); }
void KeyframeEditorModel::setStageReference(std::optional<NativeStageReference> reference) {
  assign(stageReference_, std::move(reference));
}
void KeyframeEditorModel::setChoosingSupport(bool choosing) { assign(choosingSupport_, choosing); }
void KeyframeEditorModel::setCopyingFrame(bool copying) { assign(copyingFrame_, copying); }
void KeyframeEditorModel::setDropTargeted(bool targeted) { assign(dropTargeted_, targeted); }

void KeyframeEditorModel::setSlot(NativeKeyframeSlot slot) {
  if (slot_ == slot) return;
  // Taken before the slot changes and before changed is emitted, because a listener could replace
  // the supporting image. An image the user picked elsewhere gives false here and is left alone
  // when the slot switches.
  const bool followStage = usingStage();
  slot_ = slot;
  emit changed();
  if (followStage) useStageScene();
}

// ---- Derived

bool KeyframeEditorModel::closing() const {
  return slot_ == NativeKeyframeSlot::end && state_ && state_->frameMode == NativeFrameMode::firstLast;
}

std::optional<std::string> KeyframeEditorModel::slotSelectedID() const {
  if (!state_) return std::nullopt;
  return closing() ? state_->endSelectedID : state_->selectedID;
}

// The pointer refers into state_->versions, so it is valid only until the next reload replaces the
// state. With no focused id, or one the loaded versions don't contain, the last version stands in;
// an empty list gives null.
const NativeKeyframeVersion* KeyframeEditorModel::focused() const {
  if (!state_ || state_->versions.empty()) return nullptr;
  if (focusedID_) {
    for (const auto& version : state_->versions) {
      if (version.id == *focusedID_) return &version;
    }
  }
  return &state_->versions.back();
}

// Prefers the engine's own root and falls back to the studio's media directory when the session
// has no engine.
std::filesystem::path KeyframeEditorModel::libraryRoot() const {
  if (auto engine = studio_.session().engine()) return engine->root();
  return studio_.mediaDirectory();
}

// For a closing keyframe the result may be empty even with a stage reference, when endStillURL
// yields nothing; useStageScene covers that case with the opening still.
std::optional<std::filesystem::path> KeyframeEditorModel::stageStill() const {
  if (!stageReference_) return std::nullopt;
  if (closing()) return stageReference_->endStillURL(libraryRoot());
  return std::filesystem::path(stageReference_->still);
}

std::optional<StageLegend> KeyframeEditorModel::stageLegend() const {
  if (!stageReference_) return std::nullopt;
  // A missing end legend falls back to the opening one.
  if (closing()) return stageReference_->endLegend ? stageReference_->endLegend : stageReference_->legend;
  return stageReference_->legend;
}

// Decided by comparing file locations, not by a flag, so choosing a stage still by hand counts
// too. Either still matches whatever the slot is: with slot start and the end still as supporting
// image the answer is true, which lets setSlot recognise the old still while moving to the new
// one.
bool KeyframeEditorModel::usingStage() const {
  if (!stageReference_ || !supporting_) return false;
  const auto* file = supporting_->asFile();
  if (!file) return false;
  if (file->location == std::filesystem::path(stageReference_->still)) return true;
  const auto end = stageReference_->endStillURL(libraryRoot());
  return end && file->location == *end;
}

// With no state loaded this can still be true, so copy checks state_ separately. The keyframe lock
// and the take's render lock each block replacement.
bool KeyframeEditorModel::canReplace() const {
  if (state_ && state_->keyframeLocked) return false;
  if (locked(effectiveTake())) return false;
  return studio_.isConnected();
}

std::optional<std::string> KeyframeEditorModel::job() const {
  const auto jobs = studio_.keyframes().keyframeJobs();
  // Jobs are looked up by the id of the take the window was opened for, so this works before the
  // first load.
  const auto found = jobs.find(take_.id);
  if (found == jobs.end()) return std::nullopt;
  return found->second;
}

bool KeyframeEditorModel::canGenerate() const {
  if (!state_) return false;
  if (job()) return false;
  if (locked(effectiveTake())) return false;
  if (!studio_.isConnected()) return false;
  if (editPrompt_) {
    const auto first = prompt_.find_first_not_of(" \t\r\n\v\f");
    // A hand-edited prompt of only whitespace, such as a space and a newline, blocks generation.
    // The prompt is ignored here while editing is off.
    if (first == std::string::npos) return false;
  }
  return true;
}

std::string KeyframeEditorModel::generateHelp() const {
  if (locked(effectiveTake())) return "Unlock the take to generate a keyframe.";
  if (job()) return "A keyframe is already generating for this take.";
  return std::string("Generate one ") + (closing() ? "closing" : "opening") +
         " keyframe (Ctrl+Return). It is added as a new version.";
}

std::string KeyframeEditorModel::countText() const {
  const std::size_t count = state_ ? state_->versions.size() : 0;
  if (count == 1) return "1 version";
  return std::to_string(count) + " versions";
}

std::string KeyframeEditorModel::title() const {
  return "Take " + std::to_string(effectiveTake().number) + " \u00B7 " + (closing() ? "Closing" : "Opening") +
         " Keyframe";
}

std::string KeyframeEditorModel::subtitle() const {
  return effectiveTake().title + " \u00B7 " + countText() +
         " \u00B7 Generated frames use the scene prompt, character sheets for identity and chapter images for style.";
}

bool KeyframeEditorModel::lockEnabled() const {
  // Needs a selected opening version, whichever slot is being edited; the end selection isn't
  // considered.
  return state_ && state_->selectedID && !locked(effectiveTake()) && studio_.isConnected();
}

// Holds closing() and not the raw slot, so switching slots on a take that isn't firstLast leaves
// the key equal. refreshedAt_ is included so that a refresh changes the key even when the choices
// stay the same.
KeyframeEditorModel::PreviewKey KeyframeEditorModel::previewKey() const {
  return PreviewKey{subjects_,   model(),      pg13(),          notes_,    directionLed_,
                    supporting_, refreshedAt_, state_.has_value(), closing(), excludedStyles()};
}

// The order is the priority. A running job hides an old error, and an error hides the take's last
// result; the message of a delete shows only when none of those three exists. With nothing to
// report, the billing notice remains.
KeyframeEditorModel::Status KeyframeEditorModel::status() const {
  if (auto running = job()) return {Status::Kind::job, *running, false};
  if (actionError_) return {Status::Kind::error, *actionError_, true};
  const auto& results = studio_.keyframes().keyframeResults();
  if (const auto found = results.find(take_.id); found != results.end()) {
    return {Status::Kind::result, found->second.message, found->second.failed};
  }
  if (actionMessage_) return {Status::Kind::message, *actionMessage_, false};
  return {Status::Kind::notice,
          "Generates one still image with the selected provider\u2019s API key. Image generation is billed by that "
          "provider.",
          false};
}

NativeKeyframeRequest KeyframeEditorModel::request(bool customPrompt) const {
  const std::string chosen = model();
  const std::string fallback = fallbackModel();
  std::optional<std::string> custom;
  // Only a generation with prompt editing on carries the user's text; a preview passes false and
  // so leaves the custom prompt unset.
  if (customPrompt && editPrompt_) custom = prompt_;
  std::optional<StageLegend> legend;
  // While the stage still is in use the legend is always set, if need be to an empty one, so its
  // presence alone marks a stage image.
  if (usingStage()) legend = stageLegend().value_or(StageLegend{});
  // A fallback equal to the chosen model is sent as an empty string, so the same model isn't named
  // twice.
  NativeKeyframeRequest made(take_.id, chosen, quality(), fallback == chosen ? std::string() : fallback,
                             fallbackQuality(), pg13(), textModel(), notes_, subjects_, custom, supporting_, legend);
  made.slot = closing() ? NativeKeyframeSlot::end : NativeKeyframeSlot::start;
  made.excludedStyleIDs = KeyframeStyleExclusions::decode(excludedStyles());
  made.directionLed = directionLed_;
  return made;
}

// The kind prefix keeps a character and an object of the same name apart: with only
// "object:Lantern" in the keys, a character called Lantern is dropped and the object stays. reload
// builds the keys in the same form from the catalog.
NativeKeyframeSubjects KeyframeEditorModel::existing(const NativeKeyframeSubjects& subjects,
                                                     const std::set<std::string>& keys) {
  NativeKeyframeSubjects kept;
  for (const auto& name : subjects.characters) {
    if (keys.count("character:" + name)) kept.characters.push_back(name);
  }
  for (const auto& name : subjects.objects) {
    if (keys.count("object:" + name)) kept.objects.push_back(name);
  }
  return kept;
}

// ---- Reactions

void KeyframeEditorModel::studioChanged() {
  const std::int64_t revision = studio_.castRevision();
  if (revision != castRevision_) {
    // Stored before the reload starts, so further studio signals at the same revision don't start
    // another one.
    castRevision_ = revision;
    castChanged();
  }
  jobsChanged();
}

void KeyframeEditorModel::jobsChanged() {
  const bool hasJob = job().has_value();
  // Only the step from a job to no job counts as an end, which is when the loaded versions may be
  // out of date. hadJob_ is updated before changed is emitted, so a nested call can't see the same
  // end twice.
  const bool ended = hadJob_ && !hasJob;
  hadJob_ = hasJob;
  // The status line and Generate follow the job and its result either way.
  emit changed();
  if (ended) reload(false);
}

QCoro::Task<> KeyframeEditorModel::castChanged() {
  QPointer<KeyframeEditorModel> self(this);
  co_await reload(false);
  if (!self) co_return;
  // The new time alters previewKey, so a preview that compares keys sees the cast change although
  // no choice was touched.
  assign(refreshedAt_, clock());
}

// ---- Actions

QCoro::Task<> KeyframeEditorModel::appear() {
  QPointer<KeyframeEditorModel> self(this);
  // A failed load returns normally with loadError_ set, so the stage reference is still fetched
  // after it.
  co_await reload(true);
  if (!self) co_return;
  auto references = co_await studio_.stage().stageReferences();
  if (!self) co_return;
  const auto found = references.find(take_.id);
  setStageReference(found == references.end() ? std::nullopt : std::optional<NativeStageReference>(found->second));
  // Checked after both waits: a supporting image the user set meanwhile is kept, and the stage
  // still is used only when the lasting preference allows it.
  if (stageReference_ && !supporting_ && preferStage()) useStageScene();
}

// Any failure leaves the previous state_ in place beside loadError_, so the window keeps showing
// the last good data. Both failure paths and success count the reload and emit reloaded; a dropped
// reply does neither.
QCoro::Task<> KeyframeEditorModel::reload(bool resetSubjects) {
  QPointer<KeyframeEditorModel> self(this);
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio_.connectedEngine();
  } catch (const NativeFailure& failure) {
    loadError_ = failure.message;
    ++reloads_;
    emit changed();
    emit reloaded();
    co_return;
  }
  const std::string takeID = take_.id;
  // Answered to this model, unlike the calls that change data, since a read has no use once the
  // window is gone.
  auto reply = co_await awaitEngine(this, studio_.pools().shortCalls, engine, &readEditor, chapterID, takeID);
  if (!self || reply.dropped) co_return;
  ++reloads_;
  if (reply.failed()) {
    loadError_ = reply.failure->message;
    emit changed();
    emit reloaded();
    co_return;
  }
  NativeKeyframeEditorState loaded = std::move(*reply.value);

  // The first successful load takes the linked subjects even without a reset, as there are no
  // earlier choices to keep.
  if (resetSubjects || !state_) {
    subjects_ = loaded.linked;
    shownSubjects_ = loaded.linked;
  } else {
    std::set<std::string> keys;
    for (const auto& option : loaded.catalog) keys.insert(option.kind + ":" + option.name);
    // Subjects equal to the old links count as untouched and follow the new links. With old links
    // [Ann] and new links [Ann, Bo], a selection of [Ann] becomes [Ann, Bo], while an emptied
    // selection stays empty. A changed selection only loses names that left the catalog.
    subjects_ = subjects_ == state_->linked ? loaded.linked : existing(subjects_, keys);
    NativeKeyframeSubjects shown = existing(shownSubjects_, keys);
    // Newly linked names join the shown list even when they aren't selected, so the user can still
    // pick them.
    appendMissing(shown.characters, loaded.linked.characters);
    appendMissing(shown.objects, loaded.linked.objects);
    shownSubjects_ = std::move(shown);
  }

  // A focused version that has since been deleted is forgotten; the next step then takes the
  // opening selection, or the last version when nothing is selected.
  if (focusedID_ && std::none_of(loaded.versions.begin(), loaded.versions.end(),
                                 [&](const NativeKeyframeVersion& version) { return version.id == *focusedID_; })) {
    focusedID_.reset();
  }
  if (!focusedID_) {
    if (loaded.selectedID) {
      focusedID_ = loaded.selectedID;
    } else if (!loaded.versions.empty()) {
      focusedID_ = loaded.versions.back().id;
    }
  }
  // Replaced only now because the merge above compares with the old state's links. The fields are
  // written directly and not through assign, so listeners get one changed signal once everything
  // agrees.
  state_ = std::move(loaded);
  loadError_.reset();
  emit changed();
  emit reloaded();
}

QCoro::Task<> KeyframeEditorModel::refresh() {
  QPointer<KeyframeEditorModel> self(this);
  co_await reload(false);
  if (!self) co_return;
  assign(refreshedAt_, clock());
}

void KeyframeEditorModel::useStageScene() {
  if (!stageReference_) return;
  const auto still = stageStill();
  setSupporting(NativeSupportingImage::file(still ? *still : std::filesystem::path(stageReference_->still)));
}

// An empty result means no error to show, and that includes a dropped engine reply, so it also
// leads to a reload. On failure the message is set and the loaded state stays as it was.
QCoro::Task<> KeyframeEditorModel::perform(QCoro::Task<std::optional<std::string>> action) {
  QPointer<KeyframeEditorModel> self(this);
  const auto failure = co_await std::move(action);
  if (!self) co_return;
  if (failure) {
    setActionError(*failure);
    co_return;
  }
  co_await reload(false);
}

void KeyframeEditorModel::toggleLock() {
  if (!state_) return;
  // A copy, because clearing the error emits changed and a listener may act on the model before
  // the lock value is read.
  const NativeKeyframeEditorState copied = *state_;
  setActionError(std::nullopt);
  perform(lockTask(!copied.keyframeLocked));
}

QCoro::Task<std::optional<std::string>> KeyframeEditorModel::lockTask(bool lock) {
  // The studio is held through a local reference: after the wait this model may be gone, and
  // reading studio_ would then go through a destroyed object.
  StudioModel& studio = studio_;
  const std::string takeID = take_.id;
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio.connectedEngine();
  } catch (const NativeFailure& failure) {
    co_return failure.message;
  }
  // Answered to the studio model, so the call's refresh happens even after the window closed.
  auto reply = co_await awaitEngine(&studio, studio.pools().shortCalls, engine, &lockKeyframe, chapterID, takeID, lock);
  if (reply.dropped) co_return std::nullopt;
  if (reply.failed()) co_return reply.failure->message;
  // The studio's refresh finishes before perform reloads this model.
  co_await studio.takeWindow().keyframesChanged();
  co_return std::nullopt;
}

void KeyframeEditorModel::deleteVersion(const NativeKeyframeVersion& version) {
  setDeleting(std::nullopt);
  setActionError(std::nullopt);
  deleteTask(version);
}

// Handles its own errors and success message instead of going through perform, since the engine
// returns a sentence to show. The activity record and the studio refresh run without looking at
// self, so they happen after the window has closed too.
QCoro::Task<> KeyframeEditorModel::deleteTask(NativeKeyframeVersion version) {
  QPointer<KeyframeEditorModel> self(this);
  StudioModel& studio = studio_;
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio.connectedEngine();
  } catch (const NativeFailure& failure) {
    // Nothing has been awaited yet, so the model still exists and needs no check.
    setActionError(failure.message);
    co_return;
  }
  const std::string id = version.id;
  auto reply = co_await awaitEngine(&studio, studio.pools().shortCalls, engine, &deleteVersionCall, chapterID, id);
  if (reply.dropped) co_return;
  if (reply.failed()) {
    if (self) self->setActionError(reply.failure->message);
    co_return;
  }
  const std::string sentence = *reply.value;
  studio.record(sentence);
  co_await studio.takeWindow().keyframesChanged();
  if (!self) co_return;
  setActionMessage(sentence);
  // Focus moves only if the deleted version still held it; clearing it lets the reload choose a
  // new one. A version the user focused during the wait is kept.
  if (focusedID_ == id) setFocusedID(std::nullopt);
  co_await reload(false);
}

void KeyframeEditorModel::copy(const NativeKeyframeCopySource& source) {
  if (!canReplace() || !state_) return;
  // Read once so that the expected selection and the target slot belong together. The expected id
  // is the selection at the moment of the request, captured before the clearing of the error emits
  // changed.
  const bool closingNow = closing();
  const std::optional<std::string> expected = closingNow ? state_->endSelectedID : state_->selectedID;
  setActionError(std::nullopt);
  perform(copyTask(source, expected, closingNow ? NativeKeyframeSlot::end : NativeKeyframeSlot::start));
}

QCoro::Task<std::optional<std::string>> KeyframeEditorModel::copyTask(NativeKeyframeCopySource source,
                                                                      std::optional<std::string> expected,
                                                                      NativeKeyframeSlot slot) {
  QPointer<KeyframeEditorModel> self(this);
  StudioModel& studio = studio_;
  const std::string takeID = take_.id;
  std::shared_ptr<NativeEngine> engine;
  std::string chapterID;
  try {
    std::tie(engine, chapterID) = studio.connectedEngine();
  } catch (const NativeFailure& failure) {
    co_return failure.message;
  }
  const std::string sourceID = source.id;
  auto reply = co_await awaitEngine(&studio, studio.pools().shortCalls, engine, &copyCall, chapterID, takeID, sourceID,
                                    expected, slot);
  if (reply.dropped) co_return std::nullopt;
  if (reply.failed()) co_return reply.failure->message;
  studio.record("Keyframe copied from take " + std::to_string(source.takeNumber) + " and selected as the " +
                (slot == NativeKeyframeSlot::end ? "closing" : "opening") + " frame.");
  co_await studio.takeWindow().keyframesChanged();
  // The new version's id is focused before perform reloads, and the reload keeps it only if the
  // loaded versions contain it. Until then focused() falls back to the last known version.
  if (self) self->setFocusedID(*reply.value);
  co_return std::nullopt;
}

void KeyframeEditorModel::generate() {
  // Old messages are cleared even when the request is then refused.
  setActionError(std::nullopt);
  setActionMessage(std::nullopt);
  if (!canGenerate()) return;
  NativeKeyframeRequest made = request(true);
  // The request carries take_.id, the same id job() looks up, while the number comes from the
  // loaded take when there is one.
  studio_.keyframes().generateKeyframe(std::move(made), effectiveTake().number);
}

QCoro::Task<> KeyframeEditorModel::rebuildPrompt(bool force) {
  (void)force;
  ++promptRebuilds_;
  co_return;
}

void KeyframeEditorModel::checkKeys() { ++keyChecks_; }

}  // namespace vb
