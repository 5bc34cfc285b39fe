/*
 * Runs audio changes over many takes as one batch at a time, and answers a few short audio
 * questions. Each batch method builds a title, a summary and a piece of work, and passes them to
 * runAudioBatch, which runs the work on the controller's single thread, shows its progress,
 * reports the outcome to the studio and reloads the takes. The job text doubles as the lock: while
 * it is set, a new batch is dropped, not queued. Short reads and the range edit go through the
 * short-call pool instead. State is changed on the main thread; the worker reaches it only through
 * queued posts and an outcome read after it ends.
 */
#include "Vellumbright/StudioModel/AudioBatches.hpp"

#include <cmath>
#include <mutex>
#include <tuple>
#include <utility>

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <fmt/format.h>

#include "Platform/Wait.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/SessionController.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/StudioModel/VoiceController.hpp"
#include "VellumbrightCore/Audio/NativeVoiceMute.hpp"
#include "VellumbrightCore/Finishing/NativeBackgroundAudio.hpp"

namespace vb {

// ---- Texts

namespace {

constexpr const char* musicRemovalDetail =
    "Each take’s rendered audio is split into dialogue, sound effects and music on this computer (MVSEP CDX23 model, "
    "run with Demucs). Only the sound effects and ambience are kept under the take’s recording, so wings flapping or "
    "a pot breaking stay and the score goes. It takes about as long as the take plays, longer the first time while "
    "the model downloads; takes rendered without sound effects have no music to remove. Nothing is rendered again, "
    "and you can put the music back.";
constexpr const char* musicRestoreDetail =
    "Each take’s video is remixed with its full rendered audio again. Earlier mixes are reused, so this is usually "
    "quick.";

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as that matches at every position.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Changes ASCII capitals only; empty text comes back as it was.
std::string lowerFirst(std::string clause) {
  if (!clause.empty() && clause[0] >= 'A' && clause[0] <= 'Z') clause[0] = static_cast<char>(clause[0] - 'A' + 'a');
  return clause;
}

}  // namespace

// An absent value means that setting is not being changed. True and false give "Muting the
// voice-over and unmuting the video audio"; with both absent the title is empty, which
// setTakeAudio takes as nothing to do.
std::string takeAudioTitle(std::optional<bool> voiceMuted, std::optional<bool> videoAudioMuted) {
  std::vector<std::string> clauses;
  if (voiceMuted) clauses.push_back(std::string(*voiceMuted ? "Muting" : "Unmuting") + " the voice-over");
  if (videoAudioMuted) clauses.push_back(std::string(*videoAudioMuted ? "Muting" : "Unmuting") + " the video audio");
  if (clauses.empty()) return {};
  if (clauses.size() == 1) return clauses[0];
  return clauses[0] + " and " + lowerFirst(clauses[1]);
}

// Works on the wording of takeAudioTitle, so the two must change together. The search is
// case-sensitive, so "Muting" is not found inside "Unmuting". "Muting the voice-over and unmuting
// the video audio" becomes "Muted the voice-over and unmuted the video audio".
std::string takeAudioPastTense(const std::string& title) {
  std::string text = title;
  replaceAll(text, "Unmuting", "Unmuted");
  replaceAll(text, "Muting", "Muted");
  replaceAll(text, " and unmuting", " and unmuted");
  replaceAll(text, " and muting", " and muted");
  return text;
}

// None for a level that can't be shown, which setMusicLevel takes as nothing to do. A level of
// 0.25 gives "Lowering the music to 25%".
std::optional<std::string> musicLevelTitle(double level) {
  if (!std::isfinite(level)) return std::nullopt;
  // From 0.995 up the percentage would round to 100, so those levels count as a restore; 0.994
  // still reads 99%.
  if (level >= 0.995) return "Restoring the original audio";
  // Halves away from zero, as std::round does.
  const double percent = std::round(level * 100.0);
  // Converting a double outside the integer's range is undefined. High levels have returned above,
  // so this stops only hugely negative ones.
  if (std::fabs(percent) > 1e15) return std::nullopt;
  return fmt::format("Lowering the music to {}%", static_cast<long long>(percent));
}

// Has a leading space and a full stop because it ends a summary sentence: " 1 take." or " 3
// takes."
std::string takeCount(std::int64_t count) { return fmt::format(" {} take{}.", count, count == 1 ? "" : "s"); }

// ---- The controller

struct AudioBatches::Running {
  std::stop_source stop;
};

namespace {

// What the batch's thread hands back.
struct BatchOutcome {
  // At most one of the two is set. The worker writes them and the main thread reads them only
  // after the future has finished, so they need no lock.
  std::optional<NativeBackgroundAudioResult> result;
  std::optional<std::string> failure;
};

// Progress from the batch's thread, coalesced into one pending post to the main thread.
struct ProgressChannel {
  // Guards both fields below, which the worker and the main thread share.
  std::mutex mutex;
  std::optional<std::tuple<std::int64_t, std::int64_t, std::string>> pending;
  // True from the moment a post is queued until the main thread takes the pending report. If takes
  // 1, 2 and 3 are reported before that, one post shows only the third.
  bool posted = false;
};

std::vector<std::string> readMismatches(NativeEngine& engine, const std::string& chapterID) {
  return takeAudioMismatches(engine, chapterID);
}

double readMusicLevel(NativeEngine& engine, const std::string& chapterID, const std::string& takeID) {
  return vb::musicLevel(engine, chapterID, takeID);
}

std::optional<bool> readBackgroundRemoved(NativeEngine& engine, const std::string& chapterID,
                                          const std::string& takeID) {
  return vb::backgroundAudioRemoved(engine, chapterID, takeID);
}

NativeTakeAudioEditResult writeAudioRange(NativeEngine& engine, const std::string& chapterID,
                                          const std::string& takeID, const double& start, const double& end) {
  return vb::setTakeAudioRange(engine, chapterID, takeID, start, end);
}

}  // namespace

AudioBatches::AudioBatches(StudioModel& studio, EnginePools pools)
    : studio_(studio), shortCalls_(pools.shortCalls), threads_(new QThreadPool(this)) {
  // One thread of its own keeps long batches off the shared pool and from running side by side.
  threads_->setMaxThreadCount(1);
}

// The wait is what makes the bare this in the progress callback valid, so it must stay. Asking for
// a stop first shortens it to the time the work needs to notice.
AudioBatches::~AudioBatches() {
  if (running_) running_->stop.request_stop();
  threads_->waitForDone();
}

// An unchanged value emits nothing, so listeners are not woken for no reason.
void AudioBatches::setBackgroundAudioJob(std::optional<std::string> job) {
  if (backgroundAudioJob_ == job) return;
  backgroundAudioJob_ = std::move(job);
  emit audioBatchChanged();
  emit changed();
}

void AudioBatches::setAudioBatch(std::optional<AudioBatch> batch) {
  if (audioBatch_ == batch) return;
  audioBatch_ = std::move(batch);
  emit audioBatchChanged();
  emit changed();
}

// A batch of one take that isn't modal has no AudioBatch, so its progress is dropped here. Copying
// the current one keeps its title, detail, start time and cancelling mark.
void AudioBatches::updateAudioBatch(std::int64_t done, std::int64_t total, const std::string& current) {
  if (!audioBatch_) return;
  AudioBatch batch = *audioBatch_;
  batch.done = done;
  batch.total = total;
  batch.current = current;
  setAudioBatch(std::move(batch));
}

// Only asks: the work decides when it can stop, and the batch stays shown as cancelling until
// runAudioBatch has finished. The stop is requested even when no AudioBatch is shown.
void AudioBatches::cancel() {
  if (audioBatch_ && !audioBatch_->cancelling) {
    AudioBatch batch = *audioBatch_;
    batch.cancelling = true;
    setAudioBatch(std::move(batch));
  }
  if (running_) running_->stop.request_stop();
}

QCoro::Task<> AudioBatches::runAudioBatch(std::string title, std::int64_t count, bool modal,
                                          std::optional<std::string> detail,
                                          std::function<std::string(const NativeBackgroundAudioResult&)> summary,
                                          Work work) {
  // The job text is tested here and set before the first wait, so two calls on the main thread
  // can't both get through.
  if (backgroundAudioJob_ || !studio_.isConnected()) co_return;
  const auto connected = studio_.connectedEngineIfAny();
  if (!connected) co_return;
  // The batch holds its own share of the engine and a copy of the chapter id, so it stays with the
  // chapter it began on.
  std::shared_ptr<NativeEngine> engine = connected->first;
  std::string chapterID = connected->second;
  QPointer<AudioBatches> self(this);
  setBackgroundAudioJob(title + "…");
  // A single take shows just the job text unless the batch is modal. A count of 0 means the number
  // isn't known yet, and that is shown too.
  if (count != 1 || modal) {
    setAudioBatch(AudioBatch{title, 0, count, "", false, std::move(detail), std::chrono::system_clock::now()});
  }
  auto running = std::make_shared<Running>();
  running_ = running;

  auto channel = std::make_shared<ProgressChannel>();
  // The thread's reports reach the main thread only while this controller lives: it waits for
  // the thread before it goes.
  TakeAudioProgress progress = [this, channel](std::int64_t done, std::int64_t total, const std::string& current) {
    {
      // The newest report replaces an unread one. When a post is already queued it will pick this
      // one up, so no second is sent.
      std::lock_guard lock(channel->mutex);
      channel->pending = std::make_tuple(done, total, current);
      if (channel->posted) return;
      channel->posted = true;
    }
    // With this object as the context, the post runs on its thread and is dropped if the object is
    // destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, channel] {
          std::optional<std::tuple<std::int64_t, std::int64_t, std::string>> latest;
          {
            std::lock_guard lock(channel->mutex);
            latest = std::move(channel->pending);
            channel->pending.reset();
            // Cleared under the same lock that takes the report, so a later report queues a new
            // post and isn't lost.
            channel->posted = false;
          }
          // Called after the lock is released, because it emits signals and the worker should not
          // wait on their listeners.
          if (latest) updateAudioBatch(std::get<0>(*latest), std::get<1>(*latest), std::get<2>(*latest));
        },
        Qt::QueuedConnection);
  };
  auto outcome = std::make_shared<BatchOutcome>();
  const std::stop_token stop = running->stop.get_token();
  auto job = [engine, chapterID, work = std::move(work), progress, stop, outcome] {
    try {
      outcome->result = work(*engine, chapterID, progress, stop);
    } catch (const platform::TaskCancelled&) {
      // A cancel that arrives as an exception becomes an ordinary cancelled result with no
      // changes, so it is recorded and not shown as an error.
      outcome->result = NativeBackgroundAudioResult{0, {}, true};
    } catch (const NativeFailure& failure) {
      outcome->failure = failure.message;
    } catch (const std::exception& failure) {
      outcome->failure = failure.what();
    } catch (...) {
      outcome->failure = "The engine operation failed.";
    }
  };
  auto future = QtConcurrent::run(threads_, std::move(job));
  co_await future;
  // The controller may have been destroyed during the wait; from here on its members are used, so
  // this test comes first.
  if (!self) co_return;

  if (outcome->failure) {
    studio_.setError(*outcome->failure);
  } else if (outcome->result) {
    const NativeBackgroundAudioResult& result = *outcome->result;
    std::string message = summary(result);
    // The summary already ends with a full stop, so further sentences are simply appended, as in
    // "Muted the voice-over on 2 takes. Skipped: first reason; second reason."
    if (result.cancelled) message += " Cancelled: the remaining takes were left as they were.";
    if (!result.skipped.empty()) {
      message += " Skipped: ";
      for (std::size_t i = 0; i < result.skipped.size(); ++i) message += (i ? "; " : "") + result.skipped[i];
      message += ".";
    }
    studio_.record(message);
    // Skipped takes are an error only when nothing at all was changed and the user did not cancel;
    // the first reason then stands for the rest. Otherwise the recorded message is enough.
    if (result.changed == 0 && !result.cancelled && !result.skipped.empty()) {
      studio_.setError(result.skipped.front() + ".");
    }
  }
  // Raised after a failure as well, since some takes may have been changed before it.
  studio_.raiseQueueRevision();
  studio_.media().raiseRenderChoiceRevision();

  // The job text is still set during the reload, so no new batch can start until the takes have
  // been read again.
  auto reload = studio_.takeWindow().reloadWindowScenesAndVideo();
  co_await reload;
  if (!self) co_return;

  // Released last and on every path that gets this far; a job text left behind would block all
  // later batches.
  running_.reset();
  setAudioBatch(std::nullopt);
  setBackgroundAudioJob(std::nullopt);
}

