/*
 * Attaches a movie to a take in two locked steps with the slow work kept outside them: the file is
 * probed, the chapter is loaded and the take checked, the file is copied, and the chapter is saved
 * with one more render entry. What the first locked step settles, namely the take's index, the
 * file name and the entry id, is carried over to the second. A separate small write sets fields on
 * a stored render job and leaves the chapter alone.
 */
#include "VellumbrightCore/Bridge/NativeTakeVideo.hpp"

#include <cmath>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Media/MovieProbe.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace {

// Seconds of picture in the movie; refuses a file that is not an MP4 with a video stream.
double playableSeconds(const std::filesystem::path& source) {
  // Lowercased first, so "A.MP4" passes; another extension is refused before the file is probed.
  if (platform::Text::lowercased(source.extension().string()) != ".mp4")
    throw NativeFailure("Choose an MP4 video. Additional format conversion is still being implemented.");
  platform::MovieProbe probe;
  try {
    probe = platform::probeMovie(source);
  } catch (const std::runtime_error& unreadable) {
    throw NativeFailure(unreadable.what());
  }
  // The isfinite test also stops NaN, which would slip past the <= 0 comparison; the optional is
  // tested first because the later terms read it.
  if (!probe.duration || !std::isfinite(*probe.duration) || *probe.duration <= 0 || probe.videoTracks < 1)
    throw NativeFailure("The selected file has no playable video.");
  return *probe.duration;
}

}  // namespace

void replaceVideo(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                  const std::filesystem::path& source, const std::optional<std::string>& sourceJobID) {
  engine.heartbeat();
  // Reading the movie can take a while: other engine calls go on meanwhile.
  const double duration = playableSeconds(source);

  LoadedChapter loaded;
  std::size_t takeIndex = 0;
  std::filesystem::path folder;
  std::string stored, entryID;
  {
    auto lock = engine.serialise();
    loaded = load(engine, chapterID);
    const Document& shots = fields::listOf(loaded.project, "shots");
    bool found = false;
    for (; takeIndex < shots.size(); ++takeIndex) {
      if (fields::textIs(shots[takeIndex], "id", takeID)) {
        found = true;
        break;
      }
    }
    // Without a match takeIndex equals the list's size, so the found test must come before the
    // element is read.
    if (!found || fields::isTrue(shots[takeIndex], "renderLocked")) throw NativeFailure("Choose an unlocked take.");
    // The entry's id is the job's id, so a second call for the same job ends here without another
    // copy. The polling pass relies on this when the video was saved but its own status write
    // failed.
    if (sourceJobID) {
      for (const Document& entry : fields::listOf(loaded.project, "renderJobs"))
        if (fields::textIs(entry, "id", *sourceJobID)) return;  // that job's video is attached already
    }
    folder = ChapterMedia(engine, chapterID).folder();
    stored = platform::Text::lowercased(engine.uuid()) + ".mp4";
    entryID = sourceJobID ? *sourceJobID : platform::Text::lowercased(engine.uuid());
  }

  // The copy runs without the engine; the revision loaded above guards the save.
  const std::filesystem::path target = folder / stored;
  try {
    platform::copyFileWithoutReplacing(source, target);
  } catch (const std::filesystem::filesystem_error& failure) {
    throw NativeFailure("Could not copy the video into the chapter's media folder (" + failure.code().message() + ").");
  }

  auto lock = engine.serialise();
  try {
    Document project = std::move(loaded.project);
    Document& shots = project["shots"];
    Document take = shots[takeIndex];
    Document renders = fields::listOf(project, "renderJobs");
    // Asked before the new entry is appended, so the answer concerns the earlier renders only.
    const std::optional<std::string> kept = chosenRender(take, renders);
    // With a job id the entry gets imported false, server "comfy-native" and workflow "i2v";
    // without one, true, "attached-video" and "imported".
    renders.push_back({{"id", entryID},
                       {"shotId", takeID},
                       {"imported", !sourceJobID.has_value()},
                       {"status", "completed"},
                       {"file", stored},
                       {"server", {{"id", sourceJobID ? "comfy-native" : "attached-video"}}},
                       {"completedAt", platform::Clock::iso8601(engine.now())},
                       {"plan", {{"shotId", takeID}, {"workflow", sourceJobID ? "i2v" : "imported"}, {"duration", duration}}}});
    if (kept) {
      // A job's result keeps the take's pin; the user's own movie takes it over.
      take["primaryRenderId"] = sourceJobID ? *kept : entryID;
      take["primaryRenderChosen"] = true;
    } else {
      take.erase("primaryRenderId");
      take.erase("primaryRenderChosen");
    }
    shots[takeIndex] = std::move(take);
    project["renderJobs"] = std::move(renders);
    Document archived = fields::listOf(project, "nativeArchiveFiles");
    archived.push_back(stored);
    project["nativeArchiveFiles"] = std::move(archived);
    save(engine, project, loaded.revision);
  } catch (...) {
    // Nothing refers to the copy: it goes with the failed save.
    std::error_code ignored;
    // The error_code form keeps a failed removal from replacing the exception rethrown below.
    std::filesystem::remove(target, ignored);
    throw;
  }
}

// dispatchVideoQueue calls this while it holds the engine itself, so serialise has to admit a
// nested call from the same thread.
void updateVideoJob(NativeEngine& engine, const std::string& jobID, const Document& fields) {
  auto lock = engine.serialise();
  engine.heartbeat();
  engine.command({{"update", "native_render_jobs"},
                  {"updates", Document::array({{{"q", {{"_id", jobID}}}, {"u", {{"$set", fields}}}}})}});
}

}  // namespace vb
