/*
 * Exercises the life of an OpenAI background response: submit, report the ID, then wait and check
 * until a final status arrives. A resumed ID skips the submission, and a stalled or cancelled
 * resumed job can lead to one new submission. Most tests script the answers in the order the calls
 * will consume them and run on a fake clock that waiting moves forward, so half an hour of polling
 * takes no real time. Expected waits and progress lines therefore follow exactly from the number
 * of checks, and the two loopback tests cover what goes over the wire.
 */
#include "VellumbrightCore/Services/NativeOpenAIBackground.hpp"

#include <clocale>

#include <gtest/gtest.h>

#include "ProviderServer.hpp"
#include "ScriptedSend.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {
namespace {

using namespace NativeScriptModels;

// The smallest finished reply from which text can be read: one message item with one output_text
// part.
Document completed(const std::string& id, const std::string& text) {
  return {{"id", id},
          {"status", "completed"},
          {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}}};
}

// A reply with no created_at, so a queued job built this way has no known age and is not released
// as stalled.
Document status(const std::string& id, const std::string& value) { return {{"id", id}, {"status", value}}; }

// Records what openAI() reports through its callbacks: IDs in submitted, status lines in progress.
// Answers must be queued in table before call() runs.
class OpenAIBackgroundTest : public ::testing::Test {
 protected:
  OpenAIBackgroundTest() {
    request.name = "chapter_script";
    request.schema = {{"type", "object"}};
    request.instructions = "Write the script.";
    request.input = {NativeScriptInput::makeText("{\"words\":[]}"), NativeScriptInput::makeImage("image/png", "PNG")};
    request.maxOutputTokens = 4000;
    settings.model = "gpt-6.1-sol";
    settings.endpoints.openAI = "http://openai.test/";
  }

  // Without resumeID a new job is submitted; with one, the call starts by checking that job. The
  // wait and the clocks both come from the same FakeTime, so elapsed times in the progress lines
  // match the recorded waits.
  std::string call(std::optional<std::string> resumeID = std::nullopt, std::stop_token stop = {}) {
    return openAI(request, settings, resumeID, credentials, table.send(),
                  [this](const std::string& id) { submitted.push_back(id); },
                  [this](const std::string& text) { progress.push_back(text); }, time.wait(), stop, time.clocks());
  }

  // Returns a copy of the expected exception so a test can inspect its fields. Another exception
  // type passes through and fails the test. If nothing is thrown there is no E to return, hence
  // the logic_error after the failure is recorded.
  template <class E>
  E failure(std::optional<std::string> resumeID = std::nullopt) {
    try {
      call(resumeID);
    } catch (const E& error) {
      return error;
    }
    ADD_FAILURE() << "expected failure";
    throw std::logic_error("no failure");
  }

  NativeScriptRequest request;
  NativeScriptSettings settings;
  Credentials credentials = [](const std::string&) -> std::optional<std::string> { return "sk-1"; };
  test::ScriptedSend table;
  test::FakeTime time;
  std::vector<std::string> submitted;
  std::vector<std::string> progress;
};

