#pragma once
// A chapter's script runs as the studio sees them: each run starts after its cost question, on a
// thread of its own, reports live progress, stops after its current step when asked, and leaves
// an outcome behind; before a chapter's first run the cast of the book's other chapters is
// offered for import. Main thread only; engine calls go through awaitEngine.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/Books/NativeCastImport.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

class QThreadPool;

namespace vb {

class NativeEngine;
class StudioModel;
struct StudioEnvironment;

class ScriptController : public QObject {
  Q_OBJECT
 public:
  // How the last run of a chapter ended.
  struct ScriptOutcome {
    std::string message;
    bool failed = false;
    std::string stage;
    bool operator==(const ScriptOutcome&) const = default;
  };
  // Asks the views to show the progress window of one chapter.
  struct ScriptModal {
    std::string id;
    bool operator==(const ScriptModal&) const = default;
  };
  // The cast-import offer: the chapter, the book's title as the offer shows it, the candidates.
  struct CastImportRequest {
    std::string id;
    std::string book;
    std::vector<NativeCastImportItem> items;
    bool operator==(const CastImportRequest&) const = default;
  };

  // `studio` owns this controller and outlives it.
  ScriptController(StudioModel& studio, const StudioEnvironment& environment);
  // Stops every run and waits for their threads.
  ~ScriptController() override;

  // ---- What the views read (scriptJobsChanged() announces every change)
  const std::map<std::string, NativeScriptProgress>& scriptJobs() const { return scriptJobs_; }
  const std::map<std::string, ScriptOutcome>& scriptOutcomes() const { return scriptOutcomes_; }
  const std::optional<ScriptModal>& scriptModal() const { return scriptModal_; }
  void setScriptModal(std::optional<ScriptModal> modal);
  const std::optional<CastImportRequest>& castImportRequest() const { return castImportRequest_; }
  // The offer's window clears the request when it closes.
  void setCastImportRequest(std::optional<CastImportRequest> request);
  // What the user chose in the offer; unset or empty when the offer was skipped.
  const std::optional<std::vector<NativeCastImportItem>>& castImportChoice() const { return castImportChoice_; }
  void setCastImportChoice(std::optional<std::vector<NativeCastImportItem>> choice);
  // A run is in progress for some chapter.
  bool running() const { return !scriptJobs_.empty(); }

  // ---- Actions
  // Starts (or resumes) the chapter's run and returns at once; nothing without a connected
  // engine or while the chapter already runs.
  void generateScript(const std::string& chapterID);
  // Asks the chapter's run to stop after its current step.
  void stopScript(const std::string& chapterID);
  // Continues the first run of the pending chapter: the cast-import offer, or the run at once.
  QCoro::Task<> beginPendingScript();
  // The offer for `chapterID` closed: imports what was chosen, then starts the run.
  QCoro::Task<> finishCastImport(std::string chapterID);

  // One progress value of a chapter's run, on the main thread: shown, then the chapter list is
  // read again and the takes reloaded when the selected chapter's take count changed. Values
  // of a run that is stopping or over are dropped. Returns when the reload is done.
  QCoro::Task<> scriptProgress(std::string chapterID, NativeScriptProgress progress);

 signals:
  // `scriptJobs`, `scriptOutcomes`, `scriptModal`, `castImportRequest` or `castImportChoice` changed.
  void scriptJobsChanged();

 private:
  struct Run;
  struct Ending;

  QCoro::Task<> runScript(std::shared_ptr<NativeEngine> engine, std::string chapterID, std::string firstStage,
                          std::shared_ptr<Run> run);
  void endRun(const std::string& chapterID, const std::shared_ptr<Run>& run);
  void setJob(const std::string& chapterID, std::optional<NativeScriptProgress> progress);
  void setOutcome(const std::string& chapterID, std::optional<ScriptOutcome> outcome);
  std::shared_ptr<NativeEngine> connectedEngine() const;

  StudioModel& studio_;
  NativeScriptModels::Credentials credentials_;
  NativeScriptModels::Send send_;
  // Each run takes a thread of its own, so a long run never holds up another.
  QThreadPool* runThreads_;

  std::map<std::string, NativeScriptProgress> scriptJobs_;
  std::map<std::string, ScriptOutcome> scriptOutcomes_;
  std::map<std::string, std::shared_ptr<Run>> scriptTasks_;
  std::optional<ScriptModal> scriptModal_;
  std::optional<CastImportRequest> castImportRequest_;
  std::optional<std::vector<NativeCastImportItem>> castImportChoice_;
  // Chapter reads of progress values finish out of order; only the latest one started applies.
  std::uint64_t chapterReads_ = 0;
};

}  // namespace vb
