#pragma once
// Automatic voice casting: for each chosen character in turn, its voice traits lead a search of
// the ElevenLabs shared library (loosening the filters until enough voices turn up), the
// chapter's character-link model picks one candidate with a reason, and that voice is added to
// the account and kept on the character as an automatic choice.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"
#include "VellumbrightCore/Voices/NativeVoiceAPI.hpp"

namespace vb {

class NativeEngine;

// What became of one requested character.
struct NativeVoiceSelection {
  std::string name;
  // The voice now on the character; "kept " and its voice's name for a character left alone.
  std::optional<std::string> voice;
  // The model's reason for a new choice (empty when it gave none).
  std::optional<std::string> reason;
  // Why this character got no voice.
  std::optional<std::string> error;

  bool operator==(const NativeVoiceSelection&) const = default;
};

// Casts `names` in order. Without `overwrite` a character that has a voice is left alone. A
// failure of one character goes into its entry and the run goes on; only the checks before the
// first character and cancellation (platform::TaskCancelled, by `stop`) fail the run, and the
// choices saved before a cancellation stay. `send` carries the ElevenLabs requests,
// `modelSend` the language-model ones (traits and choice); empty ones take the shared sends.
std::vector<NativeVoiceSelection> autoSelectVoices(NativeEngine& engine, const std::string& chapterID,
                                                   const std::vector<std::string>& names, bool overwrite,
                                                   const NativeVoiceAPI::Credentials& credentials,
                                                   const NativeVoiceAPI::Send& send,
                                                   const NativeVoiceAPI::Send& modelSend,
                                                   const ScriptProgress& progress, std::stop_token stop = {});

// The instructions of the choice request.
extern const char* const voiceChoiceInstructions;

}  // namespace vb
