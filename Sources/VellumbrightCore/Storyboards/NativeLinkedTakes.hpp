#pragma once
// The takes of a chapter linked to chosen characters and objects, for the take list's cast filter.
#include <string>
#include <vector>

namespace vb {

class NativeEngine;

// A character or object as the user picked it.
struct NativeLinkedAsset {
  std::string kind;  // "character" or "object"
  std::string name;  // as the user sees it

  bool operator==(const NativeLinkedAsset&) const = default;
};

// The ids of the takes linked to every asset (`matchAll`) or to any of them, in stored take
// order. A take is linked to an object that it names among its objects or whose reference entry
// it lists; to a character that speaks it, appears silently in it, or whose reference entry it
// lists; with `speakingOnly`, only to the character that speaks it. Names are compared in their
// normal form. No assets give no takes. Reads only.
std::vector<std::string> linkedTakeIDs(NativeEngine& engine, const std::string& chapterID,
                                       const std::vector<NativeLinkedAsset>& assets, bool matchAll, bool speakingOnly);

}  // namespace vb
