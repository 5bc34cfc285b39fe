#include <regex>

#include <QSignalSpy>
#include <sqlite3.h>

#include "../StudioFixture.hpp"
#include "Platform/Clock.hpp"
#include "Platform/UserDefaults.hpp"

namespace vb {
namespace {

using test::eventually;

const char* const leaseBusyText =
    "Another Vellumbright engine is using this library. Quit the other copy of Vellumbright, then start the engine "
    "again.";
const char* const takeoverText =
    "Another Vellumbright engine took over this database. Close it, then start this engine again.";

bool waitingStatus(const std::string& status) {
  static const std::regex pattern(
      "Waiting for the previous Vellumbright session to release the library \\(about [0-9]+ s\\)\u2026");
  return std::regex_match(status, pattern);
}

// A plain SQLite connection to the library, for holding its write lock from outside.
class RawLibrary {
 public:
  explicit RawLibrary(const std::filesystem::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~RawLibrary() { sqlite3_close(db_); }
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
};

// The render loops start with the session; here they pump nothing, so only the heartbeat speaks.
class StudioSession : public test::StudioFixture {
 protected:
  void SetUp() override {
    renderCalls.pump = [](NativeEngine&, const NativeRenderConfiguration&, const NativeRenderTransport&) { return false; };
    renderCalls.poll = [](NativeEngine&, const NativeRenderConfiguration&) { return false; };
    makeStudio();
  }
  // The heartbeat and the two render loops.
  static constexpr int sessionSleepers = 3;
};

TEST_F(StudioSession, StartOnAnEmptyDefaultLibraryBecomesReady) {
  const std::size_t before = engineLog().size();
  studio->session().start("  vellumbright_desktop\n");
  EXPECT_EQ(studio->session().status(), "Opening local SQLite library\u2026");
  EXPECT_TRUE(studio->session().starting());
  EXPECT_TRUE(studio->isRunning());
  EXPECT_FALSE(studio->isConnected());
  studio->session().start("vellumbright_desktop");  // a second start while running does nothing
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  EXPECT_EQ(studio->session().status(), "Native engine ready");
  EXPECT_EQ(studio->session().activeDatabase(), "vellumbright_desktop");
  EXPECT_EQ(studio->activity().front(), "Native engine connected. No Node process or local web server.");
  EXPECT_TRUE(std::filesystem::exists(libraryFile()));
  EXPECT_TRUE(studio->session().napGuard().has_value());
  EXPECT_TRUE(studio->session().heartbeat());
  EXPECT_EQ(studio->costs.engine(), studio->session().engine());
  const std::string log = engineLog().substr(before);
  EXPECT_TRUE(std::regex_search(
      log, std::regex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z Native engine connected\\. No Node "
                      "process or local web server\\.\n")))
      << log;
}

TEST_F(StudioSession, StopClosesTheLibraryAndReleasesTheLease) {
  ASSERT_TRUE(startEngine());
  studio->session().stop();
  EXPECT_TRUE(studio->session().stopping());
  EXPECT_FALSE(studio->isConnected());
  EXPECT_TRUE(studio->isRunning());
  EXPECT_FALSE(studio->session().heartbeat());
  EXPECT_FALSE(studio->session().napGuard());
  EXPECT_FALSE(studio->costs.engine());
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_EQ(studio->session().status(), "Engine stopped");
  EXPECT_EQ(studio->activity().back(), "Native engine disconnected. SQLite library closed.");
  NativeEngine next("vellumbright_desktop", mediaRoot());
  EXPECT_NO_THROW(next.connect());
  next.close();
}

TEST_F(StudioSession, StopIsRefusedWhileBusyAndDoesNothingWithoutEngine) {
  studio->session().stop();
  EXPECT_EQ(studio->session().status(), "Engine stopped");
  EXPECT_TRUE(studio->activity().empty());
  ASSERT_TRUE(startEngine());
  studio->setWorking(true);
  studio->session().stop();
  EXPECT_EQ(studio->error(), "Wait for the current import, export or render to finish before stopping.");
  EXPECT_TRUE(studio->isConnected());
  studio->setWorking(false);
}

TEST_F(StudioSession, MissingMediaFolderCreatesNoEngine) {
  studio->setMediaDirectory((folder.path() / "Unplugged" / "Media").string());
  studio->session().start("vellumbright_desktop");
  EXPECT_EQ(studio->error(),
            "The selected media folder is unavailable. Reconnect its drive before starting the engine.");
  EXPECT_FALSE(studio->session().engine());
  EXPECT_FALSE(studio->session().starting());
  EXPECT_EQ(studio->session().status(), "Engine stopped");
  platform::UserDefaults::standard().remove("native.mediaDirectory");
}

TEST_F(StudioSession, WaitsForAPreviousSessionsLeaseThenConnects) {
  std::filesystem::create_directories(mediaRoot());
  NativeEngine holder("vellumbright_desktop", mediaRoot());
  holder.connect();
  studio->session().start("vellumbright_desktop");
  ASSERT_TRUE(eventually([&] { return waitingStatus(studio->session().status()); })) << studio->session().status();
  EXPECT_EQ(studio->session().status(),
            "Waiting for the previous Vellumbright session to release the library (about 31 s)\u2026");
  EXPECT_TRUE(studio->session().starting());
  holder.close();
  ASSERT_TRUE(eventually([&] { return timers->sleepers() == 1; }));
  timers->advance(5);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); }));
  EXPECT_EQ(studio->session().status(), "Native engine ready");
  EXPECT_FALSE(studio->error());
}

