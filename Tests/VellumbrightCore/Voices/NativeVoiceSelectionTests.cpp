/*
 * Checks automatic casting: for each named character, autoSelectVoices searches the ElevenLabs
 * library, lets an Ollama model choose among the voices found, adds the chosen one to the account
 * and saves it. CastingChapter supplies the chapter and two scripted local servers, one for each
 * service, and a test replaces its found, answer or during functions before calling run().
 * Afterwards the results, the requests received, the progress reports and the saved characters are
 * compared. A voice cast for one character affects what the next is offered, so the order of names
 * matters.
 */
#include "VellumbrightCore/Voices/NativeVoiceSelection.hpp"

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Wait.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Services/NativeHTTP.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"

namespace vb {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<std::string>;

// The search without filters. Gender, age and accent are appended to it in that order when they
// are used.
const std::string searchPath = "/v1/shared-voices?page_size=30&page=0";

// The voices differ just in their ids and what is made from them, so v2 has the owner owner-v2.
// They are returned whatever filters a search carries.
Json libraryVoice(const std::string& id) {
  return {{"voice_id", id},       {"public_owner_id", "owner-" + id}, {"name", "Voice " + id},
          {"gender", "female"},   {"age", "young"},                   {"accent", "irish"},
          {"language", "en"},     {"description", "Bright and clear"}, {"use_case", "narrative_story"}};
}

// The date marks these traits as already worked out, and it must not show up in what the model is
// sent.
Json traits(const std::string& gender, const std::string& age, const std::string& accent) {
  return {{"gender", gender}, {"age", age},       {"accent", accent},
          {"language", ""},   {"notes", "warm"},  {"inferredAt", "2026-01-01T00:00:00Z"}};
}

// Makes a role a speaking one. Casting accepts names that speak in the chapter, whether or not
// they are in its character list.
Json spokenBy(int index, const std::string& role) {
  Json take = test::takeObject(index);
  take.update(Json{{"role", role}, {"mode", "DIALOGUE"}, {"text", role + " speaks."}});
  return take;
}

// A chapter whose characters speak, an ElevenLabs library that answers every search with
// `found` (by the number of the search, from 0), and an Ollama model that answers `answer` to
// the voice ids it is offered.
class CastingChapter {
 public:
  // Both servers get their handlers before the chapter is saved, since the chapter stores the
  // address of the model's server.
  CastingChapter() {
    NativeServiceAddresses::set(NativeService::elevenLabs, eleven.base());
    eleven.handle([this](const test::ReceivedRequest& request) -> test::ScriptedReply {
      // A POST adds a library voice to the account. The reply's id is built from the last part of
      // the path, so adding v2 gives acc-v2 and a test can tell the account id from the library
      // id.
      if (request.method == "POST") {
        const std::string id = request.path.substr(request.path.rfind('/') + 1);
        return {200, Json{{"voice_id", "acc-" + id}}.dump(), {}};
      }
      Json voices = Json::array();
      // The counter runs on through the whole life of the object and not per character, so a
      // second character's searches follow the first's.
      for (const std::string& id : found(searches++)) voices.push_back(libraryVoice(id));
      // Says there are no more pages, so a search is a single request.
      return {200, Json{{"voices", voices}, {"has_more", false}}.dump(), {}};
    });
    ollama.handle([this](const test::ReceivedRequest& request) -> test::ScriptedReply {
      const Json body = Json::parse(request.body);
      // The ids on offer are read from the schema the request sets for the answer, which is where
      // the model's choice is limited.
      const Json content = answer(body["format"]["properties"]["voiceId"]["enum"]);
      // The answer is JSON in text form inside the reply's own JSON, so it is dumped twice.
      return {200, Json{{"message", {{"content", content.dump()}}}, {"done", true}}.dump(), {}};
    });

    // Ben is the one with a voice, under an account id and a library id. Dot's traits are blank,
    // which leaves nothing to filter by.
    Json chapter = test::chapterDocument(test::chapterA, 0);
    chapter["characters"] = Json::array(
        {{{"name", "Anna"}, {"description", "A girl from Galway"}, {"voiceTraits", traits("female", "young", "irish")}},
         {{"name", "Ben"},
          {"elevenLabsVoiceId", "acc-b"},
          {"elevenLabsVoice", {{"name", "Bertie"}, {"libraryVoiceId", "lib-b"}}},
          {"voiceTraits", traits("male", "old", "")}},
         {{"name", "Cara"}, {"voiceTraits", traits("female", "old", "scottish")}},
         {{"name", "Dot"}, {"voiceTraits", traits("", "", "")}}});
    // CARA in capitals still makes Cara a speaker. Cy speaks but has no character entry, and that
    // must end as an outcome of its own and not as a refusal.
    chapter["shots"] = Json::array({spokenBy(0, "Anna"), spokenBy(1, "Ben"), spokenBy(2, "CARA"), spokenBy(3, "Dot"),
                                    spokenBy(4, "Cy"), spokenBy(5, "NARRATOR")});
    chapter["characterLinkModel"] = "ollama";
    chapter["ollamaUrl"] = ollama.base();
    save(*library.engine, chapter, 0);
  }
  // Clears the address set in the constructor, since the server behind it is destroyed with this
  // object.
  ~CastingChapter() { NativeServiceAddresses::set(NativeService::elevenLabs, std::nullopt); }

