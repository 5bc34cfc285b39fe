#include "VellumbrightCore/Services/NativeKeyBackup.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Characters.hpp"
#include "Platform/Crypto.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

namespace {

const char* const notSupported = "This is not a supported Vellumbright API-key backup.";
const char* const wrongPassword = "Incorrect password or damaged backup. No API keys were imported.";
const char* const invalidKeys = "The backup contains no API keys or has invalid credential data.";

// Wipes the derived key when it goes out of scope, whatever happens in between.
struct SecretBuffer {
  std::string bytes;
  ~SecretBuffer() { platform::Crypto::wipe(bytes); }
};

}  // namespace

bool NativeKeyBackup::isAPIAccount(std::string_view account) {
  static const std::array<std::string_view, 11> fixed = {"vast",       "xai",    "openai", "fal",
                                                         "higgsfield", "heygen", "dezezeriv", "elevenlabs",
                                                         "gemini",     "anthropic", "comfy"};
  for (std::string_view name : fixed) {
    if (account == name) return true;
  }
  return account.rfind("render-server-", 0) == 0 || account.rfind("vast-bridge-", 0) == 0;
}

void NativeKeyBackup::validate(const Keys& keys) {
  if (keys.empty() || keys.size() > 1000) throw NativeFailure(invalidKeys);
  for (const auto& [account, key] : keys) {
    if (!isAPIAccount(account) || account.size() > 256) throw NativeFailure(invalidKeys);
    if (key.empty() || !NativeSecrets::isAcceptable(key)) throw NativeFailure(invalidKeys);
  }
}

std::string NativeKeyBackup::derive(const std::string& password, std::string_view salt, int rounds) {
  if (password.empty() || password.size() > 4096 || salt.size() != 32) {
    throw NativeFailure("Enter the backup password (at most 4096 UTF-8 bytes).");
  }
  try {
    return platform::Crypto::pbkdf2SHA256(password, salt, rounds, 32);
  } catch (const platform::CryptoError&) {
    throw NativeFailure("Could not protect the API-key backup.");
  }
}

std::string NativeKeyBackup::encrypt(const Keys& keys, const std::string& password, int rounds) {
  if (platform::characterCount(password) < 12) throw NativeFailure("Use a password of at least 12 characters.");
  validate(keys);
  std::string salt;
  try {
    salt = platform::Crypto::randomBytes(32);
  } catch (const platform::CryptoError&) {
    throw NativeFailure("Secure random generation failed.");
  }
  SecretBuffer key{derive(password, salt, rounds)};
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [account, secret] : keys) map[account] = secret;
  SecretBuffer plaintext{map.dump()};
  std::string sealed;
  try {
    sealed = platform::Crypto::aesGCMSeal(key.bytes, plaintext.bytes, context);
  } catch (const platform::CryptoError&) {
    throw NativeFailure("Could not protect the API-key backup.");
  }
  nlohmann::json envelope = {{"format", format},
                             {"version", 1},
                             {"salt", platform::Crypto::base64Encode(salt)},
                             {"sealed", platform::Crypto::base64Encode(sealed)}};
  std::string file = envelope.dump();
  if (file.size() > maximumFileSize) throw NativeFailure("The API-key backup is too large.");
  return file;
}

NativeKeyBackup::Keys NativeKeyBackup::decrypt(std::string_view data, const std::string& password, int rounds) {
  if (data.size() > maximumFileSize) throw NativeFailure(notSupported);
  nlohmann::json envelope = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) throw NativeFailure(notSupported);
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto found = envelope.find(name);
    if (found == envelope.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  std::optional<std::string> formatText = text("format"), saltText = text("salt"), sealedText = text("sealed");
  auto version = envelope.find("version");
  if (!formatText || !saltText || !sealedText || version == envelope.end() || !version->is_number()) {
    throw NativeFailure(notSupported);
  }
  if (*formatText != format || *version != 1) throw NativeFailure(notSupported);
  std::optional<std::string> salt = platform::Crypto::base64Decode(*saltText);
  if (!salt || salt->size() != 32) throw NativeFailure(notSupported);

  // A field that is not Base64 is a file of another kind, whatever the password.
  std::optional<std::string> sealed = platform::Crypto::base64Decode(*sealedText);
  if (!sealed) throw NativeFailure(notSupported);
  SecretBuffer key{derive(password, *salt, rounds)};
  if (sealed->size() < 28) throw NativeFailure(wrongPassword);
  std::optional<std::string> opened = platform::Crypto::aesGCMOpen(key.bytes, *sealed, context);
  if (!opened) throw NativeFailure(wrongPassword);
  SecretBuffer plaintext{std::move(*opened)};

  nlohmann::json map = nlohmann::json::parse(plaintext.bytes, nullptr, false);
  if (map.is_discarded() || !map.is_object()) throw NativeFailure("Invalid credential data. No API keys were imported.");
  Keys keys;
  for (const auto& [account, secret] : map.items()) {
    if (!secret.is_string()) throw NativeFailure("Invalid credential data. No API keys were imported.");
    keys[account] = secret.get<std::string>();
  }
  validate(keys);
  return keys;
}

std::string NativeSecrets::exportAPIKeys(const std::string& password, int rounds) {
  std::string file;
  withVault([&](Map& map) {
    std::map<std::string, bool> accounts;  // account -> held by the vault map
    for (const auto& [account, secret] : map) {
      if (NativeKeyBackup::isAPIAccount(account)) accounts[account] = true;
    }
    for (const std::string& account : legacyAccounts()) {
      if (NativeKeyBackup::isAPIAccount(account) && !accounts.count(account)) accounts[account] = false;
    }
    NativeKeyBackup::Keys keys;
    for (const auto& [account, inVault] : accounts) {
      // A tombstone in the vault hides the older item of the same account.
      std::optional<std::string> secret = inVault ? std::optional<std::string>(map.at(account)) : legacyRead(account);
      if (secret && !secret->empty()) keys[account] = *secret;
    }
    file = NativeKeyBackup::encrypt(keys, password, rounds);
    for (auto& [account, secret] : keys) platform::Crypto::wipe(secret);
  });
  return file;
}

int NativeSecrets::importAPIKeys(std::string_view data, const std::string& password, bool overwrite, int rounds) {
  NativeKeyBackup::Keys keys = NativeKeyBackup::decrypt(data, password, rounds);
  int count = 0;
  withVault([&](Map& map) {
    Map merged = map;
    for (const auto& [account, key] : keys) {
      auto entry = merged.find(account);
      const bool saved = entry != merged.end() ? !entry->second.empty() : legacyExists(account);
      if (saved && !overwrite) continue;
      merged[account] = key;
      ++count;
    }
    if (count == 0) return;
    writeVault(merged);  // the in-memory map changes only when the keyring took the copy
    map = std::move(merged);
  });
  for (auto& [account, secret] : keys) platform::Crypto::wipe(secret);
  return count;
}

}  // namespace vb
