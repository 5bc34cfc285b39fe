#pragma once
// The one call that generates, or resumes, a chapter's script: it picks the steps still to do
// from the run state saved in the chapter, runs them in order, and turns every stop or failure
// into a saved run record and one sentence.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptRunState.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

class NativeEngine;

struct NativeScriptProgress {
  std::string stage;
  std::string message;
  std::optional<std::string> focus;
  std::optional<std::int64_t> current;
  std::optional<std::int64_t> total;
  bool operator==(const NativeScriptProgress&) const = default;
};

// The last progress a step of the run reported, shared by every step and child task.
struct NativeScriptProgressMemory {
  std::mutex lock;
  NativeScriptProgress last{"transcription", "", std::nullopt, std::nullopt, std::nullopt};
};

using ScriptProgress = std::function<void(const NativeScriptProgress& progress)>;

// What every step of one run receives.
struct ScriptContext {
  NativeScriptModels::Credentials credentials;
  NativeScriptModels::Send send;
  ScriptProgress progress;
  // Fails with platform::TaskCancelled once the run is stopped.
  NativeScriptModels::Wait wait;
  std::shared_ptr<NativeScriptProgressMemory> memory;
  std::stop_token stop;

  // Stores `value` as the run's last progress, then reports it.
  void report(const NativeScriptProgress& value) const;
  // Reports a passing line of `stage`, with the counters of the last report when it was of the
  // same stage; the last progress stays as it was.
  void status(const std::string& stage, const std::string& message) const;
  // Fails with platform::TaskCancelled once the run is stopped.
  void checkStopped() const;
};

// One run in progress: the chapter as the run has it and what its saves check against.
struct ScriptRun {
  NativeEngine& engine;
  std::string chapterID;
  Document document;
  ScriptSaveBase base;
  ScriptContext context;

  // Saves the run's chapter (see persistScript); `document` then holds what was saved.
  void save();
};

// The steps of a run. Steps that this version does not have yet are left empty; a run that
// reaches one stops there with a failure record.
struct ScriptSteps {
  std::function<bool(const Document& document)> needsBreakdown;
  std::function<void(ScriptRun& run)> breakdown;
  std::function<void(ScriptRun& run)> generateTakes;
  std::function<void(ScriptRun& run)> directions;
  std::function<void(ScriptRun& run)> sceneDetection;
  std::function<void(ScriptRun& run)> characterLinks;
  std::function<bool(const Document& document)> addsSoundEffects;
  // Works on the stored chapter, not on the run's copy.
  std::function<void(ScriptRun& run)> soundEffects;
};

// The steps the studio's runs use.
const ScriptSteps& scriptSteps();

// The sentence of a run that was stopped.
inline constexpr const char* scriptStoppedMessage =
    "Stopped. Completed work is saved; choose Resume Script Generation to continue.";

// Runs or resumes the chapter's script and returns the finished run's message. An empty `wait`
// sleeps, ending early when `stop` is requested. Fails with the sentence of the failure record,
// with platform::TaskCancelled when stopped, or with the heartbeat's or the load's error.
std::string generateChapterScript(NativeEngine& engine, const std::string& chapterID, const NativeScriptModels::Credentials& credentials,
                                  const NativeScriptModels::Send& send, const ScriptProgress& progress,
                                  NativeScriptModels::Wait wait = {},
                                  std::stop_token stop = {}, const ScriptSteps& steps = scriptSteps());

}  // namespace vb
