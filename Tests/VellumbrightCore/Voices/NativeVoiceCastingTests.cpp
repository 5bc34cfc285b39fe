/*
 * Checks how a character in a chapter gets a voice: picking one, typing an ID, speaking a test
 * line, and having a language model infer voice traits. The fixture stores one small chapter in a
 * test library and points the service addresses at a test server, so a test queues a reply, makes
 * the call, then inspects both the request the server received and the character as reloaded. The
 * reply has to be queued before the call that consumes it. Service addresses are static state that
 * outlives a test, so they are set back afterwards. The NativeVoiceCastingRules tests need none of
 * this and pass JSON straight to the cleaning, reading and context functions.
 */
#include "VellumbrightCore/Voices/NativeVoiceCasting.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"

namespace vb {
namespace {

using Json = nlohmann::json;

// Builds a dialogue take on top of the object from takeObject. The counter is static, so it keeps
// rising across tests and no two takes in one run are built from the same number. update then
// overwrites id, role, mode and text and leaves the other keys as they came.
Json take(const std::string& id, const std::string& role, const std::string& text) {
  static int number = 0;
  Json made = test::takeObject(number++);
  made.update(Json{{"id", id}, {"role", role}, {"mode", "DIALOGUE"}, {"text", text}});
  return made;
}

class NativeVoiceCastingTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so server and library are ready although they
  // are declared further down. Mara starts with traits but no voice, while Tom starts with a bare
  // voice ID and no traits; later tests rely on both gaps.
  NativeVoiceCastingTest() {
    NativeServiceAddresses::set(NativeService::elevenLabs, server.base());
    Json chapter = test::chapterDocument(test::chapterA, 0);
    chapter["text"] = "Mara walked in from the rain.";
    chapter["characters"] = Json::array(
        {{{"name", "Mara"},
          {"description", "A Scottish fisherwoman"},
          {"voiceTraits", {{"gender", "female"}, {"inferredAt", "2026-01-01T00:00:00Z"}}}},
         {{"name", "Tom"}, {"elevenLabsVoiceId", "tv"}}});
    // The takes cover the matching cases: a narrator line that mentions Mara, then three of her
    // own whose roles differ in case and padding. The first of hers, t2, has empty text, so code
    // looking for something to say must go on to t3.
    chapter["shots"] = Json::array({take("t1", "NARRATOR", "Mara smiled."), take("t2", "  MARA ", ""),
                                    take("t3", "mara", "Fetch the nets."), take("t4", "Mara", "Later.")});
    // Selects the model that voiceTraits asks, and the next line sends its requests to the same
    // test server that stands in for ElevenLabs.
    chapter["characterLinkModel"] = "ollama";
    chapter["ollamaUrl"] = server.base();
    save(*library.engine, chapter, 0);
  }
  // Passing nullopt drops the override, so an address belonging to a destroyed server does not
  // leak into the next test.
  ~NativeVoiceCastingTest() override { NativeServiceAddresses::set(NativeService::elevenLabs, std::nullopt); }

  // Goes through the real NativeHTTP::send with the loopback transport beneath it. The last
  // argument is a callback that returns at once, so nothing in it can slow a test. The lambda
  // captures this and must not outlive the fixture.
  NativeVoiceAPI::Send send() {
    return [this](const platform::HttpRequest& request) {
      return NativeHTTP::send(request, http.send(), [](double, std::stop_token) {});
    };
  }
  // Reloads the chapter on each call, so it shows what was saved and not a stale copy. The name
  // must match exactly, and an unknown name gives a JSON null.
  Json character(const std::string& name) {
    const Json chapter = load(*library.engine, test::chapterA).project;
    for (const Json& record : chapter["characters"])
      if (record["name"] == name) return record;
    return nullptr;
  }
  // Formats the library's own clock, which moves only when a test changes it, so stored timestamps
  // can be compared for equality.
  std::string stamp() const { return platform::Clock::iso8601(library.clock); }

