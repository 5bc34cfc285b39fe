/*
 * Runs the ElevenLabs voice calls against a local server and checks both directions: the requests
 * that go out, and the results or failure sentences that come back. The NativeVoiceAPITest fixture
 * points the service address at that server, and its sender uses the shared HTTP send with pauses
 * recorded instead of waited out. Tests queue replies, make the call, then look at
 * server.received(), http.sent, waits and asked. The NativeVoiceFit tests need no server: they fit
 * speech files to a take's length and read the output back from disk.
 */
#include "VellumbrightCore/Voices/NativeVoiceAPI.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/TaskContext.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/WaveFile.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeProviderKey.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"
#include "VellumbrightCore/Voices/VoiceMedia.hpp"

namespace vb {
namespace {

using Json = nlohmann::json;

// Advice expected at the end of permission and key failures when adding a voice. The same failures
// in searching or speaking must end without it.
const std::string hint =
    " Or add the voice yourself on https://elevenlabs.io (Voice Library \u2192 Add to my voices), then choose it under "
    "My Voices here.";

class NativeVoiceAPITest : public ::testing::Test {
 protected:
  void SetUp() override { NativeServiceAddresses::set(NativeService::elevenLabs, server.base()); }
  // The address is set through a static call and outlives the fixture, so it has to be cleared, or
  // later tests would be sent to a server that is gone.
  void TearDown() override { NativeServiceAddresses::set(NativeService::elevenLabs, std::nullopt); }

  // The shared provider send over loopback, its repeats without a real pause.
  NativeVoiceAPI::Send send() {
    return [this](const platform::HttpRequest& request) {
      // The zero delay holds for this one send, since the scope ends with the lambda. Pauses that
      // the sender asks for land in waits, which lets a test count repeats.
      TaskContext::Scope scope(NativeProviderRetry::Delay{0});
      return NativeHTTP::send(request, http.send(), [this](double seconds, std::stop_token) { waits.push_back(seconds); });
    };
  }

  // Notes the account name before answering, so a test can show which key was asked for, or that
  // none was.
  NativeVoiceAPI::Credentials credentials = [this](const std::string& account) -> std::optional<std::string> {
    asked.push_back(account);
    return "k";
  };

  NativeVoice library(const std::string& id, const std::string& owner, const std::string& name) {
    NativeVoice voice;
    voice.voiceID = id;
    voice.publicOwnerID = owner;
    voice.name = name;
    voice.source = "library";
    return voice;
  }

