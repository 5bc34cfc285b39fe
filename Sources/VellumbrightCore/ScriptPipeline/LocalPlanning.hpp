#pragma once
// Planning a chapter with a model on the user's own Ollama server: many small calls, each over a
// window of words that the call's few takes can hold, each starting where the previous answer
// stopped. Answers with bad word ranges are corrected up to twice; finished calls are saved like
// sections, so a resumed run replays them without asking again.
#include <cstddef>
#include <vector>

#include "VellumbrightCore/ScriptPipeline/SectionPlanning.hpp"

namespace vb::NativeScriptPlan {

// The end (exclusive) of the window at `cursor`: every following word that ends at most
// `budget` seconds after the cursor word starts, and the cursor word itself in any case.
std::size_t localWindowEnd(const std::vector<Word>& words, std::size_t cursor, double budget);

// Plans the run's chapter in local windows of at most the settings' takes per call times the
// chapter's longest take, saving each finished call. Returns the checked chapter plan. Fails
// with "Ollama batch N failed: …" when the word ranges are still wrong after two corrections,
// and with the request's or the check's error otherwise.
Document planLocalChapter(ScriptRun& run, const std::vector<Word>& words, const NativeScriptSettings& settings);

}  // namespace vb::NativeScriptPlan
