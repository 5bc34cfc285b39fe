#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Http.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/ProviderAdapters/DezeZerivBrowserAdapter.hpp"
#include "VellumbrightCore/ProviderAdapters/RawProviderServer.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"
#include "VellumbrightCore/Services/NativeServiceAddresses.hpp"

namespace vb {
namespace {

using nlohmann::json;

// The site's web API played by a function: it sees every request and gives each answer.
struct Site {
  std::function<platform::HttpResponse(const platform::HttpRequest&)> answer;
  std::vector<platform::HttpRequest> seen;

  platform::HttpSend send() {
    return [this](const platform::HttpRequest& request) {
      seen.push_back(request);
      return answer(request);
    };
  }
};

platform::HttpResponse reply(long status, const std::string& body) {
  platform::HttpResponse response;
  response.status = status;
  response.body = body;
  return response;
}

std::string header(const platform::HttpRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers)
    if (key == name) return value;
  return "(none)";
}

class DezeZerivBrowserTransport : public ::testing::Test {
 protected:
  DezeZerivBrowserTransport() {
    NativeDezeZeriv::api.set("https://api.dezezeriv.test");
    NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::string("https://studio.dezezeriv.test"));
  }
  ~DezeZerivBrowserTransport() override {
    NativeDezeZeriv::api.set(std::nullopt);
    NativeServiceAddresses::set(NativeService::dezeZerivWeb, std::nullopt);
  }
  Site site;
};

TEST(DezeZerivStatus, FoldsEveryStatusWordIntoFive) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"status", "completed"}}, "completed"}, {{{"status", "Succeeded"}}, "completed"},
      {{{"status", "SUCCESS"}}, "completed"},   {{{"status", "failed"}}, "failed"},
      {{{"status", "Error"}}, "failed"},        {{{"status", "canceled"}}, "cancelled"},
      {{{"status", "CANCELLED"}}, "cancelled"}, {{{"status", "processing"}}, "running"},
      {{{"status", "IN_PROGRESS"}}, "running"}, {{{"status", "Rendering"}}, "running"},
      {{{"status", "running"}}, "running"},     {{{"status", "pending"}}, "queued"},
      {{{"status", 3}}, "queued"},              {json::object(), "queued"},
      {json::array(), "queued"},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer.dump());
    EXPECT_EQ(NativeDezeZeriv::status(answer), expected);
  }
}

// What the JSON reader itself says about `body`.
std::string readerError(const std::string& body) {
  try {
    const json parsed = json::parse(body);
    return "(read as " + parsed.dump() + ")";
  } catch (const json::exception& error) {
    return std::string("other: ") + error.what();
  }
}

