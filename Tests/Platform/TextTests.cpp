/*
 * Checks Unicode text helpers, locale-aware ordering and regular expressions on UTF-8 strings.
 * Most tests walk a table of inputs and expected results, and a trace names the failing row. Two
 * tests instead compare a helper with a slower reference: the name key with its single steps, and
 * the character count with a plain ICU break iterator. Ill-formed bytes, combining marks, emoji
 * and line ends recur because byte offsets, UTF-16 units and user-perceived characters differ
 * there.
 */
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Platform/Text.hpp"
#include "TestSupport/TempDir.hpp"

using vb::platform::LocalizedOrder;
using vb::platform::Regex;
using vb::platform::Text;

namespace {

const std::string nbsp = "\u00A0";
const std::string eAcute = "\u00E9";                  // é precomposed
const std::string eCombining = "e\u0301";             // é decomposed
const std::string flag = "\U0001F1E9\U0001F1EA";      // DE flag: two regional indicators
const std::string thumbsDark = "\U0001F44D\U0001F3FF";  // thumbs up with a skin-tone modifier
const std::string grin = "\U0001F600";

}  // namespace

TEST(Text, NameKeyComposesTrimsJoinsSpacesAndLowercases) {
  struct Case {
    std::string input;
    std::string key;
  };
  // In the first row the full-width letters become ASCII, and the no-break space and the blank
  // after it form one run, so the key has a single blank between the names. Text made of
  // separators alone gives an empty key.
  const std::vector<Case> cases = {
      {"  \uFF21\uFF2E\uFF2E\uFF21" + nbsp + " Lee ", "anna lee"},
      {"\tAnna   Maria \n", "anna maria"},
      {"\u00C9LISE", "\u00E9lise"},  // the accent stays
      {"Dr\u2019s", "dr\u2019s"},     // a curly apostrophe stays
      {"\uFB01ne", "fine"},          // ligature decomposed by NFKC
      {" \u2028 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Text::nameKey(c.input), c.key);
  }
}

// The name key stands for the steps one by one: compatibility composition, trimming, every run
// that the regular expression "\s+" matches made one blank, lower case. Every assigned character
// is tried once alone between letters, doubled, and at both ends.
TEST(Text, NameKeyIsTheStepsOneByOneForEveryCharacter) {
  const Regex runs("\\s+");
  // The order matters: composition can turn other spaces into plain ones, so it has to come before
  // trimming and joining. Trimming comes before the replacement so that no blank is left at either
  // end.
  auto stepByStep = [&](std::string_view text) { return Text::lowercased(runs.replaceAll(Text::trimmed(Text::nfkc(text)), " ")); };
  std::size_t tried = 0;
  std::vector<std::string> differing;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const int8_t type = u_charType(c);
    // A surrogate has no UTF-8 form of its own, and the other two classes are not assigned
    // characters.
    if (type == U_UNASSIGNED || type == U_SURROGATE || type == U_PRIVATE_USE_CHAR) continue;
    // Declared inside the loop because toUTF8String appends to its target; a string kept across
    // rounds would collect all earlier characters.
    std::string one;
    icu::UnicodeString(c).toUTF8String(one);
    // For a plain space the samples are "A b" and " X  y ", so one character is tried inside a
    // word gap, as a double run and at the edges. Their keys are "a b" and "x y".
    for (const std::string& sample : {"A" + one + "b", one + "X" + one + one + "y" + one}) {
      if (Text::nameKey(sample) != stepByStep(sample)) differing.push_back(fmt::format("U+{:04X}", static_cast<unsigned>(c)));
    }
    ++tried;
  }
  // Without this bound the test would also pass if the loop skipped everything, since the list of
  // differences would then be empty.
  EXPECT_GT(tried, 100'000u);
  EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);
  // These go beyond single characters: stray and truncated bytes, an accent that composes with the
  // letter before it, a Roman numeral that NFKC splits into letters, and a lone carriage return.
  for (const std::string& sample : {std::string("\xFF Anna\xC3"), std::string("  Ma\u0301RIA\u00A0 \u2163  "), std::string("a\rb")}) {
    SCOPED_TRACE(sample);
    EXPECT_EQ(Text::nameKey(sample), stepByStep(sample));
  }
}

