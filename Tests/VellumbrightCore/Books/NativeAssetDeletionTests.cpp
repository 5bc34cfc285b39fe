/*
 * Checks the deletion of a character or object from a chapter: the plan shown beforehand, the
 * removal from each list of the chapter document, and the rewrite of affected prompts by a model.
 * The AssetRemoval tests call NativeAssetDeletion on values in memory. The AssetDeletion tests
 * store a chapter, let a loopback server play the model service, and then compare the summary
 * text, the stored chapter, the requests and the progress reports. Requests run in parallel, so
 * what the server and the callbacks record is guarded by mutexes. A deletion is saved as a whole
 * or not at all.
 */
#include "VellumbrightCore/Books/NativeAssetDeletion.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

using nlohmann::json;

// A paragraph that a rewrite has to carry over; RewriteChecks and UnsafeRewritesKeepTheirWording
// both test a rewrite that loses it.
const std::string silentParagraph = "SILENT PICTURE RENDER. Do not attach narration audio to the video generator.";

// Takes are two seconds long and follow each other without a gap: take 3 runs from 4 to 6. They
// start out reviewed, so a test can see which ones a deletion sends back for review. Fields in
// extra win over the defaults.
json take(int number, const json& extra = json::object()) {
  const std::string n = std::to_string(number);
  json made = {{"id", "take-" + n},
               {"number", number},
               {"title", "Take " + n},
               {"role", "Narrator"},
               {"mode", "VOICE_OVER"},
               {"start", (number - 1) * 2.0},
               {"end", (number - 1) * 2.0 + 2.0},
               {"text", "Line " + n + " of the chapter."},
               {"visual", "A pier at dusk."},
               {"style", "Muted"},
               {"voiceDirection", "Calm"},
               {"continuity", "Same coat."},
               {"reviewed", true}};
  made.update(extra);
  return made;
}

// Twelve narrated takes; Ben's sheet is bound to takes 2 and 5, and Anna Lee speaks in 3 and 7.
json chapter() {
  json shots = json::array();
  for (int number = 1; number <= 12; ++number) shots.push_back(take(number));
  // Indexes are one below the take number, so this is take 2. The braces make a list of one id,
  // not a plain string.
  shots[1]["referenceIds"] = {"ref-ben"};
  shots[4]["referenceIds"] = {"ref-ben"};
  shots[2]["role"] = "Anna Lee";
  shots[6]["role"] = "Anna Lee";
  // No characterLinkModel is set here, so a plan made from this document shows the default model.
  // The queue holds both takes bound to Ben and one that is not, take 3, which has to survive his
  // deletion.
  return {{"_id", test::chapterA},
          {"title", "Dune"},
          {"chapter", "Chapter 1"},
          {"duration", 100.0},
          {"characters",
           {{{"name", "Narrator"}, {"description", "The voice."}},
            {{"name", "Anna Lee"}, {"description", "Tall."}},
            {{"name", "Ben"}, {"description", "Short."}}}},
          {"objects", {{{"name", "Lantern"}, {"description", "Brass."}}}},
          {"references",
           {{{"id", "ref-ben"}, {"kind", "character"}, {"name", "Ben"}, {"file", "character-ben.png"}, {"description", "Short."}},
            {{"id", "ref-lantern"}, {"kind", "object"}, {"name", "Lantern"}, {"file", "object-lantern.png"}}}},
          {"generatedSheets", {{{"id", "sheet-ben"}, {"name", "Ben"}}, {{"id", "sheet-anna"}, {"name", "Anna Lee"}}}},
          {"queue", {{{"shotId", "take-2"}}, {{"shotId", "take-3"}}, {{"shotId", "take-5"}}}},
          {"shots", shots}};
}

// Finds a take by its number rather than its place in the list. Without a match it returns a null
// value, on which a later field check fails.
json takeNumbered(const json& document, int number) {
  for (const json& shot : document["shots"])
    if (shot["number"] == number) return shot;
  return json();
}

