#pragma once
// Showing files or folders in the desktop's file manager with them selected. Views take a
// `Reveal` so that tests see what would be shown without a file manager opening.
#include <filesystem>
#include <functional>
#include <vector>

namespace vb {

using Reveal = std::function<void(const std::vector<std::filesystem::path>& items)>;

// Asks the file manager over the session bus (org.freedesktop.FileManager1.ShowItems) to show
// `items` selected; where no file manager answers, opens the folder holding the first one.
// Returns at once; nothing is reported back.
void revealInFileManager(const std::vector<std::filesystem::path>& items);

}  // namespace vb
