/*
 * Rebuilds the engine's two folder maps from stored records, sorting each one by the prefix of its
 * `_id` and skipping those that fit neither kind.
 */
#include "VellumbrightCore/Books/WorkingFolders.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

void loadWorkingFolders(NativeEngine& engine) {
  auto guard = engine.serialise();
  auto& folders = engine.state<WorkingFolders>();
  folders.chapterLocations.clear();
  folders.bookRoots.clear();
  const std::vector<Document> records = engine.find("native_folders", Document::object());
  static constexpr std::string_view chapterPrefix = "chapter:";
  static constexpr std::string_view bookPrefix = "book:";
  for (const Document& record : records) {
    const auto id = record.find("_id");
    // Skipped here because `get_ref` below would throw on an id that isn't a string.
    if (id == record.end() || !id->is_string()) continue;
    const std::string& text = id->get_ref<const std::string&>();
    const auto path = record.find("path");
    const auto root = record.find("root");
    // The id "chapter:c7" gives the key "c7". A record whose `path` or `root` is missing or not
    // text adds nothing.
    if (text.starts_with(chapterPrefix) && path != record.end() && path->is_string()) {
      folders.chapterLocations[text.substr(chapterPrefix.size())] =
          std::filesystem::path(path->get<std::string>());
    } else if (text.starts_with(bookPrefix) && root != record.end() && root->is_string()) {
      folders.bookRoots[text.substr(bookPrefix.size())] = root->get<std::string>();
    }
  }
}

}  // namespace vb
