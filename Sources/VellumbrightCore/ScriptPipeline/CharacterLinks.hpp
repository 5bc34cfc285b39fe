#pragma once
// The last main step of a script run: a text model reads every take with its book passage and
// its neighbouring takes and names the catalogue characters present in its picture without
// speaking. Takes go five to a request (one for the local model), five requests at once; every
// finished request is kept in the chapter's `sceneJob`, so a stop or a failure never pays for a
// finished request again. At the end the names go onto the takes, the takes' explicit character
// sheets are pruned to the speaker's own, and every linked take's prompt is rebuilt.
#include <map>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

namespace vb {

// Runs or resumes the pass on the run's chapter. Fails with "Create takes before analyzing scene
// links." for a chapter without takes, with the first failed request (a real error before a
// stop) once the running requests have ended and been saved, with the check of the links (the
// takes whose answer it refuses are asked again by the next run), with a prompt that cannot be
// bound, or with platform::TaskCancelled. The takes change only when the whole pass succeeds.
void runCharacterLinks(ScriptRun& run);

// Links one group of `takes` of `chapter`: asks for them, then twice more at most for the takes
// the answers left out. Returns {"shotId", "silentCharacters"} rows in take order; fails with
// "Scene analysis did not return take 17 after three tries. Takes already linked are saved."
// (or "takes 17, 18") or with the error of a request.
std::vector<Document> linkCharacters(const Document& chapter, const std::vector<Document>& takes,
                                     const NativeScriptSettings& settings, const ScriptContext& context);

// Sends one "scene_links" request for exactly `takes` and returns the answer's rows unchecked
// (none when the answer has another shape). Fails with "<model> returned no result. The response
// may have been refused.", "<model> returned invalid JSON. Try again.", the provider's error or
// platform::TaskCancelled.
std::vector<Document> requestLinks(const Document& chapter, const std::vector<Document>& takes,
                                   const NativeScriptSettings& settings, const ScriptContext& context);

// The request input of `takes`: the book, the catalogue and each take with its book passage,
// its neighbours (three before and three after) and its prompt without rendering metadata.
Document linkInput(const Document& chapter, const std::vector<Document>& takes);

// The names each asked take got from `rows`: rows naming an id of `ids` (after trimming) with a
// list of text; two rows of one take are merged without repeating names.
std::map<std::string, std::vector<std::string>> acceptedLinks(const std::vector<Document>& rows,
                                                              const std::vector<std::string>& ids);

}  // namespace vb
