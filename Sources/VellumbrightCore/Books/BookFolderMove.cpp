#include "VellumbrightCore/Books/BookFolderMove.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/ByteCount.hpp"
#include "VellumbrightCore/Books/BookFolders.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Books/ChapterLocation.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Archives/LibraryRelocation.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TemporaryItem.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;

// Engine state: the chapters of the moves now running, once per running move.
struct FolderMoves {
  std::multiset<std::string> chapters;
};

// Lists the book's chapters as moving for as long as it lives.
class MovingChapters {
 public:
  MovingChapters(NativeEngine& engine, std::vector<std::string> ids) : engine_(engine), ids_(std::move(ids)) {
    auto guard = engine_.serialise();
    auto& moving = engine_.state<FolderMoves>().chapters;
    for (const std::string& id : ids_) moving.insert(id);
  }
  ~MovingChapters() {
    auto guard = engine_.serialise();
    auto& moving = engine_.state<FolderMoves>().chapters;
    for (const std::string& id : ids_) {
      if (auto found = moving.find(id); found != moving.end()) moving.erase(found);
    }
  }
  MovingChapters(const MovingChapters&) = delete;
  MovingChapters& operator=(const MovingChapters&) = delete;

 private:
  NativeEngine& engine_;
  std::vector<std::string> ids_;
};

// Standardised, with links resolved as far as the path exists.
fs::path canonicalPath(const fs::path& path) {
  const fs::path standard = standardisedPath(path);
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(standard, error);
  return error ? standard : standardisedPath(resolved);
}

bool isLocalFolder(const fs::path& root) { return !root.empty() && root.is_absolute(); }

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The mount point field of /proc/self/mountinfo writes space, tab, newline and backslash as
// three octal digits after a backslash.
std::string unescapedMountPoint(const std::string& field) {
  std::string result;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        result.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    result.push_back(field[i]);
  }
  return result;
}

// The mount point holding `path` (an existing, canonical path): the longest one above it; of
// two equal ones the later mount, which hides the earlier.
std::optional<std::string> mountPoint(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return std::nullopt;
  std::optional<std::string> best;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, base, point;
    if (!(fields >> id >> parent >> device >> base >> point)) continue;
    point = unescapedMountPoint(point);
    if (point != path && !inside(path, point)) continue;
    if (!best || point.size() >= best->size()) best = point;
  }
  return best;
}

const NativeVolumeLookup& orSystem(const NativeVolumeLookup& lookup) {
  static const NativeVolumeLookup system = [](const fs::path& path) { return volume(path); };
  return lookup ? lookup : system;
}

// The book's chapter folders that change place, and what that needs, for a root path already
// made canonical.
NativeFolderPlan makePlan(NativeEngine& engine, const std::string& bookID, const std::optional<fs::path>& rootPath,
                          NativeFolderTransfer transfer, const NativeVolumeLookup& volumeOf) {
  auto guard = engine.serialise();
  const NativeBookFolders folders = bookFolders(engine, bookID);
  NativeFolderPlan plan;
  std::int64_t copyBytes = 0;
  for (const NativeChapterFolder& chapter : folders.chapters) {
    const fs::path to = rootPath ? *rootPath / ("book-" + bookID) / ("chapter-" + chapter.id)
                                 : folders.libraryRoot / chapter.id;
    if (standardisedPath(to) == standardisedPath(chapter.folder)) continue;
    NativeFolderMove move;
    move.id = chapter.id;
    move.name = chapter.name;
    move.from = chapter.folder;
    move.to = to;
    move.bytes = chapter.bytes;
    if (transfer == NativeFolderTransfer::move) {
      const NativeVolume from = volumeOf(chapter.folder);
      move.rename = from.id && from.id == volumeOf(to).id;
    }
    if (!move.rename) copyBytes += move.bytes;
    plan.moves.push_back(std::move(move));
  }
  plan.requiredBytes = requiredBytes(copyBytes);
  const NativeVolume target = volumeOf(rootPath ? *rootPath : folders.libraryRoot);
  plan.availableBytes = target.available;
  plan.volumeName = target.name;
  return plan;
}

// The name of the first moving chapter that has render work the move must not pull files
// away from: any job whose status is not one of these four counts.
std::optional<std::string> busyChapter(NativeEngine& engine, const NativeFolderPlan& plan) {
  static const std::set<std::string> finished = {"completed", "failed", "cancelled", "needs-attention"};
  std::set<std::string> busy;
  engine.each("native_render_jobs", Document::object(), [&](Document& job) {
    if (finished.count(fields::text(job, "status").value_or(""))) return;
    if (auto chapter = fields::text(job, "chapter")) busy.insert(*chapter);
  });
  for (const NativeFolderMove& move : plan.moves) {
    if (busy.count(move.id)) return move.name;
  }
  return std::nullopt;
}