TEST(Text, TrimSetsFollowWhiteSpaceAndLineBreakClasses) {
  struct Case {
    std::string input;
    Text::TrimSet set;
    std::string out;
  };
  const std::vector<Case> cases = {
      {" \t a b \t ", Text::TrimSet::whitespace, "a b"},
      {"\n a \n", Text::TrimSet::whitespace, "\n a \n"},  // line breaks are not white space alone
      {"\n\r\v\f\u0085\u2028\u2029 a\u3000", Text::TrimSet::whitespaceAndNewlines, "a"},
      {nbsp + "x" + nbsp, Text::TrimSet::whitespaceAndNewlines, "x"},
      {"\u200Bx", Text::TrimSet::whitespaceAndNewlines, "\u200Bx"},  // zero-width space is no separator
      {"   ", Text::TrimSet::whitespaceAndNewlines, ""},
      {"", Text::TrimSet::whitespace, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Text::trimmed(c.input, c.set), c.out);
  }
  // The trim also takes a predicate over code points. Full stops, blanks and the line end are
  // removed in whatever order they meet at the ends, while the blank between the words stays.
  EXPECT_EQ(Text::trimmed(". Unsafe request. \n", [](char32_t c) { return c == U'.' || Text::isWhitespaceOrNewline(c); }),
            "Unsafe request");
  // Invalid bytes are never trimmed away and never cut into.
  EXPECT_EQ(Text::trimmed(" \xff ", Text::TrimSet::whitespace), "\xff");
}

TEST(Text, NfkcAndLowercasing) {
  // The full-width letter and the circled digit become plain "A" and "1", and the decomposed
  // accent is composed in the same call.
  EXPECT_EQ(Text::nfkc("\uFF21\u2460" + eCombining), "A1" + eAcute);
  EXPECT_EQ(Text::lowercased("\u0130STANBUL \u00C9"), "i\u0307stanbul \u00E9") << "root rules, not Turkish";
}

TEST(Text, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  // A line end accepts no combining mark, so the mark after "\r\n" counts as a second character. A
  // joiner between plain letters sticks to the "a" but does not pull in the "b", while between
  // emoji it fuses the family into one.
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {eCombining, 1},
      {flag, 1},
      {thumbsDark, 1},
      {"a" + grin + "b", 3},
      {"\r\n", 1},
      {"x\r\ny", 3},
      {"\r\n\u0301", 2},
      {"a\u0301b", 2},
      {"\u0600a", 1},        // a prepended mark joins the ASCII letter after it
      {"a\u200Db", 2},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // a family emoji
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text::graphemeCount(c.text), c.count);
  }
}

TEST(Text, CountsAgreeWithThePlainBreakIterator) {
  // Mixed texts in which ASCII runs meet marks, joiners, flags and line ends.
  const std::vector<std::string> pool = {"a", "bc", " ", "\r", "\n", "\u0301", "\u200D", "\U0001F1E9", "\U0001F1EA",
                                         grin, thumbsDark, "\u0600", "\uAC00", "\u1100", "\u1161", "\"", "\xff"};
  // A fixed start value makes every run build the same 300 texts, so a failure can be repeated.
  unsigned seed = 7;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int i = 0; i < 12; ++i) {
      // Unsigned arithmetic wraps without undefined behaviour. The index is taken from the upper
      // bits because the low bits of such a generator repeat after a short period.
      seed = seed * 1103515245u + 12345u;
      text += pool[(seed >> 16) % pool.size()];
    }
    SCOPED_TRACE(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The conversion turns ill-formed bytes into U+FFFD, so the reference count includes the
    // "\xff" pool entry as a character.
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    it->setText(u);
    // The iterator starts at boundary 0 and each next() moves to the end of one character, so the
    // number of successful calls is the number of characters.
    std::size_t expected = 0;
    while (it->next() != icu::BreakIterator::DONE) ++expected;
    EXPECT_EQ(Text::graphemeCount(text), expected);
  }
}

