/*
 * Exercises a document store that keeps its collections in one SQLite file and takes MongoDB-style
 * commands, checking replies, stored text, file modes and failure messages. The main fixture opens
 * its store on first use in a temporary folder and numbers the identities it supplies, so expected
 * documents can be written out literally. A second, plain connection reads or plants rows
 * directly, which shows what is really stored rather than what the store reports. Two derived
 * fixtures seed a small collection before each test, and their expected results rest on exactly
 * those rows. Several failure tests compare the whole table before and after a command and check
 * that the transaction depth is back at zero.
 */
#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "Platform/Uuid.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/FailureMessage.hpp"

namespace vb {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A second, plain connection to the same file, for looking behind the store's back.
class RawConnection {
 public:
  explicit RawConnection(const fs::path& path) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, so this connection cannot create the
    // library that a test expects the store to have made.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("raw open failed");
    }
  }
  ~RawConnection() { sqlite3_close_v2(db_); }

  // Gives the first column of each row as text, with SQL NULL shown as "<null>". Callers that need
  // more than one column join them with || in the query.
  std::vector<std::string> texts(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::vector<std::string> result;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // SQLite owns this text and may drop it at the next step or finalize, so it is copied into
      // the result within the same pass.
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      result.emplace_back(text ? text : "<null>");
    }
    sqlite3_finalize(statement);
    return result;
  }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message is copied before the buffer goes back to SQLite, which allocated it and needs
      // it released with sqlite3_free. The exception then carries the copy.
      std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// Sorting makes the comparison one of membership, so tests using this say nothing about order. A
// document without a text "_id" throws here instead of being passed over.
std::vector<std::string> ids(const std::vector<Document>& documents) {
  std::vector<std::string> result;
  for (const Document& document : documents) result.push_back(document.at("_id").get<std::string>());
  std::sort(result.begin(), result.end());
  return result;
}

// Keeps the nine permission bits and drops the file type. A path that cannot be read gives 0,
// which fails a comparison with 0600 instead of passing unnoticed.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Opening is put off until store() is first called, so a test can first put a folder, a text file
// or nothing at the path and then build its own store there.
class NativeSQLiteStoreTest : public ::testing::Test {
 protected:
  // Nothing in the fixture creates the Library folder, so a read-write open has to make both the
  // folder and the file.
  fs::path file() const { return temp.path() / "Library" / "vellumbright_desktop.sqlite3"; }

  // After store_.reset() the next call reopens the same file, and references taken earlier are
  // dead. After close() the pointer is still set, so the same closed store comes back.
  NativeSQLiteStore& store() {
    if (!store_) {
      // The callback supplies identities for upserts that have none: the first ends in
      // 000000000001, the next in 000000000002. The text is 24 fixed characters plus 12 digits, 36
      // in all, which fits the buffer with its terminator. The count lives in the fixture, so it
      // runs on when the store is reopened.
      store_ = std::make_unique<NativeSQLiteStore>(file(), false, [this] {
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++uuids);
        return std::string(text);
      });
    }
    return *store_;
  }

  // Pass the documents as an explicit json::array. In nlohmann's brace syntax a list of pairs that
  // start with text turns into an object, so a lone document in bare braces could lose its
  // enclosing list. Failures come through as exceptions, which lets tests wrap this call directly.
  void insert(const std::string& collection, const json& documents) {
    store().command({{"insert", collection}, {"documents", documents}});
  }

  // Every document of every collection, as stored: what a failed command must leave unchanged.
  std::vector<std::string> snapshot() {
    // Opens the store if needed, because the raw connection can neither create the file nor the
    // table. Sorting by the joined text makes two snapshots comparable whatever order the rows are
    // read in.
    store();
    return RawConnection(file()).texts("SELECT collection || ' ' || id || ' ' || body FROM documents ORDER BY 1");
  }

  // Members are destroyed in reverse order, so the store closes its file and drops the callback
  // that uses the counter before the counter and the folder go. Keep store_ last.
  test::TempDir temp;
  int uuids = 0;
  std::unique_ptr<NativeSQLiteStore> store_;
};

TEST_F(NativeSQLiteStoreTest, ReadWriteOpenCreatesThePrivateLibraryFileWithItsSchema) {
  store();
  ASSERT_TRUE(fs::is_regular_file(file()));
  EXPECT_EQ(modeOf(file()), 0600u);
  RawConnection raw(file());
  // Write-ahead logging is recorded in the database file itself, so a separate connection can see
  // that the store switched it on.
  EXPECT_EQ(raw.texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The list must be complete, so a new table or index has to be added here. The sqlite_autoindex
  // entry is the one SQLite makes by itself for a key or unique constraint on the table.
  EXPECT_EQ(raw.texts("SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"billing_book", "documents", "job_kind", "sqlite_autoindex_documents_1", "take_identity",
                                      "take_window"}));

  // The write-ahead log holds the same data as the file, so it must be just as private.
  insert("c", json::array({{{"_id", "a"}}}));
  // The log and shared-memory files exist only while the database is in use, so they are checked
  // with the store still open.
  ASSERT_TRUE(fs::exists(fs::path(file().string() + "-wal")));
  EXPECT_EQ(modeOf(fs::path(file().string() + "-wal")), 0600u);
  EXPECT_EQ(modeOf(fs::path(file().string() + "-shm")), 0600u);
}

TEST_F(NativeSQLiteStoreTest, ReopeningKeepsDocumentsAndTightensLoosePermissions) {
  insert("c", json::array({{{"_id", "a"}}}));
  store_.reset();
  // SQLite removes the log files when the last connection closes and makes them again when a WAL
  // database is next read. This connection reads once and stays open to the end, so all three
  // files exist for the permission changes below.
  RawConnection keepsTheLog(file());
  keepsTheLog.texts("SELECT id FROM documents");
  // The empty suffix stands for the database file itself. All three start at 0640, so the 0600
  // found later can only come from the reopening.
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    fs::permissions(file().string() + suffix, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
  }
  // store_ was reset above, so this call opens the file anew, and that opening has to tighten the
  // modes.
  EXPECT_EQ(ids(store().rows("c", json::object())), std::vector<std::string>{"a"});
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(modeOf(file().string() + suffix), 0600u);
  }
}

