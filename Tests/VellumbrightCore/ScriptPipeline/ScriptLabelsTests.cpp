/*
 * Pins the exact text of the labels built for takes, clock times, parallel groups and name lists.
 * The tests compare whole strings, so the en dash, middle dot and ellipsis matter as much as the
 * numbers. The tests share no data, but the locale test changes process-wide state and has to
 * restore it for those that run after it.
 */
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
  // A take number counts only as a JSON number: with just the string "3", the label stays "takes"
  // and the title is dropped too. The range runs from lowest to highest whatever the order, so 9,
  // 3, 5 gives 3–9, and three takes numbered 2 give the singular "Take 2". Blank titles are
  // skipped, and a fourth title becomes an ellipsis.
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
  // A null locale only queries the current one. The result is copied because a later setlocale
  // call may overwrite the returned text.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // A failed setlocale changes nothing, so skipping here leaves nothing to restore.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  std::locale::global(std::locale("de_DE.UTF-8"));
  // Both numbers are above 999 because German digit grouping would only show there, for example as
  // 1.200.
  const std::string label = vb::takeRange(json::array({{{"number", 1200}}, {{"number", 12345}}}));
  // Setting the C++ global locale also sets the C locale to "C", so the saved C locale has to be
  // restored after it.
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(label, "Takes 1200\u201312345");
}

TEST(ScriptLabels, ClockRoundsToWholeSecondsWithoutHours) {
  // Rounding comes before the split into minutes: 59.5 becomes 60 and prints "1:00", not "0:60".
  // Minutes run past 59, so 3725 = 62 * 60 + 5 gives "62:05".
  const std::vector<std::pair<double, std::string>> cases = {
      {75.4, "1:15"}, {59.5, "1:00"}, {3725, "62:05"}, {0, "0:00"}, {0.49, "0:00"}, {600, "10:00"}};
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(vb::clock(seconds), text);
  }
}

TEST(ScriptLabels, TakeLabel) {
  EXPECT_EQ(vb::takeLabel({{"number", 12}, {"title", "The storm"}}), "Take 12 \u00b7 The storm");
  EXPECT_EQ(vb::takeLabel({{"number", 3}}), "Take 3");
  // Line breaks are trimmed here, unlike in takeRange, which keeps the one in "A\n".
  EXPECT_EQ(vb::takeLabel({{"number", 3}, {"title", " \n "}}), "Take 3");
  // A number stored as text falls back to 0 instead of failing.
  EXPECT_EQ(vb::takeLabel({{"number", "3"}, {"title", "\nDawn\n"}}), "Take 0 \u00b7 Dawn");
}

TEST(ScriptLabels, TakeRangeOfFourTitledTakes) {
  json takes = json::array({{{"number", 4}, {"title", "Dawn"}}, {{"number", 5}, {"title", "Storm"}},
                            {{"number", 6}, {"title", "Boat"}}, {{"number", 7}, {"title", "Shore"}}});
  EXPECT_EQ(vb::takeRange(takes), "Takes 4\u20137 \u00b7 Dawn, Storm, Boat\u2026");
}

TEST(ScriptLabels, RunningFocus) {
  json takes = json::array();
  for (int n = 1; n <= 15; ++n) takes.push_back({{"id", "t" + std::to_string(n)}, {"number", n}});
  auto group = [](int from, int to) {
    std::vector<std::string> ids;
    for (int n = from; n <= to; ++n) ids.push_back("t" + std::to_string(n));
    return ids;
  };
  EXPECT_EQ(vb::runningFocus(takes, {group(1, 5), group(6, 10), group(11, 15)}),
            "Takes 1\u20135, 6\u201310, 11\u201315 \u00b7 3 groups in parallel");
  EXPECT_EQ(vb::runningFocus(takes, {group(6, 10)}), "Takes 6\u201310");
  // An id that matches no take adds no range, and without a range the whole label is empty.
  EXPECT_EQ(vb::runningFocus(takes, {{"missing"}}), "");
  // The unmatched group still counts towards "2 groups", and the plural "Takes" stays even for the
  // single number 3.
  EXPECT_EQ(vb::runningFocus(takes, {group(3, 3), {"missing"}}), "Takes 3 \u00b7 2 groups in parallel");
}

TEST(ScriptLabels, Names) {
  json items = json::array({{{"name", "A"}}, {{"name", "B"}}, {{"title", "x"}}, {{"name", "C"}}, {{"name", "D"}}, {{"name", "E"}}});
  // The item without a name is left out of the count: five names, three shown, "2 more".
  EXPECT_EQ(vb::names(items, 3), "A, B, C and 2 more");
  EXPECT_EQ(vb::names(items, 5), "A, B, C, D, E");
  // An empty name is still a name. It uses up the one place, so the text starts with a space.
  EXPECT_EQ(vb::names(json::array({{{"name", ""}}, {{"name", "B"}}}), 1), " and 1 more");
}
