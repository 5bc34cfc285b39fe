/*
 * Tests the check that runs before an outgoing request and may ask an installed gate for
 * permission. A request is turned into a description of step, location, provider and model, joined
 * with the context bound to the current task, and passed to the gate, which refuses by throwing.
 * Gate and recorder are shared by the whole process, so the fixture removes both after each test.
 * The later tests deal with threads: how the bound context follows spawned or handed-over work,
 * and that a gate which blocks does not hold up other requests.
 */
#include "VellumbrightCore/Billing/NativeMeter.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/TaskContext.hpp"
#include "Platform/Uuid.hpp"

namespace vb {
namespace {

platform::HttpRequest request(std::string method, std::string url, std::string body = {}) {
  platform::HttpRequest made;
  made.method = std::move(method);
  made.url = std::move(url);
  made.body = std::move(body);
  return made;
}

class NativeMeterTest : public ::testing::Test {
 protected:
  // Gates installed here capture the fixture or local variables by reference, so one left in place
  // would point at destroyed objects when a later test makes a check.
  void TearDown() override {
    NativeMeter::setGate(std::nullopt);
    NativeMeter::setRecorder(std::nullopt);
  }

  // Installs a gate that remembers what it was asked.
  void recordGate() {
    NativeMeter::setGate([this](const NativeCallGate& call) {
      // Spawned threads can call the gate at the same time, so the list is changed under the lock.
      // The tests read it without the lock, once those threads have been joined.
      std::lock_guard hold(mutex);
      asked.push_back(call);
    });
  }

  std::mutex mutex;
  std::vector<NativeCallGate> asked;
};

// Having no gate is a normal state that lets requests through, not an error.
TEST_F(NativeMeterTest, WithoutAGateEveryRequestGoes) {
  EXPECT_NO_THROW(NativeMeter::check(request("POST", "https://api.openai.com/v1/responses", "{}")));
}

// The identifier must stay the same between calls, because billing entries store it to tell which
// run they came from.
TEST_F(NativeMeterTest, SessionIsOneLowerCaseUUIDPerRun) {
  auto id = NativeMeter::sessionID();
  EXPECT_TRUE(platform::Uuid::isValid(id));
  EXPECT_EQ(NativeMeter::sessionID(), id);
  for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z');
}

TEST_F(NativeMeterTest, TheGateIsAskedAboutContentCarryingCalls) {
  recordGate();
  struct Case {
    std::string name;
    platform::HttpRequest request;
    // No value means the gate must not be called at all for this request.
    std::optional<NativeCallGate> expected;
  };
  // Submissions are asked about, while polls and other reads are not. Provider and location come
  // from the address, so the same Ollama path is local on localhost and cloud on another host. The
  // model comes from the JSON body, or from the path for fal, and is empty when neither gives one.
  // Services that are not recognised are still asked about, and a request without an address
  // counts as cloud.
  std::vector<Case> cases = {
      {"OpenAI response", request("POST", "https://api.openai.com/v1/responses", R"({"model":"gpt-6.1-sol"})"),
       NativeCallGate{NativeCostStep::writing, NativeDataLocation::cloud, "OpenAI", "gpt-6.1-sol", true, {}}},
      {"OpenAI poll", request("GET", "https://api.openai.com/v1/responses/abc"), std::nullopt},
      {"local Ollama", request("POST", "http://localhost:11434/api/chat", R"({"model":"q"})"),
       NativeCallGate{NativeCostStep::writing, NativeDataLocation::local, "Ollama", "q", false, {}}},
      {"remote Ollama", request("POST", "http://gpu.example.net/api/chat"),
       NativeCallGate{NativeCostStep::writing, NativeDataLocation::cloud, "Ollama (gpu.example.net)", "", true, {}}},
      {"fal submission", request("POST", "https://queue.fal.run/fal-ai/kling"),
       NativeCallGate{NativeCostStep::video, NativeDataLocation::cloud, "fal", "fal-ai/kling", true, {}}},
      {"unknown paid call", request("POST", "https://api.example.net/v1/x", R"({"model":"m"})"),
       NativeCallGate{NativeCostStep::writing, NativeDataLocation::cloud, "Unknown service (api.example.net)", "m",
                      true, {}}},
      {"unknown call on this computer", request("PUT", "http://127.0.0.1:9/v1/x"),
       NativeCallGate{NativeCostStep::writing, NativeDataLocation::local, "Unknown service (127.0.0.1)", "", false, {}}},
      {"unknown call without an address", request("POST", "", "{}"),
       NativeCallGate{NativeCostStep::writing, NativeDataLocation::cloud, "Unknown service", "", true, {}}},
      {"unknown read", request("GET", "https://api.example.net/v1/x"), std::nullopt},
      {"unknown HEAD", request("HEAD", "https://api.example.net/v1/x"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One list serves the whole table, so it has to be emptied before each case for the count
    // below to hold.
    asked.clear();
    NativeMeter::check(c.request);
    if (c.expected) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0], *c.expected);
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
}

// The first two checks run inside the scope and take the bound step, even for an unknown service.
// The third runs after the scope has ended, so it falls back to the step read from the request and
// an empty context.
TEST_F(NativeMeterTest, TheBoundStepReplacesTheRequestsStep) {
  recordGate();
  NativeMeterContext bound{"b", "c", "t", "r", NativeCostStep::images};
  {
    TaskContext::Scope scope(bound);
    NativeMeter::check(request("POST", "https://api.openai.com/v1/responses", "{}"));
    NativeMeter::check(request("POST", "https://api.example.net/v1/x", "{}"));
  }
  NativeMeter::check(request("POST", "https://api.openai.com/v1/responses", "{}"));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].step, NativeCostStep::images);
  EXPECT_EQ(asked[0].context, bound);
  EXPECT_EQ(asked[1].step, NativeCostStep::images);
  EXPECT_EQ(asked[2].step, NativeCostStep::writing);
  EXPECT_EQ(asked[2].context, NativeMeterContext{});
}

// The caller must receive the gate's own exception with its message intact, since that text
// explains the refusal.
TEST_F(NativeMeterTest, ARefusalComesOutUnchanged) {
  NativeMeter::setGate([](const NativeCallGate&) { throw NativeFailure("Budget reached for this book."); });
  try {
    NativeMeter::check(request("POST", "https://api.openai.com/v1/responses", "{}"));
    FAIL() << "no refusal";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message, "Budget reached for this book.");
  }
  // The same request passes once the gate is gone, so a refusal leaves nothing behind.
  NativeMeter::setGate(std::nullopt);
  EXPECT_NO_THROW(NativeMeter::check(request("POST", "https://api.openai.com/v1/responses", "{}")));
}