// The reply to the submission is already complete, so the text is returned without a progress
// line, a wait or a second request. The ID is still reported.
TEST_F(OpenAIBackgroundTest, SubmitsOnceOverLoopbackWithTheExactBody) {
  test::ProviderServer server;
  test::LoopbackHttp http;
  settings.endpoints.openAI = server.base();
  server.reply(200, completed("resp_1", "{\"ok\":1}").dump());
  std::vector<double> waits;
  auto send = makeDefaultSend(http.send(), [&](double s) { waits.push_back(s); });
  auto text = openAI(request, settings, std::nullopt, credentials, send,
                     [&](const std::string& id) { submitted.push_back(id); },
                     [&](const std::string& line) { progress.push_back(line); }, time.wait());
  EXPECT_EQ(text, "{\"ok\":1}");
  EXPECT_EQ(submitted, std::vector<std::string>{"resp_1"});
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(time.waits.empty());

  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "/v1/responses");
  EXPECT_EQ(received[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  Document body = Document::parse(received[0].body);
  // Both store and background must be true for the job to be fetched later by its ID. The image
  // travels inline as a data URL, "UE5H" being base64 for "PNG". The comparison covers the whole
  // document, so an extra field fails as well.
  Document expected = {
      {"model", "gpt-6.1-sol"},
      {"store", true},
      {"background", true},
      {"instructions", "Write the script."},
      {"input",
       {{{"role", "user"},
         {"content",
          {{{"type", "input_text"}, {"text", "{\"words\":[]}"}},
           {{"type", "input_image"}, {"image_url", "data:image/png;base64,UE5H"}, {"detail", "high"}}}}}}},
      {"text", {{"format", {{"type", "json_schema"}, {"name", "chapter_script"}, {"strict", true}, {"schema", {{"type", "object"}}}}}}},
      {"max_output_tokens", 4000},
  };
  EXPECT_EQ(body, expected);
  ASSERT_EQ(http.sent.size(), 1u);
  EXPECT_TRUE(http.sent[0].background);
  EXPECT_EQ(http.sent[0].idleTimeout, 60);
}

// The ID must be a string in a JSON object; the number 7 is not accepted. The submitted callback
// stays silent, so a caller never records an ID it could not resume.
TEST_F(OpenAIBackgroundTest, ASubmissionWithoutIdFailsBeforeSubmitted) {
  for (const std::string reply : {"not json", "{}", R"({"id":7,"status":"queued"})", "[]"}) {
    SCOPED_TRACE(reply);
    table.reply(reply);
    EXPECT_EQ(failure<NativeFailure>().message, "OpenAI did not return a response ID for the background job.");
    EXPECT_TRUE(submitted.empty());
  }
}

// An empty key counts as no key, and the check comes before any request, even when resuming.
TEST_F(OpenAIBackgroundTest, AMissingKeySendsNothing) {
  credentials = [](const std::string&) -> std::optional<std::string> { return ""; };
  failure<NativeFailure>("resp_1");
  EXPECT_TRUE(table.sent.empty());
}

// Each round reports the last known status, waits 5 seconds and then checks. The submission's
// "queued" is shown at 0 seconds and the first check's "in_progress" at 5, with the underscore
// turned into a space.
TEST_F(OpenAIBackgroundTest, ANewJobIsWatchedUntilItCompletes) {
  table.reply(status("resp_1", "queued"));
  table.reply(status("resp_1", "in_progress"));
  table.reply(completed("resp_1", "{}"));
  EXPECT_EQ(call(), "{}");
  EXPECT_EQ(submitted, std::vector<std::string>{"resp_1"});
  EXPECT_EQ(progress, (std::vector<std::string>{"queued · 0m 0s elapsed", "in progress · 0m 5s elapsed"}));
  EXPECT_EQ(time.waits, (std::vector<double>{5, 5}));
  ASSERT_EQ(table.sent.size(), 3u);
  EXPECT_EQ(table.sent[1].method, "GET");
  EXPECT_EQ(table.sent[1].url, "http://openai.test/v1/responses/resp_1");
  EXPECT_TRUE(table.sent[1].background);
  EXPECT_TRUE(table.sent[1].body.empty());
}

TEST_F(OpenAIBackgroundTest, ProgressCountsWholeMinutesAndSecondsInAnyLocale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  // The first reading is the start and later ones stay at the last value. The difference of 725.9
  // seconds is 12 minutes and 5.9 seconds, and the fraction is cut off, not rounded to 6.
  std::vector<double> readings = {100, 100 + 725.9};
  size_t next = 0;
  Clocks clocks{[&] { return readings[std::min(next++, readings.size() - 1)]; }, [] { return 0.0; }};
  table.reply(completed("resp_1", "{}"));
  openAI(request, settings, std::string("resp_1"), credentials, table.send(), {},
         [&](const std::string& text) { progress.push_back(text); }, time.wait(), {}, clocks);
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(progress, (std::vector<std::string>{"in progress · 12m 5s elapsed"}));
}

// No status is known before the first check, so the line says "in progress" at first. The 5 second
// wait also comes before that check.
TEST_F(OpenAIBackgroundTest, AResumedJobIsCheckedWithoutSubmitting) {
  table.reply(completed("resp_9", "{\"a\":1}"));
  EXPECT_EQ(call("resp_9"), "{\"a\":1}");
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(progress, std::vector<std::string>{"in progress · 0m 0s elapsed"});
  EXPECT_EQ(time.waits, std::vector<double>{5});
  ASSERT_EQ(table.sent.size(), 1u);
  EXPECT_EQ(table.sent[0].method, "GET");
  EXPECT_EQ(table.sent[0].url, "http://openai.test/v1/responses/resp_9");
}

// The ID is percent-encoded as a single path segment. Left raw, the slash would add a segment and
// the question mark would start a query, so a different address would be asked.
TEST_F(OpenAIBackgroundTest, AnIdCannotReshapeThePath) {
  test::ProviderServer server;
  test::LoopbackHttp http;
  settings.endpoints.openAI = server.base();
  server.reply(200, completed("a/b?c", "{}").dump());
  auto send = makeDefaultSend(http.send(), [](double) {});
  EXPECT_EQ(openAI(request, settings, std::string("a/b?c"), credentials, send, {}, {}, time.wait()), "{}");
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].path, "/v1/responses/a%2Fb%3Fc");
}

