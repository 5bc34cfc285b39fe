#pragma once
// Carries out one recorded video export to its end: the Movie Mode cut, the joined film in a
// private work folder, the copy to the chosen file, and progress and outcome in the record.
#include <functional>
#include <stop_token>
#include <string>

#include "VellumbrightCore/Finishing/ExportClipAudio.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

class NativeEngine;

// The outside work of an export run; an empty member takes the program's own.
struct VideoExportRunTools {
  // The clips' sound: voice removal and the Demucs it uses.
  ExportAudioTools audio;
  // Seconds that keep counting while the computer sleeps; paces the encoding reports.
  std::function<double()> clock;
};

// Never throws: the outcome is the record's "completed", "failed" or "cancelled" with its
// message. An existing file at the record's `outputPath` is never replaced. The work folder is
// removed and the engine's active export released (when it is still `id`) whatever happens.
// `credentials` and `send` reach the Movie Mode text model only.
void runVideoExport(NativeEngine& engine, const std::string& id, const NativeScriptModels::Credentials& credentials,
                    const NativeScriptModels::Send& send, std::stop_token stop = {},
                    const VideoExportRunTools& tools = {});

}  // namespace vb
