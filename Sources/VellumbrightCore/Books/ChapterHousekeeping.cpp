/*
 * Renames, summarises and deletes single chapters under the engine's lock. Deletion runs in a
 * fixed order: checks, folder renamed aside, project document deleted, dependent records deleted,
 * folder removed. A failure up to the document's deletion leaves the chapter in the store and
 * tries to put its folder back; after that point nothing is rolled back.
 */
#include "VellumbrightCore/Books/ChapterHousekeeping.hpp"

#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Books/BookFolders.hpp"
#include "VellumbrightCore/Books/ChapterLocation.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;

// Elements of a list, whatever they are; 0 for a missing key or anything but a list.
std::int64_t count(const Document& document, const char* key) {
  auto found = document.find(key);
  return found != document.end() && found->is_array() ? static_cast<std::int64_t>(found->size()) : 0;
}

// A job of the chapter that deletion would pull the folder away from: it is neither archived
// nor halted, and its status is not a settled one.
bool active(const Document& job) {
  // Lists the settled states rather than the running ones, so an unknown or missing status counts
  // as active and blocks deletion.
  static const std::set<std::string> settled = {"completed",        "failed",           "error",  "cancelled",
                                                "terminal_unknown", "submission_unknown", "halted", "needs-attention"};
  // The presence of either key decides, whatever its value, even null.
  if (job.contains("archivedAt") || job.contains("haltedAt")) return false;
  return !settled.count(fields::text(job, "status").value_or(""));
}

// In the MongoDB form of this command, limit 1 removes at most one match and limit 0 removes all
// of them.
Document deleteCommand(const char* collection, const std::string& key, const std::string& value, int limit) {
  return {{"delete", collection}, {"deletes", Document::array({{{"q", {{key, value}}}, {"limit", limit}}})}};
}

