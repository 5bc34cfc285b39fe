/*
 * Checks how a chapter's takes are cut into requests, how the model's scene list becomes runs of
 * takes, and how the result is written back to the stored chapter. The SceneChunks tests feed
 * hand-made JSON straight to the NativeScenes steps, while the SceneDetection tests run
 * detectScenes against a loopback server and read the chapter back with stored(). Server replies
 * have to be queued before detect is called. Progress messages, requested waits and billing
 * entries collect in the fixture, where the tests compare them.
 */
#include "VellumbrightCore/Keyframes/SceneDetection.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/ProviderServer.hpp"

using namespace vb;
using nlohmann::json;

namespace {

const std::string model = "gemini-2.5-flash";
const std::string geminiBase = "https://generativelanguage.googleapis.com/";

// The extra brace pair around the candidate and around the part makes each a one-element array.
// Without it nlohmann::json would read the pairs as a plain object, since a list whose elements
// are pairs starting with a string becomes an object.
json geminiReply(const std::string& text) {
  return {{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}, {"finishReason", "STOP"}}}},
          {"usageMetadata", {{"promptTokenCount", 1000}, {"candidatesTokenCount", 100}}}};
}

// Encodes twice: the inner dump turns the scene list into the text the model would write, and the
// outer one makes the reply body, in which that text is an escaped string.
std::string answer(const json& scenes) { return geminiReply(json{{"scenes", scenes}}.dump()).dump(); }

// The default setting "S" reappears as the setting of the open scene in the second request of the
// 61-take test.
json scene(const std::string& first, const std::string& title = "T", bool continues = false) {
  return {{"firstShotId", first}, {"continuesOpenScene", continues}, {"title", title}, {"setting", "S"}};
}

// Both bounds are inclusive and count from one, while the ids count from zero: takeIDs(61, 61)
// gives only "take-60".
std::vector<std::string> takeIDs(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i) ids.push_back("take-" + std::to_string(i - 1));
  return ids;
}

class SceneDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback captures this, so it must be removed before the fixture is destroyed; otherwise
    // a later entry would be pushed into a dead vector.
    NativeMeter::setRecorder([this](const NativeBillingEntry& entry) {
      std::lock_guard hold(mutex);
      recorded.push_back(entry);
    });
  }
  void TearDown() override { NativeMeter::setRecorder(std::nullopt); }

  // The edit runs after the model is set, so it can replace it, as the ollama test does. The empty
  // default has to be tested first because calling an empty std::function throws. The final 0 is
  // the revision for a chapter that has not been saved before.
  void store(int takes, const std::function<void(json&)>& edit = {}) {
    json chapter = test::chapterDocument(test::chapterA, takes);
    chapter["scriptModel"] = model;
    if (edit) edit(chapter);
    save(*library.engine, chapter, 0);
  }

  json stored() { return load(*library.engine, test::chapterA).project; }

  // The provider's address goes to the loopback server; the meter still sees the provider.
  platform::HttpSend loopback() {
    return [this](platform::HttpRequest request) {
      // rfind with position 0 is a prefix test, so a request already addressed to the server
      // passes unchanged. The cut removes the slash that ends geminiBase, so server.base() has to
      // supply it for the path to begin with "/v1beta".
      if (request.url.rfind(geminiBase, 0) == 0) request.url = server.base() + request.url.substr(geminiBase.size());
      return platform::Http::send(request);
    };
  }
  // Metered, with the default sender's own repeats.
  NativeScriptModels::Send meteredSend() { return NativeScriptModels::makeDefaultSend(loopback(), wait()); }
  // Every status outside 2xx fails as one submission.
  NativeScriptModels::Send plainSend() {
    // Repeats nothing itself, so waits and retry messages seen with this sender come from the
    // detection. The reply status reaches the detection only through the thrown error.
    return [http = loopback()](const platform::HttpRequest& request) {
      platform::HttpResponse reply = http(request);
      if (reply.status < 200 || reply.status > 299) throw NativeProviderError::fromBody(reply.status, reply.body, 1);
      return reply.body;
    };
  }
  NativeScriptModels::Wait wait() {
    // Notes the seconds instead of sleeping, so retries after 10 and 20 seconds run at once and
    // their lengths can be compared.
    return [this](double seconds) { waits.push_back(seconds); };
  }

  std::size_t detect(const NativeScriptModels::Send& send) {
    return detectScenes(*library.engine, test::chapterA, credentials, send,
                        [this](const std::string& message) { messages.push_back(message); }, wait());
  }

  // Returns the message of a NativeFailure, or a fixed text when nothing is thrown, so a missing
  // failure shows up as a plain string mismatch. An exception of an unrelated type passes through
  // and fails the test.
  std::string failure(const NativeScriptModels::Send& send) {
    try {
      detect(send);
    } catch (const NativeFailure& error) {
      return error.message;
    }
    return "(no failure)";
  }

  test::ChapterLibrary library;
  test::ProviderServer server;
  NativeScriptModels::Credentials credentials = [](const std::string&) -> std::optional<std::string> { return "key"; };
  std::vector<std::string> messages;
  std::vector<double> waits;
  // Guards recorded only; messages and waits are filled and read without it.
  std::mutex mutex;
  std::vector<NativeBillingEntry> recorded;
};

}  // namespace

