/*
 * Checks the narration code from text to sound: cutting text into passages, pricing them, reading
 * and writing WAV data, finding the audio in a Gemini reply and sending the speech request. Most
 * functions are called directly, with price dates passed in as seconds. The speech tests use the
 * NarrationSpeech fixture, whose sender checks the service address and then redirects the request
 * to a local ProviderServer. There a reply is queued before the call, and the request is inspected
 * after it.
 */
#include "VellumbrightCore/Voices/NativeNarration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"
#include "VellumbrightCore/Billing/NativeModelPrices.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::failureMessage;

// Unix seconds for midnight UTC on January 1, 2027: 20,819 days after the epoch, times 86,400. One
// less is the last second at the old prices.
constexpr double newYear2027 = 1798761600;

TEST(NativeNarration, PricesDoubleFromNewYear2027UTC) {
  EXPECT_FALSE(NativeNarration::doubled(newYear2027 - 1));
  EXPECT_TRUE(NativeNarration::doubled(newYear2027));
  EXPECT_TRUE(NativeNarration::doubled(newYear2027 + 86400 * 400));
}

TEST(NativeNarration, FallbackTextRates) {
  const auto& rates = NativeNarration::textRates();
  EXPECT_EQ(rates.size(), 15u);
  EXPECT_EQ(rates.at("gpt-6.1-sol"), std::make_pair(2.0, 10.0));
  EXPECT_EQ(rates.at("gemini-3.8-flash"), std::make_pair(0.75, 3.75));
  EXPECT_EQ(rates.at("ollama"), std::make_pair(0.0, 0.0));
  // Keys match by case, so an upper-case model name finds nothing in the table.
  EXPECT_EQ(rates.count("GPT-6.1-SOL"), 0u);
}

// Counts graphemes, the unit in which the passage limit is measured, so an accented letter counts
// once however many bytes it takes.
std::vector<std::size_t> lengths(const std::vector<std::string>& texts) {
  std::vector<std::size_t> out;
  for (const std::string& text : texts) out.push_back(platform::Text::graphemeCount(text));
  return out;
}

TEST(NativeNarration, ParagraphsArePackedUpToTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> lengths;
  };
  // Paragraphs in one passage are joined by two newlines, which count toward the limit: 700 + 2 +
  // 798 is exactly 1500 and fits, while 799 makes 1501 and splits. The accented case is 1501 bytes
  // but 1500 characters.
  const std::vector<Case> cases = {
      {"two fit", std::string(700, 'a') + "\n" + std::string(798, 'b'), {1500}},
      {"two too many", std::string(700, 'a') + "\n" + std::string(799, 'b'), {700, 799}},
      {"exactly the limit", std::string(1500, 'c'), {1500}},
      {"blank around paragraphs", "  \n\t one \r\n\r\n two  \n \n", {8}},
      {"only blanks", " \n \t\n", {}},
      {"characters, not bytes", std::string("\u00e9") + std::string(1499, 'e'), {1500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lengths(NativeNarration::passages(c.text, 1500)), c.lengths);
  }
  EXPECT_EQ(NativeNarration::passages(" one \n two ", 100), (std::vector<std::string>{"one\n\ntwo"}));
}

TEST(NativeNarration, AnOverlongParagraphIsCutAtSentencesThenAtSpaces) {
  const std::string shortOnes = "Short one. Short two. ";
  // This sentence alone has 2002 characters, so it is broken at its space. The X half joins the
  // short sentences, 21 + 2 + 1000 = 1023, but the Y half would bring that to 1023 + 2 + 1001 =
  // 2026 and so starts a new passage.
  const std::string longSentence = std::string(1000, 'X') + " " + std::string(1000, 'Y') + ".";
  const auto passages = NativeNarration::passages(shortOnes + longSentence, 1500);
  ASSERT_EQ(passages.size(), 2u);
  EXPECT_EQ(passages[0], "Short one. Short two.\n\n" + std::string(1000, 'X'));
  EXPECT_EQ(passages[1], std::string(1000, 'Y') + ".");

  // One space near the start and none after it: the first cut falls there, the next at the limit.
  const std::string noSpaces = "ab " + std::string(2997, 'z');
  const auto cut = NativeNarration::passages(noSpaces, 1500);
  EXPECT_EQ(lengths(cut), (std::vector<std::size_t>{2, 1499, 1498}));
  EXPECT_EQ(cut[0], "ab");
}

