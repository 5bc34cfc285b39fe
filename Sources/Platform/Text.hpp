#pragma once
// Unicode text services over ICU: normal forms, trimming, user-perceived characters, sentences,
// comparisons and regular expressions. Every text in and out is UTF-8; invalid bytes read as U+FFFD.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vb::platform {

struct Text {
  // Which characters trimming removes.
  //  - whitespace: the Unicode space separators (Zs) and tab.
  //  - whitespaceAndNewlines: those, plus line feed, carriage return, vertical tab, form feed,
  //    next line (U+0085), and the line and paragraph separators U+2028 and U+2029.
  enum class TrimSet { whitespace, whitespaceAndNewlines };

  static bool isWhitespace(char32_t c);
  static bool isWhitespaceOrNewline(char32_t c);
  // Unicode's White_Space property: the separators, tab, the line breaks, U+0085 and the like.
  static bool isUnicodeWhitespace(char32_t c);
  // True when some character of the text passes `test`; invalid bytes never do.
  static bool containsCharacter(std::string_view text, const std::function<bool(char32_t)>& test);
  // The text with each invalid byte sequence replaced by U+FFFD; valid text comes back unchanged.
  static std::string wellFormed(std::string_view text);

  // Every run of white space (Unicode's White_Space, what `\s` matches: line breaks included)
  // made one space, in one pass; invalid bytes read as U+FFFD.
  static std::string singleSpaced(std::string_view text);
  // The byte span [start, end) of `text` widened to whole user-perceived characters: a start
  // inside one moves back to where it begins, an end inside one forward to where it ends. Both
  // are first clamped to the text.
  static std::pair<std::size_t, std::size_t> graphemeSpan(std::string_view text, std::size_t start, std::size_t end);

  // Removes the characters of `set` from both ends.
  static std::string trimmed(std::string_view text, TrimSet set = TrimSet::whitespaceAndNewlines);
  // Removes from both ends every character for which `trim` is true.
  static std::string trimmed(std::string_view text, const std::function<bool(char32_t)>& trim);

  // Unicode compatibility composition (NFKC).
  static std::string nfkc(std::string_view text);
  // Unicode canonical composition (NFC).
  static std::string nfc(std::string_view text);
  // Lower case by Unicode's own rules, the same in every locale.
  static std::string lowercased(std::string_view text);
  // Upper case by Unicode's own rules, the same in every locale ("ß" becomes "SS").
  static std::string uppercased(std::string_view text);
  // The form in which names are compared: NFKC, trimmed of white space and line breaks, every
  // run of white space made one space, lower-cased.
  static std::string nameKey(std::string_view text);

  // Length in UTF-16 code units (a character outside the Basic Multilingual Plane counts 2).
  static std::size_t utf16Length(std::string_view text);
  // Number of user-perceived characters (extended grapheme clusters).
  static std::size_t graphemeCount(std::string_view text);
  // The first `count` user-perceived characters (the whole text when it has fewer).
  static std::string graphemePrefix(std::string_view text, std::size_t count);
  // The longest leading (or trailing) run of whole user-perceived characters that is at most
  // `limit` UTF-16 code units long.
  static std::string utf16GraphemePrefix(std::string_view text, std::size_t limit);
  static std::string utf16GraphemeSuffix(std::string_view text, std::size_t limit);
  // The text cut into pieces of `size` user-perceived characters each (the last one shorter);
  // no piece splits a character. An empty text gives no pieces. `size` must be above 0.
  static std::vector<std::string> graphemeChunks(std::string_view text, std::size_t size);

  // The sentences of a text by Unicode sentence boundaries; each keeps the spaces after it.
  static std::vector<std::string> sentences(std::string_view text);

  // True when the bytes are well-formed UTF-8.
  static bool isValidUTF8(std::string_view bytes);

  // The text with every character percent-encoded (each UTF-8 byte as "%XX", upper-case hex)
  // except Unicode letters (L*), decimal digits (Nd) and the ASCII characters in `kept`, which
  // stay as they are. An invalid byte is encoded on its own.
  static std::string percentEncodedExceptLettersAndDigits(std::string_view text, std::string_view kept);

  // Equal when compared whole, ignoring letter case and diacritics, with no locale.
  static bool equalsIgnoringCaseAndDiacritics(std::string_view a, std::string_view b);