TEST_F(DezeZerivBrowserTransport, AnswersThatAreNoObjectOrNoSuccessFail) {
  struct Case {
    long status;
    std::string body;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {401, "{}", NativeDezeZerivBrowser::loginExpired},
      {200, "[]", "DezeZeriv returned an unreadable browser response."},
      {200, "", readerError("")},
      {200, "\"text\"", "DezeZeriv returned an unreadable browser response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    site.answer = [&](const platform::HttpRequest&) { return reply(c.status, c.body); };
    EXPECT_EQ(test::failureMessage([&] {
                NativeDezeZerivBrowser::perform(NativeDezeZerivBrowser::request("/x", "t", std::nullopt), site.send());
              }),
              c.failure);
  }
  site.answer = [](const platform::HttpRequest&) { return reply(403, R"({"error":{"code":"forbidden"}})"); };
  try {
    NativeDezeZerivBrowser::perform(NativeDezeZerivBrowser::request("/x", "t", std::nullopt), site.send());
    ADD_FAILURE() << "no failure";
  } catch (const NativeProviderError& error) {
    EXPECT_EQ(error.status, 403);
  }
  site.answer = [](const platform::HttpRequest&) { return reply(201, R"({"a":1})"); };
  EXPECT_EQ(NativeDezeZerivBrowser::perform(NativeDezeZerivBrowser::request("/x", "t", std::nullopt), site.send()),
            json({{"a", 1}}));
  EXPECT_EQ(site.seen.size(), 6u);
}

TEST_F(DezeZerivBrowserTransport, AnUploadSendsTheFileOnceAgainstAFreshTicket) {
  struct Case {
    std::string type;
    std::string filename;
  };
  const std::vector<Case> cases = {{"audio/wav", "reference.wav"},
                                   {"image/png", "reference.png"},
                                   {"image/jpeg", "reference.jpg"},
                                   {"image/webp", "reference.jpg"},
                                   {"Image/PNG", "reference.jpg"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    site.seen.clear();
    site.answer = [](const platform::HttpRequest& request) {
      if (request.url.ends_with("/api/upload/ticket")) return reply(200, R"({"ticket":"t-9"})");
      return reply(200, R"({"url":"https://cdn.dezezeriv.test/f"})");
    };
    int tokens = 0;
    const std::string address = NativeDezeZerivBrowser::upload(
        std::string("da\0ta", 5), c.type, [&] { return "token-" + std::to_string(++tokens); }, site.send(),
        [] { return std::string("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"); });
    EXPECT_EQ(address, "https://cdn.dezezeriv.test/f");
    EXPECT_EQ(tokens, 2);
    ASSERT_EQ(site.seen.size(), 2u);

    const platform::HttpRequest& ticket = site.seen[0];
    EXPECT_EQ(ticket.method, "POST");
    EXPECT_EQ(ticket.url, "https://api.dezezeriv.test/api/upload/ticket");
    EXPECT_EQ(json::parse(ticket.body), json({{"route", "attachment"}}));
    EXPECT_EQ(header(ticket, "Authorization"), "Bearer token-1");
    EXPECT_EQ(header(ticket, "Origin"), "https://studio.dezezeriv.test");
    EXPECT_EQ(header(ticket, "Accept"), "application/json");
    EXPECT_EQ(header(ticket, "Content-Type"), "application/json");
    EXPECT_EQ(ticket.timeout, 180);

    const platform::HttpRequest& file = site.seen[1];
    const std::string boundary = "Vellumbright-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
    EXPECT_EQ(file.method, "POST");
    EXPECT_EQ(file.url, "https://api.dezezeriv.test/api/upload/attachment");
    EXPECT_EQ(file.timeout, 180);
    EXPECT_TRUE(file.singleAttempt);
    EXPECT_EQ(header(file, "Authorization"), "Bearer token-2");
    EXPECT_EQ(header(file, "Accept"), "application/json");
    EXPECT_EQ(header(file, "x-upload-ticket"), "t-9");
    EXPECT_EQ(header(file, "Content-Type"), "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(file.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + c.filename +
                             "\"\r\nContent-Type: " + c.type + "\r\n\r\n" + std::string("da\0ta", 5) + "\r\n--" +
                             boundary + "--\r\n");
  }
}

TEST_F(DezeZerivBrowserTransport, AnUploadWithoutTicketOrAddressFails) {
  struct Case {
    std::string ticket;
    std::string stored;
    std::string failure;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {R"({})", "", "DezeZeriv returned no upload ticket.", 1},
      {R"({"ticket":7})", "", "DezeZeriv returned no upload ticket.", 1},
      {R"({"ticket":5})", "", "DezeZeriv returned no upload ticket.", 1},
      // A ticket that would write headers of its own into the file request.
      {R"({"ticket":"t\r\nX-Evil: 1"})", "", "DezeZeriv returned no upload ticket.", 1},
      {R"({"ticket":"t\nX-Evil: 1"})", "", "DezeZeriv returned no upload ticket.", 1},
      {R"({"ticket":"t\u0000"})", "", "DezeZeriv returned no upload ticket.", 1},
      {R"({"ticket":"t\u007f"})", "", "DezeZeriv returned no upload ticket.", 1},
      {R"({"ticket":"t\u0085"})", "", "DezeZeriv returned no upload ticket.", 1},
      {R"({"ticket":"t"})", R"({"url":5})", "DezeZeriv returned no uploaded media URL.", 2},
      {R"({"ticket":""})", R"({"url":"http://cdn/f"})", "DezeZeriv returned no uploaded media URL.", 2},
      {R"({"ticket":"t"})", R"({"url":"HTTPS://cdn/f"})", "DezeZeriv returned no uploaded media URL.", 2},
      {R"({"ticket":"t"})", R"({})", "DezeZeriv returned no uploaded media URL.", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticket + " " + c.stored);
    site.seen.clear();
    site.answer = [&](const platform::HttpRequest& request) {
      return reply(200, request.url.ends_with("/ticket") ? c.ticket : c.stored);
    };
    EXPECT_EQ(test::failureMessage([&] {
                NativeDezeZerivBrowser::upload("x", "image/png", [] { return std::string("t"); }, site.send());
              }),
              c.failure);
    EXPECT_EQ(site.seen.size(), c.requests);
  }
}

TEST_F(DezeZerivBrowserTransport, TheLookUpEndsWhereTheAnswerIsFinal) {
  struct Case {
    const char* name;
    std::string status;
    json expected;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"a result, even empty", R"({"status":"queued","result_url":null})", {{"status", "queued"}, {"result_url", nullptr}},
       1},
      {"failed", R"({"status":"Error"})", {{"status", "Error"}}, 1},
      {"cancelled", R"({"status":"canceled"})", {{"status", "canceled"}}, 1},
      {"not final and not listed", R"({"status":"queued","step":2})", {{"status", "queued"}, {"step", 2}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.seen.clear();
    site.answer = [&](const platform::HttpRequest& request) {
      if (request.url.find("/request/") != std::string::npos) return reply(200, c.status);
      return reply(200, R"({"generations":[{"request_id":"other"},{"request_id":7}]})");
    };
    EXPECT_EQ(NativeDezeZerivBrowser::status("abc-1", "t", site.send()), c.expected);
    ASSERT_EQ(site.seen.size(), c.requests);
    EXPECT_EQ(site.seen[0].url, "https://api.dezezeriv.test/request/abc-1/status");
    EXPECT_EQ(site.seen[0].method, "GET");
  }

  // Unknown to the site yet, then found on the second page.
  site.seen.clear();
  site.answer = [](const platform::HttpRequest& request) {
    if (request.url.find("/request/") != std::string::npos) return reply(404, "{}");
    json generations = json::array();
    const bool second = request.url.ends_with("offset=100");
    for (int i = 0; i < (second ? 3 : 100); ++i) generations.push_back({{"request_id", "r" + std::to_string(i)}});
    if (second) generations.push_back({{"request_id", "abc-1"}, {"status", "running"}});
    return reply(200, json{{"generations", generations}}.dump());
  };
  EXPECT_EQ(NativeDezeZerivBrowser::status("abc-1", "t", site.send()), json({{"request_id", "abc-1"}, {"status", "running"}}));
  ASSERT_EQ(site.seen.size(), 3u);
  EXPECT_EQ(site.seen[1].url, "https://api.dezezeriv.test/api/user/generations?category=video&limit=100&offset=0");
  EXPECT_EQ(site.seen[2].url, "https://api.dezezeriv.test/api/user/generations?category=video&limit=100&offset=100");

  // Not listed on a short page: the pending answer, one page asked for.
  site.seen.clear();
  site.answer = [](const platform::HttpRequest& request) {
    if (request.url.find("/request/") != std::string::npos) return reply(404, "{}");
    return reply(200, R"({"generations":"none"})");
  };
  EXPECT_EQ(NativeDezeZerivBrowser::status("abc-1", "t", site.send()),
            json({{"status", "queued"}, {"progressMessage", NativeDezeZerivBrowser::pending}}));
  EXPECT_EQ(site.seen.size(), 2u);

  // Any other failure of the status request is passed on.
  site.answer = [](const platform::HttpRequest&) { return reply(500, "{}"); };
  try {
    NativeDezeZerivBrowser::status("abc-1", "t", site.send());
    ADD_FAILURE() << "no failure";
  } catch (const NativeProviderError& error) {
    EXPECT_EQ(error.status, 500);
  }
}

TEST_F(DezeZerivBrowserTransport, AnExpiredLoginEndsEveryKindOfRequest) {
  struct Case {
    const char* name;
    std::string refused;  // the address part of the request answered 401
    std::function<void()> call;
    std::size_t requests;
  };
  const auto upload = [&] { NativeDezeZerivBrowser::upload("x", "image/png", [] { return std::string("t"); }, site.send()); };
  const auto status = [&] { NativeDezeZerivBrowser::status("r1", "t", site.send()); };
  const std::vector<Case> cases = {
      {"upload ticket", "/api/upload/ticket", upload, 1},
      {"file upload", "/api/upload/attachment", upload, 2},
      {"request status", "/request/", status, 1},
      {"generation list page", "/api/user/generations", status, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.seen.clear();
    site.answer = [&](const platform::HttpRequest& request) {
      if (request.url.find(c.refused) != std::string::npos) return reply(401, "{}");
      if (request.url.ends_with("/ticket")) return reply(200, R"({"ticket":"t-1"})");
      return reply(200, R"({"status":"queued"})");
    };
    EXPECT_EQ(test::failureMessage(c.call), NativeDezeZerivBrowser::loginExpired);
    EXPECT_EQ(site.seen.size(), c.requests);
  }
}

TEST_F(DezeZerivBrowserTransport, EveryUploadHasABoundaryOfItsOwn) {
  site.answer = [](const platform::HttpRequest& request) {
    if (request.url.ends_with("/ticket")) return reply(200, R"({"ticket":"t"})");
    return reply(200, R"({"url":"https://cdn.dezezeriv.test/f"})");
  };
  std::vector<std::string> boundaries;
  for (int i = 0; i < 2; ++i) {
    NativeDezeZerivBrowser::upload("png", "image/png", [] { return std::string("t"); }, site.send());
    const std::string type = header(site.seen.back(), "Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    boundaries.push_back(type.substr(prefix.size()));
  }
  for (const std::string& boundary : boundaries) {
    SCOPED_TRACE(boundary);
    // "Vellumbright-" and an upper-case UUID.
    ASSERT_EQ(boundary.size(), 13u + 36u);
    EXPECT_EQ(boundary.substr(0, 13), "Vellumbright-");
    for (std::size_t at = 13; at < boundary.size(); ++at) {
      const char c = boundary[at];
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << c;
    }
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
}

TEST_F(DezeZerivBrowserTransport, TheGenerationListIsSearchedAPageAtATime) {
  // Each page is a list of `sizes[page]` entries, none of them the request unless `match` is
  // that page.
  struct Case {
    const char* name;
    std::vector<int> sizes;
    int match;  // the page holding the request, or -1
    json expected;
    std::size_t requests;
  };
  const json pendingReply = {{"status", "queued"}, {"progressMessage", NativeDezeZerivBrowser::pending}};
  const std::vector<Case> cases = {
      {"a full page then a short one", {100, 37}, -1, pendingReply, 3},
      {"ten full pages", std::vector<int>(11, 100), -1, pendingReply, 11},
      {"found on the third page", {100, 100, 100, 100}, 2, {{"request_id", "r1"}, {"status", "running"}}, 4},
  };
  EXPECT_EQ(std::string(NativeDezeZerivBrowser::pending),
            "Waiting for DezeZeriv to acknowledge this request. Check Studio if it does not appear; the submission "
            "will not be repeated.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.seen.clear();
    site.answer = [&](const platform::HttpRequest& request) {
      if (request.url.find("/request/") != std::string::npos) return reply(404, "{}");
      const int page = std::stoi(request.url.substr(request.url.rfind('=') + 1)) / 100;
      json generations = json::array();
      for (int i = 0; i < c.sizes.at(static_cast<std::size_t>(page)); ++i)
        generations.push_back({{"request_id", "other-" + std::to_string(i)}});
      if (page == c.match) generations[50] = {{"request_id", "r1"}, {"status", "running"}};
      return reply(200, json{{"generations", generations}}.dump());
    };
    EXPECT_EQ(NativeDezeZerivBrowser::status("r1", "t", site.send()), c.expected);
    ASSERT_EQ(site.seen.size(), c.requests);
    for (std::size_t page = 1; page < site.seen.size(); ++page)
      EXPECT_EQ(site.seen[page].url, "https://api.dezezeriv.test/api/user/generations?category=video&limit=100&offset=" +
                                         std::to_string((page - 1) * 100));
  }
}

TEST_F(DezeZerivBrowserTransport, ARequestIdCannotLeaveItsPath) {
  site.answer = [](const platform::HttpRequest&) { return reply(200, R"({"result_url":null})"); };
  NativeDezeZerivBrowser::status("a/../b", "t", site.send());
  ASSERT_EQ(site.seen.size(), 1u);
  EXPECT_EQ(site.seen[0].url, "https://api.dezezeriv.test/request/a%2F%2E%2E%2Fb/status");
}

// Over the transport the render queue uses, against a server that can take a request whole and
// never answer it.
TEST(DezeZerivBrowserTransportSentOnce, ARequestWhoseAnswerIsLostIsNotSentAgain) {
  test::RawProviderServer site([](const test::RawRequest& request) {
    if (request.method == "GET") return test::RawAnswer::json(200, {{"status", "queued"}, {"result_url", nullptr}});
    return test::RawAnswer::closeUnanswered();
  });
  struct Pointed {
    explicit Pointed(const std::string& base) { NativeDezeZeriv::api.set(base); }
    ~Pointed() { NativeDezeZeriv::api.set(std::nullopt); }
  } pointed(site.base());
  const platform::HttpSend fetch = dezeZerivSend(NativeRenderTransport().fetch, {});

  // Two look-ups leave a kept connection the transport would reuse.
  for (int i = 0; i < 2; ++i) NativeDezeZerivBrowser::status("a/../b", "t", fetch);
  const auto lookUps = site.requests("GET", "/request/a%2F%2E%2E%2Fb/status");
  ASSERT_EQ(lookUps.size(), 2u);
  EXPECT_EQ(lookUps[0].connection, lookUps[1].connection);

  EXPECT_THROW(NativeDezeZerivBrowser::perform(
                   NativeDezeZerivBrowser::request("/api/upload/ticket", "t", json{{"route", "attachment"}}), fetch),
               platform::HttpTransportError);
  const auto posts = site.requests("POST", "/api/upload/ticket");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].json(), json({{"route", "attachment"}}));
}

}  // namespace
}  // namespace vb
