#pragma once
// Narration with Gemini speech voices: the text side (passages, the estimate shown before a run,
// expression tags), the one speech request and the WAV form of its audio, the whole-chapter run
// into one file, and the narrator-voice catalogue. Costing also reads the price facts here: the
// fallback text-model prices and the date from which the speech prices double.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Http.hpp"
#include "Platform/Wait.hpp"

namespace vb {

struct NativeScriptProgress;

// One entry of the built-in voice list.
struct NativeNarrationVoice {
  std::string name;
  std::string character;  // one word shown beside the name
  bool operator==(const NativeNarrationVoice&) const = default;
};

// One voice of Gemini's catalogue, read leniently from its record.
struct NativeGeminiVoice {
  std::string id;  // never empty
  std::string displayName;
  std::string languageCode;
  std::string accent;
  std::string gender;  // lower-cased
  std::string pitch;   // lower-cased
  std::string persona;
  std::vector<std::string> contexts;
  std::string description;
  std::string type;
  bool operator==(const NativeGeminiVoice&) const = default;
};

struct NativeGeminiVoiceFilters {
  std::string search;
  std::string languageCode;
  std::string accent;
  std::string gender;
  std::string pitch;
  std::string persona;
  std::string context;
  std::string type;

  static const std::vector<std::string>& genders();
  static const std::vector<std::string>& pitches();
  static const std::vector<std::string>& types();

  // All eight exactly empty (a search of spaces is not).
  bool isEmpty() const;
  // The local half of the search: the same filters the server got, applied again.
  bool matches(const NativeGeminiVoice& voice) const;
  bool operator==(const NativeGeminiVoiceFilters&) const = default;
};

struct NativeGeminiVoicePage {
  std::vector<NativeGeminiVoice> voices;
  std::optional<std::string> next;  // the token of the next page
};

struct NativeGeminiVoiceFacets {
  std::vector<std::string> languages;
  std::vector<std::string> accents;
  std::vector<std::string> personas;
  std::vector<std::string> contexts;
};

// What the narration section asks for.
struct NativeNarrationRequest {
  std::string text;
  std::string voice;
  std::string style;  // free-text speaking style, sent with every passage
  bool expressions = false;
  std::string expressionModel;
  std::string ollamaURL;  // the Ollama address from the user's preferences
  std::string ollamaModel = "qwen3.8:latest";
  long long ollamaContext = 16384;

  NativeNarrationRequest(std::string text, std::string voice, std::string style, bool expressions,
                         std::string expressionModel);
};

struct NativeNarrationEstimate {
  long long words = 0;
  long long passages = 0;
  double seconds = 0;
  double speechUSD = 0;
  std::optional<double> expressionUSD;  // none when the expression model has no known price
  bool expressions = false;
  std::string pricingNote;

  // The speech, plus the expression marking when it is switched on and priced.
  double totalUSD() const;
  bool operator==(const NativeNarrationEstimate&) const = default;
};

struct NativeNarrationResult {
  std::filesystem::path file;
  double seconds = 0;  // silences included
  double costUSD = 0;
  long long untaggedPassages = 0;  // spoken untagged because no valid tagged version came back
};

struct NativeNarration {
  // The speech model.
  static constexpr const char* model = "gemini-3.8-flash-tts";

  // The stored key of a provider account, or nothing.
  using Credentials = std::function<std::optional<std::string>(const std::string& account)>;
  // Performs one exchange and returns the body of a 2xx reply; fails with NativeProviderError
  // (carrying the status) for any other reply.
  using Send = std::function<std::string(const platform::HttpRequest& request)>;

  // Model id (exact text) -> (input, output) US dollars per million tokens.
  static const std::map<std::string, std::pair<double, double>>& textRates();
  // True at or after 2027-01-01 00:00:00 UTC; `at` is seconds since 1970.
  static bool doubled(double at);

  // The text cut into passages of at most `limit` user-perceived characters: lines trimmed,
  // empty ones dropped, an over-long line cut at its sentences (and an over-long sentence at a
  // space), then packed in order with a blank line between pieces. None for a blank text.
  static std::vector<std::string> passages(std::string_view text, std::size_t limit);

  // Words, passages, spoken seconds and cost of a request at instant `at` (seconds since 1970).
  static NativeNarrationEstimate estimate(const NativeNarrationRequest& request, double at);

