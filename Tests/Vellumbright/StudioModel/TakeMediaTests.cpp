/*
 * Checks how a take's audio and video are loaded, played and paused, how a render is chosen for a
 * take, and how single audio files, test lines and samples are played. Every test opens a studio
 * with openWith over a stored chapter of three takes and then drives TakeMedia. Asynchronous calls
 * go through run, whose result tells whether the call ended and with which failure. The fake
 * players show their state and let a test end a clip or refuse a start by hand. Playing audio is
 * followed by a watch, so a test must advance the timers and handle pending events before it looks
 * at the watch's effect.
 */
#include "Vellumbright/StudioModel/TakeMedia.hpp"

#include <QSignalSpy>

#include "StudioMediaSupport.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::run;

// Take 1 has a clip and a finished render, take 2 a clip only, take 3 neither.
json mediaChapter() {
  // Ids and list places count from 0 while the file names count from 1: shots[0] is take-0 with
  // the clip take-1.wav, and shots[1] is take-1 with take-2.wav. Keep this in mind when a test
  // selects "take-1" and expects "take-2.wav".
  json document = test::chapterDocument(chapterA, 3);
  document["shots"][0]["clip"] = "take-1.wav";
  document["shots"][1]["clip"] = "take-2.wav";
  document["renderJobs"] = json::array(
      {{{"id", "r1"}, {"shotId", "take-0"}, {"status", "completed"}, {"file", "render-r1-final.mp4"}}});
  return document;
}

class TakeMediaTest : public test::StudioMediaFixture {
 protected:
  // A studio with fake players over the media chapter; take `takeID` selected.
  void openWith(const std::optional<std::string>& takeID, bool realAudio = false) {
    // With realAudio the fixture's own player maker stays in place, so the bytes of a clip matter;
    // with the fakes they do not.
    if (!realAudio) makeAudioPlayer = players.maker();
    // Every player made puts a new FakeVideo into `video`, so the member shows the newest player's
    // state and a changed pointer proves that another player was made.
    makeVideoPlayer = [this] {
      video = std::make_shared<test::FakeVideo>();
      return std::make_unique<test::SettableVideoPlayer>(video);
    };
    open();
    put("take-1.wav");
    put("take-2.wav");
    put("render-r1-final.mp4");
    store(mediaChapter());
    select(chapterA, takeID);
  }
  TakeMedia& media() { return studio->media(); }
  // `done` tells only that the load ended, also when it ended in an error, so callers still have
  // to check takeAudioError or takeAudioPlayer. A failing ASSERT here leaves this helper, not the
  // test that called it.
  void loadAudio() { ASSERT_TRUE(run(media().loadTakeAudio())->done); }

  // A test takes its reference from last() right after the call that makes the player, because the
  // next player made becomes the last one.
  test::FakeAudioPlayers players;
  std::shared_ptr<test::FakeVideo> video;
};

// ---- Loading

