#include "VellumbrightCore/ScriptPipeline/BookPassage.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::NativeScriptPlan {

namespace {

using platform::Regex;
using platform::Text;

// Story on either side of the take's place, in UTF-16 code units.
constexpr std::size_t margin = 1200;
constexpr std::size_t openingWords = 12;

const Regex& wordPattern() {
  static const Regex words("[\\p{L}\\p{N}]+");
  return words;
}

// White space runs made single spaces, then the ends trimmed.
std::string normalised(std::string_view text) {
  return Text::trimmed(Text::singleSpaced(text), Text::TrimSet::whitespace);
}

// UTF-16 code units of well-formed UTF-8 bytes: one per character, two for those beyond the
// Basic Multilingual Plane (four-byte sequences).
std::size_t unitsOf(std::string_view bytes) {
  std::size_t units = 0;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Where UTF-16 positions `from` <= `to` of well-formed UTF-8 `text` fall in its bytes; a
// position inside a surrogate pair goes to the start of its character for `from`, to the end
// for `to`.
std::pair<std::size_t, std::size_t> byteSpan(std::string_view text, std::size_t from, std::size_t to) {
  std::optional<std::size_t> first;
  std::optional<std::size_t> last;
  std::size_t unit = 0;
  for (std::size_t byte = 0; byte < text.size() && !last;) {
    const auto lead = static_cast<unsigned char>(text[byte]);
    const std::size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t width = size == 4 ? 2 : 1;
    if (!first && from < unit + width) first = byte;
    if (to <= unit) last = byte;
    else if (to < unit + width) last = byte + size;
    unit += width;
    byte += size;
  }
  return {first.value_or(text.size()), last.value_or(text.size())};
}

std::string lowered(const std::string& word) {
  if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out = word;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return Text::lowercased(word);
}

// The words of a normalised text, lower-cased and joined by single spaces, with where each
// begins in the joined text (bytes) and in the source (UTF-16 code units).
struct Words {
  std::string joined;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> ends;  // bytes in `joined`, for the opening phrase
};

Words wordsOf(std::string_view text) {
  Words words;
  std::size_t scanned = 0;  // bytes of `text` counted so far
  std::size_t units = 0;
  words.joined.reserve(text.size());
  wordPattern().forEachMatch(text, [&](const Regex::Match& match) {
    units += unitsOf(text.substr(scanned, match.start - scanned));
    scanned = match.start;
    if (!words.joined.empty()) words.joined += ' ';
    words.offsets.push_back(words.joined.size());
    words.starts.push_back(units);
    // Offsets follow the lower-cased words, which can differ in length from the originals.
    words.joined += lowered(match.text);
    words.ends.push_back(words.joined.size());
    return true;
  });
  return words;
}

// Where `key` stands in `joined` as whole words, overlapping places included.
std::vector<std::size_t> hits(const std::string& joined, const std::string& key) {
  std::vector<std::size_t> found;
  for (std::size_t at = joined.find(key); at != std::string::npos; at = joined.find(key, at + 1)) {
    const std::size_t end = at + key.size();
    if ((at == 0 || joined[at - 1] == ' ') && (end == joined.size() || joined[end] == ' ')) found.push_back(at);
  }
  return found;
}

// The first entry of the chapter's takes with the take's id (an entry without one matches a
// take without one).
std::optional<std::size_t> placeOf(const Document& shots, const Document& take) {
  const auto id = fields::textView(take, "id");
  for (std::size_t i = 0; i < shots.size(); ++i)
    if (fields::textView(shots[i], "id") == id) return i;
  return std::nullopt;
}

std::string transcriptOf(const Document& take) { return fields::text(take, "text").value_or(""); }

}  // namespace

Document bookPassage(const Document& chapter, const Document& take) {
  const std::string book = normalised(fields::text(chapter, "text").value_or(""));
  const std::string transcript = normalised(transcriptOf(take));
  const Document& shots = fields::listOf(chapter, "shots");
  const std::optional<std::size_t> found = placeOf(shots, take);
  const std::size_t index = found.value_or(0);

  const Words takeWords = wordsOf(transcript);
  const std::string& whole = takeWords.joined;
  std::vector<std::pair<std::string, const char*>> keys;
  if (!whole.empty()) keys.emplace_back(whole, "full take text");
  if (takeWords.ends.size() > openingWords) {
    // Shorter takes' opening phrase is the whole text again.
    keys.emplace_back(whole.substr(0, takeWords.ends[openingWords - 1]), "opening phrase");
  }

  if (!keys.empty() && !book.empty()) {
    const Words bookWords = wordsOf(book);
    std::size_t length = 0;  // of the book, in UTF-16 code units, once a place is found
    double expected = -1;
    for (const auto& [key, label] : keys) {
      const std::vector<std::size_t> places = hits(bookWords.joined, key);
      if (places.empty()) continue;

      if (expected < 0) {
        length = unitsOf(book);
        double total = 0;
        double before = 0;
        for (std::size_t i = 0; i < shots.size(); ++i) {
          const double size = static_cast<double>(Text::utf16Length(transcriptOf(shots[i])));
          total += size;
          if (i < index) before += size;
        }
        expected = static_cast<double>(length) * before / std::max(total, 1.0);
      }

      std::size_t chosen = 0;
      double distance = INFINITY;
      for (std::size_t hit : places) {
        auto word = std::lower_bound(bookWords.offsets.begin(), bookWords.offsets.end(), hit);
        const std::size_t place =
            word == bookWords.offsets.end() ? length : bookWords.starts[static_cast<std::size_t>(word - bookWords.offsets.begin())];
        const double off = std::fabs(static_cast<double>(place) - expected);
        if (off < distance) {
          distance = off;
          chosen = place;
        }
      }
      const auto [first, last] =
          byteSpan(book, chosen > margin ? chosen - margin : 0, std::min(chosen + unitsOf(whole) + margin, length));
      // A window edge inside a character moves outward to the character's edge.
      const auto [from, to] = Text::graphemeSpan(book, first, last);
      return {{"source", "book text"}, {"match", label}, {"text", book.substr(from, to - from)}, {"takeText", transcript}};
    }
  }

  std::string neighbours;
  if (!found) {
    neighbours = transcriptOf(take);
  } else {
    const std::size_t first = index == 0 ? 0 : index - 1;
    const std::size_t last = std::min(index + 1, shots.size() - 1);
    for (std::size_t i = first; i <= last; ++i) {
      if (i > first) neighbours += '\n';
      neighbours += transcriptOf(shots[i]);
    }
  }
  return {{"source", "saved take transcripts (book passage could not be matched)"},
          {"text", std::move(neighbours)},
          {"takeText", transcript}};
}

}  // namespace vb::NativeScriptPlan
