#pragma once
// A library for archive tests: an engine whose UUIDs can be pinned, a chapter that exports
// cleanly, and chapter archives written straight from a manifest.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport/TempDir.hpp"
#include "TestSupport/ZipBuilder.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb::test {

class ArchiveLibrary {
 public:
  ArchiveLibrary() {
    NativeEngineOptions options;
    options.now = [this] { return clock; };
    options.uuid = [this] {
      if (pinnedUuid) return *pinnedUuid;
      char text[37];
      std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llu", ++uuidCount);
      return std::string(text);
    };
    engine = std::make_unique<NativeEngine>("vellumbright_desktop", dir.path(), options);
    engine->connect();
  }
  ~ArchiveLibrary() { engine->close(); }

  std::map<std::string, std::vector<nlohmann::json>> collections() {
    std::map<std::string, std::vector<nlohmann::json>> all;
    for (const char* name : {"native_projects", "native_parts", "native_take_rows", "native_books", "native_folders"}) {
      auto rows = engine->find(name, nlohmann::json::object());
      std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
      all[name] = rows;
    }
    return all;
  }

  // Names in the library root that begin with `prefix`.
  std::vector<std::string> rootItems(const std::string& prefix) const { return itemsIn(dir.path(), prefix); }

  static std::vector<std::string> itemsIn(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      std::string name = item.path().filename().string();
      if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
  }

  TempDir dir;
  double clock = 1'800'000'000.0;
  unsigned long long uuidCount = 0;
  std::optional<std::string> pinnedUuid;
  std::unique_ptr<NativeEngine> engine;
};

inline const char* const archiveTake1 = "11111111-1111-4111-8111-111111111111";
inline const char* const archiveTake2 = "22222222-2222-4222-8222-222222222222";

// A take with every member the library's take record requires.
inline nlohmann::json archiveTake(const std::string& id, int number, double start, double end) {
  return {{"id", id},       {"number", number}, {"title", "Take"}, {"role", "NARRATOR"},          {"mode", "NARRATION"},
          {"start", start}, {"end", end},       {"text", "Line"},  {"referenceIds", nlohmann::json::array()}};
}

// A chapter whose snapshot lists two media files: its recording and take 1's rendition.
inline nlohmann::json exportableChapter(const std::string& id) {
  using nlohmann::json;
  auto take = [](const char* takeID, int number, double start) {
    return archiveTake(takeID, number, start, start + 2.0);
  };
  return {{"_id", id},
          {"title", "Dune"},
          {"chapter", "Chapter 1"},
          {"text", "Once upon a time."},
          {"duration", 4.0},
          {"audio", {{"file", "source.wav"}}},
          {"characters", json::array()},
          {"references", json::array()},
          {"shots", json::array({take(archiveTake1, 1, 0), take(archiveTake2, 2, 2)})},
          {"keyframes", json::array()},
          {"renderJobs", json::array({{{"id", "r1"}, {"shotId", archiveTake1}, {"status", "completed"}, {"file", "v1.mp4"}}})}};
}

// A chapter archive holding `manifest` and one media entry per `media` item.
inline void writeArchive(const std::filesystem::path& zip, const nlohmann::json& manifest,
                         const std::map<std::string, std::string>& media) {
  std::vector<ZipEntry> entries{zipFile("chapter.json", manifest.dump())};
  for (const auto& [name, bytes] : media) entries.push_back(zipFile("media/" + name, bytes));
  writeZip(zip, entries);
}

}  // namespace vb::test
