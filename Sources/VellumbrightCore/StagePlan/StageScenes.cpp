#include "VellumbrightCore/StagePlan/StageScenes.hpp"

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

NativeStageScenes stageScenes(NativeEngine&, const std::string&) {
  throw NativeFailure("3D stage planning is not built yet.");
}

std::set<std::string> stageBasisTakeIDs(NativeEngine&, const std::string&) {
  throw NativeFailure("3D stage planning is not built yet.");
}

std::vector<std::string> setStageBasis(NativeEngine&, const std::string&, const std::vector<std::string>&, bool) {
  throw NativeFailure("3D stage planning is not built yet.");
}

std::vector<std::string> stageKeyframeTakeIDs(NativeEngine&, const std::string&, const std::vector<std::string>&) {
  throw NativeFailure("3D stage planning is not built yet.");
}

std::vector<std::string> restoreStoryboardKeyframes(NativeEngine&, const std::string&, const std::vector<std::string>&) {
  throw NativeFailure("3D stage planning is not built yet.");
}

std::map<std::string, std::filesystem::path> stageAudio(NativeEngine&, const std::string&,
                                                        const std::vector<std::string>&) {
  throw NativeFailure("3D stage planning is not built yet.");
}

}  // namespace vb
