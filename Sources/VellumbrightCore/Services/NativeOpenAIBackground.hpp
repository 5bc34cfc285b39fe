#pragma once
// Structured-JSON requests to OpenAI models, run as background jobs: submitted once, their id
// handed to the caller before the first status check, then watched until they finish, fail or
// outlast this call, in which case a later call takes them up again by that id.
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb::NativeScriptModels {

// Returns the output text of the completed response. Throws NativeScriptResponsePending when the
// job may still finish (resume it by `responseID`), NativeScriptServerFailure when the provider
// reports a server error, NativeProviderError for a status check refused with a 4xx other than
// 408 and 429, platform::TaskCancelled when `stop` is requested, and NativeFailure otherwise.
std::string openAI(const NativeScriptRequest& request, const NativeScriptSettings& settings,
                   const std::optional<std::string>& resumeID, const Credentials& credentials, const Send& send,
                   const Submitted& submitted, const Progress& progress, const Wait& wait,
                   std::stop_token stop = {}, const Clocks& clocks = {});

}  // namespace vb::NativeScriptModels
