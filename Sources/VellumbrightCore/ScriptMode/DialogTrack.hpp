#pragma once
// The one-voice dialog track of a script chapter: every line spoken with one narration voice,
// laid out with fixed pauses in one WAV file, and a timed cue per line.
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptRecords.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/Voices/NativeNarration.hpp"

namespace vb::NativeScriptMode {

// Zero bytes for the whole number of 24 kHz 16-bit samples in `seconds`.
std::string silence(double seconds);

// Speaks `lines` with `voice`, at most five lines at once (each line's delivery guiding its
// performance), and writes the track to `output` as a whole: 0.3 s of lead-in, the lines with
// 0.35 s between them, 0.3 s of tail. A speech request refused with 429 or 5xx is tried again
// after `wait` (by default a real sleep that `stop` cuts short) has waited 5, 20 and 45 seconds.
// The cost is priced at `now`. Fails with "Add the dialog first.", "Choose a voice for the
// dialog.", the speech service's failure, or when the track would pass two hours; nothing is
// written then.
NativeScriptPerformance generateTrack(const std::vector<NativeScriptDialogLine>& lines, const std::string& voice,
                                      const std::filesystem::path& output, const NativeNarration::Credentials& credentials,
                                      const NativeNarration::Send& send, NativeScriptModels::Wait wait,
                                      const ScriptProgress& progress, std::stop_token stop = {},
                                      const platform::NowFunction& now = platform::Clock::now);

}  // namespace vb::NativeScriptMode
