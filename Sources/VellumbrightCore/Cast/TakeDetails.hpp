#pragma once
// The take editor's engine side: a take's editable details, the render prompt that unsaved edits
// would give, saving edited details, and changing which characters and objects a take shows.
// A changed speaker or mode carries the take's speaker sheet along with it; a take whose voice
// changed gets its first recording back when it has one. Every save writes the whole chapter
// once under the revision it loaded, or nothing.
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/LibraryRecords.hpp"

namespace vb {

class NativeEngine;

struct NativeTakeEditState {
  std::vector<std::string> silentCharacters;  // as stored
  std::vector<std::string> objectNames;       // as stored
  std::optional<std::string> speaker;         // the role of a "DIALOGUE" take
  std::vector<std::string> characters;        // the chapter's character names, in cast order
  std::vector<std::string> objects;           // the chapter's object names, in cast order
  std::string livePrompt;                     // the render prompt the take gets now
  bool customPrompt = false;                  // the take holds its own prompt (even an empty one)
  std::string role;
  std::string mode;

  bool operator==(const NativeTakeEditState&) const = default;
};

struct NativeTakeSaveResult {
  bool voiceChanged = false;      // the speaker or the mode changed
  bool restoredOriginal = false;  // the take's first recording was put back
  bool hasAudio = false;          // the saved take has a clip
  bool canConvert = false;        // the take can now be converted to its new speaker's voice

  bool operator==(const NativeTakeSaveResult&) const = default;
};

// "Take not found." when the chapter has no take `takeID`.
NativeTakeEditState takeEditState(NativeEngine& engine, const std::string& chapterID, const std::string& takeID);

// The render prompt the take would get with these details; saves nothing. A role or mode left
// out stays as stored. Changed links rebuild the prompt from the script; otherwise a custom
// prompt is kept.
std::string takeLivePrompt(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                           const std::string& title, const std::string& text, const std::string& visual,
                           const std::vector<std::string>& silentCharacters, const std::vector<std::string>& objectNames,
                           const std::optional<std::string>& role, const std::optional<std::string>& mode);

// Saves edited details of `take`, the caller's copy as it was shown when editing began: it must
// still equal the stored take ("This take changed. Refresh before saving."). A non-blank
// `prompt` becomes the take's custom prompt; without one, `updatePrompt` rebuilds the prompt
// when the links changed. The take goes back for review.
NativeTakeSaveResult saveTakeDetails(NativeEngine& engine, const std::string& chapterID, const Take& take,
                                     const std::string& title, const std::string& text, const std::string& visual,
                                     const std::vector<std::string>& silentCharacters,
                                     const std::vector<std::string>& objectNames, const std::optional<std::string>& prompt,
                                     const std::optional<std::string>& role, const std::optional<std::string>& mode,
                                     bool updatePrompt);

// Makes `characters` the take's silent characters (its speaker left out) and `objects` its
// objects. Same links as stored: nothing is written. Changed links replace the take's prompt
// with the refreshed script prompt and send the take back for review.
void setTakeLinks(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                  const std::vector<std::string>& characters, const std::vector<std::string>& objects);

}  // namespace vb