// ---- The batches

QCoro::Task<> AudioBatches::setTakeAudio(std::vector<std::string> takeIDs, std::optional<bool> voiceMuted,
                                         std::optional<bool> videoAudioMuted) {
  const std::string title = takeAudioTitle(voiceMuted, videoAudioMuted);
  if (takeIDs.empty() || title.empty()) co_return;
  const auto count = static_cast<std::int64_t>(takeIDs.size());
  // The past tense is worked out now and kept in the summary, which runs only after the batch has
  // ended.
  auto summary = [past = takeAudioPastTense(title)](const NativeBackgroundAudioResult& result) {
    return past + " on" + takeCount(result.changed);
  };
  // The worker gets its own copy of the tools, so it never reads the controller's member from its
  // thread.
  MusicLevelTools tools = tools_;
  auto work = [takeIDs, voiceMuted, videoAudioMuted, tools](NativeEngine& engine, const std::string& chapterID,
                                                            const TakeAudioProgress& progress, std::stop_token stop) {
    return vb::setTakeAudio(engine, chapterID, takeIDs, TakeAudioSettings{voiceMuted, videoAudioMuted, std::nullopt},
                            std::nullopt, progress, tools.remix, stop);
  };
  auto batch = runAudioBatch(title, count, false, std::nullopt, std::move(summary), std::move(work));
  co_await batch;
}

