#pragma once
// A take's blocking and camera path from a language model's answer, made always usable: only
// the take's own cast and set are named, every number is clamped into the stage, what is missing
// is filled in, and every actor has keys from the start of the take to its end. Nothing here
// fails; answers are read as documents, as the set checks read them.
#include <string>

#include "VellumbrightCore/StagePlan/StageBlocking.hpp"
#include "VellumbrightCore/StagePlan/StageSet.hpp"
#include "VellumbrightCore/StagePlan/StageTakes.hpp"

namespace vb {

// The blocking of `take` from one take object of the answer of `model`, made at `now` (seconds
// since 1970) on `scene` (the take's set, may be null). Actors not in the take's cast are
// skipped, and every character and object the answer leaves out (the speaker too) stands where
// the automatic layout puts it. A camera standing within 1 m of its target on the floor, or
// none, is the standard camera.
StageBlocking validated(const Document& answer, const StageTake& take, const StageSet* scene, const std::string& model,
                        double now);

// Reads a camera path ("cameraKeys", "shot", "move") from one camera object of an answer into
// `blocking`: keys clamped and spread over the whole take, the fixed camera at the first key.
// An answer with no usable key leaves the blocking as it was.
void applyCamera(StageBlocking& blocking, const Document& answer, const StageSet* scene);

}  // namespace vb
