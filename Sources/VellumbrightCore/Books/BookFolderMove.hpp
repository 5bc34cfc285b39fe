#pragma once
// Moving or copying a book's chapter folders to a new root folder, or back into the library
// folder: a plan the user sees first, then the change itself, which checks everything before
// it touches a file, transfers one folder at a time (a rename on one volume, otherwise a copy
// verified by digest), records the new places only once every folder has arrived, and puts
// everything back when something fails on the way.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vb {

class NativeEngine;

enum class NativeFolderTransfer {
  move,  // the files end up only in the new place
  copy,  // every folder is copied and verified; the old folders stay as a backup
};

// "move" and "copy", in that order.
const std::vector<NativeFolderTransfer>& allFolderTransfers();
std::string rawValue(NativeFolderTransfer transfer);
// None for any other text.
std::optional<NativeFolderTransfer> folderTransfer(const std::string& rawValue);

struct NativeFolderMove {
  std::string id;              // the chapter id
  std::string name;            // the chapter's name
  std::filesystem::path from;  // the chapter folder now
  std::filesystem::path to;    // the chapter folder after the change
  std::int64_t bytes = 0;      // folderSize of `from`
  bool rename = false;         // moved by a rename within one volume; otherwise copied and verified

  bool operator==(const NativeFolderMove&) const = default;
};

struct NativeFolderPlan {
  std::vector<NativeFolderMove> moves;  // only the folders that change place, in chapter order
  std::int64_t requiredBytes = 0;       // free space the change needs on the target volume
  std::optional<std::int64_t> availableBytes;
  std::optional<std::string> volumeName;

  // True when the volume does not report its free space.
  bool enoughSpace() const;
  // Every move's bytes, renames included: what changes place.
  std::int64_t totalBytes() const;

  bool operator==(const NativeFolderPlan&) const = default;
};

struct NativeFolderResult {
  std::vector<NativeFolderMove> moves;
  std::vector<std::string> warnings;  // finished sentences; empty when nothing went wrong

  bool operator==(const NativeFolderResult&) const = default;
};

// What the file system reports about the volume holding a path.
struct NativeVolume {
  std::optional<std::string> id;  // the same text for two folders on one volume
  std::optional<std::string> name;
  std::optional<std::int64_t> available;

  bool operator==(const NativeVolume&) const = default;
};

using NativeVolumeLookup = std::function<NativeVolume(const std::filesystem::path&)>;

// Copies `from` (a file or a folder) to `to`; the verified copy checks what it wrote.
using NativeCopyStep = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The volume of the first existing folder at or above `path`: its device number as `id`, the
// last component of its mount point as `name` (none for "/"), and the space an unprivileged
// user may still fill as `available`. Never fails: what cannot be read is absent.
NativeVolume volume(const std::filesystem::path& path);

// The free space a copy of `copyBytes` needs: nothing for nothing, else the bytes plus a margin
// of 200 MiB or a fiftieth of them, whichever is larger.
std::int64_t requiredBytes(std::int64_t copyBytes);

// The plan for giving the book's chapter folders the root `root` (none: back into the library
// folder). Reads only. Fails with "Choose a folder on this computer or an attached drive." for
// a root that is not an absolute local path, and with "Book not found.". `volumeOf` replaces
// `volume` (tests).
NativeFolderPlan planBookFolder(NativeEngine& engine, const std::string& bookID,
                                const std::optional<std::filesystem::path>& root, NativeFolderTransfer transfer,
                                const NativeVolumeLookup& volumeOf = {});

// Outside calls of a folder move; empty functions take the system's.
struct NativeFolderMoveOptions {
  NativeVolumeLookup volume;
  NativeCopyStep copy;  // the plain copy inside the verified copy
};

// Carries out a fresh plan. Renews the writer lease first. `progress` gets one sentence before
// each folder ("Moving Ch1 (1 of 2)…", "Copying and verifying Ch1 (1 of 2)…") and is called
// without the engine's lock. Every refusal comes before any chapter folder or record changes;
// a failed transfer or record puts back what this call did and is passed on unchanged. While
// the call runs, the book's chapters are listed by `movingChapters`.
NativeFolderResult migrateBookFolder(NativeEngine& engine, const std::string& bookID,
                                     const std::optional<std::filesystem::path>& root, NativeFolderTransfer transfer,
                                     const std::function<void(const std::string&)>& progress,
                                     const NativeFolderMoveOptions& options = {});

// The chapters whose folders a move is changing right now. Work that writes into a chapter's
// folder (keyframes, videos) refuses to start for them.
std::set<std::string> movingChapters(NativeEngine& engine);
bool chapterFilesMoving(NativeEngine& engine, const std::string& chapterID);

// Moves a file or folder to `destination` (which must not exist). Where a move is impossible
// (another volume), copies it with a verified copy and removes the source only once the copy
// matched it; a failed or differing copy leaves the source alone and no copy behind and is
// passed on. A failure to remove the source afterwards is ignored.
void moveOrCopy(const std::filesystem::path& source, const std::filesystem::path& destination,
                const NativeCopyStep& copy = {});

}  // namespace vb
