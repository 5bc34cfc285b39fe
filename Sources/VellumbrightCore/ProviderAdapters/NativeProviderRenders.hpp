#pragma once
// Rendering through the hosted video services, one submission and one status check per
// service. Not available yet: each throws NativeFailure "Rendering with hosted video providers
// is not built yet." before it sends anything or writes the job.
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderServer;
struct NativeRenderTransport;

void submitHiggsfield(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                      const NativeRenderTransport& transport, std::stop_token stop = {});
void submitHeyGen(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                  const NativeRenderTransport& transport, std::stop_token stop = {});
void submitFal(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
               const NativeRenderTransport& transport, std::stop_token stop = {});
void submitDezeZeriv(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                     const NativeRenderTransport& transport, std::stop_token stop = {});

// True when the job's render was completed during this check.
bool tickHiggsfield(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                    const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                    std::stop_token stop = {});
bool tickHeyGen(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                std::stop_token stop = {});
bool tickFal(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
             const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
             std::stop_token stop = {});
bool tickDezeZeriv(NativeEngine& engine, const nlohmann::json& job, const NativeRenderServer& server,
                   const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                   std::stop_token stop = {});

}  // namespace vb
