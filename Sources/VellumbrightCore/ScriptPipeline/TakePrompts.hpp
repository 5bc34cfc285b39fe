#pragma once
// A take's video prompt: its own `videoPrompt`, or the default prompt built from its fields with
// numbered pictures; checked, bound to the pictures its render sends, and refreshed.
#include <string>
#include <vector>

#include "VellumbrightCore/ScriptPipeline/NativeScriptPlan.hpp"

namespace vb::NativeScriptPlan {

// The take's `videoPrompt` when it is text (an empty one included), else its default prompt.
std::string scriptPrompt(const Document& chapter, const Document& take);

// The reference pictures a preview render of the take sends, in picture order; none when the
// render planner refuses.
std::vector<Document> referenceRefs(const Document& chapter, const Document& take);

// Checks a prompt (not blank, at most 40,000 characters) and binds its numbered pictures to
// those the take's render sends. Without `force`, a take whose render sends no pictures gets
// the prompt back untouched. Throws NativeFailure, or the render planner's error.
std::string bindPrompt(const Document& chapter, const Document& take, const std::string& prompt, bool force);

// The take's default prompt, rebuilt whatever its `videoPrompt`, with its linked scene subjects
// appended, then bound. Throws what bindPrompt throws.
std::string refreshedPrompt(const Document& chapter, const Document& take);

// The prompt without its "LINKED SCENE SUBJECTS:" section, trimmed.
std::string removeLinkedSceneSubjects(const std::string& prompt);

}  // namespace vb::NativeScriptPlan