// What went wrong, as the end of a sentence that goes on after it.
std::string description(const std::exception& error) {
  // A file system error's what() may repeat the paths, so its bare reason is used instead. Final
  // full stops go because the caller adds its own: "Permission denied." becomes "Permission
  // denied".
  std::string text;
  if (const auto* fileError = dynamic_cast<const fs::filesystem_error*>(&error)) text = fileError->code().message();
  else text = error.what();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

void renameChapter(NativeEngine& engine, const std::string& chapterID, const std::string& name) {
  auto lock = engine.serialise();
  engine.heartbeat();
  const std::string trimmed = platform::Text::trimmed(name);
  if (trimmed.empty()) throw NativeFailure("Enter a chapter name.");
  if (platform::Text::graphemeCount(trimmed) > 200) {
    throw NativeFailure("Use a chapter name of 200 characters or fewer.");
  }
  LoadedChapter loaded = load(engine, chapterID);
  // A chapter without a text book id has no siblings to compare with and skips the clash check.
  if (const auto bookID = fields::text(loaded.project, "bookId")) {
    bool clash = false;
    engine.each("native_projects", Document::object(), [&](Document& other) {
      // The chapter itself is left out, so changing "intro" to "Intro" is no clash. The callback
      // cannot end the walk, so once a clash is found the remaining chapters are just passed over.
      if (clash || fields::text(other, "_id") == chapterID || fields::text(other, "bookId") != bookID) return;
      clash = platform::Text::equalsIgnoringCaseAndDiacritics(fields::text(other, "chapter").value_or(""), trimmed);
    });
    if (clash) throw NativeFailure("This book already has a chapter called \u201C" + trimmed + "\u201D.");
  }
  // This comparison is exact, unlike the clash check, so a change of case or accents alone is
  // still saved.
  if (fields::text(loaded.project, "chapter") == trimmed) return;
  loaded.project["chapter"] = trimmed;
  // The lock has been held since the load, and the revision passed on is the one read with this
  // document.
  save(engine, loaded.project, loaded.revision);
}

NativeChapterDeletionSummary chapterDeletionSummary(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  const Document project = load(engine, chapterID).project;
  NativeChapterDeletionSummary summary;
  summary.chapterID = chapterID;
  summary.bookID = fields::text(project, "bookId");
  summary.chapter = fields::text(project, "chapter").value_or("Chapter");
  // These counts come from the lists in the chapter document, not from the separate job, part or
  // take collections.
  summary.takes = count(project, "shots");
  summary.keyframes = count(project, "keyframes");
  summary.renders = count(project, "renderJobs");
  summary.storyboards = count(project, "storyboards");
  summary.folder = chapterFolder(engine, chapterID);
  summary.bytes = chapterFolderSize(summary.folder);
  return summary;
}

void deleteChapter(NativeEngine& engine, const std::string& chapterID,
                   const std::function<void(const fs::path&)>& remove) {
  auto lock = engine.serialise();
  engine.heartbeat();
  // The id becomes part of the folder names compared below, so its form is checked before any use.
  if (!platform::Uuid::isValid(chapterID)) throw NativeFailure("Invalid chapter.");
  // The document itself is not needed; an exception from loading ends the deletion before anything
  // has changed.
  load(engine, chapterID);

  std::int64_t activeJobs = 0;
  for (const Document& job : engine.find("native_render_jobs", {{"chapter", chapterID}})) {
    if (active(job)) ++activeJobs;
  }
  if (activeJobs > 0) {
    throw NativeFailure("Stop active chapter work in the Render Queue before deleting this chapter (" +
                        std::to_string(activeJobs) + " active job(s)).");
  }

  // Only a folder named for this chapter is ever removed, wherever its record points.
  const fs::path folder = standardisedPath(chapterFolder(engine, chapterID));
  const std::string folderName = folder.filename().string();
  // For an id X, the last path component must be exactly "X" or "chapter-X". A record pointing at
  // a shared parent folder is refused, since the whole folder would be removed.
  if (folderName != chapterID && folderName != "chapter-" + chapterID) {
    throw NativeFailure("The chapter folder location is unexpected. Nothing was deleted.");
  }
  // A sibling of the chapter folder, so setting it aside is a rename within one parent rather than
  // a copy; the fresh id keeps it apart from earlier leftovers.
  const fs::path hidingPlace = folder.parent_path() / (".deleted-" + engine.uuid());
  std::error_code missing;
  // Looks at the entry itself without following a link, so a dangling link still counts as
  // present. A chapter whose folder was never created skips the folder steps.
  const bool hidden = fs::exists(fs::symlink_status(folder, missing));
  // Throws on failure, while the records are still untouched.
  if (hidden) fs::rename(folder, hidingPlace);

  try {
    engine.command(deleteCommand("native_projects", "_id", chapterID, 1));
  } catch (...) {
    // An error in moving the folder back is swallowed so that the caller receives the store's
    // original failure.
    if (hidden) {
      std::error_code ignored;
      fs::rename(hidingPlace, folder, ignored);
    }
    throw;
  }
  // The chapter is gone; what is left behind below is read by nothing.
  for (const Document& command : {deleteCommand("native_parts", "project", chapterID, 0),
                                  deleteCommand("native_take_rows", "project", chapterID, 0),
                                  deleteCommand("native_render_jobs", "chapter", chapterID, 0),
                                  deleteCommand("native_folders", "_id", "chapter:" + chapterID, 0)}) {
    // Each command has its own handler, so one failed clean-up does not stop the others or report
    // a deleted chapter as still there.
    try {
      engine.command(command);
    } catch (...) {
    }
  }
  // The in-memory location goes too, to match the folder record deleted above.
  engine.state<WorkingFolders>().chapterLocations.erase(chapterID);

  if (!hidden) return;
  // Runs last because it cannot be undone and may stop halfway; by now the records are gone, so
  // the message names the folder for removal by hand.
  try {
    if (remove) remove(hidingPlace);
    else fs::remove_all(hidingPlace);
  } catch (const std::exception& error) {
    throw NativeFailure("The chapter was deleted, but some of its files remain in " + hidingPlace.string() + ": " +
                        description(error) + ". Remove that folder in the file manager.");
  }
}

}  // namespace vb