  // The same sender is passed for both services, and the address in a request decides which server
  // gets it. The wait function does nothing, so retries would not delay a test.
  std::vector<NativeVoiceSelection> run(const Ids& names, bool overwrite, std::stop_token stop = {}) {
    auto send = [this](const platform::HttpRequest& request) {
      return NativeHTTP::send(request, http.send(), [](double, std::stop_token) {});
    };
    return autoSelectVoices(*library.engine, test::chapterA, names, overwrite, credentials, send, send,
                            [this](const NativeScriptProgress& progress) {
                              reported.push_back(progress);
                              // Runs after the report is stored and inside the casting run, so a
                              // test can stop the run at a chosen point.
                              if (during) during(progress);
                            },
                            stop);
  }

  Json character(const std::string& name) {
    const Json chapter = load(*library.engine, test::chapterA).project;
    for (const Json& record : chapter["characters"])
      if (record["name"] == name) return record;
    return nullptr;
  }
  // Searches are the GET requests in the order they came; adding a voice is a POST and is listed
  // by addPaths().
  Ids searchPaths() const {
    Ids paths;
    for (const auto& request : eleven.received())
      if (request.method == "GET") paths.push_back(request.path);
    return paths;
  }
  Ids addPaths() const {
    Ids paths;
    for (const auto& request : eleven.received())
      if (request.method == "POST") paths.push_back(request.path);
    return paths;
  }
  // The context and the offered ids of each voice choice request.
  std::vector<Json> choices() const {
    std::vector<Json> sent;
    for (const auto& request : ollama.received()) {
      const Json body = Json::parse(request.body);
      // The context is JSON text inside the second message, so it is parsed separately from the
      // body around it.
      sent.push_back({{"context", Json::parse(body["messages"][1]["content"].get<std::string>())},
                      {"schema", body["format"]},
                      {"limit", body["options"]["num_predict"]}});
    }
    return sent;
  }

  // Ben already uses lib-b, so by default two new voices remain for the others, too few to end the
  // search early.
  std::function<Ids(int search)> found = [](int) { return Ids{"lib-b", "v2", "v3"}; };
  // Picks the first voice offered, so the expected choice follows from the order of the list.
  std::function<Json(const Json& offered)> answer = [](const Json& offered) {
    return Json{{"voiceId", offered[0]}, {"reason", "Warm Irish tone."}};
  };
  std::function<void(const NativeScriptProgress&)> during;
  std::vector<NativeScriptProgress> reported;
  int searches = 0;

