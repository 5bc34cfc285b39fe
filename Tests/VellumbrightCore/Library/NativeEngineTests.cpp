/*
 * These tests run real engines on a SQLite file in a temporary folder, then check the outcome by
 * reading that file through a separate plain connection. The fixture supplies a clock that moves
 * only when a test sets it and identities counted from one, so owners, lease expiries and repair
 * times can be compared exactly. A typical path is to seed the file through one engine, close it,
 * alter rows with raw SQL, connect another engine and compare what is stored. Closing the seeding
 * engine matters, because a live lease would turn the next connect away. Later tests cover
 * shutdown with running render tasks, shared feature state and the engine's lock.
 */
#include "VellumbrightCore/Library/NativeEngine.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "TestSupport/FailureMessage.hpp"

using vb::Document;
using vb::NativeEngine;
using vb::NativeFailure;

namespace {

// A whole number of seconds in a double. Offsets such as 12.5 and 500.25 are added without
// rounding, so the tests can compare times for equality.
constexpr double startTime = 1'800'000'000.0;

// Plain SQL on the library file, the way another program (or another copy) would reach it.
class RawLibrary {
 public:
  // The open flags leave out creation, so a missing library file is an error here and a test can't
  // make an empty one by accident.
  explicit RawLibrary(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + file.string());
    // An engine may have the same file open, so a locked database is retried for up to five
    // seconds before the call fails.
    sqlite3_busy_timeout(db_, 5000);
  }
  // Many tests use an unnamed RawLibrary, which is destroyed at the end of its statement. Its
  // connection is therefore closed before the next engine connects.
  ~RawLibrary() { sqlite3_close_v2(db_); }
  // Runs every statement in the text, not just the first; the refused-delete case below depends on
  // that to add a row and a trigger in one call.
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before being freed and the exception
      // carries the copy.
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text);
    }
  }
  // The first column of every row, as text.
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    std::vector<std::string> values;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // SQLite's text pointer lasts only until the next step or finalize, so each value is copied
      // into the vector. An SQL NULL becomes an empty string.
      const auto* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(statement);
    return values;
  }
  // Writes a row behind the engine's back, with no lease check. A row with the same collection and
  // id is replaced, which lets a test plant a lease over an earlier one. The document must have a
  // string "_id".
  void put(const std::string& collection, const Document& document) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO documents(collection,id,body) VALUES(?,?,?)", -1, &statement,
                       nullptr);
    const std::string id = document.at("_id").get<std::string>();
    const std::string body = document.dump();
    // SQLITE_TRANSIENT makes SQLite take its own copy of each bound string.
    sqlite3_bind_text(statement, 1, collection.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 3, body.c_str(), -1, SQLITE_TRANSIENT);
    const int status = sqlite3_step(statement);
    // The statement is finalized before the status is judged, so the throwing path releases it
    // too.
    sqlite3_finalize(statement);
    if (status != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own folder, the
// clock at startTime and the identity counter at zero.
class NativeEngineTest : public ::testing::Test {
 protected:
  // Both callbacks hold a pointer to the fixture, so an engine made with these options must not
  // outlive it. The counter is shared by all engines of a test, which gives two engines different
  // owners. It is written as twelve upper-case hex digits: the first call ends in 000000000001,
  // the tenth in 00000000000A.
  vb::NativeEngineOptions options() {
    return {[this] { return clock.load(); },
            [this] { return fmt::format("00000000-0000-4000-8000-{:012X}", ++uuids); }};
  }
  // Only constructs the engine. Tests that need it before it is open, or that expect connect to
  // throw, use this in place of connected().
  std::unique_ptr<NativeEngine> engine(const std::string& name = "vellumbright_desktop") {
    return std::make_unique<NativeEngine>(name, dir.path(), options());
  }
  std::unique_ptr<NativeEngine> connected() {
    auto made = engine();
    made->connect();
    return made;
  }
  std::filesystem::path file(const std::string& name = "vellumbright_desktop") const {
    return dir.path() / "Library" / (name + ".sqlite3");
  }
  // Every document of a collection, read past any engine, sorted by identity.
  std::vector<Document> stored(const std::string& collection) {
    // A separate connection sees only committed rows, so this proves what reached the file and not
    // what an engine holds in memory. The collection name is pasted into the SQL, so it must be a
    // plain name without quotes.
    RawLibrary raw(file());
    std::vector<Document> documents;
    for (const auto& body :
         raw.column("SELECT body FROM documents WHERE collection='" + collection + "' ORDER BY id"))
      documents.push_back(Document::parse(body));
    return documents;
  }
  // Makes the library file and leaves documents in it, as an earlier session would have.
  void seed(const std::vector<std::pair<std::string, Document>>& documents) {
    // The connect comes before the inserts, so the repair and pruning done while connecting run
    // before these documents exist; the next connect is the one that meets them. With an empty
    // list this still leaves a library file with its table.
    auto first = connected();
    for (const auto& [collection, document] : documents)
      first->command({{"insert", collection}, {"documents", Document::array({document})}});
    // Closing removes the lease, so the test's next engine can connect without moving the clock.
    first->close();
  }

  vb::test::TempDir dir;
  // Time stands still unless a test assigns a new value. It is atomic so that reading it from
  // another thread is well defined.
  std::atomic<double> clock{startTime};
  std::atomic<int> uuids{0};
};

// The owner is already known before connecting, while owned() turns true only once the lease is
// taken. The lease row, the file's mode and its tables are then checked in the file itself.
TEST_F(NativeEngineTest, ConnectCreatesThePrivateLibraryFileAndTakesTheLease) {
  auto library = engine();
  EXPECT_EQ(library->owner(), "00000000-0000-4000-8000-000000000001");
  EXPECT_FALSE(library->owned());
  library->connect();
  EXPECT_TRUE(library->owned());

  struct stat info {};
  ASSERT_EQ(stat(file().c_str(), &info), 0);
  // The mask keeps only the permission bits; 0600 means the owner may read and write and nobody
  // else may do either.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  {
    RawLibrary raw(file());
    // WAL mode is stored in the database file, so this second connection reports what the engine
    // set.
    EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='table'"), std::vector<std::string>{"documents"});
    // Indexes SQLite makes by itself for key constraints have no SQL text, so this filter leaves
    // the ones created by a statement. They are compared as a set because the query promises no
    // order.
    const auto indexes = raw.column("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
    EXPECT_EQ(std::set<std::string>(indexes.begin(), indexes.end()),
              (std::set<std::string>{"take_window", "take_identity", "job_kind", "billing_book"}));
  }
  const auto leases = library->find("native_leases", Document::object());
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0], (Document{{"_id", "writer"}, {"owner", library->owner()}, {"expires", startTime + 30}}));
  // The JSON library treats 30 and 30.0 as equal, so the comparison above can't tell an integer
  // from a float. The type needs its own check.
  EXPECT_TRUE(leases[0]["expires"].is_number_float());

  library->close();
  EXPECT_FALSE(library->owned());
  EXPECT_EQ(library->store(), nullptr);
  // Closing deletes the lease instead of leaving it to run out, so another engine need not wait
  // thirty seconds.
  EXPECT_TRUE(stored("native_leases").empty());
}

