#pragma once
// What the keyframe editor shows for one take, read in one pass over the chapter, and the
// preview of the prompt a keyframe request would send. Nothing here writes or sends.
#include <optional>
#include <string>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// The take's versions, slots, framing, chaining, lock, cast, catalogue, supporting candidates
// and the chapter's styles. A media file that does not resolve is left empty.
NativeKeyframeEditorState keyframeEditor(NativeEngine& engine, const std::string& chapterID, const std::string& takeID);

// The request's supporting picture as a reference, or none; the bytes only with `loadBytes`.
std::optional<NativeKeyframes::Reference> supportingReference(NativeEngine& engine, const std::string& chapterID,
                                                              const Document& project, const std::string& takeID,
                                                              const std::optional<NativeSupportingImage>& supporting,
                                                              bool loadBytes);

// For a closing-frame request, the take's opening keyframe as a reference, or none.
std::optional<NativeKeyframes::Reference> openingReference(NativeEngine& engine, const std::string& chapterID,
                                                           const Document& project, const NativeKeyframeRequest& request,
                                                           bool loadBytes);

// The prompt planning writes for the request and its numbered input pictures.
NativeKeyframePromptPreview keyframePrompt(NativeEngine& engine, const std::string& chapterID,
                                           const NativeKeyframeRequest& request);

}  // namespace vb
