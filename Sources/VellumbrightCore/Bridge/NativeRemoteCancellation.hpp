#pragma once
// Asking the place where a submitted render job runs to stop it, once, and saying in one line
// what came of it.
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderTransport;

// "cancellation requested" when the job's server accepted the cancellation; otherwise a text
// beginning "unconfirmed: " that says why. Sends at most one request, never throws and never
// writes the job: the caller records the outcome.
std::string deleteRemote(NativeEngine& engine, const nlohmann::json& job,
                         const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                         std::stop_token stop = {});

}  // namespace vb
