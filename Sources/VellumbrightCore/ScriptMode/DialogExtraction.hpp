#pragma once
// Finding the spoken dialog of a script: the script model reads it section by section, told the
// speakers it has met so far, and every line it returns is checked against the script's words.
#include <stop_token>
#include <string>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptRecords.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

namespace vb::NativeScriptMode {

// The JSON schema of one section's answer; built afresh on each use.
Document dialogSchema();
// The instructions of every dialog request.
const std::string& dialogInstructions();

// The lines heard in the film, and the texts the model returned that the script does not hold.
// `model` is the script model ("ollama" for the local server at `ollamaURL`). Server errors are
// tried again after `wait` (by default a real sleep that `stop` cuts short) has waited 10 and
// then 20 seconds; `wait` also paces an OpenAI job's status checks.
// Fails with "Add the script first.", "The script must be under 150,000 characters.", the
// model's failures, or "No spoken lines were found in the script. …" when nothing was accepted.
NativeScriptDialog extractDialog(const std::string& script, const std::string& model, const std::string& ollamaURL,
                                 const std::string& ollamaModel, long long ollamaContext,
                                 const NativeScriptModels::Credentials& credentials, const NativeScriptModels::Send& send,
                                 const ScriptProgress& progress, NativeScriptModels::Wait wait = {},
                                 std::stop_token stop = {});

}  // namespace vb::NativeScriptMode
