#pragma once
// Word-timed transcription of a chapter recording: the first stage of take generation.
#include <string>
#include <vector>

#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/ScriptPipeline/TranscriptWords.hpp"

namespace vb {

// Most user-perceived characters of chapter text a transcription may give.
inline constexpr std::size_t chapterTextLimit = 150'000;

// The chapter's stored transcript words ("words"), skipping entries without text and times.
std::vector<NativeScriptPlan::Word> storedWords(const Document& document);

// Sends one chunk (its WAV bytes and file name) to the transcription endpoint with word
// timestamps and returns the reply body unread. `boundaryID` is the upper-case UUID that makes
// the multipart boundary.
std::string transcribe(const std::string& bytes, const std::string& name, const ScriptContext& context,
                       const std::string& boundaryID);

// Transcribes the run's chapter recording with word timings, caching every reply beside the
// chunks, and stores the words and, when the chapter has none, its text; then records that
// planning starts. Stored words skip the requests.
void transcribeRecording(ScriptRun& run);

}  // namespace vb
