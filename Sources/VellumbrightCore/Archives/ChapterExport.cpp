/*
 * Gathers a chapter's snapshot into a staging folder beside a JSON manifest, has NativeArchive zip
 * that folder, and moves the ZIP to the chosen place. Media are checked and totalled first, so a
 * missing file or an oversized chapter fails before anything is written. The engine's lock is held
 * for reading engine state and released around each slow file step.
 */
#include "VellumbrightCore/Archives/ChapterExport.hpp"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "VellumbrightCore/Archives/ChapterArchive.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TemporaryItem.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptWork.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t archiveByteLimit = 42'949'672'960;  // 40 GiB
constexpr std::size_t archiveFileLimit = 20'000;

// Gives 0 for a missing list, and also for a list in which one item is not an object; otherwise
// its length.
std::int64_t countObjects(const Document& project, const char* key) {
  auto found = project.find(key);
  if (found == project.end() || !found->is_array()) return 0;
  for (const Document& item : *found) {
    if (!item.is_object()) return 0;
  }
  return static_cast<std::int64_t>(found->size());
}

// A hard link costs nothing inside one volume; media kept elsewhere are copied.
void linkOrCopy(const fs::path& source, const fs::path& target) {
  std::error_code linkError;
  fs::create_hard_link(source, target, linkError);
  if (!linkError) return;
  fs::copy_file(source, target);
}

}  // namespace

NativeChapterExportSummary exportChapter(NativeEngine& engine, const std::string& chapterID, const fs::path& to) {
  auto lock = engine.serialise();
  // A chapter still being processed is refused, since its document and media could change under
  // the export.
  if (engine.state<ScriptWork>().chapters.count(chapterID)) {
    throw NativeFailure("Wait for chapter processing to finish before exporting.");
  }
  Document document = load(engine, chapterID).project;
  NativeChapterSnapshot::Result snapshot = NativeChapterSnapshot::current(document);

  std::int64_t total = 0;
  for (const std::string& name : snapshot.files) {
    fs::path file = mediaURL(engine, chapterID, name);
    std::error_code error;
    fs::file_status status = fs::status(file, error);
    // The size is read only when the status call succeeded, and it may set the error itself; both
    // cases, and a name that is not a regular file, end in the same message.
    std::uintmax_t size = error ? 0 : fs::file_size(file, error);
    if (error || !fs::is_regular_file(status)) {
      throw NativeFailure("Current media is missing: " + name + ". Restore it before exporting this chapter.");
    }
    total += static_cast<std::int64_t>(size);
  }
  // Reaching a limit already refuses: 19,999 media files pass and 20,000 do not, as chapter.json
  // adds one more entry to the archive.
  if (snapshot.files.size() >= archiveFileLimit || total >= archiveByteLimit) {
    throw NativeFailure("Chapter exceeds the 40 GB / 20,000-file archive limit.");
  }

  // Staged under the library's root, so media on that volume can be hard-linked instead of copied.
  TemporaryItem exportFolder(engine.root() / (".export-" + engine.uuid()));
  fs::create_directories(exportFolder.path() / "media");

  Document manifest = Document::object();
  manifest["format"] = "vellumbright";
  manifest["version"] = 1;
  manifest["project"] = snapshot.project;
  manifest["files"] = snapshot.files;
  const std::string manifestText = manifest.dump();
  {
    EngineLockRelease unlocked(lock);
    platform::writeFileAtomically(exportFolder.path() / "chapter.json", manifestText, 0600);
  }

  for (const std::string& name : snapshot.files) {
    // The path is looked up while the lock is still held; only the link or copy runs without it.
    fs::path source = mediaURL(engine, chapterID, name);
    EngineLockRelease unlocked(lock);
    linkOrCopy(source, exportFolder.path() / "media" / name);
  }

  // The temporary archive lies in the target's own folder because a rename cannot cross file
  // systems.
  TemporaryItem temporaryArchive(to.parent_path() / (".vellumbright-" + engine.uuid() + ".zip"));
  {
    EngineLockRelease unlocked(lock);
    NativeArchive::create(exportFolder.path(), temporaryArchive.path());
    // rename(2) replaces an existing archive in one step, so a reader never sees half of one.
    if (std::rename(temporaryArchive.path().c_str(), to.c_str()) != 0) {
      throw fs::filesystem_error("Cannot move the chapter archive into place", temporaryArchive.path(), to,
                                 std::error_code(errno, std::generic_category()));
    }
  }

  NativeChapterExportSummary summary;
  summary.takes = countObjects(snapshot.project, "shots");
  summary.files = static_cast<std::int64_t>(snapshot.files.size());
  summary.bytes = total;
  summary.keyframes = countObjects(snapshot.project, "keyframes");
  summary.videos = countObjects(snapshot.project, "renderJobs");
  return summary;
}

}  // namespace vb