// The message names the folder that holds Library, two levels above the file. The second check
// makes sure that a failed read-only open leaves no empty Library folder behind.
TEST_F(NativeSQLiteStoreTest, ReadOnlyOpenOfAMissingFileNamesTheRootAndCreatesNothing) {
  EXPECT_EQ(test::failureMessage([&] { NativeSQLiteStore(file(), true); }),
            "No Vellumbright library was found at " + temp.path().string() + ".");
  EXPECT_FALSE(fs::exists(temp.path() / "Library"));
}

// The reader works beside the fixture's writing store on the same file. The refusal carries
// SQLite's own wording behind the "SQLite: " prefix, and the failed command must still bring the
// reader's depth back to 0.
TEST_F(NativeSQLiteStoreTest, ReadOnlyStoreReadsButSQLiteRefusesItsWrites) {
  insert("c", json::array({{{"_id", "a"}, {"v", 1}}}));
  NativeSQLiteStore reader(file(), true);
  EXPECT_EQ(ids(reader.rows("c", json::object())), std::vector<std::string>{"a"});
  EXPECT_EQ(test::failureMessage([&] {
              reader.command({{"insert", "c"}, {"documents", {{{"_id", "b"}}}}});
            }),
            "SQLite: attempt to write a readonly database");
  EXPECT_EQ(reader.transactionDepth(), 0);
  EXPECT_EQ(ids(store().rows("c", json::object())), std::vector<std::string>{"a"});
}

TEST_F(NativeSQLiteStoreTest, AFileThatCannotBeOpenedGivesTheOpenFailure) {
  fs::create_directories(file());  // a folder where the file should be
  std::string message = test::failureMessage([&] { NativeSQLiteStore(file(), false); });
  // Searching backwards from position 0 is a test for a prefix. The rest of the text is not
  // compared, but is printed if the check fails.
  EXPECT_EQ(message.rfind("Could not open SQLite library: ", 0), 0u) << message;
}

// SQLite reads the file's header only when a statement first needs it, so this failure has the
// text of a statement error and not that of a failed open. The mode must still be 0644 afterwards,
// which means permissions may be tightened only once the file has proved to be a database.
TEST_F(NativeSQLiteStoreTest, AFileThatIsNotALibraryFailsTheOpenAndIsLeftAsItWas) {
  test::writeFile(file(), "not a database, just text that is long enough to fill a header");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  EXPECT_EQ(test::failureMessage([&] { NativeSQLiteStore(file(), false); }), "SQLite: file is not a database");
  EXPECT_EQ(test::readFile(file()), "not a database, just text that is long enough to fill a header");
  EXPECT_EQ(modeOf(file()), 0644u);
}

// The standard library's exception has to arrive with its own type, not turned into one of the
// store's messages.
TEST_F(NativeSQLiteStoreTest, AFolderThatCannotBeCreatedFailsWithTheFileSystemError) {
  test::writeFile(temp.path() / "Library", "a file where the folder should be");
  EXPECT_THROW(NativeSQLiteStore(file(), false), std::filesystem::filesystem_error);
}

// The counterpart of the reopening test: a read-write open turns 0640 into 0600, while a reader
// must leave 0640 as it is.
TEST_F(NativeSQLiteStoreTest, ReadOnlyOpenLeavesThePermissionsAlone) {
  insert("c", json::array({{{"_id", "a"}}}));
  store_.reset();
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  NativeSQLiteStore reader(file(), true);
  EXPECT_EQ(reader.rows("c", json::object()).size(), 1u);
  EXPECT_EQ(modeOf(file()), 0640u);
}

TEST_F(NativeSQLiteStoreTest, FindsComeBackInInsertionOrderWhateverIndexSQLiteReads) {
  // Takes inserted last ordinal first: both take indexes read them in the opposite order.
  json documents = json::array();
  // Position i holds ordinal 999 - i, so the first stored is take-0999 and the last take-0000.
  // Padding to four digits makes the text order of the identities the same as their number order.
  for (int n = 999; n >= 0; --n) {
    char id[16];
    std::snprintf(id, sizeof id, "take-%04d", n);
    documents.push_back({{"_id", id}, {"project", "p"}, {"generation", 1}, {"ordinal", n}, {"takeID", id}});
  }
  insert("native_takes", documents);
  // Shares the generation but not the project, so it would turn up in the lists below if the
  // filter were applied only in part.
  insert("native_takes", json::array({{{"_id", "other"}, {"project", "q"}, {"generation", 1}, {"ordinal", 0}}}));
  const json filter = {{"project", "p"}, {"generation", 1}};
  // With no ORDER BY, SQLite returns rows in the order of the index it picks. Finding take-0000 in
  // front proves that the index order really is the reverse of insertion; without that, the order
  // checks below could pass with no sorting in the store.
  const auto indexOrder = RawConnection(file()).texts(
      "SELECT id FROM documents WHERE collection='native_takes' AND json_extract(body,'$.project')='p' AND "
      "json_extract(body,'$.generation')=1");
  ASSERT_EQ(indexOrder.size(), 1000u);
  ASSERT_EQ(indexOrder.front(), "take-0000") << "the index's own order differs from insertion order";

  std::vector<int> inserted(1000);
  for (int i = 0; i < 1000; ++i) inserted[i] = 999 - i;
  // Order is read in two ways, by visiting documents and by the find command, since both must keep
  // the same promise.
  auto ordinals = [&] {
    std::vector<int> seen;
    store().each("native_takes", filter, [&](Document& document) { seen.push_back(document["ordinal"].get<int>()); });
    return seen;
  };
  auto foundOrdinals = [&] {
    std::vector<int> seen;
    auto reply = store().command({{"find", "native_takes"}, {"filter", filter}});
    for (const auto& document : reply["cursor"]["firstBatch"]) seen.push_back(document["ordinal"].get<int>());
    return seen;
  };
  EXPECT_EQ(ordinals(), inserted);
  EXPECT_EQ(foundOrdinals(), inserted);

  // Replacing a document, whole or by field, keeps its place.
  store().command({{"update", "native_takes"},
                   {"updates", json::array({{{"q", {{"_id", "take-0500"}}},
                                             {"u", {{"project", "p"}, {"generation", 1}, {"ordinal", 500}, {"takeID", "take-0500"}, {"note", "replaced"}}},
                                             {"upsert", true}}})}});
  // This one changes a single field of the first stored document, whereas the update above
  // replaced a whole document from the middle.
  store().command({{"findAndModify", "native_takes"}, {"query", {{"_id", "take-0999"}}}, {"update", {{"$set", {{"note", "set"}}}}}});
  EXPECT_EQ(ordinals(), inserted);
  auto rows = store().rows("native_takes", filter);
  ASSERT_EQ(rows.size(), 1000u);
  // take-0500 was stored at position 999 - 500 = 499 and take-0999 at position 0. Had the store
  // deleted and inserted again, both would now be at the end.
  EXPECT_EQ(rows[499]["_id"], "take-0500");
  EXPECT_EQ(rows[499]["note"], "replaced");
  EXPECT_EQ(rows[0]["note"], "set");

  // Newest first, and at most a number of them, in MongoDB's words; other sorts and limits are
  // not understood and change nothing.
  struct Window {
    // A null sort or limit means that the key is left out of the command, not that null is sent.
    json sort;
    json limit;
    std::vector<int> ordinals;
  };
  // Backwards with limit 3 gives ordinals 0, 1 and 2, because ordinal 0 was stored last. With no
  // sort, limit 2 gives 999 and 998. A limit of 0 or -4 cuts nothing off, and a sort on ordinal
  // leaves the insertion order in place instead of failing.
  const std::vector<Window> windows = {
      {{{"$natural", -1}}, 3, {0, 1, 2}},
      {{{"$natural", -1}}, nullptr, std::vector<int>(inserted.rbegin(), inserted.rend())},
      {nullptr, 2, {999, 998}},
      {{{"$natural", 1}}, 0, inserted},
      {{{"ordinal", -1}}, -4, inserted},
  };
  for (const Window& window : windows) {
    SCOPED_TRACE(window.sort.dump() + " " + window.limit.dump());
    json command = {{"find", "native_takes"}, {"filter", filter}, {"projection", {{"ordinal", 1}}}};
    if (!window.sort.is_null()) command["sort"] = window.sort;
    if (!window.limit.is_null()) command["limit"] = window.limit;
    std::vector<int> seen;
    const json reply = store().command(command);
    for (const auto& document : reply["cursor"]["firstBatch"]) seen.push_back(document["ordinal"].get<int>());
    EXPECT_EQ(seen, window.ordinals);
  }

  // A delete of one match removes the first inserted.
  store().command({{"delete", "native_takes"}, {"deletes", json::array({{{"q", filter}, {"limit", 1}}})}});
  // The filter matched all 1000 takes; take-0999 was the oldest, so its removal leaves take-0998
  // in front.
  EXPECT_EQ(store().rows("native_takes", filter).front()["_id"], "take-0998");
}

