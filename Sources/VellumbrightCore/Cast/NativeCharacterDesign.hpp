#pragma once
// Designing a new character in a short chat with a script model, and turning the finished draft
// into a character of the chapter. The chat stores nothing: every turn sends the chapter, the
// cast, the current draft and the latest messages, and the model answers with a whole new draft.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VellumbrightCore/Cast/CastImageRendering.hpp"
#include "VellumbrightCore/Cast/NativeCastRecords.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

struct NativeCharacterDraft {
  std::string name;
  std::string description;
  std::string voice;

  bool operator==(const NativeCharacterDraft&) const = default;
};
// Exactly "name", "description" and "voice"; reading back needs all three as texts.
void to_json(Document& document, const NativeCharacterDraft& draft);
void from_json(const Document& document, NativeCharacterDraft& draft);

struct NativeCharacterChatMessage {
  std::string id;
  std::string role;  // passed to the model as it is: the design form writes "author" and "assistant"
  std::string text;

  NativeCharacterChatMessage() = default;
  // A new message under a fresh UUID.
  NativeCharacterChatMessage(std::string role, std::string text);
  bool operator==(const NativeCharacterChatMessage&) const = default;
};

// A picture the author chose as reference; its id is the file's path.
struct NativeCharacterReference {
  std::string id;
  std::string label;
  std::filesystem::path file;

  NativeCharacterReference() = default;
  NativeCharacterReference(std::string label, std::filesystem::path file);
  bool operator==(const NativeCharacterReference&) const = default;
};

namespace NativeCharacterDesign {

inline constexpr std::size_t maxReferences = 4;

// The fixed system text of every design turn.
extern const std::string instructions;

// The model's reply to the author and its new draft, read from the first "{" through the last
// "}" of the answer. Fails with "The model’s answer had no character description. Try again, or
// type the description yourself." when there is no usable description.
std::pair<std::string, NativeCharacterDraft> parse(const std::string& answer);

}  // namespace NativeCharacterDesign

struct NativeCharacterDesignTurn {
  std::string model;                    // the script model the author chose
  std::optional<std::string> base;      // the character the new one is a variant of
  NativeCharacterLikeness likeness = NativeCharacterLikeness::same;
  std::vector<NativeCharacterReference> references;
  std::vector<NativeCharacterChatMessage> conversation;  // oldest first, ending with the author's newest
  NativeCharacterDraft draft;
  bool invent = false;  // someone completely new: no pictures and no base go with the turn
};

// One turn of the chat. Every check runs before the model is asked, so a refused turn costs
// nothing; a stop requested while the model answers ends the turn with platform::TaskCancelled.
// Only `credentials`, `send`, `text`, `wait`, `stop` and `defaults` of `services` are used.
std::pair<std::string, NativeCharacterDraft> designCharacter(NativeEngine& engine, const std::string& chapterID,
                                                             const NativeCharacterDesignTurn& turn,
                                                             const NativeCastServices& services);

// Every take's selected opening keyframe and then its closing keyframe whose file resolves, take
// by take; the design form offers them as reference pictures.
std::vector<NativeSupportingCandidate> takeKeyframeImages(NativeEngine& engine, const std::string& chapterID);

// Appends the draft to the chapter's characters and returns the stored (trimmed) name. With a
// `basedOn` that names a character, the new one remembers it and the likeness and takes over
// its chosen voice. Nothing is saved on any failure.
std::string createCharacter(NativeEngine& engine, const std::string& chapterID, const NativeCharacterDraft& draft,
                            const std::optional<std::string>& basedOn, NativeCharacterLikeness likeness);

}  // namespace vb