  // Speaks one passage with `voice`, the trimmed `style` guiding the performance, and returns
  // raw 24 kHz mono 16-bit little-endian samples. Fails with the missing-key message before
  // sending when no Gemini key is saved; failures of `send` pass through unchanged.
  static std::string speak(const std::string& text, const std::string& voice, const std::string& style,
                           const Credentials& credentials, const Send& send);

  // The samples of the last audio item of a speech reply's model output.
  static std::string pcmFromResponse(std::string_view body);
  // The samples of a RIFF/WAVE file of 24 kHz mono 16-bit audio; bytes that are not a RIFF file
  // come back unchanged.
  static std::string pcmFromWAV(std::string_view bytes);
  // The samples behind a standard 44-byte header (24 kHz, mono, 16-bit PCM).
  static std::string wav(std::string_view samples);
  // That header alone, for `sampleBytes` bytes of samples, for a file written piece by piece.
  // Fails when the count does not fit the header's 32-bit fields.
  static std::string wavHeader(std::size_t sampleBytes);
  // The four bytes at `offset` as an unsigned little-endian number; 0 when fewer remain.
  static std::uint32_t littleEndianUInt32(std::string_view bytes, std::size_t offset);

  // A voice heard on the start of `line` (its first 300 characters), written to a new private
  // file "vellumbright-voice-<voice>-<UUID>.wav" in `folder` (the temporary folder when empty).
  // The voice is checked before anything is sent; the name is created exclusively, never through
  // a link. Nothing here removes the file later.
  static std::filesystem::path preview(const std::string& voice, const std::string& style, const std::string& line,
                                       const Credentials& credentials, const Send& send,
                                       std::function<std::string()> uuid = {}, std::filesystem::path folder = {});

  // Expression tags a text model may insert, and the pattern that finds a tag.
  static const std::vector<std::string>& expressionTags();
  static constexpr const char* tagPattern = "<([a-z][a-z \\-]{0,30})>";
  // The words of a text, every tag counting as a space between them.
  static std::vector<std::string> words(std::string_view text);
  // The tagged passage trimmed, when it holds only known tags and the very words of `original`.
  static std::optional<std::string> validatedTags(std::string_view original, std::string_view tagged);
  // The system instruction of the tagging request.
  static std::string expressionInstructions();

  using Progress = std::function<void(const NativeScriptProgress& progress)>;
  // The time now, seconds since 1970.
  using Now = std::function<double()>;
  // Narrates the request's text into one 24 kHz mono WAV at `output`, up to five passages at a
  // time, with 0.45 s of silence between passages. The file is written only at the end, whole or
  // not at all; a failure or a stop leaves any earlier file there as it was. `stop` ends the run
  // with platform::TaskCancelled.
  static NativeNarrationResult generate(const NativeNarrationRequest& request, const std::filesystem::path& output,
                                        const Credentials& credentials, const Send& send, const Send& textSend,
                                        const platform::WaitFunction& wait, const Progress& progress,
                                        std::stop_token stop = {}, Now now = {});
  // Writes the passages' audio in order with the silence between them as one WAV file, straight
  // from the slots (no joined copy), and returns the sample bytes written.
  static std::uint64_t writeJoined(const std::vector<std::string>& slots, const std::filesystem::path& output);

  // The 30 built-in voices.
  static const std::vector<NativeNarrationVoice>& voices();
  // One filtered page of Gemini's voice catalogue. A failed send or an unreadable reply is an
  // empty page, never an error; no key fails before anything is sent.
  static NativeGeminiVoicePage listVoices(const NativeGeminiVoiceFilters& filters,
                                          const std::optional<std::string>& pageToken, long long pageSize,
                                          const Credentials& credentials, const Send& send);
  static platform::HttpRequest voicesRequest(const NativeGeminiVoiceFilters& filters,
                                             const std::optional<std::string>& pageToken, long long pageSize,
                                             const std::string& key);
  // One catalogue record as a voice; none for a record without an id.
  static std::optional<NativeGeminiVoice> voice(const nlohmann::json& record);
  // The distinct languages, accents, personas and contexts of the whole catalogue (at most
  // 10,000 voices are read), sorted as a file browser sorts names.
  static NativeGeminiVoiceFacets voiceFacets(const Credentials& credentials, const Send& send);
};

}  // namespace vb
