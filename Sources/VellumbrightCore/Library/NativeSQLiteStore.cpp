/*
 * Answers MongoDB-style command documents from one SQLite table whose rows hold a collection, an
 * id and a JSON body. A filter is turned into an SQL condition with placeholders, and pointers to
 * its operands are collected alongside in the same order, to be bound once the statement is
 * prepared. Finds go straight to `scan`, while commands that change data pass through `write`
 * inside a transaction. An update reads its matches into memory, computes the new documents there
 * and writes them back; a delete is done wholly in SQL. Statements borrow prepared handles from a
 * cache tied to the open connection.
 */
#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

namespace {

// Run in order at each read-write open; `IF NOT EXISTS` lets an existing library pass through
// unchanged. The primary key is what makes a second insert of the same id in a collection fail.
// The index expressions must stay character for character what `field` builds, or SQLite stops
// using them for filters.
constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=FULL",
    "CREATE TABLE IF NOT EXISTS documents (collection TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL "
    "CHECK(json_valid(body)), PRIMARY KEY(collection,id))",
    "CREATE INDEX IF NOT EXISTS take_window ON documents(collection,json_extract(body,'$.project'),"
    "json_extract(body,'$.generation'),json_extract(body,'$.ordinal'))",
    "CREATE INDEX IF NOT EXISTS take_identity ON documents(collection,json_extract(body,'$.project'),"
    "json_extract(body,'$.generation'),json_extract(body,'$.takeID'))",
    "CREATE INDEX IF NOT EXISTS job_kind ON documents(collection,json_extract(body,'$.kind'))",
    // One book's ledger entries, so a budget check reads its book and not the whole ledger.
    "CREATE INDEX IF NOT EXISTS billing_book ON documents(collection,json_extract(body,'$.bookID'))",
};

// How long SQLite keeps retrying when another connection holds the lock, here 5 seconds, before
// the statement fails.
constexpr int kBusyTimeoutMilliseconds = 5000;
// Enough for every query shape the engine's features send; a burst of one-off shapes (an `$in`
// of many lengths) only costs re-preparing.
constexpr std::size_t kStatementCacheLimit = 96;

// A static, so that `mapOrEmpty` can hand out a reference that outlives the call.
const Document& emptyMap() {
  static const Document empty = Document::object();
  return empty;
}

// Accepts an ASCII letter or underscore followed by letters, digits or underscores: `job_2`
// passes, while `2job`, `a.b` and an empty name do not. Names become part of the SQL text, where a
// placeholder cannot stand in for them, so quotes and dots must never get through.
bool isFieldName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The column expression of a top-level field. Names are checked against a strict pattern before
// they reach SQL, and the text matches the index definitions exactly so SQLite can use them.
std::string field(std::string_view name) {
  if (!isFieldName(name)) throw NativeFailure("Unsupported database field: " + std::string(name));
  // The identity has its own column, covered by the primary key, so it is not looked up in the
  // body.
  if (name == "_id") return "id";
  std::string column;
  // The wrapper around the name takes 23 characters, 21 before it and 2 after, so 24 spares a
  // second allocation.
  column.reserve(name.size() + 24);
  column += "json_extract(body,'$.";
  column += name;
  column += "')";
  return column;
}

bool isOperatorKey(std::string_view key) { return !key.empty() && key.front() == '$'; }

// Strict about type: neither `true` nor `1.0` counts as one.
bool isIntegerOne(const Document& value) { return value.is_number_integer() && value == 1; }

// An empty list passes, so a command with nothing to do succeeds with a count of 0.
bool isListOfMaps(const Document& value) {
  if (!value.is_array()) return false;
  for (const Document& element : value) {
    if (!element.is_object()) return false;
  }
  return true;
}

// A missing or mistyped member reads as an empty map. For a filter that means no condition at all,
// so every document of the collection matches.
const Document& mapOrEmpty(const Document& command, const char* key) {
  auto found = command.find(key);
  if (found == command.end() || !found->is_object()) return emptyMap();
  return *found;
}

