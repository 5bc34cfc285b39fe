#pragma once
// What the user can do to one instance of the account from the rental views. The action itself
// is NativeVast::change.
#include <optional>
#include <string>

namespace vb {

enum class VastAction { start, stop, destroy };

// "start", "stop" or "destroy"; any other text names no action.
std::optional<VastAction> vastAction(const std::string& text);
std::string text(VastAction action);

}  // namespace vb
