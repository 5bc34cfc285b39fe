#pragma once
// Script mode: chapters written as a script reach their takes through one dialog track.
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptRecords.hpp"

namespace vb {

struct NativeScriptMode {
  // The fields a new script chapter's document starts with: "sourceMode" and "textSource"
  // "script", and "scriptMode" {"voice", "cues", "performanceUSD"} from the performance, one cue
  // record {"start", "end", "speaker", "label", "text", "delivery"} per cue. The script text
  // itself is not among them.
  static Document chapterFields(const NativeScriptChapter& chapter);
};

}  // namespace vb
