/*
 * Checks one call of run from request to returned text, with a scripted sender, fake time and a
 * credentials function that records each lookup. Replies are queued before the call, and
 * afterwards the test reads the sent requests, the accounts asked for and the submitted ids.
 * Together the tests cover the JSON check on the answer, the choice of provider by model name,
 * resuming a job and cancelling early.
 */
#include "VellumbrightCore/Services/NativeScriptModels.hpp"

#include <gtest/gtest.h>

#include "ScriptedSend.hpp"

namespace vb {
namespace {

using namespace NativeScriptModels;

class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    request.name = "scenes";
    request.input = {NativeScriptInput::makeText("{\"selectedTakes\":[]}")};
    request.maxOutputTokens = 1000;
    settings.model = "gpt-6.1-sol";
    settings.ollamaURL = "http://127.0.0.1:9";
    settings.endpoints = {"http://openai.test/", "http://gemini.test/", "http://anthropic.test/"};
  }

  // Binds the fixture's fakes to run, so a test passes just a resume id or a stop token. Ids
  // reported for new jobs gather in submitted, and progress text is dropped.
  std::string call(std::optional<std::string> resumeID = std::nullopt, std::stop_token stop = {}) {
    return run(request, settings, resumeID, credentials, table.send(), [this](const std::string& id) { submitted.push_back(id); },
               [](const std::string&) {}, time.wait(), stop, time.clocks());
  }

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
  // Returns a key for whatever account is asked for, so no case can fail for want of one.
  Credentials credentials = [this](const std::string& account) -> std::optional<std::string> {
    accounts.push_back(account);
    return "k";
  };
  test::ScriptedSend table;
  test::FakeTime time;
  std::vector<std::string> submitted;
};

// Builds a finished reply with a single text part; the id matters just to the resume test, which
// passes its own.
Document openAIReply(const std::string& text, const std::string& id = "r") {
  return {{"id", id}, {"status", "completed"}, {"output", {{{"content", {{{"type", "output_text"}, {"text", text}}}}}}}};
}

TEST_F(RunTest, TheReplyMustBeJson) {
  struct Case {
    std::string reply;
    std::optional<std::string> message;
  };
  // The text must parse as JSON, but an empty array or object is enough. Parsing does not rewrite
  // it, so surrounding blanks survive.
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
    // Both the table and the accounts gather across calls, so they are emptied before each model.
    table = {};
    accounts.clear();
    settings.model = c.model;
    table.reply(c.reply);
    EXPECT_EQ(call(), "{}");
    ASSERT_EQ(table.sent.size(), 1u);
    // Gemini carries the model name in its path, while the other addresses are the same for each
    // model.
    EXPECT_EQ(table.sent[0].url, c.url);
    EXPECT_EQ(accounts, c.accounts);
  }
}

TEST_F(RunTest, AResumeIdGoesToTheOpenAIJob) {
  table.reply(openAIReply("{\"resumed\":true}", "resp_7"));
  EXPECT_EQ(call(std::string("resp_7")), "{\"resumed\":true}");
  ASSERT_EQ(table.sent.size(), 1u);
  EXPECT_EQ(table.sent[0].url, "http://openai.test/v1/responses/resp_7");
  // Resuming reports no id, so a caller that stores submitted ids does not record the same job
  // twice.
  EXPECT_TRUE(submitted.empty());
}

TEST_F(RunTest, ACancelledCallSendsNothing) {
  std::stop_source source;
  source.request_stop();
  EXPECT_THROW(call(std::nullopt, source.get_token()), platform::TaskCancelled);
  EXPECT_TRUE(table.sent.empty());
  // Cancellation is noticed before the credentials are read, so a stopped call leaves no trace in
  // either list.
  EXPECT_TRUE(accounts.empty());
}

}  // namespace
}  // namespace vb
