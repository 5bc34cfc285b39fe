/*
 * Formats sixteen random bytes as UUID text and checks whether a given string has that shape.
 */
#include "Platform/Uuid.hpp"

#include <cctype>
#include <cstdint>
#include <stdexcept>

#include "Platform/Crypto.hpp"

namespace vb::platform {

std::string Uuid::make() {
  std::string random;
  try {
    random = Crypto::randomBytes(16);
  } catch (const CryptoError&) {
    throw std::runtime_error("The system random source failed.");
  }
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(random[static_cast<std::size_t>(i)]);
  // Marks version 4 in the high half of byte 6 and the variant bits 10 at the top of byte 8: 0xAB
  // in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which puts them at text offsets 8, 13, 18 and 23,
    // the offsets isValid() tests.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string Uuid::makeLower() {
  std::string text = make();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool Uuid::isValid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace vb::platform