TEST(SceneChunks, SixtyTakesARequestWithCutTexts) {
  json chapter = test::chapterDocument(test::chapterA, 61);
  // The slash is character 601, so it must vanish along with the last hundred letters when the
  // text is cut to 500.
  chapter["shots"][0]["text"] = std::string(600, 'a') + "/";
  chapter["shots"][0]["visual"] = std::string(400, 'v');
  chapter["shots"][0]["scriptDirection"] = "INT. HOUSE - NIGHT";
  // A take without an id could not be named in an answer. It is left out, so 62 shots still give
  // chunks of 60 and 1.
  chapter["shots"].push_back({{"number", 99}, {"text", "no id"}});
  const auto chunks = NativeScenes::chunks(chapter);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].ids, takeIDs(1, 60));
  EXPECT_EQ(chunks[1].ids, takeIDs(61, 61));
  // The label gives the range of numbers, then at most three names, with an ellipsis for the rest.
  // A chunk of one take gets the singular form without a range.
  EXPECT_EQ(chunks[0].label, "Takes 1\u201360 \u00b7 Take 1, Take 2, Take 3\u2026");
  EXPECT_EQ(chunks[1].label, "Take 61 \u00b7 Take 61");
  // Each entry of takes is already serialized JSON text, so it must be parsed before its fields
  // can be compared.
  const json first = json::parse(chunks[0].takes[0]);
  EXPECT_EQ(first["shotId"], "take-0");
  EXPECT_EQ(first["number"], 1);
  EXPECT_EQ(first["speaker"], "NARRATOR");
  EXPECT_EQ(first["mode"], "NARRATION");
  EXPECT_EQ(first["text"], std::string(500, 'a'));
  EXPECT_EQ(first["visualDirection"], std::string(300, 'v'));
  EXPECT_EQ(first["continuity"], "");
  EXPECT_EQ(first["scriptDirection"], "INT. HOUSE - NIGHT");
  // A missing direction leaves the key out rather than sending an empty string.
  EXPECT_FALSE(json::parse(chunks[0].takes[1]).contains("scriptDirection"));

  // Exactly 60 takes fill one chunk and must not open an empty second one.
  EXPECT_EQ(NativeScenes::chunks(test::chapterDocument(test::chapterA, 60)).size(), 1u);
  EXPECT_TRUE(NativeScenes::chunks(json{{"shots", {{{"number", 1}}}}}).empty());

  // Characters are counted as the reader sees them: "é" written as e + combining accent is one.
  json accents = test::chapterDocument(test::chapterA, 1);
  std::string text;
  // Each pair is one visible character but two code points and three UTF-8 bytes. Cutting at 500
  // code points would leave 250 characters, and cutting at 500 bytes would split one in the
  // middle.
  for (int i = 0; i < 501; ++i) text += "e\u0301";
  accents["shots"][0]["text"] = text;
  EXPECT_EQ(platform::Text::graphemeCount(json::parse(NativeScenes::chunks(accents)[0].takes[0])["text"].get<std::string>()),
            500u);
}

