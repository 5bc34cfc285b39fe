#include "Vellumbright/NativeTimeline/QtTimelinePlayer.hpp"

#include <cmath>

#include <QMediaDevices>
#include <gtest/gtest.h>

#include "../StudioTestSupport.hpp"
#include "TestSupport/RunProgram.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb {
namespace {

using test::eventually;

// ---- The adapter on real files. Nothing here starts playback: there is no sound device.

class QtTimelinePlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new test::TempDir;
    test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=3:size=64x36:rate=10",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", (folder->path() / "three.mp4").string()});
    test::writeFile(folder->path() / "broken.mp4", std::string(4096, 'x'));
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }

  static test::TempDir* folder;
};

test::TempDir* QtTimelinePlayerTest::folder = nullptr;

TEST_F(QtTimelinePlayerTest, OpensSeeksAndReadsBackWithoutSound) {
  QtTimelinePlayer player;
  EXPECT_EQ(player.hasAudioOutput(), !QMediaDevices::audioOutputs().isEmpty());
  EXPECT_TRUE(std::isnan(player.currentTime()));

  player.open(folder->path() / "three.mp4");
  ASSERT_TRUE(eventually([&] { return std::isfinite(player.duration()); })) << player.errorText().toStdString();
  EXPECT_NEAR(player.duration(), 3.0, 0.05);
  EXPECT_FALSE(player.failed());

  int done = 0;
  player.seek(1.234, [&done] { ++done; });
  EXPECT_EQ(done, 0);  // never before the next turn of the event loop
  ASSERT_TRUE(eventually([&] { return done > 0; }));
  test::processPendingEvents();
  EXPECT_EQ(done, 1);
  EXPECT_NEAR(player.currentTime(), 1.234, 0.0005);

  player.open(std::nullopt);
  EXPECT_TRUE(std::isnan(player.currentTime()));
}

TEST_F(QtTimelinePlayerTest, BrokenFileReportsFailure) {
  QtTimelinePlayer player;
  player.open(folder->path() / "broken.mp4");
  ASSERT_TRUE(eventually([&] { return player.failed(); }));
  // A new item starts afresh.
  player.open(folder->path() / "three.mp4");
  EXPECT_FALSE(player.failed());
}

// ---- The adapter's own time keeping, with positions the test reports

TEST(TimelinePlayhead, MovesOnBetweenReportsAtTheRate) {
  TimelinePlayhead head;
  head.report(1.0, 10.0);
  EXPECT_DOUBLE_EQ(head.time(10.5), 1.0);  // paused: the clock does not move it

  head.setPlaying(true, 10.0);
  struct Case {
    double now;
    double time;
  };
  for (const Case& item : std::vector<Case>{{10.0, 1.0}, {10.04, 1.04}, {10.099, 1.099}}) {
    SCOPED_TRACE(item.now);
    EXPECT_NEAR(head.time(item.now), item.time, 1e-9);
  }
  // The player's next report takes over, even when slightly behind the estimate.
  head.report(1.095, 10.1);
  EXPECT_NEAR(head.time(10.15), 1.145, 1e-9);
  head.setRate(2.0, 10.15);
  EXPECT_NEAR(head.time(10.2), 1.245, 1e-9);
  head.setPlaying(false, 10.2);
  EXPECT_NEAR(head.time(11.0), 1.245, 1e-9);
}

TEST(TimelinePlayhead, StopsAtTheEndTime) {
  TimelinePlayhead head;
  head.setEndTime(2.0);
  head.report(1.9, 0.0);
  head.setPlaying(true, 0.0);
  EXPECT_FALSE(head.reachedEnd(0.05));
  EXPECT_NEAR(*head.secondsToEnd(0.05), 0.05, 1e-9);
  EXPECT_TRUE(head.reachedEnd(0.1));
  EXPECT_DOUBLE_EQ(head.time(0.5), 2.0);
  // A report past the end (Qt reports late) still reads as the end.
  head.report(2.08, 0.2);
  EXPECT_DOUBLE_EQ(head.time(0.2), 2.0);
  head.setRate(0.5, 0.0);
  head.report(1.0, 0.0);
  EXPECT_NEAR(*head.secondsToEnd(0.0), 2.0, 1e-9);

  head.reset();
  EXPECT_FALSE(head.endTime());
  EXPECT_FALSE(head.secondsToEnd(0.0));
  EXPECT_DOUBLE_EQ(head.time(5.0), 0.0);
}

// The adapter on a clock the test moves: its end timer holds the player at the end time.
TEST_F(QtTimelinePlayerTest, HoldsAtTheEndTimeOnItsOwnClock) {
  double clock = 100.0;
  QtTimelinePlayer player([&clock] { return clock; });
  player.open(folder->path() / "three.mp4");
  ASSERT_TRUE(eventually([&] { return std::isfinite(player.duration()); }));
  player.setEndTime(1.5);
  bool sought = false;
  player.seek(1.2, [&sought] { sought = true; });
  ASSERT_TRUE(eventually([&] { return sought; }));
  EXPECT_NEAR(player.currentTime(), 1.2, 1e-9);
  clock += 10.0;  // paused: the clock does not move it
  EXPECT_NEAR(player.currentTime(), 1.2, 1e-9);
  player.seek(4.0, [] {});
  EXPECT_NEAR(player.currentTime(), 1.5, 1e-9);
}

}  // namespace
}  // namespace vb
