#pragma once
// Deleting a character or a recurring object (an asset) from a chapter: what the deletion would
// touch, the edit that takes the asset out of the chapter document, the rules by which a text
// model's rewrite of the affected takes is kept, and the deletion itself.
#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

class NativeEngine;

struct NativeAssetDeletionPlan {
  std::string kind;                       // "character" or "object", as asked
  std::string name;                       // as asked, untrimmed
  std::vector<std::int64_t> speakingTakes;  // numbers of the takes the character speaks or narrates
  std::vector<std::int64_t> linkedTakes;    // numbers of the takes the removal would change
  std::int64_t images = 0;                // reference images and generated sheets that would go
  std::string model;                      // the text model that would rewrite the affected prompts

  // A speaking character cannot be deleted until its takes have another speaker.
  bool blocked() const { return !speakingTakes.empty(); }
  bool operator==(const NativeAssetDeletionPlan&) const = default;
};

// Stateless rules of the deletion; none of them reads the library or fails.
namespace NativeAssetDeletion {

// Takes the asset out of the cast list, the reference images (and, for a character, the
// generated sheets), every take's name list and image bindings, and the queue; returns the ids
// of the takes it changed ("" for a take without an id). Prompts and speakers are left alone.
std::set<std::string> remove(Document& document, const std::string& kind, const std::string& name);

// The instructions of the rewrite request.
std::string instructions(const std::string& kind, const std::string& name);
// The schema of the rewrite reply: one row per take with its rewritten fields.
Document responseSchema();

// White space folded: every run one space, none at either end.
std::string normalized(const std::string& text);
// The audio and timing paragraphs of a take prompt, which a rewrite must keep.
std::vector<std::string> protectedParagraphs(const std::string& prompt);
// Whether `text` names `name` as a whole word, compared by name key.
bool mentions(const std::string& text, const std::string& name);
// None when the rewrite may be kept, else a short reason.
std::optional<std::string> rewriteProblem(const std::string& original, const std::string& rewritten, const std::vector<std::string>& others);

}  // namespace NativeAssetDeletion

// What deleting the asset would touch. Reads only. Fails with "Choose a character or object."
// (before anything is read), "Character not found." or "Object not found.", or the load's error.
NativeAssetDeletionPlan assetDeletionPlan(NativeEngine& engine, const std::string& chapterID, const std::string& kind,
                                          const std::string& name);

// Deletes the asset and returns the summary for the activity log. With `rewritePrompts` the
// affected takes go to the chapter's character-link model first (five takes a request, one for
// the local model; at most five requests at once), and a rewrite is kept only when it passes the
// checks above. The chapter is written once, at the end; every failure leaves it as it was.
// `wait` paces a background job's polling (the default sleeps, ending early on `stop`).
std::string deleteAsset(NativeEngine& engine, const std::string& chapterID, const std::string& kind,
                        const std::string& name, bool rewritePrompts, const NativeScriptModels::Credentials& credentials,
                        const NativeScriptModels::Send& send, const ScriptProgress& progress,
                        NativeScriptModels::Wait wait = {}, std::stop_token stop = {});

}  // namespace vb
