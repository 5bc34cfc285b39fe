#include "VellumbrightCore/Finishing/NativeBackgroundAudio.hpp"

#include "VellumbrightCore/Finishing/PrimaryRender.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"

namespace vb {

std::optional<bool> backgroundAudioRemoved(NativeEngine& engine, const std::string& chapterID,
                                           const std::string& takeID) {
  const LoadedChapter loaded = load(engine, chapterID);
  const Document* render = shownRender(loaded.project, takeID);
  if (!render) return std::nullopt;
  return fields::isTrue(*render, "backgroundRemoved");
}

NativeBackgroundAudioResult setBackgroundAudio(NativeEngine& engine, const std::string& chapterID,
                                               const std::vector<std::string>& takeIDs, bool keep,
                                               const TakeAudioProgress& progress, const TakeAudioTools& tools,
                                               std::stop_token stop) {
  const TakeAudioSettings settings{std::nullopt, !keep, std::nullopt};
  return setTakeAudio(engine, chapterID, takeIDs, settings, std::nullopt, progress, tools, stop);
}

}  // namespace vb