// Keys are sorted at every level, by byte value: the underscore of "_id" comes before the
// lower-case letters. The comparison is with the raw column, because a parsed document would not
// show spacing or key order.
TEST_F(NativeSQLiteStoreTest, InsertStoresCompactJsonWithSortedKeys) {
  Document reply = store().command(json::parse(R"({"insert":"c","documents":[{"_id":"a","z":1,"b":{"y":2,"c":3},"t":true}]})"));
  EXPECT_EQ(reply, json::parse(R"({"n":1,"ok":1})"));
  // nlohmann treats 1 and 1.0 as equal, so the comparison above would also accept a real number;
  // the type needs its own check.
  EXPECT_TRUE(reply["n"].is_number_integer());
  EXPECT_EQ(RawConnection(file()).texts("SELECT id || ' ' || body FROM documents WHERE collection='c'"),
            std::vector<std::string>{R"(a {"_id":"a","b":{"c":3,"y":2},"t":true,"z":1})"});
}

// 3 and 3.0 compare equal in nlohmann, so the types are tested and not just the values. The large
// number is far beyond 32 bits and must keep its full width.
TEST_F(NativeSQLiteStoreTest, IntegersAndRealsReadBackAsTheyWereStored) {
  insert("c", json::array({{{"_id", "a"}, {"i", 3}, {"r", 3.0}, {"big", std::int64_t{1} << 62}, {"l", {1, "x", nullptr}}}}));
  Document back = store().rows("c", json::object()).at(0);
  EXPECT_TRUE(back["i"].is_number_integer());
  EXPECT_TRUE(back["r"].is_number_float());
  EXPECT_EQ(back["big"].get<std::int64_t>(), std::int64_t{1} << 62);
  EXPECT_EQ(back["l"], json::array({1, "x", nullptr}));
}

TEST_F(NativeSQLiteStoreTest, RealNumbersKeepTheirPointUnderAGermanLocale) {
  for (const char* name : {"C", "de_DE.UTF-8"}) {
    SCOPED_TRACE(name);
    // The name is copied because a later setlocale call may overwrite the text it points to. The
    // locale belongs to the whole process, so it has to be put back for the tests that follow.
    std::string previous = std::setlocale(LC_ALL, nullptr);
    // A failed setlocale changes nothing, so skipping here needs no restoring. "C" comes first and
    // is therefore checked even where the German locale is not installed.
    if (!std::setlocale(LC_ALL, name)) GTEST_SKIP() << name << " is not installed";
    std::string id = std::string("r-") + name;
    insert("c", json::array({{{"_id", id}, {"r", 1.5}, {"big", 12345.25}}}));
    // The bound matters as well as the stored value: if 1.75 were cut at its point to 1, the
    // filter would no longer match 1.5.
    std::vector<Document> found = store().rows("c", {{"_id", id}, {"r", {{"$lt", 1.75}}}});
    std::string body = RawConnection(file()).texts("SELECT body FROM documents WHERE id='" + id + "'").at(0);
    // Restored before the assertions, since a failing ASSERT returns from the test at once and
    // would leave the German locale in force.
    std::setlocale(LC_ALL, previous.c_str());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["r"].get<double>(), 1.5);
    EXPECT_EQ(body, R"({"_id":")" + id + R"(","big":12345.25,"r":1.5})");
  }
}

TEST_F(NativeSQLiteStoreTest, ValuesJsonCannotExpressAreRefusedWithNothingWritten) {
  insert("c", json::array({{{"_id", "kept"}}}));
  // By default nlohmann writes NaN and infinity as null, so without a check of its own the store
  // would quietly keep a different value. The infinity sits one level down to show that nested
  // values are examined too.
  std::vector<std::pair<std::string, Document>> cases = {
      {"NaN", {{"_id", "x"}, {"v", std::nan("")}}},
      {"infinity", {{"_id", "x"}, {"v", {{"deep", std::numeric_limits<double>::infinity()}}}}},
      {"bytes", {{"_id", "x"}, {"v", json::binary({1, 2, 3})}}},
      {"invalid UTF-8", {{"_id", "x"}, {"v", std::string("\xff\xfe")}}},
  };
  std::vector<std::string> before = snapshot();
  for (const auto& [name, document] : cases) {
    SCOPED_TRACE(name);
    // The good document first: the whole command must be undone.
    EXPECT_EQ(test::failureMessage([&] {
                insert("c", json::array({{{"_id", "y"}}, document}));
              }),
              "A library record holds a value that JSON cannot express.");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(store().transactionDepth(), 0);
  }
}

