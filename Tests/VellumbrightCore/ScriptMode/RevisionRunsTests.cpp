#include "VellumbrightCore/ScriptMode/RevisionRuns.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Uuid.hpp"
#include "Platform/Wait.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/ScriptMode/RevisionChapter.hpp"
#include "VellumbrightCore/ScriptMode/RevisionReview.hpp"
#include "VellumbrightCore/ScriptMode/ScriptModelServer.hpp"

namespace vb {
namespace {

using NativeScriptRevisions::RevisionCalls;
using NativeScriptRevisions::resumeScriptRevision;
using NativeScriptRevisions::reviseTakes;
using nlohmann::json;
using test::failureMessage;
using test::ScriptedReply;
using test::ScriptModelServer;

constexpr const char* sol = "gpt-6.1-sol";

// A chapter of `count` takes that all pass the stored-take check.
json chapterOf(int count) {
  json chapter = test::revisionChapter();
  chapter["shots"] = json::array();
  for (int number = 1; number <= count; ++number) chapter["shots"].push_back(test::revisionTake(number));
  chapter["duration"] = count * 2.0;
  return chapter;
}

std::vector<std::string> takeIDs(int first, int last) {
  std::vector<std::string> ids;
  for (int number = first; number <= last; ++number) ids.push_back("take-" + std::to_string(number));
  return ids;
}

std::vector<std::string> sentIDs(const json& input) {
  std::vector<std::string> ids;
  for (const json& take : input["selectedTakes"]) ids.push_back(take["id"]);
  return ids;
}

// Lets a test hold every model call at the door and count how many are out at once.
class Gate {
 public:
  // Waits, at most a generous while so a broken run fails the test instead of hanging it, until
  // `ready` holds.
  template <class P>
  bool until(P ready) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return ready(*this); });
  }
  void release(int calls) {
    std::lock_guard hold(mutex_);
    allowed_ += calls;
    changed_.notify_all();
  }
  void pass(const std::function<void()>& call) {
    std::unique_lock hold(mutex_);
    ++started;
    ++inFlight;
    finishedWhenStarted.push_back(finished);
    maxInFlight = std::max(maxInFlight, inFlight);
    changed_.notify_all();
    changed_.wait(hold, [&] { return allowed_ > 0; });
    --allowed_;
    hold.unlock();
    call();
    hold.lock();
    --inFlight;
    ++finished;
    changed_.notify_all();
  }

  int started = 0;
  int inFlight = 0;
  int finished = 0;
  int maxInFlight = 0;
  std::vector<int> finishedWhenStarted;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int allowed_ = 0;
};

class RevisionRuns : public ::testing::Test {
 protected:
  RevisionRuns() {
    model.answer([this](const json& input) { return answer(input); });
    store(chapterOf(12));
  }

  void store(const json& chapter) {
    const auto lock = library.engine->serialise();
    std::int64_t revision = 0;
    try {
      revision = load(*library.engine, test::chapterA).revision;
    } catch (const NativeFailure&) {
    }
    save(*library.engine, chapter, revision);
  }
  json stored() { return load(*library.engine, test::chapterA).project; }
  json revision(std::size_t index = 0) { return stored()["scriptRevisions"].at(index); }

  // Every take gets a new prompt, except the takes of `copied`, whose prompt comes back as it is.
  ScriptedReply answer(const json& input) {
    const std::vector<std::string> ids = sentIDs(input);
    if (!ids.empty() && failing.contains(ids.front())) return ScriptModelServer::status(400);
    const bool promptOnly = input.contains("contextOptions");
    json takes = json::array();
    for (const json& take : input["selectedTakes"]) {
      const std::string id = take["id"];
      json entry = {{"shotId", id},
                    {"reason", "Sharper."},
                    {"videoPrompt", copied.contains(id) ? json("Same prompt.") : json("A new prompt for " + id + ".")}};
      if (!promptOnly)
        for (const char* key : {"title", "visual", "style", "voiceDirection", "continuity"}) entry[key] = take[key];
      takes.push_back(entry);
    }
    return ScriptModelServer::output(json({{"takes", takes}}));
  }

  RevisionCalls calls() {
    RevisionCalls result{[](const std::string&) -> std::optional<std::string> { return "sk-test"; }, model.send(),
                         [this](const NativeScriptProgress& progress) { reports.push_back(progress); },
                         [](double) {}, {}};
    if (gate) {
      result.send = [this, send = result.send](const platform::HttpRequest& request) {
        std::string body;
        gate->pass([&] { body = send(request); });
        return body;
      };
    }
    return result;
  }

