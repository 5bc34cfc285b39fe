#include "VellumbrightCore/RenderQueue/NativeServerActions.hpp"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Bridge/FakeBridge/FakeBridge.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace {

using nlohmann::json;
using vb::test::FakeBridge;
using vb::test::FakeBridgeReply;

const std::string dawnReason =
    "Returned to the queue: “Take 1 · Dawn” ran 45 minutes on this server, past the 45-minute limit.";

class ServerActions : public ::testing::Test {
 protected:
  vb::test::ChapterLibrary library;
  vb::NativeEngine& engine() { return *library.engine; }
  double now() const { return library.clock; }

  void insert(const json& job) {
    json document = job;
    document["kind"] = "render";
    engine().command({{"insert", "native_render_jobs"}, {"documents", json::array({document})}});
  }
  json job(const std::string& id) {
    auto found = vb::queueJobs(engine(), {{"_id", id}});
    return found.empty() ? json() : found.front();
  }
  std::vector<json> freshJobs(const std::string& from) { return vb::queueJobs(engine(), {{"failoverFrom", from}}); }
  std::optional<double> hold(const std::string& serverID) {
    auto guard = engine().serialise();
    auto& unavailable = engine().state<vb::RenderWorkers>().unavailable;
    auto found = unavailable.find(serverID);
    return found == unavailable.end() ? std::nullopt : std::optional<double>(found->second);
  }
  void setHold(const std::string& serverID, double until) {
    auto guard = engine().serialise();
    engine().state<vb::RenderWorkers>().unavailable[serverID] = until;
  }
  std::vector<json> allJobs() { return vb::queueJobs(engine(), json::object()); }

  // A job that has been running on `server` since `since`.
  json running(const std::string& id, const std::string& server, double since) {
    return {{"_id", id},
            {"status", "running"},
            {"serverID", server},
            {"promptId", "p-" + id},
            {"title", "Take 1 · Dawn"},
            {"take", "take-1"},
            {"runningSince", since}};
  }

  // No keyring in these tests: no bridge key is stored.
  vb::NativeRenderTransport transport{{}, {}, [](const std::string&) { return std::optional<std::string>(); }};
};

TEST_F(ServerActions, RetriesBackOffByTheCallersErrorCount) {
  struct Case {
    std::optional<int> errors;
    int stored;
    double delay;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 1, 20}, {1, 2, 40}, {2, 3, 80}, {3, 4, 120}, {7, 8, 120}}) {
    SCOPED_TRACE(c.stored);
    const std::string id = "j" + std::to_string(c.stored);
    json held = {{"_id", id}, {"status", "running"}, {"communicationErrors", 99}};
    insert(held);
    json callers = {{"_id", id}, {"status", "running"}};
    if (c.errors) callers["communicationErrors"] = *c.errors;
    vb::retryRender(engine(), id, callers, "Bridge unreachable: refused.");
    const json stored = job(id);
    EXPECT_EQ(stored["status"], "reconnecting");
    EXPECT_EQ(stored["message"], "Bridge unreachable: refused.");
    EXPECT_EQ(stored["communicationErrors"], c.stored);
    EXPECT_EQ(stored["nextCheckAt"], now() + c.delay);
  }

  insert({{"_id", "halted"}, {"status", "halted"}, {"haltedAt", 5}});
  insert({{"_id", "archived"}, {"status", "running"}, {"archivedAt", 5}});
  const auto before = allJobs();
  vb::retryRender(engine(), "halted", job("halted"), "x");
  vb::retryRender(engine(), "archived", job("archived"), "x");
  vb::retryRender(engine(), "nobody", json::object(), "x");
  EXPECT_EQ(allJobs(), before);
}

