/*
 * Carries out voice work for the studio along two paths. Long work is packed into a PaidJobRunner
 * job with an estimate, the work itself and a follow-up that raises the revisions and reloads the
 * take window. Short actions are coroutines that hand a free function to awaitEngine with the
 * short-call pool, wait for the reply and unwrap it with valueOf. Unwrapping comes before any
 * recording, revision or reload, because it throws when the call failed. The revisions live in the
 * studio model, and announce() tells listeners that something here has changed.
 */
#include "Vellumbright/StudioModel/VoiceController.hpp"

#include <utility>

#include <QPointer>
#include <QCoro/QCoroSignal>
#include <fmt/format.h>

#include "Platform/TaskContext.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Billing/NativeRunEstimates.hpp"
#include "VellumbrightCore/Voices/NativeVoiceConversion.hpp"
#include "VellumbrightCore/Voices/NativeVoiceCopy.hpp"
#include "VellumbrightCore/Voices/VoiceChanges.hpp"

namespace vb {

// Sums up the entries in one pass. An entry with an error counts as failed even if it also holds a
// voice, and one with neither counts only towards the total. For three entries, one with a voice,
// one for Ann with the error "no match" and one with neither, the text starts "Voices chosen for 1
// of 3 characters. Needs a voice by hand: Ann (no match)."
std::string voiceSelectionSentence(const std::vector<NativeVoiceSelection>& entries) {
  std::int64_t chosen = 0;
  std::vector<std::string> failed;
  for (const auto& entry : entries) {
    if (entry.voice && !entry.error) ++chosen;
    if (entry.error) failed.push_back(entry.name + " (" + *entry.error + ")");
  }
  const auto all = static_cast<std::int64_t>(entries.size());
  // The plural follows the total, not the number chosen: "1 of 1 character", but "1 of 2
  // characters" and "0 of 0 characters".
  std::string sentence = fmt::format("Voices chosen for {} of {} character{}.", chosen, all, all == 1 ? "" : "s");
  if (!failed.empty()) {
    sentence += " Needs a voice by hand: ";
    for (std::size_t i = 0; i < failed.size(); ++i) sentence += (i ? "; " : "") + failed[i];
    sentence += ".";
  }
  return sentence + " Test each voice, then change the audio when you're happy.";
}

namespace {

constexpr const char* voiceStage = "voices";

// Zero takes the plural too, as in "0 takes".
std::string plural(std::int64_t count) { return count == 1 ? "" : "s"; }

// Paid calls asked without a cost question are billed to the chapter alone.
TaskContext chapterMeter(const std::string& chapterID) {
  NativeMeterContext meter;
  meter.chapterID = chapterID;
  return TaskContext().with(meter);
}

// The value of a reply, or its failure thrown to the caller.
template <class T>
T valueOf(EngineReply<T>& reply) {
  // The failure is tested first, so the engine's own message wins over the general one below.
  if (reply.failure) throw NativeFailure(reply.failure->message);
  if (reply.dropped || !reply.value) throw NativeFailure("The studio closed before the voice action finished.");
  // Moves the value out of the reply, so call this once for each reply.
  return std::move(*reply.value);
}

void writeDecisions(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& itemIDs,
                    const bool& keep) {
  vb::decideVoiceChanges(engine, chapterID, itemIDs, keep);
}

std::int64_t writeRevert(NativeEngine& engine, const std::string& chapterID, const std::string& name) {
  return vb::revertVoice(engine, chapterID, name);
}

void writeVoiceID(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                  const std::string& voiceID) {
  vb::setVoiceID(engine, chapterID, name, voiceID);
}

void writeInherited(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                    const std::string& fromChapterID, const std::string& character) {
  vb::inheritVoice(engine, chapterID, name, fromChapterID, character);
}

std::int64_t writeCopies(NativeEngine& engine, const std::string& chapterID, const std::string& fromChapterID,
                         const bool& overwrite) {
  return vb::copyVoices(engine, chapterID, fromChapterID, overwrite);
}

// Bundles the two provider callbacks so that they travel through awaitEngine as a single argument.
// The actions fill it with copies of the controller's members before the call starts.
struct Calls {
  NativeVoiceAPI::Credentials credentials;
  NativeVoiceAPI::Send send;
};

void writeChoice(NativeEngine& engine, const std::string& chapterID, const std::string& name, const NativeVoice& voice,
                 const Calls& calls) {
  // The scope must be a named local. An unnamed temporary would end at the semicolon, before the
  // call it is meant to cover.
  TaskContext::Scope scope(chapterMeter(chapterID));
  vb::chooseVoice(engine, chapterID, name, voice, calls.credentials, calls.send);
}

NativeVoiceTraits readTraits(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                             const bool& refresh, const Calls& calls) {
  TaskContext::Scope scope(chapterMeter(chapterID));
  return vb::voiceTraits(engine, chapterID, name, refresh, calls.credentials, calls.send);
}

// A search belongs to no chapter, so no chapter meter is set around it, unlike the other calls
// that take the provider callbacks.
NativeVoiceSearch readSearch(NativeEngine& engine, const NativeVoiceFilters& filters, const Calls& calls) {
  return vb::searchVoices(engine, filters, calls.credentials, calls.send);
}

std::string readTestLine(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                         const std::optional<std::string>& voiceID, const std::optional<std::string>& text,
                         const Calls& calls) {
  TaskContext::Scope scope(chapterMeter(chapterID));
  return vb::testVoice(engine, chapterID, name, voiceID, text, calls.credentials, calls.send);
}

}  // namespace

VoiceController::VoiceController(StudioModel& studio, const StudioEnvironment& environment, EnginePools pools)
    : studio_(studio),
      shortCalls_(pools.shortCalls),
      credentials_(environment.voiceCredentials),
      send_(environment.voiceSend),
      modelSend_(environment.voiceModelSend),
      runner_(studio, PaidJobKinds::voiceWork) {
  connect(&runner_, &PaidJobRunner::changed, this, &VoiceController::announce);
  // A change in the audio being played emits voiceWorkChanged alone, while runner changes go
  // through announce() and emit changed as well.
  connect(&studio_.media(), &TakeMedia::playingAudioChanged, this, &VoiceController::voiceWorkChanged);
}

VoiceController::~VoiceController() = default;

void VoiceController::announce() {
  emit voiceWorkChanged();
  emit changed();
}

// Gives views one shape for every status. A status that has only text is wrapped as progress in
// the "voices" stage, with its remaining fields left empty.
std::optional<NativeScriptProgress> VoiceController::voiceWork() const {
  const auto status = runner_.status();
  if (!status) return std::nullopt;
  if (status->progress) return status->progress;
  return NativeScriptProgress{voiceStage, status->text, std::nullopt, std::nullopt, std::nullopt};
}

std::optional<PaidJobOutcome> VoiceController::voiceWorkResult() const { return runner_.result(); }

std::int64_t VoiceController::voiceRevision() const { return studio_.voiceRevision(); }

// Raises the number before announcing, so a listener that calls voiceRevision() in response reads
// the new one.
void VoiceController::raiseVoiceRevision() {
  studio_.raiseVoiceRevision();
  announce();
}

void VoiceController::setVoiceReviewRequested(bool requested) {
  // Setting the same value again emits nothing, so a view may clear the request from inside a
  // change handler without starting a loop.
  if (voiceReviewRequested_ == requested) return;
  voiceReviewRequested_ = requested;
  announce();
}

const std::optional<std::filesystem::path>& VoiceController::playingAudio() const {
  return studio_.media().playingAudio();
}

QCoro::Task<> VoiceController::reloadWindowAndScenes() {
  QPointer<VoiceController> self(this);
  auto reload = studio_.takeWindow().reloadWindowAndScenes();
  co_await reload;
}

// ---- The voice job

void VoiceController::startVoiceWork(std::string title, std::vector<std::string> anchors,
                                     PaidJobRunner::Estimate estimate, PaidJobRunner::Work work) {
  PaidJobRunner::Job job;
  // The title is used twice, as the status text and as the first progress message, so views have
  // something to show before the work reports progress. It is copied rather than moved for that
  // reason.
  job.title = PaidJobStatus{title, NativeScriptProgress{voiceStage, title, std::nullopt, std::nullopt, std::nullopt}};
  job.anchors = std::move(anchors);
  job.estimate = std::move(estimate);
  job.work = std::move(work);
  // The end value is ignored: whichever end the runner passes in, the same refresh follows. Work
  // that stopped partway may already have changed some takes.
  job.afterRun = [this](PaidJobEnd) { return afterVoiceWork(); };
  runner_.start(std::move(job));
}

// Both revisions are raised before the first wait, so views hear of the change without waiting for
// the reload.
QCoro::Task<> VoiceController::afterVoiceWork() {
  studio_.raiseCastRevision();
  raiseVoiceRevision();
  auto reloading = reloadWindowAndScenes();
  co_await reloading;
}

namespace {
// Turns names into anchor keys: "Ann" and "Bo" give "character:Ann" and "character:Bo". An empty
// list gives no anchors.
std::vector<std::string> characterAnchors(const std::vector<std::string>& names) {
  std::vector<std::string> anchors;
  for (const auto& name : names) anchors.push_back("character:" + name);
  return anchors;
}
}  // namespace

// Both closures own copies of what they need, because they outlive this call. They don't capture
// the controller, so the work on the job's thread never reaches into main-thread state. Keep it so
// when adding a parameter.
void VoiceController::autoSelectVoices(std::vector<std::string> names, bool overwrite) {
  auto estimate = [names](NativeEngine& engine, const std::string& chapterID) {
    return estimateVoiceSelection(engine, chapterID, names);
  };
  // Selection also takes the model callback, which the two conversion jobs do without.
  auto work = [names, overwrite, credentials = credentials_, send = send_, modelSend = modelSend_](
                  NativeEngine& engine, const std::string& chapterID, const PaidJobProgress& progress,
                  std::stop_token stop) {
    return voiceSelectionSentence(vb::autoSelectVoices(engine, chapterID, names, overwrite, credentials, send,
                                                       modelSend, progress.script(), stop));
  };
  startVoiceWork("Preparing automatic voice selection…", characterAnchors(names), std::move(estimate),
                 std::move(work));
}

void VoiceController::convertVoices(std::vector<std::string> names) {
  auto estimate = [names](NativeEngine& engine, const std::string& chapterID) {
    return estimateVoices(engine, chapterID, names, std::nullopt);
  };
  auto work = [names, credentials = credentials_, send = send_](NativeEngine& engine, const std::string& chapterID,
                                                               const PaidJobProgress& progress, std::stop_token stop) {
    // The vb:: prefix is needed: inside this class the plain name would find the member function,
    // which starts a job, instead of the engine function that does the work.
    return vb::convertVoices(engine, chapterID, names, std::nullopt, credentials, send, progress.script(), stop);
  };
  startVoiceWork("Preparing voice changes…", characterAnchors(names), std::move(estimate), std::move(work));
}

// Takes come first here, but the engine functions want the roles first and the takes after them.
// Both are lists of strings, so swapping them would still compile. The estimate and the work must
// get the same lists, or the price shown would be for other work than is done.
void VoiceController::convertTakesVoice(std::vector<std::string> takeIDs, std::vector<std::string> roles) {
  auto estimate = [roles, takeIDs](NativeEngine& engine, const std::string& chapterID) {
    return estimateVoices(engine, chapterID, roles, takeIDs);
  };
  auto work = [roles, takeIDs, credentials = credentials_, send = send_](
                  NativeEngine& engine, const std::string& chapterID, const PaidJobProgress& progress,
                  std::stop_token stop) {
    return vb::convertVoices(engine, chapterID, roles, takeIDs, credentials, send, progress.script(), stop);
  };
  startVoiceWork("Preparing the voice change…", characterAnchors(roles), std::move(estimate), std::move(work));
}

// Asks the runner to stop, then replaces the visible message, since the job goes on until the
// current take is done. With no status there is nothing to replace.
void VoiceController::stopVoiceWork() {
  runner_.stop();
  const auto status = runner_.status();
  if (!status) return;
  // Keeps the stage the job had reached, so only the message changes. Without progress it falls
  // back to the general voice stage.
  const std::string stage = status->progress ? status->progress->stage : std::string(voiceStage);
  const std::string message = "Stopping after the current take…";
  runner_.setStatus({}, PaidJobStatus{message, NativeScriptProgress{stage, message, std::nullopt, std::nullopt, std::nullopt}});
}

// Starts a job for the swapped takes and waits for it to end. It refuses up front if a job is
// running: the runner would ignore the new one, and the wait below would then return the other
// job's outcome as if it were this one's.
QCoro::Task<PaidJobOutcome> VoiceController::convertSwappedVoices(NativeSubjectSwapResult result) {
  if (runner_.running()) {
    co_return PaidJobOutcome{
        "Another voice change is running, so the new voices weren’t applied. Use Cast → Change Voices… when it "
        "finishes.",
        true};
  }
  // The controller may be destroyed while this coroutine is suspended. The guarded pointer turns
  // null then, and it has to be tested before runner_ is touched after each wait.
  QPointer<VoiceController> self(this);
  convertTakesVoice(result.convertible, result.speakers);
  // The signal can also arrive while the job is still running, so the condition is tested again
  // each time. If nothing is running after the start, the wait is skipped.
  while (self && runner_.running()) {
    co_await qCoro(&runner_, &PaidJobRunner::jobsChanged);
  }
  if (!self) co_return PaidJobOutcome{"The voice change didn’t start.", true};
  // Without a result from the runner, the caller still gets an outcome, the message below.
  if (auto outcome = runner_.result()) co_return *outcome;
  co_return PaidJobOutcome{"The voice change didn’t start.", true};
}

// ---- Direct actions

QCoro::Task<> VoiceController::decideVoiceChanges(std::vector<std::string> itemIDs, bool keep) {
  const auto connected = studio_.connectedEngine();
  // The coroutine holds its own share of the engine and its own copy of the chapter ID. The engine
  // therefore lives through the wait, and the write goes to the chapter that was current at the
  // start. The other actions do the same.
  const std::shared_ptr<NativeEngine> engine = connected.first;
  const std::string chapterID = connected.second;
  auto writing = awaitEngine(this, shortCalls_, engine, &writeDecisions, chapterID, itemIDs, keep);
  auto written = co_await writing;
  // The value is not needed, but the call is: it throws on a failed or dropped reply before any
  // member is used, so nothing below runs.
  valueOf(written);
  // Counts the items asked for, not a number from the engine. One kept item reads "Kept 1 voice
  // change.", two discarded ones "Discarded 2 voice previews."
  const auto count = static_cast<std::int64_t>(itemIDs.size());
  studio_.record(keep ? fmt::format("Kept {} voice change{}. Render those takes to use the new voices.", count,
                                    plural(count))
                      : fmt::format("Discarded {} voice preview{}.", count, plural(count)));
  raiseVoiceRevision();
  auto reloading = reloadWindowAndScenes();
  co_await reloading;
}

QCoro::Task<> VoiceController::revertVoice(std::string name) {
  const auto connected = studio_.connectedEngine();
  const std::shared_ptr<NativeEngine> engine = connected.first;
  const std::string chapterID = connected.second;
  auto writing = awaitEngine(this, shortCalls_, engine, &writeRevert, chapterID, name);
  auto written = co_await writing;
  // Here the number does come from the engine, so the message tells how many takes were really
  // reverted, which the caller can't know beforehand.
  const std::int64_t count = valueOf(written);
  studio_.record(fmt::format("{}: original voice restored on {} take{}. Render them again to use it.", name, count,
                             plural(count)));
  raiseVoiceRevision();
  studio_.raiseCastRevision();
  auto reloading = reloadWindowAndScenes();
  co_await reloading;
}

QCoro::Task<> VoiceController::chooseVoice(std::string name, NativeVoice voice) {
  const auto connected = studio_.connectedEngine();
  const std::shared_ptr<NativeEngine> engine = connected.first;
  const std::string chapterID = connected.second;
  const Calls calls{credentials_, send_};
  auto writing = awaitEngine(this, shortCalls_, engine, &writeChoice, chapterID, name, voice, calls);
  auto written = co_await writing;
  valueOf(written);
  studio_.record(voice.name + " is now " + name + "'s voice.");
  // A choice changes the cast's voice data, so both revisions are raised. The take window is not
  // reloaded, unlike after deciding on or reverting changes.
  studio_.raiseCastRevision();
  raiseVoiceRevision();
}

QCoro::Task<> VoiceController::setVoiceID(std::string name, std::string voiceID) {
  const auto connected = studio_.connectedEngine();
  const std::shared_ptr<NativeEngine> engine = connected.first;
  const std::string chapterID = connected.second;
  auto writing = awaitEngine(this, shortCalls_, engine, &writeVoiceID, chapterID, name, voiceID);
  auto written = co_await writing;
  valueOf(written);
  // Typing an ID raises the same revisions as choosing a voice, but records no message in the
  // studio. inheritVoice does likewise.
  studio_.raiseCastRevision();
  raiseVoiceRevision();
}

QCoro::Task<> VoiceController::inheritVoice(std::string name, std::string fromChapterID, std::string character) {
  const auto connected = studio_.connectedEngine();
  const std::shared_ptr<NativeEngine> engine = connected.first;
  const std::string chapterID = connected.second;
  auto writing = awaitEngine(this, shortCalls_, engine, &writeInherited, chapterID, name, fromChapterID, character);
  auto written = co_await writing;
  valueOf(written);
  studio_.raiseCastRevision();
  raiseVoiceRevision();
}

QCoro::Task<std::int64_t> VoiceController::copyVoices(std::string fromChapterID, bool overwrite) {
  const auto connected = studio_.connectedEngine();
  const std::shared_ptr<NativeEngine> engine = connected.first;
  const std::string chapterID = connected.second;
  auto writing = awaitEngine(this, shortCalls_, engine, &writeCopies, chapterID, fromChapterID, overwrite);
  auto written = co_await writing;
  // Zero is not a special case: "Copied 0 character voices from another chapter." is recorded, the
  // revisions are raised and 0 is returned.
  const std::int64_t count = valueOf(written);
  studio_.record(fmt::format("Copied {} character voice{} from another chapter.", count, plural(count)));
  studio_.raiseCastRevision();
  raiseVoiceRevision();
  co_return count;
}

QCoro::Task<NativeVoiceTraits> VoiceController::voiceTraits(std::string name, bool refresh) {
  const auto connected = studio_.connectedEngine();
  const std::shared_ptr<NativeEngine> engine = connected.first;
  const std::string chapterID = connected.second;
  const Calls calls{credentials_, send_};
  auto reading = awaitEngine(this, shortCalls_, engine, &readTraits, chapterID, name, refresh, calls);
  auto read = co_await reading;
  NativeVoiceTraits traits = valueOf(read);
  // Although this reads, it raises the cast revision on every success, whether or not a refresh
  // was asked for. A view that requests traits whenever that revision changes would keep
  // triggering itself.
  studio_.raiseCastRevision();
  co_return traits;
}

QCoro::Task<NativeVoiceSearch> VoiceController::searchVoices(NativeVoiceFilters filters) {
  const auto engine = studio_.session().engine();
  // A search needs an engine but no chapter, so it tests the session directly. An engine that
  // exists but isn't connected is refused as well.
  if (!engine || !studio_.isConnected()) throw NativeFailure("Start the engine first.");
  const Calls calls{credentials_, send_};
  auto reading = awaitEngine(this, shortCalls_, engine, &readSearch, filters, calls);
  auto read = co_await reading;
  co_return valueOf(read);
}

QCoro::Task<> VoiceController::testVoice(std::string name, std::optional<std::string> voiceID,
                                         std::optional<std::string> text) {
  const auto connected = studio_.connectedEngine();
  const std::shared_ptr<NativeEngine> engine = connected.first;
  const std::string chapterID = connected.second;
  const Calls calls{credentials_, send_};
  auto reading = awaitEngine(this, shortCalls_, engine, &readTestLine, chapterID, name, voiceID, text, calls);
  auto read = co_await reading;
  const std::string audio = valueOf(read);
  // Playback starts only once the reply is unwrapped, so a failed test leaves the current audio
  // alone. No revision is raised, as a test changes no voice.
  studio_.media().playTestAudio(audio);
}

void VoiceController::playVoiceSample(const std::string& url) {
  // The address comes from the provider's reply: only a secure web address is handed to the player.
  if (url.rfind("https://", 0) != 0) return;
  studio_.media().playSampleStream(url);
}

}  // namespace vb
