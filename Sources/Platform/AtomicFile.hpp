#pragma once
// Writes a whole file under a temporary name beside the target, then moves it into place.
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace vb::platform {

// Throws std::runtime_error naming the file when any step fails; the target is then untouched.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

}  // namespace vb::platform
