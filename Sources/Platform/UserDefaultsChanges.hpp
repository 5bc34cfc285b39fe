#pragma once
// The in-process notice that a user-defaults key was written. `UserDefaults::set` and `remove`
// post it on the default notification centre, on the writing thread, once the file holds the new
// value, so a view that shows a setting follows a write made elsewhere in the app at once.
#include <functional>
#include <string>

#include "Platform/Notifications.hpp"

namespace vb::platform {

inline constexpr const char* userDefaultsChanged = "vellumbrightUserDefaultsChanged";

// The notice's object for one key of one domain.
std::string userDefaultsChangeObject(const std::string& domain, const std::string& key);

// Calls `changed` after every write of `key` in `domain` (the studio's by default) until the
// token goes; on the writer's thread.
[[nodiscard]] NotificationCenter::Token observeUserDefault(const std::string& key, std::function<void()> changed,
                                                           const std::string& domain = "com.vellumbright.Vellumbright");

}  // namespace vb::platform
