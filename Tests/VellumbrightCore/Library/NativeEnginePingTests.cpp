#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeEnginePing.hpp"

namespace vb {
namespace {

TEST(NativeEnginePing, ReturnsAtOnceOnAnIdleEngine) {
  test::TempDir folder;
  NativeEngine engine("vellumbright_desktop", folder.path());
  ping(engine);  // no library open: still returns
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

TEST(NativeEnginePing, InsideSerialiseDoesNotDeadlock) {
  test::TempDir folder;
  NativeEngine engine("vellumbright_desktop", folder.path());
  auto guard = engine.serialise();
  ping(engine);
}

}  // namespace
}  // namespace vb
