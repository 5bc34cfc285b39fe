#include <optional>
#include <string>
#include <utility>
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

TEST(SpeechTags, FindsTheNarratedAttribution) {
  using Range = std::optional<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* take;
    const char* speaker;
    std::vector<std::string> characters;
    Range expected;
  };
  const std::vector<Case> cases = {
      // Mid-take, with the speaker named after the verb.
      {"hello said john how are you", "John", {"John", "Mary"}, std::make_pair(1, 2)},
      // A pronoun subject before the verb, at the end of the take; not when dialogue follows.
      {"go home, he said.", "John", {"John"}, std::make_pair(2, 3)},
      {"go home, he said. and then leave", "John", {"John"}, std::nullopt},
      // Verb first with a pronoun: the adverb joins the tag, which must end the take.
      {"stop it, said he quietly.", "John", {"John"}, std::make_pair(2, 4)},
      {"stop it, said he fly", "John", {"John"}, std::nullopt},
      // The one addressed belongs to the tag.
      {"leave now, john said to mary.", "John", {"John", "Mary"}, std::make_pair(2, 5)},
      // Another character's tag is no tag.
      {"go home, said mary.", "John", {"John", "Mary"}, std::nullopt},
      // Never from the take's first word.
      {"john said go home", "John", {"John"}, std::nullopt},
      // "the" and a noun before the verb.
      {"we must go, the woman said.", "Woman", {}, std::make_pair(3, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.take);
    EXPECT_EQ(speechTag(words(c.take), c.speaker, c.characters), c.expected);
  }
}
