#pragma once
// Temporary stand-in for the provider key catalogue, which arrives with the credential work;
// removed when that lands.
#include <string>

namespace vb {

struct NativeProviderKey {
  static std::string missingMessage(const std::string& account, const std::string& feature);
};

}  // namespace vb
