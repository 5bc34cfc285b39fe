#include "VellumbrightCore/ScriptPipeline/ScriptLabels.hpp"

#include <clocale>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

TEST(ScriptLabels, TakeRange) {
  struct Case {
    json takes;
    std::string label;
  };
  const std::vector<Case> cases = {
      {json::array(), "takes"},
      {json::array({{{"title", "Storm"}}, {{"number", "3"}}}), "takes"},
      {json::array({{{"number", 12}}}), "Take 12"},
      {json::array({{{"number", 9}}, {{"number", 3}}, {{"number", 5}}}), "Takes 3\u20139"},
      {json::array({{{"number", 4}, {"title", " Storm "}}, {{"number", 5}, {"title", "   "}}}), "Takes 4\u20135 \u00b7 Storm"},
      {json::array({{{"number", 4}, {"title", "A"}}, {{"number", 5}, {"title", "B"}}, {{"number", 6}, {"title", "C"}},
                    {{"number", 7}, {"title", "D"}}}),
       "Takes 4\u20137 \u00b7 A, B, C\u2026"},
      {json::array({{{"number", 2}, {"title", "A"}}, {{"number", 2}, {"title", "B"}}, {{"number", 2}, {"title", "C"}}}),
       "Take 2 \u00b7 A, B, C"},
      // Only spaces are trimmed, not line breaks.
      {json::array({{{"number", 1}, {"title", "A\n"}}}), "Take 1 \u00b7 A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.takes.dump());
    EXPECT_EQ(vb::takeRange(c.takes), c.label);
  }
}

TEST(ScriptLabels, TakeRangeIgnoresTheUsersLocale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  std::locale::global(std::locale("de_DE.UTF-8"));
  const std::string label = vb::takeRange(json::array({{{"number", 1200}}, {{"number", 12345}}}));
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(label, "Takes 1200\u201312345");
}
