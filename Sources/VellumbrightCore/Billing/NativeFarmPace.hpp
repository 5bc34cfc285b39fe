#pragma once
// How fast the bridge render servers have been lately, from finished render jobs, and the GPU
// seconds a second of film takes, for pricing renders before they run.
#include <cstdint>
#include <optional>

#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"

namespace vb {

class NativeEngine;

// The pace over the `limit` most recently completed server jobs; none with 4 or fewer of them.
// Throws the store's failure.
std::optional<NativeFarmPace> farmPace(NativeEngine& engine, std::int64_t limit);

// The measured pace when there is one, else the rented-server entries of the ledger (from 5 of
// them), else the fixed default. Throws the store's failure.
double gpuSecondsPerFilmSecond(NativeEngine& engine);

}  // namespace vb
