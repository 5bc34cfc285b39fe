#pragma once
// The one entry point through which the core asks a text model for structured JSON: it picks the
// provider from the model id and returns the reply text once it is non-empty JSON.
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb::NativeScriptModels {

// `resumeID` takes up an OpenAI background response saved by an earlier, interrupted run.
// Failures of the provider's client pass through unchanged; platform::TaskCancelled when `stop` was
// requested before anything was sent.
std::string run(const NativeScriptRequest& request, const NativeScriptSettings& settings,
                const std::optional<std::string>& resumeID, const Credentials& credentials, const Send& send,
                const Submitted& submitted, const Progress& progress, const Wait& wait, std::stop_token stop = {},
                const Clocks& clocks = {});

}  // namespace vb::NativeScriptModels