TEST(NativeNarration, EstimatesFollowThePriceDate) {
  // Empties the price store, so that the amounts expected below don't depend on prices stored
  // earlier.
  NativeModelPrices::store(std::nullopt);
  const NativeNarrationRequest twoWords("Hello there!", "Kore", "", false, "gemini-3.8-flash");
  const NativeNarrationEstimate early = NativeNarration::estimate(twoWords, newYear2027 - 1);
  EXPECT_EQ(early.words, 2);
  EXPECT_EQ(early.passages, 1);
  EXPECT_DOUBLE_EQ(early.seconds, 0.8);
  // Two words at 150 a minute last 0.8 seconds, or 20 audio tokens, which cost 0.00018 at $9.00
  // per million. The other 0.0000015 is three text tokens at $0.50 per million for the 12
  // characters.
  EXPECT_NEAR(early.speechUSD, 0.0001815, 1e-15);
  ASSERT_TRUE(early.expressionUSD);
  EXPECT_NEAR(*early.expressionUSD, 0.000352125, 1e-15);
  // The cost of expressions is worked out even when the request leaves them off, but the total
  // then counts speech alone.
  EXPECT_DOUBLE_EQ(early.totalUSD(), early.speechUSD);
  EXPECT_EQ(early.pricingNote,
            "Gemini 3.8 Flash TTS at $0.50 per million text tokens and $9.00 per million audio tokens (25 per second), "
            "rising to $1.00 and $18.00 on January 1, 2027. Estimated from about 150 words a minute; the bill follows "
            "the audio actually produced. " + NativePrices::disclaimer());

  // 1,000 words in 6,000 characters, a 100-character style, 5 passages, expressions on.
  std::string text;
  for (int paragraph = 0; paragraph < 5; ++paragraph) {
    if (paragraph > 0) text += "\n";
    for (int word = 0; word < 200; ++word) text += word == 0 ? "abcde" : " abcde";
  }
  // Each paragraph has 1000 letters and 199 spaces, so five of them with four newlines make 5999
  // characters. The one filler letter extends the last word, which keeps the word count at 1000.
  text += std::string(6000 - platform::Text::graphemeCount(text), 'f');
  ASSERT_EQ(platform::Text::graphemeCount(text), 6000u);
  NativeNarrationRequest long_(text, "Kore", std::string(100, 's'), true, "no-such-model");
  // Text and audio rates double together, so the second amount is exactly twice the first.
  for (const auto& [at, speech] : {std::pair{newYear2027 - 1, 0.0944425}, std::pair{newYear2027, 0.188885}}) {
    SCOPED_TRACE(at);
    const NativeNarrationEstimate estimate = NativeNarration::estimate(long_, at);
    EXPECT_EQ(estimate.words, 1000);
    EXPECT_EQ(estimate.passages, 5);
    EXPECT_DOUBLE_EQ(estimate.seconds, 400);
    EXPECT_NEAR(estimate.speechUSD, speech, 1e-12);
    // With an unknown model the expression cost stays empty, and the total falls back to speech
    // even though expressions are on.
    EXPECT_FALSE(estimate.expressionUSD);
    EXPECT_TRUE(estimate.expressions);
    EXPECT_DOUBLE_EQ(estimate.totalUSD(), estimate.speechUSD);
  }
  const NativeNarrationEstimate blank =
      NativeNarration::estimate(NativeNarrationRequest(" \n ", "Kore", "styled", false, "gemini-3.8-flash"), newYear2027);
  // Blank text gives no passages, so even a filled-in style costs nothing.
  EXPECT_EQ(blank.words, 0);
  EXPECT_EQ(blank.passages, 0);
  EXPECT_EQ(blank.speechUSD, 0);
}

