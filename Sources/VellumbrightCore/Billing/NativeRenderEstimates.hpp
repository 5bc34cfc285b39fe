#pragma once
// What rendering takes will cost, before they go onto the render queue: GPU time on the user's
// own or rented bridge servers, the list prices of the hosted video services, and DezeZeriv's
// credits (quoted by DezeZeriv itself for its API models). Nothing is written, except refreshed
// DezeZeriv sign-in tokens.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Http.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderServer;

// One video line for the takes on the servers of the chosen target. `hourly` holds US dollars
// per hour by rented-instance id; `model` and `resolution` choose the hosted provider's model
// and output. Throws the chapter's load failure and the billing ledger's.
NativeCostEstimate estimateRenders(NativeEngine& engine, const std::string& chapterID,
                                   const std::vector<std::string>& takeIDs,
                                   const std::vector<NativeRenderServer>& servers,
                                   const std::map<std::int64_t, double>& hourly,
                                   const std::optional<std::string>& model,
                                   const std::optional<std::string>& resolution);

// One video line for the takes rendered with a DezeZeriv video model. The browser-session model
// is priced from its catalogue; the API models are quoted by DezeZeriv over `fetch`, one price
// check per clip length, with the sign-in `stored` (the vault's when none). Fails with "Choose
// an DezeZeriv model in the Render dialog." before anything is read when the model is none or
// not a DezeZeriv video model; any failed check fails the whole estimate. Waits for the network
// without holding the engine.
NativeCostEstimate estimateDezeZerivRenders(NativeEngine& engine, const std::string& chapterID,
                                            const std::vector<std::string>& takeIDs,
                                            const std::optional<std::string>& model,
                                            const std::optional<std::string>& resolution,
                                            const std::optional<std::string>& aspect,
                                            const std::optional<std::string>& stored, const platform::HttpSend& fetch);

}  // namespace vb
