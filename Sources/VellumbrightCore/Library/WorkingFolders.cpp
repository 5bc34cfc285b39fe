/*
 * Keeps two maps of folder places in step with `native_folders` and works out chapter folders from
 * them. Chapter and book records share that collection and are told apart by the prefix of their
 * `_id`. Loading fills the maps, recording a book's root changes the store and then the map, and
 * the two lookups read the maps alone. Each function holds the engine's lock while it touches
 * them.
 */
#include "VellumbrightCore/Library/WorkingFolders.hpp"

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

constexpr std::string_view chapterPrefix = "chapter:";
constexpr std::string_view bookPrefix = "book:";

}  // namespace

void loadWorkingFolders(NativeEngine& engine) {
  auto guard = engine.serialise();
  auto& folders = engine.state<WorkingFolders>();
  folders.chapterLocations.clear();
  folders.bookRoots.clear();
  const std::vector<Document> records = engine.find("native_folders", Document::object());
  for (const Document& record : records) {
    const auto id = record.find("_id");
    if (id == record.end() || !id->is_string()) continue;
    const std::string& text = id->get_ref<const std::string&>();
    const auto path = record.find("path");
    const auto root = record.find("root");
    // An `_id` of "chapter:c7" with a text `path` is filed under "c7"; a record with the prefix
    // but without that text is skipped.
    if (text.starts_with(chapterPrefix) && path != record.end() && path->is_string()) {
      folders.chapterLocations[text.substr(chapterPrefix.size())] =
          std::filesystem::path(path->get<std::string>());
    } else if (text.starts_with(bookPrefix) && root != record.end() && root->is_string()) {
      folders.bookRoots[text.substr(bookPrefix.size())] = root->get<std::string>();
    }
  }
}

void recordBookRoot(NativeEngine& engine, const std::string& bookID, const std::optional<std::string>& root) {
  auto guard = engine.serialise();
  auto& folders = engine.state<WorkingFolders>();
  const std::string recordID = std::string(bookPrefix) + bookID;
  if (root) {
    Document record = {{"_id", recordID}, {"root", *root}};
    // With `upsert` the one command serves a first root as well as a changed one.
    engine.command({{"update", "native_folders"},
                    {"updates", Document::array({{{"q", {{"_id", recordID}}}, {"u", std::move(record)}, {"upsert", true}}})}});
    folders.bookRoots[bookID] = *root;
  } else {
    engine.command({{"delete", "native_folders"},
                    {"deletes", Document::array({{{"q", {{"_id", recordID}}}, {"limit", 1}}})}});
    folders.bookRoots.erase(bookID);
  }
}

std::filesystem::path chapterFolder(NativeEngine& engine, const std::string& chapterID) {
  auto guard = engine.serialise();
  const auto& locations = engine.state<WorkingFolders>().chapterLocations;
  auto found = locations.find(chapterID);
  if (found != locations.end()) return found->second;
  return engine.root() / chapterID;
}

// Works out the path only: it creates no folder and adds nothing to `chapterLocations`, which
// `chapterFolder` reads.
std::filesystem::path newChapterFolder(NativeEngine& engine, const std::string& bookID, const std::string& chapterID) {
  auto guard = engine.serialise();
  const auto& roots = engine.state<WorkingFolders>().bookRoots;
  auto root = roots.find(bookID);
  if (root == roots.end()) return engine.root() / chapterID;
  return std::filesystem::path(root->second) / ("book-" + bookID) / ("chapter-" + chapterID);
}

}  // namespace vb
