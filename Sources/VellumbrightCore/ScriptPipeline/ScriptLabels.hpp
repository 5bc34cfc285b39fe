#pragma once
// Short labels of takes for the script pipeline's progress texts.
#include <string>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

// A run of takes (a list of take dictionaries): "Take 4" or "Takes 4–7" from their integer
// "number"s, then " · " and up to three of their titles (trimmed of spaces, empty ones left
// out), with "…" when there are more; "takes" when no take has a number.
std::string takeRange(const Document& takes);

}  // namespace vb