std::optional<std::string> identity(const Document& document) {
  auto found = document.find("_id");
  if (found == document.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// NaN, infinities and raw bytes have no JSON form; the serialiser would write them as null or
// fail halfway, so they are refused before anything is written.
bool expressible(const Document& value) {
  switch (value.type()) {
    case Document::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Document::value_t::object:
      // Checks to the full depth: one bad number inside a nested list refuses the whole document.
      for (const auto& [key, member] : value.items()) {
        if (!expressible(member)) return false;
      }
      return true;
    case Document::value_t::array:
      for (const Document& member : value) {
        if (!expressible(member)) return false;
      }
      return true;
    case Document::value_t::binary:
    case Document::value_t::discarded:
      return false;
    default:
      return true;
  }
}

const char* const kInexpressible = "A library record holds a value that JSON cannot express.";

// Turns a filter into an SQL condition; values for its placeholders are appended in order.
std::string predicate(const Document& filter, std::vector<const Document*>& values) {
  // Example: `{"ordinal":{"$gte":2,"$lt":5}}` gives `(json_extract(body,'$.ordinal') >= ? AND
  // json_extract(body,'$.ordinal') < ?)` and pointers to 2 and 5. The pointers lead into `filter`,
  // which must therefore live until they are bound, and each `?` must be matched by one push in
  // the same order. The result is either a constant or parenthesised, so callers can join it with
  // AND or OR as it stands.
  if (!filter.is_object()) return "1";
  std::vector<std::string> clauses;
  for (const auto& [key, value] : filter.items()) {
    if (key == "$or") {
      // An empty `$or` is refused here, since it would otherwise produce the invalid SQL `()`.
      if (!value.is_array() || value.empty() || !isListOfMaps(value)) throw NativeFailure("Invalid database OR query.");
      std::string clause = "(";
      bool first = true;
      for (const Document& branch : value) {
        if (!first) clause += " OR ";
        first = false;
        clause += predicate(branch, values);
      }
      clause += ")";
      clauses.push_back(std::move(clause));
      continue;
    }
    std::string column = field(key);
    if (value.is_object()) {
      // Several operators on one field each add a clause, all of which must hold. An empty map
      // adds none and so does not restrict the field.
      for (const auto& [op, operand] : value.items()) {
        if (op == "$exists") {
          // Anything but a literal `true` asks for the field to be absent.
          bool present = operand.is_boolean() && operand.get<bool>();
          // `json_type` gives the text `null` for a stored JSON null and SQL NULL only for a
          // missing field, so an explicit null counts as present here. `json_extract` cannot tell
          // the two apart. The key goes in unquoted by anything else, which relies on `field`
          // above having checked it.
          clauses.push_back("json_type(body,'$." + key + "') IS " + (present ? "NOT NULL" : "NULL"));
        } else if (op == "$in") {
          if (!operand.is_array()) throw NativeFailure("Invalid database IN query.");
          if (operand.empty()) {
            // No value can be in an empty list, so the clause is constantly false.
            clauses.emplace_back("0");
            continue;
          }
          std::string clause = column + " IN (";
          for (std::size_t i = 0; i < operand.size(); ++i) {
            clause += i == 0 ? "?" : ",?";
            values.push_back(&operand[i]);
          }
          clause += ")";
          clauses.push_back(std::move(clause));
        } else if (op == "$ne") {
          if (operand.is_null()) {
            clauses.push_back(column + " IS NOT NULL");
          } else {
            // In SQL a comparison with NULL is never true, so a plain `!=` would drop documents
            // that lack the field; the first half keeps them, as MongoDB does.
            clauses.push_back("(" + column + " IS NULL OR " + column + " != ?)");
            values.push_back(&operand);
          }
        } else if (op == "$lt") {
          clauses.push_back(column + " < ?");
          values.push_back(&operand);
        } else if (op == "$gte") {
          clauses.push_back(column + " >= ?");
          values.push_back(&operand);
        } else {
          throw NativeFailure("Unsupported database operator: " + op);
        }
      }
    } else if (value.is_null()) {
      // Matches a missing field as well as a stored null. Binding null to `= ?` would match
      // nothing.
      clauses.push_back(column + " IS NULL");
    } else {
      clauses.push_back(column + " = ?");
      values.push_back(&value);
    }
  }
  if (clauses.empty()) return "1";
  std::string condition = "(";
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) condition += " AND ";
    condition += clauses[i];
  }
  condition += ")";
  return condition;
}

