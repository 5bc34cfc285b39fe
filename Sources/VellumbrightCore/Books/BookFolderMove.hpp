#pragma once
// Moving chapter folders to a new place.
#include <filesystem>

namespace vb {

// Moves a file or folder to `destination` (which must not exist). Where a move is impossible (another
// volume), copies it and then removes the source, ignoring a failure of that removal; a failed
// copy is passed on as the file system's error.
void moveOrCopy(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace vb
