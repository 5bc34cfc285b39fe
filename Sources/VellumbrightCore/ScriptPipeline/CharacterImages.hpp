#pragma once
// Which saved character pictures a plan's takes are bound to ("referenceIds"). Only character
// pictures may be bound; a spoken take shows its speaker's picture.
#include "VellumbrightCore/ScriptPipeline/NativeScriptPlan.hpp"

namespace vb::NativeScriptPlan {

// Decides every take's bindings, whatever the model wrote: a dialogue take gets its speaker's
// picture (the one character picture whose name has the speaker's name key), every other take
// none. Changes `plan` in place; a plan without a "shots" list of entries stays as it is.
// `references` are the chapter's saved pictures. Never fails.
void bindCharacterImages(Document& plan, const Document& references);

// Keeps the model's bindings but drops every id that is not a character picture; where it
// dropped something from a dialogue take, the speaker's picture is added. Takes without a
// "referenceIds" list stay as they are. Never fails.
void repairCharacterImages(Document& plan, const Document& references);

}  // namespace vb::NativeScriptPlan
