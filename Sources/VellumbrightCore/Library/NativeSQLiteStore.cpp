#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace vb {

struct NativeSQLiteStore::StatementCache {};

NativeSQLiteStore::NativeSQLiteStore(const std::filesystem::path& path, bool, platform::UuidFunction uuid)
    : url_(path), uuid_(std::move(uuid)) {
  throw NativeFailure("Unsupported SQLite operation.");
}

NativeSQLiteStore::~NativeSQLiteStore() { close(); }

Document NativeSQLiteStore::command(const Document&) { throw NativeFailure("Unsupported SQLite operation."); }

std::vector<Document> NativeSQLiteStore::rows(std::string_view c, const Document& f) { return rows(c, f, std::nullopt); }

std::vector<Document> NativeSQLiteStore::rows(std::string_view, const Document&, const std::optional<Document>&) {
  throw NativeFailure("Unsupported SQLite operation.");
}

void NativeSQLiteStore::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void NativeSQLiteStore::beginOutermost() { throw NativeFailure("Unsupported SQLite operation."); }
void NativeSQLiteStore::commitOutermost() { throw NativeFailure("Unsupported SQLite operation."); }
void NativeSQLiteStore::rollbackOutermost() noexcept {}

}  // namespace vb
