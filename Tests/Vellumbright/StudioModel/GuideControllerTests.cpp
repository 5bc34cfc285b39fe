#include "Vellumbright/StudioModel/GuideController.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::eventually;

const char* const doneChapter = "aaaaaaaa-0000-4000-8000-0000000000d1";
const char* const emptyChapter = "aaaaaaaa-0000-4000-8000-0000000000e1";

// Runs a guide refresh to its end, handling events meanwhile.
void finish(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  [](QCoro::Task<> running, std::shared_ptr<bool> flag) -> QCoro::Task<> {
    co_await std::move(running);
    *flag = true;
  }(std::move(task), done);
  EXPECT_TRUE(eventually([&] { return *done; }));
}

class GuideControllerTest : public test::StudioFixture {
 protected:
  void TearDown() override {
    test::StudioFixture::TearDown();
    auto& defaults = platform::UserDefaults::standard();
    defaults.remove(GuideController::visibleKey);
    defaults.remove(GuideController::marksKey);
  }

  GuideController& guide() { return studio->guide(); }

  // Two chapters in the library before the studio opens it: one whose every counted stage is
  // complete (no export yet), and one without takes.
  void writeChapters() {
    std::filesystem::create_directories(mediaRoot());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    const json take = {{"id", "t1"}, {"number", 1}, {"title", "T"}, {"role", ""}, {"mode", "VOICE_OVER"},
                       {"start", 0.0}, {"end", 1.0}, {"text", ""}};
    save(writer,
         {{"_id", doneChapter}, {"id", doneChapter}, {"title", "Dune"}, {"chapter", "Chapter 1"},
          {"shots", json::array({take})},
          {"keyframes", json::array({{{"id", "k1"}, {"shotId", "t1"}}})},
          {"renderJobs", json::array({{{"id", "r1"}, {"shotId", "t1"}, {"status", "completed"}, {"file", "v.mp4"}}})}},
         0);
    save(writer,
         {{"_id", emptyChapter}, {"id", emptyChapter}, {"title", "Dune"}, {"chapter", "Chapter 2"},
          {"shots", json::array()}},
         0);
    writer.close();
  }
};

