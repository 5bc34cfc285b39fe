/*
 * Tests the window that shows a take's keyframe large, with the take's renders listed beside it
 * and played in place of the picture. online stores a chapter and its video files, picture writes
 * a keyframe in one colour, and makeViewer opens the window and waits for both the decode and the
 * list. Fake video players collected by the fixture tell what is playing, and the colour at the
 * centre tells which version of the picture was read.
 */
#include "Vellumbright/TakeDetail/KeyframeViewer.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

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

json viewerChapter() { return test::chapterWithRenders(3); }

class KeyframeViewerTest : public test::TakeViewerFixture {
 protected:
  // The recording of players is switched on before a test opens a studio, so that videos holds
  // each one in the order it was made.
  void SetUp() override {
    test::TakeViewerFixture::SetUp();
    recordVideoPlayers();
  }
  // The viewer holds a pointer to the studio, so it is destroyed before the base fixture's
  // teardown.
  void TearDown() override {
    viewer.reset();
    test::TakeViewerFixture::TearDown();
  }

  void online() {
    open();
    for (const char* name : {"render-r1.mp4", "render-r2.mp4", "render-r3.mp4"}) put(name);
    store(viewerChapter());
    select(chapterA, std::string("t1"));
  }
  // Writing again under the default name replaces the file, which is how a test changes a picture
  // on disk behind the viewer's back.
  std::filesystem::path picture(QColor colour, const std::string& name = "k1.png") {
    QImage image(320, 180, QImage::Format_RGB32);
    image.fill(colour);
    const auto file = mediaFolder() / name;
    std::filesystem::create_directories(file.parent_path());
    EXPECT_TRUE(image.save(QString::fromStdString(file.string())));
    return file;
  }
  // Links are collected in opened instead of being passed to the desktop, so no other program
  // starts during a test.
  void makeViewer(std::filesystem::path file, std::optional<std::string> takeID) {
    viewer = std::make_unique<KeyframeViewer>(KeyframePreview{"p1", std::move(file), "Take 1", std::move(takeID)},
                                              studio.get(), nullptr, [this](const QUrl& url) { opened.push_back(url); });
    viewer->show();
    ASSERT_TRUE(eventually([&] { return !viewer->decoding(); }));
    // The panel exists only for a picture with a take. Its list may end in an error, which is
    // accepted here so that the wait does not run out.
    if (auto* panel = viewer->rendersPanel()) {
      ASSERT_TRUE(eventually([&] { return panel->renders() || panel->error(); }));
    }
    test::processPendingEvents();
  }
  // False for a widget that does not exist as well as for a hidden one.
  bool shown(const char* name) const {
    auto* widget = viewer->findChild<QWidget*>(name);
    return widget && widget->isVisibleTo(viewer.get());
  }
  // The row is looked up anew on each call, so the helper does not rely on rows surviving a change
  // of the list.
  void play(const std::string& renderID) {
    auto* body = viewer->findChild<QWidget*>("renders_body");
    auto* row = body->findChild<QWidget*>(QString::fromStdString("render_row_" + renderID));
    ASSERT_NE(row, nullptr) << renderID;
    click(row->findChild<QPushButton*>(TakeRendersPanel::playID));
  }
  // The middle of the 320 x 180 picture that the fixture writes. A picture must have been decoded,
  // since the optional is not checked.
  QColor centre() const { return viewer->picture()->pixelColor(160, 90); }

  std::unique_ptr<KeyframeViewer> viewer;
  std::vector<QUrl> opened;
};

TEST_F(KeyframeViewerTest, APictureWithoutATakeShowsNoRendersAndATakesPictureShowsThem) {
  online();
  makeViewer(picture(Qt::red), std::nullopt);
  ASSERT_TRUE(viewer->picture());
  EXPECT_EQ(viewer->picture()->size(), QSize(320, 180));
  EXPECT_TRUE(shown("keyframe_picture"));
  EXPECT_FALSE(shown("keyframe_unavailable"));
  EXPECT_EQ(viewer->rendersPanel(), nullptr);
  EXPECT_FALSE(shown(KeyframeViewer::showKeyframeID));

  // Replaces the first viewer with one for the same picture that names a take, so the take is the
  // one thing that differs.
  makeViewer(picture(Qt::red), std::string("t1"));
  ASSERT_NE(viewer->rendersPanel(), nullptr);
  EXPECT_EQ(viewer->rendersPanel()->width(), 280);
  EXPECT_EQ(viewer->findChild<QLabel*>("keyframe_title")->text(), "Take 1");
}

TEST_F(KeyframeViewerTest, AMissingFileShowsImageUnavailableAndStillHandsThePathOver) {
  online();
  const auto missing = mediaFolder() / "gone.png";
  makeViewer(missing, std::string("t1"));
  EXPECT_FALSE(viewer->picture());
  EXPECT_TRUE(shown("keyframe_unavailable"));
  EXPECT_EQ(viewer->findChild<QLabel*>("keyframe_unavailable")->text(), "Image unavailable");
  auto* open = viewer->findChild<QPushButton*>(KeyframeViewer::openID);
  EXPECT_EQ(open->text(), "Open in Image Viewer");
  // The path is handed over although nothing could be decoded from it, as a local file URL that
  // still holds the full path.
  click(open);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].isLocalFile());
  EXPECT_EQ(opened[0].toLocalFile().toStdString(), missing.string());
  EXPECT_EQ(events.back(), (Event{"open_in_preview", KeyframeViewer::openID}));
}

