#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/ScriptPipeline/BookPassage.hpp"

using namespace vb;
using namespace vb::NativeScriptPlan;
using nlohmann::json;
using vb::platform::Text;

namespace {

const char* const notMatched = "saved take transcripts (book passage could not be matched)";

std::string repeated(const std::string& word, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += word;
  return text;
}

// A chapter whose takes are `texts`, in order, with ids t0, t1, ...
json chapterOf(const std::string& book, const std::vector<std::string>& texts) {
  json shots = json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) shots.push_back({{"id", "t" + std::to_string(i)}, {"text", texts[i]}});
  return {{"text", book}, {"shots", shots}};
}

std::string units(const std::u16string& text, std::size_t from, std::size_t to) {
  return Text::fromUTF16(std::u16string_view(text).substr(from, to - from));
}

const std::string sentence =
    "The rain fell on the old harbour, and Mara counted the boats one by one. \u201CNobody leaves tonight,\u201D "
    "she said to the keeper of the grey lighthouse.";

}  // namespace

TEST(BookPassage, FindsTheTakeByItsWordsWithStoryOnEitherSide) {
  const std::string before = repeated("lorem ", 250);  // 1,500 characters
  const std::string after = repeated(" ipsum", 300);
  const json chapter = chapterOf(before + "\n\n" + sentence + "\n" + after, {"x", "y"});
  const std::string book = repeated("lorem ", 250) + sentence + after;  // as normalised
  const std::u16string book16 = Text::utf16(book);
  const std::size_t place = 1500;

  struct Case {
    const char* name;
    std::string transcript;
    const char* match;
  };
  const std::string whole =
      "the rain fell on the old HARBOUR and mara\ncounted the boats one by one nobody leaves tonight she said to the "
      "keeper of the grey lighthouse";
  const std::string misheard =
      "The rain fell on the old harbour and Mara counted the boats, one by won. Nobody leafs tonite, she sad.";
  const std::vector<Case> cases = {
      {"punctuation, case and line breaks differ", whole, "full take text"},
      {"later words misheard", misheard, "opening phrase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json take = {{"id", "t1"}, {"text", "  " + c.transcript + "\n"}};
    const json passage = bookPassage(chapter, take);
    std::string takeText = c.transcript;
    for (char& ch : takeText)
      if (ch == '\n') ch = ' ';
    std::string joined;  // the take's words as the search sees them
    for (const auto& word : platform::Regex("[\\p{L}\\p{N}]+").matches(takeText))
      joined += (joined.empty() ? "" : " ") + Text::lowercased(word.text);
    EXPECT_EQ(passage, json({{"source", "book text"},
                             {"match", c.match},
                             {"text", units(book16, place - 1200, place + Text::utf16Length(joined) + 1200)},
                             {"takeText", takeText}}));
  }
}

TEST(BookPassage, APhraseFoundTwiceGoesToTheOccurrenceNearestTheTakesPlace) {
  const std::string filler = repeated("word ", 400);
  const std::string book = "nobody leaves " + filler + "nobody leaves " + filler + "end";
  const std::size_t second = 14 + filler.size();
  const std::size_t length = book.size();
  // With `before` characters of takes before the take out of 2 × the book's length in all, the
  // take's expected place is half of `before`.
  auto chapter = [&](std::size_t before) {
    return chapterOf(book, {std::string(before, 'a'), "Nobody leaves!", std::string(2 * length - before - 14, 'b')});
  };
  struct Case {
    const char* name;
    json chapter;
    json take;
    std::size_t place;
  };
  const std::vector<Case> cases = {
      {"nearer the first", chapter(second - 2), {{"id", "t1"}, {"text", "nobody leaves"}}, 0},
      {"equally near: the earlier", chapter(second), {{"id", "t1"}, {"text", "nobody leaves"}}, 0},
      {"nearer the second", chapter(second + 2), {{"id", "t1"}, {"text", "nobody leaves"}}, second},
      {"a take not among the takes is placed at the start", chapter(2 * length - 100),
       {{"id", "elsewhere"}, {"text", "nobody leaves"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json passage = bookPassage(c.chapter, c.take);
    EXPECT_EQ(passage["match"], "full take text");
    const std::size_t from = c.place > 1200 ? c.place - 1200 : 0;
    EXPECT_EQ(passage["text"], book.substr(from, std::min(c.place + 13 + 1200, length) - from));
  }
}

TEST(BookPassage, OnlyWholeWordsMatch) {
  // "leaves tonight" ends inside "tonightly" and begins inside "bleaves".
  const json chapter = chapterOf("they bleaves tonightly and so on", {"leaves tonight"});
  EXPECT_EQ(bookPassage(chapter, chapter["shots"][0])["source"], notMatched);
  const json whole = chapterOf("so leaves tonight", {"leaves tonight"});
  EXPECT_EQ(bookPassage(whole, whole["shots"][0])["text"], "so leaves tonight");
}

TEST(BookPassage, WithoutAMatchTheNeighboursTranscriptsStandIn) {
  const std::vector<std::string> texts = {"First  line.\nMore", "Second.", "Third."};
  struct Case {
    const char* name;
    std::string book;
    json take;
    std::string text;
    std::string takeText;
  };
  const std::vector<Case> cases = {
      {"empty book, first take", "", {{"id", "t0"}, {"text", texts[0]}}, "First  line.\nMore\nSecond.", "First line. More"},
      {"middle take", "nothing alike", {{"id", "t1"}, {"text", texts[1]}}, "First  line.\nMore\nSecond.\nThird.",
       "Second."},
      {"last take", "", {{"id", "t2"}, {"text", texts[2]}}, "Second.\nThird.", "Third."},
      {"a take missing from the chapter", "", {{"id", "t9"}, {"text", " Own\ttext "}}, " Own\ttext ", "Own text"},
      {"a transcript without letters or digits", "First line More", {{"id", "t0"}, {"text", "... !"}},
       "First  line.\nMore\nSecond.", "... !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bookPassage(chapterOf(c.book, texts), c.take),
              json({{"source", notMatched}, {"text", c.text}, {"takeText", c.takeText}}));
  }
}

TEST(BookPassage, WindowEdgesNeverSplitACharacter) {
  struct Case {
    const char* name;
    std::string character;
    std::size_t inside;  // code units of the character before the edge
    bool atStart;
  };
  const std::vector<Case> cases = {
      {"emoji across the start", "\U0001F600", 1, true},
      {"accent across the start", "e\u0301", 1, true},
      {"flag across the start", "\U0001F1EB\U0001F1F7", 2, true},
      {"emoji across the end", "\U0001F600", 1, false},
      {"accent across the end", "e\u0301", 1, false},
  };
  const std::string key = "nobody leaves tonight";
  const std::size_t place = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t size = Text::utf16Length(c.character);
    // The edge falls `inside` units into the character.
    const std::size_t edge = c.atStart ? place - 1200 : place + key.size() + 1200;
    std::string book;
    if (c.atStart) {
      book = std::string(edge - c.inside, 'x') + c.character + " " + std::string(place - edge - (size - c.inside) - 2, 'y') +
             " " + key + " " + std::string(3000, 'z');
    } else {
      book = std::string(place - 1, 'x') + " " + key + " " + std::string(edge - place - key.size() - 1 - c.inside, 'y') +
             c.character + std::string(500, 'z');
    }
    const std::u16string book16 = Text::utf16(book);
    ASSERT_EQ(Text::utf16(key), book16.substr(place, key.size()));
    const json passage = bookPassage(chapterOf(book, {key}), {{"id", "t0"}, {"text", key}});
    const std::string text = passage["text"];
    EXPECT_EQ(text.find("\uFFFD"), std::string::npos);
    if (c.atStart) {
      EXPECT_EQ(text.substr(0, c.character.size()), c.character);
      EXPECT_EQ(text, units(book16, edge - c.inside, place + key.size() + 1200));
    } else {
      EXPECT_EQ(text.substr(text.size() - c.character.size()), c.character);
      EXPECT_EQ(text, units(book16, place - 1200, edge - c.inside + size));
    }
  }
}
