#pragma once
// What the studio uses of stage planning: the published previews of a chapter's takes, the
// stage as a take's render basis and the switch back from stage keyframes, and the takes' audio.
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"
#include "VellumbrightCore/StagePlan/StageBasis.hpp"
#include "VellumbrightCore/StagePlan/StageTakes.hpp"
