#pragma once
// Blockings made or adjusted without a language model: the automatic layout every take falls
// back on, an old blocking fitted to a take that changed since, and a blocking continued from
// where the previous take of its scene left each actor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/StagePlan/StageBlocking.hpp"
#include "VellumbrightCore/StagePlan/StageTakes.hpp"

namespace vb {

// The speaker (when given, even if not among `characters`) in front at z 0.4 stepping to 0.8,
// facing the camera; the other characters on a half ellipse behind, left to right, facing the
// speaker; the objects alternating left and right in front, each pair further out and nearer
// the camera. Standard camera, source "automatic", made at `createdAt` (seconds since 1970).
StageBlocking automatic(const std::string& takeID, std::int64_t number, double duration,
                        const std::optional<std::string>& speaker, const std::vector<std::string>& characters,
                        const std::vector<std::string>& objects, double createdAt);

// `blocking` for the take as it is now: its number; its times scaled to the take's length when
// that moved by more than 0.05 s; only the actors still on screen, and an automatic actor for
// each newcomer at its place in the automatic layout. Camera, groups, setting and shot words stay.
StageBlocking fitted(const StageBlocking& blocking, const StageTake& take);

// `blocking` with each actor starting where its namesake ended `previous`, at rest ("walk" and
// "run" become "stand"). An actor that stands still in its take stays there for the whole
// take; one that moves walks from there to its own second key.
StageBlocking continuing(const StageBlocking& blocking, const StageBlocking& previous);

}  // namespace vb
