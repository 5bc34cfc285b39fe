#include "VellumbrightCore/Library/JsonText.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Platform/Memory.hpp"

namespace vb {

namespace {

using nlohmann::json;

// The high bit of each byte of `word` that is below 0x20, from 0x80 up, a quote or a backslash;
// eight bytes at a time, since a body's data addresses run to a hundred megabytes.
std::uint64_t specialBytes(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  // A byte of `v` is zero (exact as to whether any is, which is all that is asked).
  const auto zero = [](std::uint64_t v) { return (v - ones) & ~v; };
  return (word | ((word - 0x20 * ones) & ~word) | zero(word ^ ('"' * ones)) | zero(word ^ ('\\' * ones))) & highs;
}

// Whether `text` comes out of `dump()` between its quotes unchanged: printable ASCII without a
// quote or a backslash. Bytes from 0x80 up are checked and passed by `dump()` itself.
bool plain(const std::string& text) {
  const char* bytes = text.data();
  const std::size_t size = text.size();
  constexpr std::size_t block = 4096;
  std::size_t at = 0;
  for (; at + block <= size; at += block) {
    // No early exit inside a block, so that the compiler keeps the words flowing.
    std::uint64_t special = 0;
    for (std::size_t i = at; i < at + block; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      special |= specialBytes(word);
    }
    if (special) return false;
  }
  for (; at < size; ++at) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// A lower bound of the text's length: escapes only make it longer.
std::size_t estimate(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& [key, member] : value.items()) size += key.size() + 3 + estimate(member);
      return size;
    }
    case json::value_t::array: {
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const json& element : value) size += estimate(element);
      return size;
    }
    case json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    default:
      return 24;
  }
}

void appendString(std::string& out, const std::string& text) {
  if (plain(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json(text).dump();
  }
}

void append(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        append(out, member);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& element : value) {
        if (!first) out += ',';
        first = false;
        append(out, element);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      return;
    default:
      out += value.dump();
      return;
  }
}

}  // namespace

std::string compactJson(const json& value) {
  std::string out;
  platform::Memory::reserveLarge(out, estimate(value) + 64);
  append(out, value);
  return out;
}

}  // namespace vb