// A model server over loopback that plays Gemini or Ollama: it reads the takes each request
// carries and answers with rows made by `rows` (by default each take unchanged).
class ModelServer {
 public:
  ModelServer() {
    // An OpenAI background job is answered "queued" first and finished when it is looked up.
    server.server().Get("/v1/responses/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard hold(mutex);
      const json done = {{"id", request.matches[1].str()},
                         {"status", "completed"},
                         {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", jobs.at(request.matches[1].str())}}}}}}}};
      response.set_content(done.dump(), "application/json");
    });
    // One handler serves the three services and tells them apart by the request body: "messages"
    // means Ollama, "input" means OpenAI, and anything else is read as Gemini.
    server.server().Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      const json body = json::parse(request.body);
      const bool ollama = body.contains("messages");
      const bool openAI = body.contains("input");
      // The takes travel as JSON text inside a text field of the request, so they need a second
      // parse.
      const json payload = json::parse(ollama   ? body["messages"][1]["content"].get<std::string>()
                                       : openAI ? body["input"][0]["content"][0]["text"].get<std::string>()
                                                : body["contents"][0]["parts"][0]["text"].get<std::string>());
      {
        // The mutex is taken in short scopes and released in between, because hold locks it itself
        // and then waits for other requests, which need it to get in.
        std::lock_guard hold(mutex);
        payloads.push_back(payload);
      }
      hold(payload);
      // Runs without the mutex and before the answer is made, so a test can change the chapter
      // while the operation is still waiting for its reply.
      if (before) before(payload);
      std::string content;
      {
        std::lock_guard hold(mutex);
        // The answer function is called with the mutex held, so it must not call received or
        // latch, which would lock it again.
        content = answer ? answer(payload) : json{{"takes", echo(payload)}}.dump();
      }
      {
        std::lock_guard hold(mutex);
        // Counted out before the reply goes back. Otherwise the client could start its next
        // request on receiving the reply while this one still counted, and most could read six
        // with only five in flight.
        --inside;
      }
      if (openAI) {
        std::lock_guard hold(mutex);
        // Ids run resp_1, resp_2 and so on. The finished text is stored under the id until the
        // lookup handler above fetches it.
        const std::string id = "resp_" + std::to_string(jobs.size() + 1);
        jobs[id] = content;
        response.set_content(json{{"id", id}, {"status", "queued"}}.dump(), "application/json");
        return;
      }
      const json reply =
          ollama ? json{{"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}}
                 : json{{"candidates", {{{"content", {{"parts", {{{"text", content}}}}}}, {"finishReason", "STOP"}}}},
                        {"usageMetadata", {{"promptTokenCount", 10}, {"candidatesTokenCount", 10}}}};
      response.set_content(reply.dump(), "application/json");
    });
    // Started last, when both handlers are in place.
    server.start();
  }

  // Returns each take with its wording untouched, in the row format that the rewrite expects.
  // Tests that need a faulty reply start from these rows and spoil one thing.
  static json echo(const json& payload) {
    json rows = json::array();
    for (const json& shot : payload["takes"])
      rows.push_back({{"shotId", shot["shotId"]},
                      {"visual", shot["visual"]},
                      {"continuity", shot["continuity"]},
                      {"videoPrompt", shot["videoPrompt"]},
                      {"reason", "Nothing to change."}});
    return rows;
  }

  // With a latch of `expected` requests, each request waits until as many requests as may run
  // at once (five, or the ones still to come) are waiting, so the operation gets through only
  // by keeping five in flight.
  void latch(int expected) {
    std::lock_guard hold(mutex);
    latched = expected;
  }

  // Returns a copy, so the caller can go through it without the mutex. The order is that of
  // arrival, which varies between runs when requests are parallel.
  std::vector<json> received() {
    std::lock_guard hold(mutex);
    return payloads;
  }

  // Replaces the echoed reply when set. The text is passed on as it is, so it may be empty or not
  // JSON.
  std::function<std::string(const json& payload)> answer;
  std::function<void(const json& payload)> before;
  test::LoopbackHttpServer server;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> payloads;
  std::map<std::string, std::string> jobs;  // OpenAI response id -> its reply text
  // The number of requests expected in total; 0 leaves the latch off.
  int latched = 0;
  // Requests held in the present group.
  int waiting = 0;
  // Requests let through in earlier groups, which tells how many are still to come.
  int passed = 0;
  // Goes up by one with each group let through, so a waiting request can tell that its group has
  // been released.
  int generation = 0;
  // Requests being handled now; most keeps the highest value this has reached.
  int inside = 0;
  int most = 0;
  // Set when a group never filled up, which means that the operation sent too few requests at
  // once.
  bool latchTimedOut = false;

 private:
  // Counts the request in and, with a latch set, holds it until its group is full. With 11
  // expected, the first five open at min(5, 11) = 5, the next five at min(5, 6) = 5, and the last
  // one passes alone at min(5, 1) = 1.
  void hold(const json&) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++inside);
    if (latched == 0) return;
    ++waiting;
    changed.notify_all();
    // Remembered because the first request to wake resets waiting to 0; the others would then fail
    // the count and go on waiting if they did not also look at the generation.
    const int mine = generation;
    const auto open = [&] { return generation != mine || waiting >= std::min(5, latched - passed); };
    // Only an operation that never runs five at once waits this out.
    if (!changed.wait_for(lock, std::chrono::seconds(10), open)) latchTimedOut = true;
    // True just for the first request of a group to get here. It closes the group for the rest, so
    // the group is added to passed once. After a timeout it likewise frees those still held.
    if (generation == mine) {
      passed += waiting;
      waiting = 0;
      ++generation;
      changed.notify_all();
    }
  }
};

// Holds a chapter library and a model server, and runs deletions with callbacks that record what
// was sent and reported. Service addresses are set outside the fixture object, so they are cleared
// after each test.
class AssetDeletion : public ::testing::Test {
 protected:
  void TearDown() override {
    NativeServiceAddresses::set(NativeService::gemini, std::nullopt);
    NativeServiceAddresses::set(NativeService::openAI, std::nullopt);
  }

  NativeEngine& engine() { return *library.engine; }

  void store(const json& document) { save(engine(), document, 0); }
  LoadedChapter stored() { return load(engine(), test::chapterA); }

