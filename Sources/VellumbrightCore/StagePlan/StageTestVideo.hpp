#pragma once
// The stage test bench's test video on one of the studio's render servers, outside the render
// queue. This holds its billing entry for a rented GPU server; the caller records it.
#include <optional>
#include <string>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

class NativeEngine;

// The estimate of a test video rendered on a rented server, to be reconciled with the rental's
// charges later; none for a server that is not rented or an estimate that is not above 0. The
// engine gives the time and the entry's id.
std::optional<NativeBillingEntry> stageTestVideoCost(const NativeEngine& engine, const NativeRenderServer& server,
                                                     const std::string& chapterID, const std::string& takeID,
                                                     double estimatedUSD, double seconds);

}  // namespace vb
