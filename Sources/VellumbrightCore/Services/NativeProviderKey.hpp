#pragma once
// The outside services whose key (or sign-in) the user keeps in the credential vault: where to
// get each key, and the message a feature fails with when it finds none.
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

struct NativeProviderKey {
  std::string id;  // also the vault account of the key
  std::string name;
  std::string url;  // the provider's page where keys are made
  std::string steps;

  static const std::vector<NativeProviderKey>& all();
  // Exact, case-sensitive id match.
  static std::optional<NativeProviderKey> provider(const std::string& id);
  // A vault failure (locked keyring, cool-down) reads as no key saved.
  static bool isSaved(const std::string& id);
  static std::string missingMessage(const std::string& provider, const std::string& feature);
  // The same message as a failure to throw; for DezeZeriv it also posts the sign-in notification.
  static NativeFailure missing(const std::string& provider, const std::string& feature);
};

}  // namespace vb