  // For positions counted in UTF-16 code units. `fromUTF16` writes a lone surrogate as U+FFFD.
  static std::u16string utf16(std::string_view text);
  static std::string fromUTF16(std::u16string_view text);
  // Simple case folding character by character; a character whose folded form would take another
  // number of code units stays as it is, so offsets into the result are offsets into the input.
  static std::u16string caseFoldedInPlace(std::u16string_view text);
  // The first offset of `part` in `text` that neither starts nor ends inside a surrogate pair.
  static std::optional<std::size_t> findUTF16(std::u16string_view text, std::u16string_view part);

  // A pattern that matches exactly `text` and nothing else.
  static std::string escapedPattern(std::string_view text);

  // An integer with the digit grouping of `locale` ("32,001" in en, "32.001" in de_DE); an
  // empty locale means the user's current locale (from the environment).
  static std::string groupedInteger(long long value, const std::string& locale = {});
  // An integer as the user's current locale writes it by default (the "C" locale groups no digits).
  static std::string localeInteger(long long value);
  // A number with exactly `fractionDigits` fraction digits and no grouping, as `locale` writes it
  // ("12.5" in en, "12,5" in de_DE); an empty locale means the user's current locale.
  static std::string localeDecimal(double value, int fractionDigits, const std::string& locale = {});
  // The date (no time) of `secondsSince1970` in the long style of the user's current locale;
  // none when the locale has no date format.
  static std::optional<std::string> longDate(double secondsSince1970);
};

// The order in which a file browser lists names: locale-aware, letter case ignored, runs of
// digits compared by their numeric value ("Chapter 2" before "chapter 10"). Build it once per
// sort; copies share one collator, and compare() is safe to call from several threads.
class LocalizedOrder {
 public:
  // An empty locale means the user's current locale (from the environment).
  explicit LocalizedOrder(const std::string& locale = {});

  // Negative, zero or positive as `a` sorts before, with or after `b`.
  int compare(std::string_view a, std::string_view b) const;
  bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Finds a text inside others by the collation of a locale: letter case is ignored, diacritics
// are not ("zoe" is found in "ZOE", not in "Zoë"). Build it once per search; it keeps ICU search
// state, so one object serves one thread at a time.
class LocalizedSearch {
 public:
  // An empty locale means the user's current locale (from the environment).
  explicit LocalizedSearch(std::string_view part, const std::string& locale = {});
  ~LocalizedSearch();
  LocalizedSearch(const LocalizedSearch&) = delete;
  LocalizedSearch& operator=(const LocalizedSearch&) = delete;

  // An empty part is found in every text, and nothing else in an empty text.
  bool foundIn(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An ICU regular expression (`\p{L}`, `\z`, look-around, ...), compiled once and shareable
// between threads. Offsets are byte offsets into the UTF-8 text that was searched.
class Regex {
 public:
  enum Flags : unsigned {
    none = 0,
    caseInsensitive = 1u << 0,
    multiline = 1u << 1,  // ^ and $ also match at line breaks
    dotAll = 1u << 2,     // . also matches line breaks
  };

  struct Match {
    std::size_t start = 0;  // byte offset of the match
    std::size_t end = 0;    // byte offset just past it
    std::string text;
    // Capture groups from 1; none for a group that took no part in the match.
    std::vector<std::optional<std::string>> groups;
    const std::optional<std::string>& group(std::size_t number) const;
  };

  // Throws std::invalid_argument naming the pattern when it does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = none);
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);

  // True when the pattern matches somewhere in the text.
  bool search(std::string_view text) const;
  // True when the pattern matches the whole text.
  bool matchesWhole(std::string_view text) const;
  std::optional<Match> firstMatch(std::string_view text) const;
  // Every match, left to right, without overlap.
  std::vector<Match> matches(std::string_view text) const;
  // The same matches handed to `visit` one at a time until it returns false: for scans of long
  // texts that keep little of each match.
  void forEachMatch(std::string_view text, const std::function<bool(const Match&)>& visit) const;
  // Every match replaced by `replacement`, in which $1 or ${name} stands for a group and \$ for a dollar.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;
  // Every match replaced by what `replace` returns for it; the text between matches stays.
  std::string replaceAll(std::string_view text, const std::function<std::string(const Match&)>& replace) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vb::platform