// E11000 is MongoDB's code for a duplicate key. The first document of the failing command was
// acceptable by itself, yet it must be gone as well, and the later insert of "a" succeeds only
// because it is.
TEST_F(NativeSQLiteStoreTest, DuplicateIdentitiesFailAndStoreNeither) {
  EXPECT_EQ(test::failureMessage([&] {
              insert("c", json::array({{{"_id", "a"}, {"v", 1}}, {{"_id", "a"}, {"v", 2}}}));
            }),
            "E11000: SQLite record already exists.");
  EXPECT_TRUE(store().rows("c", json::object()).empty());
  // The identity is unique within its collection only.
  insert("c", json::array({{{"_id", "a"}}}));
  insert("other", json::array({{{"_id", "a"}}}));
  EXPECT_EQ(test::failureMessage([&] {
              insert("c", json::array({{{"_id", "a"}}}));
            }),
            "E11000: SQLite record already exists.");
}

// A plain insert never makes up an identity, unlike an upsert. Missing, numeric and null
// identities all get the same message.
TEST_F(NativeSQLiteStoreTest, InsertNeedsATextIdentity) {
  for (const Document& document : {json{{"v", 1}}, json{{"_id", 5}}, json{{"_id", nullptr}}}) {
    SCOPED_TRACE(document.dump());
    EXPECT_EQ(test::failureMessage([&] { insert("c", json::array({document})); }),
              "A library record needs a string identity.");
  }
  EXPECT_TRUE(snapshot().empty());
}

// The four documents hold null, no field, 5 and 6, so a null value and an absent field can be told
// apart. The row in the other collection also has f = 5 and would appear if a filter, above all
// one with $or, escaped its collection.
class StoreFilterTest : public NativeSQLiteStoreTest {
 protected:
  void SetUp() override {
    insert("c", json::parse(R"([{"_id":"a","f":null},{"_id":"b"},{"_id":"c","f":5},{"_id":"d","f":6}])"));
    insert("other", json::parse(R"([{"_id":"x","f":5}])"));
  }
};

