/*
 * Gives each test a StudioModel whose surroundings the test can replace. The hooks are plain
 * members that makeStudio() copies into a StudioEnvironment, so a test sets them first and then
 * calls makeStudio() again; assigning one later does not reach a studio already built. SetUp() has
 * built a first studio before the test body runs, but the engine starts only when asked.
 * TearDown() stops the session, waits for it and then destroys the model.
 */
#pragma once
// A studio model over a fresh media folder, with a manual session clock.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QThreadPool>

#include "StudioTestSupport.hpp"
#include "TestSupport/TempDir.hpp"
#include "Vellumbright/App/EngineLog.hpp"
#include "Vellumbright/StudioModel/SessionTimers.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/VideoPlayer.hpp"
#include "Vellumbright/NativeTimeline/TimelineMediaPlayer.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb::test {

// A video player that only remembers what it was asked: tests never play media.
class FakeVideoPlayer : public VideoPlayer {
 public:
  void load(const std::filesystem::path& file) override { loaded = file; }
  void play() override { started = true; }
  // Only counts: `started` stays set, so playing() goes on answering true after a pause.
  void pause() override { ++pauses; }
  bool playing() const override { return started; }
  double duration() const override { return 0; }
  double position() const override { return 0; }
  void seekToStart() override {}

  std::filesystem::path loaded;
  bool started = false;
  int pauses = 0;
};

class StudioFixture : public ::testing::Test {
 protected:
  void SetUp() override { makeStudio(); }

  // Without a `clock` the studio runs on the shared `timers`, so a rebuilt studio keeps the same
  // manual clock. The new model is constructed before the assignment destroys the old one, so a
  // running session should be stopped before calling this again.
  void makeStudio(std::shared_ptr<SessionTimers> clock = nullptr) {
    StudioEnvironment environment;
    environment.timers = clock ? clock : timers;
    // The path is worked out now and captured by value, so the function does not depend on the
    // fixture when it is called later.
    environment.defaultMediaDirectory = [root = mediaRoot()] { return root.string(); };
    // Hooks behind an `if` leave the environment's own default in place when unset. The ones
    // assigned without a check, such as presentPanel, replace it even when they are empty.
    if (closeEngine) environment.closeEngine = closeEngine;
    if (makeEngine) environment.makeEngine = makeEngine;
    environment.presentPanel = presentPanel;
    environment.reportPanel = reportPanel;
    environment.presentFilesPanel = presentFilesPanel;
    environment.makeVideoPlayer = makeVideoPlayer ? makeVideoPlayer : [] { return std::make_unique<FakeVideoPlayer>(); };
    if (makeAudioPlayer) environment.makeAudioPlayer = makeAudioPlayer;
    if (voiceCredentials) environment.voiceCredentials = voiceCredentials;
    if (voiceSend) environment.voiceSend = voiceSend;
    if (voiceModelSend) environment.voiceModelSend = voiceModelSend;
    if (makeTimelinePlayer) environment.makeTimelinePlayer = makeTimelinePlayer;
    environment.takeWindowLoader = takeWindowLoader;
    environment.stageReads = stageReads;
    environment.stageCalls = stageCalls;
    environment.stageLaunch = stageLaunch;
    environment.renderCalls = renderCalls;
    if (scriptSend) environment.scriptSend = scriptSend;
    if (scriptCredentials) environment.scriptCredentials = scriptCredentials;
    studio = std::make_unique<StudioModel>(environment);
  }

  // Stops the session and starts over on a library that only `fill` has written, with an empty
  // media folder for each chapter it names, as a new user's first launch finds it.
  void restartOnNewLibrary(const std::function<void(NativeEngine&)>& fill, const std::vector<std::string>& chapters) {
    studio->session().stop();
    // The session must have ended before its folder is deleted below. A failed ASSERT returns from
    // this helper only; the calling test carries on unless it checks for the failure itself.
    ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
    std::filesystem::remove_all(mediaRoot());
    makeStudio();
    std::filesystem::create_directories(mediaRoot());
    // A separate engine writes the library and is closed again before the test starts the new
    // studio's session on it.
    NativeEngine writer("vellumbright_desktop", mediaRoot());
    writer.connect();
    fill(writer);
    writer.close();
    for (const auto& chapter : chapters) std::filesystem::create_directories(mediaRoot() / chapter / "media");
  }

  void TearDown() override {
    if (studio && studio->session().engine() && !studio->session().stopping()) studio->session().stop();
    if (studio) eventually([&] { return !studio->isRunning(); }, 10000);
    // Done here and not left to the destructor: a derived fixture's members are destroyed before
    // this class's, so hooks that point into them, such as a gated encoder, would be gone while
    // the model still existed.
    studio.reset();
  }

  std::filesystem::path mediaRoot() const { return folder.path() / "NativeLibrary"; }
  std::filesystem::path libraryFile() const { return mediaRoot() / "Library" / "vellumbright_desktop.sqlite3"; }

  // Starts the engine on the default library and waits until it is ready (or failed).
  bool startEngine() {
    studio->session().start("vellumbright_desktop");
    // Waiting for either outcome lets a failed connection end the wait early; the second
    // isConnected() then turns that failure into false.
    return eventually([&] { return studio->isConnected() || studio->session().status() == "Connection failed"; }) &&
           studio->isConnected();
  }

  // Lets every short engine call under way end, with its reply handled.
  bool settleShortCalls() {
    QThreadPool* pool = studio->pools().shortCalls;
    return eventually([&] {
      // The pool is sampled before and after the events because handling a reply may start another
      // call. If the count is 0, and a reply then starts a call, the second check sees 1 and the
      // wait goes on.
      const bool idle = pool->activeThreadCount() == 0;
      processPendingEvents();
      return idle && pool->activeThreadCount() == 0;
    });
  }

  static std::string engineLog() {
    EngineLog::drain();
    return readFile(EngineLog::file());
  }

  // Declared first, so it is destroyed last, after everything below that may still use files in
  // it.
  TempDir folder;
  std::shared_ptr<ManualSessionTimers> timers = std::make_shared<ManualSessionTimers>();
  std::function<void(NativeEngine&)> closeEngine;
  std::function<std::shared_ptr<NativeEngine>(const std::string&, const std::filesystem::path&)> makeEngine;
  FilePanels::Presenter presentPanel;
  FilePanels::Reporter reportPanel;
  FilePanels::ManyPresenter presentFilesPanel;
  TakeWindowLoader takeWindowLoader;
  std::function<std::unique_ptr<TimelineMediaPlayer>()> makeTimelinePlayer;
  StageReads stageReads;
  StageCalls stageCalls;
  StageLaunch stageLaunch;
  RenderCalls renderCalls;
  std::function<std::string(const platform::HttpRequest&)> scriptSend;
  std::function<std::optional<std::string>(const std::string&)> scriptCredentials;
  std::function<std::unique_ptr<VideoPlayer>()> makeVideoPlayer;  // default: FakeVideoPlayer
  AudioPlayerMaker makeAudioPlayer;                               // default: the app's own
  std::function<std::optional<std::string>(const std::string&)> voiceCredentials;
  std::function<std::string(const platform::HttpRequest&)> voiceSend;
  std::function<std::string(const platform::HttpRequest&)> voiceModelSend;
  std::unique_ptr<StudioModel> studio;
};

}  // namespace vb::test
