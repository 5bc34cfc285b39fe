#pragma once
// What a take's stored video prompt says about the story, without the rendering metadata the
// studio adds to it: the linked scene subjects it lists and the lines that bind numbered
// pictures. Models asked who appears in a take, and the mention scan, read this form.
#include <optional>
#include <string>

namespace vb::NativeScriptPlan {

// The prompt (none counts as empty) without its "LINKED SCENE SUBJECTS:" section, without the
// lines that declare a numbered picture as the primary shot, a character or object sheet or a
// style reference, and without "PICTURE BINDINGS:" lines; runs of blank lines shortened to one
// and the result trimmed. Never fails.
std::string characterEvidencePrompt(const std::optional<std::string>& prompt);

}  // namespace vb::NativeScriptPlan
