#include "VellumbrightCore/Voices/NativeVoiceAPI.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Platform/AtomicFile.hpp"
#include "Platform/Http.hpp"
#include "Platform/Media/SpeechStretch.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "VellumbrightCore/Audio/NativeChapterAudio.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {

namespace {

const char* const mineActionList = "list your voices";
const char* const libraryAction = "search the Voice Library";

// An id as one path segment: every byte but ASCII letters, digits, "-" and "_" as %XX, so a
// typed or returned id can never add or remove a segment (libcurl drops "." and "..").
std::string segment(const std::string& id) { return platform::Http::encodePathSegment(id); }

std::string query(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string text;
  for (const auto& [name, value] : items) {
    text += text.empty() ? "?" : "&";
    text += platform::Http::encodeQueryValue(name) + "=" + platform::Http::encodeQueryValue(value);
  }
  return text;
}

platform::HttpRequest request(const std::string& method, const std::string& path, const std::string& key) {
  platform::HttpRequest built;
  built.method = method;
  built.url = NativeServiceAddresses::url(NativeService::elevenLabs, path);
  built.timeout = 60;
  built.headers = {{"xi-api-key", key}};
  return built;
}

std::string sent(const platform::HttpRequest& built, const NativeVoiceAPI::Send& send, const std::string& action,
                 const std::string& permission) {
  try {
    return send ? send(built) : NativeHTTP::send(built);
  } catch (const NativeProviderError& error) {
    if (NativeVoiceAPI::outOfCredits(error)) throw NativeVoiceCreditsExhausted(error.detail);
    throw NativeVoiceAPI::failure(error, action, permission);
  }
}

std::vector<NativeVoice> voices(const std::string& body, const std::string& source) {
  const Document reply = NativeScriptModels::parseObject(body);
  std::vector<NativeVoice> found;
  for (const Document& object : fields::listOf(reply, "voices")) {
    if (auto parsed = NativeVoiceAPI::voice(object, source)) found.push_back(std::move(*parsed));
  }
  return found;
}

std::string lowercased(const std::string& text) { return platform::Text::lowercased(text); }

void requireText(const Document& json, const char* key) {
  if (!json.is_object() || !json.contains(key) || !json[key].is_string())
    throw NativeFailure(std::string("Can't read the voice: \"") + key + "\" is missing or not text.");
}

}  // namespace

void to_json(Document& json, const NativeVoice& voice) {
  json = Document::object();
  json["voiceID"] = voice.voiceID;
  if (voice.publicOwnerID) json["publicOwnerID"] = *voice.publicOwnerID;
  json["name"] = voice.name;
  json["source"] = voice.source;
  json["gender"] = voice.gender;
  json["age"] = voice.age;
  json["accent"] = voice.accent;
  json["language"] = voice.language;
  json["description"] = voice.description;
  json["useCase"] = voice.useCase;
  if (voice.previewURL) json["previewURL"] = *voice.previewURL;
}

void from_json(const Document& json, NativeVoice& voice) {
  for (const char* key : {"voiceID", "name", "source", "gender", "age", "accent", "language", "description", "useCase"})
    requireText(json, key);
  voice.voiceID = json["voiceID"];
  voice.publicOwnerID = fields::text(json, "publicOwnerID");
  voice.name = json["name"];
  voice.source = json["source"];
  voice.gender = json["gender"];
  voice.age = json["age"];
  voice.accent = json["accent"];
  voice.language = json["language"];
  voice.description = json["description"];
  voice.useCase = json["useCase"];
  voice.previewURL = fields::text(json, "previewURL");
}

const std::vector<std::string>& NativeVoiceFilters::genders() {
  static const std::vector<std::string> list{"male", "female", "neutral"};
  return list;
}

const std::vector<std::string>& NativeVoiceFilters::ages() {
  static const std::vector<std::string> list{"young", "middle_aged", "old"};
  return list;
}

const std::vector<std::string>& NativeVoiceFilters::accents() {
  static const std::vector<std::string> list{
      "african", "american",       "arabic",      "australian", "british",  "canadian", "chinese",   "french",
      "german",  "indian",         "irish",       "italian",    "jamaican", "japanese", "korean",    "latin american",
      "new zealand", "nigerian",   "russian",     "scottish",   "south african", "spanish", "swedish", "welsh"};
  return list;
}

NativeVoiceCreditsExhausted::NativeVoiceCreditsExhausted(std::optional<std::string> text) : detail(std::move(text)) {
  message = "ElevenLabs is out of credits";
  if (detail) message += " (\u201c" + *detail + "\u201d)";
  message += ". Add credits or upgrade your ElevenLabs plan, then try again.";
}

