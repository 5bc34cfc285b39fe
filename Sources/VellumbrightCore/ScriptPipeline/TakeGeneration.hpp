#pragma once
// Take generation after transcription: the script model plans the chapter into takes (one
// request, sections, or local windows), the takes are checked, split at speech tags and to the
// chapter's longest take, given silent characters and script directions; then their shared
// boundaries move into pauses, every take gets its own clip of the recording, and the first
// pass is saved once, ready for the second pass in groups.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/ScriptPipeline/TranscriptWords.hpp"

namespace vb {

// What planning hands on to cutting: the takes in memory, the plan's cast and the settings.
struct FirstPass {
  std::vector<Document> takes;
  Document characters = Document::array();
  Document objects = Document::array();
  NativeScriptSettings settings;
};

// The script-model settings of take generation: the chapter's, with at least one take per
// local call (a stored count below 1 would never advance).
NativeScriptSettings takeSettings(const Document& chapter);

// "Found 42 takes, 1 character and 3 objects."
std::string firstPassMessage(std::size_t takes, std::size_t characters, std::size_t objects);

// "Cast: …" and "Objects: …" (eight names each at most), each line only when it has names;
// empty text when there are neither.
std::string firstPassFocus(const Document& characters, const Document& objects);

// The file name of a take's clip: "take-" + three-digit number + "-" + id + "-0.wav".
std::string clipName(const Document& take);

// The second pass's groups: the ids of consecutive takes, `groupSize` at a time; a take without
// a text id is left out of its group.
Document directionBatches(const std::vector<Document>& takes, std::int64_t groupSize);

// Plans the run's chapter over its transcript `words` and assembles the takes; records and
// reports the counts (stage "clips"). Saves only the planning state and the run record. Fails
// with the planning error, "Script model returned dialogue in voice-over mode. Try generating
// again." or the duration split's error.
FirstPass firstPass(ScriptRun& run, const std::vector<NativeScriptPlan::Word>& words);

// Moves shared boundaries into pauses of `recording`, cuts each take's clip into the chapter's
// media folder, then stores takes, cast, objects, clip names and the second pass's record in one
// save. Fails with the decoder's or the cutter's error, leaving the takes unstored.
void handOver(ScriptRun& run, FirstPass pass, const std::filesystem::path& recording);

// The whole step: transcription, first pass, clips and hand-over.
void generateTakes(ScriptRun& run);

}  // namespace vb