// The only modal batch, so it is shown with its explanation even for a single take.
QCoro::Task<> AudioBatches::setVideoMusicRemoved(std::vector<std::string> takeIDs, bool removed) {
  if (takeIDs.empty()) co_return;
  const auto count = static_cast<std::int64_t>(takeIDs.size());
  const std::string title = removed ? "Removing music from the video audio" : "Restoring the video audio’s music";
  auto summary = [removed](const NativeBackgroundAudioResult& result) {
    return std::string(removed ? "Removed the music from" : "Restored the music in") + takeCount(result.changed);
  };
  MusicLevelTools tools = tools_;
  auto work = [takeIDs, removed, tools](NativeEngine& engine, const std::string& chapterID,
                                        const TakeAudioProgress& progress, std::stop_token stop) {
    // Only the music choice is given; the voice-over and video audio settings stay absent.
    return vb::setTakeAudio(engine, chapterID, takeIDs, TakeAudioSettings{std::nullopt, std::nullopt, removed},
                            std::nullopt, progress, tools.remix, stop);
  };
  auto batch = runAudioBatch(title, count, true, std::string(removed ? musicRemovalDetail : musicRestoreDetail),
                             std::move(summary), std::move(work));
  co_await batch;
}

QCoro::Task<> AudioBatches::setBackgroundAudio(std::vector<std::string> takeIDs, bool keep) {
  if (takeIDs.empty()) co_return;
  const auto count = static_cast<std::int64_t>(takeIDs.size());
  const std::string title = keep ? "Restoring background audio" : "Removing background audio";
  auto summary = [keep](const NativeBackgroundAudioResult& result) {
    return std::string(keep ? "Restored background audio on" : "Removed background audio from") +
           takeCount(result.changed);
  };
  MusicLevelTools tools = tools_;
  auto work = [takeIDs, keep, tools](NativeEngine& engine, const std::string& chapterID,
                                     const TakeAudioProgress& progress, std::stop_token stop) {
    return vb::setBackgroundAudio(engine, chapterID, takeIDs, keep, progress, tools.remix, stop);
  };
  auto batch = runAudioBatch(title, count, false, std::nullopt, std::move(summary), std::move(work));
  co_await batch;
}

