#pragma once
// A chapter whose takes a script revision can send: every take passes the stored-take check, the
// cast has a name with an apostrophe, and nothing is bound to pictures unless a test adds it.
#include <string>

#include <nlohmann/json.hpp>

#include "TestSupport/ChapterLibrary.hpp"

namespace vb::test {

inline nlohmann::json revisionTake(int number, const std::string& mode = "VOICE_OVER") {
  const std::string n = std::to_string(number);
  return {{"id", "take-" + n},
          {"number", number},
          {"title", "Title " + n},
          {"role", "Ann"},
          {"mode", mode},
          {"start", (number - 1) * 2.0},
          {"end", number * 2.0},
          {"text", "The words of take " + n + "."},
          {"visual", "Ann crosses the square " + n + "."},
          {"style", "Warm light."},
          {"voiceDirection", "Calm."},
          {"continuity", "Same grey coat."},
          {"reviewed", true}};
}

// Five takes, numbered 1 to 5.
inline nlohmann::json revisionChapter() {
  nlohmann::json shots = nlohmann::json::array();
  for (int number = 1; number <= 5; ++number) shots.push_back(revisionTake(number));
  return {{"_id", chapterA},
          {"title", "Dune"},
          {"chapter", "Chapter 1"},
          {"style", "Ink wash"},
          {"duration", 60.0},
          {"text", "Ann crossed the square. O'Brien waited with the sword."},
          {"characters",
           {{{"name", "Ann"}, {"description", "A courier."}, {"voice", "Low."}},
            {{"name", "O'Brien"}, {"description", "A guard."}, {"voice", "Gruff."}}}},
          {"objects", {{{"name", "Sword"}, {"description", "A notched blade."}}}},
          {"references", nlohmann::json::array()},
          {"shots", shots},
          {"keyframes", nlohmann::json::array()}};
}

}  // namespace vb::test
