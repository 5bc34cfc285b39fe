#include "VellumbrightCore/Finishing/RenderCompletion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Uuid.hpp"
#include "Platform/Wait.hpp"
#include "VellumbrightCore/Audio/NativeRenderRemix.hpp"
#include "VellumbrightCore/Finishing/RenderPublishing.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TemporaryItem.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderJobs.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderSlots.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"

namespace vb {
namespace {

namespace fs = std::filesystem;

const char* const unsafeReference = "Unsafe media reference.";

void setStatus(NativeEngine& engine, const std::string& id, const char* status, const std::string& message) {
  updateRender(engine, id, {{"status", status}, {"message", message}});
}

void setMessage(NativeEngine& engine, const std::string& id, const std::string& message) {
  updateRender(engine, id, {{"message", message}});
}

// The folder that holds this user's separation work: made when missing, and refused unless it is
// a real folder of this user's that nobody else may enter (another user could otherwise prepare
// it, or swap a work folder for a link, in a shared temporary folder).
fs::path privateWorkRoot() {
  const fs::path root = separationWorkFolder("x").parent_path();
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    throw NativeFailure("Could not make the folder for audio separation (" + root.string() + ").");
  }
  struct stat status {};
  if (::lstat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
    throw NativeFailure("The folder for audio separation (" + root.string() + ") is not this user's own.");
  }
  if ((status.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) {
    throw NativeFailure("The folder for audio separation (" + root.string() + ") is open to other users.");
  }
  return root;
}

// A fresh, empty work folder: whatever an earlier attempt left is removed first.
void makeWorkFolder(const fs::path& work) {
  privateWorkRoot();
  std::error_code ignored;
  fs::remove_all(work, ignored);
  if (::mkdir(work.c_str(), 0700) != 0) {
    throw NativeFailure("Could not make the folder for audio separation (" + work.string() + ").");
  }
}

// Moves the downloaded file to `raw` by way of a hidden name in the same folder, so the raw name
// only ever holds a whole download. A download on another file system is copied instead.
void keepDownload(const fs::path& downloaded, const fs::path& raw) {
  std::string pattern = (raw.parent_path() / ("." + raw.filename().string() + "-XXXXXX")).string();
  const int descriptor = ::mkstemp(pattern.data());
  if (descriptor < 0) throw NativeFailure("Could not save the rendered video in the chapter's media folder.");
  ::fchmod(descriptor, 0644);
  ::close(descriptor);
  TemporaryItem staged{fs::path(pattern)};
  std::error_code error;
  fs::rename(downloaded, staged.path(), error);
  if (error == std::errc::cross_device_link) {
    error.clear();
    fs::copy_file(downloaded, staged.path(), fs::copy_options::overwrite_existing, error);
  }
  if (!error) fs::rename(staged.path(), raw, error);
  if (error) {
    throw NativeFailure("Could not save the rendered video in the chapter's media folder: " + error.message() + ".");
  }
}

std::string completionMessage(const std::optional<std::string>& separationError, bool includeSoundEffects,
                              bool removeRenderedMusic, bool mixed) {
  if (separationError) return "Audio separation failed: " + *separationError;
  if (includeSoundEffects && !mixed) {
    return "The renderer returned no audible sound effects. The finished video uses the original take audio only.";
  }
  if (removeRenderedMusic) {
    return "Rendered; music and dialogue removed, with sound effects and ambience mixed beneath the take’s recording.";
  }
  if (includeSoundEffects) {
    return "Rendered; dialogue and vocals removed from the renderer’s audio, and its music, ambience and effects mixed "
           "beneath the take’s recording.";
  }
  return "Rendered, finished with the take audio and added to the take’s versions.";
}

}  // namespace

fs::path separationWorkFolder(const std::string& id) {
  fs::path root;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::path(runtime).is_absolute()) {
    root = fs::path(runtime) / "vellumbright";
  } else {
    root = fs::temp_directory_path() / ("vellumbright-" + std::to_string(::getuid()));
  }
  return root / ("vellumbright-vocals-" + id);
}

fs::path separationWorkRoot() { return privateWorkRoot(); }

bool finishStillWanted(NativeEngine& engine, const std::string& id, std::stop_token stop) {
  if (stop.stop_requested() || engine.closing()) return false;
  const std::vector<Document> found = engine.find("native_render_jobs", {{"_id", id}, {"kind", "render"}});
  if (found.empty() || !isActive(found.front())) return false;
  if (fields::isTrue(found.front(), "cancelRequested")) {
    setStatus(engine, id, "cancelled", "Cancelled while finishing. Downloaded media was retained.");
    return false;
  }
  return true;
}

