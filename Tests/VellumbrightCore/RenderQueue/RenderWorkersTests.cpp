#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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

TEST(RenderTask, CancelStopsTheBodyAndJoinWaitsForIt) {
  std::atomic<bool> finished{false};
  vb::RenderTask task([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    finished = true;
  });
  vb::RenderTask copy = task;
  EXPECT_TRUE(copy.valid());
  copy.cancel();
  task.join();
  EXPECT_TRUE(finished);
  EXPECT_NO_THROW(copy.join());
}

TEST(RenderTask, AnEmptyTaskNeitherCancelsNorWaits) {
  vb::RenderTask task;
  EXPECT_FALSE(task.valid());
  EXPECT_NO_THROW(task.cancel());
  EXPECT_NO_THROW(task.join());
}

TEST(RenderTask, ATaskThatDropsItsOwnEntryEndsCleanly) {
  vb::RenderWorkers workers;
  std::mutex mutex;
  std::atomic<bool> done{false};
  {
    std::lock_guard guard(mutex);
    workers.tasks["job"] = vb::RenderTask([&](std::stop_token) {
      std::lock_guard inner(mutex);
      // Waiting for itself must not hang, and dropping the last copy must not either.
      workers.tasks["job"].join();
      workers.tasks.erase("job");
      done = true;
    });
  }
  while (!done) std::this_thread::yield();
  std::lock_guard guard(mutex);
  EXPECT_TRUE(workers.tasks.empty());
}

}  // namespace