TEST_F(StoreFilterTest, FiltersSelectTheDocumentsOfTheirMeaning) {
  struct Case {
    const char* filter;
    std::vector<std::string> expected;
  };
  // Some meanings need care. A null filter matches both null and absent, and $ne 5 keeps both,
  // though a plain SQL inequality would drop them. $exists asks for presence only with the Boolean
  // true; 1 asks for absence, giving "b". An empty condition map or an empty $or branch restricts
  // nothing, while an empty $in matches nothing. A quote inside a value is just part of the text
  // compared.
  std::vector<Case> cases = {
      {R"({})", {"a", "b", "c", "d"}},
      {R"("not a map")", {"a", "b", "c", "d"}},
      {R"({"f":{"$ne":null}})", {"c", "d"}},
      {R"({"f":{"$ne":5}})", {"a", "b", "d"}},
      {R"({"f":{"$exists":1}})", {"b"}},
      {R"({"f":{"$exists":false}})", {"b"}},
      {R"({"f":{"$exists":true}})", {"a", "c", "d"}},
      {R"({"_id":{"$exists":true}})", {"a", "b", "c", "d"}},
      {R"({"f":null})", {"a", "b"}},
      {R"({"f":5})", {"c"}},
      {R"({"f":5.0})", {"c"}},
      {R"({"f":{}})", {"a", "b", "c", "d"}},
      {R"({"f":{"$in":[]}})", {}},
      {R"({"f":{"$in":[6,5,7]}})", {"c", "d"}},
      {R"({"f":{"$lt":6}})", {"c"}},
      {R"({"f":{"$gte":6}})", {"d"}},
      {R"({"f":{"$gte":5,"$lt":6}})", {"c"}},
      {R"({"_id":"b"})", {"b"}},
      {R"({"_id":{"$in":["a","d"]},"f":{"$ne":null}})", {"d"}},
      {R"({"$or":[{"f":5},{"_id":"a"}]})", {"a", "c"}},
      {R"({"$or":[{}],"f":6})", {"d"}},
      {R"({"f":"') OR 1=1 --"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(ids(store().rows("c", json::parse(c.filter))), c.expected);
    // The same filter goes through the find command, where a batch size of 1 must not shorten the
    // reply.
    Document reply = store().command({{"find", "c"}, {"filter", json::parse(c.filter)}, {"batchSize", 1}});
    EXPECT_EQ(ids(reply.at("cursor").at("firstBatch").get<std::vector<Document>>()), c.expected);
  }
}

TEST_F(StoreFilterTest, BadFiltersFailWithTheirReason) {
  struct Case {
    const char* filter;
    std::string message;
  };
  // A map as a field's value is read as operators, so {"a":1} is reported as an unknown operator,
  // not as a bad value. $or needs a non-empty list made up of maps, and one bad branch fails the
  // whole query. Field names are checked inside branches too, and dots, a leading digit or
  // punctuation are refused.
  std::vector<Case> cases = {
      {R"({"$and":[]})", "Unsupported database field: $and"},
      {R"({"f":{"$gt":1}})", "Unsupported database operator: $gt"},
      {R"({"f":{"a":1}})", "Unsupported database operator: a"},
      {R"({"f":[1,2]})", "Unsupported SQLite query value."},
      {R"({"f":{"$lt":{"x":1}}})", "Unsupported SQLite query value."},
      {R"({"f":{"$in":[1,[2]]}})", "Unsupported SQLite query value."},
      {R"({"$or":[]})", "Invalid database OR query."},
      {R"({"$or":[{"f":5},1]})", "Invalid database OR query."},
      {R"({"$or":{"f":5}})", "Invalid database OR query."},
      {R"({"f":{"$in":5}})", "Invalid database IN query."},
      {R"({"a.b":1})", "Unsupported database field: a.b"},
      {R"({"1f":1})", "Unsupported database field: 1f"},
      {R"({"f') OR 1=1 --":1})", "Unsupported database field: f') OR 1=1 --"},
      {R"({"$or":[{"$where":1}]})", "Unsupported database field: $where"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(test::failureMessage([&] { store().rows("c", json::parse(c.filter)); }), c.message);
    // The direct call and the command must fail with the same words.
    EXPECT_EQ(test::failureMessage([&] {
                store().command({{"find", "c"}, {"filter", json::parse(c.filter)}});
              }),
              c.message);
  }
}

// In MongoDB's protocol a cursor id of 0 tells the caller that no further batch is waiting. A find
// reply has no "ok" field, unlike the replies to the writing commands.
TEST_F(StoreFilterTest, FindRepliesWithEveryMatchInOneBatch) {
  Document reply = store().command({{"find", "c"}, {"filter", {{"f", 5}}}});
  EXPECT_EQ(reply, json::parse(R"({"cursor":{"firstBatch":[{"_id":"c","f":5}],"id":0}})"));
  EXPECT_TRUE(reply["cursor"]["id"].is_number_integer());
  EXPECT_FALSE(reply.contains("ok"));
  // A filter or projection that is not a map counts as none.
  reply = store().command({{"find", "other"}, {"filter", 3}, {"projection", "x"}});
  EXPECT_EQ(reply["cursor"]["firstBatch"], json::parse(R"([{"_id":"x","f":5}])"));
}

// The 2500 matches exceed the batch size of 1000 and still come in one reply. They have to, since
// getMore is not a supported command and a remainder could never be fetched.
TEST_F(NativeSQLiteStoreTest, FindReturnsEveryOneOfManyMatches) {
  json documents = json::array();
  for (int i = 0; i < 2500; ++i) documents.push_back({{"_id", "job-" + std::to_string(i)}, {"kind", "video"}});
  insert("native_render_jobs", documents);
  Document reply = store().command({{"find", "native_render_jobs"}, {"filter", {{"kind", "video"}}}, {"batchSize", 1000}});
  EXPECT_EQ(reply["cursor"]["firstBatch"].size(), 2500u);
  EXPECT_EQ(reply["cursor"]["id"], 0);
}

TEST_F(NativeSQLiteStoreTest, ProjectionsSelectFieldsAsSQLiteExtractsThem) {
  insert("c", json::parse(R"([{"_id":"a","ordinal":3,"takeID":"t","flag":true,"off":false,"list":[1,{"x":2}],"map":{"k":"v"},"other":1}])"));
  struct Case {
    const char* projection;
    const char* expected;
  };
  // Only the integer 1 selects a field; true and 1.0 do not. Likewise only the integer 0 drops
  // "_id", while false keeps it. Fields not selected stay out, so {"_id":0} alone gives an empty
  // map, not the rest of the document. Values come as SQLite extracts them: true and false turn
  // into 1 and 0, and a missing field becomes null.
  std::vector<Case> cases = {
      {R"({"ordinal":1,"takeID":1})", R"({"_id":"a","ordinal":3,"takeID":"t"})"},
      {R"({"_id":0})", R"({})"},
      {R"({"_id":0,"ordinal":1})", R"({"ordinal":3})"},
      {R"({"_id":false,"ordinal":1})", R"({"_id":"a","ordinal":3})"},
      {R"({"ordinal":0,"takeID":true,"other":1.0})", R"({"_id":"a"})"},
      {R"({"missing":1})", R"({"_id":"a","missing":null})"},
      {R"({"flag":1,"off":1})", R"({"_id":"a","flag":1,"off":0})"},
      {R"({"list":1,"map":1})", R"({"_id":"a","list":[1,{"x":2}],"map":{"k":"v"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.projection);
    std::vector<Document> found = store().rows("c", json::object(), json::parse(c.projection));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], json::parse(c.expected));
  }
  EXPECT_EQ(test::failureMessage([&] { store().rows("c", json::object(), json::parse(R"({"a-b":1})")); }),
            "Unsupported database field: a-b");
  Document reply = store().command({{"find", "c"}, {"projection", {{"ordinal", 1}}}});
  EXPECT_EQ(reply["cursor"]["firstBatch"], json::parse(R"([{"_id":"a","ordinal":3}])"));
}

// The list and the bare number fail with different messages, and for the number only the start of
// the text is fixed.
TEST_F(NativeSQLiteStoreTest, StoredBodiesThatAreNotMapsAreRefusedOnReading) {
  store();
  // Written through the raw connection because the store's own insert takes only maps. The values
  // are collection, identity and body, in the table's column order, and the store() call above has
  // already made the table.
  RawConnection(file()).exec("INSERT INTO documents VALUES('list','a','[1,2]'),('number','a','5')");
  EXPECT_EQ(test::failureMessage([&] { store().rows("list", json::object()); }), "Invalid SQLite library record.");
  std::string message = test::failureMessage([&] { store().rows("number", json::object()); });
  EXPECT_EQ(message.rfind("A library record is not valid JSON", 0), 0u) << message;
}

// "a" and "b" share k = 1 and "c" alone has k = 2, so a query can be aimed at two documents or at
// one.
class StoreUpdateTest : public NativeSQLiteStoreTest {
 protected:
  void SetUp() override {
    insert("c", json::parse(R"([{"_id":"a","k":1,"v":1},{"_id":"b","k":1,"v":2},{"_id":"c","k":2,"v":3}])"));
  }
  Document update(const json& entry) { return store().command({{"update", "c"}, {"updates", json::array({entry})}}); }
  // Gives a null document when nothing matches, so a missing record shows up as a failed
  // comparison and not as an exception.
  Document stored(const std::string& id) {
    std::vector<Document> found = store().rows("c", {{"_id", id}});
    return found.empty() ? Document() : found.front();
  }
};

TEST_F(StoreUpdateTest, ChangesApplySetThenUnsetOrReplaceTheDocument) {
  struct Case {
    const char* change;
    const char* expected;
  };
  // $unset runs after $set, so a field named in both ends up absent, and the value given to $unset
  // does not matter. A $set that is not a map changes nothing. A change without operators replaces
  // every field except the identity, so an empty map leaves only "_id".
  std::vector<Case> cases = {
      {R"({"$set":{"v":9,"n":null}})", R"({"_id":"c","k":2,"v":9,"n":null})"},
      {R"({"$set":{"v":9},"$unset":{"v":""}})", R"({"_id":"c","k":2})"},
      {R"({"$unset":{"k":1,"absent":1}})", R"({"_id":"c","v":3})"},
      {R"({"$set":5})", R"({"_id":"c","k":2,"v":3})"},
      {R"({"w":1})", R"({"_id":"c","w":1})"},
      {R"({"_id":"c","w":2})", R"({"_id":"c","w":2})"},
      {R"({})", R"({"_id":"c"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // Each case starts from the same document; otherwise the result of one would be the input of
    // the next.
    store().command({{"delete", "c"}, {"deletes", {{{"q", {{"_id", "c"}}}}}}});
    insert("c", json::array({json::parse(R"({"_id":"c","k":2,"v":3})")}));
    Document reply = update({{"q", {{"_id", "c"}}}, {"u", json::parse(c.change)}});
    EXPECT_EQ(reply, json::parse(R"({"n":1,"ok":1})"));
    EXPECT_EQ(stored("c"), json::parse(c.expected));
  }
}

TEST_F(StoreUpdateTest, BadChangesFailAndChangeNothing) {
  struct Case {
    const char* entry;
    std::string message;
  };
  // An identity may not change, whether by $set or by a replacement that names another one.
  // Operators other than $set and $unset, or operators mixed with plain fields, are refused as a
  // whole, even when part of the change would have been valid.
  std::vector<Case> cases = {
      {R"({"q":{"_id":"a"},"u":{"$set":{"_id":"b"}}})", "Cannot change a record identity."},
      {R"({"q":{"_id":"a"},"u":{"$set":{"_id":5}}})", "Cannot change a record identity."},
      {R"({"q":{"_id":"a"},"u":{"_id":"z","v":1}})", "Cannot change a record identity."},
      {R"({"q":{"k":1},"multi":true,"u":{"$set":{"v":{"$x":1}},"$inc":{"v":1}}})", "Unsupported database update."},
      {R"({"q":{"k":1},"u":{"$set":{"v":1},"w":2}})", "Unsupported database update."},
      {R"({"q":{"k":1},"u":{"$set":{"a.b":1}}})", "Unsupported database field: a.b"},
      {R"({"q":{"k":1},"u":{"$unset":{"$x":1}}})", "Unsupported database field: $x"},
      {R"({"q":{"k":1},"u":{"$set":{"v":NaN}}})", "A library record holds a value that JSON cannot express."},
  };
  std::vector<std::string> before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    json entry;
    // JSON text has no NaN and would not parse, so this entry is built in code and its string
    // serves only as the trace label.
    if (std::string(c.entry).find("NaN") != std::string::npos) {
      entry = {{"q", {{"k", 1}}}, {"u", {{"$set", {{"v", std::nan("")}}}}}};
    } else {
      entry = json::parse(c.entry);
    }
    // A good entry first: the whole command is one transaction.
    json command = {{"update", "c"}, {"updates", {{{"q", {{"_id", "c"}}}, {"u", {{"$set", {{"v", 0}}}}}}, entry}}};
    EXPECT_EQ(test::failureMessage([&] { store().command(command); }), c.message);
    // The first entry would have set v to 0 in "c", so an unchanged snapshot also proves that an
    // entry which had already succeeded was undone.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(store().transactionDepth(), 0);
  }
}

TEST_F(StoreUpdateTest, MultiRewritesEveryMatchAndSingleOnlyOne) {
  EXPECT_EQ(update({{"q", {{"k", 1}}}, {"u", {{"$set", {{"seen", true}}}}}}), json::parse(R"({"n":1,"ok":1})"));
  EXPECT_EQ(store().rows("c", {{"seen", true}}).size(), 1u);
  // The count is of documents matched, not of documents altered: one of the two already has seen =
  // true from the single update above and is still counted.
  EXPECT_EQ(update({{"q", {{"k", 1}}}, {"u", {{"$set", {{"seen", true}}}}}, {"multi", true}}),
            json::parse(R"({"n":2,"ok":1})"));
  EXPECT_EQ(ids(store().rows("c", {{"seen", true}})), (std::vector<std::string>{"a", "b"}));
  // `multi` must be a Boolean to count; no match and no upsert rewrites nothing.
  EXPECT_EQ(update({{"q", {{"k", 1}}}, {"u", {{"$set", {{"z", 1}}}}}, {"multi", 1}}), json::parse(R"({"n":1,"ok":1})"));
  EXPECT_EQ(update({{"q", {{"k", 7}}}, {"u", {{"$set", {{"z", 1}}}}}}), json::parse(R"({"n":0,"ok":1})"));
}

TEST_F(StoreUpdateTest, UpsertsBuildANewDocumentFromTheQuery) {
  EXPECT_EQ(store().command(json::parse(R"({"update":"u","updates":[{"q":{"k":1},"u":{"$set":{"v":2}},"upsert":true}]})")),
            json::parse(R"({"n":1,"ok":1})"));
  // The identity ends in 1 because the seeded documents brought their own, so this is the first
  // one asked of the fixture's counter. The new document joins the query's plain field k with the
  // v from $set.
  EXPECT_EQ(store().rows("u", json::object()),
            std::vector<Document>{json::parse(R"({"_id":"00000000-0000-4000-8000-000000000001","k":1,"v":2})")});

  // Operators and `$` keys stay out of the new document; nulls stay in.
  Document reply = store().command(json::parse(
      R"({"findAndModify":"u","query":{"_id":{"$in":["p"]},"n":null,"s":{"$lt":3},"$or":[{"x":1}]},"update":{"$set":{"w":1}},"upsert":true})"));
  // The $in on "_id" is an operator and gives no identity, so the counter supplies its second one.
  // "s" and "$or" disappear for the same reason, while the plain null of "n" is kept.
  EXPECT_EQ(reply, json::parse(R"({"ok":1,"value":{"_id":"00000000-0000-4000-8000-000000000002","n":null,"w":1}})"));

  // A replacement upsert keeps the query's identity.
  update({{"q", {{"_id", "r"}}}, {"u", {{"v", 1}}}, {"upsert", true}});
  EXPECT_EQ(stored("r"), json::parse(R"({"_id":"r","v":1})"));
}

TEST_F(StoreUpdateTest, UpsertIdentityFailures) {
  std::vector<std::string> before = snapshot();
  // A query whose plain identity is not text, unless the change gives one.
  EXPECT_EQ(test::failureMessage([&] {
              update({{"q", {{"_id", 5}}}, {"u", {{"$set", {{"v", 1}}}}}, {"upsert", true}});
            }),
            "A library record needs a string identity.");
  EXPECT_EQ(test::failureMessage([&] {
              update({{"q", {{"_id", nullptr}}}, {"u", {{"$set", {{"v", 1}}}}}, {"upsert", true}});
            }),
            "A library record needs a string identity.");
  // The query names a stored identity but an operator keeps it from matching.
  EXPECT_EQ(test::failureMessage([&] {
              // "a" has v = 1, so the query finds nothing and the upsert tries to insert a new
              // document. It takes the plain "_id" from the query and collides with the stored
              // "a".
              update({{"q", {{"_id", "a"}, {"v", {{"$lt", 0}}}}}, {"u", {{"$set", {{"v", 0}}}}}, {"upsert", true}});
            }),
            "E11000: SQLite record already exists.");
  EXPECT_EQ(snapshot(), before);
  // Here $set replaces the unusable 5 before the identity is checked, so the insert goes through,
  // with the identity as its only field.
  update({{"q", {{"_id", 5}}}, {"u", {{"$set", {{"_id", "given"}}}}}, {"upsert", true}});
  EXPECT_EQ(stored("given"), json::parse(R"({"_id":"given"})"));
}

// No identity callback is passed, so the store's default generator is tested. Ruling out the
// letters a to f checks the upper case, because they are the only letters among hexadecimal
// digits.
TEST(NativeSQLiteStoreDefaults, UpsertIdentitiesAreRandomUpperCaseUuids) {
  test::TempDir temp;
  NativeSQLiteStore store(temp.path() / "Library" / "x.sqlite3", false);
  store.command(json::parse(R"({"update":"u","updates":[{"q":{"k":1},"u":{"$set":{"v":2}},"upsert":true}]})"));
  store.command(json::parse(R"({"update":"u","updates":[{"q":{"k":2},"u":{"$set":{"v":2}},"upsert":true}]})"));
  std::vector<Document> found = store.rows("u", json::object());
  ASSERT_EQ(found.size(), 2u);
  for (const Document& document : found) {
    std::string id = document.at("_id");
    EXPECT_TRUE(platform::Uuid::isValid(id)) << id;
    EXPECT_TRUE(std::none_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'f'; })) << id;
  }
  EXPECT_NE(found[0]["_id"], found[1]["_id"]);
}