  NativeRevisionRequest request(std::vector<std::string> ids, const std::string& notes = "Sharpen every take.") {
    NativeRevisionRequest made(std::move(ids), notes, sol);
    made.scanLinks = false;
    return made;
  }

  test::ChapterLibrary library;
  ScriptModelServer model;
  std::set<std::string> copied;
  std::set<std::string> failing;
  std::unique_ptr<Gate> gate;
  std::vector<NativeScriptProgress> reports;
};

TEST_F(RevisionRuns, AStartThatFailsItsChecksWritesNothing) {
  json chapter = chapterOf(12);
  chapter["scriptRevisions"] = {{{"id", "old"}, {"status", "running"}, {"shotIds", {"take-1"}}, {"proposals", json::array()}}};
  struct Case {
    std::string name;
    std::function<void(NativeRevisionRequest&)> change;
    bool running = false;
    std::string message;
  };
  const std::string directions = "Provide revision directions, up to 8,000 characters.";
  const std::vector<Case> cases = {
      {"spaces only", [](auto& r) { r.notes = "  \n\t "; }, false, directions},
      {"8,001 characters", [](auto& r) { r.notes = "  " + std::string(8001, 'a') + "\n"; }, false, directions},
      {"no takes", [](auto& r) { r.takeIDs.clear(); }, false, "Select 1\u2013200 distinct takes to revise."},
      {"no takes, prompt only", [](auto& r) { r.takeIDs.clear(); r.promptOnly = true; }, false,
       "Select 1\u20132000 distinct takes to revise."},
      {"a repeated take", [](auto& r) { r.takeIDs = {"take-1", "take-1"}; }, false, "Select 1\u2013200 distinct takes to revise."},
      {"an unknown model", [](auto& r) { r.model = "gpt-unknown"; }, false, "Choose a supported script model."},
      {"a missing take", [](auto& r) { r.takeIDs = {"take-1", "take-99"}; }, false, "A selected take no longer exists."},
      {"another revision running", [](auto&) {}, true,
       "A script revision is already running for this chapter. Review it before starting another."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.running ? chapter : chapterOf(12));
    const auto before = library.collections();
    NativeRevisionRequest made = request(takeIDs(1, 2));
    c.change(made);
    EXPECT_EQ(failureMessage([&] { reviseTakes(*library.engine, test::chapterA, made, calls()); }), c.message);
    EXPECT_EQ(library.collections(), before);
  }
  EXPECT_TRUE(model.server.received().empty());
}

TEST_F(RevisionRuns, EightThousandCharactersAndARetiredModelAreAccepted) {
  NativeRevisionRequest made = request(takeIDs(1, 2), "\n" + std::string(8000, 'a') + "  ");
  made.model = "gpt-6-sol";
  const std::string id = reviseTakes(*library.engine, test::chapterA, made, calls());
  const json entry = revision();
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(entry["model"], sol);
  EXPECT_EQ(entry["modelSettings"], json({{"scriptModel", sol}}));
  EXPECT_EQ(entry["notes"], std::string(8000, 'a'));
  EXPECT_EQ(entry["status"], "ready");
  EXPECT_EQ(entry["shotIds"], json({"take-1", "take-2"}));
  EXPECT_EQ(entry["sources"][1]["id"], "take-2");
}

TEST_F(RevisionRuns, TwelveTakesGoOutAsThreeCallsAtOnce) {
  gate = std::make_unique<Gate>();
  std::string outcome;
  std::jthread run([this, &outcome] {
    outcome = failureMessage([&] { reviseTakes(*library.engine, test::chapterA, request(takeIDs(1, 12)), calls()); });
  });
  EXPECT_TRUE(gate->until([](Gate& g) { return g.inFlight == 3; }));
  gate->release(3);
  run.join();
  EXPECT_EQ(outcome, "(no failure)");
  std::multiset<std::size_t> sizes;
  for (const json& input : model.inputs()) sizes.insert(input["selectedTakes"].size());
  EXPECT_EQ(sizes, (std::multiset<std::size_t>{5, 5, 2}));
  EXPECT_EQ(revision()["proposals"].size(), 12u);
}

