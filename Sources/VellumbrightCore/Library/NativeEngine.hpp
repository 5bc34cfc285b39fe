#pragma once
// The one object that owns an open library: its document store, its writer lease, and the
// state that features keep while the library is open.
//
// Every public operation is atomic with respect to the others: it holds the engine's fair lock
// while it runs. A feature that needs several steps without interruption takes `serialise()`
// and calls the operations inside it; the operations notice that the calling thread already
// holds the lock and do not take it again.
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "VellumbrightCore/Library/FairMutex.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeSQLiteStore;

// Another engine holds a live writer lease on the library.
struct NativeLeaseBusy : std::exception {
  // Seconds until the other holder's lease runs out, 0 to 30.
  double secondsLeft = 0;
  NativeLeaseBusy() = default;
  explicit NativeLeaseBusy(double seconds) : secondsLeft(seconds) {}
  const char* what() const noexcept override;
};

// Another engine took the writer lease while this one held it.
struct NativeLeaseLost : std::exception {
  const char* what() const noexcept override;
};

// The library name is not one the studio accepts.
struct LaunchConfigurationError : std::exception {
  enum class Kind { database };
  Kind kind = Kind::database;
  LaunchConfigurationError() = default;
  explicit LaunchConfigurationError(Kind k) : kind(k) {}
  const char* what() const noexcept override;
  friend bool operator==(const LaunchConfigurationError& a, const LaunchConfigurationError& b) {
    return a.kind == b.kind;
  }
};

// Outside calls the engine makes; tests inject them. Empty `now` and `uuid` take the system's.
struct NativeEngineOptions {
  std::function<double()> now;          // seconds since 1970
  std::function<std::string()> uuid;    // upper-case UUID text
  // A line for the engine log about work the engine skipped without failing; empty: no log.
  std::function<void(const std::string&)> log = {};
};

class NativeEngine {
 public:
  // Nothing is opened here.
  NativeEngine(std::string database, std::filesystem::path root, NativeEngineOptions options = {});
  ~NativeEngine();
  NativeEngine(const NativeEngine&) = delete;
  NativeEngine& operator=(const NativeEngine&) = delete;

  // Opens the library for the studio: takes the writer lease and repairs what a stop left behind.
  void connect();
  // Opens the library for the stage app, never taking the lease. With `stageReferences` the
  // connection is writable but writes are confined to stage references and billing inserts.
  void connectReadOnly(bool stageReferences);
  // Renews the writer lease, or takes it back after it lapsed while no other engine took it.
  void heartbeat();
  // Stops the features' running work (render tasks), gives the lease up and closes the library.
  // Never throws. Must not be called while the calling thread holds `serialise()`: the running
  // work needs the lock to stop.
  void close();

  // The single door to the document store.
  Document command(const Document& command);
  // Every matching document, draining the store's cursor. (Two overloads in place of a
  // defaulted `std::nullopt`, so this header needs only the JSON forward declarations.)
  std::vector<Document> find(std::string_view collection, const Document& filter);
  std::vector<Document> find(std::string_view collection, const Document& filter,
                             const std::optional<Document>& projection);
  // The documents `find` would return, handed to `visit` one at a time as they are read: for
  // readers of whole collections that keep only what they take from each document.
  void each(std::string_view collection, const Document& filter, const std::function<void(Document&)>& visit);

  const std::string& owner() const { return owner_; }
  bool owned() const { return owned_.load(); }
  // Set by close(), cleared when a connection opens; long-running work stops when it is set.
  bool closing() const { return closing_.load(); }
  bool stageWriter() const { return stageWriter_.load(); }
  const std::string& database() const { return database_; }
  const std::filesystem::path& root() const { return root_; }
  // The injected clock and UUID source, for features that must agree with the engine.
  double now() const;
  std::string uuid() const;
  // Writes a line to the engine log, when there is one. Never throws.
  void log(const std::string& line) const noexcept;

  // The open store, or null; use it only while holding `serialise()`.
  NativeSQLiteStore* store();
  // The engine's fair lock: callers enter first come, first served. When the calling thread
  // already holds it, the returned lock owns nothing and the outer holder keeps the lock.
  std::unique_lock<FairMutex> serialise();

  // State a feature keeps on the engine, created on first use and kept for the engine's life.
  template <class S>
  S& state() {
    return *static_cast<S*>(stateSlot(std::type_index(typeid(S)), [] {
      return std::shared_ptr<void>(std::make_shared<S>());
    }));
  }

 private:
  std::unique_lock<FairMutex> enter();
  void* stateSlot(std::type_index type, std::shared_ptr<void> (*make)());
  void requireLibraryName() const;
  void takeLeaseAtConnect(double now);
  NativeLeaseBusy leaseBusy(double now);
  void release();
  void pruneChapterHistory();
  void closeStore() noexcept;
  void checkStageWrite(const Document& command, std::string_view operation,
                       const std::string& collection) const;
  void checkLeaseForWrite(const Document& command, std::string_view operation,
                          const std::string& collection) const;

  FairMutex lock_;
  NativeEngineOptions options_;
  std::unique_ptr<NativeSQLiteStore> store_;
  std::string database_;
  std::filesystem::path root_;
  std::string owner_;
  std::atomic<bool> owned_{false};
  std::atomic<bool> stageWriter_{false};
  std::atomic<bool> closing_{false};
  // Set while the open connection came from connect(): only then does a lost lease refuse writes.
  bool writerConnection_ = false;

  std::mutex statesMutex_;
  // Declared last so feature state (render tasks among it) goes before the store does.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vb
