#include "VellumbrightCore/Audio/NativeRenderRemix.hpp"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Audio/NativeVoiceMute.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

void muteFinishedRender(NativeEngine& engine, const std::string& chapterID, const std::string& renderID) noexcept {
  try {
    std::optional<std::string> takeID;
    {
      const Document project = load(engine, chapterID).project;
      const Document* render = nullptr;
      for (const Document& job : fields::listOf(project, "renderJobs")) {
        if (job.is_object() && fields::textIs(job, "id", renderID)) {
          render = &job;
          break;
        }
      }
      if (!render) return;
      takeID = fields::text(*render, "shotId");
      if (!takeID) return;
      const Document* take = nullptr;
      for (const Document& shot : fields::listOf(project, "shots")) {
        if (fields::textIs(shot, "id", *takeID)) {
          take = &shot;
          break;
        }
      }
      if (!take) return;
      // A render published with the full mix already plays what a take without settings asks for.
      bool anySet = false;
      for (const char* key : {"voiceMuted", "videoAudioMuted", "videoMusicRemoved"}) anySet = anySet || fields::isTrue(*take, key);
      for (const char* key : {"voiceMuted", "backgroundRemoved", "musicRemoved"}) anySet = anySet || fields::isTrue(*render, key);
      if (!anySet) return;
    }
    const NativeBackgroundAudioResult result = setTakeAudio(engine, chapterID, {*takeID}, {}, renderID);
    for (const std::string& line : result.skipped) engine.log("Couldn't give a finished render its take's sound: " + line);
  } catch (const std::exception& failure) {
    // The render keeps the mix it was finished with; the take shows as mismatched until re-mixed.
    engine.log("Couldn't give a finished render its take's sound: " + std::string(failure.what()));
  } catch (...) {
    engine.log("Couldn't give a finished render its take's sound.");
  }
}

}  // namespace vb
