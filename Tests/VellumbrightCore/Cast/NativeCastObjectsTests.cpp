#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "Platform/Http.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Cast/NativeCast.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

using namespace vb;
using nlohmann::json;

namespace {

std::string providerSend(const platform::HttpRequest& request) {
  const platform::HttpResponse response = platform::Http::send(request);
  if (response.status < 200 || response.status > 299) throw NativeProviderError::fromBody(response.status, response.body);
  return response.body;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

class CastObjectsTest : public test::CastLibraryTest {
 protected:
  void SetUp() override {
    text.server().Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(gate);
      bodies.push_back(json::parse(request.body));
      const json reply = {{"status", "completed"},
                          {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", answer}}}}}}}};
      response.set_content(reply.dump(), "application/json");
    });
    text.start();
    services.credentials = [](const std::string& provider) -> std::optional<std::string> {
      if (provider == "openai") return "sk-openai";
      return std::nullopt;
    };
    services.send = providerSend;
    services.text.openAI = text.base();
    services.wait = [](double) {};
  }
  void TearDown() override { text.stop(); }

  json chapterDocument(std::size_t takes = 3) {
    json shots = json::array();
    for (std::size_t i = 1; i <= takes; ++i) {
      shots.push_back({{"id", "t" + std::to_string(i)},
                       {"number", i},
                       {"text", "Take text " + std::to_string(i)},
                       {"visual", "Visual " + std::to_string(i)}});
    }
    shots[0]["objectNames"] = {"Sword", "Lamp"};
    shots[0]["referenceIds"] = {"ref-sword", "ref-lamp"};
    shots[1]["objectNames"] = {"sword"};
    shots[1]["referenceIds"] = {"ref-sword"};
    return {{"bookId", "book-1"},
            {"chapter", "Chapter 1"},
            {"text", "Ada drew the sword."},
            {"characters", {{{"name", "Ada"}, {"description", "Tall."}}}},
            {"objects", {{{"name", "Sword"}, {"description", "Steel."}}, {{"name", "Lamp"}, {"description", "Brass."}}}},
            {"references",
             {{{"id", "ref-sword"}, {"kind", "object"}, {"name", "Sword"}, {"file", "object-sword.png"}},
              {{"id", "ref-lamp"}, {"kind", "object"}, {"name", "Lamp"}, {"file", "object-lamp.png"}}}},
            {"shots", shots}};
  }
  std::string failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const NativeFailure& error) {
      return error.message;
    }
    return "(no failure)";
  }
  std::vector<std::string> objectNames(const json& take) {
    return take.value("objectNames", std::vector<std::string>{});
  }

  std::mutex gate;
  test::LoopbackHttpServer text;
  std::string answer = "A long steel blade.";
  std::vector<json> bodies;
  NativeCastServices services;
};

TEST_F(CastObjectsTest, RefusedChangesLeaveTheChapterAlone) {
  put(chapterDocument());
  const json before = storedChapter(chapter);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"creating under a character's name", [&] { saveObject(engine(), chapter, "ADA", "A ship.", {}, true); },
       "That name already belongs to an object or character. Choose a different name."},
      {"creating under an object's name", [&] { saveObject(engine(), chapter, " lamp ", "A lamp.", {}, true); },
       "That name already belongs to an object or character. Choose a different name."},
      {"editing to a character's name", [&] { saveObject(engine(), chapter, "ada", "A ship.", {}, false); },
       "An object cannot have the same name as a character."},
      {"a blank name", [&] { saveObject(engine(), chapter, " \n", "A ship.", {}, true); },
       "Enter a name up to 200 characters."},
      {"a 201-character name", [&] { saveObject(engine(), chapter, repeated("n", 201), "A ship.", {}, true); },
       "Enter a name up to 200 characters."},
      {"a blank description", [&] { saveObject(engine(), chapter, "Ship", "   ", {}, true); },
       "Enter a description for the object."},
      {"an unknown take", [&] { saveObject(engine(), chapter, "Ship", "A ship.", {"t9"}, true); },
       "Select valid takes."},
      {"a repeated take", [&] { saveObject(engine(), chapter, "Ship", "A ship.", {"t1", "t1"}, true); },
       "Select valid takes."},
      {"links of an object that is gone", [&] { setObjectLinks(engine(), chapter, "Ship", {"t1"}); },
       "Ship is no longer in this chapter."},
      {"deleting an object that is gone", [&] { deleteObject(engine(), chapter, "Ship"); }, "Object not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.call), c.message);
  }
  EXPECT_EQ(storedChapter(chapter), before);
}

TEST_F(CastObjectsTest, AnEditUnderAnotherNameAddsAnObject) {
  put(chapterDocument());
  saveObject(engine(), chapter, "Sabre", "Curved.", {"t3"}, false);

  const json stored = storedChapter(chapter);
  ASSERT_EQ(stored["objects"].size(), 3u);
  EXPECT_EQ(stored["objects"][0]["name"], "Sword");
  EXPECT_EQ(stored["objects"][2], (json{{"name", "Sabre"}, {"description", "Curved."}}));
  EXPECT_EQ(objectNames(stored["shots"][0]), (std::vector<std::string>{"Sword", "Lamp"}));
  EXPECT_EQ(objectNames(stored["shots"][2]), std::vector<std::string>{"Sabre"});
}