// The reply shows the document after the change, even though the command says "new": false. When
// nothing matches and no upsert is asked for, the value is null and the command still succeeds.
TEST_F(StoreUpdateTest, FindAndModifyReturnsTheChangedDocumentOrNull) {
  Document reply = store().command(json::parse(R"({"findAndModify":"c","query":{"k":2},"update":{"$set":{"v":4}},"new":false})"));
  EXPECT_EQ(reply, json::parse(R"({"ok":1,"value":{"_id":"c","k":2,"v":4}})"));
  reply = store().command(json::parse(R"({"findAndModify":"c","query":{"k":9},"update":{"$set":{"v":4}}})"));
  EXPECT_EQ(reply, json::parse(R"({"ok":1,"value":null})"));
  // Without an update map the target keeps only its identity.
  reply = store().command(json::parse(R"({"findAndModify":"c","query":{"k":2}})"));
  EXPECT_EQ(reply, json::parse(R"({"ok":1,"value":{"_id":"c"}})"));
  EXPECT_EQ(stored("c"), json::parse(R"({"_id":"c"})"));
}

TEST_F(NativeSQLiteStoreTest, DeletesRemoveOneOrEveryMatch) {
  insert("c", json::parse(R"([{"_id":"a","k":1},{"_id":"b","k":1},{"_id":"c","k":1},{"_id":"d","k":2}])"));
  auto remove = [&](const json& entry) { return store().command({{"delete", "c"}, {"deletes", json::array({entry})}}); };
  EXPECT_EQ(remove({{"q", {{"k", 1}}}, {"limit", 1}}), json::parse(R"({"n":1,"ok":1})"));
  EXPECT_EQ(store().rows("c", {{"k", 1}}).size(), 2u);
  // Only the integer 1 limits a delete to one document. true does not count as 1, so both
  // remaining matches go.
  EXPECT_EQ(remove({{"q", {{"k", 1}}}, {"limit", true}}), json::parse(R"({"n":2,"ok":1})"));
  EXPECT_EQ(remove({{"q", {{"k", 5}}}, {"limit", 0}}), json::parse(R"({"n":0,"ok":1})"));
  Document reply = store().command(json::parse(R"({"delete":"c","deletes":[{"q":"x","limit":0},{"q":{}}]})"));
  // Only "d" is left by now, so the count summed over both entries is 1. The first entry's query
  // is not a map, and the second has no limit.
  EXPECT_EQ(reply, json::parse(R"({"n":1,"ok":1})"));
  EXPECT_TRUE(store().rows("c", json::object()).empty());
  // The collection is empty at this point, so the failure comes from checking the filter and not
  // from comparing a document.
  EXPECT_EQ(test::failureMessage([&] {
              remove({{"q", {{"k", {{"$gt", 1}}}}}});
            }),
            "Unsupported database operator: $gt");
}

