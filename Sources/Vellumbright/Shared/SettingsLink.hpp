#pragma once
// The studio's way to the settings window from anywhere, as a settings link: views that are made
// far from the window registry (a notice inside a form, say) still open the one settings window.
// The registry that owns the window installs the opener. Main thread only.
#include <functional>

namespace vb::settingsLink {

// Opens the settings window, on whatever tab it shows; nothing while no opener is installed.
void open();
// The opener from now on; none removes it.
void install(std::function<void()> opener);

}  // namespace vb::settingsLink