TEST_F(TakeMediaTest, SelectingAnotherTakeWhileTheFirstLoadsDropsTheFirstOutcome) {
  struct Case {
    std::string name;
    std::string firstClip;
  };
  // In the first case a stale player could appear, in the second a stale error. Neither may show
  // once take-1 is selected.
  for (const Case& c : std::vector<Case>{{"a clip that loads", "take-1.wav"}, {"a clip the engine refuses", "../x.wav"}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one studio, so the list of made players is emptied and the chapter stored
    // again for each of them.
    if (!studio) openWith("take-0");
    players.made.clear();
    json document = mediaChapter();
    document["shots"][0]["clip"] = c.firstClip;
    store(document);
    studio->setSelectedTakeID("take-0");
    // The engine answers neither load until both have asked.
    auto held = engine()->serialise();
    auto first = media().loadTakeAudio();
    EXPECT_TRUE(media().takeAudioLoading());
    studio->setSelectedTakeID("take-1");
    auto second = media().loadTakeAudio();
    EXPECT_TRUE(media().takeAudioLoading());
    held.unlock();
    ASSERT_TRUE(run(std::move(first))->done);
    ASSERT_TRUE(run(std::move(second))->done);
    EXPECT_FALSE(media().takeAudioLoading());
    EXPECT_EQ(media().takeAudioError(), std::nullopt);
    // One player in the list means that the superseded load made none at all, not that its player
    // was made and then replaced.
    ASSERT_EQ(players.made.size(), 1u);
    EXPECT_EQ(players.last().source.file.filename(), "take-2.wav");
    ASSERT_NE(media().takeAudioPlayer(), nullptr);
  }
}

TEST_F(TakeMediaTest, ATakeWithoutAClipOrAPlayerThatWillNotPrepareShowsWhy) {
  // take-2 is the third take, the one without a clip, so the load ends with a message instead of a
  // player.
  openWith("take-2");
  loadAudio();
  EXPECT_EQ(media().takeAudioError(), "No audio clip is linked to this take.");
  EXPECT_EQ(media().takeAudioPlayer(), nullptr);
  EXPECT_FALSE(media().takeAudioLoading());

  // take-1 has a clip and its file exists, so the failure below comes from the player's
  // preparation alone.
  players.refusesPrepare = true;
  studio->setSelectedTakeID("take-1");
  loadAudio();
  EXPECT_EQ(media().takeAudioError(), "This take’s audio could not be opened.");
  EXPECT_EQ(media().takeAudioPlayer(), nullptr);

  // Without an engine the load only stops what played.
  players.refusesPrepare = false;
  loadAudio();
  // The player has to exist here, or the null after the deselection would prove nothing.
  ASSERT_NE(media().takeAudioPlayer(), nullptr);
  studio->setSelectedTakeID(std::nullopt);
  loadAudio();
  EXPECT_EQ(media().takeAudioPlayer(), nullptr);
  EXPECT_EQ(media().takeAudioError(), std::nullopt);
}

TEST_F(TakeMediaTest, TheAppsPlayerProbesTheClipBeforeAnythingPlays) {
  openWith("take-1", true);
  loadAudio();
  EXPECT_EQ(media().takeAudioPlayer(), nullptr);
  EXPECT_EQ(media().takeAudioError(), "“take-2.wav” could not be opened.");

  // The file written by openWith holds no playable audio, hence the error above. The same take is
  // loaded again once real speech is in its place: an earlier failure must not block a new load,
  // and its message must go.
  test::speakTake(mediaFolder() / "take-2.wav", "The rider came over the hill.");
  loadAudio();
  ASSERT_NE(media().takeAudioPlayer(), nullptr);
  EXPECT_EQ(media().takeAudioError(), std::nullopt);
  EXPECT_GT(media().takeAudioPlayer()->duration(), 1.0);
  EXPECT_FALSE(media().takeAudioPlayer()->playing());
}

TEST_F(TakeMediaTest, StoppingTheSessionLetsTheTakesAudioGo) {
  openWith("take-0");
  loadAudio();
  media().toggleTakeAudio();
  ASSERT_TRUE(media().takeAudioPlaying());
  // The fake is fetched before the stop, since takeAudioPlayer is null afterwards and the count of
  // stops is read from the fake itself.
  test::FakeAudio& audio = players.last();
  studio->session().stop();
  EXPECT_EQ(media().takeAudioPlayer(), nullptr);
  EXPECT_FALSE(media().takeAudioPlaying());
  EXPECT_FALSE(media().monitoring());
  EXPECT_EQ(audio.stops, 1);
}

// ---- Playing and pausing

TEST_F(TakeMediaTest, TheAudioAndTheVideoPauseEachOther) {
  openWith("take-0");
  ASSERT_TRUE(run(studio->loadVideo())->done);
  ASSERT_NE(studio->player(), nullptr);
  loadAudio();
  ASSERT_NE(media().takeAudioPlayer(), nullptr);
  test::FakeAudio& audio = players.last();

  // Audio that played to its end starts again from 0, and pauses the video.
  audio.time = audio.length;
  video->playing = true;
  media().toggleTakeAudio();
  EXPECT_EQ(audio.time, 0);
  EXPECT_TRUE(audio.playing);
  EXPECT_TRUE(media().takeAudioPlaying());
  EXPECT_TRUE(media().monitoring());
  EXPECT_FALSE(video->playing);

  // The video near its end starts from 0, pausing the audio and ending the watch.
  video->length = 10;
  // 9.96 of 10 seconds leaves 0.04, which counts as the end, so the toggle seeks once before it
  // plays.
  video->position = 9.96;
  media().toggleTakeVideo();
  EXPECT_TRUE(video->playing);
  EXPECT_EQ(video->seeks, 1);
  EXPECT_FALSE(audio.playing);
  EXPECT_FALSE(media().takeAudioPlaying());
  EXPECT_FALSE(media().monitoring());

  // Playing video pauses; a video of unknown length goes on from where it is.
  media().toggleTakeVideo();
  EXPECT_FALSE(video->playing);
  // A length of 0 stands for unknown. Compared plainly, position 4 would lie past that end and
  // cause a seek, so the seek count must stay at 1 and the position at 4.
  video->length = 0;
  video->position = 4;
  media().toggleTakeVideo();
  EXPECT_EQ(video->seeks, 1);
  EXPECT_EQ(video->position, 4);

  // Playing audio pauses.
  media().toggleTakeAudio();
  ASSERT_TRUE(audio.playing);
  media().toggleTakeAudio();
  EXPECT_FALSE(audio.playing);
  EXPECT_FALSE(media().takeAudioPlaying());
}

TEST_F(TakeMediaTest, TheWatchSeesTheAudioEndOnItsNextPass) {
  openWith("take-0");
  loadAudio();
  test::FakeAudio& audio = players.last();
  media().toggleTakeAudio();
  ASSERT_TRUE(media().takeAudioPlaying());
  timers->advance(0.2);
  test::processPendingEvents();
  EXPECT_TRUE(media().takeAudioPlaying());

  audio.playing = false;  // the clip reached its end
  // The end is noticed at a pass of the watch, not at once. After 0.3 in all the flag is still up,
  // after 0.4 it has dropped, so takeAudioPlaying can lag a little behind the player.
  timers->advance(0.1);
  test::processPendingEvents();
  EXPECT_TRUE(media().takeAudioPlaying());
  timers->advance(0.1);
  test::processPendingEvents();
  EXPECT_FALSE(media().takeAudioPlaying());
  EXPECT_FALSE(media().monitoring());
  // Back at the baseline, the ended watch has left no sleeping timer behind.
  EXPECT_EQ(timers->sleepers(), baseline);
}

TEST_F(TakeMediaTest, ARefusedStartAsksForAnotherSelection) {
  // The start is refused but not the preparation, so the load succeeds and the error appears at
  // the toggle.
  players.refusesStart = true;
  openWith("take-0");
  loadAudio();
  media().toggleTakeAudio();
  EXPECT_EQ(media().takeAudioError(), "Audio playback failed. Select the take again to retry.");
  EXPECT_FALSE(media().takeAudioPlaying());
  EXPECT_FALSE(media().monitoring());
}

// ---- Render choice

TEST_F(TakeMediaTest, FollowingTheNewestRenderOfATakeWithoutRendersReloadsButRemixesNothing) {
  openWith("take-0");
  ASSERT_TRUE(run(studio->loadVideo())->done);
  const VideoPlayer* player = studio->player();
  ASSERT_NE(player, nullptr);
  QSignalSpy revisions(&media(), &TakeMedia::renderChoiceRevisionChanged);
  // The title is changed in the store without telling the studio; finding it in takes() later
  // proves that the takes were read again.
  json document = stored();
  document["shots"][1]["title"] = "Renamed elsewhere";
  store(document);
  const std::size_t files = std::distance(std::filesystem::directory_iterator(mediaFolder()), {});

  // No render id means that the take follows its newest render. take-1 has no render and is not
  // the selected take, so the player of take-0 must stay the same object and the media folder must
  // gain no file.
  auto chosen = run(media().makePrimaryRender("take-1", std::nullopt));
  ASSERT_TRUE(chosen->done);
  EXPECT_EQ(chosen->failure, std::nullopt);
  EXPECT_EQ(studio->activity().back(), "The take now uses its latest render.");
  EXPECT_EQ(media().renderChoiceRevision(), 1);
  EXPECT_EQ(revisions.count(), 1);
  EXPECT_EQ(studio->player(), player);
  ASSERT_GE(studio->takes().size(), 2u);
  EXPECT_EQ(studio->takes()[1].title, "Renamed elsewhere");
  EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(mediaFolder()), {})), files);
}

