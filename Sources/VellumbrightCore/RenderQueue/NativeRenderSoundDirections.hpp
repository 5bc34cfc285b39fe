#pragma once
// Timed sound cues for lip-sync takes before they are previewed and queued: a take that wants
// sound effects keeps the direction it has, and otherwise the chapter's text model writes one,
// which is kept in the take so it is paid for once.
#include <stop_token>
#include <string>
#include <vector>

#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

class NativeEngine;

// The requests in the same order, with `soundEffectsPrompt` filled in for every "DIALOGUE" take
// that renders with its recording and wants sound effects: the request's own direction (even a
// blank one counts as given), else the take's stored cues, trimmed; with neither, a direction
// the model writes, which must pass the cue check and is then also stored as the take's cues
// (when it still has none). With the run's `includeSoundEffects` off nothing is read.
//
// Fails as a whole, with no request changed, when stopped (platform::TaskCancelled), when the
// chapter cannot be read, when a model call fails, or when an answer is over 4,000 characters
// or fails the cue check; directions stored before the failure stay stored. The model is asked
// outside the engine's lock.
std::vector<NativeRenderItem> prepareRenderSoundDirections(NativeEngine& engine, const std::string& chapterID,
                                                           const std::vector<NativeRenderItem>& items,
                                                           const NativeRenderOptions& options,
                                                           const NativeScriptModels::Credentials& credentials,
                                                           const NativeScriptModels::Send& send,
                                                           NativeScriptModels::Wait wait = {}, std::stop_token stop = {});

}  // namespace vb
