#pragma once
// What the stage app published for a chapter's takes, and which takes render from their stage
// scene. Stage planning is not built yet: both reads fail until it is.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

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

}  // namespace vb
