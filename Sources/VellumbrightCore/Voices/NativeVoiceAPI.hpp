#pragma once
// The studio's client of the ElevenLabs voice service: the account's own voices and the shared
// Voice Library, adding a library voice to the account, a spoken test line, speech to speech
// for a recorded take, and fitting converted speech to the take's length. It keeps no state:
// the key lookup and the sender come in with every call.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

// One voice of the user's account ("mine") or of the shared library ("library").
struct NativeVoice {
  std::string voiceID;
  std::optional<std::string> publicOwnerID;
  std::string name;
  std::string source;
  std::string gender;
  std::string age;
  std::string accent;
  std::string language;
  std::string description;
  std::string useCase;
  std::optional<std::string> previewURL;

  bool operator==(const NativeVoice&) const = default;
};

void to_json(Document& json, const NativeVoice& voice);
// Fails with NativeFailure "Can't read the voice: <reason>" when a required field is missing.
void from_json(const Document& json, NativeVoice& voice);

struct NativeVoiceFilters {
  std::string source = "library";
  std::string gender;
  std::string age;
  std::string accent;
  std::string language;
  std::string search;
  long long page = 0;

  bool operator==(const NativeVoiceFilters&) const = default;

  static const std::vector<std::string>& genders();
  static const std::vector<std::string>& ages();
  static const std::vector<std::string>& accents();
};

// ElevenLabs says the account has run out of credits.
struct NativeVoiceCreditsExhausted : NativeFailure {
  std::optional<std::string> detail;
  explicit NativeVoiceCreditsExhausted(std::optional<std::string> detail = std::nullopt);
};

struct NativeVoiceSearch {
  std::vector<NativeVoice> voices;
  bool hasMore = false;
};

struct NativeFittedAudio {
  double returned = 0;  // seconds of the source as decoded
  bool adjusted = false;
};

namespace NativeVoiceAPI {

using Credentials = NativeScriptModels::Credentials;
using Send = NativeScriptModels::Send;

// Empty `credentials` reads the credential vault; empty `send` is NativeHTTP::send.
NativeVoiceSearch search(const NativeVoiceFilters& filters, const Credentials& credentials = {},
                         const Send& send = {});
// One voice object of a reply; nothing when it has no text "voice_id".
std::optional<NativeVoice> voice(const Document& object, const std::string& source);
// The account's id of the voice: an own voice's id as it stands (nothing sent, no key needed),
// a library voice's after adding it to the account.
std::string add(const NativeVoice& voice, const Credentials& credentials = {}, const Send& send = {});
// MP3 audio of `text` spoken with the voice.
std::string speak(const std::string& voiceID, const std::string& text, const Credentials& credentials = {},
                  const Send& send = {});
// MP3 audio of the take `audio` (WAV bytes) spoken again with the voice. `uuid` draws the
// form's boundary (upper-case UUID text).
std::string convert(const std::string& audio, const std::string& voiceID, const Credentials& credentials = {},
                    const Send& send = {}, const platform::UuidFunction& uuid = {});
// Writes `output` (16-bit mono 44,100 Hz WAV, written whole or not at all) holding `source`
// ("mp3" or "wav" by its extension) stretched to exactly `seconds`, pitch kept.
NativeFittedAudio fit(const std::filesystem::path& source, double seconds, const std::filesystem::path& output);

// The ElevenLabs key, or the missing-key failure.
std::string key(const Credentials& credentials);
bool outOfCredits(const NativeProviderError& error);
NativeFailure failure(const NativeProviderError& error, const std::string& action, const std::string& permission);

// Where the manual-add hint sends the user.
inline constexpr const char* webSite = "https://elevenlabs.io";

}  // namespace NativeVoiceAPI

}  // namespace vb