// Builds the JSON object in SQL, so that only the wanted fields are parsed afterwards.
// `{"kind":1}` becomes `json_object('_id',id,'kind',json_extract(body,'$.kind'))`; a document
// without `kind` returns it as null. The sorted set gives equal selections equal SQL text, which
// lets them share a cached statement.
std::string projectionExpression(const Document& projection) {
  std::set<std::string> names;
  for (const auto& [key, value] : projection.items()) {
    if (isIntegerOne(value)) names.insert(key);
  }
  auto id = projection.find("_id");
  // The identity comes along unless the projection sets it to the integer 0.
  bool dropId = id != projection.end() && id->is_number_integer() && *id == 0;
  if (!dropId) names.insert("_id");
  std::string expression = "json_object(";
  bool first = true;
  for (const std::string& name : names) {
    std::string column = field(name);
    if (!first) expression += ",";
    first = false;
    expression += "'" + name + "'," + column;
  }
  expression += ")";
  return expression;
}

// A new document from a stored one and a change: a replacement, or `$set` then `$unset`.
Document changed(const Document& old, const Document& change) {
  // A single key starting with `$` makes the whole change an operator update, and the loop further
  // down then refuses plain keys mixed in with it.
  bool operators = false;
  for (const auto& [key, value] : change.items()) {
    if (isOperatorKey(key)) operators = true;
  }
  if (!operators) {
    // A replacement drops every old field it does not repeat, except the identity. An empty change
    // has no operators and so counts as a replacement too, leaving just `_id`.
    Document next = change.is_object() ? change : Document::object();
    if (!next.contains("_id")) {
      auto oldId = old.find("_id");
      if (oldId != old.end()) next["_id"] = *oldId;
    }
    return next;
  }
  for (const auto& [key, value] : change.items()) {
    if (key != "$set" && key != "$unset") throw NativeFailure("Unsupported database update.");
  }
  Document next = old;
  auto set = change.find("$set");
  if (set != change.end() && set->is_object()) {
    for (const auto& [key, value] : set->items()) {
      // Called only for its check: a name that no filter could query throws before it is stored.
      field(key);
      next[key] = value;
    }
  }
  auto unset = change.find("$unset");
  if (unset != change.end() && unset->is_object()) {
    // Runs after `$set`, so a name given in both ends up removed. Erasing a field that is not
    // there does nothing.
    for (const auto& [key, value] : unset->items()) {
      field(key);
      next.erase(key);
    }
  }
  return next;
}

Document parseRecord(const char* begin, const char* end) {
  Document record;
  // The library's parse exception is turned into a `NativeFailure`, so callers meet one failure
  // type for a bad record.
  try {
    record = Document::parse(begin, end);
  } catch (const Document::parse_error& error) {
    throw NativeFailure(std::string("A library record is not valid JSON: ") + error.what());
  }
  // A bare scalar such as `5` gets this message, while a list gets the next one.
  if (!record.is_object() && !record.is_array()) {
    throw NativeFailure("A library record is not valid JSON: it is neither an object nor a list.");
  }
  if (!record.is_object()) throw NativeFailure("Invalid SQLite library record.");
  return record;
}

}  // namespace

// Prepared statements are kept between commands, keyed by their SQL text: the same few query
// shapes repeat all the time, and preparing them again would cost more than the lookup.
struct NativeSQLiteStore::StatementCache {
  // Holds only statements that nobody is using; one in use has been taken out of the map. That
  // keeps two users from ever stepping the same handle.
  std::unordered_map<std::string, sqlite3_stmt*> idle;

  void clear() {
    for (auto& [sql, statement] : idle) sqlite3_finalize(statement);
    idle.clear();
  }
  ~StatementCache() { clear(); }
};

