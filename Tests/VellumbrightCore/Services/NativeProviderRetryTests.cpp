/*
 * Runs the retry loop of NativeProviderRetry against a local HTTP server with scripted replies,
 * and checks how NativeProviderError reads error bodies. A test hands perform an operation that
 * sends one request and a wait function that notes the seconds asked for, so no test sits through
 * a real delay. Temporary statuses lead to a wait and another request, up to three attempts in
 * all; a permanent status, a transport failure or a cancelled wait ends the loop at once. The
 * recorded waits and the request count together show which path was taken.
 */
#include <clocale>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Http.hpp"
#include "Platform/TaskContext.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

using vb::NativeFailure;
using vb::NativeProviderError;
using vb::NativeProviderRetry;
using vb::platform::Http;
using vb::platform::HttpRequest;
using vb::platform::HttpResponse;

namespace {

struct Reply {
  int status;
  std::string retryAfter;  // empty: no header
  std::string body;
};

// A provider stand-in that answers each request with the next reply of its script.
class ScriptedProvider {
 public:
  // The script needs at least one reply, since the handler reads from it on each request. The
  // route is registered before the server starts, so the first request already finds it.
  explicit ScriptedProvider(std::vector<Reply> script) : script_(std::move(script)) {
    loopback_.server().Post("/v1/generate", [this](const httplib::Request&, httplib::Response& response) {
      // The handler runs on the server's side while the test reads the count from its own thread,
      // hence the lock in both places.
      std::lock_guard lock(mutex_);
      // Once the script runs out, its last reply repeats: with a single 500, requests 0, 1 and 2
      // all read index 0.
      const Reply& reply = script_.at(std::min(requests_, script_.size() - 1));
      ++requests_;
      response.status = reply.status;
      if (!reply.retryAfter.empty()) response.set_header("Retry-After", reply.retryAfter);
      response.set_content(reply.body, "application/json");
    });
    loopback_.start();
  }
  // The returned function holds this pointer, so the provider must outlive each call of it.
  NativeProviderRetry::Operation operation() {
    return [this] {
      HttpRequest request;
      request.method = "POST";
      request.url = loopback_.url("/v1/generate");
      request.body = "{}";
      return Http::send(request);
    };
  }
  size_t requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  vb::test::LoopbackHttpServer loopback_;
  std::vector<Reply> script_;
  std::mutex mutex_;
  size_t requests_ = 0;
};

// Stands in for real waiting: it notes the seconds and returns at once. The function points back
// to this object, which must stay alive and in place while it is used.
struct RecordedWaits {
  std::vector<double> seconds;
  vb::platform::WaitFunction function() {
    return [this](double wait, std::stop_token) { seconds.push_back(wait); };
  }
};

}  // namespace

TEST(NativeProviderRetry, RetriesTemporaryStatusesAfterTheirWaits) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::vector<double> waits;
    std::string body;  // empty: fails
  };
  // A readable Retry-After replaces the usual wait, held between 0 and 60: 120 becomes 60 and -4
  // becomes 0. Text that is not a finite number leaves the usual wait of 5 seconds, doubled to 10
  // for the second retry, as the nan and inf case shows.
  const std::vector<Case> cases = {
      {"Retry-After 2", {{503, "2", ""}, {200, "", "done"}}, {2}, "done"},
      {"Retry-After over a minute", {{429, "120", ""}, {200, "", "ok"}}, {60}, "ok"},
      {"negative Retry-After", {{429, "-4", ""}, {200, "", "ok"}}, {0}, "ok"},
      {"fractional Retry-After", {{502, "0.25", ""}, {200, "", "ok"}}, {0.25}, "ok"},
      {"a date is ignored", {{503, "Wed, 21 Oct 2026 07:28:00 GMT", ""}, {200, "", "ok"}}, {5}, "ok"},
      {"a unit is not a number", {{503, "2s", ""}, {200, "", "ok"}}, {5}, "ok"},
      {"nan is ignored", {{503, "nan", ""}, {504, "inf", ""}, {200, "", "ok"}}, {5, 10}, "ok"},
      {"at once", {{200, "", "first"}}, {}, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProvider provider(c.script);
    RecordedWaits waits;
    EXPECT_EQ(NativeProviderRetry::perform(provider.operation(), waits.function()), c.body);
    EXPECT_EQ(waits.seconds, c.waits);
    // Each wait is followed by one more request, so there is one request more than there are
    // waits.
    EXPECT_EQ(provider.requests(), c.waits.size() + 1);
  }
}

