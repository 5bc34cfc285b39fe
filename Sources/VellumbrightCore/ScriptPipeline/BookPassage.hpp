#pragma once
// The stretch of a chapter's book text that one take speaks, with about 1,200 characters of
// story on either side, for language-model passes that judge takes one at a time.
#include "VellumbrightCore/ScriptPipeline/NativeScriptPlan.hpp"

namespace vb::NativeScriptPlan {

// Compares words only (runs of letters and digits, lower-cased), so the recording's transcript
// finds the manuscript despite punctuation, case and line breaks: first the take's whole
// transcript, then its opening phrase of 12 words; of several places, the one nearest to the
// take's proportional place in the chapter. The result holds "source", "match" (which key
// found it; only when found), "text" (the passage, never splitting a character) and "takeText"
// (the transcript with its white space made single spaces). Without a match, "text" holds the
// transcripts of the take and its neighbours, one per line. Never fails.
Document bookPassage(const Document& chapter, const Document& take);

}  // namespace vb::NativeScriptPlan
