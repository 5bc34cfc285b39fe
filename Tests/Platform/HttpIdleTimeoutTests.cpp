#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/Http.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

namespace vb::platform {
namespace {

// A model may think for many minutes before its first byte; the idle limit, not a whole-exchange
// limit, is what ends a connection that went silent.
TEST(HttpIdleTimeout, ASilentExchangeEndsAfterTheIdleLimit) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  test::LoopbackHttpServer loopback;
  loopback.server().Get("/silent", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
    response.set_content("late", "text/plain");
  });
  loopback.start();

  HttpRequest request;
  request.url = loopback.url("/silent");
  request.timeout = 0;
  request.idleTimeout = 1;
  try {
    Http::send(request);
    ADD_FAILURE() << "expected a time-out";
  } catch (const HttpTransportError& error) {
    EXPECT_TRUE(error.timedOut);
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
}

}  // namespace
}  // namespace vb::platform
