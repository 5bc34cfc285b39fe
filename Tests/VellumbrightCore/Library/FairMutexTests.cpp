#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VellumbrightCore/Library/FairMutex.hpp"

TEST(FairMutex, AdmitsWaitersInArrivalOrder) {
  vb::FairMutex mutex;
  std::vector<int> order;
  std::unique_lock first(mutex);
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // Start the next waiter only once this one holds its place in the queue.
    while (mutex.queued() != static_cast<std::uint64_t>(i + 2)) std::this_thread::yield();
  }
  EXPECT_FALSE(mutex.try_lock());
  first.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(FairMutex, KnowsWhetherTheCallingThreadHoldsIt) {
  vb::FairMutex mutex;
  EXPECT_FALSE(mutex.heldByCurrentThread());
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(mutex.heldByCurrentThread());
    bool heldElsewhere = true;
    std::thread([&] { heldElsewhere = mutex.heldByCurrentThread(); }).join();
    EXPECT_FALSE(heldElsewhere);
  }
  EXPECT_FALSE(mutex.heldByCurrentThread());
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_TRUE(mutex.heldByCurrentThread());
  mutex.unlock();
  EXPECT_FALSE(mutex.heldByCurrentThread());
}