TEST_F(NativeEngineTest, ConnectAcceptsOnlyLibraryNamesOfTheStudio) {
  const std::string suffix35(35, 'a');
  // The cases mark the edges of the rule: the bare name passes, and so does an underscore followed
  // by 1 to 35 letters, digits, hyphens or underscores. An empty suffix, 36 characters, a dot, a
  // slash, a capital V or a missing underscore are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"vellumbright_desktop", true},
      {"vellumbright_desktop_x", true},
      {"vellumbright_desktop_" + suffix35, true},
      {"vellumbright_desktop_Ab-9_", true},
      {"vellumbright_desktop_", false},
      {"vellumbright_desktop_" + suffix35 + "a", false},
      {"vellumbright_desktop_a.b", false},
      {"Vellumbright_desktop", false},
      {"vellumbright_desktopx", false},
      {"vellumbright_desktop_a/b", false},
      {"", false},
  };
  for (const auto& [name, accepted] : cases) {
    SCOPED_TRACE(name);
    // Each name gets a folder of its own, so the emptiness check below shows that a refused
    // connect left nothing behind.
    vb::test::TempDir place;
    // Constructing with a bad name does not throw; the name is judged in connect().
    NativeEngine library(name, place.path(), options());
    if (accepted) {
      EXPECT_NO_THROW(library.connect());
      EXPECT_TRUE(std::filesystem::exists(place.path() / "Library" / (name + ".sqlite3")));
      library.close();
    } else {
      try {
        library.connect();
        ADD_FAILURE() << "connected";
      } catch (const vb::LaunchConfigurationError& error) {
        EXPECT_EQ(error.kind, vb::LaunchConfigurationError::Kind::database);
        EXPECT_STREQ(error.what(),
                     "Choose a library name beginning with vellumbright_desktop in Settings → Engine & Storage.");
      }
      EXPECT_TRUE(std::filesystem::is_empty(place.path()));
      EXPECT_EQ(library.store(), nullptr);
    }
  }
}

// The clock never moves here, so the refusal reports the full thirty seconds. The second engine
// gets in later only because the first one removed its lease on closing.
TEST_F(NativeEngineTest, ASecondEngineWaitsForTheLeaseUntilTheFirstCloses) {
  auto first = connected();
  auto second = engine();
  try {
    second->connect();
    FAIL() << "connected beside a live lease";
  } catch (const vb::NativeLeaseBusy& busy) {
    EXPECT_STREQ(busy.what(),
                 "Another Vellumbright engine is using this library. Quit the other copy of Vellumbright, then "
                 "start the engine again.");
    EXPECT_DOUBLE_EQ(busy.secondsLeft, 30);
  }
  // A refused connect leaves no store behind, which lets the same object try again further down.
  EXPECT_EQ(second->store(), nullptr);
  EXPECT_FALSE(second->owned());
  EXPECT_EQ(stored("native_leases").at(0)["owner"], first->owner());

  first->close();
  EXPECT_NO_THROW(second->connect());
  EXPECT_TRUE(second->owned());
  EXPECT_EQ(stored("native_leases").at(0)["owner"], second->owner());
}

