#pragma once
// The scene links of a plan's takes: who is seen without speaking (`silentCharacters`) and which
// recurring objects are in view (`objectNames`), each naming an entry of the plan's catalogs.
#include "VellumbrightCore/ScriptPipeline/NativeScriptPlan.hpp"

namespace vb::NativeScriptPlan {

// Refuses an object catalog or scene links that name no catalog entry, repeat a name, or list a
// dialogue take's speaker as silent. Throws NativeFailure at the first fault.
void validateSceneLinks(const Document& characters, const Document& objects, const Document& shots);

// Rewrites each link to its exact catalog name (by name key, else by the key without spaces),
// takes over entries of the known cast (`context`: "characters" and "objects") that the plan's
// catalogs lack, drops repeats and removes a dialogue take's speaker from its silent list.
// Never fails: what it cannot use stays as it was.
void normalizeSceneLinks(Document& plan, const Document& context);

}  // namespace vb::NativeScriptPlan
