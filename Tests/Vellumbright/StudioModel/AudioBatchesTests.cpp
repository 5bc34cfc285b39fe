/*
 * Runs audio batches over a small chapter of takes and checks what the user would see: titles,
 * progress, activity lines, errors and the stored document. A test usually opens the chapter with
 * openOn(), calls a batch method and passes the returned task to run(), which sees it through to
 * its end. The task is already under way when the method returns, so the job text and overlay can
 * be read in between. To catch a batch midway, a test sets the encoder's `holdAt` beforehand,
 * waits for isHeld(), acts, and calls release() before it runs the task to its end. Some tests use
 * placeholder files, others real sound that is decoded and measured.
 */
#include "Vellumbright/StudioModel/AudioBatches.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "AudioBatchSupport.hpp"
#include "TestSupport/DemucsStandIn.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/RunProgram.hpp"
#include "Platform/Wait.hpp"
#include "Vellumbright/MainWindow/StudioView.hpp"
#include "Vellumbright/StudioModel/TakeMedia.hpp"
#include "Vellumbright/StudioModel/VoiceController.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"

namespace vb {
namespace {

using nlohmann::json;
using test::chapterA;
using test::eventually;
using test::run;
namespace fs = std::filesystem;

// The sound of a file as mono floats at 8 kHz.
std::vector<float> samplesOf(const fs::path& file) {
  test::TempDir dir;
  const fs::path raw = dir / "sound.f32";
  // Drops the picture, mixes down to one channel and writes bare little-endian 32-bit floats
  // without a header, so the bytes can be copied straight into a float vector.
  test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-vn", "-ac", "1", "-ar", "8000",
                    "-f", "f32le", raw.string()});
  const std::string bytes = test::readFile(raw);
  // Whole-number division leaves out an incomplete last sample: 10 bytes give 2 floats, and only 8
  // bytes are copied.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The amplitude of `hz` in the samples (a sine of peak p reads about p / 2).
double toneLevel(const std::vector<float>& samples, double hz) {
  // Sums the samples against a cosine and a sine, so the result does not depend on where in its
  // cycle the tone starts: a sine of peak 0.4 reads about 0.2 either way. The 8000 below must
  // match the rate samplesOf() asks for.
  double re = 0, im = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / 8000.0;
    re += samples[i] * std::cos(phase);
    im += samples[i] * std::sin(phase);
  }
  return samples.empty() ? 0 : std::sqrt(re * re + im * im) / static_cast<double>(samples.size());
}

// Measures loudness at every pitch together, where toneLevel() looks at one. That shows whether
// speech is left once the tone has gone. No samples give 0, which avoids a division by zero.
double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

class AudioBatchesTest : public test::AudioBatchFixture {};

// ---- Titles

TEST(AudioBatchTitles, MusicLevelsAndTakeAudioChanges) {
  struct Level {
    double level;
    std::optional<std::string> title;
  };
  // The level is shown as a whole percent with halves rounded up: 0.125 is 12.5 and reads 13%,
  // 0.005 reads 1%. From 0.995 on it would read 100%, which counts as restoring. Levels that are
  // not finite have no title.
  for (const Level& c : std::vector<Level>{{0.994, "Lowering the music to 99%"},
                                           {0.125, "Lowering the music to 13%"},
                                           {0.005, "Lowering the music to 1%"},
                                           {0.35, "Lowering the music to 35%"},
                                           {0, "Lowering the music to 0%"},
                                           {0.995, "Restoring the original audio"},
                                           {1, "Restoring the original audio"},
                                           {std::nan(""), std::nullopt},
                                           {INFINITY, std::nullopt}}) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(musicLevelTitle(c.level), c.title);
  }
  // An absent value means that sound is left as it is, which differs from false, which unmutes it.
  // With both absent the title is empty.
  struct Mutes {
    std::optional<bool> voice;
    std::optional<bool> video;
    std::string title;
    std::string past;
  };
  for (const Mutes& c : std::vector<Mutes>{
           {true, std::nullopt, "Muting the voice-over", "Muted the voice-over"},
           {std::nullopt, false, "Unmuting the video audio", "Unmuted the video audio"},
           {true, false, "Muting the voice-over and unmuting the video audio",
            "Muted the voice-over and unmuted the video audio"},
           {false, true, "Unmuting the voice-over and muting the video audio",
            "Unmuted the voice-over and muted the video audio"},
           {std::nullopt, std::nullopt, "", ""}}) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(takeAudioTitle(c.voice, c.video), c.title);
    EXPECT_EQ(takeAudioPastTense(c.title), c.past);
  }
  // The text brings its own leading space and full stop, so it can be joined directly to the words
  // before it.
  EXPECT_EQ(takeCount(0), " 0 takes.");
  EXPECT_EQ(takeCount(1), " 1 take.");
  EXPECT_EQ(takeCount(2), " 2 takes.");
}

