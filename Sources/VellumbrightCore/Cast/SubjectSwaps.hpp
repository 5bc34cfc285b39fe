#pragma once
// Swapping characters or objects across chosen takes of one chapter: speakers, silent
// characters, objects, picture references and, on request, the names in the visual directions
// are rewritten; takes whose speaker changed get their first recording back. The chapter is
// loaded once and saved once, so a failure or a stop before the save changes nothing.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace vb {

class NativeEngine;

struct NativeSubjectSwap {
  std::string kind;  // "character" or "object"
  std::string from;  // the name to replace; it need not be in the chapter any more
  std::string to;    // a subject of that kind in the chapter

  bool operator==(const NativeSubjectSwap&) const = default;
};

struct NativeSubjectSwapResult {
  std::vector<std::string> changed;       // ids of the takes changed and saved, in chapter order
  std::vector<std::string> speakerTakes;  // changed takes with a clip whose speaker changed
  std::vector<std::string> convertible;   // takes that can now be converted to their new speaker's voice
  std::int64_t restored = 0;              // changed takes that got their first recording back
  std::vector<std::int64_t> locked;       // numbers of takes that would have changed but are locked
  std::vector<std::string> speakers;      // the new speakers of `speakerTakes`, each once

  bool operator==(const NativeSubjectSwapResult&) const = default;
};

// Told before each chosen take (done, total, "Take 3 · Title") and once before the save
// (total, total, "Saving…"). Other engine work may run while it is being told.
using SubjectSwapProgress = std::function<void(std::int64_t done, std::int64_t total, const std::string& label)>;

// Applies `swaps` to the chapter's takes among `takeIDs` (unknown ids are ignored). Every swap is
// checked before anything changes. `renameInDirections` also renames whole-word mentions in the
// visual directions; `updatePrompt` refreshes the prompts of changed takes. A stop before a take
// or before the save throws platform::TaskCancelled and changes nothing.
NativeSubjectSwapResult replaceSubjects(NativeEngine& engine, const std::string& chapterID,
                                        const std::vector<std::string>& takeIDs, const std::vector<NativeSubjectSwap>& swaps,
                                        bool renameInDirections, bool updatePrompt,
                                        const SubjectSwapProgress& progress = {}, std::stop_token stop = {});

// One swap, with the prompts refreshed.
NativeSubjectSwapResult replaceSubject(NativeEngine& engine, const std::string& chapterID,
                                       const std::vector<std::string>& takeIDs, const std::string& kind,
                                       const std::string& from, const std::string& to, bool renameInDirections);

}  // namespace vb

template <>
struct std::hash<vb::NativeSubjectSwap> {
  std::size_t operator()(const vb::NativeSubjectSwap& swap) const noexcept {
    const std::hash<std::string> text;
    std::size_t seed = text(swap.kind);
    seed ^= text(swap.from) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= text(swap.to) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};
