#include "VellumbrightCore/ScriptPipeline/TranscriptWords.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::NativeScriptPlan {

namespace {

// A raw time as the message shows it: shortest form that reads back, ".0" on whole numbers.
std::string rawTime(const std::optional<double>& value) {
  if (!value) return "undefined";
  if (!std::isfinite(*value)) return *value != *value ? "nan" : (*value > 0 ? "inf" : "-inf");
  return Document(*value).dump();
}

}  // namespace

TranscriptPart normalizeTranscriptPart(const Document& reply, double duration, double offset, int part) {
  const Document* words = fields::member(reply, "words");
  if (!words || !words->is_array())
    throw NativeFailure(fmt::format("Transcription part {} returned no word timestamps. Retry transcription.", part));

  TranscriptPart result;
  int n = 0;
  for (const Document& entry : *words) {
    ++n;
    const std::optional<double> start = fields::number(entry, "start");
    const std::optional<double> end = fields::number(entry, "end");
    auto fail = [&](const char* reason) {
      return NativeFailure(fmt::format(
          "Transcription part {}, word {}: {} (start={}, end={}, part duration={:.3f}s). The response is cached for "
          "diagnosis.",
          part, n, reason, rawTime(start), rawTime(end), duration));
    };
    const Document* text = fields::member(entry, "word");
    if (!text || !text->is_string()) throw fail("missing word text");
    const std::string& word = text->get_ref<const std::string&>();
    if (isBlank(word)) {
      ++result.discarded;
      continue;
    }
    if (!start || !end || !std::isfinite(*start) || !std::isfinite(*end))
      throw fail("missing or invalid word timestamps");
    if (*start < -0.5 || *end < -0.5 || *start > duration + 1 || *end > duration + 1)
      throw fail("timestamps fall outside this audio part");
    if (*end < *start - 0.5) throw fail("word ends substantially before it starts");
    const double previous = result.words.empty() ? offset : result.words.back().start;
    auto clamp = [&](double value) { return std::max(0.0, std::min(value, duration)) + offset; };
    const double s = clamp(*start);
    if (s < previous - 0.5) throw fail("timestamps move backwards by more than half a second");
    const double e = clamp(*end);
    const double acceptedStart = std::max(s, previous);
    const double acceptedEnd = std::max(e, acceptedStart);
    if (std::abs(acceptedStart - offset - *start) > 1e-8 || std::abs(acceptedEnd - offset - *end) > 1e-8)
      ++result.corrected;
    result.words.push_back({word, acceptedStart, acceptedEnd});
  }
  return result;
}

std::string transcriptText(const std::vector<Word>& words) {
  static const platform::Regex closing("^[,.;:!?%\u2026\\)\\]}\u201D\u2019]");
  static const platform::Regex contraction("^(?:n't|'(?:s|re|ve|ll|d|m))\\b", platform::Regex::caseInsensitive);
  std::string text;
  bool first = true;
  for (const Word& entry : words) {
    const std::string word = platform::Text::trimmed(entry.word);
    if (word.empty()) continue;
    if (!first && !closing.search(word) && !contraction.search(word)) text += ' ';
    text += word;
    first = false;
  }
  return platform::Text::trimmed(text);
}

}  // namespace vb::NativeScriptPlan
