/*
 * Turns a plan's word ranges into take entries timed on the recording. materializeShots first
 * reads every range, then builds the entries, because a take's end comes from the next take's
 * first word. Each range is checked only on its own; gaps and overlaps between takes are left to
 * validatePlan.
 */
#include "VellumbrightCore/ScriptPipeline/PlanTakes.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb::NativeScriptPlan {

namespace {

std::int64_t index(const Document& take, const char* key, std::int64_t fallback) {
  const Document* value = fields::member(take, key);
  if (!value || !value->is_number_integer()) return fallback;
  // Clamping keeps a huge unsigned value from turning negative in the cast; it then fails the
  // range check.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return INT64_MAX;
  return value->get<std::int64_t>();
}

}  // namespace

std::vector<Document> materializeShots(const Document& plan, const std::vector<Word>& words, double duration,
                                       const platform::UuidFunction& newID) {
  const Document* shots = fields::member(plan, "shots");
  if (!shots || !shots->is_array()) return {};
  const auto count = static_cast<std::int64_t>(words.size());
  auto inside = [&](std::int64_t i) { return i >= 0 && i < count; };

  // Check every index first, so a bad plan makes no take at all.
  const std::size_t n = shots->size();
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  ranges.reserve(n);
  for (const Document& take : *shots) {
    const std::int64_t first = index(take, "firstWord", 0);
    // Without a lastWord the take covers just its first word.
    const std::int64_t last = index(take, "lastWord", first);
    if (!inside(first) || !inside(last) || first > last)
      throw NativeFailure("Script timestamps omit, overlap, or reorder transcript words. Try generating again.");
    ranges.emplace_back(first, last);
  }

  std::vector<Document> result;
  result.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto [first, last] = ranges[i];
    Document entry = (*shots)[i].is_object() ? (*shots)[i] : Document::object();
    std::string text;
    for (std::int64_t w = first; w <= last; ++w) {
      if (w > first) text += ' ';
      text += words[static_cast<std::size_t>(w)].word;
    }
    entry["id"] = platform::Text::lowercased(newID());
    entry["number"] = static_cast<std::int64_t>(i + 1);
    entry["start"] = i == 0 ? 0.0 : words[static_cast<std::size_t>(first)].start;
    // A pause stays with the take before it. If two takes' first words start at 0.4 and 5.2 s in a
    // 12 s recording, the clips are 0 to 5.2 and 5.2 to 12.
    entry["end"] = i + 1 == n ? duration : words[static_cast<std::size_t>(ranges[i + 1].first)].start;
    entry["text"] = std::move(text);
    entry["reviewed"] = false;
    entry["clipVersion"] = 0;
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace vb::NativeScriptPlan
