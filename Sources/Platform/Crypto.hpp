#pragma once
// Hashes, key derivation, authenticated encryption and secure random bytes over
// OpenSSL 3. Byte strings are std::string; failures of the library throw CryptoError.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vb::platform {

struct CryptoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Crypto {
  static std::string sha256(std::string_view data);     // 32 raw bytes
  static std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits
  // The SHA-256 of a file's bytes (32 raw bytes), read in pieces of 1 MiB so a file of any size
  // takes little memory. A file that cannot be read throws std::filesystem::filesystem_error
  // "Cannot read file" with the path and the system's error.
  static std::string sha256File(const std::filesystem::path& file);
  // The same as 64 lower-case hex digits.
  static std::string sha256FileHex(const std::filesystem::path& file);

  // Bytes from the system's secure random source.
  static std::string randomBytes(size_t count);

  // PBKDF2 with HMAC-SHA256. Tests pass a low round count; the key backup uses 600,000.
  static std::string pbkdf2SHA256(std::string_view password, std::string_view salt, int rounds, size_t length);

  // AES-GCM with a 16-, 24- or 32-byte key. `seal` draws a fresh 12-byte nonce and returns the
  // combined box: nonce, ciphertext, 16-byte tag. `open` returns nothing when the box is too
  // short or does not authenticate (wrong key, altered bytes, other associated data).
  static std::string aesGCMSeal(std::string_view key, std::string_view plaintext, std::string_view associatedData);
  static std::optional<std::string> aesGCMOpen(std::string_view key, std::string_view box,
                                               std::string_view associatedData);

  // Standard Base64 (RFC 4648 alphabet, "=" padding). `base64Decode` accepts only that form.
  static std::string base64Encode(std::string_view data);
  // The Base64 of `data` added to the end of `text`, which grows once. Large media goes into a
  // request body this way, behind its prefix, without a second copy.
  static void appendBase64(std::string& text, std::string_view data);
  // The length of the Base64 text of `bytes` bytes.
  static std::size_t base64Size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
  static std::optional<std::string> base64Decode(std::string_view text);

  // Overwrites a buffer holding key material.
  static void wipe(std::string& buffer);
};

}  // namespace vb::platform