[[noreturn]] void refuseBusy(const std::string& name) {
  throw NativeFailure(name + " has active keyframe or video work. Let it finish before moving its files.");
}

// Refuses destinations that overlap a chapter folder of the plan or already hold anything.
void checkDestinations(const NativeFolderPlan& plan) {
  std::vector<std::string> sources;
  for (const NativeFolderMove& move : plan.moves) sources.push_back(canonicalPath(move.from).string());
  for (const NativeFolderMove& move : plan.moves) {
    const std::string destination = standardisedPath(move.to).string();
    for (const std::string& source : sources) {
      if (destination == source || inside(destination, source) || inside(source, destination)) {
        throw NativeFailure("The destination cannot overlap an existing chapter folder.");
      }
    }
    if (!present(destination)) continue;
    if (fs::directory_iterator(destination) != fs::directory_iterator()) {
      throw NativeFailure(move.name + ": the destination already contains files (" + destination +
                          "), possibly an earlier copy kept by Copy. Nothing was changed. Remove or rename that "
                          "folder in the file manager, or choose a different root folder.");
    }
  }
}

// One folder's transfer. An empty folder in the way goes; anything else there stops it.
void transferFolder(const NativeFolderMove& move, const NativeCopyStep& copy) {
  fs::create_directories(move.to.parent_path());
  if (present(move.to) && ::rmdir(move.to.c_str()) != 0) {
    throw fs::filesystem_error("Cannot replace the destination folder", move.to,
                               std::error_code(errno, std::generic_category()));
  }
  if (move.rename) fs::rename(move.from, move.to);
  else NativeLibrary::copyVerified(move.from, move.to, copy);
}

std::string description(const std::error_code& error) {
  std::string text = error.message();
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

}  // namespace

const std::vector<NativeFolderTransfer>& allFolderTransfers() {
  static const std::vector<NativeFolderTransfer> all = {NativeFolderTransfer::move, NativeFolderTransfer::copy};
  return all;
}

std::string rawValue(NativeFolderTransfer transfer) {
  return transfer == NativeFolderTransfer::move ? "move" : "copy";
}

std::optional<NativeFolderTransfer> folderTransfer(const std::string& rawValue) {
  if (rawValue == "move") return NativeFolderTransfer::move;
  if (rawValue == "copy") return NativeFolderTransfer::copy;
  return std::nullopt;
}

bool NativeFolderPlan::enoughSpace() const { return !availableBytes || *availableBytes >= requiredBytes; }

std::int64_t NativeFolderPlan::totalBytes() const {
  std::int64_t total = 0;
  for (const NativeFolderMove& move : moves) total += move.bytes;
  return total;
}

std::int64_t requiredBytes(std::int64_t copyBytes) {
  if (copyBytes <= 0) return 0;
  constexpr std::int64_t margin = 209'715'200;
  return copyBytes + std::max(margin, copyBytes / 50);
}

NativeVolume volume(const fs::path& path) {
  fs::path existing = standardisedPath(path);
  while (!present(existing) && existing != "/" && existing.has_parent_path()) existing = existing.parent_path();
  NativeVolume result;
  struct statvfs space {};
  struct stat status {};
  if (::statvfs(existing.c_str(), &space) != 0 || ::stat(existing.c_str(), &status) != 0) return result;
  result.available = static_cast<std::int64_t>(space.f_bavail) * static_cast<std::int64_t>(space.f_frsize);
  result.id = std::to_string(static_cast<unsigned long long>(status.st_dev));
  std::error_code error;
  const fs::path canonical = fs::canonical(existing, error);
  if (auto point = mountPoint(error ? existing.string() : canonical.string()); point && *point != "/") {
    result.name = fs::path(*point).filename().string();
  }
  return result;
}

NativeFolderPlan planBookFolder(NativeEngine& engine, const std::string& bookID, const std::optional<fs::path>& root,
                                NativeFolderTransfer transfer, const NativeVolumeLookup& volumeOf) {
  if (root && !isLocalFolder(*root)) throw NativeFailure("Choose a folder on this computer or an attached drive.");
  const std::optional<fs::path> rootPath = root ? std::optional(canonicalPath(*root)) : std::nullopt;
  return makePlan(engine, bookID, rootPath, transfer, orSystem(volumeOf));
}