TEST_F(NativeEngineTest, LeaseBusyTellsHowLongTheOtherHolderHasLeft) {
  seed({});
  struct Case {
    const char* name;
    Document lease;
    double secondsLeft;  // negative: the lease is taken
  };
  // With a live lease the wait is its expiry minus the clock, capped at 30: an expiry 12.5 seconds
  // ahead gives 12.5, one 100 seconds ahead gives 30. An integer expiry is read like a float, and
  // text that is no number counts as the full 30. An expiry one second in the past no longer
  // blocks, so that lease is taken.
  const std::vector<Case> cases = {
      {"expires in 12.5 s", {{"_id", "writer"}, {"owner", "X"}, {"expires", startTime + 12.5}}, 12.5},
      {"clock skew", {{"_id", "writer"}, {"owner", "X"}, {"expires", startTime + 100}}, 30},
      {"integral expiry", {{"_id", "writer"}, {"owner", "X"}, {"expires", static_cast<std::int64_t>(startTime) + 7}}, 7},
      {"unreadable expiry", {{"_id", "writer"}, {"owner", "X"}, {"expires", "soon"}}, 30},
      {"expired", {{"_id", "writer"}, {"owner", "X"}, {"expires", startTime - 1}}, -1},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Replaces whatever lease the previous case left, so the cases don't depend on each other.
    RawLibrary(file()).put("native_leases", item.lease);
    auto library = engine();
    if (item.secondsLeft < 0) {
      EXPECT_NO_THROW(library->connect());
      EXPECT_EQ(stored("native_leases").at(0)["owner"], library->owner());
      library->close();
      continue;
    }
    try {
      library->connect();
      ADD_FAILURE() << "connected";
    } catch (const vb::NativeLeaseBusy& busy) {
      EXPECT_DOUBLE_EQ(busy.secondsLeft, item.secondsLeft);
    }
    EXPECT_EQ(library->store(), nullptr);
    // Being turned away must not alter the holder's lease, not even an odd one.
    EXPECT_EQ(stored("native_leases"), std::vector<Document>{item.lease});
  }
}

TEST_F(NativeEngineTest, ALeaseNamingThisEngineIsTakenAgainAtOnce) {
  seed({});
  auto library = engine();
  // This lease has twenty seconds to run and would block any other owner. It names this engine, so
  // connect takes it at once and writes a new expiry, thirty seconds from now and not twenty.
  RawLibrary(file()).put("native_leases", {{"_id", "writer"}, {"owner", library->owner()}, {"expires", startTime + 20}});
  EXPECT_NO_THROW(library->connect());
  EXPECT_EQ(stored("native_leases").at(0)["expires"], startTime + 30);
}

// Both ways of connecting must refuse before they disturb the open store or the lease; the insert
// and find at the end show that both still work.
TEST_F(NativeEngineTest, ASecondConnectLeavesTheFirstConnectionWorking) {
  auto library = connected();
  EXPECT_EQ(vb::test::failureMessage([&] { library->connect(); }), "The native engine is already connected.");
  EXPECT_EQ(vb::test::failureMessage([&] { library->connectReadOnly(true); }),
            "The native engine is already connected.");
  EXPECT_TRUE(library->owned());
  // The braces count: the innermost pair is one field, the next makes an object of it, and the
  // outer one an array holding that object.
  library->command({{"insert", "native_books"}, {"documents", {{{"_id", "b"}}}}});
  EXPECT_EQ(library->find("native_books", Document::object()).size(), 1u);
}

TEST_F(NativeEngineTest, HeartbeatRenewsTheLeaseFromTheInjectedClock) {
  auto library = connected();
  // Renewal counts from the current time, not from the old expiry: at 8 seconds the lease runs to
  // 38.
  clock = startTime + 8;
  library->heartbeat();
  EXPECT_EQ(stored("native_leases").at(0)["expires"], startTime + 38);
  // A lapsed lease that nobody took is taken back.
  clock = startTime + 100;
  // The lease ran out at 38 and it is now 100, but the row still names this engine, so the
  // heartbeat renews it to 130.
  library->heartbeat();
  EXPECT_TRUE(library->owned());
  EXPECT_EQ(stored("native_leases").at(0)["expires"], startTime + 130);
}

