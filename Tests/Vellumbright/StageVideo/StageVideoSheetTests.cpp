// libvips (through glib) comes before Qt, whose "signals" keyword glib uses as a name.
#include "TestSupport/Images.hpp"

#include "Vellumbright/StageVideo/StageVideoSheet.hpp"

#include <mutex>
#include <set>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>

#include "../Overlays/OverlayTestSupport.hpp"
#include "../StudioFixture.hpp"
#include "../StudioTasks.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "Vellumbright/StudioModel/StageLink.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "Vellumbright/TakeCard/TakeThumbnail.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;
using test::chapterA;
using test::eventually;
using Playback = StageLink::StageVideoPlayback;

// A published video and a take's recording, made once.
struct SheetMedia {
  SheetMedia() {
    test::makeRenderedClip(video(), 2, 440);
    test::speakTake(audio(), "The rider came over the hill.");
    test::writeHalvesPicture(keyframe().string(), 1280, 720);
  }
  fs::path video() const { return dir / "stage-take-0.mp4"; }
  fs::path audio() const { return dir / "take-0.wav"; }
  fs::path keyframe() const { return dir / "keyframe.png"; }
  test::TempDir dir;
};

const SheetMedia& sheetMedia() {
  static const SheetMedia media;
  return media;
}

// The stage side of the library as the engine would answer it: which takes render from their
// 3-D scene, changed by the basis calls, which are recorded.
struct StageSide {
  std::mutex mutex;
  std::set<std::string> basis;
  std::vector<std::pair<std::vector<std::string>, bool>> basisCalls;
  std::vector<std::vector<std::string>> keyframeQueries;
};

class StageVideoSheetTest : public test::StudioFixture {
 protected:
  void SetUp() override {
    stageReads.scenes = [](NativeEngine&, const std::string&) {
      NativeStageScenes scenes;
      for (const char* id : {"take-0", "take-1"}) {
        NativeStageReference reference;
        reference.video = sheetMedia().video();
        reference.still = sheetMedia().keyframe();
        scenes.current[id] = reference;
      }
      return scenes;
    };
    stageReads.basis = [side = side](NativeEngine&, const std::string&) {
      std::lock_guard lock(side->mutex);
      return side->basis;
    };
    stageCalls.setBasis = [side = side](NativeEngine&, const std::string&, const std::vector<std::string>& ids,
                                        bool stage) {
      std::lock_guard lock(side->mutex);
      side->basisCalls.emplace_back(ids, stage);
      std::vector<std::string> changed;
      for (const auto& id : ids) {
        if (stage ? side->basis.insert(id).second : side->basis.erase(id) > 0) changed.push_back(id);
      }
      return changed;
    };
    stageCalls.keyframeTakeIDs = [side = side](NativeEngine&, const std::string&, const std::vector<std::string>& ids) {
      std::lock_guard lock(side->mutex);
      side->keyframeQueries.push_back(ids);
      return std::vector<std::string>{};
    };
    StudioFixture::SetUp();
  }
  void TearDown() override {
    sheet.reset();
    StudioFixture::TearDown();
  }

  // The engine open on a chapter of two takes, take-1 rendering from its 3-D scene.
  void connect() {
    side->basis = {"take-1"};
    ASSERT_TRUE(startEngine());
    // take-1's recording is its clip in the chapter's media folder.
    auto document = test::chapterDocument(chapterA, 2);
    document["shots"][1]["clip"] = "take-1.wav";
    fs::create_directories(mediaRoot() / chapterA / "media");
    fs::copy_file(sheetMedia().audio(), mediaRoot() / chapterA / "media" / "take-1.wav");
    save(*studio->session().engine(), document, 0);
    ASSERT_TRUE(test::tasks::finish(studio->session().refresh()).done);
    studio->setSelectedChapterID(std::string(chapterA));
    ASSERT_TRUE(settleShortCalls());
    ASSERT_TRUE(test::tasks::finish(studio->takeWindow().refreshStageScenes()).done);
    ASSERT_TRUE(eventually([&] { return studio->stageBasisIDs() == std::set<std::string>{"take-1"}; }));
  }
  Playback playback(const std::string& takeID, bool audio = true, bool keyframe = true) const {
    return Playback{takeID, "Take 1 · The rider", sheetMedia().video(),
                    audio ? std::optional(sheetMedia().audio()) : std::nullopt,
                    keyframe ? std::optional(sheetMedia().keyframe()) : std::nullopt, false};
  }
  void open(const Playback& shown) {
    sheet = std::make_unique<StageVideoSheet>(*studio, shown);
    sheet->show();
    ASSERT_TRUE(eventually([&] { return sheet->player() != nullptr; }));
  }
  test::FakeVideoPlayer& recorder() const { return dynamic_cast<test::FakeVideoPlayer&>(*sheet->player()); }
  template <class T = QWidget>
  T* find(const char* name) const {
    return sheet->findChild<T*>(name);
  }
  QString text(const char* name) const {
    auto* label = find<QLabel>(name);
    return label && label->isVisibleTo(sheet.get()) ? label->text() : QString();
  }
  void click(const char* id) { QTest::mouseClick(find<QPushButton>(id), Qt::LeftButton); }

