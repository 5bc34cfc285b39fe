#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeEnginePing.hpp"

namespace vb {
namespace {

// Calls queued on the engine's lock, in order, each writing its name into `order` while it holds
// the lock; then a ping, which writes "ping" once it has returned.
std::vector<std::string> pingAfter(int queuedCalls) {
  test::TempDir folder;
  NativeEngine engine("vellumbright_desktop", folder.path());
  std::mutex orderLock;
  std::vector<std::string> order;
  const auto note = [&](const std::string& name) {
    std::lock_guard guard(orderLock);
    order.push_back(name);
  };
  std::vector<std::thread> threads;
  {
    auto holder = engine.serialise();
    FairMutex& lock = *holder.mutex();
    // Each waiter takes its place before the next starts, so they queue in this order.
    for (int i = 0; i < queuedCalls; ++i) {
      threads.emplace_back([&, i] {
        auto guard = engine.serialise();
        note("call " + std::to_string(i));
      });
      while (lock.queued() < static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
    }
    threads.emplace_back([&] {
      ping(engine);
      note("ping");
    });
    while (lock.queued() < static_cast<std::uint64_t>(queuedCalls) + 2) std::this_thread::yield();
  }
  for (auto& thread : threads) thread.join();
  // Nothing is left holding the lock.
  EXPECT_EQ(engine.serialise().mutex()->queued(), 1u);
  return order;
}

TEST(NativeEnginePing, ReturnsOnlyAfterEveryCallQueuedBeforeItHasFinished) {
  EXPECT_EQ(pingAfter(0), std::vector<std::string>{"ping"}) << "an idle engine answers at once";
  EXPECT_EQ(pingAfter(3), (std::vector<std::string>{"call 0", "call 1", "call 2", "ping"}));
}

TEST(NativeEnginePing, WaitsForWorkThatEnteredBeforeIt) {
  test::TempDir folder;
  NativeEngine engine("vellumbright_desktop", folder.path());
  std::promise<void> release;
  std::atomic<bool> holding{false};
  std::atomic<bool> finished{false};
  std::thread earlier([&] {
    auto guard = engine.serialise();
    holding = true;
    release.get_future().wait();
    finished = true;
  });
  while (!holding) std::this_thread::yield();
  auto pinged = std::async(std::launch::async, [&] {
    ping(engine);
    return finished.load();
  });
  EXPECT_EQ(pinged.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(pinged.get());
  earlier.join();
}

TEST(NativeEnginePing, InsideSerialiseReturnsAndKeepsTheOuterLock) {
  test::TempDir folder;
  auto engine = std::make_shared<NativeEngine>("vellumbright_desktop", folder.path());
  auto keptLock = std::make_shared<std::promise<bool>>();
  auto kept = keptLock->get_future();
  // On a thread of its own that owns what it uses, so a ping that waited for its own caller
  // fails here instead of hanging the suite.
  std::thread holder([keptLock, engine] {
    auto guard = engine->serialise();
    ping(*engine);
    keptLock->set_value(guard.owns_lock() && guard.mutex()->heldByCurrentThread() && guard.mutex()->queued() == 1);
  });
  if (kept.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    holder.detach();
    FAIL() << "ping waited for its own caller";
  }
  EXPECT_TRUE(kept.get());
  holder.join();
}

}  // namespace
}  // namespace vb
