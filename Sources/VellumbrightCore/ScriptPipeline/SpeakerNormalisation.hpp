#pragma once
// A plan's takes brought to the plan's own speakers: delivery modes in the plan's two forms,
// speakers written as the exact names of the plan's characters, and characters the chapter
// already had (or an off-screen narrator) added where a take needs them.
#include "VellumbrightCore/ScriptPipeline/NativeScriptPlan.hpp"

namespace vb::NativeScriptPlan {

// Changes `plan` in place. `context` holds what the chapter's earlier sections established:
// "characters" (name, description, voice) and "objects" (name). A plan without a "characters"
// or a "shots" list of entries is left untouched. A speaker that cannot be matched without
// guessing keeps its text. Never fails.
void normalizeSpeakers(Document& plan, const Document& context);

}  // namespace vb::NativeScriptPlan
