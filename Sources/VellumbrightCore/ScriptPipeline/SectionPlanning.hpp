#pragma once
// Planning a chapter's script part by part: a short chapter in one request, a long recording in
// sections of at most 600 words spoken within three minutes. Finished parts are saved in the
// chapter ("scriptParts") under a signature of everything that shaped them, with the id of a
// running background job, so a resumed run never pays for a part twice.
#include <cstddef>
#include <string>
#include <vector>

#include "VellumbrightCore/ScriptPipeline/PartPlanning.hpp"

namespace vb::NativeScriptPlan {

// Word positions `begin` up to, not including, `end`.
struct Section {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Section&) const = default;
};

// Sections of at most 600 words, each ending before the first word that starts 180 s or more
// after its first word; none for no words.
std::vector<Section> sections(const std::vector<Word>& words);

// SHA-256 (lower-case hex) of the chapter's text, recording, word count, last word end,
// reference pictures, style, take-splitting settings and planning `mode` ("single-1",
// "sections-1" or "local-takes-1").
std::string partsSignature(const Document& chapter, const std::vector<Word>& words, const NativeScriptSettings& settings,
                           const std::string& mode);

// The chapter's saved parts when they carry `signature`; otherwise a fresh record (signature,
// no plans, no responses), which replaces the chapter's old one.
Document scriptParts(Document& chapter, const std::string& signature);

// Adds a part's plan to the chapter plan: characters and objects whose name is new (the first
// description wins), then the part's takes with their word positions moved by `offset`.
void merge(Document& plan, const Document& part, std::int64_t offset);

// What the next part is told of the cast: the chapter's own entries the plan hasn't found, then
// the plan's.
KnownCast known(const Document& plan, const Document& chapter);

// Plans the run's chapter in one part, or in sections when `longRecording`, saving each finished
// part and reporting each part as it starts. Returns the checked chapter plan. Fails with the
// part's error (its saved response id dropped unless the run was stopped or the job is still
// pending) or the check's.
Document planSections(ScriptRun& run, const std::vector<Word>& words, const NativeScriptSettings& settings,
                      bool longRecording);

}  // namespace vb::NativeScriptPlan
