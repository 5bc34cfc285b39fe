#pragma once
// A take's audio settings (its voice muted, the video's own sound muted, the video's music
// removed) and its renders re-mixed from the raw render to match. Every mix made is remembered
// on the render under its mix key, so switching back to it costs no encode.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "VellumbrightCore/Finishing/BackgroundAudio.hpp"
#include "VellumbrightCore/Finishing/ExportClipAudio.hpp"
#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"

namespace vb {

class NativeEngine;

// The outside work of a re-mix; an empty member takes the program's own.
struct TakeAudioTools {
  // The finishing encode (default: NativeRenderFinishing::encode).
  NativeRenderFinishing::Encoder encoder;
  // Separations of the raw render's sound (voices removed; music removed).
  ExportAudioTools separation;
  // Whether the music-separation model is in place (default: NativeMusicRemoval::isModelDownloaded).
  std::function<bool()> musicModelReady;
  // Downloads that model, telling the fraction done (default: NativeMusicRemoval::prepareModel).
  std::function<void(const std::function<void(double)>& fraction, std::stop_token stop)> prepareMusicModel;
};

// A take's wanted audio: each setting given is stored; a missing one stays as it is.
struct TakeAudioSettings {
  std::optional<bool> voiceMuted;
  std::optional<bool> videoAudioMuted;
  std::optional<bool> videoMusicRemoved;
};

// The mix key of the include flags: "voice"/"novoice" + "-" + "video"/"effects"/"novideo".
std::string mixKey(bool voice, bool video, bool music);

// The render's finished files by mix key: its "mixes" (entries that are text), completed with
// its current "file" under the key of its flags and its "fileWithBackground" under
// "voice-video", where those keys are still free.
Document knownMixes(const Document& render);

// The render fields that make `render` show the mix of the include flags, encoding it from the
// raw render when no file of that mix exists; nothing when it already shows that mix. With a
// new take clip `audio` the earlier mixes are forgotten and the new file name gets a fresh
// suffix. Writes no document. Fails with "its raw render isn't available, so its audio can't be
// remixed.", "its recording is missing.", "Unsafe media reference." for a file name the render's
// id cannot safely make, a separation's reason, or the encoder's failure; a stop request is
// platform::TaskCancelled.
std::optional<Document> remix(NativeEngine& engine, const std::string& chapterID, const Document& project,
                              const Document& render, bool voice, bool video, bool music,
                              const std::optional<std::string>& audio, const TakeAudioTools& tools = {},
                              std::stop_token stop = {});

// Writes `fields` onto the chapter's render `renderID` (a null value removes its key), lists a
// new "file" among the archive's files, and saves. A render the chapter lacks changes nothing.
void recordRenderFields(NativeEngine& engine, const std::string& chapterID, const std::string& renderID,
                        const Document& fields);

// Stores the settings on the unlocked takes of `takeIDs`, then re-mixes each take's render
// (`renderID` when it is that take's, else the shown one) to match. A stop request before a
// take's re-mix is recorded puts back the earlier settings of that take and the later ones.
NativeBackgroundAudioResult setTakeAudio(NativeEngine& engine, const std::string& chapterID,
                                         const std::vector<std::string>& takeIDs, const TakeAudioSettings& settings,
                                         const std::optional<std::string>& renderID = std::nullopt,
                                         const TakeAudioProgress& progress = {}, const TakeAudioTools& tools = {},
                                         std::stop_token stop = {});

// setTakeAudio with only the voice setting.
NativeBackgroundAudioResult setVoiceMuted(NativeEngine& engine, const std::string& chapterID,
                                          const std::vector<std::string>& takeIDs, bool muted,
                                          const std::optional<std::string>& renderID = std::nullopt,
                                          const TakeAudioTools& tools = {}, std::stop_token stop = {});

// Ids of the takes whose shown render (a completed one with a raw render to re-mix from) shows
// another mix than the take's settings ask for; locked takes are left out. In chapter order.
std::vector<std::string> takeAudioMismatches(NativeEngine& engine, const std::string& chapterID);

// Re-mixes the takes of takeAudioMismatches to their settings; no work without mismatches.
NativeBackgroundAudioResult reconcileTakeAudio(NativeEngine& engine, const std::string& chapterID,
                                               const TakeAudioProgress& progress = {},
                                               const TakeAudioTools& tools = {}, std::stop_token stop = {});

// Ids of the chapter's takes whose voice is muted.
std::set<std::string> mutedVoiceTakeIDs(NativeEngine& engine, const std::string& chapterID);

// One speaker of a chapter: the name as its first take writes it, and counts of its takes.
struct NativeSpeaker {
  std::string name;
  std::int64_t takes = 0;
  std::int64_t muted = 0;
  std::int64_t inSelection = 0;
  friend bool operator==(const NativeSpeaker&, const NativeSpeaker&) = default;
};

// The chapter's speakers (takes with a "role"), most takes first, ties in order of first
// appearance; roles that differ only in case or white space are one speaker.
std::vector<NativeSpeaker> speakers(NativeEngine& engine, const std::string& chapterID,
                                    const std::vector<std::string>& selection);

// Mutes or unmutes the voice of every take of the speaker `name` (any spelling of the same
// speaker; empty: the takes without a speaker), limited to `takeIDs` when given.
NativeBackgroundAudioResult setSpeakerMuted(NativeEngine& engine, const std::string& chapterID,
                                            const std::string& name, bool muted,
                                            const std::optional<std::vector<std::string>>& takeIDs = std::nullopt,
                                            const TakeAudioProgress& progress = {}, const TakeAudioTools& tools = {},
                                            std::stop_token stop = {});

}  // namespace vb
