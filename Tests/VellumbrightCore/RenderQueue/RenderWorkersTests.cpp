#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderQueue.hpp"

namespace {

TEST(NativeRenderQueue, TerminalStatusesAreTheSevenAfterWhichAJobNoLongerRuns) {
  EXPECT_EQ(vb::NativeRenderQueue::terminal,
            (std::set<std::string, std::less<>>{"completed", "failed", "error", "cancelled", "terminal_unknown",
                                                "submission_unknown", "halted"}));
  for (const char* active : {"", "queued", "running", "uploading", "needs-attention", "waiting-local"}) {
    SCOPED_TRACE(active);
    EXPECT_FALSE(vb::NativeRenderQueue::terminal.contains(std::string_view(active)));
  }
}

TEST(RenderWorkerPool, RunsEveryPostAtOnceUpToItsLimitAndTheRestInTurn) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, most = 0, done = 0;
  bool open = false;
  {
    vb::RenderWorkerPool pool(3);
    for (int i = 0; i < 5; ++i)
      pool.post([&] {
        std::unique_lock lock(mutex);
        most = std::max(most, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --running;
        ++done;
      });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return running == 3; });
      open = true;
    }
    changed.notify_all();
    EXPECT_EQ(pool.threads(), 3u);
  }  // the pool runs what is queued before its threads end
  EXPECT_EQ(most, 3);
  EXPECT_EQ(done, 5);
}

TEST(RenderWorkers, AWorkerRemovesItsEntryAndRunsItsLastStepUnderTheEngineLock) {
  vb::test::TempDir dir;
  vb::NativeEngine engine("vellumbright_desktop", dir.path());
  engine.connect();
  std::atomic<bool> ran{false};
  bool entryGoneInLastStep = false;
  {
    auto guard = engine.serialise();
    engine.state<vb::RenderWorkers>().submitting.insert("job");
    vb::startRenderWorker(
        engine, "job",
        [&](std::stop_token) {
          ran = true;
          throw std::runtime_error("dropped");
        },
        [&](vb::RenderWorkers& workers) {
          entryGoneInLastStep = !workers.tasks.contains("job");
          workers.submitting.erase("job");
        });
    // Registered before the body can end: the pump counts it at once.
    EXPECT_TRUE(engine.state<vb::RenderWorkers>().tasks.contains("job"));
  }
  vb::waitForRenderWorkers(engine);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(entryGoneInLastStep);
  auto guard = engine.serialise();
  EXPECT_TRUE(engine.state<vb::RenderWorkers>().tasks.empty());
  EXPECT_TRUE(engine.state<vb::RenderWorkers>().submitting.empty());
}

TEST(RenderWorkers, WaitingReturnsAtOnceWithoutTasksAndOnceEveryRegisteredTaskHasEnded) {
  vb::test::TempDir dir;
  vb::NativeEngine engine("vellumbright_desktop", dir.path());
  engine.connect();
  vb::waitForRenderWorkers(engine);  // nothing registered: returns at once

  std::atomic<bool> started{false}, release{false}, done{false};
  vb::startRenderWorker(engine, "job", [&](std::stop_token) {
    started = true;
    while (!release) std::this_thread::yield();
    done = true;
  });
  std::thread releaser([&] {
    while (!started) std::this_thread::yield();
    release = true;
  });
  vb::waitForRenderWorkers(engine);
  releaser.join();
  EXPECT_TRUE(done);
  {
    auto guard = engine.serialise();
    EXPECT_TRUE(engine.state<vb::RenderWorkers>().tasks.empty());
  }
  engine.close();
}

}  // namespace