TEST(SceneChunks, RequestCarriesTheOpenSceneAndAStrictSchema) {
  const auto chunks = NativeScenes::chunks(test::chapterDocument(test::chapterA, 2));
  // The third member, the take ids, must stay out of the message: the comparison below allows only
  // title and setting.
  const NativeScenes::Found open{"Harbour", "Dock at dawn", {"x"}};
  const NativeScriptRequest request = NativeScenes::request(chunks[0], &open);
  EXPECT_EQ(request.name, "chapter_scenes");
  EXPECT_EQ(request.maxOutputTokens, 6000);
  ASSERT_EQ(request.input.size(), 1u);
  const json message = json::parse(request.input[0].text);
  EXPECT_EQ(message["takes"].size(), 2u);
  EXPECT_EQ(message["openScene"], (json{{"title", "Harbour"}, {"setting", "Dock at dawn"}}));
  EXPECT_FALSE(json::parse(NativeScenes::request(chunks[0], nullptr).input[0].text).contains("openScene"));
  const json items = request.schema["properties"]["scenes"]["items"];
  EXPECT_EQ(request.schema["required"], json::array({"scenes"}));
  EXPECT_EQ(request.schema["additionalProperties"], false);
  // Array comparison depends on order, so the required names have to come out alphabetically.
  EXPECT_EQ(items["required"], json::array({"continuesOpenScene", "firstShotId", "setting", "title"}));
  // The enum holds the ids of this chunk only, which keeps the model from naming a take it was not
  // shown.
  EXPECT_EQ(items["properties"]["firstShotId"]["enum"], json::array({"take-0", "take-1"}));
  EXPECT_EQ(items["additionalProperties"], false);
}

TEST(SceneChunks, ValidatedAnswers) {
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  // takes, continues and titles are parallel: entry i of each describes the i-th run expected
  // back.
  struct Case {
    std::string name;
    json scenes;
    bool continuing;
    std::vector<std::vector<std::string>> takes;
    std::vector<bool> continues;
    std::vector<std::string> titles;
  };
  // Together the runs must cover the four ids once, in order. A scene reaches up to the next
  // scene's first take: with "c" as the only start, "a" and "b" form an untitled run that
  // continues the open scene, and "c" and "d" become "Later". Unusable rows are dropped, the first
  // of two rows with the same start wins, and only the first run of a later chunk may continue.
  const std::vector<Case> cases = {
      {"no scenes, first chunk", json::array(), false, {{"a", "b", "c", "d"}}, {false}, {""}},
      {"no scenes, later chunk", json::array(), true, {{"a", "b", "c", "d"}}, {true}, {""}},
      {"first scene at the third take", json::array({scene("c", "Later")}), true, {{"a", "b"}, {"c", "d"}},
       {true, false}, {"", "Later"}},
      {"one first take twice", json::array({scene("a", "One"), scene("a", "Two")}), false, {{"a", "b", "c", "d"}},
       {false}, {"One"}},
      {"reverse order", json::array({scene("c", "Second"), scene("a", "First")}), false, {{"a", "b"}, {"c", "d"}},
       {false, false}, {"First", "Second"}},
      {"continues in the first chunk", json::array({scene("a", "New", true)}), false, {{"a", "b", "c", "d"}}, {false},
       {"New"}},
      {"continues only on the first scene", json::array({scene("a", "Open", true), scene("b", "B", true)}), true,
       {{"a"}, {"b", "c", "d"}}, {true, false}, {"Open", "B"}},
      {"unknown and mistyped first takes", json::array({scene("z"), json{{"firstShotId", 3}}, 7}), false,
       {{"a", "b", "c", "d"}}, {false}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = NativeScenes::validated(c.scenes, ids, c.continuing);
    // Must stop the test on a mismatch, because the loop below indexes the expected vectors by the
    // number of runs made.
    ASSERT_EQ(made.size(), c.takes.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i].takeIDs, c.takes[i]);
      EXPECT_EQ(made[i].continues, c.continues[i]);
      EXPECT_EQ(made[i].row["title"], c.titles[i]);
    }
  }
  // Trimming has to come before the cut to 80: cutting first would keep the three spaces and leave
  // only 77 letters.
  const std::string long120 = "   " + std::string(120, 'x') + "\n";
  json trimmed = scene("a", long120);
  trimmed["setting"] = std::string(400, 's');
  const auto made = NativeScenes::validated(json::array({trimmed}), ids, false);
  EXPECT_EQ(made[0].row["title"], std::string(80, 'x'));
  EXPECT_EQ(made[0].row["setting"], std::string(300, 's'));
}

