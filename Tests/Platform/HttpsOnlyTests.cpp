#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Http.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

namespace {

using vb::platform::Http;
using vb::platform::HttpRequest;
using vb::platform::HttpTransportError;

// An address a provider hands out is fetched over https or not at all: a plain http one is
// refused before anything reaches the server.
TEST(HttpsOnly, PlainHttpIsNeverSpoken) {
  vb::test::LoopbackHttpServer server;
  std::atomic<int> served{0};
  server.server().Get("/v.mp4", [&](const httplib::Request&, httplib::Response& response) {
    ++served;
    response.set_content("video", "video/mp4");
  });
  server.start();

  HttpRequest request;
  request.url = server.url("/v.mp4");
  EXPECT_EQ(Http::send(request).body, "video");
  EXPECT_EQ(served, 1);

  request.httpsOnly = true;
  EXPECT_THROW(Http::send(request), HttpTransportError);
  EXPECT_EQ(served, 1);
}

}  // namespace