TEST(Text, PrefixesAndChunksNeverSplitACharacter) {
  EXPECT_EQ(Text::graphemePrefix("a" + grin + "b", 2), "a" + grin);
  EXPECT_EQ(Text::graphemePrefix("ab", 5), "ab");
  EXPECT_EQ(Text::graphemePrefix("ab", 0), "");
  EXPECT_EQ(Text::graphemePrefix(eCombining + "x", 1), eCombining);

  // Seven characters, cut as 3 + 3 + 1, although the emoji take several code points each.
  const std::string text = "ab" + thumbsDark + "cd" + flag + "e";
  const std::vector<std::string> pieces = Text::graphemeChunks(text, 3);
  // Stops the test on a wrong size, as the lines below index the pieces.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "ab" + thumbsDark);
  EXPECT_EQ(pieces[1], "cd" + flag);
  EXPECT_EQ(pieces[2], "e");
  EXPECT_TRUE(Text::graphemeChunks("", 3).empty());
  EXPECT_EQ(Text::graphemeChunks("abc", 3), std::vector<std::string>{"abc"});
  EXPECT_THROW(Text::graphemeChunks("abc", 0), std::invalid_argument);

  // A long text: the pieces join back to the original.
  std::string big;
  // Each round adds three characters, which gives the 15000 expected below. As 4096 = 3 * 1365 +
  // 1, the first cut falls right after an "x" and the second right after an emoji, so the cuts do
  // not simply follow the rounds.
  for (int i = 0; i < 5000; ++i) big += "x" + thumbsDark + eCombining;
  std::string joined;
  for (const std::string& piece : Text::graphemeChunks(big, 4096)) joined += piece;
  EXPECT_EQ(joined, big);
  EXPECT_EQ(Text::graphemeCount(big), 15000u);
}

TEST(Text, SentencesKeepTheirTrailingSpaces) {
  // Both blanks after the question mark stay with that sentence, so joining the parts gives back
  // the input.
  EXPECT_EQ(Text::sentences("Hello there. How are you?  Fine!"),
            (std::vector<std::string>{"Hello there. ", "How are you?  ", "Fine!"}));
  EXPECT_TRUE(Text::sentences("").empty());
  EXPECT_EQ(Text::sentences("No stop"), std::vector<std::string>{"No stop"});
}

TEST(Text, ValidatesUTF8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The text with a NUL is built with its length given, because a plain literal would end at the
  // NUL.
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {eAcute + grin, true},
      {std::string("a\0b", 3), true},
      {"\xff", false},
      {"\xc3", false},              // truncated sequence
      {"\xc0\xaf", false},          // overlong form
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Traces the index rather than the text, since several rows are not printable UTF-8.
    SCOPED_TRACE(i);
    EXPECT_EQ(Text::isValidUTF8(cases[i].bytes), cases[i].valid);
  }
}

TEST(Text, ComparesIgnoringCaseAndDiacritics) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The sharp s equals "ss", so texts of different length can still be equal. Blanks count in
  // full: one and two of them differ.
  const std::vector<Case> cases = {
      {"Caf" + eAcute, "CAFE", true},
      {"caf" + eCombining, "Caf" + eAcute, true},
      {"Stra\u00DFe", "STRASSE", true},
      {"cafe", "cafes", false},
      {"Chapter 1", "Chapter  1", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(Text::equalsIgnoringCaseAndDiacritics(c.a, c.b), c.equal);
  }
}