TEST_F(ServerActions, AJobIsOverdueOnlyPast45Minutes) {
  insert(running("edge", "S", now() - 2700));
  vb::requeueOverdueRenders(engine(), now());
  EXPECT_FALSE(job("edge").contains("serverActionPending"));
  EXPECT_FALSE(vb::renderSetting(engine(), "stalledServers"));
  EXPECT_FALSE(hold("S"));

  insert({{"_id", "other"}, {"status", "queued"}, {"serverID", "S"}, {"clientRef", "r"}});
  insert({{"_id", "finishing"}, {"status", "finishing"}, {"serverID", "S"}, {"promptId", "f"}});
  insert({{"_id", "pinned"}, {"status", "waiting"}, {"serverID", "S"}});
  insert({{"_id", "elsewhere"}, {"status", "running"}, {"serverID", "T"}, {"promptId", "e"}});
  library.clock += 0.5;
  vb::requeueOverdueRenders(engine(), now());

  const json mark = {{"mode", "requeue"}, {"serverID", "S"}, {"reason", dawnReason}};
  EXPECT_EQ(job("edge")["serverActionPending"], mark);
  EXPECT_EQ(job("other")["serverActionPending"], mark) << "every movable job of the server goes";
  for (const char* untouched : {"finishing", "pinned", "elsewhere"}) {
    SCOPED_TRACE(untouched);
    EXPECT_FALSE(job(untouched).contains("serverActionPending"));
  }
  const json entry = {{"at", now()}, {"title", "Take 1 · Dawn"}, {"minutes", 45}, {"take", "take-1"}};
  EXPECT_EQ(vb::renderSetting(engine(), "stalledServers"), json({{"S", entry}}));
  EXPECT_EQ(hold("S"), vb::RenderWorkers::heldIndefinitely);
  EXPECT_FALSE(hold("T"));
  EXPECT_GT(vb::RenderWorkers::heldIndefinitely, 64'000'000'000.0);

  // A listed server is passed over: nothing is marked again.
  insert(running("late", "S", now() - 9000));
  vb::requeueOverdueRenders(engine(), now() + 10);
  EXPECT_FALSE(job("late").contains("serverActionPending"));
  EXPECT_EQ(vb::renderSetting(engine(), "stalledServers"), json({{"S", entry}}));
}

TEST_F(ServerActions, WhatIsNeverOverdue) {
  struct Case {
    const char* why;
    json job;
  };
  const std::vector<Case> cases = {
      {"still queued on the server",
       {{"_id", "q"}, {"status", "running"}, {"serverID", "A"}, {"promptId", "p"}, {"remoteStatus", "queued"},
        {"submittedAt", now() - 90000}}},
      {"running since lately, though submitted long ago",
       {{"_id", "r"}, {"status", "running"}, {"serverID", "B"}, {"promptId", "p"}, {"runningSince", now() - 60},
        {"submittedAt", now() - 90000}}},
      {"a hosted video service",
       {{"_id", "h"}, {"status", "running"}, {"serverID", "heygen"}, {"promptId", "p"},
        {"plan", {{"provider", "heygen"}}}, {"runningSince", now() - 3 * 3600}}},
      {"a hosted plan on a bridge id",
       {{"_id", "f"}, {"status", "running"}, {"serverID", "C"}, {"promptId", "p"}, {"plan", {{"provider", "fal"}}},
        {"runningSince", now() - 3 * 3600}}},
      {"no clock", {{"_id", "n"}, {"status", "running"}, {"serverID", "D"}, {"promptId", "p"}}},
      {"cancelling",
       {{"_id", "c"}, {"status", "running"}, {"serverID", "E"}, {"promptId", "p"}, {"cancelRequested", true},
        {"runningSince", now() - 9000}}},
  };
  for (const auto& c : cases) insert(c.job);
  vb::requeueOverdueRenders(engine(), now());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(job(c.job["_id"].get<std::string>())["serverActionPending"].is_object());
  }
  EXPECT_FALSE(vb::renderSetting(engine(), "stalledServers"));
  for (const char* server : {"A", "B", "heygen", "C", "D", "E"}) EXPECT_FALSE(hold(server)) << server;
}