  std::shared_ptr<StageSide> side = std::make_shared<StageSide>();
  test::UsageEvents usage;
  std::unique_ptr<StageVideoSheet> sheet;
};

TEST_F(StageVideoSheetTest, TheVideoPlaysWithTheTakesSoundBesideItsKeyframe) {
  connect();
  open(playback("take-1"));
  EXPECT_EQ(text("stageVideoTitle"), "Take 1 · The rider");
  EXPECT_EQ(text("stageVideoBadgeText"), "Renders from 3D");
  EXPECT_EQ(sheet->badgeSymbol(), "cube.transparent.fill");
  EXPECT_EQ(find<QLabel>("stageVideoBadgeText")->palette().color(QPalette::WindowText).rgb(), QColor(0, 140, 160).rgb());
  EXPECT_EQ(text("stageVideoCaption"), "3D VIDEO");
  EXPECT_EQ(text("stageVideoKeyframeCaption"), "ACTIVE KEYFRAME");
  EXPECT_EQ(text("stageVideoSilentNote"), "");
  EXPECT_EQ(text("stageVideoNoKeyframeNote"), "");
  EXPECT_GE(sheet->minimumWidth(), 860);
  EXPECT_GE(sheet->minimumHeight(), 360);
  EXPECT_EQ(sheet->keyframeColumn()->width(), 330);
  EXPECT_EQ(sheet->thumbnail()->height(), 220);

  // The recorder got the composition, which has the take's recording as its sound, and play.
  ASSERT_TRUE(sheet->playing());
  const fs::path composed = *sheet->playing();
  EXPECT_EQ(recorder().loaded, composed);
  EXPECT_TRUE(recorder().started);
  EXPECT_EQ(composed.extension(), ".mov");
  ASSERT_TRUE(fs::exists(composed));
  const auto probe = test::probeMedia(composed);
  ASSERT_EQ(test::streamsOf(probe, "audio").size(), 1u);
  EXPECT_EQ(test::streamsOf(probe, "audio")[0]["codec_name"], "pcm_s16le");
  EXPECT_EQ(test::streamsOf(probe, "video").size(), 1u);

  // Escape records the dismissal, closes, pauses and deletes the composition.
  QTest::keyClick(sheet.get(), Qt::Key_Escape);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(usage.seen.back(), (test::UsageEvent{"dismiss", "stage_video_sheet", "c_135d2fd1a3b12427", "button"}));
  EXPECT_GE(recorder().pauses, 1);
  EXPECT_FALSE(fs::exists(composed));
  EXPECT_FALSE(fs::exists(composed.parent_path()));
}

TEST_F(StageVideoSheetTest, TheSheetPlaysWhatTheStageLinkHandsOver) {
  connect();
  studio->stage().playStageVideo("take-1");
  ASSERT_TRUE(eventually([&] { return studio->stage().stageVideoPlayback().has_value(); }));
  const Playback handed = *studio->stage().stageVideoPlayback();
  EXPECT_EQ(handed.takeID, "take-1");
  EXPECT_EQ(handed.video, sheetMedia().video());
  ASSERT_TRUE(handed.audio);
  EXPECT_EQ(handed.audio->filename(), "take-1.wav");
  open(handed);
  EXPECT_EQ(text("stageVideoTitle").toStdString(), handed.title);
  EXPECT_EQ(text("stageVideoBadgeText"), "Renders from 3D");
  EXPECT_EQ(text("stageVideoNoKeyframeNote"), handed.keyframe ? "" : "No keyframe yet.");
  const fs::path composed = recorder().loaded;
  EXPECT_NE(composed, handed.video);
  EXPECT_EQ(test::streamsOf(test::probeMedia(composed), "audio").size(), 1u);
  click(StageVideoSheet::closeID);
  EXPECT_FALSE(fs::exists(composed));
}