TEST_F(StudioSession, GivesUpAfterFortySecondsOfAHeldLease) {
  std::filesystem::create_directories(mediaRoot());
  NativeEngine holder("vellumbright_desktop", mediaRoot());
  holder.connect();
  timers->autoAdvance = true;
  studio->session().start("vellumbright_desktop");
  ASSERT_TRUE(eventually([&] { return studio->session().status() == "Connection failed"; }))
      << studio->session().status();
  EXPECT_EQ(studio->error(), leaseBusyText);
  EXPECT_EQ(studio->activity().back(), leaseBusyText);
  EXPECT_FALSE(studio->session().engine());
  EXPECT_FALSE(studio->session().starting());
  holder.heartbeat();  // the holder kept its lease
  holder.close();
}

TEST_F(StudioSession, StopDuringTheLeaseWaitEndsStoppedAndANewStartIsUntouched) {
  std::filesystem::create_directories(mediaRoot());
  NativeEngine holder("vellumbright_desktop", mediaRoot());
  holder.connect();
  studio->session().start("vellumbright_desktop");
  ASSERT_TRUE(eventually([&] { return waitingStatus(studio->session().status()); }));
  const auto first = studio->session().engine();
  studio->session().stop();
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_EQ(studio->session().status(), "Engine stopped");
  EXPECT_FALSE(studio->error());
  holder.close();
  ASSERT_TRUE(startEngine());
  const auto second = studio->session().engine();
  EXPECT_NE(first, second);
  // Whatever the first attempt still had queued runs out without touching the new session.
  timers->advance(5);
  test::processPendingEvents();
  EXPECT_TRUE(studio->isConnected());
  EXPECT_EQ(studio->session().engine(), second);
  EXPECT_EQ(studio->session().status(), "Native engine ready");
  EXPECT_FALSE(studio->error());
  EXPECT_TRUE(second->owned());
}

TEST_F(StudioSession, HeartbeatRecoversFromABusyDatabase) {
  ASSERT_TRUE(startEngine());
  RawLibrary raw(libraryFile());
  ASSERT_TRUE(raw.exec("BEGIN EXCLUSIVE"));
  timers->advance(8);
  // The library waits five seconds for its lock before the check fails.
  ASSERT_TRUE(eventually(
      [&] { return studio->session().status() == "Database not responding \u2014 retrying (1)\u2026"; }, 15000))
      << studio->session().status();
  EXPECT_EQ(studio->activity().back().rfind("Database check 1 failed: ", 0), 0u) << studio->activity().back();
  ASSERT_TRUE(raw.exec("COMMIT"));
  ASSERT_TRUE(eventually([&] { return timers->sleepers() == sessionSleepers; }));
  timers->advance(5);
  ASSERT_TRUE(eventually([&] { return studio->session().status() == "Native engine ready"; }));
  const auto& activity = studio->activity();
  EXPECT_NE(std::find(activity.begin(), activity.end(), "Database connection restored after 1 missed check."),
            activity.end());
  EXPECT_FALSE(studio->error());
  EXPECT_TRUE(studio->isConnected());
}

TEST_F(StudioSession, TwentyFourFailedChecksLoseTheLibrary) {
  ASSERT_TRUE(startEngine());
  // Closed behind the model's back, the library fails every check at once.
  studio->session().engine()->close();
  for (int check = 1; check <= 24; ++check) {
    ASSERT_TRUE(eventually([&] { return timers->sleepers() == sessionSleepers; })) << check;
    timers->advance(check == 1 ? 8 : 5);
    const std::string status = "Database not responding \u2014 retrying (" + std::to_string(check) + ")\u2026";
    ASSERT_TRUE(eventually([&] { return studio->session().status() == status || studio->session().connectionLost(); }))
        << check;
    if (check < 24) {
      EXPECT_TRUE(studio->isConnected()) << check;
      EXPECT_EQ(studio->activity().back(),
                "Database check " + std::to_string(check) + " failed: The native engine is not connected.");
    }
  }
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_EQ(studio->error(),
            "The SQLite library has not responded for about two minutes (The native engine is not connected.). Check "
            "that your media folder is available and writable, then start the engine again.");
  EXPECT_EQ(studio->session().status(), "Engine stopped");
  EXPECT_TRUE(studio->session().connectionLost());
  EXPECT_TRUE(eventually([&] { return timers->sleepers() == 0; })) << "every loop ended";
}