TEST(NativeProviderRetry, RetryAfterMustReadWhollyAsAFiniteNumber) {
  // Blanks never reach us through HTTP (header values are trimmed), but the reading refuses them.
  for (const char* text : {" 2", "2 ", "", "1e400", "-nan", "infinity", "0x10", "2,5"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(NativeProviderRetry::retryAfter(text));
  }
  EXPECT_EQ(NativeProviderRetry::retryAfter("2.5"), 2.5);
  EXPECT_EQ(NativeProviderRetry::retryAfter("+3"), 3);
  EXPECT_EQ(NativeProviderRetry::retryAfter("1e1"), 10);
  EXPECT_EQ(NativeProviderRetry::retryAfter("61"), 60);
  // The reading does not follow the user's locale.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // German writes the decimal sign as a comma, which would turn the results round if parsing
  // followed the locale. Where this locale is not installed, setlocale returns null and the block
  // is skipped.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    EXPECT_EQ(NativeProviderRetry::retryAfter("2.5"), 2.5);
    EXPECT_FALSE(NativeProviderRetry::retryAfter("2,5"));
    EXPECT_EQ(NativeProviderError(503, std::nullopt, std::nullopt, 3).message.substr(0, 26), "Provider returned HTTP 503");
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, previous.c_str());
}

TEST(NativeProviderRetry, GivesUpAfterThreeTemporaryFailures) {
  ScriptedProvider provider({{500, "", ""}});
  RecordedWaits waits;
  try {
    NativeProviderRetry::perform(provider.operation(), waits.function());
    FAIL() << "expected a provider error";
  } catch (const NativeProviderError& error) {
    EXPECT_EQ(error.status, 500);
    EXPECT_EQ(error.attempts, 3);
    EXPECT_EQ(error.message,
              "Provider returned HTTP 500 3 times in a row, so Vellumbright stopped trying. The provider is having "
              "trouble; try again later, or choose another model.");
  }
  // Three attempts have two gaps, and nothing is waited for after the last failure.
  EXPECT_EQ(waits.seconds, (std::vector<double>{5, 10}));
  EXPECT_EQ(provider.requests(), 3u);
}

TEST(NativeProviderRetry, APermanentStatusFailsAtOnceWithItsAttemptCount) {
  {
    ScriptedProvider provider({{400, "", R"({"error":{"message":"Bad","code":"model_not_found"}})"}});
    RecordedWaits waits;
    try {
      NativeProviderRetry::perform(provider.operation(), waits.function());
      FAIL();
    } catch (const NativeProviderError& error) {
      EXPECT_EQ(error.attempts, 1);
      EXPECT_EQ(error.code, "model_not_found");
    }
    EXPECT_TRUE(waits.seconds.empty());
    EXPECT_EQ(provider.requests(), 1u);
  }
  {
    // The 503 is tried again after 5 seconds, then the 400 stops the loop. The error counts both
    // requests, yet its text is that of the permanent status and does not mention the count.
    ScriptedProvider provider({{503, "", ""}, {400, "", ""}});
    RecordedWaits waits;
    try {
      NativeProviderRetry::perform(provider.operation(), waits.function());
      FAIL();
    } catch (const NativeProviderError& error) {
      EXPECT_EQ(error.status, 400);
      EXPECT_EQ(error.attempts, 2);
      EXPECT_EQ(error.message,
                "Provider returned HTTP 400. Check the model, credentials and prompt. No automatic duplicate "
                "submission was made.");
    }
    EXPECT_EQ(waits.seconds, (std::vector<double>{5}));
  }
}

TEST(NativeProviderRetry, TheBaseWaitComesFromTheTaskContextAlsoOnSpawnedThreads) {
  auto run = [] {
    ScriptedProvider provider({{500, "", ""}});
    RecordedWaits waits;
    EXPECT_THROW(NativeProviderRetry::perform(provider.operation(), waits.function()), NativeProviderError);
    return waits.seconds;
  };
  {
    // The scope sets the base wait to 0.5, which doubles to 1.0 for the second retry. Once it
    // closes, the default of 5 and 10 is back.
    vb::TaskContext::Scope scope(NativeProviderRetry::Delay{0.5});
    EXPECT_EQ(run(), (std::vector<double>{0.5, 1.0}));
    std::vector<double> onThread;
    // vb::spawn carries the task context over to the new thread. Joining here makes onThread
    // complete before it is read and keeps the run inside the scope.
    vb::spawn([&] { onThread = run(); }).join();
    EXPECT_EQ(onThread, (std::vector<double>{0.5, 1.0}));
  }
  EXPECT_EQ(run(), (std::vector<double>{5, 10}));
}

TEST(NativeProviderRetry, TransportFailuresAndMissingRepliesAreNotRetried) {
  int calls = 0;
  RecordedWaits waits;
  EXPECT_THROW(NativeProviderRetry::perform(
                   [&]() -> HttpResponse {
                     ++calls;
                     throw vb::platform::HttpTransportError("The request to h timed out.");
                   },
                   waits.function()),
               vb::platform::HttpTransportError);
  EXPECT_EQ(calls, 1);
  try {
    // A default HttpResponse counts as no HTTP reply at all. The provider error is caught first,
    // so it cannot pass for the plain failure expected below.
    NativeProviderRetry::perform([] { return HttpResponse{}; }, waits.function());
    FAIL();
  } catch (const NativeProviderError&) {
    FAIL() << "not an HTTP reply is no provider error";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message, "Provider returned no HTTP response.");
  }
  EXPECT_TRUE(waits.seconds.empty());
}

