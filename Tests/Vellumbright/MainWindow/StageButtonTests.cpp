#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include "../StudioFixture.hpp"
#include "StageAppStandIn.hpp"
#include "Platform/UserDefaults.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/RunProgram.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using test::eventually;

class StageButtonTest : public test::StageAppStandIn {
 protected:
  QToolButton* button(const char* id) const { return view->findChild<QToolButton*>(id); }

  // Looks through the visible activity lines for an exact match instead of reading a fixed one,
  // since a message changes its place as others arrive.
  bool activityShows(const std::string& line) const {
    for (auto* label : view->findChildren<QLabel*>()) {
      if (label->objectName().startsWith("activity") && label->isVisible() && label->text().toStdString() == line) return true;
    }
    return false;
  }


};

TEST_F(StageButtonTest, OpenATakeInTheStageAppAndHearItsPublication) {
  // Other test processes share the session bus; this chapter id is this process's own.
  const std::string chapter = "moby-" + std::to_string(::getpid());
  {
    fs::create_directories(mediaRoot());
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    save(writer, test::chapterDocument(chapter, 4), 0);
    writer.close();
  }
  EXPECT_FALSE(button("c_df3abe357ce87a45")->isEnabled());
  QTest::mouseClick(button("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected() && studio->chapters().size() == 1; }));
  studio->setSelectedChapterID(chapter);
  ASSERT_TRUE(eventually([&] { return !studio->takes().empty(); }));
  studio->setSelectedTakeID(std::string("take-2"));
  ASSERT_TRUE(eventually([&] { return button("c_df3abe357ce87a45")->isEnabled(); }));

  QTest::mouseClick(button("c_df3abe357ce87a45"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
  // The 1 is the argument count: a link split in two on its way to the program would show as 2.
  EXPECT_EQ(test::readFile(record()), "1\n" + studio->stage().stageLink(chapter, std::string("take-2")));
  ASSERT_TRUE(eventually([&] { return activityShows("Opened the take in Vellumbright Stage."); }));

  // gdbus plays the stage app. The signal carries the chapter id and a dictionary, whose mode of
  // 'video' has to arrive as withVideo being true.
  test::runProgram({"sh", "-c",
                    "gdbus emit --session --object-path /com/vellumbright/stage --signal "
                    "com.vellumbright.stage.scenesChanged \"'" + chapter +
                        "'\" \"{'takeIDs': <['take-2', 'take-3']>, 'publish': <true>, 'mode': <'video'>}\""});
  ASSERT_TRUE(eventually([&] { return studio->stage().stageArrival().has_value(); }));
  const auto arrival = *studio->stage().stageArrival();
  EXPECT_EQ(arrival.chapterID, chapter);
  EXPECT_EQ(arrival.takeIDs, (std::vector<std::string>{"take-2", "take-3"}));
  EXPECT_TRUE(arrival.publish);
  EXPECT_TRUE(arrival.withVideo);
  test::processPendingEvents();
  EXPECT_FALSE(studio->error()) << studio->error().value_or("");
  EXPECT_FALSE(view->findChild<QWidget*>("errorBanner")->isVisible());
}

}  // namespace
}  // namespace vb