TEST_F(GuideControllerTest, ReadsOnlySettingsOfTheRightShape) {
  struct Case {
    const char* name;
    json visible;
    json marks;
    bool expectVisible;
    std::map<std::string, std::vector<std::string>> expectMarks;
  };
  const std::vector<Case> cases = {
      {"a flag and a map of lists", false, {{"c1", {"refine"}}}, false, {{"c1", {"refine"}}}},
      {"text in place of the flag shows the guide", "false", {{"c1", {"refine"}}}, true, {{"c1", {"refine"}}}},
      {"marks as a list are ignored", true, json::array({"refine"}), true, {}},
      {"a list holding a number is ignored", true, {{"c1", {"refine", 3}}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& defaults = platform::UserDefaults::standard();
    defaults.set(GuideController::visibleKey, c.visible);
    defaults.set(GuideController::marksKey, c.marks);
    makeStudio();
    EXPECT_EQ(guide().guideVisible(), c.expectVisible);
    EXPECT_EQ(guide().guideMarks(), c.expectMarks);
    // Nothing is written back while reading.
    EXPECT_EQ(*defaults.value(GuideController::visibleKey), c.visible);
  }
}

TEST_F(GuideControllerTest, MarksAreStoredSortedPerChapterAndReadBack) {
  studio->setSelectedChapterID(std::string("c1"));
  int announced = 0;
  QObject watching;
  QObject::connect(&guide(), &GuideController::guideChanged, &watching, [&] { ++announced; });
  guide().markGuide(GuideStep::refine, true);
  guide().markGuide(GuideStep::perfect, true);
  EXPECT_EQ(announced, 2);
  auto& defaults = platform::UserDefaults::standard();
  EXPECT_EQ(*defaults.value(GuideController::marksKey), json({{"c1", {"perfect", "refine"}}}));

  makeStudio();
  EXPECT_EQ(guide().guideMarks(), (std::map<std::string, std::vector<std::string>>{{"c1", {"perfect", "refine"}}}));

  studio->setSelectedChapterID(std::string("c1"));
  guide().markGuide(GuideStep::refine, false);
  guide().markGuide(GuideStep::perfect, false);
  EXPECT_EQ(*defaults.value(GuideController::marksKey), json({{"c1", json::array()}}));
  // Without a chapter nothing is marked.
  studio->setSelectedChapterID(std::nullopt);
  guide().markGuide(GuideStep::voices, true);
  EXPECT_EQ(*defaults.value(GuideController::marksKey), json({{"c1", json::array()}}));
}

TEST_F(GuideControllerTest, VisibilityIsSavedOnEveryAssignmentAndAnnouncedOnChange) {
  int announced = 0;
  QObject watching;
  QObject::connect(&guide(), &GuideController::guideChanged, &watching, [&] { ++announced; });
  ASSERT_TRUE(guide().guideVisible());
  guide().setGuideVisible(true);
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(platform::UserDefaults::standard().boolean(GuideController::visibleKey), true);
  guide().setGuideVisible(false);
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(platform::UserDefaults::standard().boolean(GuideController::visibleKey), false);
}

TEST_F(GuideControllerTest, TheNextStepFollowsTheCountsAndTheMarks) {
  // No chapter: story, and nothing is done.
  EXPECT_EQ(guide().guideNext(), GuideStep::story);
  writeChapters();
  ASSERT_TRUE(startEngine());

  studio->setSelectedChapterID(std::string(emptyChapter));
  finish(guide().refreshGuide());
  ASSERT_TRUE(guide().guideProgress());
  EXPECT_EQ(guide().guideNext(), GuideStep::story);
  for (const auto step : {GuideStep::cast, GuideStep::storyboards, GuideStep::render}) {
    EXPECT_FALSE(guide().guideDone(step)) << rawValue(step);
  }

  studio->setSelectedChapterID(std::string(doneChapter));
  finish(guide().refreshGuide());
  ASSERT_TRUE(guide().guideProgress());
  EXPECT_EQ(guide().guideProgress()->takes, 1);
  // Every counted stage is complete; perfect is marked and refine is not.
  guide().markGuide(GuideStep::perfect, true);
  EXPECT_EQ(guide().guideNext(), GuideStep::refine);
  // No speaking characters: voices counts as done without a mark, and its mark changes nothing.
  EXPECT_TRUE(guide().guideDone(GuideStep::voices));
  guide().markGuide(GuideStep::voices, false);
  EXPECT_TRUE(guide().guideDone(GuideStep::voices));
  guide().markGuide(GuideStep::refine, true);
  EXPECT_EQ(guide().guideNext(), GuideStep::export_);
  // Marks are read only by the steps that take them.
  guide().markGuide(GuideStep::export_, true);
  EXPECT_FALSE(guide().guideDone(GuideStep::export_));
  EXPECT_EQ(guide().guideNext(), GuideStep::export_);

  // Without a connected engine the counts go.
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  finish(guide().refreshGuide());
  EXPECT_FALSE(guide().guideProgress());
  EXPECT_EQ(guide().guideNext(), GuideStep::story);
}

TEST_F(GuideControllerTest, CountsThatArriveAfterAChapterSwitchAreDropped) {
  writeChapters();
  ASSERT_TRUE(startEngine());
  studio->setSelectedChapterID(std::string(doneChapter));
  auto reading = guide().refreshGuide();
  // The user picks another chapter while the first chapter's counts are read.
  studio->setSelectedChapterID(std::string(emptyChapter));
  finish(std::move(reading));
  EXPECT_FALSE(guide().guideProgress());
  EXPECT_EQ(guide().guideNext(), GuideStep::story);
}

TEST_F(GuideControllerTest, AChapterThatCannotBeReadLeavesTheGuideWithoutCounts) {
  ASSERT_TRUE(startEngine());
  studio->setSelectedChapterID(std::string("not-a-chapter"));
  // The chapter switch starts loads of its own that may report the missing chapter; only the
  // guide's read is under test, so it must leave whatever they said as it was.
  ASSERT_TRUE(settleShortCalls());
  const auto before = studio->error();
  finish(guide().refreshGuide());
  EXPECT_FALSE(guide().guideProgress());
  EXPECT_EQ(studio->error(), before);
}

}  // namespace
}  // namespace vb
