#pragma once
// Secrets in the freedesktop Secret Service (GNOME Keyring, KWallet...) through libsecret. An
// item is named by two attributes, `service` and `account`, and lives in the default
// collection. There is no plain-file fallback: without a Secret Service every call fails.
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace vb::platform {

// `status` is the GError code of the failed call (decimal in user messages).
struct VaultError : std::exception {
  int status = 0;
  std::string message;
  VaultError(int code, std::string text) : status(code), message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

struct Vault {
  // The secret of the item (service, account), or nothing when there is no such item.
  static std::optional<std::string> lookup(const std::string& service, const std::string& account);
  // Creates the item with `label`, or replaces the secret of the existing one.
  static void store(const std::string& service, const std::string& account, const std::string& label,
                    const std::string& secret);
  // Whether an item (service, account) exists; its secret is not loaded (no unlock prompt).
  static bool exists(const std::string& service, const std::string& account);
  // The account attribute of every item of the service, in no particular order.
  static std::vector<std::string> accounts(const std::string& service);
  // Deletes every item (service, account); true when one was deleted. For tests and clean-ups.
  static bool remove(const std::string& service, const std::string& account);
};

}  // namespace vb::platform
