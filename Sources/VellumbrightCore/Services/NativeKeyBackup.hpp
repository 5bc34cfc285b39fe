#pragma once
// The password-protected API-key backup file (.vbkeys): a JSON envelope with a random salt and
// an AES-256-GCM sealed JSON map of account to key, under a key derived from the password with
// PBKDF2-HMAC-SHA256. NativeSecrets::exportAPIKeys and importAPIKeys connect it to the vault.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace vb {

struct NativeKeyBackup {
  using Keys = std::map<std::string, std::string>;

  static constexpr size_t maximumFileSize = 2097152;
  static constexpr int defaultRounds = 600000;
  static constexpr const char* format = "vellumbright-api-keys";
  // Authenticated with every file, never stored in it.
  static constexpr std::string_view context = "vellumbright-api-keys-v1";
  static constexpr const char* suggestedFileName = "Vellumbright-API-Keys.vbkeys";

  struct Envelope {
    std::string format;
    int version = 1;
    std::string salt;    // 32 bytes
    std::string sealed;  // nonce, ciphertext, tag
  };

  static std::string encrypt(const Keys& keys, const std::string& password, int rounds = defaultRounds);
  static Keys decrypt(std::string_view data, const std::string& password, int rounds = defaultRounds);
  // A 32-byte AES-256 key.
  static std::string derive(const std::string& password, std::string_view salt, int rounds = defaultRounds);
  static void validate(const Keys& keys);
  static bool isAPIAccount(std::string_view account);
};

}  // namespace vb
