#pragma once
// The first submission of a render job to DezeZeriv (Higgsfield's is HiggsfieldSubmission,
// fal's FalSubmission, HeyGen's HeyGenSubmission). Not available yet: it throws NativeFailure
// "Rendering with hosted video providers is not built yet." before it sends anything or writes
// the job. The status checks of the services are their adapters' (HiggsfieldAdapter,
// FalAdapter, HeyGenAdapter, DezeZerivAdapter).
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderServer;
struct NativeRenderTransport;

void submitDezeZeriv(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                     const NativeRenderTransport& transport, std::stop_token stop = {});

}  // namespace vb
