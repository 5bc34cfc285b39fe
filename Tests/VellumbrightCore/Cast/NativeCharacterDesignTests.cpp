#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CastLibrary.hpp"
#include "Platform/Http.hpp"
#include "Platform/Text.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Cast/NativeCharacterDesign.hpp"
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

// A PNG signature padded to exactly `size` bytes: the type is read from the leading bytes.
std::string pngOfSize(std::size_t size) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, '\0');
  return bytes;
}

class CharacterDesignTest : public test::CastLibraryTest {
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
    library.media(chapter, "ada-sheet.png", test::encodedImage(".png"));
  }
  void TearDown() override { text.stop(); }

  json chapterDocument() {
    return {{"bookId", "book-1"},
            {"chapter", "Chapter 1"},
            {"text", "Ada met Mara at the gate."},
            {"style", "Ink and wash."},
            {"scriptModel", "gpt-6.1-sol"},
            {"characters",
             {{{"name", "Ada"}, {"description", "Tall, grey coat."}, {"voice", "Low."},
               {"elevenLabsVoiceId", "voice-ada"}, {"elevenLabsVoice", {{"name", "Ada's voice"}}}},
              {{"name", 7}},
              {{"name", "Mara"}, {"description", "Ada, years later."}}}},
            {"objects", {{{"name", "Lantern"}, {"description", "Brass."}}}},
            {"references", {{{"id", "ref-ada"}, {"kind", "character"}, {"name", "Ada"}, {"file", "ada-sheet.png"}}}},
            {"shots", json::array()}};
  }

  std::filesystem::path upload(const std::string& name, const std::string& bytes) {
    const auto path = library.dir.path() / "uploads" / name;
    test::writeFile(path, bytes);
    return path;
  }
  static std::vector<NativeCharacterChatMessage> messages(std::size_t count, std::size_t characters = 5) {
    std::vector<NativeCharacterChatMessage> made;
    for (std::size_t i = 1; i <= count; ++i) {
      std::string body = "message " + std::to_string(i) + " ";
      body += repeated("x", characters > body.size() ? characters - body.size() : 0);
      made.emplace_back(i % 2 ? "author" : "assistant", body);
    }
    return made;
  }
  NativeCharacterDesignTurn turn() {
    NativeCharacterDesignTurn made;
    made.model = "gpt-6.1-sol";
    made.conversation = messages(1);
    return made;
  }
  std::pair<std::string, NativeCharacterDraft> design(const NativeCharacterDesignTurn& made,
                                                      const std::string& id = "") {
    return designCharacter(engine(), id.empty() ? chapter : id, made, services);
  }
  std::string failure(const NativeCharacterDesignTurn& made, const std::string& id = "") {
    try {
      design(made, id);
    } catch (const NativeFailure& error) {
      return error.message;
    }
    return "(no failure)";
  }
  // The request text and the labels of the pictures of the one request sent.
  json sentRequest() {
    EXPECT_EQ(bodies.size(), 1u);
    const json& content = bodies.at(0)["input"][0]["content"];
    return json::parse(content[0]["text"].get<std::string>());
  }
  std::vector<std::string> sentPictureLabels() {
    std::vector<std::string> labels;
    const json& content = bodies.at(0)["input"][0]["content"];
    for (std::size_t i = 1; i + 1 < content.size(); i += 2) {
      if (content[i + 1]["type"] == "input_image") labels.push_back(content[i]["text"]);
    }
    return labels;
  }

  std::mutex gate;
  test::LoopbackHttpServer text;
  std::string answer = R"({"reply":"Here she is.","name":"Nia","description":"Tall.","voice":"Low."})";
  std::vector<json> bodies;
  NativeCastServices services;
};