namespace NativeVoiceAPI {

std::string key(const Credentials& credentials) {
  std::optional<std::string> stored = credentials ? credentials("elevenlabs") : NativeSecrets::read("elevenlabs");
  if (!stored || stored->empty())
    throw NativeProviderKey::missing("elevenlabs", "Choosing, testing and changing voices");
  return *stored;
}

bool outOfCredits(const NativeProviderError& error) {
  if (error.status == 402) return true;
  const std::string text = lowercased(error.code.value_or("") + " " + error.detail.value_or(""));
  for (const char* sign : {"quota_exceeded", "quota exceeded", "insufficient credits", "not enough credits"})
    if (text.find(sign) != std::string::npos) return true;
  return false;
}

NativeFailure failure(const NativeProviderError& error, const std::string& action, const std::string& permission) {
  const std::string words = error.detail ? " ElevenLabs says: \u201c" + *error.detail + "\u201d" : "";
  const std::string hint = permission == "Voices: Write"
                               ? std::string(" Or add the voice yourself on ") + webSite +
                                     " (Voice Library \u2192 Add to my voices), then choose it under My Voices here."
                               : "";
  const bool missingPermissions = error.code && *error.code == "missing_permissions";
  const std::string status = std::to_string(error.status);
  if (error.status == 401 && !missingPermissions) {
    return NativeFailure("ElevenLabs rejected the API key while trying to " + action + " (HTTP 401)." + words +
                         " Check the key in Settings \u2192 Connections, and that it has " + permission + " access." +
                         hint);
  }
  if (error.status == 401 || (error.status == 403 && missingPermissions)) {
    return NativeFailure("Your ElevenLabs API key isn't allowed to " + action + "." + words +
                         " In ElevenLabs, open Developers \u2192 API Keys, edit this key and turn on " + permission +
                         " (or create a key with that access), then paste it in Settings \u2192 Connections." + hint);
  }
  if (error.status == 402 || error.status == 403) {
    return NativeFailure("ElevenLabs didn't allow this request to " + action + " (HTTP " + status + ")." + words +
                         " Library voices and voice changing may need a paid ElevenLabs plan or more credits.");
  }
  if (error.status == 429)
    return NativeFailure("ElevenLabs is rate-limiting requests (HTTP 429)." + words + " Wait a moment and try again.");
  return NativeFailure("ElevenLabs couldn't " + action + " (HTTP " + status + ")." + words);
}

std::optional<NativeVoice> voice(const Document& object, const std::string& source) {
  const std::optional<std::string> id = fields::text(object, "voice_id");
  if (!id) return std::nullopt;
  const Document labels = object.contains("labels") && object["labels"].is_object() ? object["labels"]
                                                                                     : Document::object();
  auto looked = [&](const char* key) {
    if (auto own = fields::text(object, key)) return *own;
    return fields::text(labels, key).value_or("");
  };
  NativeVoice found;
  found.voiceID = *id;
  if (source == "library") found.publicOwnerID = fields::text(object, "public_owner_id");
  found.name = fields::text(object, "name").value_or(*id);
  found.source = source;
  found.gender = looked("gender");
  found.age = looked("age");
  std::replace(found.age.begin(), found.age.end(), ' ', '_');
  found.accent = looked("accent");
  found.language = looked("language");
  found.useCase = looked("use_case");
  if (auto own = fields::text(object, "description"); own && !own->empty()) {
    found.description = *own;
  } else if (auto labelled = fields::text(labels, "description")) {
    found.description = *labelled;
  } else {
    found.description = fields::text(object, "descriptive").value_or("");
  }
  if (auto preview = fields::text(object, "preview_url")) {
    if (auto parsed = platform::Url::parse(*preview)) found.previewURL = parsed->text();
  }
  return found;
}

NativeVoiceSearch search(const NativeVoiceFilters& filters, const Credentials& credentials, const Send& send) {
  const std::string apiKey = key(credentials);
  NativeVoiceSearch result;
  if (filters.source == "mine") {
    std::vector<std::pair<std::string, std::string>> items{{"page_size", "100"}};
    if (!filters.search.empty()) items.emplace_back("search", filters.search);
    const std::string body = sent(request("GET", "v2/voices" + query(items), apiKey), send, mineActionList,
                                  "Voices: Read");
    for (NativeVoice& found : voices(body, "mine")) {
      if (!filters.gender.empty() && found.gender != filters.gender) continue;
      if (!filters.age.empty() && found.age != filters.age) continue;
      if (!filters.accent.empty() && lowercased(found.accent).find(filters.accent) == std::string::npos) continue;
      result.voices.push_back(std::move(found));
    }
    return result;
  }
  std::vector<std::pair<std::string, std::string>> items{{"page_size", "30"}, {"page", std::to_string(filters.page)}};
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"gender", &filters.gender},
                                    {"age", &filters.age},
                                    {"accent", &filters.accent},
                                    {"language", &filters.language},
                                    {"search", &filters.search}}) {
    if (!value->empty()) items.emplace_back(name, *value);
  }
  const std::string body = sent(request("GET", "v1/shared-voices" + query(items), apiKey), send, libraryAction,
                                "Voices: Read");
  result.voices = voices(body, "library");
  result.hasMore = fields::flag(NativeScriptModels::parseObject(body), "has_more").value_or(false);
  return result;
}

