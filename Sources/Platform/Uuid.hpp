#pragma once
// Random (version 4) UUIDs in the standard upper-case text form.
#include <functional>
#include <string>

namespace vb::platform {

struct Uuid {
  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
  static std::string make();
  // The same, lower-cased.
  static std::string makeLower();
  // True for 36 characters in the 8-4-4-4-12 hexadecimal form, either case.
  static bool isValid(const std::string& text);
};

using UuidFunction = std::function<std::string()>;

}  // namespace vb::platform
