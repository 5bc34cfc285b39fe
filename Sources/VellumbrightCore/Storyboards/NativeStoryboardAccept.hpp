#pragma once
// Accepting a stored board: its frames become the takes' chosen opening and closing keyframes.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vb {

class NativeEngine;

// Selects the board's frames into their takes' keyframe slots and returns how many were
// selected. `only` limits the accept to those takes; without it, the board's own list of takes
// to accept (see limitAccept) does, and without that every frame counts. Takes locked for
// keyframes or render are left alone. With `updatePrompt`, every changed take's video prompt is
// rebuilt from the updated script. The board is marked accepted now, even when nothing changed.
// Every check comes before the single save, so a refusal leaves the chapter as it was.
std::int64_t acceptStoryboard(NativeEngine& engine, const std::string& chapterID, const std::string& boardID,
                              const std::optional<std::set<std::string>>& only, bool updatePrompt);

// For the storyboard runs: records which takes a later accept without its own choice may
// change (a board drawn with neighbouring takes only for continuity). A board that is gone is
// passed over quietly.
void limitAccept(NativeEngine& engine, const std::string& chapterID, const std::string& boardID,
                 const std::vector<std::string>& takeIDs);

}  // namespace vb
