// The one place where the features above the library engine plug into it: the steps the engine
// runs for them when a library opens or closes, and the framing rules its take index and
// timeline pages read takes by.
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Cast/SubjectLinks.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/NativeEngineSteps.hpp"
#include "VellumbrightCore/Library/TakeFramingRules.hpp"
#include "VellumbrightCore/RenderQueue/RenderRecovery.hpp"
#include "VellumbrightCore/RenderQueue/RenderWorkers.hpp"
#include "VellumbrightCore/ScriptMode/RevisionRuns.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptRecovery.hpp"
#include "VellumbrightCore/Voices/VoiceChanges.hpp"

namespace vb {

const NativeEngineSteps& nativeEngineSteps() {
  static const NativeEngineSteps steps{
      .interrupted = markInterruptedImageJobs,
      .indexes = createRenderJobIndexes,
      .recover =
          [](NativeEngine& engine) {
            recoverInterruptedScripts(engine);
            NativeScriptRevisions::recoverInterruptedRevisions(engine);
          },
      .resume = requeueInterruptedUploads,
      .stopWork = stopRenderWorkers,
  };
  return steps;
}

const TakeFramingRules& takeFramingRules() {
  static const TakeFramingRules rules{
      .sceneMap = NativeScenes::map,
      .sceneIDs = NativeScenes::sceneIDs,
      .mode = NativeScenes::mode,
      .openingFrame = static_cast<const Document* (*)(const Document&, std::int64_t,
                                                      const NativeKeyframes::VersionsByTake&,
                                                      const NativeScenes::SceneIDs*)>(NativeScenes::openingFrame),
      .endFrame = static_cast<const Document* (*)(const Document&, const NativeKeyframes::VersionsByTake&)>(
          NativeScenes::endFrame),
      .keyframeStale = keyframeStale,
      .newVoiceNeedsRender = newVoiceNeedsRender,
  };
  return rules;
}

}  // namespace vb