TEST_F(StudioSession, ATakeoverStopsTheEngine) {
  ASSERT_TRUE(startEngine());
  {
    RawLibrary raw(libraryFile());
    ASSERT_TRUE(
        raw.exec("UPDATE documents SET body = json_set(body, '$.owner', 'someone-else', '$.expires', "
                 "9e12) WHERE collection = 'native_leases'"));
  }
  timers->advance(8);
  ASSERT_TRUE(eventually([&] { return !studio->isRunning(); }));
  EXPECT_EQ(studio->error(), takeoverText);
  EXPECT_TRUE(studio->session().connectionLost());
  const auto& activity = studio->activity();
  EXPECT_NE(std::find(activity.begin(), activity.end(), std::string("Engine stopping: ") + takeoverText),
            activity.end());
}

TEST_F(StudioSession, RecordKeepsTheLastHundredMessages) {
  for (int i = 1; i <= 250; ++i) studio->record("message " + std::to_string(i));
  ASSERT_EQ(studio->activity().size(), 100u);
  EXPECT_EQ(studio->activity().front(), "message 151");
  EXPECT_EQ(studio->activity().back(), "message 250");
}

TEST_F(StudioSession, ConnectedEngineNeedsAChapterAndAConnection) {
  try {
    studio->connectedEngine();
    FAIL();
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message, "Start the engine and select a chapter first.");
  }
}

TEST_F(StudioSession, WritesOfTheSameValueAnnounceNothing) {
  QSignalSpy changes(studio.get(), &StudioModel::changed);
  studio->session().setStatus("Engine stopped");
  studio->setError(std::nullopt);
  studio->setWorking(false);
  studio->setSelectedChapterID(std::nullopt);
  EXPECT_EQ(changes.count(), 0);
  studio->session().setStatus("Something else");
  studio->setWorking(true);
  EXPECT_EQ(changes.count(), 2);
  studio->setWorking(false);
}

TEST_F(StudioSession, AModelDestroyedDuringARefreshDropsTheResult) {
  ASSERT_TRUE(startEngine());
  studio->session().refresh();
  studio.reset();  // the reads still finish on their worker; nobody receives them
  test::processPendingEvents();
  NativeEngine next("vellumbright_desktop", mediaRoot());
  EXPECT_NO_THROW(next.connect());  // the engine went with the model and gave its lease back
  next.close();
}

// A lease with 0.4 s left on the engines' own clock is waited out, though its holder never
// gives it back: the engines read the session's clock, so the wait takes no real time.
TEST_F(StudioSession, WaitsOutAnAlmostExpiredLease) {
  const double epoch = platform::Clock::now();
  auto clock = timers;
  NativeEngineOptions sessionTime;
  sessionTime.now = [clock, epoch] { return epoch + clock->now(); };
  makeEngine = [sessionTime](const std::string& database, const std::filesystem::path& root) {
    return std::make_shared<NativeEngine>(database, root, sessionTime);
  };
  makeStudio();
  std::filesystem::create_directories(mediaRoot());
  NativeEngine holder("vellumbright_desktop", mediaRoot(), sessionTime);
  holder.connect();
  timers->advance(29.6);
  studio->session().start("vellumbright_desktop");
  ASSERT_TRUE(eventually([&] { return waitingStatus(studio->session().status()); }));
  EXPECT_EQ(studio->session().status(),
            "Waiting for the previous Vellumbright session to release the library (about 2 s)\u2026");
  ASSERT_TRUE(eventually([&] { return timers->sleepers() == 1; }));
  timers->advance(1.0);
  test::processPendingEvents();
  EXPECT_TRUE(studio->session().starting()) << "woke before its wait was over";
  // A little past the 1.4 s it asked for: the lease's times are large numbers, a few ulps apart.
  timers->advance(0.5);
  ASSERT_TRUE(eventually([&] { return studio->isConnected(); })) << studio->session().status();
  EXPECT_FALSE(studio->error());
  EXPECT_TRUE(studio->session().engine()->owned());
}

// One missed check, then the library answers again: the recovery is told once, in the singular.
TEST_F(StudioSession, OneFailedHeartbeat) {
  ASSERT_TRUE(startEngine());
  auto engine = studio->session().engine();
  // Closed behind the session's back, the library fails the next check; reopened, it answers.
  engine->close();
  timers->advance(8);
  ASSERT_TRUE(eventually([&] {
    return studio->session().status() == "Database not responding \u2014 retrying (1)\u2026";
  })) << studio->session().status();
  EXPECT_TRUE(studio->isConnected());
  engine->connect();
  ASSERT_TRUE(eventually([&] { return timers->sleepers() == sessionSleepers; }));
  timers->advance(5);
  ASSERT_TRUE(eventually([&] { return studio->session().status() == "Native engine ready"; }));
  ASSERT_TRUE(eventually([&] { return timers->sleepers() == sessionSleepers; }));
  const auto& activity = studio->activity();
  EXPECT_EQ(std::count(activity.begin(), activity.end(), "Database connection restored after 1 missed check."), 1);
  EXPECT_EQ(activity.back(), "Database connection restored after 1 missed check.");
  EXPECT_FALSE(studio->error());
}

}  // namespace
}  // namespace vb
