#pragma once
// Short labels of takes for the script pipeline's progress texts.
#include <cstddef>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

// A run of takes (a list of take dictionaries): "Take 4" or "Takes 4–7" from their integer
// "number"s, then " · " and up to three of their titles (trimmed of spaces, empty ones left
// out), with "…" when there are more; "takes" when no take has a number.
std::string takeRange(const Document& takes);

// Seconds as minutes and seconds, rounded to the nearest second ("62:05"; minutes never wrap).
std::string clock(double seconds);

// "Take " and the take's integer "number" (0 without one), then " · " and its title when the
// title is not blank.
std::string takeLabel(const Document& take);

// The takes that groups running at once work on (each group a list of take ids): the range of
// the one group, or "Takes 1–5, 6–10 · 2 groups in parallel"; empty when no group has a take.
std::string runningFocus(const Document& takes, const std::vector<std::vector<std::string>>& groups);

// The text "name"s of the items, the first `limit` joined with ", ", then " and N more".
std::string names(const Document& items, std::size_t limit);

}  // namespace vb