TEST_F(CharacterDesignTest, RefusedTurnsSendNothing) {
  put(chapterDocument());
  struct Case {
    std::string name;
    std::function<void(NativeCharacterDesignTurn&)> change;
    std::string chapterID;  // a chapter that does not exist shows the check ran before the load
    std::string message;
  };
  const std::string limits = "Keep messages under 4,000 characters; start a new design after 60 messages.";
  const std::vector<Case> cases = {
      {"61 messages", [](auto& made) { made.conversation = messages(61); }, "no-such-chapter", limits},
      {"a message of 4,001 characters", [](auto& made) { made.conversation = messages(3, 4001); }, "no-such-chapter",
       limits},
      {"a message of 4,001 user-perceived characters",
       [](auto& made) { made.conversation = {NativeCharacterChatMessage("author", repeated("e\u0301", 4001))}; },
       "no-such-chapter", limits},
      {"5 pictures",
       [this](auto& made) {
         for (int i = 0; i < 5; ++i) made.references.emplace_back("Ref", upload("p.png", pngOfSize(64)));
       },
       "no-such-chapter", "Use up to 4 reference pictures."},
      {"a picture one byte over 10 MB",
       [this](auto& made) { made.references.emplace_back("Ref", upload("big.png", pngOfSize(10'485'761))); }, "",
       "Ref must be a PNG, JPEG or WebP up to 10 MB."},
      {"a picture that is no image",
       [this](auto& made) { made.references.emplace_back("Notes", upload("notes.png", "plain text")); }, "",
       "Notes must be a PNG, JPEG or WebP up to 10 MB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeCharacterDesignTurn made = turn();
    c.change(made);
    EXPECT_EQ(failure(made, c.chapterID), c.message);
  }
  EXPECT_TRUE(bodies.empty());

  NativeCharacterDesignTurn missing = turn();
  missing.references.emplace_back("Gone", library.dir.path() / "uploads" / "gone.png");
  EXPECT_THROW(design(missing), std::filesystem::filesystem_error) << "the file system's error passes through";
  EXPECT_TRUE(bodies.empty());
}

TEST_F(CharacterDesignTest, TheLargestTurnIsAccepted) {
  put(chapterDocument());
  NativeCharacterDesignTurn made = turn();
  made.conversation = messages(60, 4000);
  for (int i = 0; i < 3; ++i) made.references.emplace_back("Small", upload("small.png", test::encodedImage(".png")));
  made.references.emplace_back("Ref", upload("exact.png", pngOfSize(10'485'760)));

  const auto [reply, draft] = design(made);

  EXPECT_EQ(reply, "Here she is.");
  EXPECT_EQ(draft, (NativeCharacterDraft{"Nia", "Tall.", "Low."}));
  EXPECT_EQ(sentPictureLabels().size(), 4u);
  EXPECT_EQ(sentPictureLabels().back(), "Reference picture from the author: Ref");
}

TEST_F(CharacterDesignTest, SendsTheChapterTheCastAndTheLastThirtyMessages) {
  json document = chapterDocument();
  document["text"] = repeated("a", 16'500);
  document["style"] = repeated("s", 2'100);
  put(document);
  NativeCharacterDesignTurn made = turn();
  made.model = "gpt-6.1-sol";
  made.base = "  ADA ";
  made.likeness = NativeCharacterLikeness::related;
  made.conversation = messages(31);
  made.draft = {"Nia", "Short.", ""};
  made.references.emplace_back("Coat", upload("coat.png", test::encodedImage(".png")));

  design(made);

  const json request = sentRequest();
  const std::string raw = bodies[0]["input"][0]["content"][0]["text"];
  EXPECT_EQ(raw, request.dump()) << "compact, keys sorted";
  ASSERT_EQ(request["conversation"].size(), 30u);
  EXPECT_EQ(request["conversation"][0], (json{{"from", "assistant"}, {"text", "message 2 "}}));
  EXPECT_EQ(request["conversation"][29], (json{{"from", "author"}, {"text", "message 31 "}}));
  EXPECT_EQ(request["chapterExcerpt"].get<std::string>().size(), 16'000u);
  EXPECT_EQ(request["chapterVisualStyle"].get<std::string>().size(), 2'000u);
  EXPECT_EQ(request["existingCast"], (json{"Ada", "Mara"}));
  EXPECT_EQ(request["currentDraft"], (json{{"name", "Nia"}, {"description", "Short."}, {"voice", ""}}));
  EXPECT_EQ(request["task"], "Design or revise the character the author is asking for.");
  EXPECT_EQ(request["baseCharacter"], (json{{"name", "Ada"}, {"description", "Tall, grey coat."}, {"voice", "Low."}}));
  EXPECT_EQ(request["baseLikeness"], "related");
  EXPECT_EQ(sentPictureLabels(),
            (std::vector<std::string>{"Base character sheet: Ada", "Reference picture from the author: Coat"}));
  EXPECT_EQ(bodies[0]["model"], "gpt-6.1-sol");
  EXPECT_EQ(bodies[0]["instructions"], NativeCharacterDesign::instructions);
  EXPECT_EQ(platform::Text::graphemeCount(NativeCharacterDesign::instructions), 2407u);
}

TEST_F(CharacterDesignTest, TheBaseAndThePicturesFollowTheChoices) {
  put(chapterDocument());
  struct Case {
    std::string name;
    bool invent;
    std::string base;
    NativeCharacterLikeness likeness;
    std::vector<std::string> pictures;
    std::optional<std::string> baseLikeness;
    std::string task;
  };
  const std::string design = "Design or revise the character the author is asking for.";
  const std::vector<Case> cases = {
      {"invented", true, "Ada", NativeCharacterLikeness::same, {}, std::nullopt,
       "Invent a completely new character; do not base them on anyone in the cast or the pictures."},
      {"not related", false, "ada", NativeCharacterLikeness::new_, {"Reference picture from the author: Coat"}, "new",
       design},
      {"a base nobody is called", false, "Zed", NativeCharacterLikeness::same,
       {"Reference picture from the author: Coat"}, std::nullopt, design},
      {"the same face", false, "Ada", NativeCharacterLikeness::same,
       {"Base character sheet: Ada", "Reference picture from the author: Coat"}, "same", design},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bodies.clear();
    NativeCharacterDesignTurn made = turn();
    made.invent = c.invent;
    made.base = c.base;
    made.likeness = c.likeness;
    made.references.emplace_back("Coat", upload("coat.png", test::encodedImage(".png")));
    this->design(made);
    const json request = sentRequest();
    EXPECT_EQ(sentPictureLabels(), c.pictures);
    EXPECT_EQ(request.contains("baseCharacter"), c.baseLikeness.has_value());
    EXPECT_EQ(request.contains("baseLikeness"), c.baseLikeness.has_value());
    if (c.baseLikeness) {
      EXPECT_EQ(request["baseLikeness"], *c.baseLikeness);
    }
    EXPECT_EQ(request["task"], c.task);
  }
}

TEST_F(CharacterDesignTest, AMissingBaseSheetLeavesThePictureOut) {
  json document = chapterDocument();
  document["references"][0]["file"] = "gone.png";
  put(document);
  NativeCharacterDesignTurn made = turn();
  made.base = "Ada";
  design(made);
  EXPECT_TRUE(sentPictureLabels().empty());
  EXPECT_EQ(sentRequest()["baseLikeness"], "same");
}

TEST_F(CharacterDesignTest, AStopWhileTheModelAnswersEndsTheTurn) {
  put(chapterDocument());
  std::stop_source stop;
  text.server().set_post_routing_handler([&](const httplib::Request&, httplib::Response&) { stop.request_stop(); });
  services.stop = stop.get_token();
  EXPECT_THROW(design(turn()), platform::TaskCancelled);
}

TEST(CharacterDesignAnswer, ReadsTheDraftFromTheAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    std::string reply;
    NativeCharacterDraft draft;
  };
  const std::vector<Case> cases = {
      {"prose and a code fence around the object",
       "Sure!\n```json\n{\"reply\":\"ok\",\"name\":\"Nia\",\"description\":\"Tall.\",\"voice\":\"Low.\"}\n```", "ok",
       {"Nia", "Tall.", "Low."}},
      {"no reply, fields trimmed", R"({"name":"  Nia ","description":"\n Tall. ","voice":7})", "", {"Nia", "Tall.", ""}},
      {"long fields cut",
       json{{"reply", repeated("r", 1200)}, {"name", repeated("n", 300)}, {"description", repeated("d", 5000)},
            {"voice", repeated("v", 1001)}}
           .dump(),
       repeated("r", 1000), {repeated("n", 200), repeated("d", 4000), repeated("v", 1000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [reply, draft] = NativeCharacterDesign::parse(c.answer);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(draft, c.draft);
  }
}

TEST(CharacterDesignAnswer, AnAnswerWithoutADescriptionIsRefused) {
  const std::vector<std::string> answers = {R"({"reply":"ok","description":"   "})", R"({"reply":"ok"})",
                                            R"({"description":42})", "[\"Tall.\"]", "Tall, with a coat.", "{broken}"};
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    try {
      NativeCharacterDesign::parse(answer);
      ADD_FAILURE() << "accepted";
    } catch (const NativeFailure& error) {
      EXPECT_EQ(error.message,
                "The model\u2019s answer had no character description. Try again, or type the description yourself.");
    }
  }
}

TEST(CharacterDesignRecords, ADraftNeedsAllThreeFields) {
  const NativeCharacterDraft draft{"Nia", "Tall.", "Low."};
  const json stored = draft;
  EXPECT_EQ(stored, (json{{"name", "Nia"}, {"description", "Tall."}, {"voice", "Low."}}));
  EXPECT_EQ(stored.get<NativeCharacterDraft>(), draft);
  EXPECT_THROW((json{{"name", "Nia"}, {"description", "Tall."}}.get<NativeCharacterDraft>()), NativeFailure);

  const NativeCharacterChatMessage first("author", "Hi"), second("author", "Hi");
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(NativeCharacterReference("Coat", "/tmp/coat.png").id, "/tmp/coat.png");
  EXPECT_EQ(likenessCases(), (std::vector<NativeCharacterLikeness>{NativeCharacterLikeness::same,
                                                                    NativeCharacterLikeness::related,
                                                                    NativeCharacterLikeness::new_}));
  EXPECT_EQ(title(NativeCharacterLikeness::new_), "Not related");
  EXPECT_FALSE(editsBase(NativeCharacterLikeness::new_));
}

TEST_F(CharacterDesignTest, OffersEveryTakesKeyframesThatExist) {
  library.media(chapter, "open-1.png", test::encodedImage(".png"));
  library.media(chapter, "close-1.png", test::encodedImage(".png"));
  library.media(chapter, "close-2.png", test::encodedImage(".png"));
  json document = chapterDocument();
  document["shots"] = {{{"id", "t1"}, {"number", 1}, {"title", "Gate"}, {"keyframeId", "k1"}, {"endKeyframeId", "k2"}},
                       {{"id", "t2"}, {"number", 2}, {"title", "Beach"}, {"keyframeId", "k3"}, {"endKeyframeId", "k4"}}};
  document["keyframes"] = {test::version("k1", "t1", "open-1.png"), test::version("k2", "t1", "close-1.png"),
                           test::version("k3", "t2", "missing.png"), test::version("k4", "t2", "close-2.png")};
  put(document);

  const auto candidates = takeKeyframeImages(engine(), chapter);

  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].id, "k1");
  EXPECT_FALSE(candidates[0].closing);
  EXPECT_EQ(candidates[0].takeTitle, "Gate");
  EXPECT_EQ(candidates[1].id, "k2");
  EXPECT_TRUE(candidates[1].closing);
  EXPECT_EQ(candidates[2].id, "k4");
  EXPECT_EQ(candidates[2].takeNumber, 2);
  EXPECT_EQ(candidates[2].takeTitle, "Beach");
  EXPECT_EQ(candidates[2].file, mediaOf(chapter) / "close-2.png");
}

TEST_F(CharacterDesignTest, ARefusedCharacterChangesNothing) {
  put(chapterDocument());
  const json before = storedChapter(chapter);
  struct Case {
    std::string name;
    NativeCharacterDraft draft;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an object's name", {" lantern ", "Small.", ""}, "lantern is already in this chapter. Choose another name."},
      {"a character's name in other case", {"MARA", "Small.", ""}, "MARA is already in this chapter. Choose another name."},
      {"a 201-character name", {repeated("n", 201), "Small.", ""}, "Name the character (up to 200 characters)."},
      {"a blank name before a blank description", {"  ", " ", ""}, "Name the character (up to 200 characters)."},
      {"a blank description", {"Nia", " \n", ""}, "Describe the character in up to 4,000 characters."},
      {"a 4,001-character description", {"Nia", repeated("d", 4001), ""},
       "Describe the character in up to 4,000 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      createCharacter(engine(), chapter, c.draft, std::nullopt, NativeCharacterLikeness::same);
      ADD_FAILURE() << "created";
    } catch (const NativeFailure& error) {
      EXPECT_EQ(error.message, c.message);
    }
  }
  EXPECT_EQ(storedChapter(chapter), before);
}

TEST_F(CharacterDesignTest, ADesignedCharacterJoinsTheCastLast) {
  put(chapterDocument());
  struct Case {
    std::string name;
    std::optional<std::string> basedOn;
    NativeCharacterLikeness likeness;
    json expected;
  };
  const std::vector<Case> cases = {
      {"based on Ada", "ada", NativeCharacterLikeness::related,
       {{"name", "Nia"}, {"description", "Tall."}, {"voice", repeated("v", 1000)}, {"designed", true},
        {"basedOn", "ada"}, {"likeness", "related"}, {"elevenLabsVoiceId", "voice-ada"},
        {"elevenLabsVoice", {{"name", "Ada's voice"}}}}},
      {"based on someone without a voice", "Mara", NativeCharacterLikeness::new_,
       {{"name", "Nia"}, {"description", "Tall."}, {"voice", repeated("v", 1000)}, {"designed", true},
        {"basedOn", "Mara"}, {"likeness", "new"}}},
      {"based on nobody", "Zed", NativeCharacterLikeness::same,
       {{"name", "Nia"}, {"description", "Tall."}, {"voice", repeated("v", 1000)}, {"designed", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(chapterDocument());
    const std::string name =
        createCharacter(engine(), chapter, {"  Nia \n", " Tall. ", repeated("v", 1500)}, c.basedOn, c.likeness);
    EXPECT_EQ(name, "Nia");
    const json characters = storedChapter(chapter)["characters"];
    ASSERT_EQ(characters.size(), 4u);
    EXPECT_EQ(characters.back(), c.expected);
    EXPECT_EQ(characters[0]["name"], "Ada");
  }
}

}  // namespace