TEST_F(NativeMeterTest, TheContextTravelsWithSpawnAndNests) {
  recordGate();
  NativeMeterContext outer;
  outer.bookID = "b";
  outer.step = NativeCostStep::images;
  {
    TaskContext::Scope scope(outer);
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; ++i)
      workers.push_back(spawn([] { NativeMeter::check(request("POST", "https://api.openai.com/v1/responses", "{}")); }));
    // Destroying the jthreads joins them. Without this the list could be read while workers are
    // still adding to it, and the count of four would not be certain.
    workers.clear();
    ASSERT_EQ(asked.size(), 4u);
    for (const auto& call : asked) {
      EXPECT_EQ(call.context.bookID, "b");
      EXPECT_EQ(call.step, NativeCostStep::images);
    }

    // This context has no book, and the comparison below expects exactly that: a nested scope
    // replaces the outer context and does not merge with it.
    NativeMeterContext inner;
    inner.runID = "inner";
    {
      TaskContext::Scope nested(inner);
      EXPECT_EQ(NativeMeter::context(), inner);
    }
    EXPECT_EQ(NativeMeter::context(), outer);
  }
  EXPECT_EQ(NativeMeter::context(), NativeMeterContext{});
}

// Binding a context to a reused thread is risky because it could linger there. The first task
// carries a book, the second carries nothing, and both run on the same worker.
TEST_F(NativeMeterTest, APoolThreadDoesNotKeepAnEarlierTasksContext) {
  // One worker thread running handed-over tasks in turn, as a pool does.
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  bool done = false;
  std::jthread worker([&] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock hold(lock);
        ready.wait(hold, [&] { return done || !tasks.empty(); });
        // The wait ends on done or on a waiting task, so an empty queue here means done. Tasks
        // queued before the end are still run.
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      // The task runs after the lock is released, so the test thread can queue more work
      // meanwhile.
      task();
    }
  });
  std::vector<NativeMeterContext> seen(2);
  std::promise<void> first, second;
  {
    NativeMeterContext bound;
    bound.bookID = "b";
    TaskContext::Scope scope(bound);
    std::lock_guard hold(lock);
    // The context is captured when carry is called, so the task still sees the book even if this
    // scope has ended before the worker starts it.
    tasks.push_back(TaskContext::current().carry([&] {
      seen[0] = NativeMeter::context();
      first.set_value();
    }));
    ready.notify_one();
  }
  // The second task is queued after the first has recorded its context, so the worker has
  // certainly run with a bound context before.
  first.get_future().wait();
  {
    std::lock_guard hold(lock);
    tasks.push_back(TaskContext::current().carry([&] {
      seen[1] = NativeMeter::context();
      second.set_value();
    }));
    ready.notify_one();
  }
  second.get_future().wait();
  {
    std::lock_guard hold(lock);
    done = true;
    ready.notify_one();
  }
  EXPECT_EQ(seen[0].bookID, "b");
  EXPECT_EQ(seen[1], NativeMeterContext{});
}

// Nothing here has a timeout: if a waiting gate did block others, the test would hang instead of
// failing an expectation.
TEST_F(NativeMeterTest, AWaitingGateHoldsUpOnlyItsOwnRequest) {
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  int waiting = 0;
  NativeMeter::setGate([&](const NativeCallGate& call) {
    if (call.model != "slow") return;
    std::unique_lock hold(lock);
    ++waiting;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
  });
  std::jthread slow([] { NativeMeter::check(request("POST", "https://api.openai.com/v1/responses", R"({"model":"slow"})")); });
  {
    std::unique_lock hold(lock);
    // Waits until the slow request is inside the gate, so that the calls that follow really
    // overlap with it.
    changed.wait(hold, [&] { return waiting == 1; });
  }
  // The gate is busy with the slow request; another check, and swapping the gate, still go on.
  NativeMeter::check(request("POST", "https://api.openai.com/v1/responses", R"({"model":"fast"})"));
  NativeMeter::setRecorder(std::nullopt);
  {
    std::lock_guard hold(lock);
    // The slow thread is joined when the test ends, and it could never finish unless this is set
    // and announced first.
    release = true;
  }
  changed.notify_all();
}

}  // namespace
}  // namespace vb