TEST_F(ServerActions, TwoStalledServersAreSavedInOneWrite) {
  // Counts writes of the settings collection from inside the library file itself.
  sqlite3* db = nullptr;
  const auto file = library.dir.path() / "Library" / "vellumbright_desktop.sqlite3";
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  const char* counting =
      "CREATE TABLE settings_writes(n INTEGER);"
      "CREATE TRIGGER settings_updated AFTER UPDATE ON documents WHEN NEW.collection = 'native_settings' "
      "BEGIN INSERT INTO settings_writes VALUES (1); END;"
      "CREATE TRIGGER settings_inserted AFTER INSERT ON documents WHEN NEW.collection = 'native_settings' "
      "BEGIN INSERT INTO settings_writes VALUES (1); END;";
  ASSERT_EQ(sqlite3_exec(db, counting, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);

  insert(running("a", "S1", now() - 4000));
  insert(running("b", "S2", now() - 3000));
  vb::requeueOverdueRenders(engine(), now());

  int writes = -1;
  sqlite3_exec(
      db, "SELECT count(*) FROM settings_writes",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::stoi(values[0]);
        return 0;
      },
      &writes, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(writes, 1);
  const auto stalled = vb::stalledRenderServers(engine());
  ASSERT_EQ(stalled.size(), 2u);
  EXPECT_EQ(stalled[0].minutes, 66);
  EXPECT_EQ(stalled[1].minutes, 50);
}

TEST_F(ServerActions, AListedServerIsHeldFromTheFirstPassAfterARestart) {
  vb::setRenderSetting(engine(), {{"stalledServers", {{"S", {{"at", now()}, {"title", "T"}, {"minutes", 46}}}}}});
  library.engine->close();
  vb::NativeEngineOptions options;
  options.now = [this] { return library.clock; };
  library.engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", library.dir.path(), options);
  library.engine->connect();
  EXPECT_FALSE(hold("S"));
  vb::requeueOverdueRenders(engine(), now());
  EXPECT_EQ(hold("S"), vb::RenderWorkers::heldIndefinitely);
}

TEST_F(ServerActions, CarryingOutAReturnToTheQueue) {
  FakeBridge bridge;
  bridge.script("DELETE", "/jobs/p-old", FakeBridgeReply::with(200, "{}"));
  bridge.script("DELETE", "/jobs/p-second", FakeBridgeReply::with(500, "{}"));
  vb::NativeRenderConfiguration configuration;
  vb::NativeRenderServer server;
  server.id = "S";
  server.address = bridge.address();
  configuration.servers = {server};

  json old = running("old", "S", now() - 2710);
  old.update({{"chapter", "c1"},
              {"seed", 77},
              {"createdAt", 1000},
              {"target", "group:G"},
              {"plan", {{"workflow", "av"}, {"seed", 5}}}});
  insert(old);
  json second = running("second", "S", now() - 100);
  second["seed"] = 1.5;  // not an integer: the plan keeps its own
  second["plan"] = {{"seed", 5}};
  insert(second);
  vb::requeueOverdueRenders(engine(), now());
  library.clock += 1;

  vb::applyServerAction(engine(), "old", configuration, transport);
  const auto fresh = freshJobs("old");
  ASSERT_EQ(fresh.size(), 1u);
  const json& made = fresh.front();
  const std::string freshID = made["_id"];
  EXPECT_EQ(freshID, vb::platform::Text::lowercased(freshID));
  EXPECT_EQ(made["status"], "waiting");
  EXPECT_EQ(made["allowAnyServer"], true);
  EXPECT_EQ(made["avoidServerID"], "S");
  EXPECT_EQ(made["avoidUntil"], now() + 120);
  EXPECT_EQ(made["createdAt"], 1000);
  EXPECT_EQ(made["plan"], json({{"workflow", "av"}, {"seed", 77}}));
  EXPECT_EQ(made["target"], "group:G");
  EXPECT_EQ(made["message"], dawnReason);
  EXPECT_EQ(made["chapter"], "c1");
  EXPECT_EQ(made["take"], "take-1");
  EXPECT_EQ(made["title"], "Take 1 · Dawn");
  EXPECT_FALSE(made.contains("serverID"));

  const json archived = job("old");
  EXPECT_EQ(archived["archivedAt"], now());
  EXPECT_EQ(archived["replacedBy"], freshID);
  EXPECT_EQ(archived["serverAction"], json({{"mode", "requeue"}, {"serverID", "S"}}));
  EXPECT_EQ(archived["failoverCancellation"], "cancellation requested");
  EXPECT_EQ(archived["message"], dawnReason);
  EXPECT_FALSE(archived.contains("serverActionPending"));

  vb::applyServerAction(engine(), "second", configuration, transport);
  EXPECT_EQ(job("second")["failoverCancellation"], "unconfirmed: HTTP 500");
  EXPECT_EQ(freshJobs("second").front()["plan"], json({{"seed", 5}}));
  EXPECT_EQ(freshJobs("second").front()["createdAt"], now());

  const auto log = bridge.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "DELETE");
  EXPECT_EQ(log[0].path, "/jobs/p-old");
}

TEST_F(ServerActions, ResubmittingPinsTheFreshAttemptToTheServer) {
  FakeBridge bridge;
  vb::NativeRenderConfiguration configuration;
  vb::NativeRenderServer server;
  server.id = "S";
  server.address = bridge.address();
  configuration.servers = {server};
  insert(running("old", "S", now() - 60));
  setHold("S", now() + 100);

  EXPECT_EQ(vb::moveServerJobs(engine(), "S", "resubmit", configuration, transport), 1);
  const auto fresh = freshJobs("old");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh.front()["target"], "server:S");
  EXPECT_EQ(fresh.front()["serverID"], "S");
  EXPECT_EQ(fresh.front()["message"], "Fresh attempt queued on the same server at your request.");
  for (const char* key : {"allowAnyServer", "avoidServerID", "avoidUntil"}) EXPECT_FALSE(fresh.front().contains(key));
  const json archived = job("old");
  EXPECT_EQ(archived["serverAction"], json({{"mode", "resubmit"}, {"serverID", "S"}}));
  EXPECT_EQ(archived["message"], "Resubmission requested. Original attempt archived; remote work may still exist.");
  EXPECT_EQ(archived["failoverCancellation"], "unconfirmed: HTTP 404");
  EXPECT_FALSE(hold("S")) << "a resubmission may start there at once";
}

