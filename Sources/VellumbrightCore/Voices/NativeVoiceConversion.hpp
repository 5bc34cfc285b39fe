#pragma once
// Speech to speech for recorded takes: every spoken take of the chosen characters is sent to
// ElevenLabs one at a time, and what comes back is fitted to the take's length and kept as a
// preview beside the take's recording, in a voice job of the chapter ("voiceJobs"), until the
// user keeps or discards it. Each take's outcome is saved as soon as it is known, so a run cut
// short loses nothing, and the next run converts only what is still to do.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>  // the plan holds take records by value

#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/Voices/NativeVoiceAPI.hpp"

namespace vb {

class NativeEngine;

// The voice jobs this engine is running (engine.state<ActiveVoiceJobs>()).
struct ActiveVoiceJobs {
  std::mutex lock;
  std::set<std::string> ids;
};

struct VoiceConversionPlan {
  // Take records still to convert, each with the voice it goes to, in take order.
  std::vector<std::pair<Document, std::string>> todo;
  // Takes that already have their new voice or a preview waiting for review.
  std::int64_t done = 0;
};

struct VoiceConversionCounts {
  std::int64_t todo = 0;
  std::int64_t done = 0;
  bool operator==(const VoiceConversionCounts&) const = default;
};

// Which takes of `document` a voice change of `names` converts, limited to `takeIDs` when given.
// Fails with "Choose a voice for <name> first." when a name has no character with a voice.
VoiceConversionPlan takesToConvert(const Document& document, const std::vector<std::string>& names,
                                   const std::optional<std::vector<std::string>>& takeIDs);

// The counts the voice change dialog shows, for every take of `names`.
VoiceConversionCounts voiceConversionCounts(NativeEngine& engine, const std::string& chapterID,
                                            const std::vector<std::string>& names);

// Converts the takes and returns the run's summary (also the job's final message). `progress`
// is told before each take and may hold the run there; `stop` ends the run before the next take.
std::string convertVoices(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& names,
                          const std::optional<std::vector<std::string>>& takeIDs,
                          const NativeVoiceAPI::Credentials& credentials, const NativeVoiceAPI::Send& send,
                          const ScriptProgress& progress, std::stop_token stop = {});

}  // namespace vb