  test::ProviderServer server;
  test::LoopbackHttp http;
  std::vector<double> waits;
  std::vector<std::string> asked;
};

TEST_F(NativeVoiceAPITest, SearchesSendTheSetFiltersInOrderWithTheKey) {
  struct Case {
    NativeVoiceFilters filters;
    std::string path;
  };
  NativeVoiceFilters warm;
  warm.age = "middle_aged";
  warm.search = "warm";
  NativeVoiceFilters paged;
  paged.page = 3;
  paged.gender = "female";
  paged.accent = "latin american";
  paged.language = "es";
  NativeVoiceFilters mine;
  mine.source = "mine";
  mine.page = 4;
  mine.language = "fr";
  NativeVoiceFilters mineSearched = mine;
  mineSearched.search = "a&b";
  // Library searches carry a page size of 30, the page, and then the filters that are set, in a
  // fixed order. Searches of own voices use another endpoint with a page size of 100 and add just
  // the search text, so page 4 and language "fr" don't appear. Values are percent-encoded: a bare
  // "&" in "a&b" would start a new parameter.
  for (const Case& c : {Case{warm, "/v1/shared-voices?page_size=30&page=0&age=middle_aged&search=warm"},
                        Case{NativeVoiceFilters{}, "/v1/shared-voices?page_size=30&page=0"},
                        Case{paged, "/v1/shared-voices?page_size=30&page=3&gender=female&accent=latin%20american&language=es"},
                        Case{mine, "/v2/voices?page_size=100"},
                        Case{mineSearched, "/v2/voices?page_size=100&search=a%26b"}}) {
    SCOPED_TRACE(c.path);
    server.reply(200, R"({"voices":[]})");
    NativeVoiceAPI::search(c.filters, credentials, send());
    const auto received = server.received().back();
    EXPECT_EQ(received.method, "GET");
    EXPECT_EQ(received.path, c.path);
    EXPECT_EQ(received.header("xi-api-key"), "k");
  }
  EXPECT_EQ(asked, std::vector<std::string>(5, "elevenlabs"));
}

TEST_F(NativeVoiceAPITest, VoiceObjectsReadLabelsAndTheirOwnFields) {
  struct Case {
    const char* name;
    Json object;
    const char* source;
    std::optional<NativeVoice> expected;
  };
  NativeVoice labelled;
  labelled.voiceID = "v1";
  labelled.publicOwnerID = "o1";
  labelled.name = "Ada";
  labelled.source = "library";
  labelled.gender = "female";
  labelled.age = "middle_aged";
  labelled.accent = "british";
  labelled.description = "calm";
  labelled.useCase = "narration";
  labelled.previewURL = "https://cdn.example/ada.mp3";
  // The name falls back to the voice ID, and the gender stays empty although the labels say
  // female. The owner ID and the unusable preview address are dropped.
  NativeVoice ownGender;
  ownGender.voiceID = "v2";
  ownGender.name = "v2";
  ownGender.source = "mine";
  ownGender.description = "deep";
  // An empty top-level description gives way to the label "calm", but an empty top-level gender
  // does not give way to its label. "descriptive" can also supply the description, and "middle
  // aged" is normalized to "middle_aged". A voice_id that isn't text yields no voice.
  for (const Case& c : {
           Case{"labels",
                {{"voice_id", "v1"},
                 {"public_owner_id", "o1"},
                 {"name", "Ada"},
                 {"labels", {{"gender", "female"}, {"age", "middle aged"}, {"accent", "british"}, {"use_case", "narration"},
                             {"description", "calm"}}},
                 {"description", ""},
                 {"preview_url", "https://cdn.example/ada.mp3"}},
                "library", labelled},
           Case{"an empty top-level gender wins over the labels; no owner for own voices",
                {{"voice_id", "v2"}, {"public_owner_id", "o2"}, {"gender", ""}, {"labels", {{"gender", "female"}}},
                 {"descriptive", "deep"}, {"preview_url", "not a url"}},
                "mine", ownGender},
           Case{"no voice id", {{"name", "x"}, {"voice_id", 7}}, "library", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeVoiceAPI::voice(c.object, c.source), c.expected);
  }
  // The record form keeps every field and leaves the absent ones out.
  Json encoded = labelled;
  EXPECT_EQ(encoded.get<NativeVoice>(), labelled);
  Json own = ownGender;
  EXPECT_FALSE(own.contains("publicOwnerID"));
  EXPECT_EQ(own.get<NativeVoice>(), ownGender);
  // An empty useCase is still written and is required on reading, unlike the optional owner ID, so
  // removing the key makes the record unreadable.
  own.erase("useCase");
  EXPECT_EQ(test::failureMessage([&] { own.get<NativeVoice>(); }),
            "Can't read the voice: \"useCase\" is missing or not text.");
}

TEST_F(NativeVoiceAPITest, OwnVoicesAreFilteredHereAndLibraryPagesSayIfMoreFollow) {
  server.reply(200, Json{{"voices", {{{"voice_id", "a"}, {"accent", "Irish"}, {"language", "en"}},
                                     {{"voice_id", "b"}, {"labels", {{"accent", "british"}}}},
                                     "not an object",
                                     {{"voice_id", "c"}, {"accent", "northern irish"}, {"gender", "male"}}}},
                         {"has_more", true}}
                        .dump());
  // The accent filter is applied to the reply, ignoring case and accepting a partial match:
  // "irish" keeps "Irish" and "northern irish" and drops "british". Language isn't applied to own
  // voices, so "a" stays although it is "en" and the filter says "fr". The entry that isn't an
  // object is skipped without failing the search.
  NativeVoiceFilters filters;
  filters.source = "mine";
  filters.accent = "irish";
  filters.language = "fr";
  NativeVoiceSearch found = NativeVoiceAPI::search(filters, credentials, send());
  ASSERT_EQ(found.voices.size(), 2u);
  EXPECT_EQ(found.voices[0].voiceID, "a");
  EXPECT_EQ(found.voices[0].accent, "Irish");
  EXPECT_EQ(found.voices[1].voiceID, "c");
  // The reply says has_more, but a search of own voices reports no further pages.
  EXPECT_FALSE(found.hasMore);

  server.reply(200, R"({"voices":[{"voice_id":"l1"},{"voice_id":"l2"}],"has_more":true})");
  found = NativeVoiceAPI::search(NativeVoiceFilters{}, credentials, send());
  EXPECT_EQ(found.voices.size(), 2u);
  EXPECT_TRUE(found.hasMore);
  // A successful status with an unreadable body counts as an empty result, not as a failure.
  server.reply(200, "not json");
  found = NativeVoiceAPI::search(NativeVoiceFilters{}, credentials, send());
  EXPECT_TRUE(found.voices.empty());
  EXPECT_FALSE(found.hasMore);
}

TEST_F(NativeVoiceAPITest, AddingALibraryVoicePostsItsOwnerAndIdAsOneSegmentEach) {
  NativeVoice own = library("m1", "o1", "Mine");
  own.source = "mine";
  // A voice that is already the user's own is answered with its ID, before the key is looked up or
  // a request is made.
  EXPECT_EQ(NativeVoiceAPI::add(own, credentials, send()), "m1");
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(server.received().empty());

  NativeVoice ownerless = library("v1", "", "Ada");
  EXPECT_EQ(test::failureMessage([&] { NativeVoiceAPI::add(ownerless, credentials, send()); }),
            "This library voice is missing its owner ID. Choose another voice.");
  // An absent owner ID must be refused just like an empty one, because the owner becomes a segment
  // of the request path.
  ownerless.publicOwnerID.reset();
  EXPECT_EQ(test::failureMessage([&] { NativeVoiceAPI::add(ownerless, credentials, send()); }),
            "This library voice is missing its owner ID. Choose another voice.");
  EXPECT_TRUE(server.received().empty());

  struct Case {
    NativeVoice voice;
    std::string path;
    std::string reply;
    std::string id;
  };
  // The name is cut to 100 characters, not bytes: 99 letters plus the accented one, 101 bytes in
  // total. A cut at 100 bytes would split that letter in half.
  const std::string longName = std::string(99, 'n') + "\u00e9" + std::string(50, 'x');
  // Dots, slashes and tildes in the IDs are percent-encoded, so "../x" stays one segment instead
  // of changing the path. When the reply has no voice_id, as with "{}" and "[]", the library ID is
  // returned.
  for (const Case& c : {Case{library("v1", "o1", "Ada"), "/v1/voices/add/o1/v1", R"({"voice_id":"acc1"})", "acc1"},
                        Case{library("../x", "o.1", longName), "/v1/voices/add/o%2E1/%2E%2E%2Fx", "{}", "../x"},
                        Case{library("a~b", "o/1", "Bo"), "/v1/voices/add/o%2F1/a%7Eb", "[]", "a~b"}}) {
    SCOPED_TRACE(c.path);
    server.reply(200, c.reply);
    EXPECT_EQ(NativeVoiceAPI::add(c.voice, credentials, send()), c.id);
    const auto received = server.received().back();
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.path, c.path);
    EXPECT_EQ(received.header("Content-Type"), "application/json");
    EXPECT_EQ(received.header("xi-api-key"), "k");
    const std::string expectedName = c.voice.name == longName ? std::string(99, 'n') + "\u00e9" : c.voice.name;
    EXPECT_EQ(Json::parse(received.body), Json({{"new_name", expectedName}}));
    // The single-attempt mark has to be on the request itself, since the sender is shared with
    // searches, which may be repeated.
    EXPECT_TRUE(http.sent.back().singleAttempt);
  }
}

TEST_F(NativeVoiceAPITest, FailedRepliesReadAsSentencesNamingTheActionAndPermission) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::function<void()> call;
    std::string message;
    bool credits;
  };
  NativeVoice ada = library("v1", "o1", "Ada");
  // These lambdas capture by reference and run later, inside the loop, so the voice and filters
  // they use must live as long as the cases.
  auto add = [&] { NativeVoiceAPI::add(ada, credentials, send()); };
  auto searchLibrary = [&] { NativeVoiceAPI::search(NativeVoiceFilters{}, credentials, send()); };
  auto speak = [&] { NativeVoiceAPI::speak("v1", "Hi.", credentials, send()); };
  auto convert = [&] { NativeVoiceAPI::convert("RIFF", "v1", credentials, send()); };
  NativeVoiceFilters mineFilters;
  mineFilters.source = "mine";
  auto searchMine = [&] { NativeVoiceAPI::search(mineFilters, credentials, send()); };
  const std::string denied = R"({"detail":{"status":"missing_permissions","message":"no"}})";
  const std::string notAllowed =
      " ElevenLabs says: \u201cno\u201d In ElevenLabs, open Developers \u2192 API Keys, edit this key and turn on ";
  const std::string credits =
      "ElevenLabs is out of credits (\u201cquota_exceeded\u201d). Add credits or upgrade your ElevenLabs plan, then "
      "try again.";
  // The body can outweigh the status. "missing_permissions" gives the permission sentence under
  // both 401 and 403, and a quota or credits notice gives the credits failure under 400 and 401 as
  // well as 402. A message in the reply is quoted even when it is empty, which explains the bare
  // quotation marks in the second rejected-key case.
  for (const Case& c : std::vector<Case>{
           {"add without the permission", 403, denied, add,
            "Your ElevenLabs API key isn't allowed to add Ada from the Voice Library to your account." + notAllowed +
                "Voices: Write (or create a key with that access), then paste it in Settings \u2192 Connections." + hint,
            false},
           {"search without the permission", 403, denied, searchLibrary,
            "Your ElevenLabs API key isn't allowed to search the Voice Library." + notAllowed +
                "Voices: Read (or create a key with that access), then paste it in Settings \u2192 Connections.",
            false},
           {"a 401 naming missing permissions", 401, denied, searchMine,
            "Your ElevenLabs API key isn't allowed to list your voices." + notAllowed +
                "Voices: Read (or create a key with that access), then paste it in Settings \u2192 Connections.",
            false},
           {"a rejected key", 401, "{}", speak,
            "ElevenLabs rejected the API key while trying to speak a test line (HTTP 401). Check the key in Settings "
            "\u2192 Connections, and that it has Text to Speech access.",
            false},
           {"a rejected key while adding", 401, R"({"detail":{"message":""}})", add,
            "ElevenLabs rejected the API key while trying to add Ada from the Voice Library to your account (HTTP 401). "
            "ElevenLabs says: \u201c\u201d Check the key in Settings \u2192 Connections, and that it has Voices: Write "
            "access." + hint,
            false},
           {"another 403", 403, R"({"detail":{"message":"plan"}})", convert,
            "ElevenLabs didn't allow this request to change the take's voice (HTTP 403). ElevenLabs says: \u201cplan\u201d "
            "Library voices and voice changing may need a paid ElevenLabs plan or more credits.",
            false},
           {"rate limited", 429, "{}", add,
            "ElevenLabs is rate-limiting requests (HTTP 429). Wait a moment and try again.", false},
           {"anything else", 404, R"({"message":"gone"})", speak,
            "ElevenLabs couldn't speak a test line (HTTP 404). ElevenLabs says: \u201cgone\u201d", false},
           {"payment required", 402, R"({"detail":{"message":"quota_exceeded"}})", convert, credits, true},
           {"a quota named in a 400", 400, R"({"detail":{"message":"quota_exceeded"}})", speak, credits, true},
           {"a quota named in the code", 401, R"({"detail":{"status":"Insufficient Credits"}})", add,
            "ElevenLabs is out of credits. Add credits or upgrade your ElevenLabs plan, then try again.", true},
       }) {
    SCOPED_TRACE(c.name);
    server.reply(c.status, c.body);
    bool creditsError = false;
    std::string message;
    try {
      c.call();
      message = "(no failure)";
    } catch (const NativeVoiceCreditsExhausted& error) {
      creditsError = true;
      message = error.message;
    } catch (const NativeProviderError& error) {
      // The prefix matches no expected text, so a provider error that reaches the caller
      // untranslated fails the case. Credits are caught as their own type, which lets the flag be
      // checked apart from the wording.
      message = "raw provider error: " + error.message;
    } catch (const NativeFailure& error) {
      message = error.message;
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(creditsError, c.credits);
  }
}

TEST_F(NativeVoiceAPITest, WithoutAKeyNothingIsSent) {
  const std::string missing =
      NativeProviderKey::missingMessage("elevenlabs", "Choosing, testing and changing voices");
  // The expected text is computed too, so this guards against comparing with an empty or unrelated
  // sentence.
  ASSERT_NE(missing.find("ElevenLabs API key"), std::string::npos);
  for (const std::optional<std::string>& stored : {std::optional<std::string>(), std::optional<std::string>("")}) {
    NativeVoiceAPI::Credentials none = [&](const std::string&) { return stored; };
    EXPECT_EQ(test::failureMessage([&] { NativeVoiceAPI::search(NativeVoiceFilters{}, none, send()); }), missing);
    EXPECT_EQ(test::failureMessage([&] { NativeVoiceAPI::add(library("v1", "o1", "Ada"), none, send()); }), missing);
    EXPECT_EQ(test::failureMessage([&] { NativeVoiceAPI::speak("v1", "Hi.", none, send()); }), missing);
    EXPECT_EQ(test::failureMessage([&] { NativeVoiceAPI::convert("RIFF", "v1", none, send()); }), missing);
  }
  // A failure inside the key lookup must reach the caller unchanged, not turn into the missing-key
  // message.
  NativeVoiceAPI::Credentials broken = [](const std::string&) -> std::optional<std::string> {
    throw NativeFailure("The keyring is locked.");
  };
  EXPECT_EQ(test::failureMessage([&] { NativeVoiceAPI::speak("v1", "Hi.", broken, send()); }), "The keyring is locked.");
  EXPECT_TRUE(server.received().empty());
}

TEST_F(NativeVoiceAPITest, PaidRequestsGoOutOnceWhileSearchesAreRepeated) {
  // Each of the three calls gets one error reply and must report it at once, because a repeat
  // could charge or add twice. Three requests in total and no recorded waits show that nothing was
  // repeated.
  server.reply(502, "{}");
  EXPECT_EQ(test::failureMessage([&] { NativeVoiceAPI::convert("RIFF", "v1", credentials, send()); }),
            "ElevenLabs couldn't change the take's voice (HTTP 502).");
  EXPECT_EQ(server.received().size(), 1u);
  server.reply(503, "{}");
  EXPECT_EQ(test::failureMessage([&] { NativeVoiceAPI::speak("v1", "Hi.", credentials, send()); }),
            "ElevenLabs couldn't speak a test line (HTTP 503).");
  server.reply(500, "{}");
  EXPECT_EQ(test::failureMessage([&] { NativeVoiceAPI::add(library("v1", "o1", "Ada"), credentials, send()); }),
            "ElevenLabs couldn't add Ada from the Voice Library to your account (HTTP 500).");
  EXPECT_EQ(server.received().size(), 3u);
  EXPECT_TRUE(waits.empty());

  // The search meets a 503 and then its result: two requests take the total from 3 to 5, with one
  // pause between them.
  server.reply(503, "{}");
  server.reply(200, R"({"voices":[{"voice_id":"l1"}]})");
  EXPECT_EQ(NativeVoiceAPI::search(NativeVoiceFilters{}, credentials, send()).voices.size(), 1u);
  EXPECT_EQ(server.received().size(), 5u);
  EXPECT_EQ(waits.size(), 1u);
}

TEST_F(NativeVoiceAPITest, SpeechToSpeechSendsTheTakeAsOneFormWithAFreshBoundary) {
  // The take contains a zero byte, a line break with two dashes, which is how a form delimiter
  // begins, and bytes of 0xFF, so it has to be copied as raw bytes. The literal shows ten
  // characters; the length of 11 takes in its closing zero as well.
  const std::string audio = std::string("RIFF\0\r\n--x", 11) + std::string(300, '\xff');
  server.reply(200, "ID3-mp3-bytes");
  const std::string uuid = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  // The last argument supplies a fixed identifier for the boundary, so the complete body can be
  // compared byte for byte.
  EXPECT_EQ(NativeVoiceAPI::convert(audio, "va", credentials, send(), [&] { return uuid; }), "ID3-mp3-bytes");
  const auto received = server.received().back();
  const std::string boundary = "vellumbright-" + uuid;
  EXPECT_EQ(received.path, "/v1/speech-to-speech/va?output_format=mp3_44100_128");
  EXPECT_EQ(received.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
  // The server reads the form into its parts; the bytes on the wire are the ones handed over.
  EXPECT_EQ(http.sent.back().body, "--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"audio\"; filename=\"take.wav\"\r\n" +
                               "Content-Type: audio/wav\r\n\r\n" + audio + "\r\n--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"model_id\"\r\n\r\n" +
                               "eleven_multilingual_sts_v2\r\n--" + boundary + "--\r\n");

  // Each request draws its own boundary.
  server.reply(200, "a");
  server.reply(200, "b");
  NativeVoiceAPI::convert(audio, "va", credentials, send());
  NativeVoiceAPI::convert(audio, "va", credentials, send());
  const auto both = server.received();
  EXPECT_NE(both[1].header("Content-Type"), both[2].header("Content-Type"));
  // Equal lengths mean that a generated identifier has 36 characters, like the fixed one above.
  EXPECT_EQ(both[1].header("Content-Type").size(), std::string("multipart/form-data; boundary=").size() + boundary.size());
}

TEST_F(NativeVoiceAPITest, ATestLineIsSpokenWithTheMultilingualModel) {
  server.reply(200, "mp3");
  EXPECT_EQ(NativeVoiceAPI::speak("a.b", "Hello \"you\".", credentials, send()), "mp3");
  const auto received = server.received().back();
  EXPECT_EQ(received.path, "/v1/text-to-speech/a%2Eb?output_format=mp3_44100_128");
  // The quotation marks must be escaped in the body, or parsing it back would fail.
  EXPECT_EQ(Json::parse(received.body), Json({{"text", "Hello \"you\"."}, {"model_id", "eleven_multilingual_v2"}}));
  EXPECT_EQ(http.sent.back().timeout, NativeHTTP::resourceTimeout);
}

// Fitting converted speech to the take: the tempo changes, the length becomes exact.
TEST(NativeVoiceFit, SpeechIsStretchedToTheTakesExactLength) {
  test::TempDir dir;
  struct Case {
    double spoken;
    std::string extension;
    double seconds;
    bool adjusted;
  };
  // Six seconds for a 4-second take means speaking 1.5 times as fast; 8 into 4 and 2 into 4 are
  // the factors 2 and 0.5, both still accepted. 4.05 into 4 is little more than 1 percent off, so
  // the tempo stays and just the length is corrected.
  for (const Case& c : {Case{6, "mp3", 4, true}, Case{4.05, "mp3", 4, false}, Case{8, "wav", 4, true},
                        Case{2, "mp3", 4, true}, Case{3, "wav", 3.00001, false}}) {
    SCOPED_TRACE(std::to_string(c.spoken) + " s of " + c.extension + " into " + std::to_string(c.seconds));
    const auto output = dir.path() / "fitted.wav";
    const NativeFittedAudio fitted = NativeVoiceAPI::fit(test::speech(c.spoken, c.extension), c.seconds, output);
    EXPECT_NEAR(fitted.returned, c.spoken, 0.002);
    EXPECT_EQ(fitted.adjusted, c.adjusted);
    const test::Wave wave = test::readWave(test::readFile(output));
    EXPECT_EQ(wave.format, 1);
    EXPECT_EQ(wave.channels, 1);
    EXPECT_EQ(wave.rate, 44100);
    EXPECT_EQ(wave.bits, 16);
    // Four seconds are 4 × 44,100 = 176,400 samples. 3.00001 seconds come to 132,300.441, which
    // rounds to 132,300.
    ASSERT_EQ(wave.samples.size(), static_cast<std::size_t>(std::llround(c.seconds * 44100)));
    // The speech fills the take to its end: the stretch delivered it, not padding.
    const std::size_t tail = wave.samples.size() - 44100 / 4;
    int loudest = 0;
    // Searches the second that ends a quarter second before the close, from 2.75 to 3.75 in a
    // 4-second take. Two seconds of speech merely padded to four would be silent there. The
    // indices are unsigned, so a new case needs a take of at least 1.25 seconds.
    for (std::size_t i = tail - 44100; i < tail; ++i) loudest = std::max(loudest, std::abs(int(wave.samples[i])));
    EXPECT_GT(loudest, 300);
  }
}

TEST(NativeVoiceFit, AudioTooFarFromTheTakeIsRefusedAndTheOutputKept) {
  test::TempDir dir;
  const auto output = dir.path() / "fitted.wav";
  // Stands for a result the user already has. A refused fit must leave it as it was, so the output
  // can't be opened for writing before the checks have passed.
  test::writeFile(output, "earlier preview");
  const std::string refused =
      "Converted audio duration differs too much from the take. Review the source and retry.";
  struct Case {
    double spoken;
    double seconds;
  };
  // 9 / 4 = 2.25 and 1.9 / 4 = 0.475 lie just outside the factors 2 and 0.5 that the test above
  // accepts. Take lengths of zero and below get the same sentence.
  for (const Case& c : {Case{9, 4}, Case{6, 0}, Case{6, -1}, Case{1.9, 4}}) {
    SCOPED_TRACE(std::to_string(c.spoken) + " into " + std::to_string(c.seconds));
    EXPECT_EQ(test::failureMessage([&] { NativeVoiceAPI::fit(test::speech(c.spoken, "mp3"), c.seconds, output); }),
              refused);
    EXPECT_EQ(test::readFile(output), "earlier preview");
  }
  // A file whose name says MP3 is read as MP3 only: a playlist is never followed.
  const auto playlist = dir.path() / "list.mp3";
  // The playlist names a file that exists, so a missing target can't be the reason for the
  // failure.
  test::writeFile(playlist, "#EXTM3U\n" + (dir.path() / "fitted.wav").string() + "\n");
  // The wording is left open here; the check is just that the call fails, since "(no failure)"
  // stands for a normal return.
  EXPECT_NE(test::failureMessage([&] { NativeVoiceAPI::fit(playlist, 4, output); }), "(no failure)");
  const auto other = dir.path() / "take.m3u8";
  test::writeFile(other, "#EXTM3U\n");
  EXPECT_NE(test::failureMessage([&] { NativeVoiceAPI::fit(other, 4, output); }), "(no failure)");
  EXPECT_EQ(test::readFile(output), "earlier preview");
}

}  // namespace
}  // namespace vb