TEST_F(NativeEngineTest, ALostLeaseRefusesWritesUntilAHeartbeatTakesItBack) {
  auto library = connected();
  library->command({{"insert", "native_books"}, {"documents", {{{"_id", "kept"}}}}});
  // Only the owner changes. The expiry stays at startTime + 30, so X's lease is live until the
  // clock is moved past it near the end of the test.
  RawLibrary(file()).exec(
      "UPDATE documents SET body=json_set(body,'$.owner','X') WHERE collection='native_leases' AND id='writer'");

  // The heartbeat is where the engine finds the other owner in the row; from then on owned() is
  // false and writes are refused.
  EXPECT_THROW(library->heartbeat(), vb::NativeLeaseLost);
  EXPECT_FALSE(library->owned());
  try {
    library->heartbeat();
  } catch (const vb::NativeLeaseLost& lost) {
    EXPECT_STREQ(lost.what(),
                 "Another Vellumbright engine took over this database. Close it, then start this engine again.");
  }

  // Taken before the refused writes, so that one comparison after the loop shows that none of them
  // reached the file.
  const auto books = stored("native_books");
  const std::vector<Document> writes = {
      {{"insert", "native_books"}, {"documents", {{{"_id", "new"}}}}},
      {{"update", "native_books"}, {"updates", {{{"q", Document::object()}, {"u", {{"$set", {{"v", 1}}}}}}}}},
      {{"delete", "native_books"}, {"deletes", {{{"q", Document::object()}}}}},
      {{"findAndModify", "native_books"}, {"query", Document::object()}, {"update", {{"$set", {{"v", 1}}}}}},
      // The store would run the insert, since "find" names no collection.
      {{"find", 5}, {"insert", "native_books"}, {"documents", {{{"_id", "new"}}}}},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.dump());
    EXPECT_THROW(library->command(write), vb::NativeLeaseLost);
  }
  EXPECT_EQ(stored("native_books"), books);
  // Losing the lease stops writes only; reads still work.
  EXPECT_EQ(library->find("native_books", Document::object()).size(), 1u);

  // X's lease runs out: the heartbeat takes it back and writes work again.
  clock = startTime + 31;
  // At 31 seconds X's lease, which ended at 30, no longer protects it.
  EXPECT_NO_THROW(library->heartbeat());
  EXPECT_TRUE(library->owned());
  EXPECT_NO_THROW(library->command(writes[0]));
  // The refused insert now goes through, so "kept" and "new" are both there.
  EXPECT_EQ(stored("native_books").size(), 2u);
}

TEST_F(NativeEngineTest, CloseAfterALostLeaseLeavesTheOtherHoldersLease) {
  auto library = connected();
  RawLibrary(file()).exec(
      "UPDATE documents SET body=json_set(body,'$.owner','X') WHERE collection='native_leases' AND id='writer'");
  EXPECT_THROW(library->heartbeat(), vb::NativeLeaseLost);
  // Close must delete the lease only while it names this engine. Removing X's row would let a
  // third engine in beside X.
  library->close();
  EXPECT_EQ(stored("native_leases").at(0)["owner"], "X");
}

// The stage writer takes no lease, so its limits depend on the operation and the collection.
// Billing accepts inserts only, stage references accept inserts and deletes here, and projects can
// be read but not changed.
TEST_F(NativeEngineTest, StageWriterMayOnlyPublishStageReferencesAndBilling) {
  seed({{"native_billing", {{"_id", "entry-1"}, {"usd", 1}}},
        {"native_projects", {{"_id", "p1"}, {"generation", "g1"}}},
        {"native_projects", {{"_id", "p2"}, {"generation", "g1"}}},
        {"native_stage_references", {{"_id", "r1"}}}});
  NativeEngine stage("vellumbright_desktop", dir.path(), options());
  stage.connectReadOnly(true);
  EXPECT_TRUE(stage.stageWriter());
  EXPECT_FALSE(stage.owned());

  EXPECT_NO_THROW(stage.command({{"insert", "native_billing"}, {"documents", {{{"_id", "entry-2"}, {"usd", 2}}}}}));
  EXPECT_NO_THROW(stage.command({{"delete", "native_stage_references"}, {"deletes", {{{"q", {{"_id", "r1"}}}}}}}));
  EXPECT_NO_THROW(stage.command({{"insert", "native_stage_references"}, {"documents", {{{"_id", "r2"}}}}}));
  EXPECT_EQ(stage.find("native_projects", Document::object()).size(), 2u);
  EXPECT_NO_THROW(stage.command({{"createIndexes", "native_projects"}, {"indexes", Document::array()}}));

  const auto billing = stored("native_billing");
  const auto projects = stored("native_projects");
  // Billing entries can't be changed or deleted once written. The "getMore" and "ping" cases put a
  // harmless key beside a write, which must not hide it, and the case with 7 names no collection
  // that could be allowed.
  const std::vector<Document> refused = {
      {{"update", "native_billing"}, {"updates", {{{"q", {{"_id", "entry-1"}}}, {"u", {{"$set", {{"usd", 9}}}}}}}}},
      {{"delete", "native_billing"}, {"deletes", {{{"q", Document::object()}}}}},
      {{"insert", "native_projects"}, {"documents", {{{"_id", "p3"}}}}},
      {{"findAndModify", "native_projects"}, {"query", Document::object()}, {"update", Document::object()}},
      {{"getMore", 1}, {"delete", "native_projects"}, {"deletes", {{{"q", Document::object()}}}}},
      {{"ping", 1}, {"insert", "native_projects"}, {"documents", {{{"_id", "p3"}}}}},
      {{"insert", 7}, {"documents", {{{"_id", "p3"}}}}},
  };
  for (const auto& command : refused) {
    SCOPED_TRACE(command.dump());
    EXPECT_EQ(vb::test::failureMessage([&] { stage.command(command); }),
              "Vellumbright Stage can't change the library.");
  }
  EXPECT_EQ(stored("native_billing"), billing);
  EXPECT_EQ(stored("native_projects"), projects);
  stage.close();
}

