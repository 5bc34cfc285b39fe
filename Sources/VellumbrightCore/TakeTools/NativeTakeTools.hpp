#pragma once
// The take tools: changes to the saved render prompts of chosen takes of one chapter, run over
// several takes at once. Adding sound effects may first ask the chapter's text model for timed
// sound cues. A run reserves its takes, so two tool runs never work on the same take.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

class NativeEngine;

enum class NativeTakeTool { addLinkedSubjects, removeLinkedSubjects, addSoundEffects, removeSoundEffects };

namespace NativeTakeTools {

const std::vector<NativeTakeTool>& allCases();
// "addLinkedSubjects", "removeLinkedSubjects", "addSoundEffects", "removeSoundEffects".
std::string rawValue(NativeTakeTool tool);
std::optional<NativeTakeTool> fromRaw(std::string_view raw);
// "Add Sound Effects", ...
std::string title(NativeTakeTool tool);
// Whether the tool may call a text model (only adding sound effects does).
bool mayUseModel(NativeTakeTool tool);

}  // namespace NativeTakeTools

struct NativeTakeToolRequest {
  NativeTakeTool tool = NativeTakeTool::addSoundEffects;
  std::optional<std::string> model;  // the model that writes sound cues; none: no model call
  bool replaceCues = false;          // also rewrite the cues of takes that have some
};

// Engine state, reached with `engine.state<TakeToolWork>()` while holding the engine's lock:
// chapter id + ":" + take id of every take a tool run is working on.
struct TakeToolWork {
  std::set<std::string> reservations;
};

// The HTTP transport of the cue requests: performs one exchange and returns the body of a
// successful reply, failing otherwise. `stop` is the run's: it ends the exchange early, so a
// stopped run never waits for the model's answer.
using TakeToolSend = std::function<std::string(const platform::HttpRequest& request, std::stop_token stop)>;

using TakeToolProgress = std::function<void(const std::string& message)>;
// Told once per take when its work ends: takes done so far, takes in all, the take's id.
using TakeToolFinished = std::function<void(std::int64_t done, std::int64_t total, const std::string& takeID)>;

// Applies `request` to the takes (duplicates count once, started in ascending id order) with up
// to `workers` takes at once, and returns the run's summary. Fails with "The engine is
// stopping.", "Select takes first." or, when another run holds one of the takes, "A prompt tool
// is already processing one of these takes. Other takes can run independently." (then nothing is
// reserved); with platform::TaskCancelled when stopped. A take's own failure becomes its
// "Not changed — " line of the summary.
std::string applyTakeTool(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& takeIDs,
                          const NativeTakeToolRequest& request, const NativeScriptModels::Credentials& credentials,
                          const TakeToolSend& send, int workers, const TakeToolProgress& progress,
                          const TakeToolFinished& finished, NativeScriptModels::Wait wait = {},
                          std::stop_token stop = {});

// The render prompt the planner suggests for a take without a saved prompt of its own (a preview
// plan with the default options), else the take's `visual` (empty without one). Never fails.
std::string suggestedPrompt(const Document& chapter, const Document& take);

// Applies `request` to the given takes of one chapter together and returns the result text.
std::string applyTakeToolOne(NativeEngine& engine, const std::string& chapterID, const std::vector<std::string>& takeIDs,
                             const NativeTakeToolRequest& request, const NativeScriptModels::Credentials& credentials,
                             const TakeToolSend& send, const NativeScriptModels::Wait& wait = {},
                             std::stop_token stop = {});

}  // namespace vb
