#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Wait.hpp"
#include "TestSupport/FloatWave.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeConcurrencyGate.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"

namespace {

// Holders that stay inside the gate until the test lets each go.
struct Holders {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most = 0;
  int entered = 0;
  int released = 0;

  void body() {
    std::unique_lock lock(mutex);
    const int number = ++entered;
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return released >= number; });
    --inside;
  }
  void releaseOne() {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  }
  void waitEntered(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
};

TEST(ConcurrencyGate, NeverLetsMoreThanItsLimitIn) {
  vb::NativeConcurrencyGate gate(2);
  Holders holders;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { gate.run([&] { holders.body(); }); });
  holders.waitEntered(2);
  EXPECT_EQ(gate.active(), 2);
  {
    std::lock_guard lock(holders.mutex);
    EXPECT_EQ(holders.entered, 2) << "the third waits outside";
  }
  holders.releaseOne();
  holders.waitEntered(3);
  holders.releaseOne();
  holders.releaseOne();
  threads.clear();
  EXPECT_EQ(holders.most, 2);
  EXPECT_EQ(gate.active(), 0);
}

TEST(ConcurrencyGate, AStoppedWaiterThrowsAndTakesNoSlot) {
  vb::NativeConcurrencyGate gate(2);
  Holders holders;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { gate.run([&] { holders.body(); }); });
  holders.waitEntered(2);

  std::stop_source stop;
  std::atomic<bool> cancelled{false};
  std::jthread waiter([&] {
    try {
      gate.run([] {}, stop.get_token());
    } catch (const vb::platform::TaskCancelled&) {
      cancelled = true;
    }
  });
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(gate.active(), 2);

  std::stop_source early;
  early.request_stop();
  vb::NativeConcurrencyGate open(1);
  EXPECT_THROW(open.acquire(early.get_token()), vb::platform::TaskCancelled) << "checked before a free slot is taken";
  EXPECT_EQ(open.active(), 0);

  holders.releaseOne();
  holders.releaseOne();
}

TEST(ConcurrencyGate, AThrowingBodyFreesItsSlot) {
  vb::NativeConcurrencyGate gate(1);
  EXPECT_THROW(gate.run([]() -> int { throw std::runtime_error("encoder failed"); }), std::runtime_error);
  EXPECT_EQ(gate.active(), 0);
  EXPECT_EQ(gate.run([] { return 7; }), 7);
  gate.release();
  EXPECT_EQ(gate.active(), 0) << "never below zero";
}

TEST(RenderFinishing, FinishingPassesTheEncodeGateAndFreesIt) {
  EXPECT_EQ(vb::NativeRenderFinishing::encoders().limit(), 2);
  try {
    vb::NativeRenderFinishing::finish("missing-raw.mp4", "take.wav", 4, std::nullopt, "out.mp4", true);
    FAIL();
  } catch (const vb::NativeFailure& failure) {
    EXPECT_NE(failure.message.find("\"missing-raw.mp4\""), std::string::npos) << failure.message;
  }
  EXPECT_EQ(vb::NativeRenderFinishing::encoders().active(), 0);
}

TEST(RenderFinishing, AudibleMeansASampleLouderThanOneTenThousandth) {
  vb::test::TempDir dir;
  auto file = [&](const std::string& name, std::size_t frames, std::size_t loudFrame, float loud) {
    std::vector<float> samples(frames * 2, 0.0f);
    if (loudFrame < frames) samples[loudFrame * 2 + 1] = loud;
    const auto path = dir / name;
    vb::test::writeFloatWave(path, samples);
    return path;
  };
  struct Case {
    std::filesystem::path file;
    double duration;
    bool audible;
  };
  const std::vector<Case> cases = {
      {file("silent.wav", 48000, 48000, 0), 1, false},
      {file("faint.wav", 48000, 100, 0.0002f), 1, true},
      {file("negative.wav", 48000, 100, -0.0002f), 1, true},
      {file("threshold.wav", 48000, 100, 0.0001f), 1, false},
      // A duration of 0 reads the first 0.1 s: 4,800 frames.
      {file("after.wav", 9600, 4800, 0.5f), 0, false},
      {file("within.wav", 9600, 4799, 0.5f), 0, true},
      {file("late.wav", 96000, 60000, 0.5f), 1, false},
      {file("empty.wav", 0, 0, 0), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    EXPECT_EQ(vb::NativeRenderFinishing::hasAudibleAudio(c.file, c.duration), c.audible);
  }
  vb::test::writeFile(dir / "notes.wav", "not audio");
  EXPECT_THROW(vb::NativeRenderFinishing::hasAudibleAudio(dir / "notes.wav", 1), vb::NativeFailure);
}

std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const vb::NativeFailure& failure) {
    return failure.message;
  }
  return "no failure";
}

TEST(RenderTransport, OperationsNotGivenKeepTheirDefaults) {
  // Nowhere to find Demucs.
  vb::test::TempDir home;
  vb::test::ScopedEnv homeDir("HOME", home.path().string());
  vb::test::ScopedEnv dataHome("XDG_DATA_HOME", (home.path() / "data").string());
  vb::test::ScopedEnv configHome("XDG_CONFIG_HOME", (home.path() / "config").string());
  vb::test::ScopedEnv demucsPath("DEMUCS_PATH", std::nullopt);
  const vb::NativeRenderTransport plain;
  int fetched = 0;
  const vb::NativeRenderTransport replaced(
      [&](const vb::platform::HttpRequest&, std::stop_token) {
        ++fetched;
        return std::pair<std::string, long>("{}", 200);
      },
      [](const vb::platform::HttpRequest&, std::stop_token) { return std::filesystem::path("/tmp/video.mp4"); });
  EXPECT_EQ(replaced.fetch({}, {}).second, 200);
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(replaced.download({}, {}), "/tmp/video.mp4");
  for (const auto* transport : {&plain, &replaced}) {
    // The browser session is off until the user connects it.
    EXPECT_EQ(failureOf([&] { transport->omniBrowserToken({}); }),
              "Connect DezeZeriv Seedance 2.5 to your browser login in Settings → Connections.");
    EXPECT_EQ(failureOf([&] { transport->finish("raw.mp4", "take.wav", 0, std::nullopt, "out.mp4", {}); }),
              "The take has no duration to finish.");
    EXPECT_EQ(failureOf([&] { transport->separate("raw.mp4", "/tmp", {}); }),
              "Vocal removal needs Demucs. Install it in Settings → Vocal Removal.");
    EXPECT_EQ(failureOf([&] { transport->separateEffects("raw.mp4", "/tmp", {}); }),
              "Removing music needs Demucs. Install it in Settings → Vocal Removal.");
    EXPECT_TRUE(static_cast<bool>(transport->credentials));
  }
}

}  // namespace