TEST_F(NativeSQLiteStoreTest, CommandsOutsideTheKnownBranchesAreUnsupported) {
  insert("c", json::array({{{"_id", "a"}}}));
  EXPECT_EQ(store().command({{"ping", 1}}), json::parse(R"({"ok":1})"));
  EXPECT_EQ(store().command({{"createIndexes", "c"}, {"indexes", json::array()}}), json::parse(R"({"ok":1})"));
  std::vector<std::string> before = snapshot();
  // A known command whose arguments have the wrong type is treated like an unknown one: documents
  // that are not maps, a collection name that is a number, updates given as a map instead of a
  // list, or a command that is not a map at all.
  std::vector<json> unsupported = {
      {{"getMore", 0}, {"collection", "c"}},
      json::object(),
      {{"insert", "c"}},
      {{"insert", "c"}, {"documents", {1, 2}}},
      {{"insert", 5}, {"documents", {{{"_id", "b"}}}}},
      {{"update", "c"}, {"updates", {{"q", 1}}}},
      {{"delete", "c"}},
      {{"find", 1}},
      json::array({1}),
  };
  for (const json& command : unsupported) {
    SCOPED_TRACE(command.dump());
    EXPECT_EQ(test::failureMessage([&] { store().command(command); }), "Unsupported SQLite operation.");
    EXPECT_EQ(store().transactionDepth(), 0);
  }
  EXPECT_EQ(snapshot(), before);
  // The first branch that fits runs, whatever else the command holds.
  EXPECT_EQ(store().command(json::parse(R"({"getMore":1,"delete":"c","deletes":[{"q":{}}]})")),
            json::parse(R"({"n":1,"ok":1})"));
}