// ---- Starting a batch

TEST_F(AudioBatchesTest, OneTakeShowsNoOverlayExceptMusicRemovalAndSpeakerMutesAlwaysShowIt) {
  openOn(1, false);
  auto removing = audio().setBackgroundAudio({"take-0"}, false);
  EXPECT_EQ(audio().backgroundAudioJob(), "Removing background audio…");
  // A single take gets the job text but no overlay here, while the music removal below opens one
  // for the same take.
  EXPECT_EQ(audio().audioBatch(), std::nullopt);
  ASSERT_TRUE(run(std::move(removing))->done);
  EXPECT_EQ(audio().backgroundAudioJob(), std::nullopt);

  auto music = audio().setVideoMusicRemoved({"take-0"}, true);
  ASSERT_TRUE(audio().audioBatch());
  EXPECT_EQ(audio().backgroundAudioJob(), "Removing music from the video audio…");
  EXPECT_EQ(audio().audioBatch()->title, "Removing music from the video audio");
  EXPECT_EQ(audio().audioBatch()->total, 1);
  EXPECT_EQ(audio().audioBatch()->detail,
            "Each take’s rendered audio is split into dialogue, sound effects and music on this computer (MVSEP CDX23 "
            "model, run with Demucs). Only the sound effects and ambience are kept under the take’s recording, so "
            "wings flapping or a pot breaking stay and the score goes. It takes about as long as the take plays, "
            "longer the first time while the model downloads; takes rendered without sound effects have no music to "
            "remove. Nothing is rendered again, and you can put the music back.");
  ASSERT_TRUE(run(std::move(music))->done);
  EXPECT_EQ(audio().audioBatch(), std::nullopt);

  auto speaker = audio().setSpeakerMuted("NARRATOR", true, std::nullopt);
  ASSERT_TRUE(audio().audioBatch());
  EXPECT_EQ(audio().audioBatch()->title, "Muting NARRATOR in all their takes");
  // The request names a speaker and not a list of takes, so the total is still 0 at this point.
  // The closing activity line has the real count, 1 take.
  EXPECT_EQ(audio().audioBatch()->total, 0);
  EXPECT_EQ(audio().audioBatch()->done, 0);
  EXPECT_FALSE(audio().audioBatch()->cancelling);
  ASSERT_TRUE(run(std::move(speaker))->done);
  EXPECT_EQ(studio->activity().back(), "Muted NARRATOR in 1 take.");

  auto levels = audio().setMusicLevel(ids(1), 0.994);
  EXPECT_EQ(audio().backgroundAudioJob(), "Lowering the music to 99%…");
  ASSERT_TRUE(run(std::move(levels))->done);
}

TEST_F(AudioBatchesTest, RequestsWithNothingToDoAndASecondBatchMeanwhileDoNothing) {
  openOn(2, false);
  const auto activity = studio->activity();
  QSignalSpy spy(&audio(), &AudioBatches::audioBatchChanged);
  // Tasks can be moved but not copied, and a braced list hands out only constant elements, so the
  // list holds pointers. All six requests have been made before the loop body first runs; each has
  // no takes, no change to make or a level that is not a number.
  for (auto* task : {new QCoro::Task<>(audio().setTakeAudio({}, true, true)),
                     new QCoro::Task<>(audio().setTakeAudio(ids(2), std::nullopt, std::nullopt)),
                     new QCoro::Task<>(audio().setVideoMusicRemoved({}, true)),
                     new QCoro::Task<>(audio().setBackgroundAudio({}, true)),
                     new QCoro::Task<>(audio().setMusicLevel({}, 0.5)),
                     new QCoro::Task<>(audio().setMusicLevel(ids(2), std::nan("")))}) {
    EXPECT_EQ(audio().backgroundAudioJob(), std::nullopt);
    EXPECT_TRUE(run(std::move(*task))->done);
    delete task;
  }
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(studio->activity(), activity);

  // Holding the very first encode keeps the first batch running while the second is requested. The
  // second must end at once and leave the first one's title alone.
  encoder.holdAt = 1;
  auto first = audio().setTakeAudio(ids(2), true, false);
  EXPECT_EQ(audio().backgroundAudioJob(), "Muting the voice-over and unmuting the video audio…");
  ASSERT_TRUE(audio().audioBatch());
  ASSERT_TRUE(test::eventually([&] { return encoder.isHeld(); }));
  auto second = audio().setBackgroundAudio(ids(2), false);
  EXPECT_TRUE(run(std::move(second))->done);
  EXPECT_EQ(audio().backgroundAudioJob(), "Muting the voice-over and unmuting the video audio…");
  EXPECT_EQ(audio().audioBatch()->title, "Muting the voice-over and unmuting the video audio");
  encoder.release();
  ASSERT_TRUE(run(std::move(first))->done);
  EXPECT_EQ(studio->activity().back(), "Muted the voice-over and unmuted the video audio on 2 takes.");
  // One line for two requests: the batch turned away adds nothing to the activity.
  EXPECT_EQ(studio->activity().size(), activity.size() + 1);
}

