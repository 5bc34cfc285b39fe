#pragma once
// A real library in a temporary folder with an engine connected to it, an injected clock, and
// helpers that build chapter documents and take snapshots of the collections chapters use.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport/TempDir.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb::test {

class ChapterLibrary {
 public:
  ChapterLibrary() {
    NativeEngineOptions options;
    options.now = [this] { return clock; };
    engine = std::make_unique<NativeEngine>("vellumbright_desktop", dir.path(), options);
    engine->connect();
  }
  ~ChapterLibrary() { engine->close(); }

  // Every document of the collections chapters touch, by collection; the lease is left out
  // because every write renews it.
  std::map<std::string, std::vector<nlohmann::json>> collections() {
    std::map<std::string, std::vector<nlohmann::json>> all;
    for (const char* name : {"native_projects", "native_parts", "native_take_rows", "native_books", "native_render_jobs",
                             "native_folders"}) {
      auto rows = engine->find(name, nlohmann::json::object());
      std::sort(rows.begin(), rows.end(), [](const nlohmann::json& a, const nlohmann::json& b) { return a.dump() < b.dump(); });
      all[name] = rows;
    }
    return all;
  }

  std::vector<nlohmann::json> rows(const std::string& collection, const nlohmann::json& filter = nlohmann::json::object()) {
    return engine->find(collection, filter);
  }

  nlohmann::json head(const std::string& chapterID) {
    auto found = rows("native_projects", {{"_id", chapterID}});
    return found.empty() ? nlohmann::json() : found.front();
  }

  // A file in the chapter's media folder at its default place.
  std::filesystem::path media(const std::string& chapterID, const std::string& name, const std::string& bytes = "x") {
    auto path = dir.path() / chapterID / "media" / name;
    writeFile(path, bytes);
    return path;
  }

  TempDir dir;
  double clock = 1'800'000'000.0;
  std::unique_ptr<NativeEngine> engine;
};

// A take object as the script pipeline stores it.
inline nlohmann::json takeObject(int index) {
  return {{"id", "take-" + std::to_string(index)},
          {"number", index + 1},
          {"title", "Take " + std::to_string(index + 1)},
          {"role", "NARRATOR"},
          {"mode", "NARRATION"},
          {"start", index * 2.5},
          {"end", index * 2.5 + 2.5},
          {"text", "Line " + std::to_string(index + 1) + " of the chapter."}};
}

// A chapter document with `takes` takes.
inline nlohmann::json chapterDocument(const std::string& id, int takes, const std::string& chapter = "Chapter 1") {
  nlohmann::json shots = nlohmann::json::array();
  for (int i = 0; i < takes; ++i) shots.push_back(takeObject(i));
  return {{"_id", id}, {"title", "Dune"}, {"chapter", chapter}, {"shots", shots}, {"keyframes", nlohmann::json::array()}};
}

inline const char* const chapterA = "3f2c8a1e-6b7d-4e59-9a0c-1d2e3f4a5b6c";
inline const char* const chapterB = "8e7d6c5b-4a39-4281-9f0e-d1c2b3a49586";

}  // namespace vb::test
