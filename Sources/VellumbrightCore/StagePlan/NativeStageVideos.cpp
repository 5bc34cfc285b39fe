#include "VellumbrightCore/StagePlan/NativeStageVideos.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

std::vector<NativeRenderItem> withStageVideos(NativeEngine& engine, const std::string& chapterID,
                                              std::vector<NativeRenderItem> items, const NativeRenderOptions& options) {
  bool anyStaged = options.useStageVideo.value_or(false) && !items.empty();
  if (!options.useStageVideo && !items.empty()) {
    std::set<std::string, std::less<>> wanted;
    for (const auto& item : items) wanted.insert(item.takeID);
    const LoadedChapter chapter = load(engine, chapterID);
    for (const auto& take : fields::listOf(chapter.project, "shots")) {
      const std::string* id = fields::textRef(take, "id");
      if (id && wanted.contains(*id) && fields::text(take, "renderBasis") == std::optional<std::string>("stage"))
        anyStaged = true;
    }
  }
  if (anyStaged) throw NativeFailure("Stage previews are not built yet.");
  for (auto& item : items) {
    item.stageVideo.reset();
    item.stageLegend.reset();
  }
  return items;
}

}  // namespace vb
