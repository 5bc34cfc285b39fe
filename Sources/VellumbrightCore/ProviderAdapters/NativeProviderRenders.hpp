#pragma once
// The first submission of a render job to HeyGen and fal (Higgsfield's is HiggsfieldSubmission,
// DezeZeriv's DezeZerivSubmission). Not available yet: each throws NativeFailure "Rendering with
// hosted video providers is not built yet." before it sends anything or writes the job. The checks of the other services are their adapters'
// (HiggsfieldAdapter, FalAdapter, HeyGenAdapter).
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderServer;
struct NativeRenderTransport;

void submitHeyGen(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                  const NativeRenderTransport& transport, std::stop_token stop = {});
void submitFal(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
               const NativeRenderTransport& transport, std::stop_token stop = {});

}  // namespace vb