TEST_F(NativeEngineTest, ReadOnlyEngineLeavesWritesToSQLite) {
  seed({{"native_books", {{"_id", "b1"}}}});
  NativeEngine reader("vellumbright_desktop", dir.path(), options());
  reader.connectReadOnly(false);
  EXPECT_EQ(reader.find("native_books", Document::object()).size(), 1u);
  // Without the stage-writer flag the engine passes the write on, and SQLite refuses it because
  // the connection is read-only. That is why the message differs from the stage writer's.
  EXPECT_EQ(vb::test::failureMessage([&] {
              reader.command({{"insert", "native_books"}, {"documents", {{{"_id", "b2"}}}}});
            }),
            "SQLite: attempt to write a readonly database");
  EXPECT_EQ(stored("native_books").size(), 1u);
  reader.close();
}

TEST_F(NativeEngineTest, ReadOnlyOpenOfAMissingLibraryCreatesNothing) {
  NativeEngine reader("vellumbright_desktop", dir.path(), options());
  EXPECT_EQ(vb::test::failureMessage([&] { reader.connectReadOnly(false); }),
            "No Vellumbright library was found at " + dir.path().string() + ".");
  EXPECT_EQ(reader.store(), nullptr);
  // Looking for a library must not create even its folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Library"));
}

TEST_F(NativeEngineTest, TheDoorRefusesWhatItCannotRoute) {
  auto library = engine();
  // Before connecting, a command and a heartbeat fail with different messages, while close() does
  // nothing and does not throw.
  EXPECT_EQ(vb::test::failureMessage([&] { library->command({{"ping", 1}}); }), "Open the SQLite library first.");
  EXPECT_EQ(vb::test::failureMessage([&] { library->heartbeat(); }), "The native engine is not connected.");
  EXPECT_NO_THROW(library->close());
  library->connect();
  // An empty object, an operation the engine doesn't know and a value that is not an object all
  // get the same refusal.
  for (const Document& command : {Document::object(), Document{{"aggregate", "native_books"}}, Document::array()}) {
    SCOPED_TRACE(command.dump());
    EXPECT_EQ(vb::test::failureMessage([&] { library->command(command); }), "Unknown database operation.");
  }
  EXPECT_EQ(library->command({{"ping", 1}}), (Document{{"ok", 1}}));
  // "getMore" is an operation the engine recognises, so it gets past the check above and is
  // refused later with another message.
  EXPECT_EQ(vb::test::failureMessage([&] {
              library->command({{"getMore", 1}, {"collection", "native_books"}});
            }),
            "Unsupported SQLite operation.");
  library->close();
  EXPECT_TRUE(library->closing());
  EXPECT_EQ(vb::test::failureMessage([&] { library->heartbeat(); }), "The native engine is not connected.");
  EXPECT_EQ(vb::test::failureMessage([&] { library->command({{"ping", 1}}); }), "Open the SQLite library first.");
  EXPECT_NO_THROW(library->close());
}

TEST_F(NativeEngineTest, FindReturnsEveryMatchBeyondOneBatch) {
  auto library = connected();
  Document documents = Document::array();
  // Zero-padded numbers make the text order of the identities match their numeric order. The first
  // 2500 jobs are videos and the last 100 are renders.
  for (int i = 0; i < 2600; ++i) documents.push_back({{"_id", fmt::format("job-{:04}", i)}, {"kind", i < 2500 ? "video" : "render"}});
  library->command({{"insert", "native_render_jobs"}, {"documents", documents}});
  EXPECT_EQ(library->find("native_render_jobs", {{"kind", "video"}}).size(), 2500u);
  // Setting "_id" to 0 drops the identity, which would otherwise be returned, so only the kind is
  // left.
  const auto projected = library->find("native_render_jobs", {{"kind", "render"}}, Document{{"_id", 0}, {"kind", 1}});
  ASSERT_EQ(projected.size(), 100u);
  EXPECT_EQ(projected[0], (Document{{"kind", "render"}}));
}