TEST_F(KeyframeViewerTest, RendersPlayInPlaceOfThePictureAndShowKeyframeReadsItAnew) {
  online();
  const auto file = picture(Qt::red);
  makeViewer(file, std::string("t1"));
  EXPECT_EQ(centre(), QColor(Qt::red));

  play("r2");
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_TRUE(videos[0]->playing);
  EXPECT_EQ(viewer->playingID(), std::optional<std::string>("r2"));
  EXPECT_TRUE(shown("keyframe_video"));
  EXPECT_FALSE(shown("keyframe_picture"));
  EXPECT_TRUE(shown(KeyframeViewer::showKeyframeID));
  // The row of the render being played carries its own label; finding it proves that the panel
  // follows the viewer.
  EXPECT_NE(viewer->findChild<QWidget*>("renders_body")->findChild<QWidget*>("render_row_r2")->findChild<QLabel*>(
                "render_playing"),
            nullptr);

  // A second render pauses and lets go of the first.
  play("r3");
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_FALSE(videos[0]->playing);
  // The test's own list holds the last reference, so the viewer has destroyed the first player and
  // not merely paused it.
  EXPECT_EQ(videos[0].use_count(), 1);
  EXPECT_TRUE(videos[1]->playing);

  // Pinning another render leaves the one in the viewer playing.
  auto* body = viewer->findChild<QWidget*>("renders_body");
  click(body->findChild<QWidget*>("render_row_r1")->findChild<QPushButton*>(TakeRendersPanel::makePrimaryID));
  // Waits for the new choice and for the panel to finish, because the revision alone may rise
  // while the panel is still busy.
  ASSERT_TRUE(eventually([&] { return studio->media().renderChoiceRevision() == 1 && !viewer->rendersPanel()->working(); }));
  test::processPendingEvents();
  EXPECT_TRUE(videos[1]->playing);
  EXPECT_EQ(viewer->playingID(), std::optional<std::string>("r3"));

  // The picture changed on disk meanwhile: it shows its new content.
  picture(Qt::blue);
  click(viewer->findChild<QPushButton*>(KeyframeViewer::showKeyframeID));
  // Going back to the keyframe shares its event name with playing renders; the control is what
  // tells them apart.
  EXPECT_EQ(events.back(), (Event{"play_take_render", KeyframeViewer::showKeyframeID}));
  EXPECT_FALSE(videos[1]->playing);
  EXPECT_FALSE(viewer->playingID());
  // Showing the keyframe starts a new decode. Blue afterwards proves that the file was read again,
  // since the picture decoded earlier was red.
  ASSERT_TRUE(eventually([&] { return !viewer->decoding(); }));
  test::processPendingEvents();
  EXPECT_EQ(centre(), QColor(Qt::blue));
  EXPECT_TRUE(shown("keyframe_picture"));
  EXPECT_FALSE(shown(KeyframeViewer::showKeyframeID));
}

TEST_F(KeyframeViewerTest, EscapeRecordsDoneAndLeavesTheRenderPaused) {
  online();
  makeViewer(picture(Qt::red), std::string("t1"));
  play("r1");
  ASSERT_EQ(videos.size(), 1u);
  // Escape has to act like the Done button: it records the same event, hides the window and pauses
  // the render, which would otherwise play on unseen.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(viewer.get(), &escape);
  test::processPendingEvents();
  EXPECT_FALSE(viewer->isVisible());
  EXPECT_EQ(events.back(), (Event{"done", KeyframeViewer::doneID}));
  EXPECT_FALSE(videos[0]->playing);
}

TEST_F(KeyframeViewerTest, ScreenshotKeyframeViewer) {
  online();
  makeViewer(picture(Qt::darkCyan), std::string("t1"));
  viewer->resize(1000, 700);
  test::processPendingEvents();
  EXPECT_EQ(viewer->size(), QSize(1000, 700));
  // The picture fills its area fitted, beside the 280-wide panel, which shows three rows.
  auto* area = viewer->findChild<QWidget*>("keyframe_picture");
  auto* panel = viewer->rendersPanel();
  ASSERT_TRUE(area->isVisible());
  // The picture's right edge may not pass the panel's left edge, so the two cannot overlap.
  EXPECT_LE(area->geometry().right(), panel->geometry().left());
  auto* body = viewer->findChild<QWidget*>("renders_body");
  for (const char* id : {"r1", "r2", "r3"}) {
    auto* row = body->findChild<QWidget*>(QString("render_row_") + id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_TRUE(row->isVisible()) << id;
    EXPECT_TRUE(row->findChild<QPushButton*>(TakeRendersPanel::playID)->isVisible()) << id;
    EXPECT_TRUE(row->findChild<QPushButton*>(TakeRendersPanel::makePrimaryID)->isVisible()) << id;
  }
  EXPECT_TRUE(body->findChild<QWidget*>("render_row_r3")->findChild<QLabel*>("render_badge")->isVisible());
  // "Open in Image Viewer" sits at the trailing edge.
  auto* open = viewer->findChild<QPushButton*>(KeyframeViewer::openID);
  // The button's lower right corner in the viewer's coordinates. At 1000 x 700 it must lie at 978
  // or beyond across and 678 or beyond down: a margin of 20 with 2 pixels of tolerance.
  const QPoint corner = open->mapTo(viewer.get(), QPoint(open->width(), open->height()));
  EXPECT_GE(corner.x(), viewer->width() - 20 - 2);
  EXPECT_GE(corner.y(), viewer->height() - 20 - 2);

  // Without the variable the screenshot goes into the test's media folder, so the test needs no
  // setup to run.
  const char* artefacts = std::getenv("VB_ARTEFACTS_DIR");
  const std::filesystem::path out = artefacts ? std::filesystem::path(artefacts) : mediaFolder();
  std::filesystem::create_directories(out);
  EXPECT_TRUE(viewer->grab().save(QString::fromStdString((out / "keyframe-viewer.png").string())));
}

}  // namespace
}  // namespace vb
