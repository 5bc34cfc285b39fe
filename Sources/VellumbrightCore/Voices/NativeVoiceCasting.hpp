#pragma once
// A character's ElevenLabs voice: how the choice and the inferred voice traits are kept in the
// character record, how the views read them back, and the operations that cast a voice by hand
// (search, infer traits, choose, type an ID, hear a test line).
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "VellumbrightCore/Voices/NativeVoiceAPI.hpp"

namespace vb {

class NativeEngine;

// A character's voice as the views show it.
struct NativeChosenVoice {
  std::string voiceID;
  std::string name;
  std::string gender;
  std::string age;
  std::string accent;
  bool automatic = false;  // the record's "auto": chosen by automatic casting
  std::string reason;
  std::optional<std::string> previewURL;
  std::optional<std::string> inheritedFrom;

  bool operator==(const NativeChosenVoice&) const = default;
};

struct NativeVoiceTraits {
  std::string gender;
  std::string age;
  std::string accent;
  std::string language;
  std::string notes;

  bool operator==(const NativeVoiceTraits&) const = default;
  // Language and notes alone don't count.
  bool isEmpty() const { return gender.empty() && age.empty() && accent.empty(); }
};

namespace NativeVoiceCasting {

// Nothing when the record has no non-empty "elevenLabsVoiceId".
std::optional<NativeChosenVoice> chosen(const Document& record);
// The cached traits of a "voiceTraits" value (null when absent); nothing without "inferredAt".
std::optional<NativeVoiceTraits> publicTraits(const Document& traits);
// The model's reply cleaned into a "voiceTraits" record inferred at `now` (seconds since 1970).
Document traits(const Document& reply, double now);
// The JSON schema the model answers in.
Document traitsSchema();
// What the model is told about the character: the book and chapter, the character's record,
// its first spoken lines, the takes that mention it and the chapter's opening.
Document context(const Document& document, const Document& record);
// The eleven-key "elevenLabsVoice" record of a voice chosen from a search at `now`.
Document record(const NativeVoice& voice, const std::string& id, bool automatic, const std::string& reason,
                double now);

// The given key lookup, else the credential vault; the given send, else the shared provider send.
NativeVoiceAPI::Credentials credentialsOrVault(const NativeVoiceAPI::Credentials& credentials);
NativeVoiceAPI::Send sendOrShared(const NativeVoiceAPI::Send& send);

// The instructions of the traits request.
extern const char* const traitsInstructions;

}  // namespace NativeVoiceCasting

// Whether any take of the document speaks with the character's name (compared as name keys).
bool speaks(const Document& document, const std::string& name);

// Loads the chapter, runs `change` on the first character whose name key matches `name`
// ("Character not found." when none does) and saves it against the loaded revision, under the
// engine's lock with the writer lease renewed. Nothing is written when `change` throws.
void updateCharacter(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                     const std::function<void(Document& record)>& change);

// As NativeVoiceAPI::search.
NativeVoiceSearch searchVoices(NativeEngine& engine, const NativeVoiceFilters& filters,
                               const NativeVoiceAPI::Credentials& credentials = {},
                               const NativeVoiceAPI::Send& send = {});

// The character's cached traits unless `refresh`; otherwise (or without a cache) asks the
// chapter's character-link model and stores the cleaned answer. platform::TaskCancelled when
// `stop` is requested before the model is asked.
NativeVoiceTraits voiceTraits(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                              bool refresh, const NativeVoiceAPI::Credentials& credentials = {},
                              const NativeVoiceAPI::Send& send = {}, std::stop_token stop = {});

// Gives the character the voice, adding a library voice to the account first.
void chooseVoice(NativeEngine& engine, const std::string& chapterID, const std::string& name, const NativeVoice& voice,
                 const NativeVoiceAPI::Credentials& credentials = {}, const NativeVoiceAPI::Send& send = {});

// Gives the character a typed voice ID; blank clears the voice.
void setVoiceID(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                const std::string& voiceID);

// MP3 audio of a test line spoken with `voiceID`, else the character's voice. Nothing is stored.
std::string testVoice(NativeEngine& engine, const std::string& chapterID, const std::string& name,
                      const std::optional<std::string>& voiceID, const std::optional<std::string>& text,
                      const NativeVoiceAPI::Credentials& credentials = {}, const NativeVoiceAPI::Send& send = {});

}  // namespace vb
