#pragma once
// A stage set and a take's blocking as plain text a person reads beside the 3-D view: one fact
// a line, lengths in metres or centimetres, times in seconds, facings in degrees with a word.
// Nothing parses it back. Numbers are written the same in every process locale.
#include <cstdint>
#include <string>
#include <vector>

#include "VellumbrightCore/StagePlan/StageBlocking.hpp"
#include "VellumbrightCore/StagePlan/StageSet.hpp"

namespace vb::StageScript {

// The set: its header (with the range of `takeNumbers` when there are any), setting,
// environment, stage size, set pieces, sizes and groups.
std::string scene(const StageSet& set, const std::vector<std::int64_t>& takeNumbers);

// The blocking: header, source, shot, camera, groups, then each actor with its keys. `scene`
// (may be null) gives the actors' sizes.
std::string take(const StageBlocking& blocking, const std::string& title, const StageSet* scene);

// The angle brought into -180 … 180 and a word for the direction: "45° front-right".
std::string facing(double degrees);

// A length by the reading rule: "1.8 m", "0.45 m", "5 cm".
std::string length(double metres);

}  // namespace vb::StageScript
