#include "VellumbrightCore/TakeTools/TakeSections.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::NativeTakeSections {

namespace {

using platform::Regex;
using platform::Text;

// Fixed decimals with a point whatever the process locale.
std::string decimals(double value, int digits) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  return std::string(buffer, result.ptr);
}

std::optional<double> decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double value = 0;
  const char* end = text->data() + text->size();
  auto result = std::from_chars(text->data(), end, value);
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

// The non-empty lines of a text, split at every kind of line break and trimmed of spaces and tabs.
std::vector<std::string> cueLines(const std::string& cues) {
  static const Regex breaks("\\r\\n|[\\n\\x{0B}\\f\\r\\x{85}\\x{2028}\\x{2029}]");
  const std::string joined = breaks.replaceAll(cues, std::string("\n"));
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= joined.size()) {
    std::size_t to = joined.find('\n', from);
    if (to == std::string::npos) to = joined.size();
    std::string line = Text::trimmed(std::string_view(joined).substr(from, to - from), Text::TrimSet::whitespace);
    if (!line.empty()) lines.push_back(std::move(line));
    from = to + 1;
  }
  return lines;
}

}  // namespace

std::string soundBlock(double duration, const std::string& wanted, bool audio) {
  std::string block = "\n\nSOUND EFFECTS FOR THIS RENDER:\nGenerate an audible environmental and Foley track synchronized to this ";
  block += decimals(duration, 3);
  block += "-second take. ";
  if (!wanted.empty())
    block += "Sounds to hear, at the indicated times:\n" + wanted;
  else
    block +=
        "Use only the actual acoustic sources supported by this scene: its setting, weather, visible movement, clothing, "
        "props, surfaces and machinery. Make their sounds concrete and timed to the action; leave unrelated sources silent.";
  block += "\nKeep these effects beneath the take\u2019s recorded dialogue or voice-over. ";
  block += audio ? "Preserve the supplied dialogue and exact lip synchronization. Add environmental sounds alongside that "
                   "performance; do not add, replace, repeat or invent dialogue, narration or vocal reactions."
                 : "The original performance is added in editing; do not reproduce it in the rendered audio. Do not "
                   "generate speech, narration or vocal reactions.";
  block +=
      " Do not add singing, stings, transitions, or sounds from events and sources absent from this take. Do not add "
      "music of any kind: no score, soundtrack, melody, instruments, songs or singing.\nEND SOUND EFFECTS FOR THIS RENDER";
  return block;
}

void validateCues(const std::string& cues, double duration) {
  const std::vector<std::string> lines = cueLines(cues);
  if (lines.empty()) throw NativeFailure("The model returned no sound effects.");
  if (lines.size() > 16) throw NativeFailure("Use at most 16 timed sound effects lines per take.");
  // Any character with a numeric value, not only the digits 0 to 9.
  static const Regex numeral("^[^\\p{Numeric_Type=None}]");
  if (lines.size() == 1 && !numeral.search(lines.front())) return;

  // The "s" of the seconds follows the end time directly: "0.0 - 3.0 s : wind" is refused.
  static const Regex range("^(\\d+(?:\\.\\d+)?)\\s*[\u2013\u2014-]\\s*(\\d+(?:\\.\\d+)?)s?\\s*:\\s*(.+)$");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    const std::optional<Regex::Match> match = range.firstMatch(lines[i]);
    const std::optional<double> start = match ? decimal(match->group(1)) : std::nullopt;
    const std::optional<double> end = match ? decimal(match->group(2)) : std::nullopt;
    if (!start || !end)
      throw NativeFailure("Sound effects line " + number + " needs a range such as 0.0\u20133.0s: followed by sound words.");
    if (!(*start >= 0 && *start < duration && *start < *end && *end <= duration + 0.02))
      throw NativeFailure("Sound effects line " + number + " must fit within the take duration (" + decimals(duration, 2) +
                          "s).");
  }
}

}  // namespace vb::NativeTakeSections
