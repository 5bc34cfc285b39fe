#pragma once
// The words of a chapter transcript: one part's speech-to-text reply checked and placed on the
// chapter's time line, and words joined into readable text.
#include <string>
#include <vector>

#include "VellumbrightCore/ScriptPipeline/NativeScriptPlan.hpp"

namespace vb::NativeScriptPlan {

// One transcript word; takes refer to words by their position in the chapter's list.
struct Word {
  std::string word;  // as the reply gave it, untrimmed
  double start = 0;  // seconds on the chapter's time line
  double end = 0;
  bool operator==(const Word&) const = default;
};

struct TranscriptPart {
  std::vector<Word> words;
  int corrected = 0;  // accepted words whose times were changed
  int discarded = 0;  // entries dropped for blank text
};

// Checks the "words" of one part's reply (times in seconds from the part's start) and moves
// them to the chapter's time line at `offset`. Small faults are corrected and counted; a part
// that cannot be trusted fails with NativeFailure naming the part (`part`, from 1) and entry.
TranscriptPart normalizeTranscriptPart(const Document& reply, double duration, double offset, int part);

// The words' texts joined with single spaces, except before closing punctuation and English
// contraction endings.
std::string transcriptText(const std::vector<Word>& words);

}  // namespace vb::NativeScriptPlan
