/*
 * Exercises how a request is cut down to a local Ollama model's context, posted to the chat
 * endpoint and read back. The context size and the take count give an output budget and a
 * character budget; localContext trims the input to what the focus needs, and ollama() shortens it
 * further until it fits or refuses it without sending. Tests on the fixture talk to a loopback
 * server that records what arrives, so a reply has to be queued before the call that consumes it.
 * The budget, trimming and stored-address tests call their functions directly.
 */
#include "VellumbrightCore/Services/NativeOllama.hpp"

#include <clocale>

#include <gtest/gtest.h>

#include "Platform/UserDefaults.hpp"
#include "ProviderServer.hpp"
#include "ScriptedSend.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb {
namespace {

using namespace NativeScriptModels;

// The whole text is compared, so a change to the wording in the implementation has to be repeated
// here.
const char* const budgetMessage =
    "This local request exceeds the conservative Ollama context budget. Increase the context setting or shorten take "
    "directions/hints. No request was sent.";

// The expected characters equal twice what remains after the output and 1000 more are taken from
// the context: (16384 - 2000 - 1000) * 2 = 26768. The output is 2000 for one take and 6000 for
// four, but small contexts hold it to 40 percent, rounded down: 2048 gives 819. At 1666 nothing is
// left for input, and below that the result goes negative instead of stopping at zero, so callers
// have to treat zero and less as no room.
TEST(NativeOllama, BudgetFollowsContextAndTakes) {
  struct Case {
    long long context, takes, output, characters;
  };
  std::vector<Case> cases = {
      {16384, 1, 2000, 26768}, {16384, 4, 6000, 18768}, {2048, 1, 819, 458}, {1666, 1, 666, 0}, {1000, 1, 400, -800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.context) + "/" + std::to_string(c.takes));
    EXPECT_EQ(NativeOllama::outputBudget(c.context, c.takes), c.output);
    EXPECT_EQ(NativeOllama::characterBudget(c.context, c.takes), c.characters);
  }
}

