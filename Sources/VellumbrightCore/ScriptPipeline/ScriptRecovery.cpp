/*
 * Turns stored script runs that still say running into failed ones carrying the interrupted
 * message, unless this engine lists the chapter as being worked on. The engine's lock is held
 * throughout. Candidates come from the project rows; each is then loaded and its job checked again
 * before anything changes. A chapter that fails is logged and the rest still get their turn.
 */
#include "VellumbrightCore/ScriptPipeline/ScriptRecovery.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptRunState.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptWork.hpp"

namespace vb {
namespace {

void markInterrupted(Document& record) {
  record["status"] = "failed";
  record["message"] = scriptInterruptedMessage;
}

void recoverChapter(NativeEngine& engine, const std::string& id) {
  LoadedChapter loaded = load(engine, id);
  Document& document = loaded.project;
  auto job = document.find("job");
  if (job == document.end() || !job->is_object()) return;
  const std::string* status = fields::textRef(*job, "status");
  if (!status || *status != "running") return;
  markInterrupted(*job);
  // The pass records are visited only once the job itself was found running, and each changes only
  // if it says running too, so a finished pass keeps its status.
  for (const char* key : {"directionJob", "sceneJob"}) {
    auto pass = document.find(key);
    if (pass == document.end() || !pass->is_object()) continue;
    const std::string* passStatus = fields::textRef(*pass, "status");
    if (passStatus && *passStatus == "running") markInterrupted(*pass);
  }
  if (engine.store()) save(engine, document, loaded.revision);
}

}  // namespace

void recoverInterruptedScripts(NativeEngine& engine) {
  auto lock = engine.serialise();
  std::vector<Document> rows;
  try {
    rows = engine.find("native_projects", Document::object());
  } catch (...) {
    return;
  }
  for (const Document& row : rows) {
    const std::string* status = fields::textRef(row, "status");
    const std::string* id = fields::textRef(row, "_id");
    if (!status || status->empty() || !id) continue;
    // A chapter listed here has a live run, whose records rightly say running.
    if (engine.state<ScriptWork>().chapters.contains(*id)) continue;
    try {
      recoverChapter(engine, *id);
    } catch (...) {
      engine.log("Script run of chapter " + *id + " could not be marked as interrupted.");
    }
  }
}

}  // namespace vb
