#include "VellumbrightCore/StagePlan/NativeStageVideos.hpp"

#include <optional>
#include <set>

#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/StagePlan/NativeStageReference.hpp"
#include "VellumbrightCore/StagePlan/StageBasis.hpp"

namespace vb {

std::vector<NativeRenderItem> withStageVideos(NativeEngine& engine, const std::string& chapterID,
                                              std::vector<NativeRenderItem> items, const NativeRenderOptions& options,
                                              const Document* chapter) {
  const auto clear = [](NativeRenderItem& item) {
    item.stageVideo.reset();
    item.stageLegend.reset();
  };
  if (items.empty()) return items;
  auto guard = engine.serialise();
  // None: every take; a set: those takes.
  std::optional<std::set<std::string>> chosen;
  if (!options.useStageVideo) chosen = chapter ? stageBasisTakeIDs(*chapter) : stageBasisTakeIDs(engine, chapterID);
  else if (!*options.useStageVideo) chosen.emplace();
  if (chosen && chosen->empty()) {
    for (auto& item : items) clear(item);
    return items;
  }
  const NativeStageScenes scenes = stageScenes(engine, chapterID);
  for (auto& item : items) {
    const auto reference = scenes.current.find(item.takeID);
    if (reference == scenes.current.end() || (chosen && !chosen->contains(item.takeID))) {
      clear(item);
      continue;
    }
    item.stageVideo = reference->second.video;
    item.stageLegend = reference->second.legend;
  }
  return items;
}

}  // namespace vb