// A 404 will not change on another try, so it is passed on after one request, unlike the 429 and
// 503 in the next test.
TEST_F(OpenAIBackgroundTest, AClientErrorOnACheckEndsTheCall) {
  table.fail(NativeProviderError(404, std::nullopt, std::string("No response found")));
  auto error = failure<NativeProviderError>("resp_1");
  EXPECT_EQ(error.status, 404);
  EXPECT_EQ(table.sent.size(), 1u);
}

// Transport errors, 503 and 429 count as failed checks, and so do a reply carrying another job's
// ID and an unknown status such as "thinking".
TEST_F(OpenAIBackgroundTest, FiveFailedChecksAreSurvived) {
  table.fail(platform::HttpTransportError("Connection reset."));
  table.fail(NativeProviderError(503, std::nullopt, std::nullopt, 3));
  table.fail(NativeProviderError(429, std::nullopt, std::nullopt));
  table.reply(status("other", "in_progress"));
  table.reply(status("resp_1", "thinking"));
  table.reply(completed("resp_1", "{}"));
  EXPECT_EQ(call("resp_1"), "{}");
  // Normal and reconnecting lines alternate, so failure n is at index 2n - 1: the fifth is at 9.
  EXPECT_EQ(progress[1], "reconnecting · attempt 1/6");
  EXPECT_EQ(progress[9], "reconnecting · attempt 5/6");
  // After failure n comes a pause of 5n seconds, then the regular 5 before the next check. The 3
  // passed with the 503 does not shorten its pause of 10.
  EXPECT_EQ(time.waits, (std::vector<double>{5, 5, 5, 10, 5, 15, 5, 20, 5, 25, 5}));
}

// The job may still be running at the provider, so giving up raises a pending error that carries
// the ID for a later resume, not a plain failure. The text from what() adds the resume advice to
// the reason.
TEST_F(OpenAIBackgroundTest, TheSixthFailedCheckLeavesTheJobPending) {
  for (int i = 0; i < 6; ++i) table.fail(platform::HttpTransportError("Connection reset."));
  auto pending = failure<NativeScriptResponsePending>("resp_1");
  EXPECT_EQ(pending.responseID, "resp_1");
  EXPECT_EQ(pending.reason, "Could not check the model response after 6 attempts: Connection reset.");
  EXPECT_EQ(std::string(pending.what()),
            "Could not check the model response after 6 attempts: Connection reset. Completed work and the pending "
            "model request are saved. Resume to check that request again.");
}

