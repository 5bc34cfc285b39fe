#include "VellumbrightCore/Archives/PreviousLibraryImport.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "NativeSupport.h"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {
namespace {

// MongoDB reads the command's name from its first key, so commands keep their key order.
using Command = nlohmann::ordered_json;

// Copied in this order; the same list decides whether the new library is empty.
const char* const collections[] = {"native_books",     "native_folders",     "native_projects", "native_parts",
                                   "native_take_rows", "native_render_jobs", "native_settings", "native_video_exports"};

const char* const invalidBatch = "Previous library returned an invalid record batch.";

// The C layer's text, released, as a failure.
[[noreturn]] void throwSupportText(char* text) {
  std::unique_ptr<char, void (*)(void*)> owned(text, vb_free);
  throw NativeFailure(owned ? std::string(owned.get()) : std::string("Native operation failed."));
}

class MongoClient {
 public:
  explicit MongoClient(const std::string& uri) {
    char* error = nullptr;
    client_ = vb_mongo_open(uri.c_str(), &error);
    if (!client_) throwSupportText(error);
  }
  ~MongoClient() { vb_mongo_close(client_); }
  MongoClient(const MongoClient&) = delete;
  MongoClient& operator=(const MongoClient&) = delete;

  Document run(const std::string& database, const std::string& command) {
    char* error = nullptr;
    char* reply = vb_mongo_command(client_, database.c_str(), command.c_str(), &error);
    if (!reply) throwSupportText(error);
    std::unique_ptr<char, void (*)(void*)> owned(reply, vb_free);
    Document parsed = Document::parse(owned.get());
    return parsed.is_object() ? parsed : Document::object();
  }

 private:
  void* client_ = nullptr;
};

std::optional<std::int64_t> cursorID(const Document& cursor) {
  auto id = cursor.find("id");
  if (id == cursor.end() || !id->is_number()) return std::nullopt;
  if (id->is_number_integer()) return id->get<std::int64_t>();
  double value = id->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

void copyCollection(NativeSQLiteStore& store, const PreviousLibraryCommand& legacy,
                    const std::string& collection) {
  Command find;
  find["find"] = collection;
  find["filter"] = Command::object();
  find["batchSize"] = 100;
  Document reply = legacy(find.dump());
  for (;;) {
    if (!reply.is_object() || reply.empty()) return;
    auto cursor = reply.find("cursor");
    if (cursor == reply.end() || !cursor->is_object()) return;
    auto batch = cursor->find("firstBatch");
    if (batch == cursor->end()) batch = cursor->find("nextBatch");
    if (batch == cursor->end() || !batch->is_array()) throw NativeFailure(invalidBatch);
    for (const Document& document : *batch) {
      if (!document.is_object()) throw NativeFailure(invalidBatch);
    }
    if (!batch->empty()) store.command({{"insert", collection}, {"documents", *batch}});
    auto id = cursorID(*cursor);
    if (!id || *id == 0) return;
    Command more;
    more["getMore"] = *id;
    more["collection"] = collection;
    more["batchSize"] = 100;
    reply = legacy(more.dump());
  }
}

}  // namespace

bool isLocalMongoAddress(const std::string& uri) {
  constexpr std::string_view scheme = "mongodb://";
  if (uri.compare(0, scheme.size(), scheme) != 0) return false;
  std::string_view rest = std::string_view(uri).substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority == "::1") return true;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  if (!port.empty()) {
    if (port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
  }
  return true;
}

std::int64_t importPreviousMacLibrary(NativeEngine& engine, const std::string& uri, PreviousLibraryCommand legacy) {
  auto lock = engine.serialise();
  NativeSQLiteStore* store = engine.store();
  if (!store || !engine.owned()) throw NativeFailure("Start the SQLite engine first.");
  if (!isLocalMongoAddress(uri)) throw NativeFailure("Migration requires the previous local Mac MongoDB address.");
  engine.heartbeat();
  for (const char* collection : collections) {
    if (!store->rows(collection, Document::object()).empty()) {
      throw NativeFailure(
          "Import the previous library into an empty SQLite library. Export/import chapter ZIPs to merge libraries "
          "instead.");
    }
  }

  std::unique_ptr<MongoClient> client;
  if (!legacy) {
    client = std::make_unique<MongoClient>(uri);
    legacy = [&client, database = engine.database()](const std::string& command) { return client->run(database, command); };
  }

  const std::string owner = "sqlite-migration-" + engine.uuid();
  const double now = engine.now();
  Command lease;
  lease["findAndModify"] = "native_leases";
  lease["query"] = {{"_id", "writer"}, {"expires", {{"$lt", now}}}};
  lease["update"] = {{"$set", {{"owner", owner}, {"expires", now + 3600}}}};
  lease["upsert"] = true;
  lease["new"] = true;
  legacy(lease.dump());

  std::int64_t count = 0;
  std::exception_ptr failure;
  try {
    store->transaction([&] {
      for (const char* collection : collections) copyCollection(*store, legacy, collection);
      std::vector<Document> heads = store->rows("native_projects", Document::object());
      for (const Document& head : heads) {
        auto id = head.find("_id");
        if (id == head.end() || !id->is_string()) throw NativeFailure("Previous library has an invalid chapter.");
        (void)load(engine, id->get<std::string>());
      }
      loadWorkingFolders(engine);
      count = static_cast<std::int64_t>(heads.size());
    });
  } catch (...) {
    failure = std::current_exception();
  }

  Command release;
  release["delete"] = "native_leases";
  release["deletes"] = Command::array({{{"q", {{"_id", "writer"}, {"owner", owner}}}, {"limit", 1}}});
  try {
    legacy(release.dump());
  } catch (...) {
  }
  client.reset();
  if (failure) std::rethrow_exception(failure);
  return count;
}

}  // namespace vb