  NativeVoiceAPI::Credentials credentials = [](const std::string&) -> std::optional<std::string> { return "k"; };
  test::ChapterLibrary library;
  test::ProviderServer server;
  test::LoopbackHttp http;
};

// A library voice that carries an owner ID, which adding it to the account requires. Tests alter
// one field of it to reach the other branches.
NativeVoice ada() {
  NativeVoice voice;
  voice.voiceID = "v1";
  voice.publicOwnerID = "o1";
  voice.name = "Ada";
  voice.source = "library";
  voice.gender = "female";
  voice.age = "old";
  voice.accent = "scottish";
  voice.previewURL = "https://cdn.example/ada.mp3";
  return voice;
}

// The lower-case "mara" still finds Mara. The add request is built from owner and voice, o1 then
// v1, and the ID in the reply, acc1, becomes the character's voice; v1 survives only as
// libraryVoiceId.
TEST_F(NativeVoiceCastingTest, ChoosingALibraryVoiceAddsItAndRecordsTheChoice) {
  server.reply(200, R"({"voice_id":"acc1"})");
  chooseVoice(*library.engine, test::chapterA, "mara", ada(), credentials, send());
  EXPECT_EQ(server.received().back().path, "/v1/voices/add/o1/v1");
  const Json mara = character("Mara");
  EXPECT_EQ(mara["elevenLabsVoiceId"], "acc1");
  const Json& record = mara["elevenLabsVoice"];
  // Pins the number of keys, so a field added to or dropped from the stored record fails here even
  // if it is not checked by name below.
  EXPECT_EQ(record.size(), 11u);
  EXPECT_EQ(record["voiceId"], "acc1");
  EXPECT_EQ(record["libraryVoiceId"], "v1");
  EXPECT_EQ(record["source"], "library");
  EXPECT_EQ(record["auto"], false);
  EXPECT_EQ(record["reason"], "");
  EXPECT_EQ(record["name"], "Ada");
  EXPECT_EQ(record["previewUrl"], "https://cdn.example/ada.mp3");
  EXPECT_THAT(record["chosenAt"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_EQ(record["chosenAt"], stamp());
  // Choosing a voice must leave the character's other data, such as earlier traits, in place.
  EXPECT_EQ(mara["voiceTraits"]["gender"], "female");

  const std::optional<NativeChosenVoice> chosen = NativeVoiceCasting::chosen(mara);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->voiceID, "acc1");
  EXPECT_EQ(chosen->name, "Ada");
  EXPECT_EQ(chosen->accent, "scottish");
  EXPECT_FALSE(chosen->automatic);
  EXPECT_EQ(chosen->previewURL, "https://cdn.example/ada.mp3");
  EXPECT_FALSE(chosen->inheritedFrom);
}

// Three failures in a row, compared against one snapshot taken first. Only the 402 reaches the
// server; the missing owner ID and the unknown character are both refused before a request goes
// out, hence the single received request at the end.
TEST_F(NativeVoiceCastingTest, AFailedChoiceLeavesTheLibraryUnchanged) {
  const auto before = library.collections();
  server.reply(402, R"({"detail":{"message":"quota_exceeded"}})");
  EXPECT_THROW(chooseVoice(*library.engine, test::chapterA, "Mara", ada(), credentials, send()),
               NativeVoiceCreditsExhausted);
  NativeVoice ownerless = ada();
  ownerless.publicOwnerID.reset();
  EXPECT_EQ(test::failureMessage([&] { chooseVoice(*library.engine, test::chapterA, "Mara", ownerless, credentials, send()); }),
            "This library voice is missing its owner ID. Choose another voice.");
  NativeVoice own = ada();
  own.source = "mine";
  EXPECT_EQ(test::failureMessage([&] { chooseVoice(*library.engine, test::chapterA, "Nobody", own, credentials, send()); }),
            "Character not found.");
  EXPECT_EQ(library.collections(), before);
  EXPECT_EQ(server.received().size(), 1u);
}

// An ID is trimmed before it is checked, so "  ab_1\n " is stored as "ab_1". With no voice details
// to draw on, the ID doubles as the name.
TEST_F(NativeVoiceCastingTest, ATypedVoiceIdIsTrimmedCheckedOrClearsTheVoice) {
  setVoiceID(*library.engine, test::chapterA, "MARA", "  ab_1\n ");
  Json mara = character("Mara");
  EXPECT_EQ(mara["elevenLabsVoiceId"], "ab_1");
  EXPECT_EQ(mara["elevenLabsVoice"], Json({{"name", "ab_1"}, {"source", "id"}, {"chosenAt", stamp()}}));
  EXPECT_EQ(NativeVoiceCasting::chosen(mara)->name, "ab_1");

  const auto before = library.collections();
  // One sample for each refusal: punctuation, 101 characters, an inner space and a non-ASCII
  // letter. Together with the 100-character ID accepted below, this fixes the length limit at 100.
  for (const std::string& refused : {std::string("a.b"), std::string(101, 'a'), std::string("a b"), std::string("\u00e9")}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(test::failureMessage([&] { setVoiceID(*library.engine, test::chapterA, "Mara", refused); }),
              "Enter a valid ElevenLabs voice ID.");
  }
  EXPECT_EQ(library.collections(), before);

  setVoiceID(*library.engine, test::chapterA, "Mara", std::string(100, 'Z'));
  // Blank input clears the voice and is not an error. The ID stays as an empty string while the
  // details record is removed, and chosen reads that state as no voice.
  setVoiceID(*library.engine, test::chapterA, "Mara", "   ");
  mara = character("Mara");
  EXPECT_EQ(mara["elevenLabsVoiceId"], "");
  EXPECT_FALSE(mara.contains("elevenLabsVoice"));
  EXPECT_FALSE(NativeVoiceCasting::chosen(mara));
}

// Unlike chooseVoice and setVoiceID, testVoice wants the exact name, so "mara" is not found.
// Without a given voice it falls back to the character's stored one, which Mara lacks; both
// refusals happen before any request.
TEST_F(NativeVoiceCastingTest, ATestLineComesFromTheTextTheFirstSpokenTakeOrAGreeting) {
  EXPECT_EQ(test::failureMessage([&] { testVoice(*library.engine, test::chapterA, "mara", "v", "Hi", credentials, send()); }),
            "Character not found.");
  EXPECT_EQ(test::failureMessage([&] { testVoice(*library.engine, test::chapterA, "Mara", std::nullopt, "Hi", credentials, send()); }),
            "Choose a voice for Mara first.");
  EXPECT_TRUE(server.received().empty());

  struct Case {
    std::string name;
    std::optional<std::string> voice;
    std::optional<std::string> text;
    std::string path;
    std::string line;
  };
  // The limit is 300 characters as a reader sees them: 299 letters plus an e-acute with a
  // combining accent. Cutting by code point would keep 300 and strip the combining accent, and
  // cutting by byte would lose more; here only "tail" goes.
  const std::string longLine = std::string(299, 'a') + "\u00e9\u0301" + "tail";
  // Blank or absent text falls back to the first spoken take with words in it, which is t3 because
  // t2 is empty. Text that has content is sent with its outer spaces intact. Tom has no takes, so
  // he gets the greeting, spoken with his stored voice "tv".
  for (const Case& c : {Case{"Mara", "given", std::string(" \n "), "/v1/text-to-speech/given", "Fetch the nets."},
                        Case{"Mara", "given", std::nullopt, "/v1/text-to-speech/given", "Fetch the nets."},
                        Case{"Mara", "given", std::string("  Say this. "), "/v1/text-to-speech/given", "  Say this. "},
                        Case{"Mara", "given", longLine, "/v1/text-to-speech/given", std::string(299, 'a') + "\u00e9\u0301"},
                        Case{"Tom", std::nullopt, std::nullopt, "/v1/text-to-speech/tv", "Hello. My name is Tom."}}) {
    SCOPED_TRACE(c.name + " " + c.text.value_or("(none)"));
    server.reply(200, "mp3");
    EXPECT_EQ(testVoice(*library.engine, test::chapterA, c.name, c.voice, c.text, credentials, send()), "mp3");
    const auto received = server.received().back();
    EXPECT_EQ(received.path, c.path + "?output_format=mp3_44100_128");
    EXPECT_EQ(Json::parse(received.body)["text"], c.line);
  }
}

// Roles and names are compared without regard to case or outer spaces. Tom is in the cast but has
// no take, so he does not speak, and a chapter without shots yields false.
TEST_F(NativeVoiceCastingTest, SpeakingIsDecidedByNameKeys) {
  const Json chapter = load(*library.engine, test::chapterA).project;
  EXPECT_TRUE(speaks(chapter, "mara"));
  EXPECT_TRUE(speaks(chapter, " MARA"));
  EXPECT_FALSE(speaks(chapter, "Tom"));
  EXPECT_FALSE(speaks(Json::object(), "Mara"));
}

// Mara already has a traits record, so the first call passes true to have the model asked anyway.
// The later call passes false and is answered from what was stored, with no second request.
TEST_F(NativeVoiceCastingTest, TraitsAreInferredOnceCleanedAndCached) {
  const Json reply = {{"gender", "Female"}, {"age", "old "}, {"accent", "Scottish "}, {"language", "EN"}, {"notes", "unknown"}};
  // The answer is JSON inside a JSON string, hence the inner dump: the model's text has to be
  // parsed a second time after the envelope.
  server.reply(200, Json{{"message", {{"content", reply.dump()}}}, {"done", true}}.dump());
  const NativeVoiceTraits traits = voiceTraits(*library.engine, test::chapterA, "Mara", true, credentials, send());
  EXPECT_EQ(traits, (NativeVoiceTraits{"female", "old", "scottish", "en", "unknown"}));

  ASSERT_EQ(server.received().size(), 1u);
  const auto received = server.received().back();
  EXPECT_EQ(received.path, "/api/chat");
  const Json body = Json::parse(received.body);
  EXPECT_EQ(body["options"]["num_predict"], 2000);
  EXPECT_EQ(body["format"], NativeVoiceCasting::traitsSchema());
  EXPECT_EQ(body["format"]["properties"]["gender"]["enum"], Json({"male", "female", "neutral", "unknown"}));
  EXPECT_EQ(body["format"]["required"], Json({"accent", "age", "gender", "language", "notes"}));
  // rfind with position 0 is a prefix test, so the system message must begin with the shared
  // instructions but may continue after them.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().rfind(NativeVoiceCasting::traitsInstructions, 0), 0u);
  const Json context = Json::parse(body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(context["character"]["name"], "Mara");
  // The empty line of t2 is kept here, although testVoice skips it. Mentions come from takes by
  // others; the chapter text also names Mara but adds nothing to the list.
  EXPECT_EQ(context["spokenLines"], Json({"", "Fetch the nets.", "Later."}));
  EXPECT_EQ(context["mentions"], Json({"Mara smiled."}));

  const Json stored = character("Mara")["voiceTraits"];
  EXPECT_EQ(stored, Json({{"gender", "female"}, {"age", "old"}, {"accent", "scottish"}, {"language", "en"},
                          {"notes", "unknown"}, {"inferredAt", stamp()}}));

  // Moving the clock would expose a cached answer that was inferred again.
  library.clock += 60;
  EXPECT_EQ(voiceTraits(*library.engine, test::chapterA, "Mara", false, credentials, send()), traits);
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_EQ(test::failureMessage([&] { voiceTraits(*library.engine, test::chapterA, "mara", false, credentials, send()); }),
            "Character not found.");
}

// Tom has no cached traits, so even with false the model is asked. With the link model erased, the
// request goes to the OpenAI address, which this test must override and restore itself because the
// fixture handles only ElevenLabs.
TEST_F(NativeVoiceCastingTest, WithoutACharacterLinkModelTheDefaultModelIsAsked) {
  NativeServiceAddresses::set(NativeService::openAI, server.base());
  LoadedChapter loaded = load(*library.engine, test::chapterA);
  loaded.project.erase("characterLinkModel");
  // Saves with the revision that came with the load, as the fixture's own save has already moved
  // the chapter on from 0.
  save(*library.engine, loaded.project, loaded.revision);
  const Json answer = {{"gender", "male"}, {"age", "young"}, {"accent", "irish"}, {"language", "ga"}, {"notes", "light"}};
  server.reply(200, Json{{"id", "resp_1"},
                         {"status", "completed"},
                         {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", answer.dump()}}}}}}}}
                        .dump());
  const NativeVoiceTraits traits = voiceTraits(*library.engine, test::chapterA, "Tom", false, credentials, send());
  NativeServiceAddresses::set(NativeService::openAI, std::nullopt);
  EXPECT_EQ(traits, (NativeVoiceTraits{"male", "young", "irish", "ga", "light"}));
  const auto received = server.received().back();
  EXPECT_EQ(received.path, "/v1/responses");
  const Json body = Json::parse(received.body);
  EXPECT_EQ(body["model"], "gpt-6-luna");
  EXPECT_EQ(body["instructions"], NativeVoiceCasting::traitsInstructions);
  EXPECT_EQ(body["max_output_tokens"], 2000);
  EXPECT_EQ(body["text"]["format"]["name"], "voice_traits");
  EXPECT_EQ(body["text"]["format"]["schema"], NativeVoiceCasting::traitsSchema());
  // The expected context is rebuilt after the call, so whatever the call stored on Tom must not
  // alter the context.
  EXPECT_EQ(Json::parse(body["input"][0]["content"][0]["text"].get<std::string>()),
            NativeVoiceCasting::context(load(*library.engine, test::chapterA).project, character("Tom")));
}

// The HTTP status is 200 both times, so the failure comes from the content alone. Mara's earlier
// traits must survive a forced refresh that fails.
TEST_F(NativeVoiceCastingTest, AnEmptyOrBrokenAnswerKeepsTheCachedTraits) {
  const auto before = library.collections();
  struct Case {
    std::string content;
    std::string message;
  };
  for (const Case& c : {Case{"", "ollama returned no result. The response may have been refused."},
                        Case{"hello", "ollama returned invalid JSON. Try again."}}) {
    SCOPED_TRACE(c.content);
    server.reply(200, Json{{"message", {{"content", c.content}}}, {"done", true}}.dump());
    EXPECT_EQ(test::failureMessage([&] { voiceTraits(*library.engine, test::chapterA, "Mara", true, credentials, send()); }),
              c.message);
  }
  EXPECT_EQ(library.collections(), before);
}

// Values are trimmed and lower-cased, then dropped to an empty string if they do not fit:
// "Middle_Aged" passes as "middle_aged", but "middle aged" with a space does not. A non-string
// note becomes empty, and 301 characters are cut to 300.
TEST(NativeVoiceCastingRules, TraitsAreCleanedToTheirLists) {
  struct Case {
    Json reply;
    Json expected;
  };
  for (const Case& c : std::vector<Case>{
           {{{"gender", "woman"}, {"age", "middle aged"}, {"accent", "south african"}, {"language", "eng"}, {"notes", 5}},
            {{"gender", ""}, {"age", ""}, {"accent", "south african"}, {"language", "eng"}, {"notes", ""}}},
           {{{"gender", "\tUNKNOWN "}, {"age", "Middle_Aged"}, {"accent", "new-zealand2"}, {"language", "e"},
             {"notes", std::string(301, 'n')}},
            {{"gender", ""}, {"age", "middle_aged"}, {"accent", ""}, {"language", ""}, {"notes", std::string(300, 'n')}}},
           {Json::object(), {{"gender", ""}, {"age", ""}, {"accent", ""}, {"language", ""}, {"notes", ""}}},
       }) {
    SCOPED_TRACE(c.reply.dump());
    Json expected = c.expected;
    // The second argument counts seconds from the Unix epoch, so 60 gives one minute past
    // midnight.
    expected["inferredAt"] = "1970-01-01T00:01:00Z";
    EXPECT_EQ(NativeVoiceCasting::traits(c.reply, 60), expected);
  }
  EXPECT_FALSE(NativeVoiceCasting::publicTraits(nullptr));
  EXPECT_FALSE(NativeVoiceCasting::publicTraits(Json{{"gender", "male"}}));
  // Language and notes do not count towards having traits, whereas an accent alone does.
  EXPECT_TRUE((NativeVoiceTraits{"", "", "", "en", "calm"}).isEmpty());
  EXPECT_FALSE((NativeVoiceTraits{"", "", "irish", "", ""}).isEmpty());
}

// An empty ID means no voice, whatever the details say. Where details are not an object or their
// name is empty, the ID serves as the name. An empty preview URL reads as absent, and an inherited
// voice without a character name keeps the chapter title and its separator.
TEST(NativeVoiceCastingRules, ChosenVoicesReadLeniently) {
  struct Case {
    const char* name;
    Json record;
    std::optional<NativeChosenVoice> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"no id", {{"elevenLabsVoiceId", ""}, {"elevenLabsVoice", {{"name", "x"}}}}, std::nullopt},
           {"no details", {{"elevenLabsVoiceId", "v"}, {"elevenLabsVoice", "x"}},
            NativeChosenVoice{"v", "v", "", "", "", false, "", std::nullopt, std::nullopt}},
           {"inherited without a character",
            {{"elevenLabsVoiceId", "v"},
             {"elevenLabsVoice", {{"name", ""}, {"auto", true}, {"reason", "fits"}, {"previewUrl", ""},
                                  {"inheritedFromChapterTitle", "Chapter 2"}}}},
            NativeChosenVoice{"v", "v", "", "", "", true, "fits", std::nullopt, std::string("Chapter 2 \u00b7 ")}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeVoiceCasting::chosen(c.record), c.expected);
  }
}

// All ten takes are spoken by Anna and also contain her name, so each could count as a line and as
// a mention. The results show separate caps of 8 and 6, and the 3001-character text is cut to
// 3000. A missing description becomes an empty string.
TEST(NativeVoiceCastingRules, TheContextTakesTheFirstSpokenLinesMentionsAndOpening) {
  Json chapter = {{"title", "Dune"}, {"chapter", 3}, {"text", std::string(3001, 'x')}, {"shots", Json::array()}};
  for (int i = 0; i < 10; ++i) chapter["shots"].push_back(take("s" + std::to_string(i), "ANNA", "Anna line " + std::to_string(i)));
  const Json context = NativeVoiceCasting::context(chapter, {{"name", "Anna"}, {"voice", Json::array()}});
  EXPECT_EQ(context["book"], "Dune");
  EXPECT_EQ(context["chapter"], 3);
  EXPECT_EQ(context["character"], Json({{"name", "Anna"}, {"description", ""}, {"voice", Json::array()}}));
  EXPECT_EQ(context["spokenLines"].size(), 8u);
  EXPECT_EQ(context["mentions"].size(), 6u);
  EXPECT_EQ(context["chapterOpening"], std::string(3000, 'x'));
}

}  // namespace
}  // namespace vb
