/*
 * Checks values that are looked up by type for the running task, and a wait that a stop token can
 * end. A scope object sets one value until it is destroyed, spawn and carry take the current
 * values along to another thread, and a type that is not set reads as its default. The threads are
 * joined before the results they write through captured references are read.
 */
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/TaskContext.hpp"
#include "Platform/Wait.hpp"

namespace {
struct Speed {
  double value = 1.0;
};
struct Label {
  std::string text = "none";
};
}  // namespace

TEST(TaskContext, ScopesReplaceOneSlotNestAndRestore) {
  EXPECT_EQ(vb::TaskContext::get<Speed>().value, 1.0);
  {
    vb::TaskContext::Scope outer(Speed{2.0});
    {
      vb::TaskContext::Scope inner(Label{"book"});
      EXPECT_EQ(vb::TaskContext::get<Speed>().value, 2.0) << "other slots are kept";
      EXPECT_EQ(vb::TaskContext::get<Label>().text, "book");
      // Leaving this block undoes both scopes, so Speed falls back to the outer 2.0 and Label to
      // its default.
      vb::TaskContext::Scope again(Speed{3.0});
      EXPECT_EQ(vb::TaskContext::get<Speed>().value, 3.0);
    }
    EXPECT_EQ(vb::TaskContext::get<Speed>().value, 2.0);
    EXPECT_EQ(vb::TaskContext::get<Label>().text, "none");
  }
  EXPECT_EQ(vb::TaskContext::get<Speed>().value, 1.0);
  EXPECT_FALSE(vb::TaskContext::current().has<Speed>());
}

TEST(TaskContext, SpawnCarriesTheSnapshotAndPlainThreadsDoNot) {
  vb::TaskContext::Scope scope(Speed{0.5});
  double seen = 0, plain = 0;
  bool stopSeen = false;
  vb::spawn([&] { seen = vb::TaskContext::get<Speed>().value; }).join();
  std::thread([&] { plain = vb::TaskContext::get<Speed>().value; }).join();
  EXPECT_EQ(seen, 0.5);
  EXPECT_EQ(plain, 1.0);

  auto withStop = vb::spawn([&](std::stop_token stop) { stopSeen = !stop.stop_requested(); });
  withStop.join();
  EXPECT_TRUE(stopSeen);

  // A pool thread that runs carried work keeps nothing of it afterwards.
  auto carried = vb::TaskContext::current().carry([](int add) { return vb::TaskContext::get<Speed>().value + add; });
  double inside = 0, after = 0;
  std::thread([&] {
    inside = carried(1);
    after = vb::TaskContext::get<Speed>().value;
  }).join();
  EXPECT_EQ(inside, 1.5);
  EXPECT_EQ(after, 1.0);
}

TEST(Wait, ACancelledWaitThrowsAndANonPositiveOneReturns) {
  std::stop_source stop;
  EXPECT_NO_THROW(vb::platform::waitFor(0, stop.get_token()));
  EXPECT_NO_THROW(vb::platform::waitFor(-3, stop.get_token()));
  // The request is complete before the wait begins, so the long wait must notice a stop that was
  // already made.
  std::thread canceller([&] { stop.request_stop(); });
  canceller.join();
  EXPECT_THROW(vb::platform::waitFor(3600, stop.get_token()), vb::platform::TaskCancelled);
}