// Ten checks fail in total but never six in a row, because the accepted reply between them resets
// the count.
TEST_F(OpenAIBackgroundTest, AnAcceptedReplyStartsTheFailureCountAgain) {
  for (int i = 0; i < 5; ++i) table.fail(platform::HttpTransportError("reset"));
  table.reply(status("resp_1", "in_progress"));
  for (int i = 0; i < 5; ++i) table.fail(platform::HttpTransportError("reset"));
  table.reply(completed("resp_1", "{}"));
  EXPECT_EQ(call("resp_1"), "{}");
}

// The limit of 1800 seconds at 5 seconds a check gives 360 checks. The reason depends on the last
// status, so a job that never left the queue is described differently from a slow one.
TEST_F(OpenAIBackgroundTest, WatchingStopsAfterThirtyMinutes) {
  struct Case {
    std::string status;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"queued", "The provider still has this request queued after 30 minutes; it has not started generating."},
      {"in_progress", "The model has not finished within 30 minutes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Both are reset because the previous case left unused answers in the table and the clock half
    // an hour ahead.
    table = {};
    time = {};
    table.answers.push_back([&](const platform::HttpRequest&) { return status("resp_1", c.status).dump(); });
    // More answers are queued than the 360 needed, so the time limit ends the loop and not an
    // empty table.
    for (int i = 0; i < 400; ++i)
      table.answers.push_back([&](const platform::HttpRequest&) { return status("resp_1", c.status).dump(); });
    auto pending = failure<NativeScriptResponsePending>("resp_1");
    EXPECT_EQ(pending.reason, c.reason);
    EXPECT_EQ(table.sent.size(), 360u);
  }
}

// A resumed job that is still queued after 30 minutes is cancelled, and the work is submitted
// again only once the cancellation is confirmed. The four requests are the check, the cancel, the
// new submission and a check of resp_2.
TEST_F(OpenAIBackgroundTest, AStalledResumedQueueIsReleasedAndSubmittedAgain) {
  // The first check happens after a 5 second wait, so adding 5 makes the job exactly 1800 seconds
  // old at that moment; the limit itself already counts as stalled.
  table.reply(Document{{"id", "resp_1"}, {"status", "queued"}, {"created_at", time.now + 5 - 1800}});
  table.reply(status("resp_1", "cancelled"));
  table.reply(status("resp_2", "in_progress"));
  table.reply(completed("resp_2", "{\"again\":true}"));
  EXPECT_EQ(call("resp_1"), "{\"again\":true}");
  ASSERT_EQ(table.sent.size(), 4u);
  EXPECT_EQ(table.sent[1].method, "POST");
  EXPECT_EQ(table.sent[1].url, "http://openai.test/v1/responses/resp_1/cancel");
  EXPECT_EQ(table.sent[1].body, "{}");
  EXPECT_TRUE(table.sent[1].background);
  EXPECT_EQ(table.sent[2].url, "http://openai.test/v1/responses");
  EXPECT_EQ(submitted, std::vector<std::string>{"resp_2"});
  EXPECT_NE(std::find(progress.begin(), progress.end(), "releasing stalled provider queue request"), progress.end());
  EXPECT_NE(std::find(progress.begin(), progress.end(), "retrying saved work after confirmed cancellation"), progress.end());
}