TEST_F(StageVideoSheetTest, NotesForATakeWithoutAudioOrKeyframe) {
  connect();
  struct Case {
    const char* name;
    bool audio;
    bool keyframe;
  };
  for (const Case& c : {Case{"no audio", false, true}, Case{"no keyframe", true, false}}) {
    SCOPED_TRACE(c.name);
    open(playback("take-0", c.audio, c.keyframe));
    EXPECT_EQ(text("stageVideoBadgeText"), "Renders from the storyboard");
    EXPECT_EQ(sheet->badgeSymbol(), "photo");
    EXPECT_EQ(text("stageVideoSilentNote"), c.audio ? "" : "This take has no audio clip; the video plays silent.");
    EXPECT_EQ(text("stageVideoNoKeyframeNote"), c.keyframe ? "" : "No keyframe yet.");
    if (!c.keyframe) {
      EXPECT_EQ(sheet->thumbnail()->status(), "No keyframe yet.");
    }
    // Without a recording the video plays as it is.
    EXPECT_EQ(recorder().loaded == sheetMedia().video(), !c.audio);
    EXPECT_TRUE(recorder().started);
    click(StageVideoSheet::closeID);
    EXPECT_FALSE(sheet->isVisible());
  }
}

TEST_F(StageVideoSheetTest, WithTheEngineStoppedOnlyCloseWorks) {
  open(playback("take-1"));
  EXPECT_FALSE(find<QPushButton>(StageVideoSheet::storyboardID)->isEnabled());
  EXPECT_FALSE(find<QPushButton>(StageVideoSheet::stageID)->isEnabled());
  click(StageVideoSheet::closeID);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(usage.seen, (std::vector<test::UsageEvent>{{"dismiss", "stage_video_sheet", "c_135d2fd1a3b12427", "button"}}));
}

TEST_F(StageVideoSheetTest, TheStoryboardButtonClosesFirstThenSwitches) {
  connect();
  open(playback("take-1"));
  EXPECT_TRUE(find<QPushButton>(StageVideoSheet::storyboardID)->isEnabled());
  EXPECT_FALSE(find<QPushButton>(StageVideoSheet::stageID)->isEnabled());
  const fs::path composed = *sheet->playing();
  bool closedBeforeTheSwitch = false;
  QObject::connect(sheet.get(), &QDialog::finished, [&] {
    std::lock_guard lock(side->mutex);
    closedBeforeTheSwitch = side->keyframeQueries.empty() && side->basisCalls.empty();
  });
  click(StageVideoSheet::storyboardID);
  EXPECT_TRUE(closedBeforeTheSwitch);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(usage.seen.back(),
            (test::UsageEvent{"change_render_reference_option", "stage_video_sheet", "c_3985298f5371b95c", "button"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(side->mutex);
    return !side->basisCalls.empty();
  }));
  EXPECT_EQ(side->keyframeQueries, (std::vector<std::vector<std::string>>{{"take-1"}}));
  EXPECT_EQ(side->basisCalls.back(), std::make_pair(std::vector<std::string>{"take-1"}, false));
  EXPECT_FALSE(fs::exists(composed));
}

TEST_F(StageVideoSheetTest, TheStageButtonKeepsTheSheetAndItsBadgeFollows) {
  connect();
  open(playback("take-0"));
  EXPECT_FALSE(find<QPushButton>(StageVideoSheet::storyboardID)->isEnabled());
  ASSERT_TRUE(find<QPushButton>(StageVideoSheet::stageID)->isEnabled());
  click(StageVideoSheet::stageID);
  EXPECT_EQ(usage.seen.back(),
            (test::UsageEvent{"change_render_reference_option", "stage_video_sheet", "c_8a80e71acc8b3ee4", "button"}));
  ASSERT_TRUE(eventually([&] { return studio->stageBasisIDs().contains("take-0"); }));
  EXPECT_EQ(side->basisCalls.back(), std::make_pair(std::vector<std::string>{"take-0"}, true));
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(text("stageVideoBadgeText"), "Renders from 3D");
  EXPECT_EQ(sheet->badgeSymbol(), "cube.transparent.fill");
  EXPECT_TRUE(find<QPushButton>(StageVideoSheet::storyboardID)->isEnabled());
  EXPECT_FALSE(find<QPushButton>(StageVideoSheet::stageID)->isEnabled());
}

}  // namespace
}  // namespace vb