// Writes each chunk as id, little-endian 32-bit size and body. An odd body gets a padding byte
// that its size leaves out: "abc" has size 3 but takes four bytes. The RIFF size field is filled
// with underscores, so a reader that relied on it would fail on these files.
std::string wavWithChunks(const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string out = "RIFF____WAVE";
  for (const auto& [id, body] : chunks) {
    out += id;
    const auto size = static_cast<std::uint32_t>(body.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    out += body;
    if (body.size() % 2) out.push_back('\0');
  }
  return out;
}

// Takes the 16-byte format body from a real header, where it follows the 12-byte RIFF part and the
// 8-byte chunk header, and overwrites three fields. Only the low byte of channels and bits is set,
// so both must stay below 256; byte rate and block align keep their old values.
std::string format(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  std::string header = NativeNarration::wavHeader(0).substr(20, 16);
  header[2] = static_cast<char>(channels);
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>((rate >> (8 * i)) & 0xFF);
  header[14] = static_cast<char>(bits);
  return header;
}

TEST(NativeNarration, WAVFilesAreWrittenAndRead) {
  const std::string empty = NativeNarration::wav("");
  ASSERT_EQ(empty.size(), 44u);
  // The RIFF size leaves out the first 8 of the 44 bytes. The same 36 appears below as the dollar
  // sign in the expected header.
  EXPECT_EQ(NativeNarration::littleEndianUInt32(empty, 4), 36u);
  EXPECT_EQ(NativeNarration::littleEndianUInt32(empty, 40), 0u);
  EXPECT_EQ(NativeNarration::littleEndianUInt32(empty, 42), 0u) << "fewer than four bytes remain";
  EXPECT_EQ(empty.substr(0, 16), std::string("RIFF$\0\0\0WAVEfmt ", 16));
  const std::string samples = "\x01\x02\x03\x04\x05\x06";
  EXPECT_EQ(NativeNarration::pcmFromWAV(NativeNarration::wav(samples)), samples);

  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;  // the samples, or the failure
  };
  const std::string mono = format(1, 24000, 16);
  // Input without the RIFF and WAVE marks passes through as raw samples. In a WAV file, the
  // padding after an odd chunk is skipped, and a data size of 255 with four bytes left yields
  // those four. The format must come before the data, and three leftover bytes are too few for a
  // chunk header.
  const std::vector<Case> cases = {
      {"raw audio", "\x10\x20\x30", "\x10\x20\x30"},
      {"twelve bytes", "RIFF12345678", "RIFF12345678"},
      {"odd chunk before the format", wavWithChunks({{"LIST", "abc"}, {"fmt ", mono}, {"data", "pcm!"}}), "pcm!"},
      {"data claims too much", wavWithChunks({{"fmt ", mono}}) + std::string("data\xff\x00\x00\x00", 8) + "tail", "tail"},
      {"stereo", wavWithChunks({{"fmt ", format(2, 24000, 16)}, {"data", "pcm!"}}), "Gemini returned audio in an unexpected format."},
      {"44.1 kHz", wavWithChunks({{"fmt ", format(1, 44100, 16)}, {"data", "pcm!"}}), "Gemini returned audio in an unexpected format."},
      {"24-bit", wavWithChunks({{"fmt ", format(1, 24000, 24)}, {"data", "pcm!"}}), "Gemini returned audio in an unexpected format."},
      {"format after the data", wavWithChunks({{"data", "pcm!"}, {"fmt ", mono}}), "Gemini returned audio in an unexpected format."},
      {"cut short", wavWithChunks({{"fmt ", mono}}) + "dat", "Gemini returned an incomplete audio file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    try {
      result = NativeNarration::pcmFromWAV(c.bytes);
    } catch (const NativeFailure& failure) {
      result = failure.message;
    }
    EXPECT_EQ(result, c.expected);
  }
}

json audioItem(const std::string& bytes) { return {{"type", "audio"}, {"data", platform::Crypto::base64Encode(bytes)}}; }