// The resumed job is only 5 seconds old when checked. In the second half created_at is 0, which is
// very old, but the job was submitted by this same call, and only resumed jobs are released.
TEST_F(OpenAIBackgroundTest, AYoungQueueOrANewJobIsNotReleased) {
  table.reply(Document{{"id", "resp_1"}, {"status", "queued"}, {"created_at", time.now}});
  table.reply(completed("resp_1", "{}"));
  EXPECT_EQ(call("resp_1"), "{}");
  EXPECT_EQ(table.sent.size(), 2u);

  table = {};
  table.reply(status("resp_3", "queued"));
  table.reply(Document{{"id", "resp_3"}, {"status", "queued"}, {"created_at", 0}});
  table.reply(completed("resp_3", "{}"));
  EXPECT_EQ(call(), "{}");
  for (const auto& sent : table.sent) EXPECT_EQ(sent.url.find("/cancel"), std::string::npos);
}

// The cancel request is answered with "queued", so the old job might still run. Submitting again
// could then do the work twice, so the call stops as pending instead.
TEST_F(OpenAIBackgroundTest, AnUnconfirmedReleaseLeavesTheJobPending) {
  table.reply(Document{{"id", "resp_1"}, {"status", "queued"}, {"created_at", 0}});
  table.reply(status("resp_1", "queued"));
  auto pending = failure<NativeScriptResponsePending>("resp_1");
  EXPECT_EQ(pending.reason,
            "Could not safely release the stalled provider request: The provider has not confirmed cancellation.");
}

// The submission's own reply is already final here. The message takes its detail from
// incomplete_details or the error, falls back to "No completed result", and reads an absent status
// as "unknown". The code server_error gets its own exception type, so callers can tell it from a
// rejected prompt.
TEST_F(OpenAIBackgroundTest, FinalStatusesBecomeFailures) {
  table.reply(Document{{"id", "r"}, {"status", "incomplete"}, {"incomplete_details", {{"reason", "max_output_tokens"}}}});
  EXPECT_EQ(failure<NativeFailure>().message, "Generation did not complete (incomplete): max_output_tokens");

  table.reply(Document{{"id", "r"}, {"status", "failed"}, {"error", {{"code", "server_error"}}}});
  auto server = failure<NativeScriptServerFailure>();
  EXPECT_STREQ(server.what(), "Generation did not complete (failed): The model’s server had an error.");

  table.reply(Document{{"id", "r"}, {"status", "failed"}, {"error", {{"code", "invalid_prompt"}, {"message", "Bad."}}}});
  EXPECT_EQ(failure<NativeFailure>().message, "Generation did not complete (failed): Bad.");

  table.reply(status("r", "cancelled"));
  EXPECT_EQ(failure<NativeFailure>().message, "Generation did not complete (cancelled): No completed result");

  table.reply(Document{{"id", "r"}});
  EXPECT_EQ(failure<NativeFailure>().message, "Generation did not complete (unknown): No completed result");
}

// A resumed job found cancelled is replaced by a new submission, but when that one is cancelled
// too the call fails. This keeps a provider that cancels everything from causing endless
// submissions.
TEST_F(OpenAIBackgroundTest, ResumingACancelledJobSubmitsOnlyOnce) {
  table.reply(status("resp_1", "cancelled"));
  table.reply(status("resp_2", "cancelled"));
  EXPECT_EQ(failure<NativeFailure>("resp_1").message, "Generation did not complete (cancelled): No completed result");
  EXPECT_EQ(submitted, std::vector<std::string>{"resp_2"});
  EXPECT_EQ(table.sent.size(), 2u);
}

TEST_F(OpenAIBackgroundTest, CancellationStopsTheWatch) {
  std::stop_source source;
  table.reply(status("resp_1", "in_progress"));
  // The stop arrives while the first check is being answered. That reply still says "in_progress",
  // so the call would go on polling; it must throw before a third request is sent.
  table.answers.push_back([&](const platform::HttpRequest&) -> std::string {
    source.request_stop();
    return status("resp_1", "in_progress").dump();
  });
  EXPECT_THROW(call(std::nullopt, source.get_token()), platform::TaskCancelled);
  EXPECT_EQ(table.sent.size(), 2u);
}

}  // namespace
}  // namespace vb
