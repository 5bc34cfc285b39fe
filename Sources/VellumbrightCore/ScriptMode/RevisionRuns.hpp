#pragma once
// Script revision runs: starting a revision of chosen takes, running it in batches of takes with
// a few batches at the model at once, saving each batch's proposals as soon as it ends, and
// resuming a failed revision with the takes that still have no proposal.
#include <stop_token>
#include <string>

#include "VellumbrightCore/ScriptMode/NativeScriptRevisions.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

namespace vb {

class NativeEngine;

namespace NativeScriptRevisions {

// The outside calls of a run. An empty `wait` sleeps on the monotonic clock and ends early with
// platform::TaskCancelled once `stop` is requested.
struct RevisionCalls {
  NativeScriptModels::Credentials credentials;
  NativeScriptModels::Send send;
  ScriptProgress progress;
  NativeScriptModels::Wait wait = {};
  std::stop_token stop = {};
};

// Batches at the model at once.
inline constexpr std::size_t revisionBatchesInFlight = 5;

// Checks the request, stores a new "running" revision of the chapter and runs it; returns the
// revision's id once every take has a proposal. A failed check writes nothing. A failed or
// stopped run leaves the revision "failed" with the proposals made so far, then throws (a stop
// as platform::TaskCancelled).
std::string reviseTakes(NativeEngine& engine, const std::string& chapterID, const NativeRevisionRequest& request,
                        const RevisionCalls& calls);

// Runs a "failed" revision again for the takes that have no proposal yet; fails with "This
// revision does not need resuming." for any other revision, and as reviseTakes does.
void resumeScriptRevision(NativeEngine& engine, const std::string& chapterID, const std::string& jobID,
                          const RevisionCalls& calls);

// Run when the studio opens a library: a revision still "running" was cut off by the end of the
// engine that ran it, so it becomes "failed" and can be reviewed and resumed. Never throws.
void recoverInterruptedRevisions(NativeEngine& engine);

}  // namespace NativeScriptRevisions
}  // namespace vb