TEST_F(RevisionRuns, ThirtyTakesKeepAtMostFiveCallsOut) {
  store(chapterOf(30));
  gate = std::make_unique<Gate>();
  std::string outcome;
  std::jthread run([this, &outcome] {
    outcome = failureMessage([&] { reviseTakes(*library.engine, test::chapterA, request(takeIDs(1, 30)), calls()); });
  });
  EXPECT_TRUE(gate->until([](Gate& g) { return g.inFlight == 5; }));
  gate->release(1);
  EXPECT_TRUE(gate->until([](Gate& g) { return g.started == 6; }));
  gate->release(5);
  run.join();
  EXPECT_EQ(outcome, "(no failure)");
  EXPECT_EQ(gate->maxInFlight, 5);
  ASSERT_EQ(gate->finishedWhenStarted.size(), 6u);
  EXPECT_EQ(gate->finishedWhenStarted[5], 1) << "the sixth call waits until one has ended";
  const json entry = revision();
  EXPECT_EQ(entry["status"], "ready");
  ASSERT_EQ(entry["proposals"].size(), 30u);
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(entry["proposals"][i]["shotId"], "take-" + std::to_string(i + 1));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().stage, "revise");
  EXPECT_EQ(reports.front().message, std::string(sol) + " is revising the selected takes\u2026");
  EXPECT_EQ(reports.front().total, 30);
}

TEST_F(RevisionRuns, UnchangedPromptsAreCountedInTheReadyMessage) {
  json chapter = chapterOf(12);
  chapter["shots"][2]["videoPrompt"] = "Same prompt.";
  chapter["shots"][3]["videoPrompt"] = "Same prompt.";
  store(chapter);
  copied = {"take-3", "take-4"};
  NativeRevisionRequest made = request(takeIDs(1, 12));
  made.promptOnly = true;
  reviseTakes(*library.engine, test::chapterA, made, calls());
  const json entry = revision();
  EXPECT_EQ(entry["status"], "ready");
  EXPECT_EQ(entry["proposals"].size(), 12u);
  EXPECT_EQ(entry["message"],
            "12 takes ready for review. The saved script has not changed. 2 unchanged outputs: the model did not "
            "provide improvements for these takes.");
  EXPECT_TRUE(entry["completedAt"].get<std::string>().ends_with("Z"));

  // The batch with the copies was asked once more, with the correction; the others once.
  const auto received = model.server.received();
  ASSERT_EQ(received.size(), 4u);
  int corrected = 0;
  for (const auto& exchange : received) {
    const std::string instructions = json::parse(exchange.body)["instructions"];
    if (instructions.ends_with(
            "\nCORRECTION: Your previous response copied the current prompt for takes 3, 4. Rewrite the actual "
            "videoPrompt scene directions with observable performance and camera changes; changes stated only in "
            "reason do not count. Return all selected takes."))
      ++corrected;
  }
  EXPECT_EQ(corrected, 1);
}

TEST_F(RevisionRuns, AFullRevisionIsNeverAskedTwice) {
  json chapter = chapterOf(12);
  chapter["shots"][2]["videoPrompt"] = "Same prompt.";
  store(chapter);
  copied = {"take-3"};
  reviseTakes(*library.engine, test::chapterA, request(takeIDs(1, 12)), calls());
  EXPECT_EQ(model.server.received().size(), 3u);
  EXPECT_EQ(revision()["message"], "12 takes ready for review. The saved script has not changed.");
}

