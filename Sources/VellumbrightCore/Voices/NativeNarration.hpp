#pragma once
// Narration with Gemini speech voices: the text side (passages, the estimate shown before a run),
// the one speech request, and the WAV form of its audio. Costing also reads the price facts
// here: the fallback text-model prices and the date from which the speech prices double.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Http.hpp"

namespace vb {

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
};

}  // namespace vb