TEST_F(TakeMediaTest, ChoosingARenderOfTheSelectedTakeReloadsItsVideo) {
  openWith("take-0");
  ASSERT_TRUE(run(studio->loadVideo())->done);
  // Holding the first fake keeps its memory in use, so the second one cannot land at the same
  // address and the comparison below stays meaningful.
  const auto firstVideo = video;
  auto chosen = run(media().makePrimaryRender("take-0", std::string("r1")));
  ASSERT_TRUE(chosen->done);
  EXPECT_EQ(chosen->failure, std::nullopt);
  EXPECT_EQ(studio->activity().back(), "Chose a different render for the timeline.");
  EXPECT_EQ(stored()["shots"][0]["primaryRenderId"], "r1");
  EXPECT_EQ(media().renderChoiceRevision(), 1);
  EXPECT_NE(video, firstVideo);  // a new player for the render now in use
}

TEST_F(TakeMediaTest, ARefusedChoiceIsThrownAndChangesNothing) {
  openWith("take-0");
  // Activity and document are copied before the attempt, so that the comparison covers everything
  // in them and not just the render id.
  const auto activity = studio->activity();
  const json before = stored();
  auto refused = run(media().makePrimaryRender("take-0", std::string("no-such-render")));
  ASSERT_TRUE(refused->done);
  EXPECT_EQ(refused->failure, "Choose a completed rendition on an unlocked take.");
  EXPECT_EQ(studio->activity(), activity);
  EXPECT_EQ(media().renderChoiceRevision(), 0);
  EXPECT_EQ(stored(), before);

  // The engine still runs; a missing chapter is enough to get the message that names both.
  studio->setSelectedChapterID(std::nullopt);
  auto unconnected = run(media().makePrimaryRender("take-0", std::nullopt));
  EXPECT_EQ(unconnected->failure, "Start the engine and select a chapter first.");
}