  // Calls deleteAsset on the fixture's chapter and returns its summary. The callbacks leave a
  // record in sent and reports.
  std::string remove(const std::string& kind, const std::string& name, bool rewrite) {
    return deleteAsset(engine(), test::chapterA, kind, name, rewrite, credentials, send,
                       [this](const NativeScriptProgress& report) {
                         std::lock_guard hold(progressMutex);
                         reports.push_back(report);
                       });
  }

  std::string failure(const std::string& kind, const std::string& name, bool rewrite) {
    return test::failureMessage([&] { remove(kind, name, rewrite); });
  }

  // Ben silent in the first `count` takes, the rewrite done by `model`.
  json benInTakes(int count, const std::string& model) {
    json document = chapter();
    for (int i = 0; i < count; ++i) document["shots"][i]["silentCharacters"] = {"Ben"};
    document["characterLinkModel"] = model;
    document["ollamaUrl"] = models.server.base();
    return document;
  }

  test::ChapterLibrary library;
  ModelServer models;
  int sent = 0;
  // Gives the same key for whatever is asked, so no test depends on stored credentials.
  NativeScriptModels::Credentials credentials = [](const std::string&) -> std::optional<std::string> { return "key"; };
  // Sends a real request to the loopback server. Several may be under way at once, hence the mutex
  // around the counter. Each is counted before it goes out, so sent == 0 proves that none was
  // tried, not merely that none succeeded.
  NativeScriptModels::Send send = [this](const platform::HttpRequest& request) {
    {
      std::lock_guard hold(progressMutex);
      ++sent;
    }
    const platform::HttpResponse reply = platform::Http::send(request);
    // A status outside 200 to 299 becomes a NativeFailure, the kind of error the deletion reports.
    if (reply.status < 200 || reply.status > 299) throw NativeFailure("status " + std::to_string(reply.status));
    return reply.body;
  };
  std::mutex progressMutex;
  std::vector<NativeScriptProgress> reports;
};

}  // namespace

