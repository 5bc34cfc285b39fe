#include "VellumbrightCore/StagePlan/StageScript.hpp"

#include <clocale>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vb;

namespace {

// The process under a German locale (decimal comma) for the length of a test.
class GermanLocale {
 public:
  GermanLocale() : before(std::setlocale(LC_ALL, nullptr)), global(std::locale()) {
    german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (german) std::locale::global(std::locale("de_DE.UTF-8"));
  }
  ~GermanLocale() {
    std::setlocale(LC_ALL, before.c_str());
    std::locale::global(global);
  }
  bool german = false;

 private:
  std::string before;
  std::locale global;
};

class StageScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(locale.german) << "de_DE.UTF-8 is not installed"; }
  GermanLocale locale;
};

StageSet kitchen() {
  StageSet set;
  set.id = "scene-3";
  set.number = 3;
  set.title = "Kitchen";
  set.stageSize = 10.5;
  return set;
}

TEST_F(StageScriptTest, BareSetIsTheHeaderAndTheStageSize) {
  EXPECT_EQ(StageScript::scene(kitchen(), {}), "SCENE 3 · Kitchen\nStage: 11 × 11 m");
  struct Case {
    std::vector<std::int64_t> numbers;
    double size;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{7, 3, 5}, 10.5, "SCENE 3 · Kitchen · takes 3–7\nStage: 11 × 11 m"},
      {{4}, 6.4, "SCENE 3 · Kitchen · takes 4–4\nStage: 6 × 6 m"},
      // Halves go away from zero, not to the even neighbour.
      {{}, 12.5, "SCENE 3 · Kitchen\nStage: 13 × 13 m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StageSet set = kitchen();
    set.stageSize = c.size;
    EXPECT_EQ(StageScript::scene(set, c.numbers), c.text);
  }
}

TEST_F(StageScriptTest, FullSetListsPiecesSizesAndGroups) {
  StageSet set = kitchen();
  set.title = "";
  set.setting = "A kitchen at night.";
  set.environment = "Tiled floor.";
  set.props = {{"table", "table", 1.8, 0.75, 0.9, 1.25, -2, 0.5, ""},
               {"lamp", "generic", 0.05, 0.45, 0.099, 1, -2, -90, "table"}};
  set.sizes = {{"Alice", "character", 1.7, 0, 0}, {"key", "object", 0.05, 0.996, 0}};
  set.groups = {{"chess", {"king", "queen"}, "on the board"}, {"pair", {"a", "b"}, ""}};
  EXPECT_EQ(StageScript::scene(set, {2}),
            "SCENE 3 ·  · takes 2–2\n"
            "Setting: A kitchen at night.\n"
            "Environment: Tiled floor.\n"
            "Stage: 11 × 11 m\n"
            "Set pieces:\n"
            "  • table — table, 1.8 m × 0.75 m × 0.90 m (w × h × d) at (1.2, -2.0)\n"
            "  • lamp — generic, 5 cm × 0.45 m × 10 cm (w × h × d) at (1.0, -2.0), turned -90°, on table\n"
            "Sizes:\n"
            "  • Alice — 1.7 m tall\n"
            "  • key — 1.0 m × 5 cm × 0.0 m\n"
            "Groups:\n"
            "  • chess: king, queen — on the board\n"
            "  • pair: a, b");
}

