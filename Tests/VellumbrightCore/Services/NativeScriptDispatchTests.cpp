/*
 * Drives run and runRetryingServerErrors with a scripted sender and a fake clock in place of the
 * network and real time. The fixture holds one request, its settings and the lists that the
 * callbacks fill, so a test sets the model, queues replies, makes the call and then looks at what
 * was sent, which keys were asked for and how long was waited. The model name decides which
 * provider is reached. The last test covers the outer retry loop, which repeats the whole call
 * after a server error but not after other failures.
 */
#include "VellumbrightCore/Services/NativeScriptDispatch.hpp"

#include <gtest/gtest.h>

#include "ScriptedSend.hpp"
#include "VellumbrightCore/Services/NativeProviderRetry.hpp"

namespace vb {
namespace {

using namespace NativeScriptModels;

// GoogleTest builds a fresh fixture for each test, so nothing recorded carries over between tests.
// Within one test it does, which is why the table-driven loops clear what they compare.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    request.name = "scenes";
    request.input = {NativeScriptInput::makeText("{\"selectedTakes\":[]}")};
    request.maxOutputTokens = 1000;
    settings.model = "gpt-6.1-sol";
    settings.ollamaURL = "http://127.0.0.1:9";
    // Each provider has its own host, so the address of a sent request shows which one was chosen.
    settings.endpoints = {"http://openai.test/", "http://gemini.test/", "http://anthropic.test/"};
  }

  std::string call(std::optional<std::string> resumeID = std::nullopt, std::stop_token stop = {}) {
    return run(request, settings, resumeID, credentials, table.send(), [this](const std::string& id) { submitted.push_back(id); },
               [](const std::string&) {}, time.wait(), stop, time.clocks());
  }

  // Gives the failure's message, or "no failure" when the call succeeds, so a missing error shows
  // up as a plain text mismatch.
  std::string failure() {
    try {
      call();
    } catch (const NativeFailure& error) {
      return error.message;
    }
    return "no failure";
  }

  NativeScriptRequest request;
  NativeScriptSettings settings;
  std::vector<std::string> accounts;
  // Notes the account before answering, so a test can tell which key was looked up. The answer is
  // the same for each account.
  Credentials credentials = [this](const std::string& account) -> std::optional<std::string> {
    accounts.push_back(account);
    return "k";
  };
  test::ScriptedSend table;
  test::FakeTime time;
  std::vector<std::string> submitted;
};

Document openAIReply(const std::string& text, const std::string& id = "r") {
  return {{"id", id}, {"status", "completed"}, {"output", {{{"content", {{{"type", "output_text"}, {"text", text}}}}}}}};
}