NativeFolderResult migrateBookFolder(NativeEngine& engine, const std::string& bookID, const std::optional<fs::path>& root,
                                     NativeFolderTransfer transfer, const std::function<void(const std::string&)>& progress,
                                     const NativeFolderMoveOptions& options) {
  auto lock = engine.serialise();
  engine.heartbeat();
  std::vector<std::string> bookChapters;
  for (const Chapter& chapter : chapters(engine)) {
    if (chapter.bookId == bookID) bookChapters.push_back(chapter.id);
  }
  // Keyframe and video work stays away from these chapters until the move has ended, however
  // it ends.
  MovingChapters moving(engine, std::move(bookChapters));

  if (root && !isLocalFolder(*root)) throw NativeFailure("Choose a folder on this computer or an attached drive.");
  const std::vector<BookRow> books = bookRows(engine);
  if (std::none_of(books.begin(), books.end(), [&](const BookRow& row) { return row.id == bookID; })) {
    throw NativeFailure("Book not found.");
  }
  std::optional<fs::path> rootPath;
  if (root) {
    fs::create_directories(*root);
    rootPath = canonicalPath(*root);
  }
  const NativeFolderPlan plan = makePlan(engine, bookID, rootPath, transfer, orSystem(options.volume));

  if (!plan.enoughSpace()) {
    throw NativeFailure("Not enough space on " + plan.volumeName.value_or("the destination") + ": " +
                        platform::fileSizeText(plan.requiredBytes) + " needed, " +
                        platform::fileSizeText(*plan.availableBytes) + " available. Nothing was changed.");
  }
  if (auto busy = busyChapter(engine, plan)) refuseBusy(*busy);
  checkDestinations(plan);

  std::vector<const NativeFolderMove*> renames;
  std::vector<const NativeFolderMove*> copies;
  try {
    const std::size_t count = plan.moves.size();
    for (std::size_t index = 0; index < count; ++index) {
      const NativeFolderMove& move = plan.moves[index];
      EngineLockRelease unlocked(lock);
      if (progress) {
        progress(std::string(move.rename ? "Moving" : "Copying and verifying") + " " + move.name + " (" +
                 std::to_string(index + 1) + " of " + std::to_string(count) + ")\u2026");
      }
      transferFolder(move, options.copy);
      (move.rename ? renames : copies).push_back(&move);
    }
    // Work may have started while the folders were on their way: the records must not point
    // it at folders it did not write into.
    if (auto busy = busyChapter(engine, plan)) refuseBusy(*busy);
    for (const NativeFolderMove& move : plan.moves) recordChapterLocation(engine, move.id, move.to);
    recordBookRoot(engine, bookID, rootPath ? std::optional(rootPath->string()) : std::nullopt);
  } catch (...) {
    {
      EngineLockRelease unlocked(lock);
      std::error_code ignored;
      for (const NativeFolderMove* copy : copies) fs::remove_all(copy->to, ignored);
      for (auto rename = renames.rbegin(); rename != renames.rend(); ++rename) {
        fs::rename((*rename)->to, (*rename)->from, ignored);
      }
    }
    for (const NativeFolderMove& move : plan.moves) {
      try {
        recordChapterLocation(engine, move.id, move.from);
      } catch (...) {
      }
    }
    throw;
  }

  NativeFolderResult result;
  result.moves = plan.moves;
  if (transfer == NativeFolderTransfer::move) {
    EngineLockRelease unlocked(lock);
    for (const NativeFolderMove& move : plan.moves) {
      if (move.rename) continue;
      std::error_code error;
      fs::remove_all(move.from, error);
      if (error) {
        result.warnings.push_back("The new folder is active; some old files remain in " + move.from.string() + ": " +
                                  description(error));
      }
    }
  }
  return result;
}

std::set<std::string> movingChapters(NativeEngine& engine) {
  auto guard = engine.serialise();
  const auto& moving = engine.state<FolderMoves>().chapters;
  return {moving.begin(), moving.end()};
}

bool chapterFilesMoving(NativeEngine& engine, const std::string& chapterID) {
  auto guard = engine.serialise();
  return engine.state<FolderMoves>().chapters.count(chapterID) > 0;
}

void moveOrCopy(const fs::path& source, const fs::path& destination, const NativeCopyStep& copy) {
  std::error_code moveError;
  fs::rename(source, destination, moveError);
  if (!moveError) return;
  NativeLibrary::copyVerified(source, destination, copy);
  std::error_code ignored;
  fs::remove_all(source, ignored);
}

}  // namespace vb
