/*
 * Unpacks a chapter archive into a hidden folder under the library's root, checks it, and stores
 * it as a new chapter of a book. The checks run from the outside in: manifest shape, then media
 * folder against the manifest's list, then the takes. They all finish before a book is looked up
 * or created, so a refused archive adds no book. Only then is the folder moved, its location
 * recorded and the chapter document saved. The engine's lock is released for unpacking and moving
 * alone.
 */
#include "VellumbrightCore/Archives/ChapterImport.hpp"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Archives/ChapterArchive.hpp"
#include "VellumbrightCore/Books/BookFolderMove.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Books/ChapterLocation.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TemporaryItem.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;

const char* const unsupported = "This is not a supported Vellumbright version 1 archive.";
const char* const mismatch = "Archive media or take identities do not match its manifest.";
const char* const badTake = "Invalid take timing or identity.";

// The top-level members an imported chapter keeps: what an archive's chapter document is made
// of. Anything else (a model server address, say) would let an archive steer the new library.
const std::set<std::string> archivedKeys = {
    "title",  "chapter",   "description", "chapterNotes", "text",      "textSource", "style",
    "duration", "words",   "elevenLabsVoiceOverId", "characterImportReviewed", "splitMode",
    "segmentationHints", "objects", "frameMode", "chainFrames", "scenes", "audio", "characters",
    "references", "shots", "keyframes", "storyboards", "generatedSheets", "renderJobs", "queue", "job"};

bool isString(const Document& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string();
}

bool isArray(const Document& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_array();
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("Cannot read the chapter archive's manifest", file,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The manifest's media names, once each, after the checks every version 1 archive passes.
std::vector<std::string> checkManifest(const Document& manifest) {
  if (!manifest.is_object() || manifest.empty()) throw NativeFailure(unsupported);
  auto format = manifest.find("format");
  if (format == manifest.end() || !format->is_string() || *format != "vellumbright") throw NativeFailure(unsupported);
  auto version = manifest.find("version");
  // The version must be a JSON integer, so 1.0 or "1" is refused just as 2 is.
  if (version == manifest.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
    throw NativeFailure(unsupported);
  }
  auto project = manifest.find("project");
  if (project == manifest.end() || !project->is_object()) throw NativeFailure(unsupported);
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) throw NativeFailure(unsupported);
  std::vector<std::string> names;
  for (const Document& name : *files) {
    if (!name.is_string()) throw NativeFailure(unsupported);
    names.push_back(name.get<std::string>());
  }
  // A set drops repeats, so a smaller set than list means that some name was given twice.
  if (std::set<std::string>(names.begin(), names.end()).size() != names.size()) throw NativeFailure(unsupported);
  for (const std::string& name : names) {
    // Names are checked before checkMedia compares them with the folder and before they are stored
    // in the chapter document.
    if (!isMediaName(name)) throw NativeFailure(unsupported);
  }
  auto shots = project->find("shots");
  // An empty list of takes passes, and so does one of exactly 10,000.
  if (shots == project->end() || !shots->is_array() || shots->size() > 10000) throw NativeFailure(unsupported);
  for (const Document& take : *shots) {
    if (!take.is_object()) throw NativeFailure(unsupported);
  }
  if (!isString(*project, "title") || !isString(*project, "chapter") || !isString(*project, "text") ||
      !isArray(*project, "characters") || !isArray(*project, "references")) {
    throw NativeFailure(unsupported);
  }
  return names;
}

// The two sets must be equal, so an unlisted file fails as surely as a missing one. A subfolder
// counts as a name too, because the listing does not look at the kind of item. A missing media
// folder makes the iterator throw.
void checkMedia(const fs::path& folder, const std::vector<std::string>& files) {
  std::set<std::string> listed;
  for (const auto& item : fs::directory_iterator(folder)) listed.insert(item.path().filename().string());
  if (listed != std::set<std::string>(files.begin(), files.end())) throw NativeFailure(mismatch);
}

// Expects an array of objects, which checkManifest has established.
void checkTakes(const Document& shots) {
  std::set<std::string> ids;
  for (const Document& take : shots) {
    auto id = take.find("id");
    if (id != take.end() && id->is_string()) ids.insert(id->get<std::string>());
  }
  // Catches missing, non-text and repeated ids in one test: three takes with ids A, A and B give a
  // set of two, and two is not three. Past this line each take is known to have a text id, which
  // the unchecked `take["id"]` below relies on.
  if (ids.size() != shots.size()) throw NativeFailure(mismatch);
  for (const Document& take : shots) {
    auto start = take.find("start");
    auto end = take.find("end");
    if (!platform::Uuid::isValid(take["id"].get<std::string>()) || start == take.end() || end == take.end() ||
        !start->is_number() || !end->is_number()) {
      throw NativeFailure(badTake);
    }
    double from = start->get<double>(), to = end->get<double>();
    // A take of no length is refused as well: start 4 and end 4 fails, start 4 and end 4.5 passes.
    if (!std::isfinite(from) || !std::isfinite(to) || !(to > from)) throw NativeFailure(badTake);
  }
  // Decoding refuses what the library's readers could not show; the list itself is not kept.
  (void)shots.get<std::vector<Take>>();
}

// Finished renders stay, marked as imported; every other render job is dropped.
Document importedRenders(const Document& project) {
  // A missing list gives an empty one. A single entry that is not an object empties the whole
  // result, even when other entries are completed renders.
  Document kept = Document::array();
  auto jobs = project.find("renderJobs");
  if (jobs == project.end() || !jobs->is_array()) return kept;
  for (const Document& job : *jobs) {
    if (!job.is_object()) return Document::array();
  }
  for (const Document& job : *jobs) {
    auto status = job.find("status");
    if (status == job.end() || !status->is_string() || *status != "completed") continue;
    Document copy = job;
    copy["imported"] = true;
    kept.push_back(std::move(copy));
  }
  return kept;
}

}  // namespace