// ---- Outcomes

TEST_F(AudioBatchesTest, RemovingBackgroundAudioRemixesTheUnlockedTakesWithoutTheRenderersSound) {
  // Index 2 is the take shown to the user as "Take 3", the one the batch has to skip.
  openOn(3, true, [](json& document) { document["shots"][2]["renderLocked"] = true; });
  const auto queue = studio->queueRevision();
  const auto choices = studio->media().renderChoiceRevision();
  const auto original = samplesOf(mediaFolder() / "render-r1-final.mp4");
  // Makes sure the tone is there to begin with; otherwise the check below for its absence would
  // pass without proving anything.
  ASSERT_GT(toneLevel(original, 440), 0.15);

  auto removing = run(audio().setBackgroundAudio(ids(3), false), 60000);
  ASSERT_TRUE(removing->done);
  EXPECT_EQ(studio->activity().back(), "Removed background audio from 2 takes. Skipped: Take 3: locked.");
  EXPECT_EQ(studio->error(), std::nullopt);
  // Both revisions rise once for the whole batch, not once for each of the two changed takes.
  EXPECT_EQ(studio->queueRevision(), queue + 1);
  EXPECT_EQ(studio->media().renderChoiceRevision(), choices + 1);
  const json document = stored();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const fs::path file = shownFile(document, i);
    // The remix goes to a new file that the render job then points to, so the shown name must
    // differ from the one the chapter started with.
    EXPECT_NE(file.filename(), "render-r" + std::to_string(i + 1) + "-final.mp4");
    const auto samples = samplesOf(file);
    EXPECT_LT(toneLevel(samples, 440), 0.02);
    EXPECT_GT(rms(samples), 0.01);  // the take's speech
  }
  EXPECT_EQ(shownFile(document, 2).filename(), "render-r3-final.mp4");
}

TEST_F(AudioBatchesTest, ACancelledBatchKeepsTheTakesFinishedBeforeIt) {
  openOn(5, false);
  // Each take needs one encode here, so holding call 3 leaves takes 1 and 2 finished and take 3 in
  // progress.
  encoder.holdAt = 3;
  auto batch = audio().setBackgroundAudio(ids(5), false);
  ASSERT_TRUE(test::eventually([&] { return encoder.isHeld(); }));
  // Cancelling only asks the batch to stop. It stays visible, marked as cancelling, until the held
  // encode returns.
  audio().cancel();
  ASSERT_TRUE(audio().audioBatch());
  EXPECT_TRUE(audio().audioBatch()->cancelling);
  // Must come after cancel(): the held call looks at the stop request when it wakes, and then
  // throws TaskCancelled instead of writing a file. That is why take 3 is not counted and its
  // document stays unmarked.
  encoder.release();
  ASSERT_TRUE(run(std::move(batch))->done);
  EXPECT_EQ(studio->activity().back(),
            "Removed background audio from 2 takes. Cancelled: the remaining takes were left as they were.");
  EXPECT_EQ(studio->error(), std::nullopt);
  const json document = stored();
  EXPECT_EQ(document["shots"][1]["videoAudioMuted"], true);
  EXPECT_FALSE(document["shots"][2].contains("videoAudioMuted"));
  EXPECT_EQ(audio().backgroundAudioJob(), std::nullopt);
  EXPECT_EQ(audio().audioBatch(), std::nullopt);
}

