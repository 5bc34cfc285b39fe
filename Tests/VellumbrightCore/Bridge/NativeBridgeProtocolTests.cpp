/*
 * Checks the wire side of the render bridge: requests built from a server entry and a vault key,
 * replies and form numbers turned into values and text, and failed calls counted against a server.
 * The request builders take their keys from the transport's lookup, which tests replace with a map
 * or a throwing lambda, so building a request needs no network. Where delivery itself matters, the
 * request goes to a FakeBridge and the test reads back what the fake recorded. Hold times are
 * measured on the library's clock, which the tests move by hand.
 */
#include "VellumbrightCore/Bridge/NativeBridgeProtocol.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/Bridge/NativeRemoteCancellation.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/ScriptPipeline/ScopedLocale.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

using nlohmann::json;
using vb::NativeBridgeForm;
using vb::NativeBridgeProtocol;
using vb::test::FakeBridge;
using vb::test::FakeBridgeReply;

// The id also decides the vault account: the tests expect server "s1" to be looked up as
// "render-server-s1".
vb::NativeRenderServer bridgeServer(const std::string& id, const std::string& address) {
  vb::NativeRenderServer server;
  server.id = id;
  server.name = id;
  server.address = address;
  return server;
}

// Keys by vault account; the accounts asked for are kept.
struct Keys {
  std::map<std::string, std::optional<std::string>> stored;
  std::vector<std::string> asked;
  // The lookup lambda captures this, so the Keys object must outlive the transport and stay where
  // it is. Because it reads the map on each call, keys stored after the transport is made are
  // still found.
  vb::NativeRenderTransport transport() {
    return vb::NativeRenderTransport({}, {}, [this](const std::string& account) -> std::optional<std::string> {
      asked.push_back(account);
      auto found = stored.find(account);
      return found == stored.end() ? std::nullopt : found->second;
    });
  }
};

// Names are compared with case, although HTTP header names ignore it, so a test must spell them as
// the builder does. If a name occurs twice, the later value wins; nullopt means the header is
// absent.
std::optional<std::string> header(const vb::platform::HttpRequest& request, const std::string& name) {
  std::optional<std::string> value;
  for (const auto& [key, text] : request.headers)
    if (key == name) value = text;
  return value;
}

TEST(BridgeProtocol, RequestsAreAddressedKeyedAndTimedAsTheProtocolFixes) {
  vb::test::ChapterLibrary library;
  Keys keys;
  keys.stored["render-server-s1"] = "k1";
  keys.stored["render-server-s2"] = "";
  const auto transport = keys.transport();
  auto& engine = *library.engine;

  const auto gpu = bridgeServer("s1", "gpu1");
  auto submit = vb::bridgeRequest(engine, gpu, "/jobs", "POST", std::string("form"), "multipart/form-data; boundary=b",
                                  NativeBridgeProtocol::submitTimeout, transport);
  EXPECT_EQ(submit.url, "http://gpu1:8189/jobs");
  EXPECT_EQ(submit.method, "POST");
  EXPECT_EQ(submit.body, "form");
  EXPECT_EQ(header(submit, "X-API-Key"), "k1");
  // This has to come before the other builders run, since each lookup appends to the same list.
  // One entry here shows that building one request reads the vault once.
  EXPECT_EQ(keys.asked, std::vector<std::string>{"render-server-s1"});

  const auto secure = bridgeServer("s2", "https://h.example");
  struct Case {
    const char* use;
    vb::platform::HttpRequest request;
    std::string url;
    std::string method;
    double timeout;
  };
  // The lookup is the one route under /v1. The timeouts differ by use, from 10 for a cancellation
  // to 600 for fetching a video, and a change to one of the constants shows up here.
  const std::vector<Case> cases = {
      {"submit", submit, "http://gpu1:8189/jobs", "POST", 300},
      {"lookup", vb::bridgeLookupRequest(engine, secure, "r1", transport), "https://h.example/v1/jobs?client_ref=r1",
       "GET", 60},
      {"status", vb::bridgeStatusRequest(engine, secure, "p-1", transport), "https://h.example/jobs/p-1", "GET", 60},
      {"video", vb::bridgeVideoRequest(engine, secure, "p-1", transport), "https://h.example/jobs/p-1/video", "GET",
       600},
      {"cancel", vb::bridgeCancelRequest(engine, secure, "p-1", transport), "https://h.example/jobs/p-1", "DELETE", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.use);
    EXPECT_EQ(c.request.url, c.url);
    EXPECT_EQ(c.request.method, c.method);
    EXPECT_EQ(c.request.timeout, c.timeout);
    EXPECT_TRUE(header(c.request, "Content-Type")) << "every request names its content type";
    // The prefix picks out the rows for server s2. The submit row goes to gpu1 with a key and a
    // multipart type, so neither expectation inside would hold for it.
    if (c.request.url.rfind("https://h.example", 0) == 0) {
      EXPECT_FALSE(header(c.request, "X-API-Key")) << "an empty key sends no header";
      EXPECT_EQ(header(c.request, "Content-Type"), "application/json");
    }
  }
  // No key stored at all: no header either.
  const auto unkeyed = vb::bridgeStatusRequest(engine, bridgeServer("s3", "gpu3:9000"), "p", transport);
  EXPECT_EQ(unkeyed.url, "http://gpu3:9000/jobs/p");
  EXPECT_FALSE(header(unkeyed, "X-API-Key"));
}

