#include "VellumbrightCore/ScriptPipeline/SoundEffectsPass.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptLabels.hpp"
#include "VellumbrightCore/TakeTools/NativeTakeTools.hpp"

namespace vb {

bool addsSoundEffects(const Document& chapter) {
  const Document* settings = fields::member(chapter, "importSoundEffects");
  return settings && settings->is_object() && fields::flag(*settings, "enabled").value_or(false);
}

void runSoundEffects(ScriptRun& run) {
  const std::string writing = "Writing timed sound effects into each take\u2019s render prompt\u2026";
  LoadedChapter loaded = load(run.engine, run.chapterID);
  run.document = std::move(loaded.project);
  run.base = ScriptSaveBase{run.document, loaded.revision};
  run.document["job"] = {{"status", "running"}, {"stage", "sound-effects"}, {"message", writing}};
  run.save();

  std::vector<std::string> ids;
  std::map<std::string, std::string> labels;
  for (const Document& take : fields::listOf(run.document, "shots")) {
    if (!take.is_object()) continue;
    const std::string* id = fields::textRef(take, "id");
    if (!id) continue;
    ids.push_back(*id);
    labels[*id] = takeLabel(take);
  }
  const auto total = static_cast<std::int64_t>(ids.size());
  run.context.report({"sound-effects", writing, std::nullopt, 0, total});

  NativeTakeToolRequest request;
  request.tool = NativeTakeTool::addSoundEffects;
  const Document* settings = fields::member(run.document, "importSoundEffects");
  request.model = settings && settings->is_object() ? fields::text(*settings, "scriptModel").value_or("") : "";
  request.replaceCues = false;
  const ScriptContext& context = run.context;
  // A script run's sender takes no stop of its own: the run stops the tool between requests.
  const TakeToolSend send = [&context](const platform::HttpRequest& exchange, std::stop_token) {
    return context.send(exchange);
  };
  // The tool reserves the takes against other take tools for as long as it runs.
  const std::string summary = applyTakeTool(
      run.engine, run.chapterID, ids, request, context.credentials, send, 5, {},
      [&](std::int64_t done, std::int64_t all, const std::string& takeID) {
        std::optional<std::string> focus;
        if (auto label = labels.find(takeID); label != labels.end() && !label->second.empty()) focus = label->second;
        context.report({"sound-effects", writing, focus, done, all});
      },
      context.wait, context.stop);

  const std::string marker = "Not changed";
  std::size_t unchanged = 0;
  for (std::size_t at = summary.find(marker); at != std::string::npos; at = summary.find(marker, at + marker.size()))
    ++unchanged;
  if (unchanged > 0) {
    const std::string lead = "Not changed \u2014 ";
    std::string reason;
    if (std::size_t at = summary.find(lead); at != std::string::npos) {
      const std::size_t from = at + lead.size();
      reason = summary.substr(from, summary.find('\n', from) - from);
    }
    throw NativeFailure(std::to_string(unchanged) + " of " + std::to_string(ids.size()) +
                        " takes have no sound effects yet (" + reason + ").");
  }

  LoadedChapter finished = load(run.engine, run.chapterID);
  run.document = std::move(finished.project);
  run.base = ScriptSaveBase{run.document, finished.revision};
  const std::string message = "Script, character links and sound effects ready. Review the takes before rendering.";
  run.document["job"] = {{"status", "complete"}, {"stage", "sound-effects"}, {"message", message}};
  run.save();
  run.context.report({"complete", message, std::nullopt, std::nullopt, std::nullopt});
}

}  // namespace vb