TEST_F(RunTest, TheReplyMustBeJson) {
  struct Case {
    std::string reply;
    std::optional<std::string> message;
  };
  // Empty text and text that is not JSON get different messages. Valid JSON comes back untouched:
  // the last case keeps its outer blanks, since the result is compared with the reply as sent.
  std::vector<Case> cases = {
      {"", "gpt-6.1-sol returned no result. The response may have been refused."},
      {"hello", "gpt-6.1-sol returned invalid JSON. Try again."},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {" {\"a\": 1} ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    table.reply(openAIReply(c.reply));
    if (c.message) {
      EXPECT_EQ(failure(), *c.message);
    } else {
      EXPECT_EQ(call(), c.reply);
    }
  }
}

TEST_F(RunTest, EachModelReachesItsProvider) {
  struct Case {
    std::string model;
    std::string reply;
    std::string url;
    std::vector<std::string> accounts;
  };
  // Ollama is called without asking for a key, so its list of accounts is empty; the other three
  // look up exactly one.
  std::vector<Case> cases = {
      {"ollama", Document{{"message", {{"content", "{}"}}}}.dump(), "http://127.0.0.1:9/api/chat", {}},
      {"gemini-x", Document{{"candidates", {{{"content", {{"parts", {{{"text", "{}"}}}}}}, {"finishReason", "STOP"}}}}}.dump(),
       "http://gemini.test/v1beta/models/gemini-x:generateContent", {"gemini"}},
      {"claude-x", Document{{"stop_reason", "end_turn"}, {"content", {{{"type", "text"}, {"text", "{}"}}}}}.dump(),
       "http://anthropic.test/v1/messages", {"anthropic"}},
      {"gpt-6-luna", openAIReply("{}").dump(), "http://openai.test/v1/responses", {"openai"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Drops the requests and replies of the case before, so that sent[0] belongs to this model.
    table = {};
    accounts.clear();
    settings.model = c.model;
    table.reply(c.reply);
    EXPECT_EQ(call(), "{}");
    ASSERT_EQ(table.sent.size(), 1u);
    EXPECT_EQ(table.sent[0].url, c.url);
    EXPECT_EQ(accounts, c.accounts);
  }
}

// With a resume id the call asks for the existing job by its address. The submitted callback stays
// silent, since no new job was made.
TEST_F(RunTest, AResumeIdGoesToTheOpenAIJob) {
  table.reply(openAIReply("{\"resumed\":true}", "resp_7"));
  EXPECT_EQ(call(std::string("resp_7")), "{\"resumed\":true}");
  ASSERT_EQ(table.sent.size(), 1u);
  EXPECT_EQ(table.sent[0].url, "http://openai.test/v1/responses/resp_7");
  EXPECT_TRUE(submitted.empty());
}

// The stop is requested before the call, which must end before it looks up a key as well as before
// it sends.
TEST_F(RunTest, ACancelledCallSendsNothing) {
  std::stop_source source;
  source.request_stop();
  EXPECT_THROW(call(std::nullopt, source.get_token()), platform::TaskCancelled);
  EXPECT_TRUE(table.sent.empty());
  EXPECT_TRUE(accounts.empty());
}

}  // namespace

TEST_F(RunTest, ServerErrorsAreTriedAgainWithGrowingWaits) {
  settings.model = "gemini-x";
  struct Case {
    std::string name;
    std::function<void()> script;
    std::optional<std::string> answer;  // none: the last failure is thrown
    std::vector<double> waits;
    std::size_t sends;
  };
  const std::string ok = "{\"ok\":true}";
  auto reply = [this, ok] {
    table.reply(Document{{"candidates", {{{"content", {{"parts", {{{"text", ok}}}}}}, {"finishReason", "STOP"}}}}});
  };
  // The last argument of NativeProviderError is the number of attempts already made. A 500 with 1
  // is tried again after 10 and then 20 seconds, but a 500 with 3 was already repeated by the
  // sender and is thrown at once. A 429 and a NativeScriptServerFailure are also repeated; a 400
  // is not.
  const std::vector<Case> cases = {
      {"500 then success", [&] { table.fail(NativeProviderError(500, {}, {}, 1)); reply(); }, ok, {10}, 2},
      {"server failure twice", [&] {
         table.fail(NativeScriptServerFailure("down"));
         table.fail(NativeProviderError(429, {}, {}, 1));
         reply();
       }, ok, {10, 20}, 3},
      {"three 503s", [&] { for (int i = 0; i < 3; ++i) table.fail(NativeProviderError(503, {}, {}, 1)); }, std::nullopt,
       {10, 20}, 3},
      {"already repeated by the sender", [&] { table.fail(NativeProviderError(500, {}, {}, 3)); }, std::nullopt, {}, 1},
      {"a client error", [&] { table.fail(NativeProviderError(400, {}, {}, 1)); }, std::nullopt, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all the cases, so requests, leftover answers and waits are cleared
    // before the next script is queued.
    table.sent.clear();
    table.answers.clear();
    time.waits.clear();
    std::vector<std::string> retries;
    c.script();
    auto attempt = [&] {
      return runRetryingServerErrors(request, settings, 3, credentials, table.send(),
                                     [&](const std::string& message) { retries.push_back(message); }, time.wait());
    };
    if (c.answer) {
      EXPECT_EQ(attempt(), *c.answer);
    } else {
      EXPECT_ANY_THROW(attempt());
    }
    EXPECT_EQ(time.waits, c.waits);
    EXPECT_EQ(table.sent.size(), c.sends);
    ASSERT_EQ(retries.size(), c.waits.size());
    for (std::size_t i = 0; i < retries.size(); ++i) {
      // The message names the attempt about to start: the first retry, at index 0, is attempt 2 of
      // 3.
      EXPECT_EQ(retries[i], "the model\u2019s server had an error; trying again (attempt " + std::to_string(i + 2) +
                                " of 3)\u2026");
    }
  }
  // An answer that is not JSON is not a server error.
  table.answers.clear();
  table.reply(Document{{"candidates", {{{"content", {{"parts", {{{"text", "nope"}}}}}}, {"finishReason", "STOP"}}}}});
  EXPECT_THROW(runRetryingServerErrors(request, settings, 3, credentials, table.send(), {}, time.wait()), NativeFailure);

  std::stop_source stop;
  stop.request_stop();
  // A stop requested beforehand comes out as TaskCancelled and is not taken for a server error to
  // retry.
  EXPECT_THROW(runRetryingServerErrors(request, settings, 3, credentials, table.send(), {}, time.wait(), stop.get_token()),
               platform::TaskCancelled);
}

}  // namespace vb
