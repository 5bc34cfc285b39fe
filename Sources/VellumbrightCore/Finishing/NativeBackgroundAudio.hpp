#pragma once
// The background audio of rendered takes: the renderer's own sound played under a take's
// recording. Asking whether a take's shown render plays without it, and removing or restoring
// it for chosen takes through the take-audio re-mix.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "VellumbrightCore/Audio/NativeVoiceMute.hpp"
#include "VellumbrightCore/Finishing/BackgroundAudio.hpp"

namespace vb {

class NativeEngine;

// The shown render's "backgroundRemoved" (false when it was never re-mixed or the value is no
// flag); none when the take shows no render. Fails as loading the chapter does ("Chapter not
// found." and the like).
std::optional<bool> backgroundAudioRemoved(NativeEngine& engine, const std::string& chapterID,
                                           const std::string& takeID);

// Mutes the video's own sound of the takes (`keep` false) or un-mutes it (`keep` true), leaving
// their voice and music settings alone, and re-mixes each take's shown render: one setTakeAudio
// call, whose result and failures come back unchanged.
NativeBackgroundAudioResult setBackgroundAudio(NativeEngine& engine, const std::string& chapterID,
                                               const std::vector<std::string>& takeIDs, bool keep,
                                               const TakeAudioProgress& progress = {},
                                               const TakeAudioTools& tools = {}, std::stop_token stop = {});

}  // namespace vb