TEST(LocalizedOrder, IgnoresCaseAndComparesDigitRunsByValue) {
  for (const char* locale : {"en_US", "de_DE", ""}) {
    SCOPED_TRACE(locale);
    LocalizedOrder order(locale);
    // Digit by digit "1" would sort before "2" and put chapter 10 first; by value 2 is less than
    // 10.
    EXPECT_LT(order.compare("Chapter 2", "chapter 10"), 0);
    EXPECT_EQ(order.compare("chapter 2", "Chapter 2"), 0);
    std::vector<std::string> names = {"Chapter 10", "chapter 2", "Chapter 1"};
    // The order object itself serves as the comparator. A stable sort would keep names that
    // compare as equal in their given order.
    std::stable_sort(names.begin(), names.end(), order);
    EXPECT_EQ(names, (std::vector<std::string>{"Chapter 1", "chapter 2", "Chapter 10"}));
  }
  // Accents still order (secondary strength), and a real locale keeps its letters.
  LocalizedOrder german("de_DE");
  EXPECT_LT(german.compare("Apfel", "\u00C4pfel"), 0);
  EXPECT_LT(german.compare("\u00C4pfel", "Birne"), 0);
}

TEST(LocalizedOrder, ThePosixLocaleStillIgnoresCase) {
  LocalizedOrder posix("en_US_POSIX");
  // By code point "B" (0x42) comes before "a" (0x61), so plain character order would give the
  // opposite result.
  EXPECT_LT(posix.compare("apple", "Banana"), 0);
  EXPECT_EQ(posix.compare("Chapter 2", "chapter 2"), 0);
}

TEST(Regex, SupportsUnicodeClassesAnchorsAndLookAround) {
  struct Case {
    std::string pattern;
    unsigned flags;
    std::string text;
    bool found;
  };
  // The \z anchor holds only at the very end, so a final line break defeats it. Without the
  // multiline flag ^ and $ do not hold around the inner line "b", and without dotAll the dot stops
  // at a line break.
  const std::vector<Case> cases = {
      {"^\\p{L}+$", Regex::none, "\u00C9lise", true},
      {"^\\p{L}+$", Regex::none, "Elise2", false},
      {"end\\z", Regex::none, "the end", true},
      {"end\\z", Regex::none, "the end\n", false},
      {"foo(?=bar)", Regex::none, "foobar", true},
      {"foo(?=bar)", Regex::none, "foobaz", false},
      {"(?<!un)safe", Regex::none, "unsafe", false},
      {"(?<!un)safe", Regex::none, "is safe", true},
      {"^b$", Regex::none, "a\nb\nc", false},
      {"^b$", Regex::multiline, "a\nb\nc", true},
      {"SAFETY SYSTEM", Regex::caseInsensitive, "the safety system said no", true},
      {"a.b", Regex::none, "a\nb", false},
      {"a.b", Regex::dotAll, "a\nb", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.text);
    EXPECT_EQ(Regex(c.pattern, c.flags).search(c.text), c.found);
  }
  // A search is content with a match anywhere; here the match has to cover the entire text, so the
  // trailing digit in "abc1" fails it.
  EXPECT_TRUE(Regex("[a-z]+").matchesWhole("abc"));
  EXPECT_FALSE(Regex("[a-z]+").matchesWhole("abc1"));
  // A malformed pattern is reported when the object is built, before there is text to search.
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

TEST(Regex, ReportsByteOffsetsAndGroups) {
  const std::string text = "\u00E9 Input image 3 and <Picture 12>";
  // The first alternative fills group 1 only, the second fills groups 2 and 3. Groups of the
  // alternative that was not taken read as missing, which tells the two kinds of mention apart.
  const Regex mentions("<Picture (\\d+)>|\\b(Input(?: image)?|Image) (\\d+)\\b", Regex::caseInsensitive);
  const std::vector<Regex::Match> found = mentions.matches(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text, "Input image 3");
  EXPECT_EQ(found[0].start, 3u) << "é is two bytes, then a space";
  // Start and end form a half-open byte range, so their difference is the length that substr
  // needs.
  EXPECT_EQ(text.substr(found[0].start, found[0].end - found[0].start), found[0].text);
  EXPECT_FALSE(found[0].group(1));
  EXPECT_EQ(found[0].group(2), "Input image");
  EXPECT_EQ(found[0].group(3), "3");
  EXPECT_EQ(found[1].group(1), "12");
  EXPECT_FALSE(found[1].group(7)) << "a group the pattern does not have reads as missing";

  // Offsets stay true to the bytes after ill-formed sequences and four-byte characters.
  const std::string damaged = "\xff\xe2\x82 ab " + grin + "cd";
  const std::vector<Regex::Match> letters = Regex("\\p{L}+").matches(damaged);
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0].start, 4u);
  EXPECT_EQ(letters[0].text, "ab");
  EXPECT_EQ(letters[1].start, 11u);
  EXPECT_EQ(letters[1].end, damaged.size());
  // A look-behind group may start before the end of the previous match.
  const std::vector<Regex::Match> digits = Regex("(?<=(\\w\\w))\\d").matches("\u00E9b1c2");
  ASSERT_EQ(digits.size(), 2u);
  EXPECT_EQ(digits[0].group(1), "\u00E9b");
  // Bytes: é at 0-1, b at 2, 1 at 3, c at 4, 2 at 5. The first match ends at 4, yet the group of
  // the second begins at 3, so offsets cannot be worked out by moving forward only.
  EXPECT_EQ(digits[1].start, 5u);
  EXPECT_EQ(digits[1].group(1), "1c");

  EXPECT_FALSE(Regex("x").firstMatch("abc"));
  EXPECT_EQ(Regex("b+").firstMatch("abbc")->text, "bb");
}

