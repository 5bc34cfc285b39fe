#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "TestSupport/LoopbackHttpServer.hpp"
#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

using vb::NativeBridge;
using vb::NativeFailure;
using vb::NativeProviderError;
using vb::test::LoopbackHttpServer;

namespace {
const std::string addressMessage =
    "Enter an IP or hostname with a port, or an HTTP/HTTPS base URL without a path, query or credentials.";

std::string endpointOrMessage(const std::string& address) {
  try {
    return NativeBridge::endpoint(address);
  } catch (const NativeFailure& failure) {
    return failure.message;
  }
}

size_t downloadsLeft() {
  size_t count = 0;
  for (auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (entry.path().filename().string().rfind("vellumbright-download-", 0) == 0) ++count;
  }
  return count;
}
}  // namespace

TEST(NativeBridge, NormalisesAddressesIntoBaseAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 192.168.1.5\n", "http://192.168.1.5:8189"},
      {"192.168.1.5", "http://192.168.1.5:8189"},
      {"HOST", "http://host:8189"},
      {"host:80", "http://host"},
      {"host:443", "http://host:443"},
      {"host:9000", "http://host:9000"},
      {"https://h:443/", "https://h"},
      {"https://H.Example", "https://h.example"},
      {"http://h", "http://h"},
      {"http://h:8080/", "http://h:8080"},
      {"https://h:80", "https://h:80"},
      {"[::1]:8189", "http://[::1]:8189"},
      {"h:0", addressMessage},
      {"h:65536", addressMessage},
      {"ftp://h", addressMessage},
      {"HTTP://h", addressMessage},
      {"http://h/x", addressMessage},
      {"http://h//", addressMessage},
      {"http://h?", addressMessage},
      {"http://h?a=1", addressMessage},
      {"http://h#", addressMessage},
      {"http://u@h", addressMessage},
      {"http://u:p@h", addressMessage},
      {"http://", addressMessage},
      {"", addressMessage},
      {"h h", addressMessage},
  };
  for (const auto& [address, expected] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(endpointOrMessage(address), expected);
  }
}

TEST(NativeBridge, UnicodeWhiteSpaceIsTrimmedAtTheEndsAndRefusedInside) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.20.30.40\u00A0", "http://10.20.30.40:8189"},
      {"\u2028box:81", "http://box:81"},
      {"\u3000\u2029https://h.example\u0085", "https://h.example"},
      {"\u200Ahost\u202F", "http://host:8189"},
      {"10.20\u00A030.40", addressMessage},
      {"box\u2028:81", addressMessage},
      {"http://h\u3000x", addressMessage},
      {"host:81\u00A0/", addressMessage},
  };
  for (const auto& [address, expected] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(endpointOrMessage(address), expected);
  }
}

TEST(NativeBridge, RequestsCarryTheKeyOnlyWhenThereIsOne) {
  auto withKey = NativeBridge::request("http://h:8189/health", "K", "POST", std::string("{}"), "application/json");
  EXPECT_EQ(withKey.method, "POST");
  EXPECT_EQ(withKey.body, "{}");
  EXPECT_EQ(withKey.timeout, 30);
  EXPECT_EQ(withKey.headers, (vb::platform::HttpHeaders{{"X-API-Key", "K"}, {"Content-Type", "application/json"}}));
  auto withoutKey = NativeBridge::request("http://h:8189/health", "", "GET", std::nullopt, "application/json");
  EXPECT_EQ(withoutKey.headers, (vb::platform::HttpHeaders{{"Content-Type", "application/json"}}));
  EXPECT_TRUE(withoutKey.body.empty());
}

