#pragma once
// The second half of a revision request: the script model's answer is checked strictly against
// the takes that were sent and turned into one change record per take. Each change is applied to
// a copy of its take and checked as a stored take is, so no record describes a take the chapter
// could not hold. Nothing is stored here.
//
// A change record: {"shotId", "number" (as stored, 0 when missing), "before" (the revisable
// fields, null where missing), "after" (the proposed fields; null removes the key), "reason",
// "status": "pending"} and, for prompt-only requests, "currentPrompt" and "unchanged". When the
// answer changes a take's links, "before" also holds its current "silentCharacters" and
// "objectNames", and "after" the new ones with the take's "referenceIds".
#include <string>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::NativeScriptRevisions {

// What went out with the request, as far as the answer checks need it.
struct RevisionSent {
  // The selected takes in chapter order, each with "renderPromptSnapshot" and
  // "referenceBindings".
  std::vector<Document> takes;
  std::vector<std::string> characterCatalog;  // the chapter's character names, in order
  std::vector<std::string> objectCatalog;
  NativeKeyframeSubjects required;  // in catalogue spelling
  bool linkMode = false;            // the request carried the takes' current links to change
  bool promptOnly = false;
  bool scanLinks = false;
  std::vector<std::string> locked;  // take fields the answer may not change (full revisions)
  bool checkClearedAsStored = false;  // a cleared field is checked as the take has it
};

// The change records of `answer`, in answer order. Any fault refuses the whole answer with a
// NativeFailure; the bound-prompt and take checks fail with their own sentences.
std::vector<Document> changeRecords(const std::string& answer, const Document& chapter, const RevisionSent& sent);

}  // namespace vb::NativeScriptRevisions
