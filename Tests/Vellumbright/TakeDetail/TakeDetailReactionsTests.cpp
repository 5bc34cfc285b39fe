#include <sys/stat.h>

#include <algorithm>

#include <QDialog>
#include <QToolButton>

#include "../StudioModel/StudioMediaSupport.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/MainWindow/MainWindowState.hpp"
#include "Vellumbright/MainWindow/SheetPresenter.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/TakeDetail/TakeDetailPane.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using test::chapterA;
using test::chapterB;
using test::eventually;

class TakeDetailReactionsTest : public test::StudioMediaFixture {
 protected:
  void SetUp() override {
    makeVideoPlayer = [this] {
      video = std::make_shared<test::FakeVideo>();
      return std::make_unique<test::SettableVideoPlayer>(video);
    };
  }
  void TearDown() override {
    view.reset();
    test::StudioMediaFixture::TearDown();
  }
  void makeView() {
    view = std::make_unique<StudioView>(*studio);
    view->reactionStep = [this](const std::string& name) { steps.push_back(name); };
    view->show();
  }
  // Lets every load the reactions started end.
  bool idle() {
    return settleShortCalls() && eventually([&] {
             test::processPendingEvents();
             return !studio->loading() && studio->pools().shortCalls->activeThreadCount() == 0;
           });
  }
  int count(const std::string& name) const { return static_cast<int>(std::count(steps.begin(), steps.end(), name)); }

  std::unique_ptr<StudioView> view;
  std::vector<std::string> steps;
  std::shared_ptr<test::FakeVideo> video;
};

TEST_F(TakeDetailReactionsTest, ASelectionLoadsWhatItNeedsAndNoMore) {
  open();
  store(test::chapterDocument(chapterA, 3));
  store(test::chapterDocument(chapterB, 2, "Chapter 2"));
  makeView();
  ASSERT_TRUE(idle());

  steps.clear();
  studio->setSelectedChapterID(std::string(chapterA));
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("loadTakes"), 1);
  EXPECT_EQ(count("refreshStageScenes"), 1);
  EXPECT_EQ(count("finishTakeAudio"), 1);
  EXPECT_GE(count("loadTakeAudio"), 1);
  // The chapter's own reaction ends with the take's video, after its takes.
  const auto takes = std::find(steps.begin(), steps.end(), "loadTakes");
  EXPECT_NE(std::find(takes, steps.end(), "loadVideo"), steps.end());

  steps.clear();
  studio->setSelectedTakeID(std::string("take-1"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("loadTakes"), 0);
  EXPECT_EQ(count("loadVideo"), 1);
  EXPECT_EQ(count("loadTakeAudio"), 1);
  EXPECT_EQ(count("refreshStageScenes"), 0);

  steps.clear();
  studio->setSelectedChapterID(std::string(chapterA));
  studio->setSelectedTakeID(std::string("take-1"));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(steps.empty());

  steps.clear();
  studio->setSelectedChapterID(std::string(chapterB));
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("loadTakes"), 1);
  EXPECT_EQ(count("refreshStageScenes"), 1);
  EXPECT_EQ(count("finishTakeAudio"), 1);
}

TEST_F(TakeDetailReactionsTest, ClosingTheTakeVideoViewerPausesTheVideo) {
  open();
  store(test::chapterDocument(chapterA, 2));
  put("v.mp4");
  nlohmann::json document = test::chapterDocument(chapterA, 2);
  document["renderJobs"] = nlohmann::json::array(
      {{{"id", "r1"}, {"shotId", "take-0"}, {"status", "completed"}, {"file", "v.mp4"}}});
  store(document);
  makeView();
  view->sheets().bind(SheetBinding::showTakeVideo, [](QWidget* window) -> QDialog* { return new QDialog(window); });
  studio->setSelectedChapterID(std::string(chapterA));
  ASSERT_TRUE(idle());
  studio->setSelectedTakeID(std::string("take-0"));
  ASSERT_TRUE(idle());
  ASSERT_NE(studio->player(), nullptr);
  view->state().setShowTakeVideo(true);
  auto* sheet = view->sheets().sheet(SheetBinding::showTakeVideo);
  ASSERT_NE(sheet, nullptr);
  const int before = video->pauses;
  sheet->reject();
  test::processPendingEvents();
  EXPECT_EQ(video->pauses, before + 1);
  EXPECT_FALSE(view->state().showTakeVideo());
}

class ToolbarStageTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    platform::UserDefaults::standard().remove("native.stageApp");
    fs::create_directories(folder.path() / "bin");
    fs::create_directories(folder.path() / "studio");
    stageLaunch.studioFolder = folder.path() / "studio";
    // A stage program on the search path that writes its arguments down.
    const fs::path program = folder.path() / "bin" / "VellumbrightStage";
    test::writeFile(program, "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > '" + record().string() +
                                 ".part'\nmv '" + record().string() + ".part' '" + record().string() + "'\n");
    ::chmod(program.c_str(), 0755);
    stageLaunch.searchPath = (folder.path() / "bin").string() + ":/usr/bin:/bin";
    makeStudio();
    view = std::make_unique<StudioView>(*studio);
    view->show();
  }
  void TearDown() override {
    view.reset();
    test::StudioFixture::TearDown();
  }
  fs::path record() const { return folder.path() / "arguments.txt"; }
  std::unique_ptr<StudioView> view;
};

TEST_F(ToolbarStageTest, TheStageButtonNeedsOnlyAChapterAndOpensItWithoutATake) {
  auto* stage = view->findChild<QToolButton*>("c_df3abe357ce87a45");
  ASSERT_NE(stage, nullptr);
  EXPECT_FALSE(stage->isEnabled());
  // No library is open: a chapter id is enough.
  studio->setSelectedChapterID(std::string(chapterA));
  ASSERT_TRUE(eventually([&] { return stage->isEnabled(); }));
  QTest::mouseClick(stage, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
  EXPECT_EQ(test::readFile(record()), "1\n" + studio->stage().stageLink(chapterA, std::nullopt));
}

}  // namespace
}  // namespace vb
