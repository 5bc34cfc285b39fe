#include "VellumbrightCore/StagePlan/StageScenes.hpp"

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

NativeStageScenes stageScenes(NativeEngine&, const std::string&) {
  throw NativeFailure("3D stage planning is not built yet.");
}

std::set<std::string> stageBasisTakeIDs(NativeEngine&, const std::string&) {
  throw NativeFailure("3D stage planning is not built yet.");
}

}  // namespace vb