TEST_F(NativeEngineTest, ConnectRepairsJobsThatAStopInterrupted) {
  // Jobs the repair must skip: those that are finished, halted or already flagged, and those of a
  // kind it doesn't treat this way. An "archivedAt" key is enough to exempt a job even when its
  // value is null, and "haltedAt" exempts one that still says running.
  const Document untouched[] = {
      {{"_id", "done"}, {"kind", "keyframe"}, {"status", "completed"}},
      {{"_id", "halted"}, {"kind", "keyframe"}, {"status", "halted"}},
      {{"_id", "attention"}, {"kind", "storyboard"}, {"status", "needs-attention"}},
      {{"_id", "archived"}, {"kind", "keyframe"}, {"status", "running"}, {"archivedAt", nullptr}},
      {{"_id", "haltedAt"}, {"kind", "storyboard"}, {"status", "running"}, {"haltedAt", 5}},
      {{"_id", "render"}, {"kind", "render"}, {"status", "running"}},
      {{"_id", "sheet"}, {"kind", "sheet"}, {"status", "running"}},
      {{"_id", "videoRunning"}, {"kind", "video"}, {"status", "running"}, {"target", "s1"}},
      {{"_id", "sheetSubmitting"}, {"kind", "sheet"}, {"status", "submitting"}, {"createdAt", 1.5}},
      {{"_id", "kfCompleted"}, {"kind", "keyframe"}, {"status", "completed"}, {"file", "keyframe-1.png"}},
      {{"_id", "kfAttention"}, {"kind", "keyframe"}, {"status", "needs-attention"}, {"message", "Check the provider."}},
      {{"_id", "kfArchived"}, {"kind", "keyframe"}, {"status", "preparing"}, {"archivedAt", 12.25}},
  };
  std::vector<std::pair<std::string, Document>> jobs;
  for (const auto& job : untouched) jobs.emplace_back("native_render_jobs", job);
  // Keyframe and storyboard jobs caught before a final status. "sb" has no status at all and still
  // counts as interrupted.
  const char* const repaired[] = {"kf", "sb", "sbAdapting", "kfSaved"};
  jobs.emplace_back("native_render_jobs", Document{{"_id", "kf"}, {"kind", "keyframe"}, {"status", "running"}});
  jobs.emplace_back("native_render_jobs", Document{{"_id", "sb"}, {"kind", "storyboard"}});
  jobs.emplace_back("native_render_jobs", Document{{"_id", "sbAdapting"}, {"kind", "storyboard"}, {"status", "adapting"},
                                                   {"message", "PG-13 2/2: rewriting full prompt\u2026"}});
  jobs.emplace_back("native_render_jobs", Document{{"_id", "kfSaved"}, {"kind", "keyframe"}, {"status", "result-saved"},
                                                   {"file", "keyframe-2.png"}, {"prompt", "A harbour"}});
  // An uploading video is resumed if it has a target and marked failed if it has none. "upEarlier"
  // has already failed, but its target and its exact message show an interrupted upload, so it is
  // resumed as well.
  jobs.emplace_back("native_render_jobs",
                    Document{{"_id", "upQueued"}, {"kind", "video"}, {"status", "uploading"}, {"target", "s1"}});
  jobs.emplace_back("native_render_jobs", Document{{"_id", "upAlone"}, {"kind", "video"}, {"status", "uploading"}});
  jobs.emplace_back("native_render_jobs",
                    Document{{"_id", "upEarlier"},
                             {"kind", "video"},
                             {"status", "failed"},
                             {"target", "s2"},
                             {"message", "Upload was interrupted before render submission."}});
  seed(jobs);
  // Returns the raw text by identity. Comparing parsed documents would miss a job that was
  // rewritten with the same values in another layout.
  auto bodies = [&] {
    RawLibrary raw(file());
    std::map<std::string, std::string> byId;
    // Both queries sort by id and nothing writes between them, so row i of one belongs to row i of
    // the other.
    const auto ids = raw.column("SELECT id FROM documents WHERE collection='native_render_jobs' ORDER BY id");
    const auto texts = raw.column("SELECT body FROM documents WHERE collection='native_render_jobs' ORDER BY id");
    for (std::size_t i = 0; i < ids.size(); ++i) byId[ids[i]] = texts[i];
    return byId;
  };
  const auto before = bodies();

  // Moved after seeding, so the repair time can only come from the connect that follows.
  clock = startTime + 500.25;
  auto library = connected();
  const auto after = bodies();
  std::map<std::string, Document> byId;
  for (auto& job : stored("native_render_jobs")) byId[job["_id"].get<std::string>()] = job;
  for (const auto& job : untouched) {
    SCOPED_TRACE(job.dump());
    const std::string id = job["_id"].get<std::string>();
    EXPECT_EQ(byId.at(id), job);
    EXPECT_EQ(after.at(id), before.at(id)) << "the stored text is not rewritten";
  }
  const std::string interrupted =
      "Interrupted when the engine stopped. Review the provider before retrying; a request may already have been "
      "charged.";
  // Each repaired job gets the same status, message and time, replacing any message it had, such
  // as the one on "sbAdapting".
  for (const char* id : repaired) {
    SCOPED_TRACE(id);
    EXPECT_EQ(byId.at(id)["status"], "needs-attention");
    EXPECT_EQ(byId.at(id)["message"], interrupted);
    EXPECT_TRUE(byId.at(id)["interruptedAt"].is_number_float());
    EXPECT_EQ(byId.at(id)["interruptedAt"], startTime + 500.25);
  }
  EXPECT_EQ(byId.at("kfSaved")["file"], "keyframe-2.png") << "the repair removes no key";
  EXPECT_EQ(byId.at("kfSaved")["prompt"], "A harbour");
  EXPECT_EQ(byId.at("upQueued")["status"], "waiting-local");
  EXPECT_EQ(byId.at("upQueued")["message"], "Resuming queued upload after restart.");
  EXPECT_EQ(byId.at("upEarlier")["status"], "waiting-local");
  EXPECT_EQ(byId.at("upAlone")["status"], "failed");
  EXPECT_EQ(byId.at("upAlone")["message"], "Upload was interrupted before render submission.");
}

