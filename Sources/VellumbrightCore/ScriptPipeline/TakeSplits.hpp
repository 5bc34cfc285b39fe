#pragma once
// Reshaping the first pass's takes before their audio is cut: speech tags inside dialogue go to
// the narrator, and takes longer than a render accepts are cut into parts that fit.
#include <vector>

#include "Platform/Uuid.hpp"
#include "VellumbrightCore/ScriptPipeline/TranscriptWords.hpp"

namespace vb::NativeScriptPlan {

// Shortest part either split may make, in seconds.
inline constexpr double shortestPart = 0.2;

// Cuts each dialogue take holding a speech tag (see speechTag) into its dialogue parts and one
// narrated part, at the transcript words' times. The narrated part is a voice-over of the
// narrator (the role most voice-over takes carry; of tied roles the one heard first; else
// "Narrator") with the speaker added to its silent characters. A take whose parts would not
// all last 0.2 s, or whose tag is the whole take, stays as it is. New parts get new ids (from
// `newID`) and lose their clip, keyframes, renders and custom prompt. Every take is renumbered
// from 1. `characters` are the plan's character entries. Never fails.
std::vector<Document> splitSpeechTags(const std::vector<Document>& takes, const std::vector<Word>& words,
                                      const Document& characters,
                                      const platform::UuidFunction& newID = platform::Uuid::makeLower);

// Cuts every take longer than `maximum` seconds (1 ms of tolerance) into parts of at most the
// maximum, each cut at the latest word start that fits, else at the longest fitting length,
// sharing the take's words among the parts in proportion to their times. Parts are titled
// "<title> · Part N"; every take is renumbered from 1. Fails with NativeFailure "Take N cannot
// be split into valid render durations." when a part would last less than 0.2 s.
std::vector<Document> splitShotsByDuration(const std::vector<Document>& takes, const std::vector<Word>& words,
                                           double maximum,
                                           const platform::UuidFunction& newID = platform::Uuid::makeLower);

}  // namespace vb::NativeScriptPlan