bool completeRender(NativeEngine& engine, const Document& job, const NativeRenderServer& server,
                    const std::string& promptID, const Document& fields, const NativeRenderTransport& transport,
                    const platform::HttpRequest& video, std::stop_token stop) {
  const std::optional<std::string> id = fields::text(job, "_id");
  const std::optional<std::string> chapter = fields::text(job, "chapter");
  if (!id || !chapter) return false;
  // Both names come from the job document: nothing is written or fetched under a name that
  // could leave the chapter's media folder.
  const std::string rawName = "render-" + *id + "-raw.mp4";
  const std::string finishedName = "render-" + *id + ".mp4";
  if (!platform::Uuid::isValid(*chapter) || !isMediaName(rawName) || !isMediaName(finishedName)) {
    throw NativeFailure(unsafeReference);
  }

  Document first = fields.is_object() ? fields : Document::object();
  first["status"] = "downloading";
  first["message"] = "Downloading the rendered video.";
  updateRender(engine, *id, first);

  const ChapterMedia media(engine, *chapter);
  const fs::path raw = media.folder() / rawName;
  const fs::path finished = media.folder() / finishedName;
  const fs::path work = separationWorkFolder(*id);

  std::error_code error;
  const fs::file_type present = fs::symlink_status(raw, error).type();
  if (present == fs::file_type::not_found) {
    const fs::path downloaded = transport.download(video, stop);
    TemporaryItem dropDownloaded(downloaded);
    fs::create_directories(media.folder(), error);
    keepDownload(downloaded, raw);
  } else if (present != fs::file_type::regular) {
    throw NativeFailure("Media is missing or unsafe.");
  }

  if (!finishStillWanted(engine, *id, stop)) return false;
  setStatus(engine, *id, "finishing", "Adding the take’s audio and trimming to its exact duration.");

  const Document* storedPlan = fields::member(job, "plan");
  const Document plan = storedPlan && storedPlan->is_object() ? *storedPlan : Document::object();
  const fs::path takeAudio = media.url(fields::text(plan, "sourceClip").value_or(""));
  TemporaryItem dropWork(work);
  const double duration = fields::number(plan, "duration").value_or(0);
  const bool includeSoundEffects = fields::isTrue(plan, "includeSoundEffects");
  const bool removeRenderedMusic = includeSoundEffects && fields::isTrue(plan, "removeRenderedMusic");

  std::optional<fs::path> background;
  std::optional<std::string> separationError;
  if (includeSoundEffects && NativeRenderFinishing::hasAudibleAudio(raw, duration, stop)) {
    setMessage(engine, *id,
               removeRenderedMusic
                   ? "Removing music and dialogue from rendered audio; keeping sound effects and ambience…"
                   : "Removing dialogue and vocals from the rendered audio (music, ambience and effects are kept)…");
    try {
      makeWorkFolder(work);
      background = removeRenderedMusic ? transport.separateEffects(raw, work, stop) : transport.separate(raw, work, stop);
    } catch (const platform::TaskCancelled&) {
      throw;
    } catch (const std::exception& failure) {
      separationError = std::string(failure.what()) + " The finished video uses the take audio only; the raw render was kept.";
    }
    if (!finishStillWanted(engine, *id, stop)) return false;
    setMessage(engine, *id, "Mixing the background audio beneath the take’s recording.");
  }

  bool mixed = false;
  try {
    mixed = transport.finish(raw, takeAudio, duration, background, finished, stop);
  } catch (const std::exception& failure) {
    // A stop of this task (the program quitting) is no fault of the render: the job is checked
    // again later. An encode that ran out of time is a failure like any other.
    if (stop.stop_requested()) throw;
    setStatus(engine, *id, "failed", "Finishing failed: " + std::string(failure.what()) + " The original render was kept.");
    return false;
  }

  if (!finishStillWanted(engine, *id, stop)) return false;
  publishRender(engine, job, server, finishedName, rawName, promptID);
  muteFinishedRender(engine, *chapter, *id);
  updateRender(engine, *id,
               {{"status", "completed"},
                {"file", finishedName},
                {"rawFile", rawName},
                {"completedAt", engine.now()},
                {"message", completionMessage(separationError, includeSoundEffects, removeRenderedMusic, mixed)},
                {"vocalsRemoved", includeSoundEffects && mixed},
                {"musicRemoved", removeRenderedMusic && mixed}});
  return true;
}

}  // namespace vb