TEST_F(ServerActions, AMarkOnAJobThatCompletedMeanwhileIsOnlyDropped) {
  FakeBridge bridge;
  vb::NativeRenderConfiguration configuration;
  vb::NativeRenderServer server;
  server.id = "S";
  server.address = bridge.address();
  configuration.servers = {server};
  for (const char* status : {"completed", "finishing", "downloading"}) {
    SCOPED_TRACE(status);
    json done = running(status, "S", now() - 9000);
    done["status"] = status;
    done["serverActionPending"] = {{"mode", "requeue"}, {"serverID", "S"}};
    insert(done);
    vb::applyServerAction(engine(), status, configuration, transport);
    json expected = done;
    expected.erase("serverActionPending");
    expected["kind"] = "render";
    EXPECT_EQ(job(status), expected);
    EXPECT_TRUE(freshJobs(status).empty());
  }
  EXPECT_EQ(bridge.requests(), 0);
}

TEST_F(ServerActions, MovingAServersJobsRefusesInOrder) {
  vb::NativeRenderConfiguration configuration;
  vb::NativeRenderServer server;
  server.id = "S";
  server.address = "127.0.0.1:9";
  server.enabled = false;
  configuration.servers = {server};
  vb::NativeRenderConfiguration withoutS;
  insert(running("j", "S", now() - 60));
  vb::setRenderSetting(engine(), {{"halted", true}});
  {
    auto guard = engine().serialise();
    engine().state<vb::RenderWorkers>().vastIdleCleanup = true;
  }
  const auto before = allJobs();
  auto refusal = [&](const std::string& mode, const vb::NativeRenderConfiguration& config) {
    try {
      vb::moveServerJobs(engine(), "S", mode, config, transport);
    } catch (const vb::NativeFailure& failure) {
      return failure.message;
    }
    return std::string("moved");
  };
  EXPECT_EQ(refusal("move", withoutS), "Choose resubmit or requeue.");
  EXPECT_EQ(refusal("resubmit", withoutS), "Wait for the Vast idle check to finish.");
  {
    auto guard = engine().serialise();
    engine().state<vb::RenderWorkers>().vastIdleCleanup = false;
  }
  EXPECT_EQ(refusal("resubmit", withoutS), "Choose a configured bridge server.");
  EXPECT_EQ(refusal("resubmit", configuration), "Enable this server before resubmitting its active jobs.");
  EXPECT_EQ(refusal("requeue", configuration), "Resume rendering first.");
  EXPECT_EQ(allJobs(), before);

  vb::setRenderSetting(engine(), {{"halted", false}});
  {
    // A worker is busy with the job: it is marked and counted but left to the pump.
    auto guard = engine().serialise();
    engine().state<vb::RenderWorkers>().working.insert("j");
  }
  EXPECT_EQ(vb::moveServerJobs(engine(), "S", "requeue", configuration, transport), 1) << "works on a disabled server";
  EXPECT_EQ(job("j")["serverActionPending"], json({{"mode", "requeue"}, {"serverID", "S"}}));
  EXPECT_TRUE(freshJobs("j").empty());
  EXPECT_EQ(vb::moveServerJobs(engine(), "S", "requeue", configuration, transport), 0)
      << "a marked job is neither marked again nor counted";
  EXPECT_EQ(vb::moveServerJobs(engine(), "T", "requeue", [] {
              vb::NativeRenderConfiguration withT;
              vb::NativeRenderServer t;
              t.id = "T";
              withT.servers = {t};
              return withT;
            }(), transport),
            0);
}

TEST_F(ServerActions, StalledServersReadLenientlyAndResolve) {
  vb::setRenderSetting(engine(), {{"stalledServers",
                                   {{"bare", json::object()},
                                    {"late", {{"at", 500.0}, {"title", "Take 9"}, {"minutes", 50}, {"take", "t9"}}},
                                    {"odd", {{"title", 3}, {"minutes", 4.5}, {"at", "soon"}}},
                                    {"junk", 12}}}});
  const auto stalled = vb::stalledRenderServers(engine());
  EXPECT_EQ(stalled, (std::vector<vb::NativeStalledServer>{
                         {"bare", "Render", 0, 0}, {"odd", "Render", 0, 0}, {"late", "Take 9", 50, 500}}));

  const auto listed = vb::renderSetting(engine(), "stalledServers");
  setHold("unlisted", now() + 120);
  vb::resolveStalledServer(engine(), "unlisted");
  EXPECT_EQ(vb::renderSetting(engine(), "stalledServers"), listed);
  EXPECT_FALSE(hold("unlisted"));

  setHold("late", vb::RenderWorkers::heldIndefinitely);
  vb::resolveStalledServer(engine(), "late");
  EXPECT_FALSE(vb::renderSetting(engine(), "stalledServers")->contains("late"));
  EXPECT_FALSE(hold("late"));
}

}  // namespace