TEST(NativeBridge, RedirectsFollowTheTransportRulesAndSendTheKeyOnlyToTheBridge) {
  LoopbackHttpServer second;
  std::atomic<int> secondHits{0};
  std::string secondKey;
  second.server().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    ++secondHits;
    secondKey = request.has_header("X-API-Key") ? request.get_header_value("X-API-Key") : "none";
    response.set_content("elsewhere", "text/plain");
  });
  second.start();
  LoopbackHttpServer bridge;
  bridge.server().Get("/moved", [&](const httplib::Request&, httplib::Response& response) {
    // Plain http off this computer: never followed.
    response.set_redirect("http://192.0.2.1:8189/steal", 302);
    response.set_content("see other", "text/plain");
  });
  bridge.server().Get("/hop", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(second.url("/landing"), 302);
  });
  bridge.server().Post("/submit", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 307;
    response.set_header("Location", second.url("/steal"));
  });
  bridge.server().Get("/key", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.has_header("X-API-Key") ? "key=" + request.get_header_value("X-API-Key") : "none",
                         "text/plain");
  });
  bridge.server().Get("/busy", [](const httplib::Request&, httplib::Response& response) {
    response.status = 503;
    response.set_content("{\"error\":{\"message\":\"dropped\"}}", "application/json");
  });
  bridge.start();

  auto moved = NativeBridge::request(bridge.url("/moved"), "K", "GET", std::nullopt, "application/json");
  try {
    NativeBridge::send(moved);
    FAIL() << "expected a provider error";
  } catch (const NativeProviderError& error) {
    EXPECT_EQ(error.status, 302);
    EXPECT_FALSE(error.code);
    EXPECT_FALSE(error.detail);
    EXPECT_EQ(error.attempts, 1);
  }
  auto [body, status] = NativeBridge::fetch(moved);
  EXPECT_EQ(status, 302);
  EXPECT_EQ(body, "see other");
  EXPECT_EQ(secondHits.load(), 0);

  auto submit = NativeBridge::request(bridge.url("/submit"), "K", "POST", std::string("{}"), "application/json");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) NativeBridge::send(submit);
      else NativeBridge::fetch(submit);
      ADD_FAILURE() << "a redirected submission succeeded";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, "Bridge answered with a redirect; the request was not sent again.");
    }
  }
  EXPECT_EQ(secondHits.load(), 0) << "the job and key are never posted to the redirect's address";

  // On this computer a GET follows to another local address, without the bridge key.
  EXPECT_EQ(NativeBridge::send(NativeBridge::request(bridge.url("/hop"), "K", "GET", std::nullopt, "text/plain")),
            "elsewhere");
  EXPECT_EQ(secondHits.load(), 1);
  EXPECT_EQ(secondKey, "none");

  EXPECT_EQ(NativeBridge::send(NativeBridge::request(bridge.url("/key"), "K", "GET", std::nullopt, "text/plain")),
            "key=K");
  EXPECT_EQ(NativeBridge::send(NativeBridge::request(bridge.url("/key"), "", "GET", std::nullopt, "text/plain")),
            "none");
  try {
    NativeBridge::send(NativeBridge::request(bridge.url("/busy"), "K", "GET", std::nullopt, "text/plain"));
    FAIL();
  } catch (const NativeProviderError& error) {
    EXPECT_EQ(error.status, 503);
    EXPECT_FALSE(error.detail) << "the bridge's body is dropped";
  }
}

TEST(NativeBridge, DownloadsIntoATemporaryFileOrLeavesNone) {
  LoopbackHttpServer bridge;
  bridge.server().Get("/video/ready", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("MP4DATA", "video/mp4");
  });
  bridge.server().Get("/video/pending", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("{\"detail\":\"not ready\"}", "application/json");
  });
  bridge.server().Get("/video/moved", [](const httplib::Request&, httplib::Response& response) {
    // Plain http off this computer: not followed, so nothing is ready here.
    response.set_redirect("http://192.0.2.1:8189/video/ready", 302);
  });
  bridge.start();
  const size_t before = downloadsLeft();

  std::filesystem::path file =
      NativeBridge::download(NativeBridge::request(bridge.url("/video/ready"), "K", "GET", std::nullopt, "video/mp4"));
  EXPECT_EQ(vb::test::readFile(file), "MP4DATA");
  std::filesystem::remove(file);

  for (const char* path : {"/video/pending", "/video/moved"}) {
    SCOPED_TRACE(path);
    try {
      NativeBridge::download(NativeBridge::request(bridge.url(path), "K", "GET", std::nullopt, "video/mp4"));
      FAIL();
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.message, "The rendered video is not available to download yet.");
    }
  }
  EXPECT_EQ(downloadsLeft(), before);
}