  NativeVoiceAPI::Credentials credentials = [](const std::string&) -> std::optional<std::string> { return "k"; };
  test::ChapterLibrary library;
  test::ProviderServer eleven;
  test::ProviderServer ollama;
  test::LoopbackHttp http;
};

// Follows one casting from start to end, with Ben beside Anna as a character whose voice is kept
// when overwriting is off.
TEST(NativeVoiceSelection, CastsWithLooseningSearchesAndTheModelsChoiceAndLeavesVoicedCharactersAlone) {
  CastingChapter cast;
  const std::vector<NativeVoiceSelection> results = cast.run({"Anna", "Ben"}, false);

  EXPECT_EQ(results, (std::vector<NativeVoiceSelection>{{"Anna", "Voice v2", "Warm Irish tone.", std::nullopt},
                                                         {"Ben", "kept Bertie", std::nullopt, std::nullopt}}));
  // Accent goes first, then age. For Anna the fourth search has the same path as the third and is
  // still sent. Ben is kept without any search.
  EXPECT_EQ(cast.searchPaths(), (Ids{searchPath + "&gender=female&age=young&accent=irish",
                                     searchPath + "&gender=female&age=young", searchPath + "&gender=female",
                                     searchPath + "&gender=female"}));
  EXPECT_EQ(cast.addPaths(), Ids{"/v1/voices/add/owner-v2/v2"});

  const std::vector<Json> choices = cast.choices();
  ASSERT_EQ(choices.size(), 1u);
  const Json& schema = choices[0]["schema"];
  // lib-b came back from each search but belongs to Ben, so it is not on offer.
  EXPECT_EQ(schema["properties"]["voiceId"], Json({{"type", "string"}, {"enum", {"v2", "v3"}}}));
  EXPECT_EQ(schema["properties"]["reason"], Json({{"type", "string"}}));
  EXPECT_EQ(schema["required"], Json({"reason", "voiceId"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(choices[0]["limit"], 2000);
  const Json& context = choices[0]["context"];
  EXPECT_EQ(context["character"]["name"], "Anna");
  // The traits go out without the date they carry in the chapter.
  EXPECT_EQ(context["traits"], Json({{"gender", "female"}, {"age", "young"}, {"accent", "irish"}, {"language", ""},
                                     {"notes", "warm"}}));
  // Both of Ben's ids are listed, because a search result could carry either.
  EXPECT_EQ(context["alreadyUsed"], Json({"acc-b", "lib-b"}));
  ASSERT_EQ(context["candidates"].size(), 2u);
  // Candidates use the chapter's own key style, as in voiceId and useCase, and the owner's id is
  // left out.
  EXPECT_EQ(context["candidates"][0], Json({{"voiceId", "v2"}, {"name", "Voice v2"}, {"gender", "female"},
                                            {"age", "young"}, {"accent", "irish"}, {"language", "en"},
                                            {"description", "Bright and clear"}, {"useCase", "narrative_story"}}));

  const Json anna = cast.character("Anna");
  // The id saved for speaking is the one the account returned, while the library id stays in the
  // details below. Keeping both is what lets later searches recognise the voice.
  EXPECT_EQ(anna["elevenLabsVoiceId"], "acc-v2");
  EXPECT_EQ(anna["elevenLabsVoice"]["auto"], true);
  EXPECT_EQ(anna["elevenLabsVoice"]["reason"], "Warm Irish tone.");
  EXPECT_EQ(anna["elevenLabsVoice"]["libraryVoiceId"], "v2");
  EXPECT_EQ(anna["elevenLabsVoice"]["name"], "Voice v2");
  EXPECT_EQ(cast.character("Ben")["elevenLabsVoiceId"], "acc-b");

  // Ben, who is kept, causes no report but still counts in the total, so the last one reads 1 of
  // 2. It has no focus because it belongs to no single character.
  EXPECT_EQ(cast.reported,
            (std::vector<NativeScriptProgress>{
                {"voices", "Reading Anna's description\u2026", "Anna", 0, 2},
                {"voices", "Searching the ElevenLabs library for female, irish\u2026", "Anna", 0, 2},
                {"voices", "Choosing Anna's voice from 2 candidates\u2026", "Anna", 0, 2},
                {"voices", "Chose 1 of 2 voices\u2026", std::nullopt, 1, 2},
            }));
}

// A table of outcomes. An error for one character is returned in its result and does not end the
// run for the others.
TEST(NativeVoiceSelection, EachCharacterEndsWithItsOwnOutcome) {
  // Numbers below ten get a leading zero, so three voices are v01, v02 and v03.
  auto many = [](int count, const std::string& prefix) {
    Ids ids;
    for (int i = 1; i <= count; ++i) ids.push_back(prefix + (i < 10 ? "0" : "") + std::to_string(i));
    return ids;
  };
  // An empty found keeps the default search results. Searches and added voices are totals for the
  // whole run, over all the names in the case.
  struct Case {
    const char* name;
    Ids names;
    bool overwrite;
    std::function<Ids(int)> found;
    std::function<Json(const Json&)> answer;
    std::vector<NativeVoiceSelection> expected;
    std::size_t searches;
    std::optional<Json> offered;  // the ids of the first choice request, if any
    std::size_t added;
  };
  const auto notOffered = [](const Json&) { return Json{{"voiceId", "v9"}, {"reason", "Best."}}; };
  // Gives no reason, which must come back as empty text and not as an absent value.
  const auto first = [](const Json& offered) { return Json{{"voiceId", offered[0]}}; };
  // Picks the end of the list, so the chosen voice shows where the offer was cut off.
  const auto last = [](const Json& offered) { return Json{{"voiceId", offered.back()}, {"reason", "Fits."}}; };
  // The limits show in the numbers: eight new voices end the search after one request, seven go on
  // through all four, and of twenty-five the first sixteen are offered, so the last pick is v16.
  // With overwriting, Ben's own lib-b is a candidate again.
  const std::vector<Case> cases = {
      {"a voice that was not offered",
       {"Anna", "Ben"},
       false,
       nullptr,
       notOffered,
       {{"Anna", std::nullopt, std::nullopt, "ollama chose a voice that was not offered."},
        {"Ben", "kept Bertie", std::nullopt, std::nullopt}},
       4,
       Json({"v2", "v3"}),
       0},
      {"no candidates",
       {"Anna"},
       false,
       [](int) { return Ids{}; },
       first,
       {{"Anna", std::nullopt, std::nullopt, "No library voices matched. Browse voices to choose one yourself."}},
       4,
       std::nullopt,
       0},
      {"only voices other characters use",
       {"Anna"},
       false,
       [](int) { return Ids{"lib-b", "acc-b"}; },
       first,
       {{"Anna", std::nullopt, std::nullopt, "No library voices matched. Browse voices to choose one yourself."}},
       4,
       std::nullopt,
       0},
      {"eight new voices end the search", {"Anna"}, false, [&](int) { return many(8, "v"); }, last,
       {{"Anna", "Voice v08", "Fits.", std::nullopt}}, 1, Json(many(8, "v")), 1},
      {"seven new voices search again", {"Anna"}, false, [&](int) { return many(7, "v"); }, last,
       {{"Anna", "Voice v07", "Fits.", std::nullopt}}, 4, Json(many(7, "v")), 1},
      {"voices gathered over searches, each offered once", {"Anna"}, false,
       [](int search) {
         // Each search brings two new ids and repeats v1 and v2. The total is 4, then 6, then 8,
         // so the third search is the last and w2b ends the list.
         const std::string n = std::to_string(search);
         return Ids{"w" + n + "a", "w" + n + "b", "v1", "v2"};
       },
       last, {{"Anna", "Voice w2b", "Fits.", std::nullopt}}, 3,
       Json({"w0a", "w0b", "v1", "v2", "w1a", "w1b", "w2a", "w2b"}), 1},
      {"twenty-five voices offer the first sixteen", {"Anna"}, false, [&](int) { return many(25, "v"); }, last,
       {{"Anna", "Voice v16", "Fits.", std::nullopt}}, 1, Json(many(16, "v")), 1},
      {"an answer without a reason", {"Anna"}, false, nullptr, first, {{"Anna", "Voice v2", "", std::nullopt}}, 4,
       Json({"v2", "v3"}), 1},
      {"with overwrite the character's own voice stays a candidate", {"Ben"}, true, nullptr, first,
       {{"Ben", "Voice lib-b", "", std::nullopt}}, 4, Json({"lib-b", "v2", "v3"}), 1},
      {"a speaking name without a character", {"Cy", "Ben"}, false, nullptr, first,
       {{"Cy", std::nullopt, std::nullopt, "Character not found."}, {"Ben", "kept Bertie", std::nullopt, std::nullopt}},
       0, std::nullopt, 0},
      {"a voice cast earlier in the run counts as used", {"Anna", "Cara"}, false, nullptr, first,
       {{"Anna", "Voice v2", "", std::nullopt}, {"Cara", "Voice v3", "", std::nullopt}}, 8, Json({"v2", "v3"}), 2},
      {"traits without gender or accent", {"Dot"}, false, [](int) { return Ids{"v2"}; }, first,
       {{"Dot", "Voice v2", "", std::nullopt}}, 4, Json({"v2"}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chapter and new servers for each case, so the counts start from zero and no voice cast
    // earlier is in use.
    CastingChapter cast;
    if (c.found) cast.found = c.found;
    cast.answer = c.answer;
    EXPECT_EQ(cast.run(c.names, c.overwrite), c.expected);
    EXPECT_EQ(cast.searchPaths().size(), c.searches);
    EXPECT_EQ(cast.addPaths().size(), c.added);
    const std::vector<Json> choices = cast.choices();
    // Must hold before the first choice is read below. A case with no candidates never reaches the
    // model.
    ASSERT_EQ(choices.empty(), !c.offered);
    if (c.offered) {
      EXPECT_EQ(choices[0]["schema"]["properties"]["voiceId"]["enum"], *c.offered);
    }
    // Every character that was tried reports once when it is done.
    std::size_t done = 0;
    // This prefix marks the report that closes a character. It comes even if the character ended
    // in an error.
    for (const NativeScriptProgress& progress : cast.reported)
      if (progress.message.rfind("Chose ", 0) == 0) ++done;
    // Characters that were kept are not counted as tried. A result without a voice is a failed
    // attempt and does count.
    std::size_t tried = 0;
    for (const NativeVoiceSelection& entry : c.expected)
      if (!entry.voice || entry.voice->rfind("kept ", 0) != 0) ++tried;
    EXPECT_EQ(done, tried);
  }
}

// Anna is cast first and takes v2, which leaves v3 for Cara.
TEST(NativeVoiceSelection, ALaterCharacterIsNotOfferedTheVoiceCastBeforeIt) {
  CastingChapter cast;
  cast.run({"Anna", "Cara"}, false);
  const std::vector<Json> choices = cast.choices();
  ASSERT_EQ(choices.size(), 2u);
  // The list follows the order of the chapter's characters, so Anna's new ids come before Ben's.
  EXPECT_EQ(choices[1]["context"]["alreadyUsed"], Json({"acc-v2", "v2", "acc-b", "lib-b"}));
  EXPECT_EQ(cast.character("Cara")["elevenLabsVoiceId"], "acc-v3");
  // Anna's four searches take indexes 0 to 3, so this is Cara's first, with her own filters.
  EXPECT_EQ(cast.searchPaths()[4], searchPath + "&gender=female&age=old&accent=scottish");
}

// Blank traits must be left out of the address and not sent as empty filters. The four searches
// are then identical but are still made.
TEST(NativeVoiceSelection, TraitsWithoutGenderOrAccentSearchUnfilteredAndNameTheCharacter) {
  CastingChapter cast;
  cast.run({"Dot"}, false);
  EXPECT_EQ(cast.searchPaths(), Ids(4, searchPath));
  // With neither gender nor accent to describe the search, the message uses the character's name.
  EXPECT_EQ(cast.reported[1].message, "Searching the ElevenLabs library for Dot\u2026");
}

// One name that does not speak refuses the whole run, even beside a valid one. Overwriting is on,
// so Anna would otherwise have been cast.
TEST(NativeVoiceSelection, OnlySpeakingCharactersCanBeCast) {
  for (const Ids& names : {Ids{}, Ids{"Zed"}, Ids{"Anna", "Zed"}}) {
    SCOPED_TRACE(::testing::PrintToString(names));
    CastingChapter cast;
    const auto before = cast.library.collections();
    EXPECT_EQ(test::failureMessage([&] { cast.run(names, true); }),
              "Choose characters who speak or narrate in this chapter.");
    // The names are checked before any request, progress report or write.
    EXPECT_TRUE(cast.eleven.received().empty());
    EXPECT_TRUE(cast.ollama.received().empty());
    EXPECT_TRUE(cast.reported.empty());
    EXPECT_EQ(cast.library.collections(), before);
  }
}

// A stop is passed on as an exception and not returned as a result for the character, so the
// caller gets no list at all.
TEST(NativeVoiceSelection, ACancelledRunFailsAndKeepsTheVoicesAlreadyCast) {
  CastingChapter cast;
  std::stop_source stop;
  cast.during = [&](const NativeScriptProgress& progress) {
    // Requested when Anna is finished, before Cara's turn begins.
    if (progress.message.rfind("Chose ", 0) == 0) stop.request_stop();
  };
  EXPECT_THROW(cast.run({"Anna", "Cara"}, false, stop.get_token()), platform::TaskCancelled);
  // Voices are saved one character at a time, so Anna's stays although the run as a whole failed.
  EXPECT_EQ(cast.character("Anna")["elevenLabsVoiceId"], "acc-v2");
  EXPECT_FALSE(cast.character("Cara").contains("elevenLabsVoiceId"));
  // The single request is Anna's; Cara never got as far as the model.
  EXPECT_EQ(cast.ollama.received().size(), 1u);
}

}  // namespace
}  // namespace vb
