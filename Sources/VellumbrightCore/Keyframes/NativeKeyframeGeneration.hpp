#pragma once
// Making one keyframe for a take: checks, references and prompt, the primary image model with
// the PG-13 rewrite and one safety retry, one switch to the secondary model, and the picture
// stored as a new version of the take, selected when asked and the slot is free.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeImageCalls.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Keyframes/NativePG13.hpp"
#include "VellumbrightCore/StagePlan/NativeStageKeyframes.hpp"

namespace vb {

class NativeEngine;

namespace NativeKeyframeGeneration {

// Most bytes of one reference picture read for a run (20 MiB).
inline constexpr std::size_t maxReferenceBytes = 20'971'520;
// Notes longer than this many characters are cut.
inline constexpr std::size_t maxNotes = 4000;

struct Services {
  // A provider's key ("openai", "gemini", "xai", "dezezeriv" or a language-model provider); a
  // failure, none or an empty text all mean no key.
  NativePG13::Credentials credentials;
  NativeImageCalls::Send send;  // every image request and the PG-13 rewrite
  NativeImageCalls::Progress progress;
  NativeStagePromptWriter stagePrompt = writeStageKeyframePrompt;
  NativeImageCalls::Options image;
  NativePG13::Options pg13;
};

// Reads the picture of each reference that names a media file but holds no bytes yet. Fails
// "A reference image exceeds 20 MB." and "Reference images must be valid PNG, JPEG or WebP
// files.", and as the chapter's media lookup fails.
void loadReferenceBytes(NativeEngine& engine, const std::string& chapterID, std::vector<NativeKeyframes::Reference>& refs);

}  // namespace NativeKeyframeGeneration

NativeKeyframeOutcome generateKeyframe(NativeEngine& engine, const std::string& chapterID, NativeKeyframeRequest request,
                                       const NativeKeyframeGeneration::Services& services);

}  // namespace vb