TEST(NativeProviderRetry, ACancelledWaitEndsTheRetries) {
  std::stop_source stop;
  int calls = 0;
  auto operation = [&] {
    ++calls;
    HttpResponse reply;
    reply.status = 503;
    return reply;
  };
  // Requests the stop in the middle of the first wait, so waitFor gets its 60 seconds after
  // cancellation has begun and the test does not have to sit them out.
  auto cancellingWait = [&](double, std::stop_token token) {
    stop.request_stop();
    vb::platform::waitFor(60, token);
  };
  EXPECT_THROW(NativeProviderRetry::perform(operation, cancellingWait, stop.get_token()),
               vb::platform::TaskCancelled);
  // The operation would answer 503 forever, so a count of one proves that the cancelled wait led
  // to no second attempt.
  EXPECT_EQ(calls, 1);
}

TEST(NativeProviderError, ReadsCodeAndDetailFromErrorBodies) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> code, detail;
    std::string description;  // empty: not checked
  };
  // The code must be text: with a numeric code of 3, the status "INVALID_ARGUMENT" is taken
  // instead. The detail may come from error.message, from error itself when it is a string, or
  // from a top-level detail or message. A detail that is a list, a body that is not JSON and a
  // JSON array give neither value, and the sentence then leaves out the brackets.
  const std::vector<Case> cases = {
      {400, R"({"error":{"message":"Bad","type":"x","code":"model_not_found"}})", "model_not_found", "Bad",
       "Provider returned HTTP 400 (model_not_found: Bad). Check the model, credentials and prompt. No automatic "
       "duplicate submission was made."},
      {400, R"({"error":{"code":3,"status":"INVALID_ARGUMENT","message":"bad"}})", "INVALID_ARGUMENT", "bad", ""},
      {422, R"({"detail":"d"})", std::nullopt, "d",
       "Provider returned HTTP 422 (d). Check the model, credentials and prompt. No automatic duplicate submission "
       "was made."},
      {401, R"({"error":"unauthorised","code":"E1"})", "E1", "unauthorised", ""},
      {500, R"({"message":"top only"})", std::nullopt, "top only", ""},
      {404, R"({"detail":[{"msg":"x"}]})", std::nullopt, std::nullopt,
       "Provider returned HTTP 404. Check the model, credentials and prompt. No automatic duplicate submission was "
       "made."},
      {502, "<html>Bad gateway</html>", std::nullopt, std::nullopt, ""},
      {400, "[1,2]", std::nullopt, std::nullopt, ""},
      {400, "", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    NativeProviderError error = NativeProviderError::fromBody(c.status, c.body);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.detail, c.detail);
    EXPECT_EQ(error.attempts, 1);
    if (!c.description.empty()) {
      EXPECT_EQ(error.errorDescription(), c.description);
      EXPECT_STREQ(error.what(), c.description.c_str());
    }
  }
  NativeProviderError longOne = NativeProviderError::fromBody(400, "{\"detail\":\"" + std::string(1000, 'x') + "\"}");
  // A long detail is cut to 600 characters, which keeps the provider's text from swamping the
  // message.
  EXPECT_EQ(longOne.detail, std::string(600, 'x'));
  // Cut by user-perceived characters, never inside one.
  std::string accented;
  // An e followed by a combining acute accent is one visible character in three bytes. Of 700 such
  // characters 600 stay, which makes 1800 bytes.
  for (int i = 0; i < 700; ++i) accented += "e\xCC\x81";
  NativeProviderError cut(400, std::nullopt, accented);
  EXPECT_EQ(cut.detail->size(), 600u * 3);
}

TEST(NativeProviderError, RecognisesSafetyRejections) {
  struct Case {
    std::optional<std::string> code, detail;
    bool rejected;
  };
  // Codes are compared with their case, so "Safety_Violation" does not count, while wording in the
  // detail is matched in either case. "blocked" needs "safety" close behind it: a gap of 60
  // characters still matches and 61 does not.
  const std::vector<Case> cases = {
      {"moderation_blocked", std::nullopt, true},
      {"content_policy_violation", "anything", true},
      {"safety_violation", std::nullopt, true},
      {"Safety_Violation", std::nullopt, false},
      {std::nullopt, "Your request was rejected by our Safety System.", true},
      {std::nullopt, "Request blocked because it may violate our safety rules", true},
      {std::nullopt, "The prompt was REJECTED as a CONTENT POLICY VIOLATION", true},
      {std::nullopt, "Request blocked by rate limiting.", false},
      {std::nullopt, "blocked" + std::string(61, ' ') + "safety", false},
      {std::nullopt, "blocked" + std::string(60, ' ') + "safety", true},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail.value_or(c.code.value_or("none")));
    EXPECT_EQ(NativeProviderError(400, c.code, c.detail).isSafetyRejection(), c.rejected);
  }
}