TEST_F(AudioBatchesTest, ABatchThatOnlySkippedShowsTheFirstReason) {
  openOn(2, false, [](json& document) {
    document["shots"][0]["renderLocked"] = true;
    document["shots"][1]["renderLocked"] = true;
  });
  ASSERT_TRUE(run(audio().setTakeAudio(ids(2), true, std::nullopt))->done);
  EXPECT_EQ(studio->activity().back(), "Muted the voice-over on 0 takes. Skipped: Take 1: locked; Take 2: locked.");
  // The activity line lists both reasons, but the error carries just the first. When some takes
  // were changed, as in the test with one locked take, a skip raises no error.
  EXPECT_EQ(studio->error(), "Take 1: locked.");
}

TEST_F(AudioBatchesTest, FinishingMuteChangesAsksOncePerChapter) {
  // Take 2 is marked as muted while its render still shows the full mix, so exactly one video is
  // out of line with its settings.
  openOn(2, false, [](json& document) { document["shots"][1]["videoAudioMuted"] = true; });
  ASSERT_TRUE(run(audio().finishTakeAudio())->done);
  EXPECT_EQ(studio->activity().back(), "Brought 1 take video in line with their mute settings.");
  EXPECT_EQ(audio().takeAudioChecked(), std::set<std::string>{chapterA});
  const int encodes = encoder.calls;

  json document = stored();
  // Puts take 1 out of line too, so a second pass would have work to do. The unchanged encoder
  // count shows that the chapter is not gone through again.
  document["shots"][0]["voiceMuted"] = true;
  store(document);
  const auto activity = studio->activity();
  ASSERT_TRUE(run(audio().finishTakeAudio())->done);
  EXPECT_EQ(studio->activity(), activity);
  EXPECT_EQ(encoder.calls, encodes);
}

TEST_F(AudioBatchesTest, QueriesAnswerNothingWithoutAnEngineOrATake) {
  openOn(1, false, [](json& document) { document["shots"][0]["musicLevel"] = 0.4; });
  // The outer optional says that the call returned, the inner one holds its answer. "No answer" is
  // therefore spelled as an optional around an empty one; a bare nullopt would mean that nothing
  // was returned.
  EXPECT_EQ(run(audio().musicLevel("take-0"))->value, std::optional<std::optional<double>>(0.4));
  EXPECT_EQ(run(audio().backgroundAudioRemoved("take-0"))->value, std::optional<std::optional<bool>>(false));
  EXPECT_EQ(run(audio().backgroundAudioRemoved("take-9"))->value,
            std::optional<std::optional<bool>>(std::optional<bool>()));
  studio->setSelectedChapterID(std::nullopt);
  EXPECT_EQ(run(audio().musicLevel("take-0"))->value, std::optional<std::optional<double>>(std::optional<double>()));
  // The queries above answer with nothing when no chapter is selected, but a change to a take
  // fails with a message.
  auto range = run(audio().setTakeAudioRange("take-0", 0, 1));
  EXPECT_EQ(range->failure, "Start the engine and select a chapter first.");
}

TEST_F(AudioBatchesTest, ReCuttingATakesSpanRecordsTheChangeAndReloads) {
  openOn(2, true, [](json& document) {
    document["audio"] = {{"file", "recording.wav"}};
    document["duration"] = 3.0;
  });
  json document = stored();
  // Written straight to the library, behind the list of takes the studio has loaded. The new title
  // can reach studio->takes() only if the cut makes it load them again.
  document["shots"][1]["title"] = "Renamed meanwhile";
  store(document);
  test::speakTake(mediaFolder() / "recording.wav", "The rider came over the hill at dawn, and the town woke.");
  const auto revision = studio->voices().voiceRevision();
  auto cut = run(audio().setTakeAudioRange("take-0", 0.5, 2.0));
  ASSERT_TRUE(cut->value) << cut->failure.value_or("");
  EXPECT_TRUE(cut->value->changed);
  EXPECT_EQ(studio->activity().back(), cut->value->message);
  EXPECT_EQ(studio->voices().voiceRevision(), revision + 1);
  ASSERT_GE(studio->takes().size(), 2u);
  EXPECT_EQ(studio->takes()[1].title, "Renamed meanwhile");

  // The engine's refusal is thrown; nothing is recorded, nothing raised.
  const auto activity = studio->activity();
  // The chapter has only take-0 and take-1, so this id is refused.
  auto refused = run(audio().setTakeAudioRange("take-9", 0.5, 2.0));
  EXPECT_EQ(refused->failure, "Take not found.");
  EXPECT_EQ(studio->activity(), activity);
  EXPECT_EQ(studio->voices().voiceRevision(), revision + 1);
}