TEST_F(SceneDetection, SixtyOneTakesInTwoRequests) {
  store(61);
  // Replies are used in order, one for each request. The second names no scene, so the sixty-first
  // take has to join "Ship", the scene left open by the first.
  server.reply(200, answer(json::array({scene("take-0", "Harbour"), scene("take-29", "Ship")})));
  server.reply(200, answer(json::array()));
  EXPECT_EQ(detect(meteredSend()), 2u);

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/v1beta/models/" + model + ":generateContent");
  for (std::size_t i = 0; i < 2; ++i) {
    const json body = json::parse(received[i].body);
    const json message = json::parse(body["contents"][0]["parts"][0]["text"].get<std::string>());
    EXPECT_EQ(message["takes"].size(), i == 0 ? 60u : 1u);
    EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 6000);
    const json schemaEnum = body["generationConfig"]["responseJsonSchema"]["properties"]["scenes"]["items"]["properties"]
                                ["firstShotId"]["enum"];
    json expectedIDs = i == 0 ? json(takeIDs(1, 60)) : json(takeIDs(61, 61));
    EXPECT_EQ(schemaEnum, expectedIDs) << body.dump().substr(0, 400);
    if (i == 1) {
      // The scene carried over is the last one of the previous answer, not its first.
      EXPECT_EQ(message["openScene"], (json{{"title", "Ship"}, {"setting", "S"}}));
    } else {
      EXPECT_FALSE(message.contains("openScene"));
    }
  }
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Finding scenes in Takes 1\u201360 \u00b7 Take 1, Take 2, Take 3\u2026 with " + model + "\u2026");

  const json chapter = stored();
  ASSERT_EQ(chapter["scenes"].size(), 2u);
  // Scene ids are newly made on each run, so only their shape can be checked: 36 hexadecimal
  // digits or hyphens after the prefix.
  const platform::Regex sceneID("^scene-[0-9a-f-]{36}$");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(chapter["scenes"][i]["number"], i + 1);
    EXPECT_TRUE(sceneID.matchesWhole(chapter["scenes"][i]["id"].get<std::string>()));
  }
  EXPECT_EQ(chapter["scenes"][0]["title"], "Harbour");
  for (int i = 0; i < 61; ++i) {
    SCOPED_TRACE(i);
    // "Ship" starts at take-29, so indexes 0 to 28 belong to the first scene and 29 to 60 to the
    // second, across the border between the requests.
    EXPECT_EQ(chapter["shots"][i]["sceneId"], chapter["scenes"][i < 29 ? 0 : 1]["id"]);
  }
  // The recorder callback takes this same lock, so no detection may run while it is held here.
  std::lock_guard hold(mutex);
  ASSERT_EQ(recorded.size(), 2u);
  for (const NativeBillingEntry& entry : recorded) {
    EXPECT_EQ(entry.step, NativeCostStep::writing);
    EXPECT_EQ(entry.chapterID, test::chapterA);
  }
}

