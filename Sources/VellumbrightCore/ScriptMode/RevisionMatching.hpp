#pragma once
// What a script revision was based on, as comparable text, and the name matching of the revision
// request and its answer checks. Pure functions; none of them fails.
//
// A take's fingerprint and a chapter's revision context are recorded when a revision starts and
// computed again before a proposal is applied: equal texts mean the take, or the chapter's style,
// cast and references, did not change meanwhile. Both are compact JSON with sorted keys and
// numbers as stored (integers and reals kept apart), so saving and loading the chapter leaves
// them as they were; "null" when they can't be written (text that is not valid UTF-8).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::NativeScriptRevisions {

// The revision name key: the text (anything else counts as empty) in NFKC, lower-cased, with
// typographic single quotes made apostrophes, every run of white space one blank, trimmed.
// Unlike the keyframe name key, "O’Brien" and "o'brien" share it.
std::string revisionNameKey(std::string_view text);
std::string revisionNameKey(const Document& value);
inline std::string revisionNameKey(const std::string& text) { return revisionNameKey(std::string_view(text)); }
inline std::string revisionNameKey(const char* text) { return revisionNameKey(std::string_view(text)); }

// [snapshot, role, mode, text, start, end, referenceIds, silentCharacters, objectNames,
//  styleReferenceIds, keyframeId], each as stored, null when missing.
std::string revisionFingerprint(const Document& take);

// [style, [{name, description, voice}...], [[id, kind, name, description]...]], missing texts as
// empty text.
std::string revisionContext(const Document& chapter);

// Both prompts present and equal once each is in NFKC with every run of white space one blank and
// the ends trimmed; letter case counts.
bool samePrompt(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The take's revisable fields ("title", "visual", "style", "voiceDirection", "continuity",
// "videoPrompt"), each null where the take has none.
Document values(const Document& take);

// The names linked to a take for `kind` "character" (its role, empty when missing, then its
// silent characters, then the names of the character references it links) or "object" (its
// object names, then the names of the object references it links). References come in the
// chapter's order.
std::vector<std::string> names(const Document& take, std::string_view kind, const Document& references);

// The first catalogue entry with the name's revision name key.
std::optional<std::string> catalogName(std::string_view name, const std::vector<std::string>& catalog);

// The names without repeats by revision name key; the first spelling stays.
std::vector<std::string> unique(const std::vector<std::string>& names);

}  // namespace vb::NativeScriptRevisions