TEST(BridgeProtocol, UnusableAddressesAndFailingKeyLookupsBuildNothing) {
  vb::test::ChapterLibrary library;
  const vb::NativeRenderTransport failing({}, {}, [](const std::string&) -> std::optional<std::string> {
    throw vb::NativeFailure("The keyring is locked.");
  });
  struct Case {
    std::string address;
    std::string message;
  };
  // Both cases use the lookup that throws. That the first one still reports the address shows that
  // the address is checked before the key is read.
  for (const auto& c : std::vector<Case>{
           {"http://h/x", "Enter an IP or hostname with a port, or an HTTP/HTTPS base URL without a path, query or "
                          "credentials."},
           {"gpu1", "The keyring is locked."}}) {
    SCOPED_TRACE(c.address);
    try {
      vb::bridgeStatusRequest(*library.engine, bridgeServer("s", c.address), "p", failing);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the next address is still tried.
      ADD_FAILURE() << "built a request";
    } catch (const vb::NativeFailure& failure) {
      EXPECT_EQ(failure.message, c.message);
    }
  }
}

TEST(BridgeProtocol, IdsAndClientReferencesArriveExactly) {
  vb::test::ChapterLibrary library;
  FakeBridge bridge("k1");
  Keys keys;
  keys.stored["render-server-s1"] = "k1";
  const auto transport = keys.transport();
  const auto server = bridgeServer("s1", bridge.address());

  // A raw "&" would end the parameter and turn "ref 2/ä&x" into two. The decoded parameters logged
  // below must hold one entry with the whole reference.
  const auto lookup = vb::bridgeLookupRequest(*library.engine, server, "ref 2/ä&x", transport);
  auto [body, status] = transport.fetch(lookup, {});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "[]");

  vb::NativeRenderConfiguration configuration;
  configuration.servers = {server};
  // The job names its server only by id, so that server has to be in the configuration for the
  // request to find an address. The id contains dots and slashes, which usableJobID refuses, yet
  // the deletion is still sent for it.
  const std::string outcome = vb::deleteRemote(
      *library.engine, {{"promptId", "a.b/../c"}, {"serverID", "s1"}}, configuration, transport);
  EXPECT_EQ(outcome, "unconfirmed: HTTP 404") << "the fake knows no such job, but the request reached it";

  const auto log = bridge.log();
  // Fatal on purpose, because the lines below index both entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/v1/jobs");
  EXPECT_EQ(log[0].params, (std::map<std::string, std::string>{{"client_ref", "ref 2/ä&x"}}));
  EXPECT_EQ(log[0].apiKey, "k1");
  EXPECT_EQ(log[0].contentType, "application/json");
  EXPECT_EQ(log[1].method, "DELETE");
  EXPECT_EQ(log[1].path, "/jobs/a.b/../c");
  // Here target is the path as sent and path its decoded form. Slashes are encoded to keep the id
  // in one segment: sent raw, "/jobs/a.b/../c" could be normalised to "/jobs/c" on the way and
  // name another job.
  EXPECT_EQ(log[1].target, "/jobs/a%2Eb%2F%2E%2E%2Fc");
  EXPECT_EQ(log[1].apiKey, "k1");
}

