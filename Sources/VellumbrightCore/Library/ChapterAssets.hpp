#pragma once
// Chapter assets: the characters and recurring objects of a chapter's `references`, with the
// description the assets workspace shows and edits.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vb {

class NativeEngine;

struct NativeAsset {
  std::string id;
  std::string name;
  std::string kind;
  std::string description;
  std::optional<std::filesystem::path> file;
  bool operator==(const NativeAsset&) const = default;
};

// One asset per reference entry, in stored order.
std::vector<NativeAsset> assets(NativeEngine& engine, const std::string& chapterID);

// Saves a new description, provided the stored one is still the one in `asset`; a character's
// entry in `characters` gets it too.
void editAsset(NativeEngine& engine, const std::string& chapterID, const NativeAsset& asset, const std::string& description);

}  // namespace vb
