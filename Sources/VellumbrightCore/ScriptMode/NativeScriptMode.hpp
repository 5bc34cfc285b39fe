#pragma once
// Script mode: chapters written as a script reach their takes through one dialog track. This
// file holds the stored form of a script chapter and the tests on it; the steps live beside it.
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptRecords.hpp"

namespace vb::NativeScriptMode {

// The fields a new script chapter's document starts with: "sourceMode" and "textSource"
// "script", and "scriptMode" {"voice", "cues", "performanceUSD"} from the performance, one cue
// record {"start", "end", "speaker", "label", "text", "delivery"} per cue. The script text
// itself is not among them.
Document chapterFields(const NativeScriptChapter& chapter);

// True exactly when "sourceMode" is the text "script".
bool isScript(const Document& chapter);

// A script chapter whose "scriptMode.brokenDown" is not the boolean true.
bool needsBreakdown(const Document& chapter);

}  // namespace vb::NativeScriptMode