TEST_F(CastObjectsTest, EditingKeepsTheObjectUnderItsNewSpelling) {
  put(chapterDocument());
  saveObject(engine(), chapter, " SWORD\n", " Steel. ", {"t3"}, false);

  const json stored = storedChapter(chapter);
  ASSERT_EQ(stored["objects"].size(), 2u);
  EXPECT_EQ(stored["objects"][1], (json{{"name", "SWORD"}, {"description", " Steel. "}}));
  EXPECT_EQ(objectNames(stored["shots"][0]), std::vector<std::string>{"Lamp"});
  EXPECT_EQ(objectNames(stored["shots"][1]), std::vector<std::string>{});
  EXPECT_EQ(objectNames(stored["shots"][2]), std::vector<std::string>{"SWORD"});
  EXPECT_EQ(stored["references"][0]["description"], " Steel. ");
  EXPECT_EQ(stored["references"][0]["name"], "Sword");

  setObjectLinks(engine(), chapter, "sword", {"t1", "t2"});
  const json linked = storedChapter(chapter);
  EXPECT_EQ(objectNames(linked["shots"][0]), (std::vector<std::string>{"Lamp", "SWORD"}));
  EXPECT_EQ(objectNames(linked["shots"][1]), std::vector<std::string>{"SWORD"});
  EXPECT_EQ(objectNames(linked["shots"][2]), std::vector<std::string>{});
}

TEST_F(CastObjectsTest, DeletingAnObjectKeepsItsFiles) {
  library.media(chapter, "object-sword.png", test::encodedImage(".png"));
  put(chapterDocument());

  deleteObject(engine(), chapter, "sword");

  const json stored = storedChapter(chapter);
  EXPECT_EQ(stored["objects"], (json{{{"name", "Lamp"}, {"description", "Brass."}}}));
  ASSERT_EQ(stored["references"].size(), 1u);
  EXPECT_EQ(stored["references"][0]["id"], "ref-lamp");
  EXPECT_EQ(objectNames(stored["shots"][0]), std::vector<std::string>{"Lamp"});
  EXPECT_EQ(stored["shots"][0]["referenceIds"], json{"ref-lamp"});
  EXPECT_EQ(objectNames(stored["shots"][1]), std::vector<std::string>{});
  EXPECT_EQ(stored["shots"][1].value("referenceIds", json::array()), json::array());
  EXPECT_TRUE(std::filesystem::exists(mediaOf(chapter) / "object-sword.png"));
}

TEST_F(CastObjectsTest, ASuggestionSendsTheFirstTwentyChosenTakes) {
  json document = chapterDocument(25);
  document["text"] = repeated("c", 20'000);
  document["shots"][0]["text"] = repeated("t", 2'500);
  put(document);
  std::vector<std::string> chosen;
  for (int i = 25; i >= 1; --i) chosen.push_back("t" + std::to_string(i));
  chosen.push_back("t99");
  const json head = library.head(chapter);

  EXPECT_EQ(describeObject(engine(), chapter, "  Sword ", "Notched.", chosen, "gpt-6.1-sol", services),
            "A long steel blade.");

  ASSERT_EQ(bodies.size(), 1u);
  const json request = json::parse(bodies[0]["input"][0]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(request["objectName"], "Sword");
  EXPECT_EQ(request["userNotes"], "Notched.");
  EXPECT_EQ(request["chapterExcerpt"].get<std::string>().size(), 16'000u);
  ASSERT_EQ(request["selectedTakes"].size(), 20u);
  EXPECT_EQ(request["selectedTakes"][0]["text"].get<std::string>().size(), 2'000u);
  EXPECT_EQ(request["selectedTakes"][19], (json{{"text", "Take text 20"}, {"visual", "Visual 20"}}));
  EXPECT_EQ(bodies[0]["model"], "gpt-6.1-sol");
  EXPECT_EQ(library.head(chapter), head) << "a suggestion writes nothing";
}

TEST_F(CastObjectsTest, AnUnusableSuggestionIsRefused) {
  put(chapterDocument());
  struct Case {
    std::string name;
    std::string answer;
    std::string notes;
    std::string objectName;
    std::string message;
    bool sent;
  };
  const std::string unusable = "The model returned an empty or oversized description. Try again or enter it manually.";
  const std::string limits = "Enter an object name (up to 200 characters) and notes up to 4,000 characters.";
  const std::vector<Case> cases = {
      {"4,001 characters", repeated("d", 4001), "", "Sword", unusable, true},
      {"4,000 characters with blanks around", "  " + repeated("d", 4000) + "\n", "", "Sword", "(no failure)", true},
      {"notes of 4,001 characters", "ok", repeated("n", 4001), "Sword", limits, false},
      {"a blank name", "ok", "", "  ", limits, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bodies.clear();
    answer = c.answer;
    EXPECT_EQ(failure([&] { describeObject(engine(), chapter, c.objectName, c.notes, {}, "gpt-6.1-sol", services); }),
              c.message);
    EXPECT_EQ(bodies.size(), c.sent ? 1u : 0u);
  }
}

}  // namespace
