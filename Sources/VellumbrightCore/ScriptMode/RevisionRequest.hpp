#pragma once
// The one request that asks a script model to rewrite chosen takes of a chapter: the takes go
// with their bound prompts, picture bindings, neighbours and cast context in one structured
// request, and come back as strictly checked change records (RevisionAnswers.hpp), one per take.
// It reads and writes nothing stored: storing and applying the records belong to its callers
// (the revision runs, and the script pipeline's directions pass with its locked fields).
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

namespace vb::NativeScriptRevisions {

// What one call asks for.
struct RevisionCall {
  std::vector<std::string> shotIDs;  // ids naming no take are ignored
  std::string notes;                 // the directions
  NativeScriptSettings settings;
  // Only each take's render prompt may change; the two switches then choose whether the linked
  // characters and objects go along as context.
  bool promptOnly = false;
  bool includeCharacters = true;
  bool includeObjects = true;
  std::vector<std::string> locked;        // take fields a full revision keeps as they are
  std::optional<std::string> correction;  // appended to prompt-only instructions
  std::optional<std::string> resumeID;    // a model job submitted earlier, taken up again
  std::string stage = "revise";           // the progress stage of the model call
  bool scanLinks = false;                 // the model also reassesses silent characters and objects
  NativeKeyframeSubjects required;        // subjects every selected take must show
  // A field the answer clears is checked as the take has it, so the answer may drop a note the
  // take rules would ask for; for callers that apply such a change themselves (the directions
  // pass), not for proposals a later review applies under the full rules.
  bool checkClearedAsStored = false;
};

// Sends the chosen takes of `chapter` in one request and returns their change records in the
// model's answer order; returns nothing, without a request, when no id names a take. Fails before
// sending when a take's current prompt can't be bound or the request holds text that is not valid
// UTF-8; then with the model call's failures and those of the answer checks. `submitted` hears the
// id of an accepted model job.
std::vector<Document> requestRevision(const Document& chapter, const RevisionCall& call, const ScriptContext& context,
                                      const NativeScriptModels::Submitted& submitted = {});

}  // namespace vb::NativeScriptRevisions
