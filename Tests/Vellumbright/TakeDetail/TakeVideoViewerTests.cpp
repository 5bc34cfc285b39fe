/*
 * Checks the take video viewer on a studio whose video players are fakes: the placeholder without
 * a take, playing one render, the states of the replace and retry buttons, and the download. A
 * test first builds the studio with open() or online(), then the viewer with makeViewer(), which
 * waits for the renders panel to answer before widgets are read. Clicks add usage events to
 * `events`, and players made along the way are appended to `videos`, so videos.back() is the
 * newest. The viewer is built on the studio, so it is destroyed before it.
 */
#include "Vellumbright/TakeDetail/TakeVideoViewer.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "TakeViewerFixture.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/TakeDetail/TakeRendersPanel.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;
using test::run;

// Number 12 and title "Arrival" give the heading "Video · Take 12 · Arrival" that is checked
// below. The two renders are r1 and r2.
json viewerChapter(bool locked = false) {
  json document = test::chapterWithRenders(2);
  document["shots"][0]["number"] = 12;
  document["shots"][0]["title"] = "Arrival";
  if (locked) document["shots"][0]["renderLocked"] = true;
  return document;
}

class TakeVideoViewerTest : public test::TakeViewerFixture {
 protected:
  // The recording factory has to be in place before a test asks for a player, or `videos` would
  // stay empty.
  void SetUp() override {
    test::TakeViewerFixture::SetUp();
    recordVideoPlayers();
  }
  void TearDown() override {
    viewer.reset();
    test::TakeViewerFixture::TearDown();
  }

  // Leaves t1 selected with its video loaded and a studio player in place. A failed ASSERT returns
  // from this helper only; the calling test goes on.
  void online(bool locked = false) {
    open();
    // The content of each file is its own name, so the two renders differ and a copy shows which
    // one it came from.
    for (const char* name : {"render-r1.mp4", "render-r2.mp4"}) put(name, name);
    store(viewerChapter(locked));
    select(chapterA, std::string("t1"));
    ASSERT_TRUE(run(studio->loadVideo())->done);
    ASSERT_NE(studio->player(), nullptr);
  }
  void makeViewer() {
    viewer = std::make_unique<TakeVideoViewer>(*studio);
    viewer->show();
    // Without a take there is no panel to wait for. With one, an answer or an error ends the wait.
    if (auto* panel = viewer->rendersPanel()) {
      ASSERT_TRUE(eventually([&] { return panel->renders() || panel->error(); }));
    }
    test::processPendingEvents();
  }
  // A missing widget counts as not shown. isVisibleTo looks only at the widgets up to the viewer,
  // not at whether the window is on screen.
  bool shown(const char* name) const {
    auto* widget = viewer->findChild<QWidget*>(name);
    return widget && widget->isVisibleTo(viewer.get());
  }
  QPushButton* button(const char* name) const { return viewer->findChild<QPushButton*>(name); }
  // The rows use the same button names, so the search is narrowed to one row first. An unknown
  // render gives null, which click() reports.
  QPushButton* rowButton(const std::string& renderID, const char* name) const {
    auto* body = viewer->findChild<QWidget*>("renders_body");
    auto* row = body->findChild<QWidget*>(QString::fromStdString("render_row_" + renderID));
    return row ? row->findChild<QPushButton*>(name) : nullptr;
  }

  std::unique_ptr<TakeVideoViewer> viewer;
};

TEST_F(TakeVideoViewerTest, WithoutATakeShowsThePlaceholderAndNoPanel) {
  open();
  makeViewer();
  EXPECT_EQ(viewer->findChild<QLabel*>("take_video_title")->text(), "Take Video");
  EXPECT_EQ(viewer->rendersPanel(), nullptr);
  EXPECT_TRUE(shown("take_video_unavailable"));
  EXPECT_EQ(viewer->findChild<QLabel*>("take_video_unavailable_title")->text(), "No video for this take");
  EXPECT_EQ(viewer->findChild<QLabel*>("take_video_unavailable_hint")->text(),
            "Attach a rendered video to preview it here.");
  EXPECT_FALSE(button(TakeVideoViewer::downloadID)->isEnabled());
  EXPECT_TRUE(button(TakeVideoViewer::retryID)->isEnabled());
  click(button(TakeVideoViewer::replaceID));
  EXPECT_EQ(events.back(), (Event{"open_replace_take_video_dialog", TakeVideoViewer::replaceID}));
}