TEST(BridgeProtocol, FailureRepliesBecomeTheUsersText) {
  struct Case {
    std::string body;
    long status;
    std::string text;
  };
  // In these cases a leading "body" or "query" is dropped from the location and the rest is joined
  // with dots, so ["body","refs",0,"file"] reads "refs.0.file". Several entries are joined with ";
  // ", and an entry without a message shows its location alone. When no usable detail is left, the
  // text falls back to the plain status.
  const std::vector<Case> cases = {
      {R"({"detail":"bad"})", 400, "Bridge rejected the job (HTTP 400): bad"},
      {R"({"detail":[{"loc":["body","duration"],"msg":"M"}]})", 422, "Bridge rejected the job (HTTP 422): duration: M"},
      {R"({"detail":[{"loc":["body"],"msg":"M"}]})", 422, "Bridge rejected the job (HTTP 422): M"},
      {R"({"detail":[{"loc":["body","refs",0,"file"],"msg":"A"},{"loc":["query"],"msg":"B"}]})", 422,
       "Bridge rejected the job (HTTP 422): refs.0.file: A; query: B"},
      {R"({"detail":[{"loc":["body","seed"]}]})", 422, "Bridge rejected the job (HTTP 422): seed"},
      {"", 502, "Bridge returned HTTP 502."},
      {R"({"detail":[]})", 502, "Bridge returned HTTP 502."},
      {R"({"detail":""})", 500, "Bridge returned HTTP 500."},
      {R"({"error":"x"})", 409, "Bridge returned HTTP 409."},
      {"<html>busy</html>", 503, "Bridge returned HTTP 503."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // With exceptions switched off, parse returns a discarded value for text that is not JSON, so
    // errorMessage must cope with that as well as with objects of the wrong shape.
    EXPECT_EQ(NativeBridgeForm::errorMessage(json::parse(c.body, nullptr, false), c.status), c.text);
  }
}

TEST(BridgeProtocol, FormNumbersAreRoundedHeldInRangeAndTrimmedInEveryLocale) {
  struct Case {
    double value;
    double lower, upper;
    int places;
    std::string text;
  };
  // Rounding and range work together: 14.9996 to three places is 15.000, which is trimmed to "15",
  // while 0.12345 lies below the lower bound and becomes "0.2". Trailing zeros go, so 4.250 is
  // written "4.25".
  const std::vector<Case> cases = {
      {5, 0.2, 15, 3, "5"},          {4.25, 0.2, 15, 3, "4.25"},       {0.1, 0.2, 15, 3, "0.2"},
      {20, 0.2, 15, 3, "15"},        {7.12345, 0.2, 15, 3, "7.123"},   {0.98, 0.2, 0.98, 4, "0.98"},
      {0.55555, 0.2, 0.98, 4, "0.5556"}, {0.12345, 0.2, 0.98, 4, "0.2"}, {14.9996, 0.2, 15, 3, "15"},
  };
  // German writes a decimal comma, so formatting that follows the C locale would give "4,25". The
  // expected texts are the same for both locales.
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    ScopedLocale scoped(locale);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(locale) + " " + std::to_string(c.value));
      EXPECT_EQ(NativeBridgeForm::number(c.value, c.lower, c.upper, c.places), c.text);
    }
  }
}