std::string add(const NativeVoice& voice, const Credentials& credentials, const Send& send) {
  if (voice.source != "library") return voice.voiceID;
  if (!voice.publicOwnerID || voice.publicOwnerID->empty())
    throw NativeFailure("This library voice is missing its owner ID. Choose another voice.");
  const std::string apiKey = key(credentials);
  platform::HttpRequest built =
      request("POST", "v1/voices/add/" + segment(*voice.publicOwnerID) + "/" + segment(voice.voiceID), apiKey);
  built.headers.emplace_back("Content-Type", "application/json");
  built.body = Document{{"new_name", platform::Text::graphemePrefix(voice.name, 100)}}.dump();
  built.singleAttempt = true;
  const std::string body =
      sent(built, send, "add " + voice.name + " from the Voice Library to your account", "Voices: Write");
  return fields::text(NativeScriptModels::parseObject(body), "voice_id").value_or(voice.voiceID);
}

std::string speak(const std::string& voiceID, const std::string& text, const Credentials& credentials,
                  const Send& send) {
  const std::string apiKey = key(credentials);
  platform::HttpRequest built =
      request("POST", "v1/text-to-speech/" + segment(voiceID) + "?output_format=mp3_44100_128", apiKey);
  built.headers.emplace_back("Content-Type", "application/json");
  built.body = Document{{"text", text}, {"model_id", "eleven_multilingual_v2"}}.dump();
  built.singleAttempt = true;
  return sent(built, send, "speak a test line", "Text to Speech");
}

std::string convert(const std::string& audio, const std::string& voiceID, const Credentials& credentials,
                    const Send& send, const platform::UuidFunction& uuid) {
  const std::string apiKey = key(credentials);
  const std::string boundary = "vellumbright-" + (uuid ? uuid() : platform::Uuid::make());
  std::string contentType;
  std::string body = platform::Http::multipart(
      {platform::Http::Part{"audio", audio, std::string("take.wav"), std::string("audio/wav")},
       platform::Http::Part{"model_id", "eleven_multilingual_sts_v2", std::nullopt, std::nullopt}},
      contentType, boundary);
  platform::HttpRequest built =
      request("POST", "v1/speech-to-speech/" + segment(voiceID) + "?output_format=mp3_44100_128", apiKey);
  built.headers.emplace_back("Content-Type", contentType);
  built.body = std::move(body);
  built.singleAttempt = true;
  return sent(built, send, "change the take's voice", "Speech to Speech");
}

NativeFittedAudio fit(const std::filesystem::path& source, double seconds, const std::filesystem::path& output) {
  constexpr int rate = 44100;
  constexpr std::size_t block = 4096;
  const std::string extension = lowercased(source.extension().string());
  platform::SpeechStretch stretch(source, extension.empty() ? std::string() : extension.substr(1));
  const double returned = stretch.seconds();
  const double ratio = seconds > 0 ? returned / seconds : 0;
  if (!(seconds > 0) || !(ratio >= 0.5 && ratio <= 2.0))
    throw NativeFailure("Converted audio duration differs too much from the take. Review the source and retry.");

  const auto target = static_cast<std::size_t>(std::llround(seconds * rate));
  std::string pcm;
  pcm.reserve(target * 2);
  std::size_t taken = 0;
  stretch.render(ratio, rate, block, [&](const float* samples, std::size_t frames) {
    const std::size_t use = std::min({frames, block, target - taken});
    for (std::size_t i = 0; i < use; ++i) {
      const float clamped = std::clamp(samples[i], -1.0f, 1.0f);
      const auto value = static_cast<std::int16_t>(clamped * 32767.0f);
      const auto bits = static_cast<std::uint16_t>(value);
      pcm += static_cast<char>(bits & 0xFF);
      pcm += static_cast<char>(bits >> 8);
    }
    taken += use;
    return taken < target;
  });
  pcm.append((target - taken) * 2, '\0');
  platform::writeFileAtomically(output, NativeChapterAudio::wav({std::move(pcm), rate, 1}));
  return {returned, std::abs(returned - seconds) > 0.1};
}

}  // namespace NativeVoiceAPI

}  // namespace vb
