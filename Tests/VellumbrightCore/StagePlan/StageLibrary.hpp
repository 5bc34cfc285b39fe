#pragma once
// A real library with one chapter and the stage app's published previews: an MP4 made with
// ffmpeg and PNG stills made with libvips in the chapter's references folder, and a second
// engine opened as the stage app opens it, to publish through.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "TestSupport/FinishingMedia.hpp"
#include "TestSupport/Images.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"

namespace vb::test {

// One preview video and one still for the whole run: ffmpeg takes a moment per clip.
class StagePreviewFiles {
 public:
  static const StagePreviewFiles& shared() {
    static const StagePreviewFiles files;
    return files;
  }
  std::filesystem::path video() const { return dir.path() / "preview.mp4"; }
  std::filesystem::path still() const { return dir.path() / "still.png"; }

 private:
  StagePreviewFiles() {
    makeRenderedClip(video(), 0.5);
    writeHalvesPicture(still().string(), 32, 18);
  }
  TempDir dir;
};

// A take as the script pipeline stores it, with this id and span and the other fields given.
inline nlohmann::json stageShot(const std::string& id, double start, double end,
                                const nlohmann::json& fields = nlohmann::json::object()) {
  nlohmann::json take = takeObject(0);
  take["id"] = id;
  take["start"] = start;
  take["end"] = end;
  for (const auto& [key, value] : fields.items()) take[key] = value;
  return take;
}

// Plain SQL on the library file under `root`, as another program or a failing disk would act on it.
inline void librarySQL(const std::filesystem::path& root, const std::string& statement) {
  sqlite3* db = nullptr;
  const auto file = root / "Library" / "vellumbright_desktop.sqlite3";
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  const int status = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(status, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Edits the stored text of chapter `chapterID` in place, the way an older version or another
// program may have left it: saving checks every take, so malformed takes only get in this way.
inline void rewriteStoredChapter(const std::filesystem::path& root, const std::string& chapterID,
                                 const std::string& from, const std::string& to) {
  librarySQL(root, "UPDATE documents SET body = json_set(body, '$.text', replace(json_extract(body, '$.text'), '" +
                       from + "', '" + to + "')) WHERE collection = 'native_parts' AND json_extract(body, '$.project') = '" +
                       chapterID + "'");
}

class StageLibrary : public ChapterLibrary {
 public:
  static inline const char* const chapterID = chapterA;

  std::filesystem::path references() const {
    return dir.path() / "VellumbrightStage" / chapterID / "references";
  }

  // Copies of the shared preview files under the take's names in the references folder.
  std::pair<std::filesystem::path, std::filesystem::path> publishFiles(const std::string& takeID) const {
    std::filesystem::create_directories(references());
    const auto video = references() / (takeID + ".mp4");
    const auto still = references() / (takeID + ".png");
    std::filesystem::copy_file(StagePreviewFiles::shared().video(), video,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(StagePreviewFiles::shared().still(), still,
                               std::filesystem::copy_options::overwrite_existing);
    return {video, still};
  }

  // A reference with its files in place, as the stage app publishes it.
  NativeStageReference reference(const std::string& takeID, double duration,
                                 std::optional<std::vector<std::string>> subjects = std::nullopt) const {
    const auto [video, still] = publishFiles(takeID);
    NativeStageReference made;
    made.chapterID = chapterID;
    made.takeID = takeID;
    made.video = video.string();
    made.still = still.string();
    made.duration = duration;
    made.source = "automatic";
    made.createdAt = 1'800'000'000.5;
    made.subjects = std::move(subjects);
    return made;
  }

  // The stage app's engine: no lease, writes confined to stage references and billing inserts.
  std::unique_ptr<NativeEngine> stageEngine() const {
    auto stage = std::make_unique<NativeEngine>("vellumbright_desktop", dir.path());
    stage->connectReadOnly(true);
    return stage;
  }

  void saveChapter(const nlohmann::json& project) {
    const auto head = this->head(chapterID);
    save(*engine, project, head.is_null() ? 0 : head["revision"].get<std::int64_t>());
  }

  nlohmann::json chapter() { return load(*engine, chapterID).project; }

  // Edits the stored chapter text in place, the way an older version or another program may
  // have left it: saving checks every take, so malformed takes only get in this way.
  void rewriteStoredChapter(const std::string& from, const std::string& to) const {
    vb::test::rewriteStoredChapter(dir.path(), chapterID, from, to);
  }

  // Plain SQL on the library file, as another program or a failing disk would act on it.
  void sql(const std::string& statement) const { librarySQL(dir.path(), statement); }
};

}  // namespace vb::test
