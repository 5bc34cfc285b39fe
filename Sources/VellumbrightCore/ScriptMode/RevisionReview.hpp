#pragma once
// Reviewing a script revision: the list of a chapter's revisions with the fields each proposal
// would change, and keeping or discarding the proposals of chosen takes. Keeping checks first
// that neither the take nor the chapter's style and references moved on since the model saw
// them; one save then writes the takes and the decisions together, or nothing is written.
#include <string>
#include <vector>

#include "VellumbrightCore/ScriptMode/NativeScriptRevisions.hpp"

namespace vb {

class NativeEngine;

namespace NativeScriptRevisions {

// The chapter's revisions, newest first; revisions whose date can't be read come last.
std::vector<NativeScriptRevision> scriptRevisions(NativeEngine& engine, const std::string& chapterID);

// Keeps (`keep`) or discards the pending proposals of `takeIDs` in the revision `jobID`.
void decideScriptRevision(NativeEngine& engine, const std::string& chapterID, const std::string& jobID,
                          const std::vector<std::string>& takeIDs, bool keep);

}  // namespace NativeScriptRevisions
}  // namespace vb