TEST_F(SceneDetection, FailuresLeaveTheChapterUnchanged) {
  // The local server's client hands an empty answer on as it came.
  store(3, [this](json& chapter) {
    chapter["scriptModel"] = "ollama";
    chapter["ollamaUrl"] = server.base();
  });
  auto ollamaReply = [](const std::string& text) { return json{{"message", {{"content", text}}}, {"done", true}}.dump(); };
  // Snapshot of the stored collections, so a partial write shows up as well as a changed chapter.
  const auto before = library.collections();
  struct Case {
    std::string name;
    std::vector<test::ScriptedReply> replies;
    std::string message;
    std::vector<double> waits;
  };
  const std::string retry = "the model\u2019s server had an error; trying again (attempt ";
  // Only the server errors are repeated: three attempts have two waits between them, 10 and 20
  // seconds. An unusable answer fails at once, with no wait.
  const std::vector<Case> cases = {
      {"empty answer", {{200, ollamaReply(""), {}}}, "ollama returned no result. The response may have been refused.", {}},
      {"not JSON", {{200, ollamaReply("not json"), {}}}, "ollama returned invalid JSON. Try again.", {}},
      {"three server errors", {{500, "{}", {}}, {500, "{}", {}}, {500, "{}", {}}}, "", {10, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    waits.clear();
    for (const auto& reply : c.replies) server.reply(reply.status, reply.body);
    try {
      detect(plainSend());
      ADD_FAILURE() << "expected a failure";
    } catch (const NativeProviderError& error) {
      EXPECT_EQ(error.status, 500);
      // An empty expected message marks the case that must end in the provider's own error, so a
      // text case landing here fails.
      EXPECT_EQ(c.message, "");
    } catch (const NativeFailure& error) {
      EXPECT_EQ(error.message, c.message);
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(library.collections(), before);
  }
  // Messages are cleared before each case, so this reads those of the last one; the server error
  // case has to stay at the end of the table.
  EXPECT_EQ(messages.back(), retry + "3 of 3)\u2026");

  // No take at all: no request.
  const std::size_t requests = server.received().size();
  json empty = test::chapterDocument(test::chapterA, 0);
  empty["scriptModel"] = model;
  // The chapter already exists, so the save must name its current revision instead of 0.
  save(*library.engine, empty, load(*library.engine, test::chapterA).revision);
  const auto withoutTakes = library.collections();
  EXPECT_EQ(failure(plainSend()), "This chapter has no takes yet.");
  EXPECT_EQ(server.received().size(), requests);
  EXPECT_EQ(library.collections(), withoutTakes);
  // Empty input is refused one level down too, without a stored chapter being involved.
  EXPECT_THROW(NativeScenes::detect({}, NativeScriptSettings{}, credentials, plainSend(), {}), NativeFailure);
}

TEST_F(SceneDetection, AServerErrorIsTriedAgainAfterTenSeconds) {
  store(2);
  server.reply(500, R"({"error":{"message":"busy"}})");
  server.reply(200, answer(json::array({scene("take-0")})));
  EXPECT_EQ(detect(plainSend()), 1u);
  EXPECT_EQ(waits, std::vector<double>{10});
  // One message announces the request and one announces the repeat.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "the model\u2019s server had an error; trying again (attempt 2 of 3)\u2026");
}

TEST_F(SceneDetection, RedetectionKeepsSceneFramingAndTakesAddedMeanwhile) {
  // The old scenes cover takes 0 to 3 and 4 to 5, and only the first has framing. The new starts
  // at 0, 2 and 4 split old-1 in two, so both halves must inherit its framing and the third scene
  // must have none.
  store(6, [](json& chapter) {
    chapter["scenes"] = json::array({{{"id", "old-1"}, {"number", 1}, {"frameMode", "firstLast"}, {"chain", true}},
                                     {{"id", "old-2"}, {"number", 2}}});
    for (int i = 0; i < 6; ++i) chapter["shots"][i]["sceneId"] = i < 4 ? "old-1" : "old-2";
  });
  // While the model thinks, another operation adds a take after take-2.
  server.handle([this](const test::ReceivedRequest&) {
    LoadedChapter loaded = load(*library.engine, test::chapterA);
    json added = test::takeObject(9);
    added["id"] = "added";
    // Index 3 lies directly after take-2 and before take-3.
    loaded.project["shots"].insert(loaded.project["shots"].begin() + 3, added);
    save(*library.engine, loaded.project, loaded.revision);
    return test::ScriptedReply{200, answer(json::array({scene("take-0"), scene("take-2"), scene("take-4")})), {}};
  });
  EXPECT_EQ(detect(meteredSend()), 3u);
  const json chapter = stored();
  ASSERT_EQ(chapter["scenes"].size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(chapter["scenes"][i]["frameMode"], "firstLast");
    EXPECT_EQ(chapter["scenes"][i]["chain"], true);
  }
  EXPECT_FALSE(chapter["scenes"][2].contains("frameMode"));
  EXPECT_FALSE(chapter["scenes"][2].contains("chain"));
  const NativeSceneMap map = NativeScenes::map(chapter);
  // The answer could not mention this take, so it gets its scene from its place: both neighbours
  // are in the second scene.
  EXPECT_EQ(map.scene("added")->id, chapter["scenes"][1]["id"]);
  EXPECT_EQ(map.scene("take-3")->id, chapter["scenes"][1]["id"]);
}