TEST_F(AssetDeletion, PlanFindsTheAssetByItsNameKey) {
  // The chapter does not exist either, so this message shows that the kind is checked first and
  // that "Character" with a capital is not accepted.
  EXPECT_EQ(test::failureMessage([&] { assetDeletionPlan(engine(), "no-such-chapter", "Character", "Anna Lee"); }),
            "Choose a character or object.");
  store(chapter());
  // Asset names match regardless of case, letter width and the number of spaces. Book titles are
  // stricter, as two inner spaces make another title.
  for (const std::string asked : {"  anna  LEE ", "\uFF21\uFF4E\uFF4E\uFF41 \uFF2C\uFF45\uFF45"}) {
    SCOPED_TRACE(asked);
    const NativeAssetDeletionPlan plan = assetDeletionPlan(engine(), test::chapterA, "character", asked);
    // The plan repeats the name as asked, without tidying it.
    EXPECT_EQ(plan.name, asked);
    EXPECT_EQ(plan.kind, "character");
    // Speaking and being linked are separate: Anna Lee speaks in two takes, which blocks her
    // deletion, yet is linked to none.
    EXPECT_EQ(plan.speakingTakes, (std::vector<std::int64_t>{3, 7}));
    EXPECT_TRUE(plan.blocked());
    EXPECT_EQ(plan.linkedTakes, std::vector<std::int64_t>{});
    EXPECT_EQ(plan.images, 1);  // the generated sheet
    EXPECT_EQ(plan.model, "gpt-6-luna");
  }
  // A name is looked up among assets of its own kind, so a character's name does not find an
  // object, nor the other way round below.
  EXPECT_EQ(test::failureMessage([&] { assetDeletionPlan(engine(), test::chapterA, "object", "Anna Lee"); }),
            "Object not found.");
  EXPECT_EQ(test::failureMessage([&] { assetDeletionPlan(engine(), test::chapterA, "character", "Lantern"); }),
            "Character not found.");

  const NativeAssetDeletionPlan ben = assetDeletionPlan(engine(), test::chapterA, "character", "Ben");
  EXPECT_FALSE(ben.blocked());
  // These come from the reference id on the takes; Ben speaks nowhere, so the plan is not blocked.
  EXPECT_EQ(ben.linkedTakes, (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(ben.images, 2);  // the reference and the sheet
  // Still the revision of the first save: planning reads the chapter and writes nothing.
  EXPECT_EQ(stored().revision, 1);
}

TEST(AssetRemoval, TakesTheAssetOutOfEveryList) {
  struct Case {
    std::string label;
    json document;
    std::string kind;
    std::string name;
    json expected;
    // Ids of the takes that lost a link, which is what remove returns.
    std::set<std::string> changed;
  };
  // Lists for references, generatedSheets, shots and queue are added empty where the document
  // lacks them, and so is referenceIds on each take, which alone does not count as a change.
  // Generated sheets go with a character, not with an object of the same name. In the fourth case
  // the changed take has no id and is returned as an empty one; that must not sweep away queue
  // entries whose shotId is absent or empty. Values of an unexpected type, such as the number 7
  // among the takes, stay where they are.
  const std::vector<Case> cases = {
      {"both spellings go, an object of the name stays",
       {{"characters", {{{"name", "Anna"}}, {{"name", " anna "}}, {{"name", "Ben"}}}}, {"objects", {{{"name", "Anna"}}}}},
       "character",
       "Anna",
       {{"characters", {{{"name", "Ben"}}}},
        {"objects", {{{"name", "Anna"}}}},
        {"references", json::array()},
        {"generatedSheets", json::array()},
        {"shots", json::array()},
        {"queue", json::array()}},
       {}},
      {"an object image named like the character stays, and its takes do not count",
       {{"characters", {{{"name", "Anna"}}}},
        {"references",
         {{{"id", "o1"}, {"kind", "object"}, {"name", "Anna"}}, {{"id", "c1"}, {"kind", "character"}, {"name", "ANNA"}}}},
        {"shots", {{{"id", "t1"}, {"referenceIds", {"o1"}}}, {{"id", "t2"}, {"referenceIds", {"x", "c1", "o1"}}}}}},
       "character",
       "Anna",
       {{"characters", json::array()},
        {"references", {{{"id", "o1"}, {"kind", "object"}, {"name", "Anna"}}}},
        {"generatedSheets", json::array()},
        {"shots", {{{"id", "t1"}, {"referenceIds", {"o1"}}}, {{"id", "t2"}, {"referenceIds", {"x", "o1"}}}}},
        {"queue", json::array()}},
       {"t2"}},
      {"a take gains empty bindings but no name list; the speaker alone is no link",
       {{"characters", {{{"name", "Anna"}}}},
        {"shots",
         {{{"id", "t1"}, {"role", "Anna"}},
          {{"id", "t2"}, {"silentCharacters", {"Ben", "anna"}}, {"objectNames", {"Anna"}}}}},
        {"queue", {{{"shotId", "t1"}}, {{"shotId", "t2"}}}}},
       "character",
       "Anna",
       {{"characters", json::array()},
        {"references", json::array()},
        {"generatedSheets", json::array()},
        {"shots",
         {{{"id", "t1"}, {"role", "Anna"}, {"referenceIds", json::array()}},
          {{"id", "t2"}, {"silentCharacters", {"Ben"}}, {"objectNames", {"Anna"}}, {"referenceIds", json::array()}}}},
        {"queue", {{{"shotId", "t1"}}}}},
       {"t2"}},
      {"a take without an id leaves queue entries without a take in place",
       {{"objects", {{{"name", "Anna"}}}},
        {"generatedSheets", {{{"name", "Anna"}}}},
        {"shots", {{{"objectNames", {"Anna"}}}, {{"id", "t2"}, {"objectNames", {"Lamp"}}}}},
        {"queue", {{{"note", "loose"}}, {{"shotId", ""}}, {{"shotId", "t2"}}}}},
       "object",
       "Anna",
       {{"objects", json::array()},
        {"references", json::array()},
        {"generatedSheets", {{{"name", "Anna"}}}},
        {"shots",
         {{{"objectNames", json::array()}, {"referenceIds", json::array()}},
          {{"id", "t2"}, {"objectNames", {"Lamp"}}, {"referenceIds", json::array()}}}},
        {"queue", {{{"note", "loose"}}, {{"shotId", ""}}, {{"shotId", "t2"}}}}},
       {""}},
      {"stray values in the lists are kept, not the whole list lost",
       {{"characters", {"Anna", {{"name", "Anna"}}}},
        {"shots", {7, {{"id", "t1"}, {"silentCharacters", {1, "Anna"}}}}},
        {"queue", {"loose", {{"shotId", "t1"}}}}},
       "character",
       "Anna",
       {{"characters", {"Anna"}},
        {"references", json::array()},
        {"generatedSheets", json::array()},
        {"shots", {7, {{"id", "t1"}, {"silentCharacters", {1}}, {"referenceIds", json::array()}}}},
        {"queue", {"loose"}}},
       {"t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // remove edits the document in place, so it works on a copy of the case.
    json document = c.document;
    EXPECT_EQ(NativeAssetDeletion::remove(document, c.kind, c.name), c.changed);
    EXPECT_EQ(document, c.expected);
  }
}

TEST(AssetRemoval, WholeWordMentions) {
  struct Case {
    std::string text;
    std::string name;
    bool mentioned;
  };
  // Names are matched as literal text, whatever signs they contain. Read as a pattern, "a+b" would
  // match "aab" and "Dr. Reed" would match "drx reed". "(x" would not even be valid, and "\E"
  // could end a quoted stretch. "Annabel" fails because the name has to end at a word boundary.
  // The last case matches full-width letters against a plain lower-case name.
  const std::vector<Case> cases = {
      {"Anna waves", "Anna", true},       {"she waves to anna", "Anna", true},  {"Annabel waves", "Anna", false},
      {"dr. reed nodded", "Dr. Reed", true}, {"drx reed nodded", "Dr. Reed", false},
      {"then a+b left", "a+b", true},    {"then aab left", "a+b", false},      {"then ab left", "a+b", false},
      {"(x marks", "(x", true},          {"x marks", "(x", false},             {"says x\\E here", "x\\E", true},
      {"says x here", "x\\E", false},    {"says xE here", "x\\E", false},
      {"\uFF21\uFF4E\uFF4E\uFF41  waves", "anna", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.name);
    EXPECT_EQ(NativeAssetDeletion::mentions(c.text, c.name), c.mentioned);
  }
}

TEST(AssetRemoval, RewriteChecks) {
  // Holds three things a rewrite must keep (the duration, the silent-picture paragraph and the
  // voice line) and a last paragraph it may change.
  const std::string original = "Final edit duration: 2.000000 seconds.\n\n" + silentParagraph +
                               "\nThe entire voice belongs to Narrator.\n\nBen and Anna walk the pier.";
  struct Case {
    std::string rewritten;
    std::optional<std::string> problem;
  };
  // The first rewrite passes although its protected text is run together with single and double
  // spaces, since spacing is evened out before comparing. The third alters the duration from 2 to
  // 3 seconds, which is enough to be refused. The last keeps the protected text but loses Ben.
  const std::vector<Case> cases = {
      {"Final edit duration: 2.000000 seconds. " + silentParagraph + "  The entire voice belongs to Narrator.\n\nBen walks the pier.",
       std::nullopt},
      {"Final edit duration: 2.000000 seconds.\n\nBen and Anna walk the pier.", "it changed the audio or spoken-word instructions"},
      {"Final edit duration: 3.000000 seconds.\n\n" + silentParagraph + "\nThe entire voice belongs to Narrator.\n\nBen walks.",
       "it changed the audio or spoken-word instructions"},
      {"Final edit duration: 2.000000 seconds.\n\n" + silentParagraph + "\nThe entire voice belongs to Narrator.\n\nA pier.",
       "it dropped Ben"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rewritten);
    // The names are those of the assets that remain. Anna is not among them, so she may vanish
    // from the text. Lantern is, but the original does not mention it, so its absence is no loss.
    EXPECT_EQ(NativeAssetDeletion::rewriteProblem(original, c.rewritten, {"Narrator", "Ben", "Lantern"}), c.problem);
  }
  // With no protected paragraph and no mention of Ben in the original, there is nothing to lose
  // and any text passes.
  EXPECT_EQ(NativeAssetDeletion::rewriteProblem("A pier.", "Anything at all.", {"Ben"}), std::nullopt);
  // Paragraphs are split at blank lines and trimmed. "Intro" gives no audio instruction and is
  // left out.
  EXPECT_EQ(NativeAssetDeletion::protectedParagraphs("Intro\n\n  Attach only take-001.wav.\n\nSOUND EFFECTS FOR THIS RENDER: rain"),
            (std::vector<std::string>{"Attach only take-001.wav.", "SOUND EFFECTS FOR THIS RENDER: rain"}));
  // Runs of spaces, tabs and line breaks shrink to one space, and the ends are trimmed.
  EXPECT_EQ(NativeAssetDeletion::normalized("  a \n\t b  "), "a b");
}

// Pins the parts of the request that vary with the asset or that the reply check relies on: the
// kind and name in the instructions, and the fields each row must have.
TEST(AssetRemoval, RequestTexts) {
  const std::string text = NativeAssetDeletion::instructions("object", "Lantern");
  EXPECT_NE(text.find("The object \u201CLantern\u201D has been deleted"), std::string::npos);
  EXPECT_NE(text.find("with a different object, do not invent"), std::string::npos);
  EXPECT_NE(text.find("briefly in reason. HUMAN ANATOMY:"), std::string::npos);
  // The kind is compared exactly, so the capitalised "Object" gets the wording for a character.
  EXPECT_NE(NativeAssetDeletion::instructions("Object", "Ben").find("The character \u201CBen\u201D"), std::string::npos);
  const json schema = NativeAssetDeletion::responseSchema();
  EXPECT_EQ(schema["required"], json({"takes"}));
  // Lists compare in order, so the field names must come out in this alphabetical sequence.
  EXPECT_EQ(schema["properties"]["takes"]["items"]["required"],
            json({"continuity", "reason", "shotId", "videoPrompt", "visual"}));
  EXPECT_EQ(schema["properties"]["takes"]["items"]["additionalProperties"], false);
}

TEST_F(AssetDeletion, SpeakersCannotBeDeleted) {
  json document = chapter();
  document["characters"].push_back({{"name", "Cara"}});
  // Written in lower case to show that the speaker is matched by name key, like the asset itself.
  document["shots"][3]["role"] = "cara";
  store(document);
  // Refused with and without the rewrite option. The two names also cover the plural and the
  // singular of "take".
  EXPECT_EQ(failure("character", "Anna Lee", true),
            "Anna Lee speaks or narrates in 2 takes. Reassign those takes before deleting the character.");
  EXPECT_EQ(failure("character", "Cara", false),
            "Cara speaks or narrates in 1 take. Reassign those takes before deleting the character.");
  EXPECT_EQ(stored().revision, 1);
  // Speakers are checked before a model is asked, so the refusal costs no request.
  EXPECT_EQ(sent, 0);
}

// Without the rewrite, prompts are still rebuilt from the remaining links, but free wording is
// left alone. The summary therefore warns that Ben may still be mentioned, and both takes lose
// their reviewed mark.
TEST_F(AssetDeletion, WithoutRewriteTheLinksGoAndTheTakesAwaitReview) {
  store(chapter());
  const std::string before2 = takeNumbered(stored().project, 2).dump();
  EXPECT_EQ(remove("character", "Ben", false),
            "Deleted the character Ben and its links from 2 takes; 2 prompts updated. Prompt wording was not rewritten, "
            "so it may still mention Ben. Review those takes before rendering.");
  EXPECT_EQ(sent, 0);
  const json after = stored().project;
  for (int number : {2, 5}) {
    SCOPED_TRACE(number);
    const json shot = takeNumbered(after, number);
    EXPECT_EQ(shot["reviewed"], false);
    EXPECT_EQ(shot["referenceIds"], json::array());
    ASSERT_TRUE(shot["videoPrompt"].is_string());
    // The rebuilt prompt must no longer point to the sheet that was deleted with him.
    EXPECT_EQ(shot["videoPrompt"].get<std::string>().find("character-sheet reference for Ben"), std::string::npos);
  }
  // A take without a link keeps its mark and gains no prompt, so the deletion does not rebuild the
  // whole chapter.
  EXPECT_EQ(takeNumbered(after, 1)["reviewed"], true);
  EXPECT_FALSE(takeNumbered(after, 1).contains("videoPrompt"));
  EXPECT_EQ(after["characters"].size(), 2u);
  EXPECT_EQ(after["references"], json({{{"id", "ref-lantern"}, {"kind", "object"}, {"name", "Lantern"}, {"file", "object-lantern.png"}}}));
  EXPECT_EQ(after["generatedSheets"], json({{{"id", "sheet-anna"}, {"name", "Anna Lee"}}}));
  // Queue entries for takes 2 and 5 are dropped because their prompts have changed; take 3 stays
  // queued.
  EXPECT_EQ(after["queue"], json({{{"shotId", "take-3"}}}));
  EXPECT_NE(before2, takeNumbered(after, 2).dump());

  // The rewrite is asked for, but no take is linked to the lantern, so there is nothing to send.
  EXPECT_EQ(remove("object", "Lantern", true), "Deleted the object Lantern. No takes were linked to it.");
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(stored().project["objects"], json::array());
}

// Eleven affected takes make batches of 5, 5 and 1 for a cloud model. Each payload also carries
// the context that the model needs, taken after the removal.
TEST_F(AssetDeletion, RewriteBatchesOfFiveForCloudModelsAndOneForTheLocalModel) {
  NativeServiceAddresses::set(NativeService::gemini, models.server.base());
  store(benInTakes(11, "gemini-3.8-flash"));
  EXPECT_EQ(remove("character", "Ben", true),
            "Deleted the character Ben and its links from 11 takes; 11 prompts updated. Review those takes before rendering.");
  std::vector<std::size_t> sizes;
  for (const json& payload : models.received()) sizes.push_back(payload["takes"].size());
  // Batches run in parallel and may arrive in any order, so the sizes are sorted before comparing.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 5, 5}));
  const json first = models.received().front();
  EXPECT_EQ(first["removed"], json({{"kind", "character"}, {"name", "Ben"}}));
  EXPECT_EQ(first["book"], "Dune");
  // Ben is missing here already: the model sees just the characters that remain, and learns of him
  // through "removed".
  EXPECT_EQ(first["characters"], json({{{"name", "Narrator"}, {"description", "The voice."}},
                                       {{"name", "Anna Lee"}, {"description", "Tall."}}}));
}

TEST_F(AssetDeletion, LocalModelRequestsStayWithinFiveAtOnce) {
  store(benInTakes(11, "ollama"));
  // Keeps requests back until five are in flight, which makes the parallel count certain instead
  // of a matter of timing.
  models.latch(11);
  EXPECT_EQ(remove("character", "Ben", true),
            "Deleted the character Ben and its links from 11 takes; 11 prompts updated. Review those takes before rendering.");
  EXPECT_EQ(models.received().size(), 11u);
  std::set<std::string> asked;
  for (const json& payload : models.received()) {
    ASSERT_EQ(payload["takes"].size(), 1u);
    asked.insert(payload["takes"][0]["shotId"].get<std::string>());
  }
  // Eleven requests with eleven different ids: no take is sent twice and none is left out.
  EXPECT_EQ(asked.size(), 11u);
  // The latch shows that five are reached, and this shows that they are not exceeded.
  EXPECT_EQ(models.most, 5);
  EXPECT_FALSE(models.latchTimedOut);

  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().stage, "prompts");
  EXPECT_EQ(reports.front().message, "ollama is removing Ben from the affected takes\u2026");
  EXPECT_EQ(reports.front().current, 0);
  EXPECT_EQ(reports.front().total, 11);
  // Five groups of one take each are under way in the first report, hence five take numbers.
  EXPECT_EQ(reports.front().focus, "Takes 1, 2, 3, 4, 5 \u00b7 5 groups in parallel");
  EXPECT_EQ(reports.back(),
            (NativeScriptProgress{"saving", "Saving the updated takes and deleting Ben\u2026", std::nullopt, 11, 11}));
  // Each report names the batches running as it is sent: never more than five.
  std::size_t widest = 0;
  // Leaves out the last report, which is about saving and has no focus.
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].stage, "prompts");
    const std::string focus = reports[i].focus.value_or("");
    const auto at = focus.find(" groups in parallel");
    const std::size_t groups = at == std::string::npos ? 1 : std::stoul(focus.substr(focus.rfind(' ', at - 1) + 1));
    widest = std::max(widest, groups);
  }
  EXPECT_EQ(widest, 5u);
}

