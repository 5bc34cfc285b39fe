#pragma once
// What the user does to render jobs from the render queue window, the render history, the take
// toolbar and the render-server settings: list and move jobs still waiting for a slot, carry
// group renames into jobs, list and hide history, cancel a job or link it to its remote job
// again, and find takes by a search text. None of them submits a render; only cancelling talks
// to a server. Each change is a write of one job; a failed write ends the call and the jobs
// written before it keep their changes.
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderTransport;

struct NativeMovedRenders {
  std::int64_t moved = 0;
  std::int64_t skipped = 0;

  bool operator==(const NativeMovedRenders&) const = default;
};

// The jobs of every chapter that wait for a free slot and nothing has picked up yet, so they may
// still be moved; oldest first, a job with no creation time before all others.
std::vector<NativeRenderJobRecord> queuedRenders(NativeEngine& engine);

// Moves the listed waiting jobs to `target` ("server:<id>" or "group:<name>"). A job planned for
// a hosted video service moves only to that service, a bridge job only to bridge servers and
// groups; the ids that could not move are counted as skipped. Renews the writer lease first.
// Throws NativeFailure "Choose an enabled render server or group." for a target that cannot take
// renders, and the lease's and the store's errors.
NativeMovedRenders moveQueuedRenders(NativeEngine& engine, const std::vector<std::string>& jobIDs,
                                     const std::string& target, const NativeRenderConfiguration& configuration);

// Points the unfinished jobs of every renamed group (old name to new name) at the new name; jobs
// of any kind. Each job moves by the name it had before the call, so swapped or chained names
// land where the user put them. Returns the number of jobs rewritten.
std::int64_t retargetRenderJobs(NativeEngine& engine, const std::map<std::string, std::string>& groupRenames);

// The render jobs of one chapter (all chapters when none is given) that were not removed from
// the history, newest first. `filter`: "success", "errors", "active", or anything else for all.
std::vector<NativeRenderJobRecord> renderHistory(NativeEngine& engine, const std::optional<std::string>& chapterID,
                                                 const std::string& filter);

// Removes the chapter's finished jobs from the history ("errors": only the failed ones; "all");
// the jobs and their files stay. Returns how many were removed. Throws NativeFailure
// "Choose errors or all history." for another scope.
std::int64_t deleteRenderHistory(NativeEngine& engine, const std::string& chapterID, const std::string& scope);

// Cancels one active job: one never sent is cancelled at once; one sent is asked to stop at its
// server (awaited without the engine's lock) and stays "cancel_requested" for the status checks.
// Throws NativeFailure "This render has finished or was archived." and the store's errors.
void cancelRender(NativeEngine& engine, const std::string& jobID, const NativeRenderConfiguration& configuration,
                  const NativeRenderTransport& transport, std::stop_token stop = {});

// Links a job to its remote job again so the queue checks it at once without sending a new
// render; an archived, halted or finished job becomes active again. An absent or empty
// `promptID` keeps the saved one. Throws NativeFailure with the reason it refused.
void reconnectRender(NativeEngine& engine, const std::string& jobID, const std::optional<std::string>& promptID,
                     const std::optional<std::string>& serverID);

// The chapter's takes, in chapter order, whose number is the query (as written or as three
// digits) or whose title, role, text, visual or mode contains it, letter case ignored by the
// user's locale. A blank query keeps every take. Throws the chapter's load error, and the
// decoding error of a kept take that is malformed.
std::vector<Take> filterTakes(NativeEngine& engine, const std::string& chapterID, const std::string& query);

}  // namespace vb
