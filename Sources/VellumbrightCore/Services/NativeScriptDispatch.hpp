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

// Told the retry message before a repeated attempt.
using Retrying = std::function<void(const std::string& message)>;

// `run` with no resume id, tried up to `attempts` times in all: a provider error of one
// submission with status 429, 500, 502, 503 or 504, or a server's own failure report, is tried
// again after "the model’s server had an error; trying again (attempt N of M)…" goes to
// `retrying` and `wait` has waited 10 s times the failed attempt's number; every other failure,
// and the last attempt's, is thrown unchanged. `wait` (the default sleeps, ending early on
// `stop`) also paces a background job's polling. Cancellation is checked before every attempt
// and before every wait.
std::string runRetryingServerErrors(const NativeScriptRequest& request, const NativeScriptSettings& settings,
                                    int attempts, const Credentials& credentials, const Send& send,
                                    const Retrying& retrying = {}, Wait wait = {}, std::stop_token stop = {},
                                    const Clocks& clocks = {});

}  // namespace vb::NativeScriptModels
