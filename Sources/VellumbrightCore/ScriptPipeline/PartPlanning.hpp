#pragma once
// One script-model request that plans a part of a chapter (the whole chapter, one section of a
// long recording, or one local window) into characters, objects and takes over the part's words.
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/ScriptPipeline/TranscriptWords.hpp"

namespace vb {

class NativeEngine;

namespace NativeScriptPlan {

// The cast the parts planned so far (and the chapter's own cast) established.
struct KnownCast {
  Document characters = Document::array();  // entries with a "name"
  Document objects = Document::array();
};

// The chapter's take-splitting settings, sent with every request and part of the saved-parts
// signature: the model settings, "splitMode" ("performance" by default), "segmentationHints"
// ("" by default) and "maxTakeSeconds" (15.0 by default).
Document splitOptions(const Document& chapter, const NativeScriptSettings& settings);

// The request of one part. `words` are numbered from 0 within the part; `timeShift` is how far
// their times were moved back (0 when they keep the recording's times), so a script chapter's
// cues are picked by recording time. Cloud models get every reference picture after its label;
// the local model gets only the request document. Fails with "Chapter identity missing." for a
// chapter without id, and with the media error when a picture can't be resolved or read.
NativeScriptRequest partRequest(NativeEngine& engine, const Document& chapter, const std::vector<Word>& words,
                                const KnownCast& known, const std::optional<Document>& previousScene,
                                const std::optional<std::string>& correction, const NativeScriptSettings& settings,
                                double timeShift);

// The status line of a background job of the part labelled `label`.
std::string backgroundStatus(const std::string& label, const std::string& status);

// Plans one part: builds its request, sends it through the client of the settings' model
// (resuming `resumeID` for an OpenAI background job, telling `submitted` a new job's id), reads
// the answer as a plan and tidies its speakers, scene links and picture bindings. The plan is
// not checked against the words. Background status lines go to the context as passing lines of
// stage "script". Fails with the clients' errors unchanged, with "<model> returned no result. …"
// or "<model> returned invalid JSON. Try again." and with "Script model returned no script. The
// response may have been refused." for an answer that is not an object; platform::TaskCancelled
// when the run is stopped. Saves nothing.
Document planPart(NativeEngine& engine, const Document& chapter, const std::vector<Word>& words, const KnownCast& known,
                  const std::optional<Document>& previousScene, const std::optional<std::string>& correction,
                  const NativeScriptSettings& settings, const std::optional<std::string>& resumeID,
                  const std::string& label, double timeShift, const ScriptContext& context,
                  const NativeScriptModels::Submitted& submitted);

}  // namespace NativeScriptPlan
}  // namespace vb
