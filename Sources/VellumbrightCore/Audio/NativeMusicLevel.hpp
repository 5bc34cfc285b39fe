#pragma once
// Lowering the music under a take's recording: the clip is split once into a vocals and a music
// stem (kept in the chapter's media folder), mixed again with the music at the chosen level into
// a new clip, and the take's shown render is re-mixed with it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "VellumbrightCore/Audio/NativeVoiceMute.hpp"
#include "VellumbrightCore/Finishing/BackgroundAudio.hpp"
#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// The outside work of music levels; an empty member takes the program's own.
struct MusicLevelTools {
  // The Demucs installation (default: the one Settings and the usual places give).
  std::function<std::optional<NativeDemucs>()> locate;
  // One separation for a caller holding the separation slot (default: NativeVocalSeparation::run).
  std::function<std::filesystem::path(const std::filesystem::path& input, const std::filesystem::path& work,
                                      const NativeDemucs& demucs, std::stop_token stop)>
      separate;
  // The re-mix of the take's shown render.
  TakeAudioTools remix;
};

// The clip stems are made from: the take's "musicOriginalClip", else its "clip"; none without.
std::optional<std::string> musicSource(const Document& take);

// The take's "musicLevel", 1 when it has none or isn't found.
double musicLevel(NativeEngine& engine, const std::string& chapterID, const std::string& takeID);

struct RecordingStems {
  std::filesystem::path vocals;
  std::filesystem::path music;
};

// The cached stems of the chapter's clip in media/stems/<clip name>/, separated first when
// either is missing. Fails as mediaURL does, with "Unsafe media reference." for a clip whose
// name can't name a folder, "Reducing music needs Demucs. Install it in Settings → Vocal
// Removal." without an installation, and as the separation does.
RecordingStems recordingStems(NativeEngine& engine, const std::string& chapterID, const std::string& clip,
                              const MusicLevelTools& tools = {}, std::stop_token stop = {});

// Writes vocals + music × level (clamped to 0…1) as 16-bit stereo 44,100 Hz WAV at `to`, the
// whole mix scaled down when its peak passes 0.98. Fails with "Could not read audio from <name>."
// for a vocals stem whose length can't be read or passes two hours.
void mixMusic(const std::filesystem::path& vocals, const std::filesystem::path& music, double level,
              const std::filesystem::path& to, std::stop_token stop = {});

struct MusicPreview {
  std::filesystem::path original;
  std::filesystem::path adjusted;
};

// The take's music source and a mix of it at `level` in this user's private temporary folder;
// the take is not changed. Fails with "This take has no recording." and as recordingStems does.
MusicPreview previewMusicLevel(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                               double level, const MusicLevelTools& tools = {}, std::stop_token stop = {});

// Gives the takes' clips the music at `level`, or their recordings back at 0.995 or more, and
// re-mixes their shown renders. Fails with "Choose a music level between 0 and 1." for a level
// that is not a finite number, before any take.
NativeBackgroundAudioResult setMusicLevel(NativeEngine& engine, const std::string& chapterID,
                                          const std::vector<std::string>& takeIDs, double level,
                                          const TakeAudioProgress& progress = {}, const MusicLevelTools& tools = {},
                                          std::stop_token stop = {});

}  // namespace vb
