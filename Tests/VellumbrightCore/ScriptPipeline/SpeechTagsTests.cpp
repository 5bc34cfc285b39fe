#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VellumbrightCore/ScriptPipeline/SpeechTags.hpp"

using namespace vb::NativeScriptPlan;

namespace {

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> list;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t space = text.find(' ', start);
    const std::size_t end = space == std::string::npos ? text.size() : space;
    if (end > start) list.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return list;
}

}  // namespace

TEST(SpeechTags, SubjectTest) {
  struct Case {
    const char* tag;
    std::vector<std::string> names;
    const char* speaker;
    std::ptrdiff_t position;
    bool allowFirstPerson;
    std::optional<int> expected;
  };
  const std::vector<Case> cases = {
      {"mary anne said", {"mary anne"}, "mary anne", 0, false, 2},
      {"mary anne said", {"mary anne"}, "mary", 0, false, 2},
      {"mary anne said", {"mary anne"}, "bob", 0, false, -1},
      {"mary said", {"mary anne"}, "bob", 0, false, -1},
      {"mary said", {"mary anne"}, "mary anne", 0, false, 1},
      {"tom hardy said", {"tom", "tom hardy"}, "tom hardy", 0, false, 1},
      {"anna said", {"anna"}, "annabel", 0, false, 1},  // a plain prefix of the speaker
      {"said she", {"mary"}, "bob", 1, false, 1},
      {"they said", {}, "", 0, false, 1},
      {"i said", {}, "tom", 0, false, std::nullopt},
      {"i said", {}, "tom", 0, true, 1},
      {"we said", {}, "tom", 0, true, 1},
      {"the woman said", {}, "tom", 0, false, 2},
      {"the said", {}, "tom", 0, false, std::nullopt},
      {"said the", {}, "tom", 1, false, std::nullopt},
      {"the woman said", {}, "tom", 3, false, std::nullopt},
      {"the woman said", {}, "tom", -1, false, std::nullopt},
      {"bob said", {"", "bob"}, "tom", 0, false, -1},  // a name without words is skipped
      {"nobody said", {"mary"}, "mary", 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " at " + std::to_string(c.position) + " for " + c.speaker);
    SpeechTagSubject test{words(c.tag), {}, c.speaker};
    for (const std::string& name : c.names) test.names.push_back(words(name));
    EXPECT_EQ(test.subject(c.position, c.allowFirstPerson), c.expected);
  }
}

TEST(SpeechTags, WordLists) {
  EXPECT_EQ(speechVerbs().size(), 47u);
  for (const char* verb : {"said", "asks", "interrupted", "urged", "told", "began"}) EXPECT_TRUE(speechVerbs().count(verb)) << verb;
  EXPECT_FALSE(speechVerbs().count("woman"));
  EXPECT_EQ(speakerPronouns(), (std::set<std::string, std::less<>>{"he", "she", "they"}));
  EXPECT_EQ(firstPersonWords(), (std::vector<std::string>{"i", "we"}));
}
