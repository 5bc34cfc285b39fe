/*
 * Checks plans and stored takes, reporting faults by throwing and leaving the input unchanged.
 * validatePlan and localCoverage both walk the takes with a running index of the next word due;
 * the first stops at the first fault, while the second gathers all faults of a batch into one
 * LocalRangeError. validateShot works on a single take with clip times and knows nothing of its
 * neighbours.
 */
#include "VellumbrightCore/ScriptPipeline/PlanValidation.hpp"

#include <climits>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/ScriptPipeline/SceneLinks.hpp"

namespace vb::NativeScriptPlan {

namespace {

using platform::Text;

const char* const coverageFault = "Script timestamps omit, overlap, or reorder transcript words. Try generating again.";

// Gives nothing for a missing value or one not stored as an integer, so 3.0 is refused as well.
// There is no fallback, which lets callers tell a missing index from word 0.
std::optional<std::int64_t> integer(const Document& record, std::string_view key) {
  const Document* value = fields::member(record, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  // A plain cast could make a huge unsigned value negative; clamped, it stays too large and fails
  // the callers' range checks.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return INT64_MAX;
  return value->get<std::int64_t>();
}

bool isFilledText(const Document& record, std::string_view key) {
  const Document* value = fields::member(record, key);
  return value && value->is_string() && !isBlank(value->get_ref<const std::string&>());
}

}  // namespace

void validatePlan(const Document& plan, std::int64_t wordCount, const Document& references) {
  const Document* characters = fields::member(plan, "characters");
  const Document* shots = fields::member(plan, "shots");
  if (!fields::isEntryList(characters) || !fields::isEntryList(shots) || shots->empty())
    throw NativeFailure("The model returned an empty or invalid script.");

  // Names are compared exactly, so "Anna" and "anna" are two characters, and a take's role must
  // match one of them letter for letter.
  std::unordered_set<std::string> names;
  std::string available;
  for (const Document& character : *characters) {
    const Document* name = fields::member(character, "name");
    const Document* description = fields::member(character, "description");
    const Document* voice = fields::member(character, "voice");
    if (!name || !name->is_string() ||
        Text::trimmed(name->get_ref<const std::string&>(), Text::TrimSet::whitespace).empty() || !description ||
        !description->is_string() || !voice || !voice->is_string())
      throw NativeFailure("Invalid character in script.");
    const std::string& text = name->get_ref<const std::string&>();
    if (!names.insert(text).second) throw NativeFailure("Duplicate character names in script.");
    if (!available.empty()) available += ", ";
    available += text;
  }
  if (available.empty()) available = "(none)";

  const Document* objects = fields::member(plan, "objects");
  // A missing object list counts as empty and is not a fault in itself. Links are checked before
  // word ranges, so a plan with both faults reports the link.
  validateSceneLinks(*characters, objects && objects->is_array() ? *objects : Document::array(), *shots);

  // Only pictures of kind "character" are collected, so a take that names an object's picture in
  // referenceIds is refused below.
  std::unordered_set<std::string> characterImages;
  if (references.is_array())
    for (const Document& reference : references)
      if (fields::textIs(reference, "kind", "character")) {
        const Document* id = fields::member(reference, "id");
        if (id && id->is_string()) characterImages.insert(id->get<std::string>());
      }

  // The next word due. For 10 words, takes 0 to 3 and 4 to 9 move it from 0 to 4 to 10; a second
  // take starting at 5 would skip word 4 and one starting at 3 would repeat a word, and both fail.
  std::int64_t expected = 0;
  for (const Document& take : *shots) {
    const auto first = integer(take, "firstWord");
    const auto last = integer(take, "lastWord");
    // lastWord is inclusive, so it may equal firstWord but must stay below the word count.
    if (!first || *first != expected || !last || *last < expected || *last >= wordCount)
      throw NativeFailure(coverageFault);
    const std::string label = "Take starting at transcript word " + std::to_string(*first);

    const Document* role = fields::member(take, "role");
    if (!role || !role->is_string() || !names.count(role->get<std::string>()))
      throw NativeFailure(label + ": speaker " + jsonForm(role) +
                          " is missing from the character catalog. Available characters: " + available + ".");
    const Document* mode = fields::member(take, "mode");
    if (!fields::textIs(take, "mode", "DIALOGUE") && !fields::textIs(take, "mode", "VOICE_OVER"))
      throw NativeFailure(label + ": invalid audio mode " + jsonForm(mode) + " for " + jsonForm(role) +
                          ". Expected DIALOGUE or VOICE_OVER.");
    for (const char* key : {"title", "visual", "voiceDirection", "continuity", "style"})
      if (!isFilledText(take, key)) throw NativeFailure("Incomplete shot direction.");

    const Document* ids = fields::member(take, "referenceIds");
    if (!ids || !ids->is_array())
      throw NativeFailure(label + ": referenceIds must be a list of saved character image IDs.");
    std::string unknown;
    // All unknown ids of the take are gathered into one message. An empty list passes, since a
    // take need not bind a picture.
    for (const Document& id : *ids) {
      if (id.is_string() && characterImages.count(id.get_ref<const std::string&>())) continue;
      if (!unknown.empty()) unknown += ", ";
      unknown += jsonForm(&id);
    }
    if (!unknown.empty())
      throw NativeFailure(label + ": script references unknown character images: " + unknown +
                          ". Object/style images are not character bindings.");
    // Can't overflow, because lastWord was just found to be below wordCount.
    expected = *last + 1;
  }
  // Catches takes that are in order but stop early, such as ones ending at word 7 of 10, where 8
  // is still due.
  if (expected != wordCount) throw NativeFailure("Script did not cover the complete recording. Try generating again.");
}

void validateShot(const Document& take, double duration) {
  const Document* start = fields::member(take, "start");
  const Document* end = fields::member(take, "end");
  const bool timed = start && end && start->is_number() && end->is_number();
  const double s = timed ? start->get<double>() : 0;
  const double e = timed ? end->get<double>() : 0;
  // The end may pass the duration by a millisecond to allow for rounding: with 12 s of audio,
  // 12.0005 is accepted and 12.01 is not. Start and end must differ.
  if (!timed || !std::isfinite(s) || !std::isfinite(e) || !(0 <= s && s < e && e <= duration + 0.001))
    throw NativeFailure("Clip times must satisfy 0 \u2264 start < end \u2264 audio duration.");
  if (!fields::textIs(take, "mode", "DIALOGUE") && !fields::textIs(take, "mode", "VOICE_OVER"))
    throw NativeFailure("Invalid audio mode.");
  for (const char* key : {"role", "title", "text", "visual", "style", "voiceDirection", "continuity"}) {
    // The limit counts graphemes, not bytes, so an accented letter or an emoji uses up one.
    if (!isFilledText(take, key) || Text::graphemeCount(fields::text(take, key).value_or("")) > 20'000)
      throw NativeFailure(std::string("Invalid ") + key + ".");
  }
  const Document* reviewed = fields::member(take, "reviewed");
  if (!reviewed || !reviewed->is_boolean()) throw NativeFailure("Invalid review status.");
  const Document* prompt = fields::member(take, "videoPrompt");
  // Absent or null means the take has no video prompt of its own, which is allowed; a blank text
  // is not.
  if (prompt && !prompt->is_null()) {
    if (!prompt->is_string() || isBlank(prompt->get_ref<const std::string&>()) ||
        Text::graphemeCount(prompt->get_ref<const std::string&>()) > 40'000)
      throw NativeFailure("Provide a video prompt up to 40,000 characters, or restore the script prompt.");
  }
}

// description_ is built from message because issues has already been moved from. This relies on
// message being initialised first, which holds as base-class members and then fields follow
// declaration order.
LocalRangeError::LocalRangeError(std::string issues)
    : message(std::move(issues)),
      description_("Invalid Ollama transcript ranges: " + message + ". Each batch uses local word IDs starting at 0.") {}

std::int64_t localCoverage(const Document& plan, std::int64_t wordCount, std::int64_t maxTakes) {
  std::vector<std::string> issues;
  const Document* shots = fields::member(plan, "shots");
  const bool listed = shots && shots->is_array();
  if (!listed || shots->empty() || static_cast<std::int64_t>(shots->size()) > maxTakes)
    issues.push_back("expected 1\u2013" + std::to_string(maxTakes) + " takes; received " +
                     (listed ? std::to_string(shots->size()) : std::string("no take list")));
  // Works as in validatePlan, but a fault is noted and the walk goes on.
  std::int64_t expected = 0;
  if (listed) {
    std::size_t n = 0;
    for (const Document& take : *shots) {
      ++n;
      const auto first = integer(take, "firstWord");
      const auto last = integer(take, "lastWord");
      if (!first || *first != expected)
        issues.push_back("take " + std::to_string(n) + " must start at word " + std::to_string(expected) +
                         ", received " + jsonForm(fields::member(take, "firstWord")));
      if (!last || *last < expected || *last >= wordCount)
        issues.push_back("take " + std::to_string(n) + " lastWord must be an inclusive index from " +
                         std::to_string(expected) + " to " + std::to_string(wordCount - 1) + ", received " +
                         jsonForm(fields::member(take, "lastWord")));
      // Counting resumes from the take's own lastWord, so one slip isn't reported again for later
      // takes. With takes 0 to 4, 6 to 9 and 10 to 19, only the second is named. An unreadable
      // lastWord leaves the index as it was, and the largest value is kept as is because adding 1
      // would overflow.
      if (last) expected = *last == INT64_MAX ? *last : *last + 1;
    }
  }
  if (!issues.empty()) {
    std::string joined;
    for (const std::string& issue : issues) joined += (joined.empty() ? "" : "; ") + issue;
    throw LocalRangeError(std::move(joined));
  }
  // Stopping early is not a fault here, unlike in validatePlan: a 20-word batch covered through
  // word 14 returns 15, and the caller has to compare that with the word count.
  return expected;
}

}  // namespace vb::NativeScriptPlan