TEST(Regex, ReplacesWithTemplatesAndCallbacks) {
  EXPECT_EQ(Regex("(\\w+)@(\\w+)").replaceAll("anna@home, bo@work", "$2:$1"), "home:anna, work:bo");
  // In a template the dollar sign starts a group reference, and the backslash makes it a literal
  // one.
  EXPECT_EQ(Regex("\\d").replaceAll("a1b2", "\\$"), "a$b$");
  EXPECT_EQ(Regex("\\s+").replaceAll("a \t b\n\nc", " "), "a b c");
  // The callback gets each match of the original text once, so the 2 made from 1 is not raised
  // again to 3.
  const std::string renumbered = Regex("Input image (\\d+)").replaceAll(
      "Input image 1, " + grin + " Input image 2.", [](const Regex::Match& m) {
        return "Input image " + std::to_string(std::stoi(*m.group(1)) + 1);
      });
  EXPECT_EQ(renumbered, "Input image 2, " + grin + " Input image 3.");
  // Empty matches advance instead of looping.
  EXPECT_EQ(Regex("x*").replaceAll("ab", [](const Regex::Match&) { return std::string("-"); }), "-a-b-");
}

TEST(Regex, EscapedTextMatchesOnlyItself) {
  struct Case {
    std::string literal;
    std::string text;
    bool found;
  };
  // The row with "\E" matters because quoting by \Q and \E would end early there. Blanks and "#"
  // are covered too, as they can have a meaning in some pattern modes.
  const std::vector<Case> cases = {
      {"dr. reed", "dr. reed nodded", true},
      {"dr. reed", "drx reed", false},
      {"a+b (c)", "so a+b (c) holds", true},
      {"a+b (c)", "aab c", false},
      {"$5 \\E [x]{2}", "costs $5 \\E [x]{2} now", true},
      {"tab\there # not a comment", "tab\there # not a comment", true},
      {"\u00C9lise?", "\u00C9lise?", true},
      {"\u00C9lise?", "\u00C9lis", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(Regex(Text::escapedPattern(c.literal)).search(c.text), c.found);
  }
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  const Regex words("\\p{L}+");
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the elements never move, and each thread writes only its
  // own one; no lock is needed.
  std::vector<std::size_t> counts(8);
  for (std::size_t t = 0; t < counts.size(); ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      std::size_t n = 0;
      for (int i = 0; i < 200; ++i) n += words.matches("one two \u00E9t\u00E9 " + std::to_string(i)).size();
      // Each round matches three words, as the number holds no letters: 200 * 3 = 600, plus the
      // two characters of the counted text makes 602.
      counts[t] = n + Text::graphemeCount("a" + grin);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t n : counts) EXPECT_EQ(n, 602u);
}

TEST(Text, GroupedIntegerFollowsTheLocale) {
  struct Case {
    long long value;
    const char* locale;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{32001, "en", "32,001"},
                                         {32001, "de_DE", "32.001"},
                                         {1234567, "en_US", "1,234,567"},
                                         {999, "de_DE", "999"},
                                         {-32001, "en", "-32,001"},
                                         {32001, "en_US_POSIX", "32,001"}}) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(vb::platform::Text::groupedInteger(c.value, c.locale), c.text);
  }
}

