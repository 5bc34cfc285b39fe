#include "VellumbrightCore/Library/JsonText.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vb {
namespace {

using nlohmann::json;

// A request body is sent as this text; the provider must read exactly what `dump()` would give.
// Long runs of one letter with a tail (built with append: GCC 12 misreads `string + "..."` here).
std::string run(std::size_t count, char letter, const std::string& tail) {
  std::string text(count, letter);
  text.append(tail);
  return text;
}

TEST(JsonText, IsTheTextOfDumpByteForByte) {
  std::string address = "data:image/png;base64,";
  for (int i = 0; i < 70'000; ++i) address += "AZaz09+/"[i % 8];
  address += "==";
  const std::vector<std::pair<const char*, json>> cases = {
      {"empty object", json::object()},
      {"empty array", json::array()},
      {"null", json(nullptr)},
      {"booleans", json::array({true, false})},
      {"numbers", json::array({0, -7, 18446744073709551615ull, 5.0, 0.1, 1e300, -2.5e-8})},
      {"plain text", json("A lighthouse at dawn.")},
      {"empty text", json("")},
      {"quotes and backslashes", json("say \"hi\" \\ C:\\path")},
      {"control characters", json(std::string("tab\tline\nnul", 12) + std::string(1, '\0') + "\x1f\x7f")},
      {"non-ASCII", json("Café — “quoted” 日本 😀")},
      {"escapes past the first block", json(run(5000, 'a', run(1, '"', std::string(5000, 'b'))))},
      {"non-ASCII past the first block", json(run(4096, 'a', "é"))},
      {"slash", json("a/b")},
      {"keys needing escapes", json{{"a\"b", 1}, {"é", 2}, {"line\n", 3}}},
      {"nested",
       json{{"prompt", "@Image1 opens.\n\nThe take."},
            {"duration", "5"},
            {"generate_audio", false},
            {"image_urls", json::array({address, address.substr(0, 30)})},
            {"video_urls", json::array({address})},
            {"extra", json{{"list", json::array({json::object(), json::array(), nullptr})}}}}},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(compactJson(value), value.dump());
  }
}

// The check for text that needs no escape reads eight bytes at a time: a byte that needs one is
// found wherever it stands in a word, in a long text's blocks and in its tail, and its neighbours
// in the byte order (space, DEL, '!', '#', '[', ']') change nothing.
TEST(JsonText, FindsEachByteThatNeedsAnEscapeWhereverItStands) {
  const std::vector<std::string> bytes = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "é",
                                          " ",  "\x7f", "!",                  "#",    "[",  "]"};
  // Every place in a short text; in a long one, its first words, around the end of its first
  // block, and its tail.
  std::vector<std::pair<std::size_t, std::size_t>> places;
  for (std::size_t at = 0; at + 1 < 17; ++at) places.emplace_back(17, at);
  for (std::size_t at = 0; at < 10; ++at) places.emplace_back(4116, at);
  for (std::size_t at = 4086; at + 1 < 4116; ++at) places.emplace_back(4116, at);
  for (const auto& [length, at] : places) {
    for (const std::string& byte : bytes) {
      std::string text(length, 'A');
      text.replace(at, byte.size(), byte);
      SCOPED_TRACE(std::to_string(length) + " bytes, at " + std::to_string(at) + ": " + json(byte).dump());
      const json value = {{"image_url", text}};
      ASSERT_EQ(compactJson(value), value.dump());
    }
  }
}

TEST(JsonText, RefusesTextThatIsNotUtf8AsDumpDoes) {
  for (const std::string& text : {std::string("bad \xff byte"), run(5000, 'a', "\xc3")}) {
    const json value = {{"prompt", text}};
    EXPECT_THROW(value.dump(), json::type_error);
    EXPECT_THROW(compactJson(value), json::type_error);
  }
}

}  // namespace
}  // namespace vb
