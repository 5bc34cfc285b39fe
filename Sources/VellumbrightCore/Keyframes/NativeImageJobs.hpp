#pragma once
// The job document every image run (a take's keyframe, a cast sheet, a storyboard) keeps in
// "native_render_jobs": made before anything is sent, moved through the status words while the
// run works, left in a final status when it ends. The studio's job list reads it, and it is the
// one record of whether a paid request may have been charged without a picture coming back.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

namespace NativeImageJobs {

inline constexpr const char* collection = "native_render_jobs";

// The kinds of image job.
inline constexpr const char* keyframeKind = "keyframe";
inline constexpr const char* sheetKind = "sheet";
inline constexpr const char* storyboardKind = "storyboard";

// Status words, in the order a run passes through them.
inline constexpr const char* preparing = "preparing";
inline constexpr const char* directing = "directing";
inline constexpr const char* adapting = "adapting";
inline constexpr const char* submitting = "submitting";
inline constexpr const char* resultSaved = "result-saved";
inline constexpr const char* completed = "completed";
inline constexpr const char* failed = "failed";
inline constexpr const char* needsAttention = "needs-attention";

// How an image run ends. Nothing moves a job out of these; "needs-attention" is not one of the
// render queue's final statuses, so code that repairs jobs tests for it by name.
inline const std::set<std::string, std::less<>> finalStatuses{completed, failed, needsAttention};

// The run failed while a paid request was in flight: the provider may have charged for it.
inline constexpr const char* interruptedResponse =
    "The provider response was interrupted. Check your provider account before resubmitting; it may already have "
    "charged.";
// The engine found the run still working when it started again.
inline constexpr const char* interruptedByStop =
    "Interrupted when the engine stopped. Review the provider before retrying; a request may already have been "
    "charged.";

// "Keyframe" or "Closing keyframe", " · Take ", the take's integer "number" (0 without one),
// " · " and its text "title" ("Take" without one).
std::string keyframeTitle(const Document& take, NativeKeyframeSlot slot);
// "Storyboard · " and the number of distinct takes among the board's frames, " takes".
std::string storyboardTitle(const std::vector<std::string>& frameTakeIDs);

// Each inserts a new job in "preparing" through one insert command and returns its id (a new
// lower-case UUID); `createdAt` is the engine's clock. A failed insert throws the store's error,
// so a run that cannot record itself sends nothing.
// Keyframe jobs also name the take and the requested image model.
std::string createKeyframeJob(NativeEngine& engine, const std::string& chapterID, const Document& take,
                              NativeKeyframeSlot slot, const std::string& model);
std::string createSheetJob(NativeEngine& engine, const std::string& chapterID, const std::string& title);
std::string createStoryboardJob(NativeEngine& engine, const std::string& chapterID,
                                const std::vector<std::string>& frameTakeIDs);

// The one update command of a job: `status` and `message` set together with every extra field
// (an extra "status" or "message" wins), by "_id" only, never creating a document.
Document updateCommand(const std::string& jobID, const std::string& status, const std::string& message,
                       const Document& extra);

// The run's own failure as its final status: "needs-attention" with `interruptedResponse` when a
// paid request's outcome is unknown, else "failed" with the failure's own description.
void finish(NativeEngine& engine, const std::string& jobID, bool outcomeUnknown, const std::string& description);

}  // namespace NativeImageJobs

// Sends `NativeImageJobs::updateCommand`. Never fails: a job update that does not land leaves
// the job as it was, and the run goes on (the failure goes to the engine log).
void updateKeyframeJob(NativeEngine& engine, const std::string& jobID, const std::string& status,
                       const std::string& message, const Document& extra);
void updateKeyframeJob(NativeEngine& engine, const std::string& jobID, const std::string& status,
                       const std::string& message);

}  // namespace vb
