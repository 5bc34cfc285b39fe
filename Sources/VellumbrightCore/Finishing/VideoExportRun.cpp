#include "VellumbrightCore/Finishing/VideoExportRun.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Wait.hpp"
#include "Platform/WorkFolder.hpp"
#include "VellumbrightCore/Finishing/MovieCutPlanning.hpp"
#include "VellumbrightCore/Finishing/NativeVideoExporter.hpp"
#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;

constexpr const char* notFound = "Export not found.";
constexpr const char* nameTaken = "That filename already exists. Choose a different name and export again.";

// Ids name a folder, so only plain ones are accepted.
bool plainId(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Places a copy of `film` at `destination` without ever replacing a file there: the copy is
// written beside it under a temporary name and then moved into place only if the name is still
// free at that moment, so a file that appears while the film is joined or copied is kept too.
void saveCopy(const fs::path& film, const fs::path& destination) {
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  auto taken = [&] {
    std::error_code error;
    return fs::exists(fs::symlink_status(destination, error));
  };
  std::string pattern = (folder / ("." + destination.filename().string() + "-XXXXXX")).string();
  const int descriptor = ::mkstemp(pattern.data());
  if (descriptor < 0) {
    const int cause = errno;
    if (taken()) throw NativeFailure(nameTaken);
    throw NativeFailure("Could not save the export in \"" + folder.string() + "\": " +
                        std::generic_category().message(cause) + ".");
  }
  ::fchmod(descriptor, 0644);
  ::close(descriptor);
  const fs::path temporary = pattern;
  try {
    std::error_code error;
    fs::copy_file(film, temporary, fs::copy_options::overwrite_existing, error);
    if (error) {
      if (taken()) throw NativeFailure(nameTaken);
      throw NativeFailure("Could not save the export: " + error.message() + ".");
    }
    int placed = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    if (placed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without the no-replace rename: a hard link refuses an existing name too.
      placed = ::link(temporary.c_str(), destination.c_str());
      if (placed == 0) ::unlink(temporary.c_str());
    }
    if (placed != 0) {
      const int cause = errno;
      if (cause == EEXIST || taken()) throw NativeFailure(nameTaken);
      throw NativeFailure("Could not save the export: " + std::generic_category().message(cause) + ".");
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

void finish(NativeEngine& engine, const std::string& id, const Document& fields) {
  try {
    updateVideoExport(engine, id, fields);
  } catch (...) {
    // The outcome could not be recorded; nothing more can be done about it here.
  }
}

}  // namespace

void runVideoExport(NativeEngine& engine, const std::string& id, const NativeScriptModels::Credentials& credentials,
                    const NativeScriptModels::Send& send, std::stop_token stop, const VideoExportRunTools& tools) {
  std::optional<fs::path> work;
  try {
    if (!plainId(id)) throw NativeFailure(notFound);
    const std::vector<Document> found = engine.find(videoExportsCollection, {{"_id", id}});
    if (found.empty()) throw NativeFailure(notFound);
    const Document& record = found.front();
    const std::optional<std::string> encoded = fields::text(record, "clips");
    if (!encoded) throw NativeFailure(notFound);
    std::vector<NativeExportClip> clips = decodeClips(*encoded);
    const std::string title = fields::text(record, "title").value_or("Vellumbright");
    if (const Document* movie = fields::member(record, "movie"); movie && movie->is_object()) {
      // Without a sender of the caller's, the model is reached the program's usual way.
      const NativeScriptModels::Send modelSend = send ? send : NativeScriptModels::makeDefaultSend();
      clips = planMovie(engine, id, record, *movie, clips, credentials, modelSend, stop);
    }

    // Made fresh in the user's private scratch base; a folder left by an earlier crash goes first.
    work = platform::WorkFolder::base() / ("vellumbright-export-" + id);
    std::error_code error;
    fs::remove_all(*work, error);
    if (::mkdir(work->c_str(), 0700) != 0) {
      throw NativeFailure("Could not prepare the export's work folder: " + std::generic_category().message(errno) + ".");
    }

    NativeVideoExporter exporter;
    exporter.clips = std::move(clips);
    exporter.aspect = fields::text(record, "aspect").value_or("16:9");
    exporter.audioSource = fields::text(record, "audioSource").value_or("video");
    exporter.equalize = fields::flag(record, "equalizeAudio").value_or(false);
    exporter.title = title;
    exporter.work = *work;
    exporter.clock = tools.clock;
    const NativeVideoExporter::Result result = exporter.run(
        [&](const std::string& message, std::int64_t finished, std::optional<double> fraction) {
          try {
            updateVideoExport(engine, id,
                              {{"message", message},
                               {"completedClips", finished},
                               {"progress", fraction ? Document(*fraction) : Document(nullptr)}});
          } catch (...) {
            // A report that cannot be written is dropped; the outcome is still written.
          }
        },
        stop, &tools.audio);

    Document saving{{"message", "Saving to the selected export folder\u2026"}, {"audioFallbacks", result.fallbacks}};
    if (!result.voiceNotes.empty()) {
      std::vector<std::string> warnings;
      for (const Document& warning : fields::listOf(record, "audioWarnings")) {
        if (warning.is_string()) warnings.push_back(warning.get<std::string>());
      }
      warnings.insert(warnings.end(), result.voiceNotes.begin(), result.voiceNotes.end());
      saving["audioWarnings"] = warnings;
    }
    updateVideoExport(engine, id, saving);

    if (stop.stop_requested()) throw platform::TaskCancelled();
    const fs::path destination = fields::text(record, "outputPath").value_or("");
    if (destination.empty()) throw NativeFailure(notFound);
    saveCopy(result.file, destination);
    updateVideoExport(engine, id,
                      {{"status", "completed"},
                       {"completedAt", platform::Clock::now()},
                       {"progress", 1},
                       {"message", "Export saved: " + destination.string()}});
  } catch (const platform::TaskCancelled&) {
    finish(engine, id, {{"status", "cancelled"}, {"message", "Export cancelled. No file was saved."}});
  } catch (const NativeFailure& failure) {
    finish(engine, id, {{"status", "failed"}, {"message", failure.message}});
  } catch (const std::exception& failure) {
    finish(engine, id, {{"status", "failed"}, {"message", std::string(failure.what())}});
  }
  if (work) {
    std::error_code ignored;
    fs::remove_all(*work, ignored);
  }
  endActiveVideoExport(engine, id);
}

}  // namespace vb