TEST_F(NativeEngineTest, ConnectPrunesChapterPiecesNoHeadPointsAt) {
  // The head of c1 names g2, so its g1 piece is stale. Chapter c9 has no head to compare with, so
  // its piece must stay. The take row of g1 is in another collection, which this pruning leaves
  // alone.
  seed({{"native_projects", {{"_id", "c1"}, {"generation", "g2"}}},
        {"native_parts", {{"_id", "c1-g1-0"}, {"project", "c1"}, {"generation", "g1"}, {"index", 0}}},
        {"native_parts", {{"_id", "c1-g2-0"}, {"project", "c1"}, {"generation", "g2"}, {"index", 0}}},
        {"native_parts", {{"_id", "c9-g1-0"}, {"project", "c9"}, {"generation", "g1"}, {"index", 0}}},
        {"native_take_rows", {{"_id", "c1-g1-t1"}, {"project", "c1"}, {"generation", "g1"}}}});
  // The seeding connect pruned too, so put the stale piece back.
  RawLibrary(file()).put("native_parts", {{"_id", "c1-g0-0"}, {"project", "c1"}, {"generation", "g0"}, {"index", 0}});
  auto library = connected();
  std::vector<std::string> parts;
  for (const auto& piece : stored("native_parts")) parts.push_back(piece["_id"]);
  EXPECT_EQ(parts, (std::vector<std::string>{"c1-g2-0", "c9-g1-0"}));
  EXPECT_EQ(stored("native_take_rows").size(), 1u);
}

TEST_F(NativeEngineTest, ConnectLogsTheOldChapterVersionsItCouldNotRemove) {
  struct Case {
    const char* name;
    const char* library;
    // Plain SQL run on the library after a chapter "c1" at generation "g2" was stored.
    std::string sql;
    std::string logged;  // the start of the one line logged
    std::string reason;  // found in that line
  };
  // Each case breaks a different step: reading the heads, reading one chapter's pieces, and
  // deleting an old version. The first body is valid JSON but not an object. In the third, a
  // trigger aborts the delete, and its text must turn up in the log.
  const std::vector<Case> cases = {
      {"unreadable head", "vellumbright_desktop_head",
       "INSERT INTO documents(collection,id,body) VALUES('native_projects','bad','[1]')",
       "Couldn't look for old chapter versions to remove: ", "Invalid SQLite library record."},
      // SQLite takes the byte that is not UTF-8; the JSON reader does not.
      {"unreadable old piece", "vellumbright_desktop_piece",
       "INSERT INTO documents(collection,id,body) VALUES('native_parts','c1-g0-0',"
       "'{\"_id\":\"c1-g0-0\",\"project\":\"c1\",\"generation\":\"g\xff\",\"index\":0}')",
       "Couldn't look for old versions of chapter c1 to remove: ", "A library record is not valid JSON"},
      {"refused delete", "vellumbright_desktop_delete",
       "INSERT INTO documents(collection,id,body) VALUES('native_parts','c1-g0-0',"
       "'{\"_id\":\"c1-g0-0\",\"project\":\"c1\",\"generation\":\"g0\",\"index\":0}');"
       "CREATE TRIGGER keep_parts BEFORE DELETE ON documents WHEN old.collection='native_parts' "
       "BEGIN SELECT RAISE(ABORT, 'pieces are kept'); END",
       "Couldn't remove old version g0 of chapter c1: ", "pieces are kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto first = engine(c.library);
      first->connect();
      first->command({{"insert", "native_projects"}, {"documents", {{{"_id", "c1"}, {"generation", "g2"}}}}});
      first->command({{"insert", "native_parts"},
                      {"documents", {{{"_id", "c1-g2-0"}, {"project", "c1"}, {"generation", "g2"}, {"index", 0}}}}});
      first->close();
    }
    // Run after the first engine has closed, so only the connect under test meets the damage.
    RawLibrary(file(c.library)).exec(c.sql);

    std::vector<std::string> lines;
    auto withLog = options();
    // The callback writes to `lines` by reference, so the vector is declared before the engine and
    // outlives it.
    withLog.log = [&](const std::string& line) { lines.push_back(line); };
    NativeEngine library(c.library, dir.path(), withLog);
    // Pruning is clean-up: what it skips is logged, and the library still opens.
    ASSERT_NO_THROW(library.connect());
    EXPECT_TRUE(library.owned());
    // This stops the test on a wrong count, because the checks below read the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.logged)) << lines[0];
    EXPECT_GT(lines[0].size(), c.logged.size()) << "the line names what went wrong";
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    library.close();
  }
}

TEST_F(NativeEngineTest, AFailedConnectReleasesTheLeaseAndCanBeRetried) {
  seed({});
  // A folder record that is not an object stops the working-folder load, the last step.
  RawLibrary(file()).exec("INSERT INTO documents(collection,id,body) VALUES('native_folders','bad','[1]')");
  auto library = engine();
  // The lease was already taken when this last step failed, so connect has to undo it before
  // passing the error on. Otherwise the library would look busy for thirty seconds.
  EXPECT_EQ(vb::test::failureMessage([&] { library->connect(); }), "Invalid SQLite library record.");
  EXPECT_EQ(library->store(), nullptr);
  EXPECT_FALSE(library->owned());
  // A failed connect is not a close, so the engine is not marked as closing and the same object
  // can be used again below.
  EXPECT_FALSE(library->closing());
  EXPECT_TRUE(stored("native_leases").empty());

  RawLibrary(file()).exec("DELETE FROM documents WHERE collection='native_folders'");
  EXPECT_NO_THROW(library->connect());
  EXPECT_EQ(stored("native_leases").at(0)["owner"], library->owner());
}