// One unusable reply stops the whole deletion, even though the other take's reply may be fine. The
// collections are compared after each case, so the same stored chapter serves them all.
TEST_F(AssetDeletion, BadRepliesLeaveTheChapterAsItWas) {
  struct Case {
    std::string label;
    std::function<std::string(const json& payload)> answer;
    std::string message;
  };
  // The local model gets one take per request, so a valid reply has exactly one row. A row counts
  // as missing if a text field has another type, and take-9 is unknown because Ben is not in it.
  // An empty reply is told apart from one that is not JSON, as it may mean a refusal.
  const std::vector<Case> cases = {
      {"a take twice",
       [](const json& payload) {
         json rows = ModelServer::echo(payload);
         rows.push_back(rows[0]);
         return json{{"takes", rows}}.dump();
       },
       "ollama returned missing, duplicate or unknown takes. Nothing was deleted."},
      {"a visual that is a number",
       [](const json& payload) {
         json rows = ModelServer::echo(payload);
         rows[0]["visual"] = 7;
         return json{{"takes", rows}}.dump();
       },
       "ollama returned missing, duplicate or unknown takes. Nothing was deleted."},
      {"another take", [](const json&) { return json{{"takes", {{{"shotId", "take-9"}, {"visual", "v"}, {"continuity", "c"}, {"videoPrompt", "p"}, {"reason", "r"}}}}}.dump(); },
       "ollama returned missing, duplicate or unknown takes. Nothing was deleted."},
      {"nothing", [](const json&) { return std::string(); }, "ollama returned no result. The response may have been refused."},
      {"not JSON", [](const json&) { return std::string("hello"); }, "ollama returned invalid JSON. Try again."},
  };
  store(benInTakes(0, "ollama"));
  const auto before = library.collections();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      // The server reads answer under this mutex, so it is replaced under it too.
      std::lock_guard hold(models.mutex);
      models.answer = c.answer;
    }
    EXPECT_EQ(failure("character", "Ben", true), c.message);
    EXPECT_EQ(library.collections(), before);
  }
}

// Takes 2, 4 and 5 are affected. The rewrite for take 4 loses its audio instructions, so that take
// keeps its old wording while the other two accept theirs and the deletion goes ahead.
TEST_F(AssetDeletion, UnsafeRewritesKeepTheirWording) {
  json document = benInTakes(0, "gemini-3.8-flash");
  document["shots"][3]["silentCharacters"] = {"Ben"};
  // The old subjects block sits in the middle of a prompt written by hand, so the test can see it
  // replaced and not merely added to.
  document["shots"][1]["videoPrompt"] = "Final edit duration: 2 seconds.\n\nBen hands Narrator a lantern.\n\nLINKED SCENE SUBJECTS:\nold block\n\nCONTINUITY: same.";
  store(document);
  NativeServiceAddresses::set(NativeService::gemini, models.server.base());
  models.answer = [](const json& payload) {
    json rows = ModelServer::echo(payload);
    for (json& row : rows) {
      if (row["shotId"] == "take-4") {
        std::string prompt = row["videoPrompt"];
        const auto at = prompt.find("SILENT PICTURE RENDER.");
        // Cuts the prompt off where the protected paragraph begins, which is what makes this
        // rewrite unacceptable.
        prompt = prompt.substr(0, at) + "A quiet pier.";
        row["videoPrompt"] = prompt;
        // Harmless in itself, but it must be dropped too: a take's rewrite is accepted or refused
        // as a whole.
        row["visual"] = "Rewritten for take 4.";
      } else {
        row["visual"] = "An empty pier at dusk.";
      }
    }
    return json{{"takes", rows}}.dump();
  };
  const std::string summary = remove("character", "Ben", true);
  EXPECT_EQ(summary,
            "Deleted the character Ben and its links from 3 takes; 3 prompts updated. Kept the original wording for take 4 "
            "(it changed the audio or spoken-word instructions) because the rewrite was unsafe. Review those takes "
            "before rendering.");
  const json after = stored().project;
  const json four = takeNumbered(after, 4);
  EXPECT_EQ(four["visual"], "A pier at dusk.");
  EXPECT_EQ(four["reviewed"], false);
  ASSERT_TRUE(four["videoPrompt"].is_string());
  EXPECT_NE(four["videoPrompt"].get<std::string>().find("SILENT PICTURE RENDER."), std::string::npos);
  // Keeping the wording does not keep the link: Ben is still taken out of the take.
  EXPECT_EQ(four["silentCharacters"], json::array());
  EXPECT_EQ(takeNumbered(after, 5)["visual"], "An empty pier at dusk.");

  // The block is generated again from the remaining links and placed at the end, after the
  // CONTINUITY line it used to precede. There must be exactly one, without the old text.
  const std::string two = takeNumbered(after, 2)["videoPrompt"];
  EXPECT_EQ(takeNumbered(after, 2)["visual"], "An empty pier at dusk.");
  EXPECT_EQ(two.find("old block"), std::string::npos);
  const auto block = two.find("LINKED SCENE SUBJECTS:");
  ASSERT_NE(block, std::string::npos);
  EXPECT_EQ(two.find("LINKED SCENE SUBJECTS:", block + 1), std::string::npos);
  EXPECT_GT(block, two.find("CONTINUITY: same."));
}

// The chapter is edited while the model is working. An edit to take 2, which is being rewritten,
// stops the deletion, since the reply was made for the older text. An edit to take 1, which is not
// affected, is kept and the deletion goes through.
TEST_F(AssetDeletion, TakesEditedMeanwhileStopTheDeletion) {
  struct Case {
    int edited;
    std::string message;  // empty: deleted, with the edit kept
  };
  for (const Case& c : {Case{2, "Take 2 changed while its prompt was being checked. Nothing was deleted; try again."},
                        Case{1, ""}}) {
    SCOPED_TRACE(c.edited);
    // A library of its own for each case, so the revisions below count from 1 each time.
    test::ChapterLibrary fresh;
    NativeServiceAddresses::set(NativeService::gemini, models.server.base());
    NativeEngine& engine = *fresh.engine;
    save(engine, benInTakes(0, "gemini-3.8-flash"), 0);
    // Saves as another window would. Takes 2 and 5 fit into one batch, so there is one request and
    // this runs once.
    models.before = [&](const json&) {
      LoadedChapter loaded = load(engine, test::chapterA);
      loaded.project["shots"][c.edited - 1]["visual"] = "Edited in another window.";
      save(engine, loaded.project, loaded.revision);
    };
    const std::string message = test::failureMessage([&] {
      deleteAsset(engine, test::chapterA, "character", "Ben", true, credentials, send, {});
    });
    const LoadedChapter after = load(engine, test::chapterA);
    EXPECT_EQ(takeNumbered(after.project, c.edited)["visual"], "Edited in another window.");
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
      // The first save and the edit; the deletion has added none.
      EXPECT_EQ(after.revision, 2);
      EXPECT_EQ(after.project["characters"].size(), 3u);
    } else {
      EXPECT_EQ(message, "(no failure)");
      // The first save, the edit and then the deletion.
      EXPECT_EQ(after.revision, 3);
      EXPECT_EQ(after.project["characters"].size(), 2u);
      EXPECT_EQ(takeNumbered(after.project, 2)["reviewed"], false);
    }
    // The function refers to this round's engine and case, which are gone once the round ends.
    models.before = nullptr;
  }
}

}  // namespace vb