// A stored key starting with "native." marks an earlier user, who gets the older address written
// out so that the newer default does not replace it. An address already chosen is kept, and
// unrelated keys such as "studio.window" do not count. The preserved flag ends up set in every
// case, including those where no address is written.
TEST(NativeOllama, EarlierDefaultIsPreservedOnlyForEarlierUsers) {
  struct Case {
    std::string name;
    Document before;
    std::optional<std::string> address;
  };
  std::vector<Case> cases = {
      {"fresh installation", Document::object(), std::nullopt},
      {"earlier user", {{"native.chapter.lastBook", "b1"}}, NativeOllama::olderDefaultURL},
      {"already chosen", {{"native.chapter.ollamaURL", "http://mine:11434"}}, "http://mine:11434"},
      {"already migrated", {{"native.chapter.ollamaDefaultPreserved", true}, {"native.x", 1}}, std::nullopt},
      {"only other settings", {{"studio.window", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the flag written by one case from suppressing the migration
    // in the next.
    test::TempDir folder;
    platform::UserDefaults defaults("studio", folder.path());
    for (const auto& [name, value] : c.before.items()) defaults.set(name, value);
    NativeOllama::preserveEarlierDefault(defaults);
    EXPECT_EQ(defaults.string(NativeOllama::preferenceKey), c.address);
    EXPECT_EQ(defaults.boolean(NativeOllama::preservedKey), true);
    EXPECT_EQ(NativeOllama::defaultURL(defaults), c.address.value_or("http://127.0.0.1:11434"));
    // A second launch changes nothing.
    defaults.remove(NativeOllama::preferenceKey);
    NativeOllama::preserveEarlierDefault(defaults);
    EXPECT_FALSE(defaults.string(NativeOllama::preferenceKey));
  }
}

// Puts the anchor at a known offset. The 8000 trailing characters guarantee that a 3000 character
// excerpt never runs out of text, so its length is the same in all cases.
std::string paddedChapter(size_t anchorAt, const std::string& anchor) {
  std::string text(anchorAt, 'x');
  text += anchor;
  text += std::string(8000, 'y');
  return text;
}

// The excerpt starts 1000 characters before the focused text and runs for 3000: an anchor at 5000
// gives 4000 to 6999. Anchors at 700 and 1000 both start at 0, the first because the start cannot
// go below zero.
TEST(NativeOllama, LocalContextCutsTheChapterAroundTheFocus) {
  struct Case {
    size_t anchorAt;
    size_t start;
  };
  for (const auto& c : std::vector<Case>{{5000, 4000}, {700, 0}, {1000, 0}}) {
    SCOPED_TRACE(c.anchorAt);
    // The anchor differs from the focus text in case, double spaces and a tab, so it is found only
    // if both sides are compared without regard to case and with whitespace runs collapsed. The
    // excerpt comes from the collapsed text but keeps its capitals.
    std::string chapter = paddedChapter(c.anchorAt, "The Tower  fell\tat dawn");
    Document input = {{"selectedTakes", {{{"text", "the tower  fell at dawn"}, {"visual", "ruins"}}}}, {"chapterText", chapter}};
    auto context = localContext(input);
    std::string normalized = paddedChapter(c.anchorAt, "The Tower fell at dawn");
    EXPECT_EQ(context["chapterText"], normalized.substr(c.start, 3000));
    EXPECT_EQ(context["contextNote"],
              "Limited-context excerpt. Adapt only the focused transcript/takes, preserve original events, and do not "
              "infer missing chapter facts.");
  }
  // When the focus text does not occur in the chapter, the excerpt falls back to the beginning.
  auto missing = localContext({{"selectedTakes", {{{"text", "nowhere"}}}}, {"chapterText", std::string(5000, 'z')}});
  EXPECT_EQ(missing["chapterText"], std::string(3000, 'z'));
  auto empty = localContext(Document::object());
  EXPECT_EQ(empty["chapterText"], "");
  EXPECT_TRUE(empty.contains("contextNote"));
}

// The transcript words together form the focus. Characters stay if their name occurs in the focus
// or the chapter text, and kept entries are reduced to a few fields with capped lengths. Keys that
// have no trimming rule, such as "other", pass through unchanged.
TEST(NativeOllama, LocalContextKeepsWhatTheFocusMentions) {
  Document input = {
      {"transcriptWords", {{{"word", "Mara"}}, {{"word", "lifts"}}, {{"word", "the"}}, {{"word", "lantern"}}}},
      {"chapterText", "Mara lifts the lantern. Far away, Oskar sleeps."},
      {"knownCharacters",
       {{{"name", "Mara"}, {"description", std::string(700, 'd')}, {"voice", "low"}, {"age", 30}},
        {{"name", "Ara"}, {"description", "inside a longer name"}, {"voice", ""}},
        {{"name", "Oskar"}, {"description", "absent"}},
        {{"name", "Quill"}, {"description", "nowhere"}}}},
      {"references",
       {{{"id", "r1"}, {"kind", "style"}, {"name", "Painterly"}, {"description", "always"}},
        {{"id", "r2"}, {"kind", "character"}, {"name", "Lantern"}, {"description", std::string(400, 'e')}},
        {{"id", "r3"}, {"kind", "character"}, {"name", "Wolf"}}}},
      {"previousScene", {{"role", "NARRATOR"}, {"visual", std::string(800, 'v')}, {"extra", 1}}},
      {"neighboringTakes", {{{"title", "T"}, {"visual", std::string(800, 'n')}, {"camera", "wide"}}}},
      {"other", {{"kept", true}}},
  };
  auto context = localContext(input);
  // Mara is in the transcript, Oskar only in the chapter text, and Ara matches as a substring of
  // "Mara" because names are not compared as whole words. Quill occurs in neither and is dropped.
  ASSERT_EQ(context["knownCharacters"].size(), 3u) << context["knownCharacters"].dump();
  // The description is cut from 700 to 600 characters and "age" is left out. For Ara below, an
  // empty voice is omitted rather than sent as an empty string.
  EXPECT_EQ(context["knownCharacters"][0], (Document{{"name", "Mara"}, {"description", std::string(600, 'd')}, {"voice", "low"}}));
  EXPECT_EQ(context["knownCharacters"][1], (Document{{"name", "Ara"}, {"description", "inside a longer name"}}));
  EXPECT_EQ(context["knownCharacters"][2]["name"], "Oskar");
  // The style reference stays although nothing mentions it. Character references need a mention:
  // "Lantern" matches the transcript's "lantern" regardless of case, while "Wolf" is dropped.
  ASSERT_EQ(context["references"].size(), 2u);
  EXPECT_EQ(context["references"][0]["id"], "r1");
  EXPECT_EQ(context["references"][1]["description"], std::string(300, 'e'));
  // Absent fields are filled in differently: mode and title become null, while continuity becomes
  // an empty string. Neighbouring takes below use empty strings for text and role.
  EXPECT_EQ(context["previousScene"],
            (Document{{"role", "NARRATOR"}, {"mode", nullptr}, {"title", nullptr}, {"visual", std::string(700, 'v')}, {"continuity", ""}}));
  EXPECT_EQ(context["neighboringTakes"][0],
            (Document{{"title", "T"}, {"text", ""}, {"role", ""}, {"visual", std::string(700, 'n')}}));
  EXPECT_EQ(context["other"], (Document{{"kept", true}}));

  // With contextOptions present the mention filter is off, so even Quill survives.
  input["contextOptions"] = {{"all", true}};
  EXPECT_EQ(localContext(input)["knownCharacters"].size(), 4u);
}

// Holds a valid request and a loopback server for the ollama() tests. The request carries an image
// and an output limit of 99999 on purpose, so tests can show that neither reaches the model.
class OllamaTest : public ::testing::Test {
 protected:
  OllamaTest() {
    request.name = "cast_links";
    request.schema = {{"type", "object"}};
    request.instructions = "Link the cast.";
    request.input = {NativeScriptInput::makeImage("image/png", "x"), NativeScriptInput::makeText(R"({"selectedTakes":[]})")};
    request.maxOutputTokens = 99999;
    settings.model = "ollama";
    settings.ollamaURL = server.base();
  }

  // The wait callback returns at once, so a retry inside the default send would not slow the test
  // down.
  std::string call() { return ollama(request, settings, makeDefaultSend(http.send(), [](double) {})); }
  // Turns a NativeFailure into its message so that it can be compared directly. A call that
  // succeeds yields "no failure", which then shows up in the mismatch; other exception types pass
  // through and fail the test.
  std::string failure() {
    try {
      call();
    } catch (const NativeFailure& error) {
      return error.message;
    }
    return "no failure";
  }

  test::ProviderServer server;
  test::LoopbackHttp http;
  NativeScriptRequest request;
  NativeScriptSettings settings;
};

TEST_F(OllamaTest, PostsTheChatRequestOverLoopback) {
  server.reply(200, R"({"done":true,"message":{"role":"assistant","content":"{\"links\":[]}"}})");
  EXPECT_EQ(call(), "{\"links\":[]}");
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/api/chat");
  auto body = Document::parse(received[0].body);
  EXPECT_EQ(body["model"], "qwen3.8:latest");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["think"], false);
  EXPECT_EQ(body["format"], request.schema);
  // The output limit comes from the budget for a 16384 context, not from the 99999 in the request.
  EXPECT_EQ(body["options"], (Document{{"num_ctx", 16384}, {"num_predict", 2000}, {"temperature", 0.2}}));
  EXPECT_EQ(body["messages"][0]["content"],
            "Link the cast.\nReturn only the required JSON. Reference images are not supplied; use the provided "
            "descriptions. Keep descriptions concise enough for this batch.");
  auto user = Document::parse(body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(user["selectedTakes"], Document::array());
  // "eA==" is the base64 form of the fixture's image data "x"; finding it would mean that the
  // image was sent after all.
  EXPECT_EQ(received[0].body.find("eA=="), std::string::npos);
}

// The input must contain text that parses as a JSON object, so an array is refused like prose. A
// context of 1666 leaves a character budget of 0 and 1200 leaves (1200 - 480 - 1000) * 2 = -560,
// so even "{}" is too long.
TEST_F(OllamaTest, RefusesWhatCannotBeSent) {
  struct Case {
    std::string name;
    std::vector<NativeScriptInput> input;
    long long context;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no text", {NativeScriptInput::makeImage("image/png", "x")}, 16384, "Ollama requests need JSON input."},
      {"prose", {NativeScriptInput::makeText("hello")}, 16384, "Ollama requests need JSON input."},
      {"array", {NativeScriptInput::makeText("[1]")}, 16384, "Ollama requests need JSON input."},
      {"tiny context", {NativeScriptInput::makeText("{}")}, 1666, budgetMessage},
      {"small context", {NativeScriptInput::makeText("{}")}, 1200, budgetMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request.input = c.input;
    settings.ollamaContext = c.context;
    EXPECT_EQ(failure(), c.message);
  }
  // The server collects requests across the loop, so this one check shows that none of the cases
  // sent anything.
  EXPECT_TRUE(server.received().empty());
}

// All replies have HTTP status 200, so problems must be found in the body. An explicit "done":
// false or a "length" reason counts as interrupted even when content is present, but a reply
// without a "done" field is accepted.
TEST_F(OllamaTest, ReadsErrorsAndUnfinishedReplies) {
  const std::string interrupted =
      "Ollama response was interrupted or reached its output limit. Completed batches are saved; retry this batch or "
      "increase context.";
  struct Case {
    std::string reply;
    std::string outcome;
  };
  std::vector<Case> cases = {
      {R"({"error":"model not found"})", "Ollama: model not found"},
      {R"({"done":false,"message":{"content":"{}"}})", interrupted},
      {R"({"done":true,"done_reason":"length","message":{"content":"{}"}})", interrupted},
      {R"({"message":{"content":"{\"a\":1}"}})", "{\"a\":1}"},
      {R"({"done":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server.reply(200, c.reply);
    try {
      EXPECT_EQ(call(), c.outcome);
    } catch (const NativeFailure& error) {
      EXPECT_EQ(error.message, c.outcome);
    }
  }
}

// For a chapter script the schema itself is narrowed to the batch. Two takes per call cap the
// shots at 2 and raise the output to 4000, and three transcript words limit word indexes to 0
// through 2. The input lists no references, so referenceIds may hold none.
TEST_F(OllamaTest, ChapterScriptIsTightenedToOneBatch) {
  request.name = "chapter_script";
  request.schema = Document::parse(R"({"type":"object","properties":{"shots":{"type":"array","items":{"properties":{
      "referenceIds":{"type":"array"},"firstWord":{"type":"integer"}}}}}})");
  request.input = {NativeScriptInput::makeText(R"({"transcriptWords":[{"word":"a"},{"word":"b"},{"word":"c"}]})")};
  settings.ollamaTakesPerCall = 2;
  server.reply(200, R"({"message":{"content":"{}"}})");
  call();
  auto body = Document::parse(server.received().at(0).body);
  const auto& shots = body["format"]["properties"]["shots"];
  EXPECT_EQ(shots["minItems"], 1);
  EXPECT_EQ(shots["maxItems"], 2);
  EXPECT_EQ(shots["items"]["properties"]["referenceIds"]["maxItems"], 0);
  EXPECT_EQ(shots["items"]["properties"]["firstWord"], (Document{{"type", "integer"}, {"minimum", 0}, {"maximum", 2}}));
  // The schema above does not declare lastWord, yet the bounds are added, which is why no "type"
  // appears here.
  EXPECT_EQ(shots["items"]["properties"]["lastWord"], (Document{{"minimum", 0}, {"maximum", 2}}));
  EXPECT_EQ(body["options"]["num_predict"], 4000);
  auto user = Document::parse(body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(user["wordIndexRules"]["lastAllowedWord"], 2);
  EXPECT_EQ(user["wordIndexRules"]["firstWordMustBe"], 0);
  auto system = body["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(system.rfind("Adapt the supplied numbered transcript into at most 2", 0), 0u);
}

// The field lengths already sit at the limits localContext applies, so any cut seen here comes
// from the fitting steps. The character budgets for the four contexts are 10000, 4000, 2800 and
// 1120. The chapter keeps three times the step, 900 for 300 and 300 for 100, and the last step
// also removes the neighbouring takes.
TEST_F(OllamaTest, ShortensStepByStepUntilItFits) {
  Document input = {
      {"chapterText", std::string(3000, 'c')},
      {"contextOptions", true},
      {"knownCharacters", {{{"name", "A"}, {"description", std::string(600, 'd')}}}},
      {"previousScene", {{"role", "R"}, {"visual", std::string(700, 'v')}, {"continuity", std::string(700, 'k')}}},
      {"neighboringTakes", {{{"title", "n"}, {"visual", std::string(700, 'w')}}}},
  };
  request.input = {NativeScriptInput::makeText(input.dump())};
  struct Case {
    long long context;
    size_t chapter;
    bool neighbours;
  };
  // 8000: fits as it is; 5000: after the 300 step; 4000: after the 100 step; 2600: only after the 0 step.
  for (const auto& c : std::vector<Case>{{8000, 3000, true}, {5000, 900, true}, {4000, 300, true}, {2600, 0, false}}) {
    SCOPED_TRACE(c.context);
    settings.ollamaContext = c.context;
    server.reply(200, R"({"message":{"content":"{}"}})");
    call();
    // The server is shared by all cases, so the newest request is the one that belongs to this
    // case.
    auto body = Document::parse(server.received().back().body);
    auto user = Document::parse(body["messages"][1]["content"].get<std::string>());
    EXPECT_EQ(user["chapterText"].get<std::string>().size(), c.chapter);
    EXPECT_EQ(user.contains("neighboringTakes"), c.neighbours);
  }
}

TEST_F(OllamaTest, ATrailingSlashIsDroppedFromTheAddress) {
  test::TempDir folder;
  platform::UserDefaults defaults("studio", folder.path());
  settings = NativeScriptSettings::from({{"scriptModel", "ollama"}, {"ollamaUrl", server.base()}}, std::nullopt, &defaults);
  // The server's base address ends in a slash, and the settings must hold it without one.
  EXPECT_EQ(settings.ollamaURL + "/", server.base());
  server.reply(200, R"({"message":{"content":"{}"}})");
  call();
  EXPECT_EQ(server.received().at(0).path, "/api/chat");
}

}  // namespace
}  // namespace vb

namespace vb {
namespace {

// German formatting writes a decimal comma, so a locale-dependent conversion would turn 0.2 into
// 0,2 and produce invalid JSON.
TEST(NativeOllamaLocale, NumbersInTheRequestIgnoreTheUserLocale) {
  // Copied into a string because the buffer returned by setlocale may be overwritten by the next
  // call.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  test::ScriptedSend table;
  table.reply(std::string(R"({"message":{"content":"{}"}})"));
  NativeScriptRequest request;
  request.input = {NativeScriptInput::makeText(R"({"chapterText":"Ein Kapitel."})")};
  NativeScriptSettings settings;
  settings.model = "ollama";
  settings.ollamaURL = "http://127.0.0.1:9";
  settings.ollamaContext = 12345;
  NativeScriptModels::ollama(request, settings, table.send());
  // Restored before the assertions, since a failing ASSERT returns early and would leave the
  // German locale active for later tests.
  std::setlocale(LC_ALL, previous.c_str());
  ASSERT_EQ(table.sent.size(), 1u);
  EXPECT_NE(table.sent[0].body.find(R"("options":{"num_ctx":12345,"num_predict":2000,"temperature":0.2})"), std::string::npos)
      << table.sent[0].body;
}

}  // namespace
}  // namespace vb
