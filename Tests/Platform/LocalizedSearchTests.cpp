#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Text.hpp"

using vb::platform::LocalizedSearch;

TEST(LocalizedSearch, IgnoresLetterCaseButNotAccents) {
  struct Case {
    std::string part;
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"zoe", "ZOE", true},
      {"zoe", "Meet Zoe at noon", true},
      {"zoe", "Zo\u00EB", false},
      {"zoe", "Zoe\u0308", false},  // the same accent as a combining mark
      {"Zo\u00EB", "ZO\u00CB", true},
      {"zo\u00EB", "ZOE\u0308", true},
      {"07", "Room 07", true},
      {"", "anything", true},
      {"", "", true},
      {"zoe", "", false},
      {"dawn", "Dusk", false},
  };
  for (const std::string locale : {"", "en_US", "de_DE", "en_US_POSIX"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(locale + ": \"" + c.part + "\" in \"" + c.text + "\"");
      LocalizedSearch search(c.part, locale);
      EXPECT_EQ(search.foundIn(c.text), c.found);
    }
  }
}

TEST(LocalizedSearch, OneSearchServesManyTexts) {
  LocalizedSearch search("tide");
  const std::vector<std::pair<std::string, bool>> texts = {
      {"The TIDE came in.", true}, {"", false}, {"low water", false}, {"tidewater", true}};
  for (const auto& [text, found] : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(search.foundIn(text), found);
  }
}
