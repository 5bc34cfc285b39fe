#include "VellumbrightCore/ScriptPipeline/SceneDetectionStep.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/SceneDetection.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

void runSceneDetection(ScriptRun& run) {
  const std::string finding = "Finding the chapter’s scenes…";
  run.document["job"] = {{"status", "running"}, {"stage", "scenes"}, {"message", finding}};
  run.save();
  run.context.report({"scenes", finding, std::nullopt, std::nullopt, std::nullopt});

  const std::vector<NativeScenes::Chunk> chunks = NativeScenes::chunks(run.document);
  const NativeScriptSettings settings = NativeScriptSettings::from(run.document);
  const ScriptContext& context = run.context;
  const std::vector<NativeScenes::Found> found = NativeScenes::detect(
      chunks, settings, context.credentials, context.send,
      [&context](const std::string& message) { context.status("scenes", message); }, context.wait, context.stop);
  NativeScenes::apply(run.document, found, [&run] { return run.engine.uuid(); });

  const std::string message =
      "Found " + std::to_string(found.size()) + " scene" + (found.size() == 1 ? "" : "s") + ".";
  run.document["job"] = {{"status", "running"}, {"stage", "scenes"}, {"message", message}};
  run.save();
  run.context.report({"scenes", message, std::nullopt, std::nullopt, std::nullopt});
}

}  // namespace vb
