#pragma once
// Every credential of the user (provider API keys, sign-in tokens, render-bridge keys) in one
// keyring item, the vault: a JSON object from account name to secret. The vault is read from
// the keyring once per process and then served from memory; older per-account items are taken
// over on their first read.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"

namespace vb {

struct NativeSecrets {
  using Map = std::map<std::string, std::string>;

  // Where the vault lives. Tests use services of their own so that runs never meet.
  struct Configuration {
    std::string vaultService = "com.vellumbright.native.vault";
    std::string vaultAccount = "credentials";
    std::string legacyService = "com.vellumbright.native.credentials";
    // The clock of the 60-second cool-down after a failed load.
    platform::NowFunction now = platform::Clock::uptime;
  };
  // Replaces the configuration and forgets the loaded vault and any cool-down.
  static void configure(Configuration configuration);
  static Configuration configuration();

  static constexpr const char* label = "Vellumbright credentials";
  static constexpr size_t maximumSecretBytes = 16384;

  // The saved secret, or nothing (an empty stored value counts as none).
  static std::optional<std::string> read(const std::string& account);
  // Saves a secret; an empty one removes the account's credential.
  static void save(const std::string& secret, const std::string& account);
  // Whether a non-empty credential is saved, in the vault or as an older item (nothing is taken over).
  static bool contains(const std::string& account);

  // Runs `body` on the loaded map under the vault lock and keeps what it leaves there, also when
  // it throws.
  static void withVault(const std::function<void(Map&)>& body);

  static Map readVault();
  static void writeVault(const Map& values);
  static bool legacyExists(const std::string& account);
  static std::optional<std::string> legacyRead(const std::string& account);
  // The accounts of every older item.
  static std::vector<std::string> legacyAccounts();

  // Single line, at most 16,384 UTF-8 bytes, no control or format characters.
  static bool isAcceptable(std::string_view secret);

  // The key backup file (see NativeKeyBackup). `rounds` of PBKDF2: tests pass a low count.
  static std::string exportAPIKeys(const std::string& password, int rounds = 600000);
  static int importAPIKeys(std::string_view data, const std::string& password, bool overwrite,
                           int rounds = 600000);
};

}  // namespace vb
