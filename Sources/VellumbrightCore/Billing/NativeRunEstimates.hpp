#pragma once
// What a paid run will cost, worked out from the chapter before it starts: writing steps,
// images, a chapter's script, voice changes, automatic voice choice and narration. Nothing here
// calls a provider or writes to the library; a missing or mistyped chapter value counts as
// zero or empty.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VellumbrightCore/Billing/NativeCostRecords.hpp"

namespace vb {

class NativeEngine;
struct NativeNarrationEstimate;

// The length, number and text size of the takes a run would process.
struct NativeTakeMeasures {
  double seconds = 0;         // each take's end less its start, never below 0, summed
  long long count = 0;
  long long characters = 0;   // user-perceived characters of the takes' `text` and `visual`

  bool operator==(const NativeTakeMeasures&) const = default;
};

// The chapter's takes whose `id` is in `takeIDs` (every take when none), measured. Never fails.
NativeTakeMeasures takeSeconds(const nlohmann::json& project, const std::optional<std::set<std::string>>& takeIDs);

// One language-model line for the takes (all when `takeIDs` is none) under `step`, priced with
// `model` when given (a retired id becomes its successor), else the chapter's script model.
// Throws the chapter's load failure.
NativeCostEstimate estimateWriting(NativeEngine& engine, const std::string& chapterID, const std::string& title,
                                   const std::optional<std::vector<std::string>>& takeIDs, NativeCostStep step,
                                   const std::optional<std::string>& model);

// One image line; a DezeZeriv image model of the catalogue is priced in credits and carries a
// credit quote. Does not read the chapter. Throws when the billing ledger cannot be read.
NativeCostEstimate estimateImages(NativeEngine& engine, const std::string& chapterID, const std::string& title,
                                  long long count, const std::string& model, const std::string& quality);

// "Generate chapter script": transcription (when the chapter's audio has no transcript yet),
// the breakdown of a script chapter not broken down yet, then the script itself.
NativeCostEstimate estimateScript(NativeEngine& engine, const std::string& chapterID);

// "Change character voices" for the takes still to convert of `names`. Fails with "Choose a
// voice for <name> first." when a named character has no voice.
NativeCostEstimate estimateVoices(NativeEngine& engine, const std::string& chapterID,
                                  const std::vector<std::string>& names,
                                  const std::optional<std::vector<std::string>>& takeIDs);

// "Choose voices automatically": the language-model work for the named characters whose voice
// traits are not inferred yet, with the chapter's character-link model.
NativeCostEstimate estimateVoiceSelection(NativeEngine& engine, const std::string& chapterID,
                                          const std::vector<std::string>& names);

// "Generate narration": the speech line, and an expression-tagging line when tagging is on.
NativeCostEstimate costEstimate(const NativeNarrationEstimate& narration, const std::string& chapterID,
                                const std::optional<std::string>& bookID, const std::string& expressionProvider,
                                bool expressionLocal);

}  // namespace vb