std::string importChapter(NativeEngine& engine, const fs::path& archive, const std::optional<std::string>& bookID,
                          const std::optional<std::string>& bookTitle) {
  auto lock = engine.serialise();
  engine.heartbeat();
  const std::string chapterID = platform::Text::lowercased(engine.uuid());
  // Unpacking happens under the library's root, in a folder of its own, so nothing unchecked lies
  // at the chapter's final place.
  const fs::path importFolder = engine.root() / (".import-" + engine.uuid());
  fs::path chapterFolder = engine.root() / chapterID;
  fs::create_directories(importFolder);

  bool recorded = false;
  bool committed = false;
  // Runs on each way out, by return or by exception. It holds references, so it sees the flags as
  // they stand at that moment and the chapter folder even if that is changed to one under a book's
  // root further down. Removal errors are swallowed because a destructor that throws during
  // another exception would end the program.
  struct CleanUp {
    const fs::path& importFolder;
    const fs::path& chapterFolder;
    const bool& recorded;
    const bool& committed;
    ~CleanUp() {
      std::error_code ignored;
      fs::remove_all(importFolder, ignored);
      if (!recorded && !committed) fs::remove_all(chapterFolder, ignored);
    }
  } cleanUp{importFolder, chapterFolder, recorded, committed};

  {
    EngineLockRelease unlocked(lock);
    NativeArchive::extract(archive, importFolder);
  }
  // Malformed JSON throws here, and the clean-up then removes what was unpacked.
  const Document manifest = Document::parse(readText(importFolder / "chapter.json"));
  const std::vector<std::string> files = checkManifest(manifest);
  checkMedia(importFolder / "media", files);
  const Document& archived = manifest["project"];
  checkTakes(archived["shots"]);

  Document project = Document::object();
  // Members outside the list are dropped without an error, so an archive with extra ones still
  // imports.
  for (auto item = archived.begin(); item != archived.end(); ++item) {
    if (archivedKeys.count(item.key())) project[item.key()] = item.value();
  }
  // These assignments must follow the copy loop: queue, job and renderJobs are among the kept
  // keys, and the archive's values would otherwise win.
  project["_id"] = chapterID;
  project["id"] = chapterID;
  project["queue"] = Document::array();
  project["job"] = {{"status", "complete"}, {"message", "Imported into native Mac engine. No previous jobs will run."}};
  project["renderJobs"] = importedRenders(archived);
  const std::string now = platform::Clock::iso8601(engine.now());
  project["createdAt"] = now;
  project["updatedAt"] = now;
  project["nativeArchiveFiles"] = files;

  BookRow book;
  // A given id takes precedence over the title, and an unknown id fails instead of falling back to
  // a title or creating a book.
  if (bookID) {
    bool found = false;
    for (BookRow& row : bookRows(engine)) {
      if (row.id == *bookID) {
        book = std::move(row);
        found = true;
        break;
      }
    }
    if (!found) throw NativeFailure("Book not found.");
  } else if (bookTitle && !platform::Text::trimmed(*bookTitle).empty()) {
    book = ensureBook(engine, *bookTitle);
  } else {
    // The cast to text cannot fail, since checkManifest required a text title.
    book = ensureBook(engine, archived["title"].get<std::string>());
  }
  project["bookId"] = book.id;
  // The archived title gives way to the book's own, so the chapter agrees with the book it joined.
  project["title"] = book.title;

  const auto& roots = engine.state<WorkingFolders>().bookRoots;
  // A book with a root of its own keeps its chapters there: root /R, book b and chapter c give
  // /R/book-b/chapter-c. Other books' chapters go directly under the library's root, by chapter
  // id.
  if (auto root = roots.find(book.id); root != roots.end()) {
    chapterFolder = fs::path(root->second) / ("book-" + book.id) / ("chapter-" + chapterID);
  }
  // Creates just the parent, as the chapter folder itself comes from the move.
  fs::create_directories(chapterFolder.parent_path());
  {
    EngineLockRelease unlocked(lock);
    moveOrCopy(importFolder, chapterFolder);
  }
  // The location is recorded before the document is saved, so a stored chapter already has its
  // place on record.
  recordChapterLocation(engine, chapterID, chapterFolder);
  recorded = true;

  save(engine, project, 0);
  committed = true;
  return chapterID;
}

}  // namespace vb
