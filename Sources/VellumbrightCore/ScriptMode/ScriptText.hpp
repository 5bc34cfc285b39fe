#pragma once
// The text rules of script mode: sections of a script for one model request each, the editable
// plain-text form of a dialog, speaker labels, and the word-level test of whether a line the
// model returned really stands in the script. Pure; nothing here fails.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptRecords.hpp"

namespace vb::NativeScriptMode {

// The script cut at its blank lines into blocks, packed into sections of at most `limit`
// user-perceived characters (a block longer than that is first cut into passages), a scene
// heading opening a new section once the current one holds more than half the limit.
std::vector<std::string> sections(std::string_view script, std::size_t limit);

// One line per dialog line: "SPEAKER: (delivery) text".
std::string dialogText(const std::vector<NativeScriptDialogLine>& lines);
// The lines of a dialog text; a line without a usable "LABEL:" is the narrator's.
std::vector<NativeScriptDialogLine> dialogLines(std::string_view text);

// The label without parenthesised extensions such as (V.O.), at most 120 characters; "Narrator"
// when nothing is left or the label names a narrator.
std::string speakerLabel(std::string_view raw);

// The spoken words of a text as they are compared: parentheticals left out, curly apostrophes
// made straight, lower-cased, split at everything but letters, marks, digits and apostrophes.
std::vector<std::string> comparable(std::string_view text);
// True when `words` is not empty and stands as one unbroken run in `in`.
bool appears(const std::vector<std::string>& words, const std::vector<std::string>& in);

// A text value trimmed of white space and line breaks and cut to `limit` characters; any other
// value reads as the empty text.
std::string clean(const Document& value, std::size_t limit);

// The model's answer {"lines": [{speaker, text, delivery}]} read against the script it was
// asked about: lines whose words stand in the script are kept, the others set aside.
NativeScriptDialog parseDialog(const Document& answer, std::string_view script);

}  // namespace vb::NativeScriptMode
