/*
 * Checks how a call run on an engine pool comes back to the coroutine awaiting it: with a value,
 * with a failure, or dropped because its receiver is gone. The tests start collect, which awaits
 * awaitEngine and puts the reply into a shared Collected, then handle events until resumed shows
 * that the coroutine went on. The functions they run return, throw or block by themselves and ask
 * nothing of the engine. A test using heldTitle must point gate at a living promise before the
 * call starts and clear it only after the reply.
 */
#include <algorithm>
#include <future>
#include <stdexcept>

#include <QThread>
#include <QThreadPool>

#include "../StudioFixture.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"

namespace vb {
namespace {

using test::eventually;

template <class T>
struct Collected {
  // Empty until the coroutine resumes, so a test waits for resumed before it looks inside.
  std::optional<EngineReply<T>> reply;
  // Set by the awaiting coroutine when it resumes; it touches nothing else.
  int resumed = 0;
};

// Everything is taken by value, as the coroutine outlives the call that started it. The shared out
// stays valid even if the test has already given up waiting.
template <class T, class Function>
QCoro::Task<> collect(QObject* receiver, QThreadPool* pool, std::shared_ptr<NativeEngine> engine, Function function,
                      std::shared_ptr<Collected<T>> out) {
  auto reply = co_await awaitEngine(receiver, pool, engine, function);
  out->reply = std::move(reply);
  // Raised after the reply is stored, and added to rather than set, so a second resume would show
  // as 2.
  out->resumed += 1;
}

class EngineCallTest : public test::StudioFixture {
 protected:
  // Never connected; the calls only need an engine to be handed.
  std::shared_ptr<NativeEngine> engine = std::make_shared<NativeEngine>("vellumbright_desktop", folder.path());
};

std::string chapterTitle(NativeEngine&) { return "Chapter 1"; }

TEST_F(EngineCallTest, AValueReachesALivingReceiver) {
  QObject receiver;
  auto out = std::make_shared<Collected<std::string>>();
  collect<std::string>(&receiver, studio->pools().shortCalls, engine, chapterTitle, out);
  ASSERT_TRUE(eventually([&] { return out->resumed == 1; }));
  ASSERT_TRUE(out->reply->ok());
  EXPECT_EQ(*out->reply->value, "Chapter 1");
  EXPECT_FALSE(out->reply->failed());
  EXPECT_FALSE(out->reply->dropped);
}

// Held on the worker until the test lets it go.
std::promise<void>* gate = nullptr;
std::string heldTitle(NativeEngine&) {
  // Blocks a pool thread until the promise is set, so a test that starts this must release it on
  // every path.
  gate->get_future().wait();
  return "late";
}

TEST_F(EngineCallTest, AResultAfterItsReceiverWasDestroyedIsDropped) {
  std::promise<void> release;
  gate = &release;
  auto* receiver = new QObject;
  QPointer<QObject> watch(receiver);
  auto out = std::make_shared<Collected<std::string>>();
  collect<std::string>(receiver, studio->pools().shortCalls, engine, heldTitle, out);
  // The receiver goes while the worker is held, so the result surely arrives after it. The
  // coroutine must still resume, with a reply that is neither ok nor failed.
  delete receiver;
  release.set_value();
  ASSERT_TRUE(eventually([&] { return out->resumed == 1; }));
  gate = nullptr;
  EXPECT_FALSE(watch);
  EXPECT_TRUE(out->reply->dropped);
  EXPECT_FALSE(out->reply->ok());
  EXPECT_FALSE(out->reply->failed());
}

// Returns nothing when raise doesn't throw, which is why its reply type is std::monostate.
struct Throwing {
  std::function<void()> raise;
  void operator()(NativeEngine&) const { raise(); }
};

TEST_F(EngineCallTest, AFailureReachesTheFailurePathOnceWithItsSentence) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    CallFailure::Kind kind;
    std::string message;
  };
  // Only the two lease exceptions get a kind of their own. Other exceptions keep their text under
  // other, and a thrown int, which has no text, gets the general sentence.
  const std::vector<Case> cases = {
      {"NativeFailure", [] { throw NativeFailure("The chapter is locked by an export."); }, CallFailure::Kind::other,
       "The chapter is locked by an export."},
      {"lease busy", [] { throw NativeLeaseBusy(12); }, CallFailure::Kind::leaseBusy, NativeLeaseBusy(12).what()},
      {"lease lost", [] { throw NativeLeaseLost(); }, CallFailure::Kind::leaseLost, NativeLeaseLost().what()},
      {"other exception", [] { throw std::runtime_error("disk full"); }, CallFailure::Kind::other, "disk full"},
      {"not an exception", [] { throw 7; }, CallFailure::Kind::other, "The engine operation failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QObject receiver;
    auto out = std::make_shared<Collected<std::monostate>>();
    collect<std::monostate>(&receiver, studio->pools().shortCalls, engine, Throwing{c.raise}, out);
    ASSERT_TRUE(eventually([&] { return out->resumed == 1; }));
    // Lets a second delivery that may still be queued arrive before the count is checked again.
    test::processPendingEvents();
    EXPECT_EQ(out->resumed, 1);
    ASSERT_TRUE(out->reply->failed());
    EXPECT_FALSE(out->reply->ok());
    EXPECT_EQ(out->reply->failure->kind, c.kind);
    EXPECT_EQ(out->reply->failure->message, c.message);
    if (c.kind == CallFailure::Kind::leaseBusy) {
      EXPECT_EQ(out->reply->failure->secondsLeft, 12);
    }
  }
}

// Which of the model's pools ran the call, seen from the worker itself.
struct Where {
  bool onShortCalls = false;
  bool onLongJobs = false;
  bool onMainThread = false;
};

TEST_F(EngineCallTest, EachCallRunsOnThePoolItNamesAndNeverOnTheOther) {
  const EnginePools pools = studio->pools();
  QThread* main = QThread::currentThread();
  // Runs on the worker and asks both pools whether they own the current thread; pools and main are
  // copied in, so it refers to nothing on the test's stack.
  const auto where = [pools, main](NativeEngine&) {
    QThread* here = QThread::currentThread();
    return Where{pools.shortCalls->contains(here), pools.longJobs->contains(here), here == main};
  };
  struct Case {
    const char* name;
    QThreadPool* pool;
    bool onLongJobs;
  };
  for (const auto& c : std::vector<Case>{{"long job", pools.longJobs, true}, {"short call", pools.shortCalls, false}}) {
    SCOPED_TRACE(c.name);
    // Several at once, so a pool that lent its threads to the other would show.
    std::vector<std::shared_ptr<Collected<Where>>> outs;
    QObject receiver;
    for (int i = 0; i < 6; ++i) {
      outs.push_back(std::make_shared<Collected<Where>>());
      collect<Where>(&receiver, c.pool, engine, where, outs.back());
    }
    ASSERT_TRUE(eventually(
        [&] { return std::all_of(outs.begin(), outs.end(), [](const auto& out) { return out->resumed == 1; }); }));
    for (const auto& out : outs) {
      ASSERT_TRUE(out->reply->ok());
      EXPECT_EQ(out->reply->value->onLongJobs, c.onLongJobs);
      EXPECT_EQ(out->reply->value->onShortCalls, !c.onLongJobs);
      EXPECT_FALSE(out->reply->value->onMainThread);
    }
  }
}

TEST_F(EngineCallTest, TheEngineStaysAliveUntilTheCallHasFinished) {
  std::weak_ptr<NativeEngine> watched = engine;
  std::promise<void> release;
  gate = &release;
  QObject receiver;
  auto out = std::make_shared<Collected<std::string>>();
  // The exchange gives the test's own reference away, so from here only the pending call can keep
  // the engine alive while heldTitle blocks.
  collect<std::string>(&receiver, studio->pools().shortCalls, std::exchange(engine, nullptr), heldTitle, out);
  EXPECT_FALSE(watched.expired());
  release.set_value();
  ASSERT_TRUE(eventually([&] { return out->resumed == 1; }));
  gate = nullptr;
  EXPECT_EQ(*out->reply->value, "late");
}

}  // namespace
}  // namespace vb