TEST(BridgeProtocol, RepliesReadLeniently) {
  struct Case {
    std::string body;
    std::string word;
    std::string error;
  };
  // A missing, mistyped or unreadable status counts as "running" without an error, so one odd
  // reply does not end a job that may still be rendering.
  for (const auto& c : std::vector<Case>{{"{}", "running", ""},
                                         {"not json", "running", ""},
                                         {R"({"status":7})", "running", ""},
                                         {R"({"status":"failed","error":"Timed out after 900 s"})", "failed",
                                          "Timed out after 900 s"}}) {
    SCOPED_TRACE(c.body);
    const auto status = NativeBridgeProtocol::status(c.body);
    EXPECT_EQ(status.word, c.word);
    EXPECT_EQ(status.error, c.error);
  }
  // The phrase is recognised behind a prefix. Case matters: "timed out" is refused here, while the
  // status check tests treat "Timed out after 600 s" as retriable.
  EXPECT_TRUE(NativeBridgeProtocol::retriable("Worker: Job lost by ComfyUI (restart)"));
  EXPECT_FALSE(NativeBridgeProtocol::retriable("timed out after 9 s"));
  EXPECT_EQ(NativeBridgeProtocol::submittedID(R"({"prompt_id":"p1","seed":3})"), "p1");
  // A numeric id is not converted to "5"; it counts as no id at all.
  EXPECT_EQ(NativeBridgeProtocol::submittedID(R"({"prompt_id":5})"), std::nullopt);
  // Rows without a prompt_id and rows that are not objects are skipped one by one, so they do not
  // spoil the good row beside them. A bare object in place of the array gives an empty list.
  EXPECT_EQ(NativeBridgeProtocol::lookup(R"([{"client_ref":"r","prompt_id":"p"},{"client_ref":"s"},3])"),
            (std::vector<std::pair<std::string, std::string>>{{"r", "p"}}));
  EXPECT_TRUE(NativeBridgeProtocol::lookup(R"({"client_ref":"r"})").empty());
  // The length limit includes 128 itself; 129 is refused. Dots and slashes are refused too,
  // although the request builders are able to encode them.
  for (const auto& [id, usable] : std::vector<std::pair<std::string, bool>>{
           {"abc_DEF-09", true}, {"", false}, {"a.b", false}, {"a/b", false}, {std::string(128, 'x'), true},
           {std::string(129, 'x'), false}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(NativeBridgeProtocol::usableJobID(id), usable);
  }
}

TEST(BridgeProtocol, AJobsThirdCountedFailureHoldsItsServerFor120Seconds) {
  vb::test::ChapterLibrary library;
  auto& engine = *library.engine;
  engine.command({{"insert", "native_render_jobs"},
                  {"documents", json::array({{{"_id", "j1"}, {"kind", "render"}, {"status", "running"}}})}});
  // Read afresh at each use, so every call and expectation sees the document as the previous
  // failure left it.
  auto stored = [&] { return vb::queueJobs(engine, {{"_id", "j1"}}).front(); };
  // Gives the clock time at which the hold ends, not its length, or nullopt when s1 is not held.
  // The map is shared engine state, so it is read under the guard, which is released again on
  // return.
  auto held = [&]() -> std::optional<double> {
    auto guard = engine.serialise();
    auto& unavailable = engine.state<vb::RenderWorkers>().unavailable;
    auto found = unavailable.find("s1");
    return found == unavailable.end() ? std::nullopt : std::optional<double>(found->second);
  };

  // These replies leave no serverFailures field behind, so the count in the next loop still starts
  // at 1.
  for (long ignored : {400L, 404L, 422L, 401L}) {
    SCOPED_TRACE(ignored);
    vb::transportFailure(engine, stored(), "s1", ignored);
    EXPECT_FALSE(stored().contains("serverFailures"));
  }
  for (int expected = 1; expected <= 3; ++expected) {
    SCOPED_TRACE(expected);
    // Looked at before each failure, so this proves that there is no hold after the first or the
    // second; the third sets it.
    EXPECT_FALSE(held());
    vb::transportFailure(engine, stored(), "s1", std::nullopt);
    EXPECT_EQ(stored()["serverFailures"], expected);
  }
  EXPECT_EQ(held(), library.clock + 120);
  {
    // The queue gives the server nothing until the hold ends.
    vb::NativeRenderConfiguration configuration;
    configuration.servers = {bridgeServer("s1", "gpu1")};
    const json waiting = {{"_id", "w"}, {"status", "waiting"}, {"target", "server:s1"}};
    auto guard = engine.serialise();
    const auto& workers = engine.state<vb::RenderWorkers>();
    // The end is exclusive: one second before it the server is no candidate, and at exactly +120
    // it is one again. The time is passed in, so the library's clock stays put for the steps
    // below.
    EXPECT_TRUE(vb::candidates(workers, waiting, configuration, library.clock + 119).empty());
    EXPECT_EQ(vb::candidates(workers, waiting, configuration, library.clock + 120).size(), 1u);
  }

  // 408 and 503 count too; each later failure moves the hold on.
  library.clock += 50;
  // The first hold still has 70 seconds to run. The new end is counted from now, not added to the
  // old one: 50 + 120 = 170 after the third failure, not 240.
  vb::transportFailure(engine, stored(), "s1", 408);
  EXPECT_EQ(stored()["serverFailures"], 4);
  EXPECT_EQ(held(), library.clock + 120);
  library.clock += 50;
  vb::transportFailure(engine, stored(), "s1", 503);
  EXPECT_EQ(stored()["serverFailures"], 5);
  EXPECT_EQ(held(), library.clock + 120);
}

TEST(BridgeProtocol, FetchNeverFollowsNorResendsAndFailsOnACutReply) {
  FakeBridge second;
  FakeBridge bridge;
  const vb::NativeRenderTransport transport;

  // The cut reply carries status 200, so only the broken transfer marks it as bad. It has to
  // throw, because a partial body that is not valid JSON would otherwise be read as "running".
  FakeBridgeReply cut = FakeBridgeReply::with(200, R"({"status":"completed","error":""})");
  cut.cut = true;
  bridge.script("GET", "/jobs/cut", cut);
  FakeBridgeReply moved = FakeBridgeReply::with(302);
  // The redirect points at a second fake, so following it would show up as a request there. The
  // caller gets the 302 itself.
  moved.redirectTo = second.base() + "/jobs/moved";
  bridge.script("GET", "/jobs/moved", moved);
  // The bridge keeps the job although its answer is lost. This is the case where sending again
  // would start a second render.
  FakeBridgeReply lost;
  lost.storeJob = true;
  lost.cut = true;
  bridge.script("POST", "/jobs", lost);

  auto request = [&](const std::string& method, const std::string& path) {
    vb::platform::HttpRequest made;
    made.method = method;
    made.url = bridge.base() + path;
    made.headers = {{"Content-Type", "application/json"}};
    return made;
  };

  EXPECT_THROW(transport.fetch(request("GET", "/jobs/cut"), {}), std::exception);

  auto [body, status] = transport.fetch(request("GET", "/jobs/moved"), {});
  EXPECT_EQ(status, 302);
  EXPECT_EQ(second.requests(), 0);

  std::string contentType;
  auto submission = request("POST", "/jobs");
  // The call fills contentType, which must name the boundary used in the body, so the body is
  // built first and the header replaced afterwards.
  submission.body = vb::platform::Http::multipart({{"client_ref", "ref-1", std::nullopt, std::nullopt}}, contentType);
  submission.headers = {{"Content-Type", contentType}};
  EXPECT_THROW(transport.fetch(submission, {}), std::exception);
  EXPECT_EQ(bridge.posts("ref-1"), 1) << "a submission whose answer was lost is not sent again";
  EXPECT_EQ(bridge.unfinished(), 1);
}

}  // namespace
