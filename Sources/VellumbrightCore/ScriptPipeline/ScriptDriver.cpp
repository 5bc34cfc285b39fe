#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "Platform/Wait.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptMode.hpp"
#include "VellumbrightCore/ScriptMode/ScriptBreakdown.hpp"
#include "VellumbrightCore/ScriptPipeline/CharacterLinks.hpp"
#include "VellumbrightCore/ScriptPipeline/DirectionsPass.hpp"
#include "VellumbrightCore/ScriptPipeline/SceneDetectionStep.hpp"
#include "VellumbrightCore/ScriptPipeline/SoundEffectsPass.hpp"
#include "VellumbrightCore/ScriptPipeline/TakeGeneration.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptWork.hpp"

namespace vb {

void ScriptContext::report(const NativeScriptProgress& value) const {
  {
    std::lock_guard guard(memory->lock);
    memory->last = value;
  }
  if (progress) progress(value);
}

void ScriptContext::status(const std::string& stage, const std::string& message) const {
  NativeScriptProgress line{stage, message, std::nullopt, std::nullopt, std::nullopt};
  {
    std::lock_guard guard(memory->lock);
    if (memory->last.stage == stage) {
      line.focus = memory->last.focus;
      line.current = memory->last.current;
      line.total = memory->last.total;
    }
  }
  if (progress) progress(line);
}

void ScriptContext::checkStopped() const {
  if (stop.stop_requested()) throw platform::TaskCancelled();
}

void ScriptRun::save() { persistScript(engine, document, base); }

namespace {

// Leaves the engine's set of running chapters however the run ends.
class Reservation {
 public:
  Reservation(NativeEngine& engine, const std::string& chapterID) : engine_(engine), chapterID_(chapterID) {
    auto lock = engine_.serialise();
    auto& chapters = engine_.state<ScriptWork>().chapters;
    if (chapters.contains(chapterID_)) throw NativeFailure("This chapter is already processing.");
    chapters.insert(chapterID_);
  }
  ~Reservation() {
    auto lock = engine_.serialise();
    engine_.state<ScriptWork>().chapters.erase(chapterID_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

 private:
  NativeEngine& engine_;
  std::string chapterID_;
};

std::string failureSentence(const std::string& stage, const std::string& reason) {
  if (stage == "breakdown")
    return "Script breakdown stopped: " + reason + " Use Resume Script Generation to continue; finished sections are kept.";
  if (stage == "sound-effects")
    return "Script saved. Sound effects pass stopped: " + reason +
           " Use Resume Script Generation to finish the remaining takes; takes that have sound effects keep them.";
  if (stage == "scenes") return "Script saved. Scene detection failed: " + reason + " Use Resume Script Generation to retry.";
  if (stage == "character-links")
    return "Script saved. Character linking failed: " + reason + " Use Resume Script Generation to retry.";
  if (stage == "directions") return "First script pass saved. " + reason + " Use Resume Script Generation to continue.";
  return reason;
}

std::string finalMessage(const Document& document) {
  auto job = document.find("job");
  if (job != document.end())
    if (auto message = fields::text(*job, "message")) return *message;
  return "Script ready.";
}

// Records the failure of the step at `stage` in the stored chapter and fails with its sentence.
[[noreturn]] void recordFailure(ScriptRun& run, const std::string& stage, std::exception_ptr error) {
  bool cancelled = false;
  std::string reason;
  try {
    std::rethrow_exception(error);
  } catch (const platform::TaskCancelled&) {
    cancelled = true;
  } catch (const NativeFailure& failure) {
    reason = failure.message;
  } catch (const std::exception& other) {
    reason = other.what();
  } catch (...) {
    reason = "Script generation failed.";
  }
  const std::string sentence = cancelled ? scriptStoppedMessage : failureSentence(stage, reason);
  try {
    try {
      LoadedChapter current = load(run.engine, run.chapterID);
      run.document = std::move(current.project);
      run.base = ScriptSaveBase{run.document, current.revision};
    } catch (...) {
    }
    run.document["job"] = {{"status", "failed"}, {"stage", stage}, {"message", sentence}};
    auto directionJob = run.document.find("directionJob");
    if (directionJob != run.document.end() && directionJob->is_object() && fields::textIs(*directionJob, "status", "running")) {
      (*directionJob)["status"] = "failed";
      (*directionJob)["message"] = sentence;
    }
    run.save();
  } catch (...) {
  }
  if (cancelled) std::rethrow_exception(error);
  throw NativeFailure(sentence);
}

void runStep(ScriptRun& run, const std::function<void(ScriptRun&)>& step, const std::string& stage) {
  try {
    if (!step) throw NativeFailure("This step of script generation is not available in this version.");
    step(run);
  } catch (...) {
    recordFailure(run, stage, std::current_exception());
  }
}

}  // namespace

const ScriptSteps& scriptSteps() {
  static const ScriptSteps steps = [] {
    ScriptSteps made;
    made.needsBreakdown = NativeScriptMode::needsBreakdown;
    made.breakdown = NativeScriptMode::runScriptBreakdown;
    made.addsSoundEffects = addsSoundEffects;
    made.soundEffects = runSoundEffects;
    made.generateTakes = generateTakes;
    made.directions = runDirections;
    made.sceneDetection = runSceneDetection;
    made.characterLinks = runCharacterLinks;
    return made;
  }();
  return steps;
}

std::string generateChapterScript(NativeEngine& engine, const std::string& chapterID, const NativeScriptModels::Credentials& credentials,
                                  const NativeScriptModels::Send& send, const ScriptProgress& progress,
                                  NativeScriptModels::Wait wait, std::stop_token stop,
                                  const ScriptSteps& steps) {
  engine.heartbeat();
  Reservation reservation(engine, chapterID);
  if (!wait) wait = [stop](double seconds) { platform::waitFor(seconds, stop); };
  ScriptContext context{credentials, send, progress, std::move(wait),
                        std::make_shared<NativeScriptProgressMemory>(), stop};
  LoadedChapter loaded = load(engine, chapterID);
  ScriptRun run{engine, chapterID, loaded.project, {loaded.project, loaded.revision}, std::move(context)};

  const Document& document = run.document;
  bool hasTakes = false;
  for (const Document& take : fields::listOf(document, "shots"))
    if (take.is_object()) hasTakes = true;
  const Document none = Document::object();
  auto jobAt = document.find("job");
  const Document& job = jobAt != document.end() && jobAt->is_object() ? *jobAt : none;
  auto directionAt = document.find("directionJob");
  const bool hasDirectionJob = directionAt != document.end() && directionAt->is_object();
  const bool jobFailed = fields::textIs(job, "status", "failed");
  const std::string stage = fields::text(job, "stage").value_or("");

  auto soundEffectsAndReload = [&] {
    runStep(run, steps.soundEffects, "sound-effects");
    try {
      LoadedChapter finished = load(engine, chapterID);
      return finalMessage(finished.project);
    } catch (...) {
      recordFailure(run, "sound-effects", std::current_exception());
    }
  };
  auto chainA = [&] {
    if (!run.document.contains("scenes")) runStep(run, steps.sceneDetection, "scenes");
    runStep(run, steps.characterLinks, "character-links");
    if (steps.addsSoundEffects && steps.addsSoundEffects(run.document)) return soundEffectsAndReload();
    return finalMessage(run.document);
  };

  if (!hasTakes) {
    if (steps.needsBreakdown && steps.needsBreakdown(run.document)) runStep(run, steps.breakdown, "breakdown");
    runStep(run, steps.generateTakes, "transcription");
    runStep(run, steps.directions, "directions");
    return chainA();
  }
  if (stage == "sound-effects" && jobFailed) return soundEffectsAndReload();
  if (hasDirectionJob && !fields::textIs(*directionAt, "status", "complete")) {
    runStep(run, steps.directions, "directions");
    return chainA();
  }
  if ((stage == "scenes" || stage == "character-links") && jobFailed) return chainA();
  throw NativeFailure("This chapter already has takes.");
}

}  // namespace vb
