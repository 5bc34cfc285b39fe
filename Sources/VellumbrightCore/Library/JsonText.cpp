#include "VellumbrightCore/Library/JsonText.hpp"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "Platform/Memory.hpp"

namespace vb {

namespace {

using nlohmann::json;

// Whether `text` comes out of `dump()` between its quotes unchanged: printable ASCII without a
// quote or a backslash. Bytes from 0x80 up are checked and passed by `dump()` itself.
bool plain(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  constexpr std::size_t block = 4096;
  for (std::size_t start = 0; start < size; start += block) {
    const std::size_t end = start + block < size ? start + block : size;
    // No early exit inside a block, so that the compiler checks many bytes at once.
    unsigned char special = 0;
    for (std::size_t i = start; i < end; ++i) {
      const unsigned char c = bytes[i];
      special |= static_cast<unsigned char>((c < 0x20) | (c >= 0x80) | (c == '"') | (c == '\\'));
    }
    if (special) return false;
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
