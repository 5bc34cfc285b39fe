#pragma once
// The library file: one SQLite database holding every document of a library in one table,
// driven by MongoDB-style command documents. Its only caller is the engine, which runs one
// operation at a time, so the store keeps no lock of its own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vb {

class NativeSQLiteStore {
 public:
  // Read-write opens create the folder, the file and its schema; read-only opens need the file.
  // `uuid` makes the identities of upserted documents; the default is a random upper-case UUID.
  NativeSQLiteStore(const std::filesystem::path& path, bool readOnly, platform::UuidFunction uuid = {});
  ~NativeSQLiteStore();
  NativeSQLiteStore(const NativeSQLiteStore&) = delete;
  NativeSQLiteStore& operator=(const NativeSQLiteStore&) = delete;

  // ping, createIndexes, find, insert, findAndModify, update, delete. Writes run as one
  // transaction each (or join the one already open). A find may ask for the newest documents
  // first with the sort {"$natural": -1}, and for at most `limit` of them.
  Document command(const Document& command);

  // Every document of `collection` that matches `filter`, in the order the documents were first
  // inserted (a document replaced in place keeps its place). (Two overloads in
  // place of a defaulted `std::nullopt`, so this header needs only the JSON forward declarations.)
  std::vector<Document> rows(std::string_view collection, const Document& filter);
  std::vector<Document> rows(std::string_view collection, const Document& filter,
                             const std::optional<Document>& projection);
  // The same documents handed to `visit` one at a time as they are read, so a reader that keeps
  // only what it takes from each never holds them all at once.
  void each(std::string_view collection, const Document& filter, const std::function<void(Document&)>& visit);

  // Runs `body` inside one write transaction; a nested call joins the outer one, which alone
  // commits or rolls back.
  template <class Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body&>;

  // Closes the connection; every later statement fails with "SQLite library is closed.".
  void close();
  std::int64_t transactionDepth() const { return transactionDepth_; }
  const std::filesystem::path& url() const { return url_; }

 private:
  class Statement;
  struct StatementCache;

  // `newestFirst` reverses insertion order; a `limit` above 0 stops after that many documents.
  void scan(std::string_view collection, const Document& filter, const std::optional<Document>& projection,
            const std::function<void(Document&)>& visit, bool newestFirst = false, std::int64_t limit = 0);
  Document write(const Document& command);
  void insert(std::string_view collection, const Document& document);
  // Writes `document` over the stored one with the same identity, in its row.
  void replace(std::string_view collection, const Document& document);
  std::vector<Document> update(std::string_view collection, const Document& query, const Document& change,
                               bool multi, bool upsert);
  NativeFailure failure() const;
  std::string makeIdentity();
  void beginOutermost();
  void commitOutermost();
  void rollbackOutermost() noexcept;

  sqlite3* db_ = nullptr;
  std::int64_t transactionDepth_ = 0;
  std::filesystem::path url_;
  platform::UuidFunction uuid_;
  std::unique_ptr<StatementCache> cache_;
};

template <class Body>
auto NativeSQLiteStore::transaction(Body&& body) -> std::invoke_result_t<Body&> {
  using Result = std::invoke_result_t<Body&>;
  if (transactionDepth_ >= 1) return body();
  beginOutermost();
  ++transactionDepth_;
  if constexpr (std::is_void_v<Result>) {
    try {
      body();
      commitOutermost();
    } catch (...) {
      rollbackOutermost();
      --transactionDepth_;
      throw;
    }
    --transactionDepth_;
  } else if constexpr (std::is_reference_v<Result>) {
    std::remove_reference_t<Result>* value = nullptr;
    try {
      value = &body();
      commitOutermost();
    } catch (...) {
      rollbackOutermost();
      --transactionDepth_;
      throw;
    }
    --transactionDepth_;
    return static_cast<Result>(*value);
  } else {
    std::optional<Result> value;
    try {
      value.emplace(body());
      commitOutermost();
    } catch (...) {
      rollbackOutermost();
      --transactionDepth_;
      throw;
    }
    --transactionDepth_;
    return std::move(*value);
  }
}

}  // namespace vb
