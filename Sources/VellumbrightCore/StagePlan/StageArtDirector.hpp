#pragma once
// The art director: the language-model role that reads a take's 3-D blockout picture, its text
// and direction, the chapter's style, the figures' colour key and the pictures the image model
// will receive, and writes the one prompt that paints the finished keyframe from the blockout.
// It stores nothing.
#include <string>

#include "VellumbrightCore/Services/NativeScriptRequest.hpp"
#include "VellumbrightCore/StagePlan/NativeStageKeyframes.hpp"
#include "VellumbrightCore/StagePlan/StageRequests.hpp"

namespace vb {

namespace StageArtDirector {

// The sentence every returned prompt ends with, on a line of its own.
inline constexpr const char* closingLine = "No overlay text, subtitles, labels, watermarks or invented logos.";
// Most characters of the model's prompt kept before that line.
inline constexpr std::size_t maxPrompt = 31'800;

// The system prompt for the opening keyframe, or with `closing` for the closing one.
std::string instructions(bool closing);
// The input document: frame, take, chapter style, colour key, input images and author notes.
Document inputDocument(const NativeStageKeyframePrompt& request);
// The whole request: the document, then (unless the chapter's model is "ollama") the blockout.
NativeScriptRequest request(const NativeStageKeyframePrompt& prompt, const NativeScriptSettings& settings);

}  // namespace StageArtDirector

// Writes the prompt on the chapter's script model with the role request's 3 attempts. Fails
// "The script model returned no prompt." when the answer holds no text prompt, and as the
// model clients fail otherwise.
std::string writeStageKeyframePrompt(const NativeStageKeyframePrompt& request, const StagePlanCalls& calls);

}  // namespace vb
