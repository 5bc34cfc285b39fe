#pragma once
// What the stage app published for a chapter's takes, which takes render from their stage scene,
// and the switches between the stage scene and the storyboard. Stage planning is not built yet:
// every operation here fails until it is.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vb {

class NativeEngine;

// One take's published stage reference: its video and its opening and closing stills.
struct NativeStageReference {
  std::filesystem::path video;
  std::filesystem::path start;
  std::optional<std::filesystem::path> end;
  bool operator==(const NativeStageReference&) const = default;
};

// A chapter's references: those that match their take as it is now, and the ids of those that don't.
struct NativeStageScenes {
  std::map<std::string, NativeStageReference> current;
  std::set<std::string> stale;
};

// Fails with NativeFailure "3D stage planning is not built yet.".
NativeStageScenes stageScenes(NativeEngine& engine, const std::string& chapterID);
// The takes whose render basis is the stage. Fails with NativeFailure "3D stage planning is not built yet.".
std::set<std::string> stageBasisTakeIDs(NativeEngine& engine, const std::string& chapterID);
// Makes the takes render from their stage scene (`stage`) or from the storyboard again; returns
// the ids it changed. Fails with NativeFailure "3D stage planning is not built yet.".
std::vector<std::string> setStageBasis(NativeEngine& engine, const std::string& chapterID,
                                       const std::vector<std::string>& takeIDs, bool stage);
// Those of the takes whose keyframes were made from the stage scene. Fails with NativeFailure
// "3D stage planning is not built yet.".
std::vector<std::string> stageKeyframeTakeIDs(NativeEngine& engine, const std::string& chapterID,
                                              const std::vector<std::string>& takeIDs);
// Gives the unlocked takes their keyframes from before the stage scene back; returns the ids it
// changed. Fails with NativeFailure "3D stage planning is not built yet.".
std::vector<std::string> restoreStoryboardKeyframes(NativeEngine& engine, const std::string& chapterID,
                                                    const std::vector<std::string>& takeIDs);
// The audio clip each take's stage video plays under, by take id. Fails with NativeFailure
// "3D stage planning is not built yet.".
std::map<std::string, std::filesystem::path> stageAudio(NativeEngine& engine, const std::string& chapterID,
                                                        const std::vector<std::string>& takeIDs);

}  // namespace vb
