#pragma once
// The actions that shape the library itself: books, new chapters, chapter names, a book's working
// folder, and whole chapters going out (export, backup), away (deletion) and in (import).
// Main thread only. Asynchronous actions that throw pass on a NativeFailure with a finished
// sentence. Archive work runs on the long-job pool, so the window stays responsive meanwhile.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "VellumbrightCore/Books/BookFolderMove.hpp"
#include "VellumbrightCore/Books/BookFolders.hpp"
#include "VellumbrightCore/Books/BookStyles.hpp"
#include "VellumbrightCore/Books/ChapterHousekeeping.hpp"
#include "VellumbrightCore/Books/NativeChapterSnapshot.hpp"
#include "VellumbrightCore/Books/NewChapter.hpp"
#include "VellumbrightCore/Library/ChapterAssets.hpp"
#include "VellumbrightCore/Library/LibraryRecords.hpp"

namespace vb {

class NativeEngine;
class StudioModel;

class LibraryActions : public QObject {
  Q_OBJECT
 public:
  // A request to show the new-chapter form; every request has a new id.
  struct NewChapterRequest {
    std::string id;
    std::optional<std::string> bookID;
    bool operator==(const NewChapterRequest&) const = default;
  };

  // What the chapter-export sheet shows: running while neither `summary` nor `failure` is set.
  struct ChapterExport {
    std::string id;
    std::string chapter;  // "Book · Chapter"
    std::optional<std::filesystem::path> destination;
    std::optional<NativeChapterExportSummary> summary;
    std::optional<std::string> failure;
    bool operator==(const ChapterExport&) const = default;
  };

  // `studio` owns this controller and outlives it.
  LibraryActions(StudioModel& studio, std::function<std::string()> uuid, FilePanels panels = FilePanels());
  ~LibraryActions() override;

  const std::optional<NewChapterRequest>& newChapter() const { return newChapter_; }
  void clearNewChapter();
  const std::optional<ChapterExport>& chapterExport() const { return chapterExport_; }
  void clearChapterExport();
  // Settable as the export sheet's state is; an export under way writes its outcome only into a
  // state that is still there when it ends.
  void setChapterExport(std::optional<ChapterExport> state);

  // ---- Books and chapters
  // Asks the views for the new-chapter form; nothing without a connected engine.
  void addChapter(std::optional<std::string> bookID = std::nullopt);
  QCoro::Task<> createBook(std::string title);
  QCoro::Task<> createChapter(NativeChapterDraft draft);
  // The style pictures the book's chapters offer a new chapter; empty when there is nothing to
  // ask or the library can't be read.
  QCoro::Task<std::vector<NativeChapterStyles>> bookStyles(std::string bookID);
  // None on success, else the sentence that explains the refusal.
  QCoro::Task<std::optional<std::string>> renameChapter(std::string chapterID, std::string name);

  // ---- A book's working folder
  QCoro::Task<NativeBookFolders> bookFolders(std::string bookID);
  QCoro::Task<NativeFolderPlan> planBookFolder(std::string bookID, std::optional<std::filesystem::path> root,
                                               NativeFolderTransfer transfer);
  // `progress` is called on a worker thread with one line before each folder.
  QCoro::Task<NativeFolderResult> migrateBookFolder(std::string bookID, std::optional<std::filesystem::path> root,
                                                    NativeFolderTransfer transfer,
                                                    std::function<void(const std::string&)> progress);

  // ---- Whole chapters
  QCoro::Task<NativeChapterDeletionSummary> chapterDeletionSummary(std::string chapterID);
  // The archive written, or none when the user cancelled the panel.
  QCoro::Task<std::optional<std::filesystem::path>> backUpChapter(Chapter chapter);
  QCoro::Task<> deleteChapter(Chapter chapter);
  // Asks where to, then exports in the background; `chapterExport` follows it.
  QCoro::Task<> exportChapter(std::optional<std::string> chapterID = std::nullopt);
  // Asks for an archive, then imports it into the book it names; a failure goes to `error`.
  QCoro::Task<> importChapter();
  QCoro::Task<> importChapter(std::filesystem::path from, std::optional<std::string> bookID,
                              std::optional<std::string> bookTitle);

  // ---- Assets of the selected chapter
  // True once the engine stored the description (a failed reload after it sets `error` but is
  // still a stored save); without an engine or a chapter it stores nothing and says so nowhere.
  QCoro::Task<bool> saveAsset(NativeAsset asset, std::string description);

 signals:
  // `newChapter` or `chapterExport` changed.
  void libraryRequestsChanged();

 private:
  std::shared_ptr<NativeEngine> connectedEngineOrThrow() const;
  void endWork();
  QCoro::Task<> runExport(std::shared_ptr<NativeEngine> engine, std::string chapterID, std::filesystem::path to);
  QCoro::Task<> runMenuImport(std::filesystem::path from);

  StudioModel& studio_;
  std::function<std::string()> uuid_;
  FilePanels panels_;
  std::optional<NewChapterRequest> newChapter_;
  std::optional<ChapterExport> chapterExport_;
};

}  // namespace vb