TEST(NativeNarration, TheLastAudioOfTheModelOutputCounts) {
  const std::string first = NativeNarration::wav("AA");
  const std::string second = NativeNarration::wav("BBBB");
  // "CC" sits in a thought step and is passed over; "BBBB" wins over "AA" because it comes later
  // among the model outputs.
  const json reply = {{"steps",
                       {{{"type", "model_output"}, {"content", {audioItem(first), {{"type", "text"}, {"text", "hi"}}}}},
                        {{"type", "thought"}, {"content", {audioItem(NativeNarration::wav("CC"))}}},
                        {{"type", "model_output"}, {"content", {audioItem(second)}}}}}};
  EXPECT_EQ(NativeNarration::pcmFromResponse(reply.dump()), "BBBB");

  const char* noAudio = "Gemini returned no narration audio for a passage. Try again, or choose another voice.";
  // The last of these replies has valid audio followed by an audio item without data. It still
  // fails, so there is no falling back to the earlier audio.
  for (const json& bad : {json("text"), json::object(), json{{"steps", {{{"type", "model_output"}, {"content", {{{"type", "audio"}, {"data", "***"}}}}}}}},
                          json{{"steps", {{{"type", "model_output"}, {"content", {{{"type", "audio"}, {"data", ""}}}}}}}},
                          json{{"steps", {{{"type", "model_output"}, {"content", {audioItem(first), {{"type", "audio"}}}}}}}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(failureMessage([&] { NativeNarration::pcmFromResponse(bad.dump()); }), noAudio);
  }
  EXPECT_EQ(failureMessage([&] { NativeNarration::pcmFromResponse("not json"); }), noAudio);
}

class NarrationSpeech : public ::testing::Test {
 protected:
  NativeNarration::Send send() {
    return [this](platform::HttpRequest request) {
      const std::string base = NativeServiceAddresses::base(NativeService::gemini);
      EXPECT_EQ(request.url, base + "/v1beta/interactions");
      request.url = server.base() + "v1beta/interactions";
      platform::HttpResponse reply = platform::Http::send(request);
      // Turns an error status into the exception that the refusal test expects speak to let
      // through.
      if (reply.status < 200 || reply.status > 299) throw NativeProviderError::fromBody(reply.status, reply.body, 1);
      return reply.body;
    };
  }
  std::string reply() {
    return json{{"steps", {{{"type", "model_output"}, {"content", {audioItem(NativeNarration::wav("PCM!"))}}}}}}.dump();
  }

  test::ProviderServer server;
  NativeNarration::Credentials credentials = [](const std::string& account) -> std::optional<std::string> {
    // Answers for the "gemini" account alone, so a lookup under another name would show up as a
    // missing key.
    return account == "gemini" ? std::optional<std::string>("gm-key") : std::nullopt;
  };
};

TEST_F(NarrationSpeech, OnePassageIsOneRequest) {
  struct Case {
    const char* style;
    json annotations;
  };
  // Null marks a request that must have no annotations key: a blank style is dropped, and a real
  // one is sent trimmed.
  const std::vector<Case> cases = {{"", nullptr}, {" \n ", nullptr}, {"  warm, slow \n", {{{"type", "speech_metadata"}, {"style", "warm, slow"}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    server.reply(200, reply());
    EXPECT_EQ(NativeNarration::speak("Hello there.", "Kore", c.style, credentials, send()), "PCM!");
    const auto received = server.received().back();
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.header("x-goog-api-key"), "gm-key");
    EXPECT_EQ(received.header("Content-Type"), "application/json");
    json part = {{"type", "text"}, {"text", "Hello there."}};
    if (!c.annotations.is_null()) part["annotations"] = c.annotations;
    EXPECT_EQ(json::parse(received.body),
              json({{"model", "gemini-3.8-flash-tts"},
                    {"input", {{{"type", "user_input"}, {"content", {part}}}}},
                    {"response_format", {{"type", "audio"}, {"mime_type", "audio/wav"}}},
                    {"generation_config", {{"speech_config", {{{"voice", "Kore"}}}}}}}));
  }
}

TEST_F(NarrationSpeech, NoKeyNoRequestAndRefusalsPassThrough) {
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    NativeNarration::Credentials none = [key](const std::string&) { return key; };
    EXPECT_EQ(failureMessage([&] { NativeNarration::speak("Hi.", "Kore", "", none, send()); }),
              NativeProviderKey::missingMessage("gemini", "Narration (Gemini text-to-speech)"));
  }
  // Has to be checked before the next call, which does reach the server.
  EXPECT_TRUE(server.received().empty());
  server.reply(503, R"({"error":{"message":"busy"}})");
  try {
    NativeNarration::speak("Hi.", "Kore", "", credentials, send());
    // Without this line, a call that throws nothing would pass unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const NativeProviderError& error) {
    EXPECT_EQ(error.status, 503);
  }
}

}  // namespace
}  // namespace vb