// ---- Audio files

TEST_F(TakeMediaTest, ASecondFileReplacesTheFirstFilesWatch) {
  openWith(std::nullopt);
  put("one.wav");
  put("two.wav");
  media().playAudioFile(mediaFolder() / "one.wav");
  EXPECT_EQ(media().playingAudio(), mediaFolder() / "one.wav");
  test::FakeAudio& one = players.last();
  media().playAudioFile(mediaFolder() / "two.wav");
  test::FakeAudio& two = players.last();
  test::processPendingEvents();
  EXPECT_EQ(media().playingAudio(), mediaFolder() / "two.wav");
  EXPECT_EQ(one.stops, 1);
  // One sleeper above the baseline is the second file's watch; two would mean that the first
  // file's watch still runs.
  EXPECT_EQ(timers->sleepers(), baseline + 1);

  // A leftover watch of the first file would take this for the end of playback and clear
  // playingAudio, although two.wav still plays.
  one.playing = false;
  timers->advance(0.3);
  test::processPendingEvents();
  EXPECT_EQ(media().playingAudio(), mediaFolder() / "two.wav");

  two.playing = false;
  timers->advance(0.3);
  test::processPendingEvents();
  EXPECT_EQ(media().playingAudio(), std::nullopt);
  EXPECT_EQ(timers->sleepers(), baseline);
}

TEST_F(TakeMediaTest, AFileThatCannotBeDecodedPlaysNothing) {
  openWith(std::nullopt, true);
  put("noise.wav", "not audio at all");
  // playAudioFile does not throw for a file it cannot decode: it leaves no name, no player and no
  // watch. playTestAudio, in the next test, throws instead.
  media().playAudioFile(mediaFolder() / "noise.wav");
  EXPECT_EQ(media().playingAudio(), std::nullopt);
  EXPECT_EQ(media().voiceTestPlayer(), nullptr);
  EXPECT_EQ(timers->sleepers(), baseline);
}

TEST_F(TakeMediaTest, ATestLineTakesTheTestPlayerOverFromAFile) {
  openWith(std::nullopt);
  put("one.wav");
  media().playAudioFile(mediaFolder() / "one.wav");
  test::FakeAudio& file = players.last();
  media().playTestAudio("spoken line");
  // A test line is played from memory, so its source carries data and playingAudio names no file.
  // The file's watch has to end with the takeover.
  EXPECT_EQ(players.last().source.data, "spoken line");
  EXPECT_TRUE(players.last().playing);
  EXPECT_FALSE(file.playing);
  EXPECT_EQ(media().playingAudio(), std::nullopt);
  test::processPendingEvents();
  EXPECT_EQ(timers->sleepers(), baseline);

  players.unopenable.insert("broken line");
  // A failed line must leave the earlier player in place, so the old player may be given up only
  // after the new one has opened.
  AudioPlayer* before = media().voiceTestPlayer();
  try {
    media().playTestAudio("broken line");
    ADD_FAILURE() << "an unopenable line is thrown";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message, "“broken line” could not be opened.");
  }
  EXPECT_EQ(media().voiceTestPlayer(), before);
}

TEST_F(TakeMediaTest, StoppingVoicePlaybackKeepsBothPlayers) {
  openWith(std::nullopt);
  put("one.wav");
  // Samples have a player of their own, apart from the one that files and test lines share, yet
  // starting a file silences a playing sample.
  media().playSampleStream("https://voices.example/sample.mp3");
  test::FakeAudio& sample = players.last();
  EXPECT_TRUE(sample.playing);
  media().playAudioFile(mediaFolder() / "one.wav");
  test::FakeAudio& file = players.last();
  EXPECT_FALSE(sample.playing);
  media().stopVoicePlayback();
  test::processPendingEvents();
  EXPECT_EQ(media().playingAudio(), std::nullopt);
  EXPECT_FALSE(file.playing);
  // Stopping silences the players but does not release them, so both pointers stay set.
  EXPECT_NE(media().voiceTestPlayer(), nullptr);
  EXPECT_NE(media().voiceSamplePlayer(), nullptr);
  EXPECT_EQ(timers->sleepers(), baseline);
}

}  // namespace
}  // namespace vb
