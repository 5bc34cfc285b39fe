#pragma once
// How a chapter's characters and objects tie to its takes: the takes a subject appears in, the
// helpers the take editor and the subject swap rewrite links with, and whether a take's
// keyframes still show the subjects from before a swap.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

// Gives a character ("character") or an object (any other kind) exactly the takes `takeIDs`:
// a character as a silent appearance ("silentCharacters"), an object in "objectNames". The
// subject is appended under the spelling given (trimmed) and every other spelling of it goes;
// a character's sheets leave every take where it does not speak. Takes whose links changed are
// marked unreviewed and, like takes that lost a sheet, leave the queue. Fails, changing
// nothing, with "Select valid takes." for a repeated or unknown take id and with "Speaking
// takes cannot be marked as silent appearances." for a chosen take where the character speaks.
void setLinks(Document& chapter, const std::string& kind, const std::string& name, const std::vector<std::string>& takeIDs);

namespace subjectLinks {

// The entered names that are in the chapter's cast list `castKey` ("characters" or "objects"),
// in the cast's own spelling, each once.
std::vector<std::string> known(const Document& chapter, const std::vector<std::string>& names, const std::string& castKey);

// The id of the speaker's one character image, as a list of at most one id: empty when the
// speaker has no image, several, or one without an id.
std::vector<std::string> speakerSheet(const Document& chapter, const Document& role);

// Whether a take keeps `referenceID`: false only for the image of a character whose name key
// is in `silentKeys`.
bool keepsReference(const Document& chapter, const std::string& referenceID, const std::set<std::string>& silentKeys);

// The id of the one image of exactly `kind` named `name`; none when there is none, several, or
// one without an id.
std::optional<std::string> singleImage(const Document& chapter, const std::string& kind, const std::string& name);

// The names with each one whose name key is in `renames` replaced by its new name, each name
// key once (the first stays).
std::vector<std::string> renamed(const std::vector<std::string>& names, const std::map<std::string, std::string>& renames);

// A "DIALOGUE" take's silent characters without its speaker; other takes' lists unchanged.
std::vector<std::string> withoutSpeaker(const Document& take, const std::vector<std::string>& silentCharacters);

// Each id at its first place only.
std::vector<std::string> uniqueReferenceIDs(const std::vector<std::string>& ids);

// The names longest first (in user-perceived characters), equal lengths keeping their order, so
// an alternation of them tries a longer name before a shorter one inside it.
std::vector<std::string> longestFirst(std::vector<std::string> names);

}  // namespace subjectLinks

// `take` is a take of the chapter document; `frames` the chapter's keyframe versions (all of
// them, or those whose "shotId" is the take's id). A take without a "subjectChange" record is
// never stale. With one, it is stale while it has no opening keyframe, while its opening
// keyframe is the one recorded in "subjectChange", or while its closing keyframe is the one
// recorded there. A null in the record never equals a current id. Never fails.
bool keyframeStale(const Document& take, const Document& frames);

}  // namespace vb