// ---- As a new user would

TEST_F(AudioBatchesTest, LoweringTheMusicThenCancellingTheRestore) {
  test::TempDir home;
  test::DemucsStandIn standIn(home / "standin");
  test::ScopedEnv demucs("DEMUCS_PATH", standIn.demucs().string());
  // Set before makeStudio(), which copies the hook; the studio that SetUp() built does not have
  // it. This test does by hand what openOn() does elsewhere, so that it can start from the window.
  makeAudioPlayer = players.maker();
  makeStudio();
  StudioView view(*studio);
  view.show();
  QTest::mouseClick(view.findChild<QToolButton*>("c_33952dbe7f19f2e5"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  // The chapter goes directly into the library, so the session has to refresh before the studio
  // can select it.
  store(chapter(3, true));
  ASSERT_TRUE(run(studio->session().refresh())->done);
  MusicLevelTools tools;
  encoder.real = true;
  tools.remix.encoder = encoder.encoder();
  audio().setTools(tools);

  // Choosing the chapter and a take loads the take's audio; its audio plays, then its video.
  studio->setSelectedChapterID(chapterA);
  ASSERT_TRUE(run(studio->loadTakes())->done);
  studio->setSelectedTakeID("take-1");
  ASSERT_TRUE(eventually([&] { return studio->media().takeAudioPlayer() != nullptr; }));
  // Take ids count from 0 and clip names from 1, so "take-1" plays take-2.wav.
  EXPECT_EQ(players.last().source.file.filename(), "take-2.wav");
  ASSERT_TRUE(run(studio->loadVideo())->done);
  // The window's own reactions to the selection load the take's media too; they end first.
  ASSERT_TRUE(settleShortCalls());
  studio->media().toggleTakeAudio();
  EXPECT_TRUE(studio->media().takeAudioPlaying());
  // Starting the video stops the take's audio, so the two are not heard together.
  studio->media().toggleTakeVideo();
  EXPECT_FALSE(studio->media().takeAudioPlaying());

  ASSERT_TRUE(run(audio().setMusicLevel(ids(3), 0.35), 60000)->done);
  EXPECT_EQ(studio->activity().back(), "Lowered the music in 3 takes.");

  // The second take's restore is under way when the user cancels: it finishes, the third is left.
  encoder.holdAt = encoder.calls + 2;
  // Unlike in the earlier cancel test, the held call ignores the stop and encodes its take, so two
  // takes are restored and not one.
  encoder.finishesHeldCall = true;
  auto restoring = audio().setMusicLevel(ids(3), 1);
  EXPECT_EQ(audio().audioBatch()->title, "Restoring the original audio");
  ASSERT_TRUE(eventually([&] { return encoder.isHeld(); }, 30000));
  audio().cancel();
  encoder.release();
  ASSERT_TRUE(run(std::move(restoring), 60000)->done);
  // The lowering left this key on the take, and restoring removes it. It is still there on the
  // third take, which the cancelled batch never reached.
  EXPECT_TRUE(stored()["shots"][2].contains("musicOriginalClip"));
  EXPECT_FALSE(stored()["shots"][0].contains("musicOriginalClip"));

  // What the activity panel shows, and no error banner.
  std::vector<std::string> shown;
  // Collects the visible rows from top to bottom. The newest line is the last one, so the restore
  // is expected at the end with the lowering just before it.
  for (int i = 0; i < 5; ++i) {
    if (auto* row = view.findChild<QLabel*>(QString("activity%1").arg(i)); row && row->isVisible()) {
      shown.push_back(row->text().toStdString());
    }
  }
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2], "Lowered the music in 3 takes.");
  EXPECT_EQ(shown.back(), "Restored the original audio of 2 takes. Cancelled: the remaining takes were left as they were.");
  EXPECT_EQ(studio->error(), std::nullopt);
  EXPECT_FALSE(view.findChild<QWidget*>("errorBanner")->isVisible());
}

}  // namespace
}  // namespace vb
