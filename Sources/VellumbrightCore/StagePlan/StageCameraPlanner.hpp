#pragma once
// The director of photography: a language model plans the shot, the camera move and a timed camera
// path of takes that are already staged, batch by batch of at most nine takes of one set, with a
// picture of each staged take when the model takes pictures. Only the camera of a blocking
// changes; a take the answer misses keeps the camera it had.
#include <map>
#include <string>
#include <vector>

#include "VellumbrightCore/StagePlan/StageRequests.hpp"

namespace vb {

// The chosen takes' blockings with their planned cameras, in batch order. `blockings` are the
// current ones (a take without one starts from the automatic layout); `views` holds one PNG of
// each staged take, sent to every model but the local "ollama" one; `direction` is the author's
// camera instruction, empty for none. Each finished batch goes to `saved` before the next starts.
// Fails with "Choose takes to plan the camera for." before any request, as loading fails, as the
// request step fails and with what `saved` throws.
// What one batch sends: the document as text, then, for every model but the local "ollama" one
// (the largest part of a request, and one it can't read), each take's picture in `views` after a
// line naming the take.
std::vector<NativeScriptInput> stageCameraInput(const Document& document, const std::vector<StageTake>& takes,
                                                const std::map<std::string, std::string>& views,
                                                const std::string& model);

std::vector<StageBlocking> planStageCameras(NativeEngine& engine, const std::string& chapterID,
                                            const std::vector<std::string>& takeIDs,
                                            const std::vector<StageSet>& scenes,
                                            const std::map<std::string, StageBlocking>& blockings,
                                            const StageExclusions& exclude,
                                            const std::map<std::string, std::string>& views,
                                            const std::string& direction, const StagePlanCalls& calls,
                                            const StageSaved& saved = {});

}  // namespace vb