TEST_F(NativeSQLiteStoreTest, AFailureInsideAnOuterTransactionUndoesEveryCommandInIt) {
  insert("c", json::array({{{"_id", "a"}}}));
  std::vector<std::string> before = snapshot();
  EXPECT_EQ(test::failureMessage([&] {
              store().transaction([&] {
                EXPECT_EQ(store().transactionDepth(), 1);
                insert("c", json::array({{{"_id", "b"}}}));
                // The depth stays at 1 inside the nested call, so the inner transaction joins the
                // outer one and its end commits nothing by itself.
                store().transaction([&] { EXPECT_EQ(store().transactionDepth(), 1); });
                insert("c", json::array({{{"_id", "a"}}}));
              });
            }),
            "E11000: SQLite record already exists.");
  EXPECT_EQ(store().transactionDepth(), 0);
  // "b" was inserted without error, but the later duplicate of "a" takes it down too. Inserting
  // "b" again below works only if it was really removed and the store is still usable.
  EXPECT_EQ(snapshot(), before);
  insert("c", json::array({{{"_id", "b"}}}));
  EXPECT_EQ(ids(store().rows("c", json::object())), (std::vector<std::string>{"a", "b"}));
}

TEST_F(NativeSQLiteStoreTest, TransactionsCommitAndReturnTheBodysValue) {
  int value = store().transaction([&] {
    insert("c", json::array({{{"_id", "a"}}}));
    return store().transaction([&] {
      insert("c", json::array({{{"_id", "b"}}}));
      return 7;
    });
  });
  EXPECT_EQ(value, 7);
  std::string text = "kept";
  // A reference returned by the body must come back as that same reference; the address check
  // would fail if the value were copied on the way.
  std::string& same = store().transaction([&]() -> std::string& { return text; });
  EXPECT_EQ(&same, &text);
  EXPECT_EQ(store().transactionDepth(), 0);
  // Committed: a fresh connection sees both.
  EXPECT_EQ(RawConnection(file()).texts("SELECT id FROM documents ORDER BY id"), (std::vector<std::string>{"a", "b"}));
  // Any exception from the body rolls back too.
  EXPECT_THROW(store().transaction([&] {
    insert("c", json::array({{{"_id", "c"}}}));
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  // "c" had been inserted before the throw, so finding only "a" and "b" shows that the rollback
  // covers failures that did not come from the store.
  EXPECT_EQ(store().rows("c", json::object()).size(), 2u);
  EXPECT_EQ(store().transactionDepth(), 0);
}

TEST_F(NativeSQLiteStoreTest, AClosedStoreRefusesEveryStatement) {
  insert("c", json::array({{{"_id", "a"}}}));
  store().close();
  // A second close must do no harm.
  store().close();
  EXPECT_EQ(test::failureMessage([&] { store().rows("c", json::object()); }), "SQLite library is closed.");
  EXPECT_EQ(test::failureMessage([&] { store().command({{"find", "c"}}); }), "SQLite library is closed.");
  EXPECT_EQ(test::failureMessage([&] { insert("c", json::array({{{"_id", "b"}}})); }), "SQLite library is closed.");
  bool ran = false;
  // The closed state has to be noticed before the body runs, otherwise the body's other effects
  // would take place without a transaction around them.
  EXPECT_EQ(test::failureMessage([&] { store().transaction([&] { ran = true; }); }), "SQLite library is closed.");
  EXPECT_FALSE(ran);
  EXPECT_EQ(store().transactionDepth(), 0);
  // ping is still answered, since it needs nothing from the database.
  EXPECT_EQ(store().command({{"ping", 1}}), json::parse(R"({"ok":1})"));
  EXPECT_EQ(RawConnection(file()).texts("SELECT id FROM documents"), std::vector<std::string>{"a"});
}

TEST_F(NativeSQLiteStoreTest, ManyQueryShapesKeepWorking) {
  // More distinct statements than the store keeps prepared.
  insert("c", json::array({{{"_id", "a"}, {"f", 1}}}));
  for (int n = 1; n <= 300; ++n) {
    json values = json::array();
    for (int i = 0; i < n; ++i) values.push_back(i);
    // The list holds 0 to n - 1, and the document has f = 1. With n = 1 the list is just 0 and
    // matches nothing; from n = 2 on it contains 1 and matches once.
    ASSERT_EQ(store().rows("c", {{"f", {{"$in", values}}}}).size(), n > 1 ? 1u : 0u) << n;
  }
  EXPECT_EQ(store().rows("c", {{"f", 1}}).size(), 1u);
}

}  // namespace
}  // namespace vb

namespace vb {
namespace {

TEST_F(NativeSQLiteStoreTest, EachHandsOverTheDocumentsRowsWouldReturn) {
  insert("c", json::array({{{"_id", "a"}, {"n", 1}}, {{"_id", "b"}, {"n", 2}}, {{"_id", "c"}, {"n", 1}}}));
  insert("d", json::array({{{"_id", "x"}, {"n", 1}}}));
  // The filters cover all documents, some ("a" and "c") and none, where the callback must not run
  // at all. "x" in the other collection also has n = 1 and must not be visited.
  for (const json& filter : {json::object(), json{{"n", 1}}, json{{"n", 9}}}) {
    SCOPED_TRACE(filter.dump());
    std::vector<json> visited;
    // The callback gets a document it may alter, so it can move it out instead of copying it. The
    // later comparison checks the order of the visits as well as the contents.
    store().each("c", filter, [&](json& document) { visited.push_back(std::move(document)); });
    EXPECT_EQ(visited, store().rows("c", filter));
  }
  // An invalid field name fails with the store's own exception type, just as a bad filter does in
  // the other read calls.
  EXPECT_THROW(store().each("c", {{"bad name", 1}}, [](json&) {}), NativeFailure);
}

}  // namespace
}  // namespace vb