QCoro::Task<> AudioBatches::setMusicLevel(std::vector<std::string> takeIDs, double level) {
  const std::optional<std::string> title = musicLevelTitle(level);
  if (takeIDs.empty() || !title) co_return;
  const auto count = static_cast<std::int64_t>(takeIDs.size());
  // The same bound as in musicLevelTitle, so the summary says "Restored" exactly when the title
  // says "Restoring".
  const bool restores = level >= 0.995;
  auto summary = [restores](const NativeBackgroundAudioResult& result) {
    return std::string(restores ? "Restored the original audio of" : "Lowered the music in") +
           takeCount(result.changed);
  };
  MusicLevelTools tools = tools_;
  auto work = [takeIDs, level, tools](NativeEngine& engine, const std::string& chapterID,
                                      const TakeAudioProgress& progress, std::stop_token stop) {
    return vb::setMusicLevel(engine, chapterID, takeIDs, level, progress, tools, stop);
  };
  auto batch = runAudioBatch(*title, count, false, std::nullopt, std::move(summary), std::move(work));
  co_await batch;
}

// Absent take ids mean all of the speaker's takes in the chapter, and the title says which of the
// two applies.
QCoro::Task<> AudioBatches::setSpeakerMuted(std::string name, bool muted,
                                            std::optional<std::vector<std::string>> takeIDs) {
  const std::string title = std::string(muted ? "Muting " : "Unmuting ") + name +
                            (takeIDs ? " in the selected takes" : " in all their takes");
  auto summary = [name, muted](const NativeBackgroundAudioResult& result) {
    return std::string(muted ? "Muted" : "Unmuted") + " " + name + " in" + takeCount(result.changed);
  };
  MusicLevelTools tools = tools_;
  auto work = [name, muted, takeIDs, tools](NativeEngine& engine, const std::string& chapterID,
                                            const TakeAudioProgress& progress, std::stop_token stop) {
    return vb::setSpeakerMuted(engine, chapterID, name, muted, takeIDs, progress, tools.remix, stop);
  };
  // The count is passed as 0 because the takes concerned are found by the work; the total arrives
  // with its progress reports.
  auto batch = runAudioBatch(title, 0, false, std::nullopt, std::move(summary), std::move(work));
  co_await batch;
}