namespace vb {

// An OpenAI rewrite runs as a background job that is looked up until it finishes. Its status
// messages must leave the stage, the focus and the counters of the rewrite as they were, or the
// progress display would jump.
TEST_F(AssetDeletion, BackgroundJobStatusKeepsTheRewriteCounters) {
  NativeServiceAddresses::set(NativeService::openAI, models.server.base());
  store(benInTakes(0, "gpt-6-luna"));
  std::vector<double> waits;
  EXPECT_EQ(deleteAsset(engine(), test::chapterA, "character", "Ben", true, credentials, send,
                        [this](const NativeScriptProgress& report) { reports.push_back(report); },
                        [&waits](double seconds) { waits.push_back(seconds); }),
            "Deleted the character Ben and its links from 2 takes; 2 prompts updated. Review those takes before rendering.");
  // The waiting function only notes the delay, so the test does not sleep. The job is queued at
  // first and completed at the first lookup, which makes one wait.
  EXPECT_EQ(waits.size(), 1u);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].message, "gpt-6-luna is removing Ben from the affected takes\u2026");
  EXPECT_EQ(reports[1].stage, "prompts");
  // Finding the text at position 0 checks the beginning of the message; what follows the dot is
  // not pinned down.
  EXPECT_EQ(reports[1].message.rfind("gpt-6-luna is checking prompts: queued \u00b7 ", 0), 0u) << reports[1].message;
  // The ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(reports[1].message.substr(reports[1].message.size() - 3), "\u2026");
  EXPECT_EQ(reports[1].focus, reports[0].focus);
  EXPECT_EQ(reports[1].current, 0);
  EXPECT_EQ(reports[1].total, 2);
  EXPECT_EQ(reports[2].stage, "saving");
}

TEST_F(AssetDeletion, ACancelledDeletionSendsAndSavesNothing) {
  store(benInTakes(11, "ollama"));
  const auto before = library.collections();
  std::stop_source stopped;
  // Stop is requested before the call, so the deletion has to notice it before its first request
  // and not just between batches.
  stopped.request_stop();
  EXPECT_THROW(deleteAsset(engine(), test::chapterA, "character", "Ben", true, credentials, send, {}, {}, stopped.get_token()),
               platform::TaskCancelled);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(library.collections(), before);
}

}  // namespace vb