// One use of a statement: taken from the cache or prepared, reset and handed back when done.
class NativeSQLiteStore::Statement {
 public:
  Statement(NativeSQLiteStore& store, std::string sql) : store_(store), sql_(std::move(sql)) {
    if (!store.db_) throw NativeFailure("SQLite library is closed.");
    db_ = store.db_;
    auto cached = store.cache_->idle.find(sql_);
    if (cached != store.cache_->idle.end()) {
      statement_ = cached->second;
      // Taken out while in use, so a query started from a `visit` callback with the same SQL
      // prepares its own statement instead of resetting the running scan.
      store.cache_->idle.erase(cached);
      return;
    }
    // The persistent flag tells SQLite that the statement will be kept for a long time.
    int status = sqlite3_prepare_v3(db_, sql_.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
    if (status != SQLITE_OK || !statement_) {
      // The message is read before finalizing, since a later call on the connection may replace
      // it.
      NativeFailure failure = store.failure();
      sqlite3_finalize(statement_);
      statement_ = nullptr;
      throw failure;
    }
  }

  ~Statement() {
    if (!statement_) return;
    // Ends any unfinished read, so an idle statement holds no lock. Clearing the bindings then
    // drops the pointers `bindText` left to text owned by the caller.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    auto& idle = store_.cache_->idle;
    // The store may have been closed while this statement was in use, or a twin with the same SQL
    // may have returned first. In either case the handle is finalized, not cached.
    if (store_.db_ != db_ || idle.count(sql_) != 0) {
      sqlite3_finalize(statement_);
      return;
    }
    try {
      // A full cache is emptied in one go instead of tracking which statement is oldest;
      // statements in use are not in it and are unaffected.
      if (idle.size() >= kStatementCacheLimit) store_.cache_->clear();
      idle.emplace(std::move(sql_), statement_);
    } catch (...) {
      // Growing the map can throw, and a destructor must not let that out, so the handle is given
      // up instead.
      sqlite3_finalize(statement_);
    }
  }

  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // `text` must stay alive until the statement has run.
  void bindText(int position, std::string_view text) {
    check(sqlite3_bind_text64(statement_, position, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  }

  // Positions start at 1. Strings are copied by SQLite here, unlike in `bindText`.
  void bind(int position, const Document& value) {
    if (value.is_string()) {
      const auto& string = value.get_ref<const std::string&>();
      check(sqlite3_bind_text64(statement_, position, string.data(), string.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    } else if (value.is_null()) {
      check(sqlite3_bind_null(statement_, position));
    } else if (value.is_number_float()) {
      // The order of these tests matters: an unsigned number also answers true to
      // `is_number_integer`, so it has to be caught first for its range check.
      check(sqlite3_bind_double(statement_, position, value.get<double>()));
    } else if (value.is_number_unsigned()) {
      auto number = value.get<std::uint64_t>();
      // SQLite integers are signed 64-bit. 9223372036854775807 still fits; 9223372036854775808 is
      // bound as a double and loses precision.
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        check(sqlite3_bind_int64(statement_, position, static_cast<sqlite3_int64>(number)));
      } else {
        check(sqlite3_bind_double(statement_, position, static_cast<double>(number)));
      }
    } else if (value.is_number_integer()) {
      check(sqlite3_bind_int64(statement_, position, value.get<std::int64_t>()));
    } else if (value.is_boolean()) {
      // `json_extract` returns 1 and 0 for JSON true and false, so a filter on a boolean has to
      // bind the same numbers to match.
      check(sqlite3_bind_int64(statement_, position, value.get<bool>() ? 1 : 0));
    } else {
      // Lists and maps end here, so a filter cannot compare a field with a whole list.
      throw NativeFailure("Unsupported SQLite query value.");
    }
  }

  // True while rows come; false when done; any other ending fails with SQLite's message.
  bool step() {
    int status = sqlite3_step(statement_);
    if (status == SQLITE_ROW) return true;
    if (status == SQLITE_DONE) return false;
    throw store_.failure();
  }

  void run() {
    while (step()) {
    }
  }

  sqlite3_stmt* get() const { return statement_; }

 private:
  void check(int status) {
    if (status != SQLITE_OK) throw store_.failure();
  }

  NativeSQLiteStore& store_;
  std::string sql_;
  // The connection the statement was made on, kept so the destructor can notice that the store has
  // since closed it.
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

NativeSQLiteStore::NativeSQLiteStore(const std::filesystem::path& path, bool readOnly, platform::UuidFunction uuid)
    : url_(path), uuid_(std::move(uuid)), cache_(std::make_unique<StatementCache>()) {
  const char* refusal = readOnly ? "Could not open the Vellumbright library: " : "Could not open SQLite library: ";
  std::error_code missing;
  // With the error code overload, a path that cannot be examined counts as not existing instead of
  // throwing.
  bool existed = std::filesystem::exists(path, missing);
  if (readOnly) {
    if (!existed) {
      // Names the folder two levels above the file: for `/a/b/c` the message says `/a`.
      throw NativeFailure("No Vellumbright library was found at " + path.parent_path().parent_path().string() + ".");
    }
  } else if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  int flags = readOnly ? (SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX)
                       : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It carries the reason, so it is
    // read first, and it still has to be closed.
    std::string reason = handle ? sqlite3_errmsg(handle) : "Cannot open library";
    if (handle) sqlite3_close(handle);
    throw NativeFailure(refusal + reason);
  }
  db_ = handle;
  sqlite3_busy_timeout(db_, kBusyTimeoutMilliseconds);
  // A read-only store goes no further: it neither creates the schema nor touches permissions.
  if (readOnly) return;
  const auto ownerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  try {
    // The library holds the user's whole production. SQLite gives its -wal and -shm files the
    // main file's permissions when it creates them, so a new file is made private before the
    // first write creates them, and older ones left readable are tightened afterwards.
    if (!existed) std::filesystem::permissions(path, ownerOnly, std::filesystem::perm_options::replace);
    for (const char* sql : kSchema) Statement(*this, sql).run();
    std::filesystem::permissions(path, ownerOnly, std::filesystem::perm_options::replace);
    for (const char* suffix : {"-wal", "-shm"}) {
      std::filesystem::path companion = path;
      companion += suffix;
      std::error_code absent;
      if (std::filesystem::exists(companion, absent)) {
        std::filesystem::permissions(companion, ownerOnly, std::filesystem::perm_options::replace);
      }
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the connection is closed here by
    // hand.
    close();
    throw;
  }
}

NativeSQLiteStore::~NativeSQLiteStore() { close(); }

// Cached statements are finalized before the connection they belong to. If one is still in use,
// `sqlite3_close_v2` puts off the real close until that statement is finalized. A second call
// finds nothing left to do.
void NativeSQLiteStore::close() {
  if (cache_) cache_->clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Reads the connection's latest error, so it has to be called right after the call that failed.
// E11000 is MongoDB's duplicate key code.
NativeFailure NativeSQLiteStore::failure() const {
  std::string message = db_ ? sqlite3_errmsg(db_) : "Library closed";
  if (message.find("UNIQUE constraint") != std::string::npos) {
    return NativeFailure("E11000: SQLite record already exists.");
  }
  return NativeFailure("SQLite: " + message);
}

std::string NativeSQLiteStore::makeIdentity() { return uuid_ ? uuid_() : platform::Uuid::make(); }

std::vector<Document> NativeSQLiteStore::rows(std::string_view collection, const Document& filter) {
  return rows(collection, filter, std::nullopt);
}

std::vector<Document> NativeSQLiteStore::rows(std::string_view collection, const Document& filter,
                                              const std::optional<Document>& projection) {
  std::vector<Document> documents;
  scan(collection, filter, projection, [&](Document& document) { documents.push_back(std::move(document)); });
  return documents;
}

void NativeSQLiteStore::each(std::string_view collection, const Document& filter,
                             const std::function<void(Document&)>& visit) {
  scan(collection, filter, std::nullopt, visit);
}

void NativeSQLiteStore::scan(std::string_view collection, const Document& filter,
                             const std::optional<Document>& projection, const std::function<void(Document&)>& visit,
                             bool newestFirst, std::int64_t limit) {
  std::vector<const Document*> values;
  std::string condition = predicate(filter, values);
  // Without a projection the stored text is returned as it is.
  std::string selected = projection && projection->is_object() ? projectionExpression(*projection) : "body";
  std::string sql;
  sql.reserve(selected.size() + condition.size() + 48);
  sql += "SELECT ";
  sql += selected;
  sql += " FROM documents WHERE collection=? AND ";
  sql += condition;
  // Insertion order, whichever index SQLite reads the matches through.
  sql += newestFirst ? " ORDER BY rowid DESC" : " ORDER BY rowid";
  // The number is part of the SQL text, so each different limit takes its own place in the
  // statement cache.
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);

  Statement statement(*this, std::move(sql));
  statement.bindText(1, collection);
  // Position 1 is the collection, so the first filter operand goes to position 2.
  for (std::size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i) + 2, *values[i]);
  while (statement.step()) {
    auto* body = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    if (!body) throw failure();
    // Asked for after the text, so that it is the byte length of that UTF-8 form. The pointer
    // stays valid only until the next step, which is why the document is parsed at once.
    int length = sqlite3_column_bytes(statement.get(), 0);
    Document document = parseRecord(body, body + length);
    // The statement is still open during this call, so the callback runs in the middle of the
    // read.
    visit(document);
  }
}

namespace {

// The record's identity and the text it is stored as; refuses what the store cannot hold.
std::pair<const std::string*, std::string> storedForm(const Document& document) {
  // The returned pointer leads into `document`, which must outlive its use.
  auto id = document.find("_id");
  if (id == document.end() || !id->is_string()) throw NativeFailure("A library record needs a string identity.");
  if (!expressible(document)) throw NativeFailure(kInexpressible);
  try {
    return {&id->get_ref<const std::string&>(), document.dump()};
  } catch (const Document::type_error&) {
    // Text that is not UTF-8.
    throw NativeFailure(kInexpressible);
  }
}

}  // namespace

void NativeSQLiteStore::insert(std::string_view collection, const Document& document) {
  // `bindText` does not copy, so `id` and `body` must stay in place until the statement has run.
  const auto [id, body] = storedForm(document);
  Statement statement(*this, "INSERT INTO documents(collection,id,body) VALUES(?,?,?)");
  statement.bindText(1, collection);
  statement.bindText(2, *id);
  statement.bindText(3, body);
  statement.run();
}

// When no row has this identity the UPDATE changes nothing and reports no error; `update` calls it
// only with documents it has just read.
void NativeSQLiteStore::replace(std::string_view collection, const Document& document) {
  const auto [id, body] = storedForm(document);
  Statement statement(*this, "UPDATE documents SET body=? WHERE collection=? AND id=?");
  statement.bindText(1, body);
  statement.bindText(2, collection);
  statement.bindText(3, *id);
  statement.run();
}

std::vector<Document> NativeSQLiteStore::update(std::string_view collection, const Document& query,
                                                const Document& change, bool multi, bool upsert) {
  // All matches are read before the first write, so a changed document cannot turn up again in the
  // same pass. Without `multi` the earliest inserted match is the one changed.
  std::vector<Document> matches = rows(collection, query);
  std::vector<Document> result;
  std::size_t targets = multi ? matches.size() : std::min<std::size_t>(1, matches.size());
  for (std::size_t i = 0; i < targets; ++i) {
    const Document& stored = matches[i];
    Document next = changed(stored, change);
    // Covers a replacement with another `_id` as well as `$set` or `$unset` on it. If a later
    // match fails this check, the transaction around the command undoes the earlier ones.
    if (identity(next) != identity(stored)) throw NativeFailure("Cannot change a record identity.");
    // Replaced in place, so the document keeps its row and with it its place in insertion order.
    replace(collection, next);
    result.push_back(std::move(next));
  }
  if (matches.empty() && upsert) {
    Document base = Document::object();
    if (query.is_object()) {
      for (const auto& [key, value] : query.items()) {
        // Only plain values seed the new document: from `{"kind":"a","ordinal":{"$gte":2}}` it
        // takes `kind` and leaves `ordinal` out.
        if (!isOperatorKey(key) && !value.is_object()) base[key] = value;
      }
    }
    if (!base.contains("_id")) base["_id"] = makeIdentity();
    // The identity is already in `base`, so a replacement that lacks one picks it up here. A
    // replacement keeps nothing else from the query, whereas `$set` adds to the seeded fields.
    Document next = changed(base, change);
    insert(collection, next);
    result.push_back(std::move(next));
  }
  return result;
}

Document NativeSQLiteStore::command(const Document& command) {
  if (command.is_object()) {
    // Acknowledged without touching the database; the indexes come from the schema run at opening.
    if (command.contains("ping") || command.contains("createIndexes")) return Document{{"ok", 1}};
    if (const std::string* collection = fields::textRef(command, "find")) {
      std::optional<Document> projection;
      auto found = command.find("projection");
      if (found != command.end() && found->is_object()) projection = *found;
      // Only the MongoDB forms for "newest first" and "at most n" are understood.
      bool newestFirst = false;
      if (auto sort = command.find("sort"); sort != command.end() && sort->is_object() && sort->size() == 1) {
        auto natural = sort->find("$natural");
        newestFirst = natural != sort->end() && natural->is_number_integer() && *natural == -1;
      }
      std::int64_t limit = 0;
      // A zero, negative or non-integer limit means no limit.
      if (auto most = command.find("limit"); most != command.end() && most->is_number_integer() && *most > 0)
        limit = most->get<std::int64_t>();
      Document batch = Document::array();
      auto& documents = batch.get_ref<Document::array_t&>();
      scan(*collection, mapOrEmpty(command, "filter"), projection,
           [&](Document& document) { documents.push_back(std::move(document)); }, newestFirst, limit);
      Document reply;
      reply["cursor"]["firstBatch"] = std::move(batch);
      // In MongoDB a cursor id of 0 means there is nothing more to fetch, which holds because the
      // first batch carries the whole result.
      reply["cursor"]["id"] = 0;
      return reply;
    }
  }
  // Anything not answered above lands here, including a malformed `find`, and `write` refuses what
  // it does not know.
  return transaction([&]() -> Document { return write(command); });
}

Document NativeSQLiteStore::write(const Document& command) {
  if (!command.is_object()) throw NativeFailure("Unsupported SQLite operation.");
  if (const std::string* collection = fields::textRef(command, "insert")) {
    auto documents = command.find("documents");
    if (documents != command.end() && isListOfMaps(*documents)) {
      // If one insert fails, the exception rolls back those before it, so a list is stored whole
      // or not at all.
      for (const Document& document : *documents) insert(*collection, document);
      return Document{{"n", documents->size()}, {"ok", 1}};
    }
  }
  if (const std::string* collection = fields::textRef(command, "findAndModify")) {
    std::vector<Document> changedDocuments = update(*collection, mapOrEmpty(command, "query"),
                                                    mapOrEmpty(command, "update"), false, fields::isTrue(command, "upsert"));
    Document reply{{"ok", 1}};
    // The document as it stands after the change, or null when nothing matched and no upsert was
    // asked for.
    reply["value"] = changedDocuments.empty() ? Document() : std::move(changedDocuments.front());
    return reply;
  }
  if (const std::string* collection = fields::textRef(command, "update")) {
    auto updates = command.find("updates");
    if (updates != command.end() && isListOfMaps(*updates)) {
      std::int64_t n = 0;
      for (const Document& entry : *updates) {
        // Counts documents written, including an upserted one.
        n += static_cast<std::int64_t>(update(*collection, mapOrEmpty(entry, "q"), mapOrEmpty(entry, "u"),
                                              fields::isTrue(entry, "multi"), fields::isTrue(entry, "upsert"))
                                           .size());
      }
      return Document{{"n", n}, {"ok", 1}};
    }
  }
  if (const std::string* collection = fields::textRef(command, "delete")) {
    auto deletes = command.find("deletes");
    if (deletes != command.end() && isListOfMaps(*deletes)) {
      std::int64_t n = 0;
      for (const Document& entry : *deletes) {
        std::vector<const Document*> values;
        std::string condition = predicate(mapOrEmpty(entry, "q"), values);
        auto limit = entry.find("limit");
        bool one = limit != entry.end() && isIntegerOne(*limit);
        // The subquery picks the rows because plain SQLite builds accept no ORDER BY or LIMIT on
        // DELETE itself. A `limit` of 1 removes the earliest inserted match; any other value
        // removes them all.
        Statement remove(*this, "DELETE FROM documents WHERE rowid IN (SELECT rowid FROM documents WHERE collection=? AND " +
                                    condition + (one ? " ORDER BY rowid LIMIT 1" : "") + ")");
        remove.bindText(1, *collection);
        for (std::size_t i = 0; i < values.size(); ++i) remove.bind(static_cast<int>(i) + 2, *values[i]);
        remove.run();
        // Reports on the latest finished change only, so it is added up after each entry.
        n += sqlite3_changes(db_);
      }
      return Document{{"n", n}, {"ok", 1}};
    }
  }
  throw NativeFailure("Unsupported SQLite operation.");
}

// IMMEDIATE takes the write lock at the start. An update that reads first would otherwise have to
// upgrade its lock midway, which can fail if another connection has written meanwhile.
void NativeSQLiteStore::beginOutermost() { Statement(*this, "BEGIN IMMEDIATE").run(); }

// A failure here throws inside `transaction`, which then rolls back.
void NativeSQLiteStore::commitOutermost() { Statement(*this, "COMMIT").run(); }

void NativeSQLiteStore::rollbackOutermost() noexcept {
  try {
    // After some errors SQLite has already ended the transaction itself, and this statement then
    // fails because none is open.
    Statement(*this, "ROLLBACK").run();
  } catch (...) {
    // The transaction's own failure is the one worth reporting.
  }
}

}  // namespace vb
