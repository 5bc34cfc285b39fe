#pragma once
// Stateless keyframe rules shared by every image-making step: which version is a take's opening
// keyframe, the one name key of the core, image types, a take's subjects, and which reference
// pictures an image model gets, in which order.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/VersionsByTake.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::NativeKeyframes {

// The take's selected (opening) keyframe among `frames` (the chapter's "keyframes"), or null.
// Candidates are the versions whose "shotId" text equals the take's "id" text (a version
// without "shotId" belongs to a take without "id"). A text "keyframeId" names the candidate;
// any other "keyframeId" value (a null) means none; only without the key does the newest
// candidate whose "position" is not "end" stand. Points into `frames`.
const Document* selectedFrame(const Document& take, const Document& frames);

// The same choice as `selectedFrame(take, frames)` for the `frames` the index was built from,
// reading only the take's own versions.
const Document* selectedFrame(const Document& take, const VersionsByTake& versions);

// The normal form in which character, object and speaker names are compared: NFKC, trimmed
// of white space and line breaks, runs of white space made one space, lower case. A value
// that is not text gives the empty text.
std::string name(const Document& value);
std::string name(std::string_view text);
inline std::string name(const std::string& text) { return name(std::string_view(text)); }
inline std::string name(const char* text) { return name(std::string_view(text)); }
// The same form of the value under `key` of `entry` ("name", "role"); empty when it is absent or
// not text.
std::string nameKeyOf(const Document& entry, std::string_view key = "name");

// "image/png", "image/jpeg" or "image/webp" for bytes holding such an image; none for any
// other format and for bytes that hold no image.
std::optional<std::string> imageType(std::string_view bytes);

// The type of a file name's extension (after the last dot of the last path component, in
// lower case): "image/jpeg" for jpg and jpeg, "image/webp" for webp, else "image/png".
std::string mime(std::string_view fileName);

// The characters and objects of a take with the reference entries that picture them: the
// linked sheets ("referenceIds"), the speaker of a "DIALOGUE" take when `includeSpeaker`, the
// silent characters and the object names; each name once (by normal form), characters first.
// The entries point into `chapter`.
std::vector<TakeSubject> takeSubjects(const Document& chapter, const Document& take, bool includeSpeaker);

// At most `limit` references in priority order (opening, characters, objects, the rest; ties
// in input order), each with its position in `refs`.
std::vector<Prioritized> prioritized(const std::vector<Reference>& refs, std::size_t limit);

// The references an image model gets: the first 5 by priority for the xAI model; for any other
// model the list unchanged below 10 references, else the first 9 by priority.
std::vector<Reference> imageReferences(const std::string& model, const std::vector<Reference>& refs);

// The prompt renumbered for the references actually sent (`kept`, picked from `refs`): input
// lines of references not sent are dropped, numbers of kept ones follow their new order, and
// mentions of references not sent name them instead.
std::string grokReferencePrompt(const std::string& prompt, const std::vector<Reference>& refs,
                                const std::vector<Prioritized>& kept);

}  // namespace vb::NativeKeyframes
