#pragma once
// Script revisions from the studio: a revision of chosen takes after a cost question, resuming
// one that was cut off, its progress while it runs and why it ended otherwise, and keeping or
// discarding its proposals with the reloads a kept change needs. A revision runs on the studio's
// paid job runner but does not make the model busy: other work goes on meanwhile.
// Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "VellumbrightCore/ScriptMode/NativeScriptRevisions.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

namespace vb {

class PaidJobRunner;
class StudioModel;

class RevisionController : public QObject {
  Q_OBJECT
 public:
  // A view's request to open the script revision sheet for these takes; a fresh `id` opens it
  // again for the same takes.
  struct ScriptRevisionRequest {
    std::string id;
    std::vector<std::string> takeIDs;
    bool operator==(const ScriptRevisionRequest&) const = default;
  };

  // `studio` owns this controller and outlives it.
  explicit RevisionController(StudioModel& studio);
  ~RevisionController() override;

  // Starts a revision of the request's takes after the cost question; returns at once. Ignored
  // while a revision runs.
  void reviseTakes(const NativeRevisionRequest& request);
  // Resumes a stored revision for the takes still without a proposal; asks no cost question.
  void resumeRevision(const std::string& jobID);
  // Stops the running revision; the proposals already returned stay stored.
  void stop();
  // Keeps or discards the proposals of `takeIDs`; throws the engine's sentence.
  QCoro::Task<> decideRevision(std::string jobID, std::vector<std::string> takeIDs, bool keep);

  // ---- Read by the revision views (announced by revisionChanged())
  bool running() const;
  std::optional<NativeScriptProgress> revisionProgress() const;
  std::optional<std::string> revisionFailure() const;
  std::int64_t revisionsChanged() const;
  const std::optional<ScriptRevisionRequest>& revisionRequest() const { return revisionRequest_; }
  void setRevisionRequest(std::optional<ScriptRevisionRequest> request);
  // Asks for the revision sheet for `takeIDs` under a fresh id.
  void requestRevision(std::vector<std::string> takeIDs);

 signals:
  void revisionChanged();

 private:
  void run(bool withEstimate, const std::vector<std::string>& anchors, NativeRevisionRequest request,
           std::optional<std::string> jobID);

  StudioModel& studio_;
  std::unique_ptr<PaidJobRunner> runner_;
  std::optional<ScriptRevisionRequest> revisionRequest_;
};

}  // namespace vb