// Looks for takes whose video does not match their mute settings and runs a batch over them, at
// most once per chapter for this controller.
QCoro::Task<> AudioBatches::finishTakeAudio() {
  if (!studio_.isConnected() || backgroundAudioJob_) co_return;
  const auto connected = studio_.connectedEngineIfAny();
  if (!connected) co_return;
  std::shared_ptr<NativeEngine> engine = connected->first;
  std::string chapterID = connected->second;
  if (takeAudioChecked_.count(chapterID)) co_return;
  auto reading = awaitEngine(this, shortCalls_, engine, &readMismatches, chapterID);
  auto mismatches = co_await reading;
  // A failed read leaves the chapter unmarked, so a later call tries again.
  if (!mismatches.ok()) co_return;
  // Marked before the batch starts, so a chapter whose batch is cancelled or fails is not taken up
  // again by itself.
  takeAudioChecked_.insert(chapterID);
  if (mismatches.value->empty()) co_return;
  const auto count = static_cast<std::int64_t>(mismatches.value->size());
  const std::string title = fmt::format("Finishing mute changes on {} take{}", count, count == 1 ? "" : "s");
  auto summary = [](const NativeBackgroundAudioResult& result) {
    return fmt::format("Brought {} take video{} in line with their mute settings.", result.changed,
                       result.changed == 1 ? "" : "s");
  };
  MusicLevelTools tools = tools_;
  // The work is handed the chapter and not the list read above, which serves only to decide
  // whether to run and to count the takes for the title.
  auto work = [tools](NativeEngine& engine, const std::string& chapter, const TakeAudioProgress& progress,
                      std::stop_token stop) { return reconcileTakeAudio(engine, chapter, progress, tools.remix, stop); };
  auto batch = runAudioBatch(title, count, false, std::nullopt, std::move(summary), std::move(work));
  co_await batch;
}

// ---- Queries and the span

QCoro::Task<std::optional<double>> AudioBatches::musicLevel(std::string takeID) {
  const auto connected = studio_.connectedEngineIfAny();
  if (!connected) co_return std::nullopt;
  std::shared_ptr<NativeEngine> engine = connected->first;
  std::string chapterID = connected->second;
  auto reading = awaitEngine(this, shortCalls_, engine, &readMusicLevel, chapterID, takeID);
  auto level = co_await reading;
  // None means the level isn't known, which callers must keep apart from a level of 0.
  if (!level.ok()) co_return std::nullopt;
  co_return *level.value;
}

QCoro::Task<std::optional<bool>> AudioBatches::backgroundAudioRemoved(std::string takeID) {
  const auto connected = studio_.connectedEngineIfAny();
  if (!connected) co_return std::nullopt;
  std::shared_ptr<NativeEngine> engine = connected->first;
  std::string chapterID = connected->second;
  auto reading = awaitEngine(this, shortCalls_, engine, &readBackgroundRemoved, chapterID, takeID);
  auto removed = co_await reading;
  if (!removed.ok()) co_return std::nullopt;
  // The engine's answer is itself optional, so none can mean no connection, a failed read or an
  // engine that gave no answer.
  co_return *removed.value;
}

// Failures are thrown to the caller as NativeFailure, where the batches set them as the studio's
// error.
QCoro::Task<NativeTakeAudioEditResult> AudioBatches::setTakeAudioRange(std::string takeID, double start, double end) {
  QPointer<AudioBatches> self(this);
  const auto connected = studio_.connectedEngine();
  const std::shared_ptr<NativeEngine> engine = connected.first;
  const std::string chapterID = connected.second;
  auto writing = awaitEngine(this, shortCalls_, engine, &writeAudioRange, chapterID, takeID, start, end);
  auto written = co_await writing;
  // Both tests must come before the value is read, as a dropped or failed call has no result to
  // take.
  if (written.dropped) throw NativeFailure("The studio closed before the take's audio was changed.");
  if (written.failed()) throw NativeFailure(written.failure->message);
  NativeTakeAudioEditResult result = std::move(*written.value);
  // Only a real change is recorded, but the voice revision and the reload below follow either way.
  if (result.changed) studio_.record(result.message);
  studio_.voices().raiseVoiceRevision();
  auto reload = studio_.takeWindow().reloadWindowAndScenes();
  co_await reload;
  co_return result;
}

}  // namespace vb
