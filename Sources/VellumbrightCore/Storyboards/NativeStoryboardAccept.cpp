#include "VellumbrightCore/Storyboards/NativeStoryboardAccept.hpp"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/ScriptPipeline/TakePrompts.hpp"

namespace vb {
namespace {

using fields::listOf;
using fields::text;

const char* const boardMissing = "Storyboard not found.";
const char* const olderScript = "This storyboard belongs to an older script. Generate a new board.";
const char* const frameMissing = "A storyboard frame is missing. Regenerate this group before accepting.";

// The board entry with that id, or null. Points into `chapter`.
Document* boardOf(Document& chapter, const std::string& boardID) {
  auto boards = chapter.find("storyboards");
  if (boards == chapter.end() || !boards->is_array()) return nullptr;
  for (Document& board : *boards) {
    if (text(board, "id") == boardID) return &board;
  }
  return nullptr;
}

// The takes a board may change when the caller makes no choice: its "acceptTakeIds" when that
// is a list of texts.
std::optional<std::unordered_set<std::string>> storedChoice(const Document& board) {
  auto found = board.find("acceptTakeIds");
  if (found == board.end() || !found->is_array()) return std::nullopt;
  std::unordered_set<std::string> chosen;
  for (const Document& id : *found) {
    if (!id.is_string()) return std::nullopt;
    chosen.insert(id.get<std::string>());
  }
  return chosen;
}

// The position in `shots` of the first take with that id.
std::optional<std::size_t> takeAt(const Document& shots, const std::string& takeID) {
  for (std::size_t index = 0; index < shots.size(); ++index) {
    if (text(shots[index], "id") == takeID) return index;
  }
  return std::nullopt;
}

bool isVersionOf(const Document& keyframes, const std::string& keyframeID, const std::string& takeID) {
  return std::any_of(keyframes.begin(), keyframes.end(), [&](const Document& version) {
    return text(version, "id") == keyframeID && text(version, "shotId") == takeID;
  });
}

}  // namespace

std::int64_t acceptStoryboard(NativeEngine& engine, const std::string& chapterID, const std::string& boardID,
                              const std::optional<std::set<std::string>>& only, bool updatePrompt) {
  auto lock = engine.serialise();
  engine.heartbeat();
  LoadedChapter loaded = load(engine, chapterID);
  Document& chapter = loaded.project;
  Document* board = boardOf(chapter, boardID);
  if (!board) throw NativeFailure(boardMissing);

  std::optional<std::unordered_set<std::string>> chosen;
  if (only) {
    chosen.emplace(only->begin(), only->end());
  } else {
    chosen = storedChoice(*board);
  }

  // Shots are changed on a copy so that a refusal half-way leaves nothing behind.
  Document shots = listOf(chapter, "shots");
  const Document& keyframes = listOf(chapter, "keyframes");
  std::vector<const Document*> kept;
  for (const Document& frame : listOf(*board, "frames")) {
    if (chosen && !chosen->count(text(frame, "shotId").value_or(""))) continue;
    kept.push_back(&frame);
  }
  for (const Document* frame : kept) {
    if (!takeAt(shots, text(*frame, "shotId").value_or(""))) throw NativeFailure(olderScript);
  }

  std::int64_t count = 0;
  std::vector<std::size_t> changed;  // positions in `shots`, each once, in the order they changed
  for (const Document* frame : kept) {
    const std::string takeID = text(*frame, "shotId").value_or("");
    const std::size_t index = *takeAt(shots, takeID);
    Document& take = shots[index];
    if (fields::isTrue(take, "keyframeLocked") || fields::isTrue(take, "renderLocked")) continue;
    const auto keyframeID = text(*frame, "keyframeId");
    if (!keyframeID || !isVersionOf(keyframes, *keyframeID, takeID)) throw NativeFailure(frameMissing);
    if (text(*frame, "position") == "end") {
      // The opening the take shows now stays its opening once it has a closing frame of its own.
      pinOpening(take, keyframes);
      take["endKeyframeId"] = *keyframeID;
    } else {
      take["keyframeId"] = *keyframeID;
    }
    take["reviewed"] = false;
    if (std::find(changed.begin(), changed.end(), index) == changed.end()) changed.push_back(index);
    ++count;
  }

  if (!changed.empty()) chapter["shots"] = std::move(shots);
  if (updatePrompt) {
    // Every prompt is rebuilt from the same updated chapter before any is stored.
    std::vector<std::string> prompts;
    prompts.reserve(changed.size());
    for (std::size_t index : changed) prompts.push_back(NativeScriptPlan::refreshedPrompt(chapter, chapter["shots"][index]));
    for (std::size_t at = 0; at < changed.size(); ++at) chapter["shots"][changed[at]]["videoPrompt"] = prompts[at];
  }

  std::unordered_set<std::string> changedIDs;
  for (std::size_t index : changed) {
    if (auto id = text(chapter["shots"][index], "id")) changedIDs.insert(*id);
  }
  if (!changed.empty()) {
    Document queue = Document::array();
    for (const Document& entry : listOf(chapter, "queue")) {
      if (!changedIDs.count(text(entry, "shotId").value_or(""))) queue.push_back(entry);
    }
    chapter["queue"] = std::move(queue);
  }

  (*board)["acceptedAt"] = platform::Clock::iso8601(engine.now());
  save(engine, chapter, loaded.revision);
  return count;
}

void limitAccept(NativeEngine& engine, const std::string& chapterID, const std::string& boardID,
                 const std::vector<std::string>& takeIDs) {
  auto lock = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document* board = boardOf(loaded.project, boardID);
  if (!board) return;
  (*board)["acceptTakeIds"] = takeIDs;
  save(engine, loaded.project, loaded.revision);
}

}  // namespace vb
