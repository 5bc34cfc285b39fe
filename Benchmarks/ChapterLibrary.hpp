#pragma once
// Chapter libraries the benchmarks share: a real library in a temporary folder, removed with
// its files at the end, and the chapters stored in it, from one chapter of 2,000 takes of about
// 1.5 KB each (with one opening keyframe file per take) to libraries of many small chapters.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb::bench {

using vb::Document;

inline constexpr int longChapterTakes = 2'000;
inline const std::string longChapterID = "5d0c7a52-8f1e-4b6a-9c3d-2e7f4a1b9c08";

// A library in a fresh temporary folder with a connected engine.
struct TempLibrary {
  std::filesystem::path root;
  std::unique_ptr<vb::NativeEngine> engine;

  explicit TempLibrary(const std::string& name = "vb-bench") {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    engine = std::make_unique<vb::NativeEngine>("vellumbright_desktop", root);
    engine->connect();
  }
  ~TempLibrary() {
    if (engine) engine->close();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  TempLibrary(const TempLibrary&) = delete;
  TempLibrary& operator=(const TempLibrary&) = delete;

  // Gives the library's lease back, so that another engine (a studio's) can open it.
  void release() {
    engine->close();
    engine.reset();
  }
};

// A take of about 1.5 KB, as the script pipeline stores it.
inline Document longTake(int n) {
  return {{"id", fmt::format("take-{:05}", n)},
          {"number", n + 1},
          {"title", fmt::format("The harbour at dusk, part {}", n + 1)},
          {"role", "NARRATOR"},
          {"mode", "NARRATION"},
          {"start", n * 4.25},
          {"end", n * 4.25 + 4.0},
          {"text", std::string(700, static_cast<char>('a' + n % 26))},
          {"visual", std::string(300, static_cast<char>('b' + n % 20))},
          {"videoPrompt", std::string(300, static_cast<char>('c' + n % 20))},
          {"keyframeId", fmt::format("key-{:05}", n)},
          {"clip", fmt::format("clip-{:05}.wav", n)}};
}

// Stores the chapter of 2,000 takes, each with an opening keyframe file in the chapter's media
// folder, and returns its document as saved at revision 0.
inline Document storeLongChapter(vb::NativeEngine& engine, const std::filesystem::path& root) {
  Document shots = Document::array();
  Document keyframes = Document::array();
  std::filesystem::create_directories(root / longChapterID / "media");
  for (int n = 0; n < longChapterTakes; ++n) {
    shots.push_back(longTake(n));
    std::string file = fmt::format("key-{:05}.png", n);
    keyframes.push_back({{"id", fmt::format("key-{:05}", n)}, {"shotId", fmt::format("take-{:05}", n)}, {"file", file}});
    std::ofstream(root / longChapterID / "media" / file) << "png";
  }
  Document project = {
      {"_id", longChapterID}, {"title", "Harbour"}, {"chapter", "Chapter 1"}, {"shots", shots}, {"keyframes", keyframes}};
  vb::save(engine, project, 0);
  return project;
}

// Stores `count` chapters of `takes` short takes each, spread over `books` book titles.
inline void storeChapters(vb::NativeEngine& engine, int count, int books, int takes) {
  for (int n = 0; n < count; ++n) {
    Document shots = Document::array();
    for (int t = 0; t < takes; ++t) {
      shots.push_back({{"id", fmt::format("take-{:03}", t)},
                       {"number", t + 1},
                       {"title", fmt::format("Take {}", t + 1)},
                       {"role", "NARRATOR"},
                       {"mode", "NARRATION"},
                       {"start", t * 3.0},
                       {"end", t * 3.0 + 3.0},
                       {"text", "A line of the chapter."}});
    }
    vb::save(engine,
             {{"_id", fmt::format("{:08x}-0c0c-4d4d-8e8e-{:012x}", n % books, n)},
              {"title", fmt::format("The Long Book Number {}", n % books)},
              {"chapter", fmt::format("Chapter {}", n / books + 1)},
              {"shots", shots},
              {"keyframes", Document::array()}},
             0);
  }
}

}  // namespace vb::bench
