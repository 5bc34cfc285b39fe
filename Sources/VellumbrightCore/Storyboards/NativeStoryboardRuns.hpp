#pragma once
// Storyboards for many takes in one run: a whole chapter, chosen takes, or chosen takes drawn
// again with the takes around them. Boards are drawn strictly one after another, each accepted
// (or limited to its chosen takes) right after it is stored, and every run ends in a one-line
// summary for the user. A failed chapter run is carried on by running it again: takes that
// already have a storyboard frame are skipped.
#include <stop_token>
#include <string>
#include <vector>

#include "VellumbrightCore/Storyboards/NativeStoryboardGeneration.hpp"
#include "VellumbrightCore/Storyboards/NativeStoryboards.hpp"

namespace vb {

class NativeEngine;

// `aspect`: empty keeps each take's current ratio (16:9 without a keyframe), or "16:9" / "9:16"
// for every frame. `settings` gives the models, approach, notes and style of every board; its
// frames and default aspect are set per board. A stop is looked at before each board, and the
// run then returns how far it got.
std::string generateChapterStoryboards(NativeEngine& engine, const std::string& chapterID,
                                       const NativeStoryboardRequest& settings, const std::string& aspect,
                                       bool autoAccept, bool overwrite,
                                       const NativeStoryboardGeneration::Services& services,
                                       std::stop_token stop = {});

std::string generateTakeStoryboards(NativeEngine& engine, const std::string& chapterID,
                                    const std::vector<std::string>& takeIDs, bool includeLocked,
                                    const NativeStoryboardRequest& settings, const std::string& aspect,
                                    bool autoAccept, const NativeStoryboardGeneration::Services& services,
                                    std::stop_token stop = {});

std::string regenerateStoryboards(NativeEngine& engine, const std::string& chapterID,
                                  const std::vector<std::string>& takeIDs, bool neighbours, bool overwriteNeighbours,
                                  const NativeStoryboardRequest& settings, const std::string& aspect, bool autoAccept,
                                  const NativeStoryboardGeneration::Services& services, std::stop_token stop = {});

// The groups and board counts a regeneration of `takeIDs` would draw; nothing is drawn.
std::vector<NativeStoryboardGroup> storyboardGroups(NativeEngine& engine, const std::string& chapterID,
                                                    const std::vector<std::string>& takeIDs, bool neighbours);

}  // namespace vb