TEST_F(RevisionRuns, AFailedBatchKeepsTheOthersAndResumingSendsOnlyItsTakes) {
  failing = {"take-6"};
  const std::string message =
      failureMessage([&] { reviseTakes(*library.engine, test::chapterA, request(takeIDs(1, 12)), calls()); });
  EXPECT_FALSE(message.empty());
  json entry = revision();
  EXPECT_EQ(entry["status"], "failed");
  const std::string stored = entry["message"];
  EXPECT_TRUE(stored.starts_with("7 of 12 takes proposed. ")) << stored;
  EXPECT_TRUE(stored.ends_with(" Resume to finish the rest; proposals so far are kept.")) << stored;
  EXPECT_EQ(entry["proposals"].size(), 7u);

  failing.clear();
  const std::size_t sentBefore = model.inputs().size();
  resumeScriptRevision(*library.engine, test::chapterA, entry["id"], calls());
  const auto inputs = model.inputs();
  ASSERT_EQ(inputs.size(), sentBefore + 1);
  EXPECT_EQ(sentIDs(inputs.back()), takeIDs(6, 10));
  entry = revision();
  EXPECT_EQ(entry["status"], "ready");
  ASSERT_EQ(entry["proposals"].size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(entry["proposals"][i]["shotId"], "take-" + std::to_string(i + 1));

  EXPECT_EQ(failureMessage([&] { resumeScriptRevision(*library.engine, test::chapterA, entry["id"], calls()); }),
            "This revision does not need resuming.");
  EXPECT_EQ(failureMessage([&] { resumeScriptRevision(*library.engine, test::chapterA, "nope", calls()); }),
            "Script revision not found.");
}

TEST_F(RevisionRuns, AStopBeforeEveryBatchStartedEndsFailed) {
  std::stop_source stop;
  RevisionCalls withStop = calls();
  withStop.stop = stop.get_token();
  // The first answer arrives after the stop: the remaining batches never start.
  model.answer([this, &stop](const json& input) {
    stop.request_stop();
    return answer(input);
  });
  store(chapterOf(30));
  EXPECT_THROW(reviseTakes(*library.engine, test::chapterA, request(takeIDs(1, 30)), withStop), platform::TaskCancelled);
  const json entry = revision();
  EXPECT_EQ(entry["status"], "failed");
  const std::string message = entry["message"];
  EXPECT_NE(message.find(" takes proposed. Stopped. Resume"), std::string::npos) << message;
  EXPECT_LT(model.inputs().size(), 6u);
}

TEST_F(RevisionRuns, ABatchWhoseProposalsCannotBeSavedEndsTheRevisionFailed) {
  // The library's next UUID fails once the model has been called, so the first batch to end
  // can't save its proposals; everything after that works again.
  auto called = std::make_shared<std::atomic<bool>>(false);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  library.engine->close();
  NativeEngineOptions options;
  options.now = [this] { return library.clock; };
  options.uuid = [called, failed] {
    if (called->load() && !failed->exchange(true)) throw NativeFailure("The library disk is full.");
    return platform::Uuid::make();
  };
  library.engine = std::make_unique<NativeEngine>("vellumbright_desktop", library.dir.path(), options);
  library.engine->connect();
  model.answer([this, called](const json& input) {
    called->store(true);
    return answer(input);
  });

  EXPECT_EQ(failureMessage([&] { reviseTakes(*library.engine, test::chapterA, request(takeIDs(1, 12)), calls()); }),
            "The library disk is full.");
  EXPECT_TRUE(failed->load());
  json entry = revision();
  EXPECT_EQ(entry["status"], "failed") << "no revision is left running to block the next one";
  EXPECT_EQ(entry["message"],
            "0 of 12 takes proposed. The library disk is full. Resume to finish the rest; proposals so far are kept.");
  EXPECT_EQ(entry["proposals"], json::array()) << "the batches still out are dropped";

  resumeScriptRevision(*library.engine, test::chapterA, entry["id"], calls());
  entry = revision();
  EXPECT_EQ(entry["status"], "ready");
  EXPECT_EQ(entry["proposals"].size(), 12u);
}

TEST_F(RevisionRuns, ARevisionCutOffByTheEngineEndFailsAtTheNextOpen) {
  json chapter = chapterOf(12);
  json proposals = json::array();
  for (int number = 1; number <= 4; ++number)
    proposals.push_back({{"shotId", "take-" + std::to_string(number)},
                         {"number", number},
                         {"status", "pending"},
                         {"after", {{"title", "Kept title " + std::to_string(number)}}}});
  json ids = takeIDs(1, 12);
  chapter["scriptRevisions"] = {{{"id", "cut-off"},
                                 {"status", "running"},
                                 {"model", sol},
                                 {"modelSettings", {{"scriptModel", sol}}},
                                 {"notes", "Sharpen."},
                                 {"scanLinks", false},
                                 {"shotIds", ids},
                                 {"proposals", proposals}}};
  store(chapter);
  library.engine->close();
  NativeEngineOptions options;
  options.now = [this] { return library.clock; };
  library.engine = std::make_unique<NativeEngine>("vellumbright_desktop", library.dir.path(), options);
  library.engine->connect();

  json entry = revision();
  EXPECT_EQ(entry["status"], "failed");
  EXPECT_EQ(entry["message"],
            "4 of 12 takes proposed. Interrupted when the engine stopped. Resume to finish the rest; proposals so far "
            "are kept.");

  const std::vector<NativeScriptRevision> listed = NativeScriptRevisions::scriptRevisions(*library.engine, test::chapterA);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, "failed");
  EXPECT_EQ(listed[0].proposals.size(), 4u);
  NativeScriptRevisions::decideScriptRevision(*library.engine, test::chapterA, "cut-off", {"take-1"}, true);
  EXPECT_EQ(stored()["shots"][0]["title"], "Kept title 1") << "its proposals can be reviewed";
  EXPECT_EQ(revision()["status"], "failed");

  resumeScriptRevision(*library.engine, test::chapterA, "cut-off", calls());
  entry = revision();
  EXPECT_EQ(entry["status"], "ready");
  EXPECT_EQ(entry["proposals"].size(), 12u);
  const std::string next = reviseTakes(*library.engine, test::chapterA, request(takeIDs(1, 2)), calls());
  EXPECT_EQ(revision(1)["id"], next);
}

}  // namespace
}  // namespace vb
