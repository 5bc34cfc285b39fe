#include "VellumbrightCore/Storyboards/NativeStoryboardRuns.hpp"

#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardAccept.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboardState.hpp"

namespace vb {
namespace {

using fields::isTrue;
using fields::text;
using Frames = NativeStoryboardFrameChoice::Frames;

void checkAspect(const std::string& aspect) {
  if (!aspect.empty() && aspect != "16:9" && aspect != "9:16") {
    throw NativeFailure("Choose an aspect ratio, or keep the current ratios.");
  }
}

Document loadChapter(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  return load(engine, chapterID).project;
}

std::string plural(std::int64_t count, const std::string& word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

struct Board {
  Frames frames;
  std::unordered_set<std::string> changed;  // regeneration: the group's chosen takes
};

// Accepts (or limits) a stored board and returns the frames that became keyframes.
using Acceptance = std::function<std::int64_t(const std::string& boardID, const Board& board)>;

struct LoopResult {
  std::int64_t finished = 0;
  std::int64_t accepted = 0;
  std::optional<std::string> stopped;  // the summary of a run stopped before a board
};

LoopResult boardLoop(NativeEngine& engine, const std::string& chapterID, const NativeStoryboardRequest& settings,
                     const std::vector<Board>& boards, bool regeneration, const Acceptance& accept,
                     const NativeStoryboardGeneration::Services& services, const std::stop_token& stop) {
  LoopResult result;
  const std::size_t n = boards.size();
  const auto counts = [&](std::int64_t saved) {
    return std::to_string(result.accepted) + " keyframes updated and selected; " + std::to_string(saved) + " of " +
           std::to_string(n) + " storyboards saved. ";
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.stop_requested()) {
      result.stopped = "Stopped after " + std::to_string(i) + " of " + std::to_string(n) + " storyboards; " +
                       std::to_string(result.accepted) + " keyframes selected.";
      return result;
    }
    const std::string position = std::to_string(i + 1) + " of " + std::to_string(n);
    if (services.progress) {
      services.progress((regeneration ? "Generating storyboard " : "Generating storyboard group ") + position + ". " +
                        std::to_string(i) + " boards saved; " + std::to_string(result.accepted) +
                        " keyframes selected.");
    }
    NativeStoryboardRequest request = settings;
    request.frames = boards[i].frames;
    request.defaultAspect = boards[i].frames.front().aspect;
    request.saveChapterStyle = i == 0 && settings.saveChapterStyle;
    NativeStoryboardGeneration::Services boardServices = services;
    boardServices.progress =
        regeneration ? regenerationProgress(i, n, services.progress) : groupProgress(i, n, services.progress);

    NativeStoryboardOutcome outcome;
    try {
      outcome = generateStoryboard(engine, chapterID, request, false, boardServices);
    } catch (const NativeFailure& failure) {
      throw NativeFailure(counts(static_cast<std::int64_t>(i)) + failure.message);
    } catch (const std::exception& failure) {
      throw NativeFailure(counts(static_cast<std::int64_t>(i)) + failure.what());
    }
    result.finished = static_cast<std::int64_t>(i + 1);
    if (outcome.boardID) {
      try {
        result.accepted += accept(*outcome.boardID, boards[i]);
      } catch (const NativeFailure& failure) {
        throw NativeFailure(counts(result.finished) + failure.message);
      } catch (const std::exception& failure) {
        throw NativeFailure(counts(result.finished) + failure.what());
      }
    }
  }
  return result;
}

std::vector<Board> boardsOf(const Frames& frames) {
  std::vector<Board> boards;
  for (Frames& batch : NativeStoryboardFrameChoice::batches(frames)) boards.push_back({std::move(batch), {}});
  return boards;
}

}  // namespace

std::string generateTakeStoryboards(NativeEngine& engine, const std::string& chapterID,
                                    const std::vector<std::string>& takeIDs, bool includeLocked,
                                    const NativeStoryboardRequest& settings, const std::string& aspect,
                                    bool autoAccept, const NativeStoryboardGeneration::Services& services,
                                    std::stop_token stop) {
  checkAspect(aspect);
  const Document chapter = loadChapter(engine, chapterID);
  const std::unordered_set<std::string> chosen(takeIDs.begin(), takeIDs.end());
  std::vector<const Document*> selected;
  for (const Document& take : fields::listOf(chapter, "shots")) {
    if (chosen.count(text(take, "id").value_or("")) > 0) selected.push_back(&take);
  }
  if (selected.empty()) throw NativeFailure("Select takes to update their keyframes.");

  std::unordered_set<std::string> drawn;
  std::unordered_map<std::string, std::string> ratios;
  std::vector<std::int64_t> kept;
  const Document& keyframes = fields::listOf(chapter, "keyframes");
  for (const Document* take : selected) {
    const bool locked = isTrue(*take, "keyframeLocked");
    const std::optional<std::string> id = text(*take, "id");
    if (id && (includeLocked || !locked)) drawn.insert(*id);
    if (id) {
      const Document* opening = NativeKeyframes::selectedFrame(*take, keyframes);
      ratios.emplace(*id, opening ? text(*opening, "aspect").value_or("16:9") : "16:9");
    }
    if (locked) {
      if (const auto number = fields::wholeNumber(*take, "number")) kept.push_back(static_cast<std::int64_t>(*number));
    }
  }
  const NativeStoryboardState state = storyboardState(engine, chapterID);
  const Frames frames = NativeStoryboardFrameChoice::frames(state.takes, drawn, [&](const std::string& takeID) {
    if (!aspect.empty()) return aspect;
    const auto found = ratios.find(takeID);
    return found == ratios.end() ? std::string("16:9") : found->second;
  });
  if (frames.empty()) throw NativeFailure("All selected keyframes are locked. Unlock a take before updating it.");

  const std::vector<Board> boards = boardsOf(frames);
  const LoopResult result = boardLoop(
      engine, chapterID, settings, boards, false,
      [&](const std::string& boardID, const Board&) -> std::int64_t {
        return autoAccept ? acceptStoryboard(engine, chapterID, boardID, std::nullopt, false) : 0;
      },
      services, stop);
  if (result.stopped) return *result.stopped;
  if (!autoAccept) return std::to_string(boards.size()) + " storyboards generated and ready for review.";
  std::string summary = std::to_string(result.accepted) + " keyframes updated and selected.";
  if (!kept.empty()) {
    summary += " Locked takes kept: ";
    for (std::size_t i = 0; i < kept.size(); ++i) summary += (i > 0 ? ", " : "") + std::to_string(kept[i]);
    summary += ".";
  }
  return summary;
}

std::string generateChapterStoryboards(NativeEngine& engine, const std::string& chapterID,
                                       const NativeStoryboardRequest& settings, const std::string& aspect,
                                       bool autoAccept, bool overwrite,
                                       const NativeStoryboardGeneration::Services& services, std::stop_token stop) {
  checkAspect(aspect);
  const Document chapter = loadChapter(engine, chapterID);
  const Document& shots = fields::listOf(chapter, "shots");
  if (shots.empty()) throw NativeFailure("This chapter has no takes yet.");
  const std::unordered_set<std::string> skipped =
      overwrite ? std::unordered_set<std::string>{} : storyboardedTakeIDs(fields::listOf(chapter, "keyframes"));
  std::vector<std::string> ids;
  for (const Document& take : shots) {
    const std::optional<std::string> id = text(take, "id");
    if (id && skipped.count(*id) == 0) ids.push_back(*id);
  }
  if (ids.empty()) {
    return "Every take already has a storyboard frame, so nothing was rendered. Turn on Redo takes that already have a "
           "storyboard to render them again.";
  }
  std::string summary;
  try {
    summary = generateTakeStoryboards(engine, chapterID, ids, true, settings, aspect, autoAccept, services, stop);
  } catch (const NativeFailure& failure) {
    if (overwrite) throw;
    throw NativeFailure(failure.message +
                        " Generate again to carry on from the takes still without a storyboard; finished storyboards "
                        "are kept.");
  }
  const auto k = static_cast<std::int64_t>(shots.size()) - static_cast<std::int64_t>(ids.size());
  if (k == 0) return summary;
  return summary + " Skipped " + plural(k, "take") + " that already had a storyboard frame.";
}

std::string regenerateStoryboards(NativeEngine& engine, const std::string& chapterID,
                                  const std::vector<std::string>& takeIDs, bool neighbours, bool overwriteNeighbours,
                                  const NativeStoryboardRequest& settings, const std::string& aspect, bool autoAccept,
                                  const NativeStoryboardGeneration::Services& services, std::stop_token stop) {
  checkAspect(aspect);
  const NativeStoryboardState state = storyboardState(engine, chapterID);
  const std::unordered_set<std::string> chosen(takeIDs.begin(), takeIDs.end());
  const auto groups = storyboardGroups(state.takes, chosen, neighbours);
  if (groups.empty()) throw NativeFailure("All selected keyframes are locked. Unlock a take before updating it.");

  const auto ratio = storyboardFrameAspect(aspect, state.takes);
  std::vector<Board> boards;
  for (const auto& [groupTakes, changed] : groups) {
    const std::unordered_set<std::string> members(groupTakes.begin(), groupTakes.end());
    const std::unordered_set<std::string> changedSet(changed.begin(), changed.end());
    for (Frames& batch : NativeStoryboardFrameChoice::batches(NativeStoryboardFrameChoice::frames(state.takes, members, ratio))) {
      boards.push_back({std::move(batch), changedSet});
    }
  }

  const LoopResult result = boardLoop(
      engine, chapterID, settings, boards, true,
      [&](const std::string& boardID, const Board& board) -> std::int64_t {
        if (overwriteNeighbours) {
          return autoAccept ? acceptStoryboard(engine, chapterID, boardID, std::nullopt, false) : 0;
        }
        std::vector<std::string> changedFrames;
        for (const NativeStoryboardFrameChoice& frame : board.frames) {
          if (board.changed.count(frame.shotID) > 0) changedFrames.push_back(frame.shotID);
        }
        // A later accept from the storyboard screen must leave the neighbours alone too.
        limitAccept(engine, chapterID, boardID, changedFrames);
        if (!autoAccept) return 0;
        return acceptStoryboard(engine, chapterID, boardID,
                                std::set<std::string>(changedFrames.begin(), changedFrames.end()), false);
      },
      services, stop);
  if (result.stopped) return *result.stopped;
  if (autoAccept) {
    return plural(result.finished, "storyboard") + " generated; " + plural(result.accepted, "keyframe") +
           " updated and selected.";
  }
  std::string summary = plural(result.finished, "storyboard") + " generated and ready for review.";
  if (!overwriteNeighbours) summary += " Accepting them sets only the changed takes\u2019 keyframes.";
  return summary;
}

std::vector<NativeStoryboardGroup> storyboardGroups(NativeEngine& engine, const std::string& chapterID,
                                                    const std::vector<std::string>& takeIDs, bool neighbours) {
  const NativeStoryboardState state = storyboardState(engine, chapterID);
  std::unordered_map<std::string, std::int64_t> numbers;
  for (const NativeStoryboardTake& take : state.takes) numbers.emplace(take.id, take.number);
  const std::unordered_set<std::string> chosen(takeIDs.begin(), takeIDs.end());
  std::vector<NativeStoryboardGroup> groups;
  for (const auto& [groupTakes, changed] : storyboardGroups(state.takes, chosen, neighbours)) {
    NativeStoryboardGroup group;
    group.takeIDs = groupTakes;
    group.changedIDs = changed;
    for (const std::string& id : groupTakes) {
      if (const auto found = numbers.find(id); found != numbers.end()) group.numbers.push_back(found->second);
    }
    const std::unordered_set<std::string> members(groupTakes.begin(), groupTakes.end());
    const Frames frames =
        NativeStoryboardFrameChoice::frames(state.takes, members, [](const std::string&) { return std::string("16:9"); });
    group.boards = static_cast<std::int64_t>(NativeStoryboardFrameChoice::batches(frames).size());
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace vb