TEST_F(TakeVideoViewerTest, PlaysARenderInItsOwnPlayerUntilTheChoiceChanges) {
  online();
  // Kept now, because playing a render adds a newer player to `videos`.
  auto studioVideo = videos.back();
  studio->player()->play();
  makeViewer();
  EXPECT_EQ(viewer->findChild<QLabel*>("take_video_title")->text(), "Video · Take 12 · Arrival");
  ASSERT_NE(viewer->rendersPanel(), nullptr);
  EXPECT_EQ(viewer->rendersPanel()->width(), 280);
  EXPECT_TRUE(shown("take_video_view"));
  EXPECT_TRUE(button(TakeVideoViewer::downloadID)->isEnabled());
  EXPECT_TRUE(button(TakeVideoViewer::replaceID)->isEnabled());

  click(rowButton("r1", TakeRendersPanel::playID));
  EXPECT_FALSE(studioVideo->playing);
  ASSERT_NE(viewer->viewingPlayer(), nullptr);
  auto own = videos.back();
  EXPECT_TRUE(own->playing);
  EXPECT_EQ(viewer->viewingID(), std::optional<std::string>("r1"));

  // Retrying reloads the studio's player only; the render stays on screen.
  click(button(TakeVideoViewer::retryID));
  // The reload runs on a pool. Both the pool and the working flag must be at rest, or the checks
  // below could pass before the reload has done anything.
  ASSERT_TRUE(eventually([&] { return studio->pools().shortCalls->activeThreadCount() == 0 && !studio->working(); }));
  test::processPendingEvents();
  EXPECT_EQ(events.back(), (Event{"retry_playback", TakeVideoViewer::retryID}));
  EXPECT_EQ(viewer->viewingID(), std::optional<std::string>("r1"));
  EXPECT_TRUE(own->playing);

  // A new choice of render clears the sheet's own player.
  click(rowButton("r2", TakeRendersPanel::makePrimaryID));
  ASSERT_TRUE(eventually([&] { return studio->media().renderChoiceRevision() == 1; }));
  test::processPendingEvents();
  EXPECT_FALSE(own->playing);
  EXPECT_FALSE(viewer->viewingID());
  EXPECT_EQ(viewer->viewingPlayer(), nullptr);

  // Escape records "done" and leaves both players paused.
  click(rowButton("r1", TakeRendersPanel::playID));
  auto again = videos.back();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(viewer.get(), &escape);
  test::processPendingEvents();
  EXPECT_EQ(events.back(), (Event{"done", TakeVideoViewer::doneID}));
  EXPECT_FALSE(again->playing);
  // The studio may have no player at this point, so its state is checked only if there is one.
  if (studio->player()) {
    EXPECT_FALSE(studio->player()->playing());
  }
}

TEST_F(TakeVideoViewerTest, ReplaceIsDisabledOnALockedTakeWhileWorkingOrDisconnected) {
  online(true);
  makeViewer();
  EXPECT_FALSE(button(TakeVideoViewer::replaceID)->isEnabled());
  viewer.reset();
  store(viewerChapter(false));
  // The unlocked chapter reaches the studio only through a reload.
  ASSERT_TRUE(run(studio->loadTakes())->done);
  studio->setSelectedTakeID(std::string("t1"));
  makeViewer();
  EXPECT_TRUE(button(TakeVideoViewer::replaceID)->isEnabled());
  studio->setWorking(true);
  test::processPendingEvents();
  EXPECT_FALSE(button(TakeVideoViewer::replaceID)->isEnabled());
  studio->setWorking(false);
  // Working is switched off first, so the lost connection is the only reason left for the disabled
  // buttons.
  studio->session().loseConnection("The SQLite library stopped answering.");
  test::processPendingEvents();
  EXPECT_FALSE(button(TakeVideoViewer::replaceID)->isEnabled());
  EXPECT_FALSE(button(TakeVideoViewer::retryID)->isEnabled());
}

TEST_F(TakeVideoViewerTest, DownloadCopiesTheTakesCurrentVideoWhereThePanelAnswers) {
  const auto target = mediaRoot() / "saved" / "take.mp4";
  std::filesystem::create_directories(target.parent_path());
  std::optional<FilePanel> asked;
  // Stands in for the save panel: it keeps the request for the checks below and answers at once
  // with the target.
  presentPanel = [&](const FilePanel& panel, FilePanels::Answer answer) {
    asked = panel;
    answer(target);
  };
  online();
  // Read before r1 is played, so the copy is compared with the take's current video and not with
  // whatever the viewer shows.
  const auto current = studio->videoURL();
  ASSERT_TRUE(current);
  makeViewer();
  click(rowButton("r1", TakeRendersPanel::playID));
  click(button(TakeVideoViewer::downloadID));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(target); }));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->kind, FilePanel::Kind::save);
  EXPECT_EQ(test::readFile(target), test::readFile(*current));
  EXPECT_EQ(std::count(events.begin(), events.end(), Event{"open_download_take_video_dialog", TakeVideoViewer::downloadID}),
            1);
}

}  // namespace
}  // namespace vb