TEST_F(StageScriptTest, FacingsAndLengthsReadTheSameInEveryLocale) {
  const std::vector<std::pair<double, std::string>> facings = {
      {22.9, "23° toward camera"}, {23, "23° front-right"}, {157, "157° back-right"}, {157.5, "158° away"},
      {200, "-160° away"},         {-180, "-180° away"},    {360, "0° toward camera"}, {45, "45° front-right"},
      {-90, "-90° left"},          {90, "90° right"},       {-120, "-120° back-left"}, {-30, "-30° front-left"},
      {0.5, "0° toward camera"},   {-0.2, "-0° toward camera"}};
  for (const auto& [angle, text] : facings) {
    SCOPED_TRACE(angle);
    EXPECT_EQ(StageScript::facing(angle), text);
  }
  const std::vector<std::pair<double, std::string>> lengths = {
      {0, "0.0 m"}, {0.099, "10 cm"}, {0.996, "1.0 m"}, {1.8, "1.8 m"}, {0.45, "0.45 m"}, {0.05, "5 cm"}};
  for (const auto& [metres, text] : lengths) {
    SCOPED_TRACE(metres);
    EXPECT_EQ(StageScript::length(metres), text);
  }
}

StageBlocking blocking() {
  StageBlocking made;
  made.takeID = "t4";
  made.number = 4;
  made.duration = 6.25;
  made.camera = {1, 2.5, 8, 0, 1, 0};
  made.source = "automatic";
  return made;
}

TEST_F(StageScriptTest, TakeWithoutCameraPathShowsTheFixedCamera) {
  StageBlocking take = blocking();
  EXPECT_EQ(StageScript::take(take, "", nullptr),
            "TAKE 4 · 6.2 s\nSource: automatic layout\nCamera: from (1.0, 2.5, 8.0) toward (0.0, 1.0, 0.0)");
  take.source = "gpt-6.1-sol";
  take.shot = "";
  take.cameraKeys = std::vector<StageCameraKey>{};
  EXPECT_EQ(StageScript::take(take, "The door", nullptr),
            "TAKE 4 · 6.2 s · The door\nSource: gpt-6.1-sol\nShot: \nCamera path:");
}

TEST_F(StageScriptTest, TakeListsCameraKeysGroupsAndEveryActorsKeys) {
  StageBlocking take = blocking();
  take.shot = "wide";
  take.cameraMove = "slow push in";
  take.cameraKeys = std::vector<StageCameraKey>{{0, 1, 2.5, 8, 0, 1, 0, 40}, {12.25, 0.5, 2, 6, 0, 0.9, 0, 35.5}};
  take.groups = std::vector<StageGroup>{{"chess", {"king", "queen"}, "on the board"}};
  StageActor alice{"Alice", "character", "walks to the door", {}, std::nullopt, std::nullopt, std::nullopt,
                   "around the table", "chess"};
  alice.keys = {{0, 0, 1, 200, std::nullopt, std::nullopt}, {3, 1.25, -1, 45, "crouching", "table"},
                {6, 2, -1, 0, "sit", ""}};
  StageActor lamp{"lamp", "object", "", {{0, 1, -2, 90, "stand", "table"}}, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt};
  take.actors = {alice, lamp};
  StageSet set = kitchen();
  set.sizes = {{"Alice", "character", 1.2, 0, 0}, {"lamp", "object", 0.45, 0.05, 0.3}};
  EXPECT_EQ(StageScript::take(take, "", &set),
            "TAKE 4 · 6.2 s\n"
            "Source: automatic layout\n"
            "Shot: wide · slow push in\n"
            "Camera path:\n"
            "    0.0 s  at (1.0, 2.5, 8.0) toward (0.0, 1.0, 0.0), lens 40°\n"
            "   12.2 s  at (0.5, 2.0, 6.0) toward (0.0, 0.9, 0.0), lens 36°\n"
            "Group chess: king, queen — on the board\n"
            "\n"
            "Alice (1.2 m tall) — walks to the door · group chess\n"
            "  Path: around the table\n"
            "    0.0 s  stand  at (0.0, 1.0) facing -160° away\n"
            "    3.0 s  crouch at (1.2, -1.0) facing 45° front-right on table\n"
            "    6.0 s  sit    at (2.0, -1.0) facing 0° toward camera\n"
            "\n"
            "lamp (5 cm × 0.45 m × 0.30 m)\n"
            "    0.0 s  at (1.0, -2.0) on table");
}

}  // namespace
