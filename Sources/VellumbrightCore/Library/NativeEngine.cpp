#include "VellumbrightCore/Library/NativeEngine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Library/NativeEngineSteps.hpp"
#include "VellumbrightCore/Library/NativeSQLiteStore.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {

namespace {

constexpr double leaseSeconds = 30;
constexpr int batchSize = 1000;

// The order in which a command's operation is looked up.
constexpr std::array<std::string_view, 8> operations{
    "findAndModify", "createIndexes", "ping", "find", "getMore", "insert", "update", "delete"};

bool isWrite(std::string_view operation) {
  return operation == "insert" || operation == "update" || operation == "delete" ||
         operation == "findAndModify";
}

// "vellumbright_desktop", optionally followed by "_" and 1 to 35 of [A-Za-z0-9_-].
bool isLibraryName(std::string_view name) {
  constexpr std::string_view base = "vellumbright_desktop";
  if (!name.starts_with(base)) return false;
  std::string_view rest = name.substr(base.size());
  if (rest.empty()) return true;
  if (rest.front() != '_') return false;
  rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 35) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// An integral number: 3 and 3.0 both give 3; 3.5, text and Booleans give nothing.
std::optional<std::int64_t> integral(const Document& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    if (number < -9.2233720368547758e18 || number >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

bool mentionsDuplicate(const NativeFailure& failure) {
  return failure.message.find("E11000") != std::string::npos;
}

// The lease command: take the "writer" document when it has lapsed or already names `owner`.
Document leaseCommand(const std::string& owner, double now, bool ownerFirst) {
  Document expired = {{"expires", {{"$lt", now}}}};
  Document mine = {{"owner", owner}};
  Document either = ownerFirst ? Document::array({mine, expired}) : Document::array({expired, mine});
  return {{"findAndModify", "native_leases"},
          {"query", {{"_id", "writer"}, {"$or", either}}},
          {"update", {{"$set", {{"owner", owner}, {"expires", now + leaseSeconds}}}}},
          {"upsert", true},
          {"new", true}};
}

bool leaseNames(const Document& reply, const std::string& owner) {
  const auto value = reply.find("value");
  if (value == reply.end() || !value->is_object()) return false;
  const auto holder = value->find("owner");
  return holder != value->end() && holder->is_string() && holder->get_ref<const std::string&>() == owner;
}

}  // namespace

const char* NativeLeaseBusy::what() const noexcept {
  return "Another Vellumbright engine is using this library. Quit the other copy of Vellumbright, then "
         "start the engine again.";
}

const char* NativeLeaseLost::what() const noexcept {
  return "Another Vellumbright engine took over this database. Close it, then start this engine again.";
}

const char* LaunchConfigurationError::what() const noexcept {
  return "Choose a library name beginning with vellumbright_desktop in Settings → Engine & Storage.";
}

NativeEngine::NativeEngine(std::string database, std::filesystem::path root, NativeEngineOptions options)
    : options_(std::move(options)), database_(std::move(database)), root_(std::move(root)) {
  if (!options_.now) options_.now = [] { return platform::Clock::now(); };
  if (!options_.uuid) options_.uuid = [] { return platform::Uuid::make(); };
  owner_ = options_.uuid();
}

NativeEngine::~NativeEngine() {
  // Features' tasks may still use the engine: stop them while everything they touch is alive.
  // The lease is left to expire, as after any stop without close().
  {
    auto guard = enter();
    closing_ = true;
  }
  nativeEngineSteps().stopWork(*this);
  closeStore();
}

double NativeEngine::now() const { return options_.now(); }

std::string NativeEngine::uuid() const { return options_.uuid(); }

void NativeEngine::log(const std::string& line) const noexcept {
  if (!options_.log) return;
  try {
    options_.log(line);
  } catch (...) {
  }
}

NativeSQLiteStore* NativeEngine::store() { return store_.get(); }

std::unique_lock<FairMutex> NativeEngine::serialise() { return enter(); }

std::unique_lock<FairMutex> NativeEngine::enter() {
  if (lock_.heldByCurrentThread()) return std::unique_lock<FairMutex>(lock_, std::defer_lock);
  return std::unique_lock<FairMutex>(lock_);
}

void* NativeEngine::stateSlot(std::type_index type, std::shared_ptr<void> (*make)()) {
  {
    std::lock_guard guard(statesMutex_);
    if (auto found = states_.find(type); found != states_.end()) return found->second.get();
  }
  // Made outside the map's lock, so a state whose construction reaches for another state works.
  std::shared_ptr<void> made = make();
  std::lock_guard guard(statesMutex_);
  return states_.try_emplace(type, std::move(made)).first->second.get();
}

void NativeEngine::requireLibraryName() const {
  if (!isLibraryName(database_)) throw LaunchConfigurationError(LaunchConfigurationError::Kind::database);
}

void NativeEngine::connect() {
  auto guard = enter();
  if (store_) throw NativeFailure("The native engine is already connected.");
  closing_ = false;
  requireLibraryName();
  store_ = std::make_unique<NativeSQLiteStore>(root_ / "Library" / (database_ + ".sqlite3"), false, options_.uuid);
  writerConnection_ = true;
  try {
    command({{"ping", 1}});
    const NativeEngineSteps& steps = nativeEngineSteps();
    const double now = this->now();
    takeLeaseAtConnect(now);
    steps.interrupted(*this, now);
    try {
      command({{"createIndexes", "native_parts"},
               {"indexes", {{{"key", {{"project", 1}, {"generation", 1}, {"index", 1}}},
                             {"name", "project_generation"}}}}});
    } catch (...) {
    }
    try {
      steps.indexes(*this);
    } catch (...) {
    }
    pruneChapterHistory();
    try {
      steps.recover(*this);
    } catch (...) {
    }
    command({{"createIndexes", "native_take_rows"},
             {"indexes",
              {{{"key", {{"project", 1}, {"generation", 1}, {"ordinal", 1}}}, {"name", "take_window"}},
               {{"key", {{"project", 1}, {"generation", 1}, {"takeID", 1}}}, {"name", "take_identity"}}}}});
    steps.resume(*this);
    std::filesystem::create_directories(root_);
    loadWorkingFolders(*this);
  } catch (...) {
    if (owned_) {
      try {
        release();
      } catch (...) {
      }
    }
    closeStore();
    closing_ = false;
    throw;
  }
}

void NativeEngine::connectReadOnly(bool stageReferences) {
  auto guard = enter();
  if (store_) throw NativeFailure("The native engine is already connected.");
  closing_ = false;
  stageWriter_ = stageReferences;
  store_ = std::make_unique<NativeSQLiteStore>(root_ / "Library" / (database_ + ".sqlite3"), !stageReferences,
                                               options_.uuid);
  writerConnection_ = false;
  try {
    loadWorkingFolders(*this);
  } catch (...) {
    closeStore();
    throw;
  }
}

void NativeEngine::takeLeaseAtConnect(double now) {
  Document reply;
  try {
    reply = command(leaseCommand(owner_, now, false));
  } catch (const NativeFailure& failure) {
    // The upsert tried to add a second "writer" document: a live lease of another engine.
    if (mentionsDuplicate(failure)) throw leaseBusy(now);
    throw;
  }
  if (!leaseNames(reply, owner_)) throw leaseBusy(now);
  owned_ = true;
}

NativeLeaseBusy NativeEngine::leaseBusy(double now) {
  double expires = now + leaseSeconds;
  try {
    const auto leases = find("native_leases", {{"_id", "writer"}});
    if (!leases.empty()) {
      const auto field = leases.front().find("expires");
      if (field != leases.front().end() && field->is_number()) expires = field->get<double>();
    }
  } catch (...) {
  }
  return NativeLeaseBusy(std::min(leaseSeconds, std::max(0.0, expires - now)));
}

void NativeEngine::heartbeat() {
  auto guard = enter();
  if (!store_ || closing_) throw NativeFailure("The native engine is not connected.");
  const double now = this->now();
  Document reply;
  try {
    reply = command(leaseCommand(owner_, now, true));
  } catch (const NativeFailure& failure) {
    if (mentionsDuplicate(failure)) {
      owned_ = false;
      throw NativeLeaseLost();
    }
    throw;
  }
  if (!leaseNames(reply, owner_)) {
    owned_ = false;
    throw NativeLeaseLost();
  }
  owned_ = true;
}

void NativeEngine::release() {
  command({{"delete", "native_leases"}, {"deletes", {{{"q", {{"_id", "writer"}, {"owner", owner_}}}, {"limit", 1}}}}});
  owned_ = false;
}

void NativeEngine::close() {
  try {
    {
      auto guard = enter();
      closing_ = true;
    }
    nativeEngineSteps().stopWork(*this);
    auto guard = enter();
    if (owned_) {
      try {
        release();
      } catch (...) {
      }
    }
    closeStore();
  } catch (...) {
  }
}

void NativeEngine::closeStore() noexcept {
  writerConnection_ = false;
  if (!store_) return;
  try {
    store_->close();
  } catch (...) {
  }
  store_.reset();
}

void NativeEngine::checkStageWrite(const Document& command, std::string_view operation,
                                   const std::string& collection) const {
  const auto allowed = [](std::string_view op, std::string_view target) {
    return !isWrite(op) || target == "native_stage_references" || (target == "native_billing" && op == "insert");
  };
  const NativeFailure refusal("Vellumbright Stage can't change the library.");
  if (!allowed(operation, collection)) throw refusal;
  // The store runs the first of its operations whose value is a collection name, which need not
  // be the one looked up above: every such operation must pass.
  for (std::string_view name : operations) {
    const auto value = command.find(name);
    if (value != command.end() && value->is_string() && !allowed(name, value->get_ref<const std::string&>()))
      throw refusal;
  }
}

void NativeEngine::checkLeaseForWrite(const Document& command, std::string_view operation,
                                      const std::string& collection) const {
  // Writes to the lease itself stay open, so a heartbeat can take the lease back.
  const auto refused = [](std::string_view op, std::string_view target) {
    return isWrite(op) && target != "native_leases";
  };
  if (refused(operation, collection)) throw NativeLeaseLost();
  for (std::string_view name : operations) {
    const auto value = command.find(name);
    if (value != command.end() && value->is_string() && refused(name, value->get_ref<const std::string&>()))
      throw NativeLeaseLost();
  }
}

Document NativeEngine::command(const Document& command) {
  auto guard = enter();
  if (!store_) throw NativeFailure("Open the SQLite library first.");
  std::string_view operation;
  if (command.is_object()) {
    for (std::string_view name : operations) {
      if (command.contains(name)) {
        operation = name;
        break;
      }
    }
  }
  if (operation.empty()) throw NativeFailure("Unknown database operation.");
  const Document& value = command.find(operation).value();
  const std::string collection = value.is_string() ? value.get<std::string>() : std::string();
  if (stageWriter_) checkStageWrite(command, operation, collection);
  // A writer that lost its lease must not write beside the engine that took it.
  if (writerConnection_ && !owned_) checkLeaseForWrite(command, operation, collection);
  return store_->command(command);
}

std::vector<Document> NativeEngine::find(std::string_view collection, const Document& filter) {
  return find(collection, filter, std::nullopt);
}

std::vector<Document> NativeEngine::find(std::string_view collection, const Document& filter,
                                         const std::optional<Document>& projection) {
  auto guard = enter();
  Document request = {{"find", collection}, {"filter", filter}, {"batchSize", batchSize}};
  if (projection) request["projection"] = *projection;
  Document reply = command(request);
  std::vector<Document> answer;
  for (;;) {
    if (!reply.is_object()) break;
    const auto cursor = reply.find("cursor");
    if (cursor == reply.end() || !cursor->is_object()) break;
    auto batch = cursor->find("firstBatch");
    if (batch == cursor->end()) batch = cursor->find("nextBatch");
    if (batch != cursor->end() && batch->is_array() &&
        std::all_of(batch->begin(), batch->end(), [](const Document& d) { return d.is_object(); })) {
      answer.reserve(answer.size() + batch->size());
      for (Document& document : *batch) answer.push_back(std::move(document));
    }
    const auto id = cursor->find("id");
    const std::optional<std::int64_t> cursorId = id == cursor->end() ? std::nullopt : integral(*id);
    if (!cursorId || *cursorId == 0) break;
    reply = command({{"getMore", *cursorId}, {"collection", collection}, {"batchSize", batchSize}});
    if (reply.empty()) break;
  }
  return answer;
}

void NativeEngine::each(std::string_view collection, const Document& filter,
                        const std::function<void(Document&)>& visit) {
  auto guard = enter();
  if (!store_) throw NativeFailure("Open the SQLite library first.");
  store_->each(collection, filter, visit);
}

void NativeEngine::pruneChapterHistory() {
  // Pruning is clean-up work: what it can't remove now, a later connect or save removes.
  std::vector<Document> heads;
  try {
    heads = find("native_projects", Document::object());
  } catch (...) {
    log("Couldn't look for old chapter versions to remove: " + describeFailure(std::current_exception(), "unknown error"));
    return;
  }
  for (const Document& head : heads) {
    const auto id = head.find("_id");
    const auto generation = head.find("generation");
    if (id == head.end() || !id->is_string() || generation == head.end() || !generation->is_string()) continue;
    std::vector<Document> stale;
    try {
      stale = find("native_parts", {{"project", *id}, {"generation", {{"$ne", *generation}}}},
                   Document{{"generation", 1}});
    } catch (...) {
      log("Couldn't look for old versions of chapter " + id->get<std::string>() + " to remove: " +
          describeFailure(std::current_exception(), "unknown error"));
      continue;
    }
    std::set<std::string> generations;
    for (const Document& piece : stale) {
      const auto old = piece.find("generation");
      if (old != piece.end() && old->is_string()) generations.insert(old->get<std::string>());
    }
    for (const std::string& old : generations) {
      try {
        command({{"delete", "native_parts"},
                 {"deletes", {{{"q", {{"project", *id}, {"generation", old}}}, {"limit", 0}}}}});
      } catch (...) {
        log("Couldn't remove old version " + old + " of chapter " + id->get<std::string>() + ": " +
            describeFailure(std::current_exception(), "unknown error"));
      }
    }
  }
}

}  // namespace vb
