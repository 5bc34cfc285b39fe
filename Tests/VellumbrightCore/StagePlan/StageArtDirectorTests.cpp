#include "VellumbrightCore/StagePlan/StageArtDirector.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "StageModelServer.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/Images.hpp"

using namespace vb;
using nlohmann::json;

namespace {

class StageArtDirectorTest : public test::StagePlanFixture {
 protected:
  void storeChapter(const std::string& model) {
    store(json::array({test::stageTakeObject("t1", 1, {"Alice", "Bob"}, {"key"},
                                             {{"text", std::string(2500, 'a')},
                                              {"visual", "Alice kneels."},
                                              {"videoPrompt", "Slow push in."},
                                              {"continuity", 7},
                                              {"role", std::string(3000, 'r')}})}),
          model, [](json& chapter) { chapter["style"] = "Ink and watercolour."; });
    chapter = load(*library.engine, test::chapterA).project;
    take = chapter["shots"][0];
  }

  NativeStageKeyframePrompt request() {
    return {chapter, take, refs, blockout, legend, notes, false, false};
  }

  std::string write(bool closing = false) {
    NativeStageKeyframePrompt made = request();
    made.closing = closing;
    return writeStageKeyframePrompt(made, plain());
  }

  json chapter;
  json take;
  std::vector<NativeKeyframes::Reference> refs = {
      {"supporting", "still.png", std::nullopt, std::nullopt, "png", "image/png", ""},
      {"character", "ALICE", "c1", std::nullopt, "png", "image/png", "ignored"},
      {"object", "lamp", "o1", std::nullopt, "png", "image/png", ""},
      {"style", "Moody", "s1", std::nullopt, "png", "image/png", ""},
      {"opening", "Opening", std::nullopt, std::nullopt, "png", "image/png", ""}};
  std::string blockout = "\x89PNG blockout bytes";
  std::map<std::string, std::string> legend = {{"key", "#00FF00"}, {"Bob", "#0000FF"}, {"Alice", "#C4583A"}};
  std::string notes = std::string(5000, 'n');
};

TEST_F(StageArtDirectorTest, RequestCarriesTheDocumentAndTheBlockout) {
  storeChapter(test::openAI);
  models.answer({{"prompt", "  Paint Alice from Input image 2.  \n"}});
  EXPECT_EQ(write(), "Paint Alice from Input image 2.\nNo overlay text, subtitles, labels, watermarks or invented logos.");

  const auto asked = models.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].name, std::optional<std::string>("stage_keyframe_prompt"));
  EXPECT_EQ(asked[0].maxOutputTokens, std::optional<long long>(3000));
  EXPECT_EQ(asked[0].schema["required"], json::array({"prompt"}));
  EXPECT_NE(asked[0].instructions.find("paints the finished opening keyframe."), std::string::npos);
  ASSERT_EQ(asked[0].images.size(), 1u);
  EXPECT_EQ(asked[0].images[0], std::make_pair(std::string("image/png"), blockout));

  const json& input = asked[0].input;
  EXPECT_EQ(input["frame"], "16:9 landscape");
  EXPECT_EQ(input["take"]["text"], std::string(2000, 'a'));
  EXPECT_EQ(input["take"]["visualDirection"], "Alice kneels.");
  EXPECT_EQ(input["take"]["renderPrompt"], "Slow push in.");
  EXPECT_EQ(input["take"]["continuity"], "");
  EXPECT_EQ(input["take"]["speaker"], std::string(3000, 'r'));
  EXPECT_EQ(input["take"]["mode"], "DIALOGUE");
  EXPECT_EQ(input["chapterStyle"], "Ink and watercolour.");
  EXPECT_EQ(input["authorNotes"], notes);
  EXPECT_EQ(input["colourKey"], json::parse(R"([{"figureColour":"#C4583A","is":"Alice"},
      {"figureColour":"#0000FF","is":"Bob"},{"figureColour":"#00FF00","is":"key"}])"));
  EXPECT_EQ(input["inputImages"], json::parse(R"J([
      {"inputImage":1,"is":"the 3D blockout of this take (composition to keep)","name":"still.png","description":""},
      {"inputImage":2,"is":"character sheet of ALICE","name":"ALICE","description":"A girl in a blue dress."},
      {"inputImage":3,"is":"object sheet of lamp","name":"lamp","description":""},
      {"inputImage":4,"is":"style reference Moody (palette and treatment only)","name":"Moody","description":""},
      {"inputImage":5,"is":"the take's opening keyframe (setting, light, costumes and objects to keep)","name":"Opening","description":""}])J"));
}

TEST_F(StageArtDirectorTest, ClosingPortraitAndLocalModel) {
  storeChapter(test::ollama);
  refs.clear();
  legend.clear();
  models.answer({{"prompt", "Closing."}});
  NativeStageKeyframePrompt made = request();
  made.closing = true;
  made.portrait = true;
  writeStageKeyframePrompt(made, plain());
  const auto asked = models.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].images.empty());
  EXPECT_NE(asked[0].instructions.find("paints the finished CLOSING keyframe: "), std::string::npos);
  EXPECT_EQ(asked[0].instructions.find("paints the finished opening keyframe."), std::string::npos);
  EXPECT_EQ(asked[0].input["frame"], "9:16 portrait");
  EXPECT_EQ(asked[0].input["colourKey"], json::array());
  EXPECT_EQ(asked[0].input["inputImages"], json::array());
  EXPECT_EQ(StageArtDirector::instructions(true).find("paints the finished opening keyframe."), std::string::npos);
}

TEST_F(StageArtDirectorTest, AnswersWithoutATextPromptFail) {
  storeChapter(test::openAI);
  for (const json& answer : {json{{"prompt", "   \n "}}, json{{"prompt", 5}}, json::array({"x"})}) {
    SCOPED_TRACE(answer.dump());
    models.answer(answer);
    EXPECT_EQ(test::failureMessage([&] { write(); }), "The script model returned no prompt.");
  }
}

TEST_F(StageArtDirectorTest, LongPromptIsCutBeforeTheClosingLine) {
  storeChapter(test::openAI);
  models.answer({{"prompt", std::string(40'000, 'p')}});
  EXPECT_EQ(write(), std::string(31'800, 'p') + "\nNo overlay text, subtitles, labels, watermarks or invented logos.");
}

TEST_F(StageArtDirectorTest, KeyframeGenerationsWriterUsesTheArtDirector) {
  storeChapter(test::openAI);
  models.answer({{"prompt", "From the stage."}});
  NativeStageKeyframePrompt made = request();
  made.credentials = [](const std::string&) -> std::optional<std::string> { return "key"; };
  made.send = models.plainSend();
  EXPECT_EQ(writeStageKeyframePrompt(made),
            "From the stage.\nNo overlay text, subtitles, labels, watermarks or invented logos.");
  EXPECT_EQ(models.asked().size(), 1u);
}

}  // namespace
