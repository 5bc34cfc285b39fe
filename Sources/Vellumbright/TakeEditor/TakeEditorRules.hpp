#pragma once
// The take editor's rules that need no widget: the identity of the user's edits, whether the
// speaker changed, the header's subtitle, how the link lists match, filter and order names, and
// the words of the voice offer. Names are the same name when their name keys are equal.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VellumbrightCore/Cast/TakeDetails.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"

namespace vb::TakeEditorRules {

// What the user's current edits are; two different edits never give the same key.
std::string editsKey(const std::string& title, const std::string& visual, const std::string& text,
                     const std::set<std::string>& silent, const std::set<std::string>& objects, const std::string& role,
                     const std::string& mode);

// The speaker's name key or the mode (compared exactly) differs from the take's.
bool speakerChanged(const std::string& role, const std::string& mode, const Take& take);

// The speaker seen on screen: `role` in "DIALOGUE" when it is not empty.
std::optional<std::string> onScreenSpeaker(const std::string& role, const std::string& mode);

// "Anna · speaks on screen", "voice-over", "narration".
std::string subtitle(const std::string& role, const std::string& mode);

// Some member of `selection` names `name`.
bool isLinked(const std::string& name, const std::set<std::string>& selection);
// Takes out every member that names `name`; the others stay as they are.
void removeSameName(std::set<std::string>& selection, const std::string& name);

// The names the filter keeps, ordered by `sort` ("linked", "name", "reverse"; anything else
// orders by name): a natural, case-insensitive order in which equal names keep their places.
std::vector<std::string> ordered(const std::vector<std::string>& names, const std::set<std::string>& selection,
                                 const std::string& filter, const std::string& sort);

// The offer made after a save that changed the speaker of a take with audio.
struct VoiceOffer {
  std::string id;
  std::string speaker;
  NativeTakeSaveResult result;
};

// "Change Take 12 to Bob’s voice?" or "Bob has no voice yet".
std::string voiceTitle(std::int64_t takeNumber, const VoiceOffer& offer);
std::string voiceMessage(const VoiceOffer& offer);

// "Take 12 saved: text, speaker, links and prompt." with the restore sentence when it applies.
std::string savedMessage(std::int64_t takeNumber, const NativeTakeSaveResult& result);

}  // namespace vb::TakeEditorRules
