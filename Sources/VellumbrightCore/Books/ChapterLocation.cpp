#include "VellumbrightCore/Books/ChapterLocation.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"

namespace vb {

std::filesystem::path standardisedPath(const std::filesystem::path& path) {
  if (path.empty()) return path;
  std::filesystem::path normal = std::filesystem::absolute(path).lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void recordChapterLocation(NativeEngine& engine, const std::string& chapterID, const std::filesystem::path& folder) {
  auto lock = engine.serialise();
  const std::string id = "chapter:" + chapterID;
  auto& locations = engine.state<WorkingFolders>().chapterLocations;
  if (standardisedPath(folder) == standardisedPath(engine.root() / chapterID)) {
    Document remove = {{"q", {{"_id", id}}}, {"limit", 1}};
    engine.command({{"delete", "native_folders"}, {"deletes", Document::array({std::move(remove)})}});
    locations.erase(chapterID);
    return;
  }
  Document update = {{"q", {{"_id", id}}}, {"u", {{"_id", id}, {"path", folder.string()}}}, {"upsert", true}};
  engine.command({{"update", "native_folders"}, {"updates", Document::array({std::move(update)})}});
  locations[chapterID] = folder;
}

}  // namespace vb
