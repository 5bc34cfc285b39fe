#include "Platform/Crypto.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vb::platform {

namespace {

const unsigned char* bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }
unsigned char* bytes(std::string& data) { return reinterpret_cast<unsigned char*>(data.data()); }

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

const EVP_CIPHER* gcmFor(std::string_view key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: throw CryptoError("AES-GCM needs a key of 16, 24 or 32 bytes.");
  }
}

constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;

}  // namespace

std::string Crypto::sha256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), bytes(digest), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw CryptoError("SHA-256 failed.");
  }
  return digest;
}

std::string Crypto::sha256File(const std::filesystem::path& file) {
  const auto failed = [&file]() {
    throw std::filesystem::filesystem_error("Cannot read file", file, std::error_code(errno, std::generic_category()));
  };
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failed();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw CryptoError("SHA-256 is unavailable.");
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed();
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
      throw CryptoError("SHA-256 failed.");
  }
  std::string digest(32, '\0');
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), bytes(digest), &length) != 1 || length != 32) throw CryptoError("SHA-256 failed.");
  return digest;
}

namespace {

std::string lowerHex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += hex[c >> 4];
    text += hex[c & 15];
  }
  return text;
}

}  // namespace

std::string Crypto::sha256Hex(std::string_view data) { return lowerHex(sha256(data)); }

std::string Crypto::sha256FileHex(const std::filesystem::path& file) { return lowerHex(sha256File(file)); }

std::string Crypto::randomBytes(size_t count) {
  std::string buffer(count, '\0');
  if (count > 0 && RAND_bytes(bytes(buffer), static_cast<int>(count)) != 1) {
    throw CryptoError("Secure random generation failed.");
  }
  return buffer;
}

std::string Crypto::pbkdf2SHA256(std::string_view password, std::string_view salt, int rounds, size_t length) {
  if (rounds < 1) throw CryptoError("PBKDF2 needs at least one round.");
  std::string key(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt), static_cast<int>(salt.size()),
                        rounds, EVP_sha256(), static_cast<int>(length), bytes(key)) != 1) {
    throw CryptoError("PBKDF2 failed.");
  }
  return key;
}

std::string Crypto::aesGCMSeal(std::string_view key, std::string_view plaintext, std::string_view associatedData) {
  const EVP_CIPHER* cipher = gcmFor(key);
  std::string box = randomBytes(nonceSize);
  box.resize(nonceSize + plaintext.size() + tagSize);
  Cipher context(EVP_CIPHER_CTX_new());
  int length = 0, finalLength = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(box)) != 1 ||
      (!associatedData.empty() && EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(associatedData),
                                                    static_cast<int>(associatedData.size())) != 1) ||
      EVP_EncryptUpdate(context.get(), bytes(box) + nonceSize, &length, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), bytes(box) + nonceSize + length, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagSize, bytes(box) + nonceSize + plaintext.size()) != 1) {
    throw CryptoError("AES-GCM sealing failed.");
  }
  return box;
}

std::optional<std::string> Crypto::aesGCMOpen(std::string_view key, std::string_view box,
                                              std::string_view associatedData) {
  const EVP_CIPHER* cipher = gcmFor(key);
  if (box.size() < nonceSize + tagSize) return std::nullopt;
  const size_t cipherLength = box.size() - nonceSize - tagSize;
  std::string plaintext(cipherLength, '\0');
  std::string tag(box.substr(nonceSize + cipherLength));
  Cipher context(EVP_CIPHER_CTX_new());
  int length = 0, finalLength = 0;
  if (!context || EVP_DecryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(box)) != 1 ||
      (!associatedData.empty() && EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(associatedData),
                                                    static_cast<int>(associatedData.size())) != 1) ||
      EVP_DecryptUpdate(context.get(), bytes(plaintext), &length, bytes(box) + nonceSize,
                        static_cast<int>(cipherLength)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), bytes(plaintext) + length, &finalLength) != 1) {
    wipe(plaintext);
    return std::nullopt;
  }
  return plaintext;
}

std::string Crypto::base64Encode(std::string_view data) {
  std::string text;
  appendBase64(text, data);
  return text;
}

void Crypto::appendBase64(std::string& text, std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Two output characters per look-up: media files run to tens of megabytes.
  static const std::array<std::array<char, 2>, 4096> pairs = [] {
    std::array<std::array<char, 2>, 4096> table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = {alphabet[i >> 6], alphabet[i & 63]};
    return table;
  }();
  const std::size_t start = text.size();
  text.resize(start + base64Size(data.size()));
  char* out = text.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    std::memcpy(out, pairs[v >> 12].data(), 2);
    std::memcpy(out + 2, pairs[v & 4095].data(), 2);
  }
  const std::size_t left = data.size() - whole;
  if (left == 0) return;
  std::uint32_t v = std::uint32_t(in[whole]) << 16;
  if (left == 2) v |= std::uint32_t(in[whole + 1]) << 8;
  out[0] = alphabet[(v >> 18) & 63];
  out[1] = alphabet[(v >> 12) & 63];
  out[2] = left == 2 ? alphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

// Decoding is on the path that reads every stored take, so it goes through a table and writes
// straight into the result.
std::optional<std::string> Crypto::base64Decode(std::string_view text) {
  static const auto table = [] {
    std::array<std::int16_t, 256> values{};
    values.fill(-1);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int16_t>(i);
    return values;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::string data(text.size() / 4 * 3, '\0');
  char* out = data.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = text.size() - 4;  // every quad but the last has no padding
  for (std::size_t at = 0; at < full; at += 4) {
    const int a = table[in[at]], b = table[in[at + 1]], c = table[in[at + 2]], d = table[in[at + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    *out++ = static_cast<char>((a << 2) | (b >> 4));
    *out++ = static_cast<char>(((b & 15) << 4) | (c >> 2));
    *out++ = static_cast<char>(((c & 3) << 6) | d);
  }
  const unsigned char* last = in + full;
  const int a = table[last[0]], b = table[last[1]];
  if ((a | b) < 0) return std::nullopt;
  *out++ = static_cast<char>((a << 2) | (b >> 4));
  if (last[2] == '=') {
    if (last[3] != '=' || (b & 15)) return std::nullopt;  // bits that padding must leave at zero
  } else {
    const int c = table[last[2]];
    if (c < 0) return std::nullopt;
    *out++ = static_cast<char>(((b & 15) << 4) | (c >> 2));
    if (last[3] == '=') {
      if (c & 3) return std::nullopt;
    } else {
      const int d = table[last[3]];
      if (d < 0) return std::nullopt;
      *out++ = static_cast<char>(((c & 3) << 6) | d);
    }
  }
  data.resize(static_cast<std::size_t>(out - data.data()));
  return data;
}

void Crypto::wipe(std::string& buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
}

}  // namespace vb::platform