TEST(Text, UTF16Length) {
  EXPECT_EQ(vb::platform::Text::utf16Length(""), 0u);
  EXPECT_EQ(vb::platform::Text::utf16Length("abc"), 3u);
  EXPECT_EQ(vb::platform::Text::utf16Length("\u00E9\u4E2D"), 2u);
  // The emoji lies beyond U+FFFF and takes a surrogate pair: 2 + 1 = 3 units.
  EXPECT_EQ(vb::platform::Text::utf16Length("\U0001F600a"), 3u);
  EXPECT_EQ(vb::platform::Text::utf16Length("\xFF"), 1u) << "an invalid byte reads as one replacement character";
}

TEST(Text, FindsCharactersByUnicodeWhiteSpaceOnlyInValidText) {
  struct Case {
    const char* name;
    std::string text;
    bool unicodeWhitespace;
  };
  const std::vector<Case> cases = {
      {"plain letters", "abc", false},
      {"no-break space", "a\u00A0b", true},
      {"line separator", "a\u2028b", true},
      {"next line", "a\u0085b", true},
      {"ideographic space", "\u3000", true},
      {"zero-width space is not white space", "a\u200Bb", false},
      {"invalid bytes", "\xFF\xFE", false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(Text::containsCharacter(item.text, Text::isUnicodeWhitespace), item.unicodeWhitespace);
  }
  // The predicate accepts everything, so only the ill-formed bytes can make the answer false.
  EXPECT_FALSE(Text::containsCharacter("\xFF\xC3", [](char32_t) { return true; }));
  // The stray byte first becomes U+FFFD, which is no white space. It therefore stops the trim from
  // the right, and only the separators outside it go.
  EXPECT_EQ(Text::trimmed(Text::wellFormed("\u2028 a\xFF \u0085"), Text::isUnicodeWhitespace), "a\uFFFD");
  EXPECT_EQ(Text::wellFormed("Stra\u00DFe"), "Stra\u00DFe");
}

TEST(Text, ComposesCanonically) {
  EXPECT_EQ(Text::nfc("e\u0301"), "\u00E9");
  EXPECT_EQ(Text::nfc("\uFB01"), "\uFB01");  // a compatibility ligature stays
}

TEST(Text, Utf16PositionsSurviveFoldingAndSearch) {
  const std::u16string text = Text::utf16("AB\U0001F600 Stra\u00DFe \u00C4");
  // Folding keeps one unit per unit so that an index into the folded text also holds in the
  // original. The sharp s therefore stays, where full folding to "ss" would shift everything after
  // it.
  const std::u16string folded = Text::caseFoldedInPlace(text);
  EXPECT_EQ(folded.size(), text.size());
  EXPECT_EQ(Text::fromUTF16(folded), "ab\U0001F600 stra\u00DFe \u00E4");
  // Units: A at 0, B at 1, the emoji at 2-3, the blank at 4, so "stra" starts at 5.
  EXPECT_EQ(Text::findUTF16(folded, Text::utf16("stra")), std::optional<std::size_t>(5));
  EXPECT_EQ(Text::findUTF16(folded, u"zz"), std::nullopt);
  // Half of a surrogate pair is never found inside the pair, and alone it writes as U+FFFD.
  EXPECT_EQ(Text::findUTF16(text, text.substr(3, 1)), std::nullopt);
  EXPECT_EQ(Text::fromUTF16(text.substr(0, 3)), "AB\uFFFD");
}

TEST(Text, UTF16BoundedRunsKeepWholeCharacters) {
  using vb::platform::Text;
  const std::string grin = "\U0001F600";                                       // 2 units
  const std::string thumb = "\U0001F44D\U0001F3FD";                            // 4 units, one character
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 8 units, one character
  struct Case {
    std::string text;
    std::size_t limit;
    std::string prefix;
    std::string suffix;
  };
  // A character that does not fit whole is left out, and the run ends there. With limit 9 the
  // family needs 2 + 8 = 10 units and is dropped, with 10 it fits; with limit 3 the four-unit
  // thumb leaves both sides empty.
  const std::vector<Case> cases = {
      {"abc", 0, "", ""},
      {"abc", 2, "ab", "bc"},
      {"abc", 9, "abc", "abc"},
      {"a" + grin + "b", 2, "a", "b"},
      {"a" + grin + "b", 3, "a" + grin, grin + "b"},
      {thumb + "x" + thumb, 5, thumb + "x", "x" + thumb},
      {thumb + "x" + thumb, 3, "", ""},
      {"ab" + family + "cd", 9, "ab", "cd"},
      {"ab" + family + "cd", 10, "ab" + family, family + "cd"},
      {"e\u0301e", 1, "", "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
    EXPECT_EQ(Text::utf16GraphemePrefix(c.text, c.limit), c.prefix);
    EXPECT_EQ(Text::utf16GraphemeSuffix(c.text, c.limit), c.suffix);
  }
}

TEST(Text, SpansWidenToWholeCharacters) {
  using vb::platform::Text;
  // Bytes: a=0, grin=1-4, e=5, accent=6-7, flag=8-15, b=16.
  const std::string text = "a\U0001F600e\u0301\U0001F1EB\U0001F1F7b";
  struct Case {
    std::size_t start, end;
    std::size_t wantStart, wantEnd;
  };
  // An offset inside a character moves outward, so the empty span 2-2 within the emoji becomes
  // 1-5, while 1-5 itself stays. Offsets past the end are cut to 17, and an end before the start
  // counts as the start: 13-2 gives 8-16, as 13-13 would.
  const std::vector<Case> cases = {
      {0, 17, 0, 17},  {2, 2, 1, 5},    {2, 6, 1, 8},   {1, 5, 1, 5},     {6, 6, 5, 8},   {7, 7, 5, 8},
      {10, 13, 8, 16}, {12, 12, 8, 16}, {5, 99, 5, 17}, {42, 50, 17, 17}, {13, 2, 8, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    EXPECT_EQ(Text::graphemeSpan(text, c.start, c.end), std::make_pair(c.wantStart, c.wantEnd));
  }
  EXPECT_EQ(Text::graphemeSpan("", 0, 3), std::make_pair(std::size_t{0}, std::size_t{0}));
}

TEST(Text, SingleSpacedJoinsEveryWhiteSpaceRun) {
  using vb::platform::Text;
  // Runs at the ends become one blank and are not trimmed. The literal is split after "\xFF"
  // because the "d" would otherwise be read as part of the hex escape.
  EXPECT_EQ(Text::singleSpaced("  a \t\n\u00A0b\u2028\u2029c\xFF" "d\u200B "), " a b c\uFFFDd\u200B ");
  EXPECT_EQ(Text::singleSpaced(""), "");
}

TEST(Text, UppercasesByUnicodeRules) {
  using vb::platform::Text;
  // One letter can grow to two, as the sharp s does, so the result may be longer than the input.
  EXPECT_EQ(Text::uppercased("voice-over \u00DF d\u0131alog \u00E9"), "VOICE-OVER SS DIALOG \u00C9");
}

TEST(Text, PercentEncodesAllButLettersDigitsAndTheKeptMarks) {
  // Letters and digits of any script stay as they are, and so do the marks passed in. Everything
  // else is escaped byte by byte, so the emoji gives four escapes and an ill-formed byte gives
  // one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b+é", "a%20b%2Bé"},
      {"x-y._~z", "x-y._~z"},
      {"ümlaut ٣ 二", "ümlaut%20٣%20二"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
      {"😀", "%F0%9F%98%80"},
      {std::string("ok\xff"), "ok%FF"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(vb::platform::Text::percentEncodedExceptLettersAndDigits(text, "-._~"), encoded);
  }
}