// If close stopped and awaited its tasks one at a time, job-0 would count 1, wait ten seconds for
// a total of 3 and give up. Stopping all of them first lets the count reach 3 while job-0 is still
// being awaited.
TEST_F(NativeEngineTest, CloseCancelsEveryRenderTaskBeforeAwaitingTheFirst) {
  auto library = connected();
  std::mutex mutex;
  // The plain condition variable has no wait that takes a stop token; this type does.
  std::condition_variable_any changed;
  int cancelled = 0;
  bool firstSawAllCancelled = false;
  {
    auto guard = library->serialise();
    for (int i = 0; i < 3; ++i) {
      // The index is captured by value because the loop changes it; the rest is shared by
      // reference and must last until close has awaited the tasks.
      vb::startRenderWorker(*library, "job-" + std::to_string(i), [&, i](std::stop_token stop) {
        std::unique_lock lock(mutex);
        // The condition is never true, so only a stop request ends this wait. The mutex is held
        // again afterwards, which protects the count.
        changed.wait(lock, stop, [] { return false; });
        ++cancelled;
        changed.notify_all();
        // The first task is awaited first: by then the others must have been told to stop.
        if (i == 0)
          firstSawAllCancelled = changed.wait_for(lock, std::chrono::seconds(10), [&] { return cancelled == 3; });
      });
    }
  }
  // Returns only when the tasks have ended, so the plain variables below can be read without the
  // mutex.
  library->close();
  EXPECT_TRUE(firstSawAllCancelled);
  EXPECT_EQ(cancelled, 3);
  EXPECT_TRUE(library->closing());
  // Each task removed its own entry as its last step.
  EXPECT_TRUE(library->state<vb::RenderWorkers>().tasks.empty());
  EXPECT_TRUE(stored("native_leases").empty());
}

// The store and the lease must outlast the render tasks: closing() is already true while the task
// runs down, yet its insert still has to reach the file.
TEST_F(NativeEngineTest, ARenderTaskMayUseTheEngineWhileItCloses) {
  auto library = connected();
  std::atomic<bool> sawClosing{false};
  vb::startRenderWorker(*library, "job", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    // A task winding down still records its last state through the engine.
    sawClosing = library->closing();
    library->command({{"insert", "native_render_jobs"}, {"documents", {{{"_id", "last"}}}}});
  });
  library->close();
  EXPECT_TRUE(sawClosing);
  EXPECT_EQ(stored("native_render_jobs").size(), 1u);
}

TEST_F(NativeEngineTest, RenderTasksOfAReopenedLibraryGetAFreshStopToken) {
  auto library = connected();
  library->close();
  library->connect();
  // Starts as true, so the final check passes only if the task ran and saw a token with no stop
  // request.
  std::atomic<bool> stopped{true};
  vb::startRenderWorker(*library, "job", [&](std::stop_token stop) { stopped = stop.stop_requested(); });
  // The task writes `stopped` on its own thread, so it has to finish before the value is read.
  vb::waitForRenderWorkers(*library);
  EXPECT_FALSE(stopped);
  library->close();
}

// Stands in for a feature's own state. The counter is atomic because eight threads raise it at
// once.
struct Counter {
  std::atomic<int> value{0};
};

TEST_F(NativeEngineTest, FeatureStateIsMadeOnceAndShared) {
  // The engine is never connected here; feature state does not need an open library.
  auto library = engine();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  std::vector<Counter*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seen[i] = &library->state<Counter>();
      ++seen[i]->value;
    });
  for (auto& thread : threads) thread.join();
  for (auto* counter : seen) EXPECT_EQ(counter, &library->state<Counter>());
  // A second Counter made in a race would have taken some of the increments, leaving this total
  // below 8.
  EXPECT_EQ(library->state<Counter>().value, 8);
}

TEST_F(NativeEngineTest, SerialiseHoldsOtherCallersBackAndLetsItsHolderCallIn) {
  auto library = connected();
  std::atomic<bool> entered{false};
  // Declared outside the block so that it can be joined after the guard is gone. Joining inside
  // would wait forever for a thread that needs the lock held here.
  std::thread other;
  {
    auto guard = library->serialise();
    // The holder's own calls go straight in.
    library->command({{"insert", "native_books"}, {"documents", {{{"_id", "a"}}}}});
    EXPECT_EQ(library->find("native_books", Document::object()).size(), 1u);
    other = std::thread([&] {
      library->command({{"ping", 1}});
      entered = true;
    });
    // Gives the other thread a fair chance to get in wrongly. The loop is bounded because, when
    // the lock works, `entered` stays false for as long as the guard lives.
    for (int spin = 0; spin < 1000 && !entered; ++spin) std::this_thread::yield();
    EXPECT_FALSE(entered);
  }
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace
