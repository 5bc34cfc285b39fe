/*
 * Copies a library, or one file or folder of it, to a new place and checks the copy against the
 * source, which is left as it was. Ordinary files are copied and compared by SHA-256, while SQLite
 * library files go through SQLite's backup interface and its integrity check. A library copy is
 * built in a hidden folder inside the destination, and its items are moved up only after the
 * checks pass. The copy of a single item is written straight to its target and removed again on
 * failure.
 */
#include "VellumbrightCore/Archives/LibraryRelocation.hpp"

#include <sqlite3.h>

#include <memory>
#include <system_error>
#include <vector>

#include "Platform/Crypto.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/TemporaryItem.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;

const char* const verificationFailed = "Media copy verification failed. The original library is unchanged.";

// Standardised, with links resolved; the folder need not exist.
fs::path resolved(const fs::path& path) {
  // Made absolute and freed of links and closing slashes, so that two spellings of one folder
  // compare equal as text.
  fs::path result = fs::weakly_canonical(fs::absolute(path));
  std::string text = result.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The slash test keeps siblings apart: /a/library starts with /a/lib, but its next character is
// "r", so it is not inside.
bool inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

struct Walk {
  std::vector<fs::path> files;    // relative paths of regular files, in walking order
  std::vector<fs::path> folders;  // relative paths of folders, parents first
};

// Every item below `root`, hidden ones included. A symbolic link anywhere is refused with
// `linkMessage` + (its path when `namePath`).
Walk walk(const fs::path& root, const std::string& unreadable, const std::string& linkMessage, bool namePath) {
  Walk result;
  std::error_code error;
  fs::recursive_directory_iterator items(root, fs::directory_options::none, error);
  if (error) throw NativeFailure(unreadable);
  for (auto end = fs::recursive_directory_iterator(); items != end; items.increment(error)) {
    if (error) throw fs::filesystem_error("Cannot read the library", root, error);
    const fs::directory_entry& entry = *items;
    // The status of the entry itself, not of what it points to; a plain status call would follow
    // the link and hide it.
    fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) throw NativeFailure(namePath ? linkMessage + entry.path().string() : linkMessage);
    fs::path relative = entry.path().lexically_relative(root);
    // Items that are neither folder nor regular file, such as sockets, enter neither list, so
    // copyLibrary leaves them out.
    if (fs::is_directory(status)) result.folders.push_back(relative);
    else if (fs::is_regular_file(status)) result.files.push_back(relative);
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be looked at once more here.
  if (error) throw fs::filesystem_error("Cannot read the library", root, error);
  return result;
}

// A library file of the document store, and the two companions SQLite keeps beside it.
bool isLibraryFile(const fs::path& relative) {
  // Exactly two parts are needed: Library/main.sqlite3 counts, Library/old/main.sqlite3 and
  // main.sqlite3 do not.
  auto first = relative.begin();
  if (first == relative.end() || *first != "Library" || std::distance(relative.begin(), relative.end()) != 2) return false;
  return relative.extension() == ".sqlite3";
}
bool isLibraryCompanion(const fs::path& relative) {
  std::string name = relative.filename().string();
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string tail(suffix);
    if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
      // Library/main.sqlite3-wal loses its four-character tail, and what remains must itself be a
      // library file.
      fs::path base = relative.parent_path() / name.substr(0, name.size() - tail.size());
      if (isLibraryFile(base)) return true;
    }
  }
  return false;
}

struct Connection {
  sqlite3* db = nullptr;
  // SQLite usually hands out a handle even when opening fails, so it is closed in that case too;
  // closing a null one does nothing.
  ~Connection() { sqlite3_close_v2(db); }
};

[[noreturn]] void throwSQLite(sqlite3* db) {
  throw NativeFailure(std::string("SQLite: ") + (db ? sqlite3_errmsg(db) : "out of memory"));
}

bool passesIntegrityCheck(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) return false;
  // A sound file gives a single row "ok"; damage gives rows of other text. The last step confirms
  // that no further row follows.
  bool ok = sqlite3_step(statement) == SQLITE_ROW &&
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) == "ok" &&
            sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  return ok;
}

// One consistent snapshot of a live library file, read through a read-only connection, so a
// writer's half-finished transaction and its write-ahead log never reach the copy. Returns
// whether the copy passes SQLite's integrity check, made on the copy's own connection so that
// closing it folds the copy's log back into the file.
bool backupLibraryFile(const fs::path& source, const fs::path& target) {
  Connection from, to;
  if (sqlite3_open_v2(source.c_str(), &from.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    throwSQLite(from.db);
  }
  // Waits up to five seconds for another connection's lock before reporting the file as busy.
  sqlite3_busy_timeout(from.db, 5000);
  if (sqlite3_open_v2(target.c_str(), &to.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    throwSQLite(to.db);
  }
  sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
  if (!backup) throwSQLite(to.db);
  // -1 copies all pages in one step. The backup is finished before either result is judged, so it
  // is released on failure too.
  int step = sqlite3_backup_step(backup, -1);
  int finish = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finish != SQLITE_OK) throwSQLite(to.db);
  std::error_code ignored;
  // SQLite created the target with default permissions; the source's are carried over, and a
  // failure to do so is ignored.
  fs::permissions(target, fs::status(source).permissions(), ignored);
  return passesIntegrityCheck(to.db);
}

}  // namespace

std::string NativeLibrary::digest(const fs::path& file) {
  try {
    return platform::Crypto::sha256File(file);
  } catch (const platform::CryptoError&) {
    throw NativeFailure("SHA-256 is unavailable.");
  }
}

void NativeLibrary::relocate(const fs::path& from, const fs::path& to, const platform::UuidFunction& uuid) {
  copyLibrary(from, to, uuid);
}

void NativeLibrary::copyLibrary(const fs::path& from, const fs::path& to, const platform::UuidFunction& uuid) {
  const fs::path source = resolved(from);
  const fs::path destination = resolved(to);
  // Nesting is refused both ways, since one tree would then contain the other and the copy would
  // mix with its source.
  if (source == destination || inside(destination.string(), source.string()) ||
      inside(source.string(), destination.string())) {
    throw NativeFailure("Choose a separate folder outside the current media library.");
  }
  // An iterator equal to the end iterator means an empty folder. The destination must exist, or
  // opening it throws.
  if (fs::directory_iterator(destination) != fs::directory_iterator()) {
    throw NativeFailure("Choose an empty folder so existing files cannot be overwritten.");
  }
  // Being inside the destination, the copy can later be renamed into place without moving any data
  // across file systems.
  TemporaryItem temporary(destination / (".vellumbright-copy-" + (uuid ? uuid() : platform::Uuid::make())));

  if (!fs::exists(source)) {
    fs::create_directories(temporary.path());
  } else {
    Walk tree = walk(source, "Cannot read the current library.",
                     "The library contains a symbolic link. Resolve it before changing location.", false);
    // The second argument gives the new folder the attributes of the existing one. Parents come
    // first in the list, so each folder's parent is there when it is made.
    fs::create_directory(temporary.path(), source);
    for (const fs::path& folder : tree.folders) fs::create_directory(temporary.path() / folder, source / folder);
    bool librariesIntact = true;
    std::vector<fs::path> plainFiles;
    for (const fs::path& file : tree.files) {
      // The log and shared-memory files are left out because the backup already includes what the
      // log holds.
      if (isLibraryCompanion(file)) continue;
      if (isLibraryFile(file)) {
        // The backup call stands left of `&&` so that it runs even after an earlier library file
        // has failed its check.
        librariesIntact = backupLibraryFile(source / file, temporary.path() / file) && librariesIntact;
      } else {
        fs::copy_file(source / file, temporary.path() / file);
        // Only these are compared by digest; a backed-up library file may differ in bytes from its
        // source and still hold the same content.
        plainFiles.push_back(file);
      }
    }
    if (!librariesIntact) throw NativeFailure(verificationFailed);
    for (const fs::path& file : plainFiles) {
      if (digest(source / file) != digest(temporary.path() / file)) throw NativeFailure(verificationFailed);
    }
  }
  // The names are gathered first, because renaming items while listing their folder could disturb
  // the listing.
  std::vector<fs::path> items;
  for (const auto& item : fs::directory_iterator(temporary.path())) items.push_back(item.path().filename());
  for (const fs::path& item : items) fs::rename(temporary.path() / item, destination / item);
}

void NativeLibrary::copyVerified(const fs::path& from, const fs::path& to,
                                 const std::function<void(const fs::path&, const fs::path&)>& copy) {
  const fs::path source = resolved(from);
  // A single file is its own tree of one file, named by its own name.
  const bool singleFile = fs::is_regular_file(fs::symlink_status(source));
  // The one empty path makes the comparison loop run once; the digests then use the file paths
  // themselves, as joining an empty path would add a slash.
  Walk tree = singleFile ? Walk{{fs::path()}, {}}
                         : walk(source, "Cannot read " + source.string() + ".", "Cannot move a symbolic link: ", true);
  // This test stays outside the try block: the handler deletes the target, which must not happen
  // to something that was there before.
  if (fs::exists(fs::symlink_status(to))) {
    throw fs::filesystem_error("Cannot copy", source, to, std::make_error_code(std::errc::file_exists));
  }
  // Whatever this call wrote goes again when the copy fails or differs; the source stays.
  try {
    // A caller's own copy function replaces the standard recursive copy, but its result is
    // compared in the same way.
    if (copy) copy(source, to);
    else fs::copy(source, to, fs::copy_options::recursive);
    for (const fs::path& file : tree.files) {
      if (singleFile ? digest(source) != digest(to) : digest(source / file) != digest(to / file)) {
        const std::string name = singleFile ? source.filename().string() : file.string();
        throw NativeFailure("Copy verification failed for " + name + ". The original files were kept.");
      }
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
    throw;
  }
}

}  // namespace vb
