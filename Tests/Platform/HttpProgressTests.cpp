/*
 * Checks how a download reports its progress and what it leaves on disk, using a local server that
 * sends the same 300,000 bytes with and without an announced length. The fixture registers the
 * handlers and starts the server before each test, and its helper builds a request whose listener
 * records pairs of received and total bytes. The tests then compare those pairs with the finished
 * file, or with an empty folder when the reply is an error or the listener throws.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Http.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/TempDir.hpp"

namespace vb::platform {
namespace {

using Seen = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Serves 300 KB in 100 KB pieces, with or without the announced length, and a 404.
class HttpProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    body = std::string(300'000, 'z');
    loopback.server().Get("/sized", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(body.size(), "application/zip",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      // Each call gets the offset reached so far and the length
                                      // still due. Capped at 100,000 bytes, the body goes out in
                                      // three calls, at offsets 0, 100,000 and 200,000.
                                      sink.write(body.data() + offset, std::min<std::size_t>(length, 100'000));
                                      return true;
                                    });
    });
    loopback.server().Get("/unsized", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/zip", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        // The body is an exact multiple of the piece size, so the third piece ends at its last
        // byte and the next call, at offset 300,000, ends the stream. Another body size would need
        // a cap here.
        sink.write(body.data() + offset, 100'000);
        return true;
      });
    });
    loopback.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("not here", "text/plain");
    });
    loopback.start();
  }

  HttpRequest download(const std::string& path, Seen& seen) {
    HttpRequest request;
    request.url = loopback.url(path);
    request.downloadTo = folder.path() / "sample.zip";
    // The listener writes into the caller's vector by reference, so that vector must outlive the
    // request.
    request.progress = [&seen](std::int64_t received, std::int64_t total) { seen.emplace_back(received, total); };
    return request;
  }

  std::string body;
  test::TempDir folder;
  // Declared last and so destroyed first, while the body that its handlers read still exists.
  test::LoopbackHttpServer loopback;
};

TEST_F(HttpProgress, ADownloadReportsItsBytesAgainstTheAnnouncedLength) {
  Seen seen;
  const auto response = Http::send(download("/sized", seen));
  EXPECT_EQ(response.status, 200);
  ASSERT_GE(seen.size(), 2u);
  // The counts must rise strictly, so no report repeats an earlier one and the last one equals the
  // full size.
  for (std::size_t at = 1; at < seen.size(); ++at) EXPECT_GT(seen[at].first, seen[at - 1].first);
  for (const auto& [received, total] : seen) EXPECT_EQ(total, 300'000);
  EXPECT_EQ(seen.back().first, 300'000);
  std::ifstream written(folder.path() / "sample.zip", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), body);
}

TEST_F(HttpProgress, WithoutAnAnnouncedLengthTheTotalIsUnknown) {
  Seen seen;
  Http::send(download("/unsized", seen));
  // Stops the test here if nothing was reported, because back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  for (const auto& [received, total] : seen) EXPECT_EQ(total, -1);
  EXPECT_EQ(seen.back().first, 300'000);
}

TEST_F(HttpProgress, AnErrorReplyIsNotCountedAndWritesNoFile) {
  Seen seen;
  const auto response = Http::send(download("/missing", seen));
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// The listener may end the transfer, as a cancelled download does; nothing half-written stays.
TEST_F(HttpProgress, AnExceptionFromTheListenerEndsTheExchange) {
  Seen seen;
  auto request = download("/sized", seen);
  // Throws at the first report, while the transfer is still running, so a partly written file has
  // to be removed on the way out.
  request.progress = [](std::int64_t, std::int64_t) { throw std::runtime_error("enough"); };
  EXPECT_THROW(Http::send(request), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace vb::platform
