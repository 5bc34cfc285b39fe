/*
 * Text work on top of ICU: character and sentence boundaries, trimming, normalisation, comparison
 * keys, number and date formats, localized order and search, and regular expressions. Text mostly
 * comes in and goes out as UTF-8 while much of the work runs on ICU's UTF-16 strings, so a result
 * is either converted back or mapped to byte offsets in the caller's text. ICU reports failure
 * through a status code, which is turned into an exception in most places; the number formats fall
 * back to plain digits instead. Normalizers are shared by the whole process, while break iterators
 * are kept per thread and pointed at a new text before each use.
 */
#include "Platform/Text.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/numfmt.h>
#include <unicode/regex.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace vb::platform {
namespace {

// Ill-formed bytes turn into U+FFFD here; wellFormed rests on that, and so does the counting in
// ByteOffsets.
icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU counts in int32_t, so a text above 2,147,483,647 bytes is refused before the cast could make
// its size negative.
int32_t checkedLength(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("Text is too long to process.");
  return static_cast<int32_t>(text.size());
}

// A UText over the caller's UTF-8 bytes: break iterators and matchers then report byte offsets
// into those bytes. The bytes must outlive every use of the UText.
icu::LocalUTextPointer openUTF8(std::string_view text) {
  // An empty view may carry a null pointer, so ICU gets a real address together with the length 0.
  static const char empty[] = "";
  UErrorCode status = U_ZERO_ERROR;
  const char* bytes = text.empty() ? empty : text.data();
  icu::LocalUTextPointer ut(utext_openUTF8(nullptr, bytes, checkedLength(text), &status));
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Could not read text: ") + u_errorName(status));
  return ut;
}

// Gives NFKC for true and NFD for false. ICU owns the instance, so nobody may delete it.
const icu::Normalizer2& loadNormalizer(bool compatibilityComposed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      compatibilityComposed ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || !n) throw std::runtime_error(std::string("Unicode normalisation is unavailable: ") + u_errorName(status));
  return *n;
}

// Looked up once per process (ICU keeps the instances for the process's life).
const icu::Normalizer2& normalizer(bool compatibilityComposed) {
  // Each form has a static in its own branch, so only the forms asked for are loaded. If loading
  // throws, the static stays unset and the next call tries again.
  if (compatibilityComposed) {
    static const icu::Normalizer2& nfkc = loadNormalizer(true);
    return nfkc;
  }
  static const icu::Normalizer2& nfd = loadNormalizer(false);
  return nfd;
}

// What `\s` of the regular expressions matches: Unicode's White_Space property.
bool isPatternSpace(UChar32 c) { return u_isUWhiteSpace(c); }

// One iterator per thread and kind: creating one loads rule data, so it is kept for reuse.
icu::BreakIterator& breakIterator(bool sentences) {
  // Pointing an iterator at a text changes it, so threads can't share one. Within a thread the
  // same iterator is handed out again and again: code that runs while a walk is under way must not
  // start another walk of the same kind.
  thread_local std::unique_ptr<icu::BreakIterator> characters;
  thread_local std::unique_ptr<icu::BreakIterator> sentenceIterator;
  std::unique_ptr<icu::BreakIterator>& slot = sentences ? sentenceIterator : characters;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(sentences ? icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status)
                         : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !slot) {
      // Emptied again so that the next call makes a fresh attempt instead of returning an iterator
      // that was set up with an error.
      slot.reset();
      throw std::runtime_error(std::string("Unicode text segmentation is unavailable: ") + u_errorName(status));
    }
  }
  return *slot;
}

// Calls `visit(start, end)` for every segment of `text` (byte offsets); stops when it returns false.
template <typename Visit>
void segments(std::string_view text, bool sentences, Visit visit) {
  if (text.empty()) return;
  icu::LocalUTextPointer ut = openUTF8(text);
  icu::BreakIterator& it = breakIterator(sentences);
  UErrorCode status = U_ZERO_ERROR;
  // The iterator reads through `ut`, which must therefore live until the loop is over. Afterwards
  // the kept iterator still refers to this text, so every user has to call setText before anything
  // else.
  it.setText(ut.getAlias(), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Could not segment text: ") + u_errorName(status));
  // Each segment starts where the one before it ended, so without an early stop the segments cover
  // the text with no gap.
  int32_t start = it.first();
  for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next()) {
    if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end))) break;
  }
}

// Calls `visit(start, end)` for every user-perceived character of `text` (byte offsets); stops
// when it returns false. Between two ASCII characters there is always a boundary, except inside
// CR LF, so ASCII runs skip the break iterator; it runs only over the stretches that hold other
// characters, cut where such a sure boundary lies (rules look back no further than that).
template <typename Visit>
void graphemes(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto sureBoundary = [&](std::size_t at) {  // between at - 1 and at, for 0 < at < n
    return bytes[at - 1] < 0x80 && bytes[at] < 0x80 && !(bytes[at - 1] == '\r' && bytes[at] == '\n');
  };
  std::size_t i = 0;
  while (i < n) {
    // An ASCII byte followed by another one, or by the end of the text, needs no rules. One that
    // stands before a non-ASCII byte falls through, since a combining mark may belong to it: in
    // "ae" followed by U+0301, "a" is visited here as bytes 0 to 1, and "e" with its accent goes
    // to the iterator as bytes 1 to 4.
    if (bytes[i] < 0x80 && (i + 1 == n || bytes[i + 1] < 0x80)) {
      const std::size_t end = (bytes[i] == '\r' && i + 1 < n && bytes[i + 1] == '\n') ? i + 2 : i + 1;
      if (!visit(i, end)) return;
      i = end;
      continue;
    }
    // The stretch grows until two ASCII neighbours meet. In "é, b" it is "é," (bytes 0 to 3),
    // because the comma and the blank are the first such pair.
    std::size_t j = i + 1;
    while (j < n && !sureBoundary(j)) ++j;
    // A false from `visit` ends only the walk inside `segments`; `more` carries the answer out so
    // that the outer loop stops too.
    bool more = true;
    segments(text.substr(i, j - i), false, [&](std::size_t start, std::size_t end) {
      // Offsets from `segments` count from the start of the stretch, so `i` is added to make them
      // offsets into the whole text.
      more = visit(i + start, i + end);
      return more;
    });
    if (!more) return;
    i = j;
  }
}

}  // namespace

// Tab is named separately because its general category is control, not space separator. The
// no-break space U+00A0 counts as white space here; line breaks don't.
bool Text::isWhitespace(char32_t c) {
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// None of the listed characters is a space separator, so isWhitespace would miss them; U+2028 and
// U+2029 have categories of their own.
bool Text::isWhitespaceOrNewline(char32_t c) {
  switch (c) {
    case U'\n': case U'\v': case U'\f': case U'\r': case U'\u0085': case U'\u2028': case U'\u2029':
      return true;
    default:
      return isWhitespace(c);
  }
}

// Asks for the White_Space property, the same test by which singleSpaced joins runs.
bool Text::isUnicodeWhitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Walks code point by code point and stops at the first one that passes. U8_NEXT gives a negative
// value for an ill-formed sequence, which is passed over without asking `test`.
bool Text::containsCharacter(std::string_view text, const std::function<bool(char32_t)>& test) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = checkedLength(text);
  for (int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && test(static_cast<char32_t>(c))) return true;
  }
  return false;
}

// The round trip through UTF-16 does the repair: ill-formed sequences become U+FFFD on the way in,
// and well-formed text comes back byte for byte.
std::string Text::wellFormed(std::string_view text) { return toUTF8(fromUTF8(text)); }

// Turns each run of white space into one blank. Runs at the two ends are shortened but not
// removed: a blank, "a", a tab, a line feed and "b" give " a b".
std::string Text::singleSpaced(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = checkedLength(text);
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (int32_t at = 0; at < length;) {
    const int32_t from = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && isPatternSpace(c)) {
      if (!inRun) out += ' ';
      inRun = true;
      continue;
    }
    inRun = false;
    // A well-formed character is copied as its original bytes, from `from` to `at`. An ill-formed
    // sequence has no character to copy, so the replacement character stands for it.
    if (c < 0) out += "\uFFFD";
    else out.append(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(at - from)));
  }
  return out;
}

// Widens a byte range until both ends lie between characters. Offsets beyond the text are cut to
// its size, and an end before the start is raised to the start. For "e", U+0301, "x" (four bytes)
// the range 1 to 2 becomes 0 to 3: the end first leaves the accent's bytes, then the start moves
// back to the "e". An empty range inside a character grows to that whole character.
std::pair<std::size_t, std::size_t> Text::graphemeSpan(std::string_view text, std::size_t start, std::size_t end) {
  const int32_t length = checkedLength(text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto from = static_cast<int32_t>(std::min(start, text.size()));
  auto to = static_cast<int32_t>(std::min(std::max(end, start), text.size()));
  // The iterator moves an offset inside a character's bytes to that character's start before it
  // looks for the boundary before it, which would pass over the character that begins there.
  while (from > 0 && from < length && U8_IS_TRAIL(bytes[from])) --from;
  while (to > 0 && to < length && U8_IS_TRAIL(bytes[to])) ++to;
  // The edges of the text are boundaries anyway, so the iterator isn't needed when both ends lie
  // there; empty text always leaves here.
  if ((from == 0 || from == length) && (to == 0 || to == length)) return {static_cast<std::size_t>(from), static_cast<std::size_t>(to)};
  icu::LocalUTextPointer ut = openUTF8(text);
  icu::BreakIterator& it = breakIterator(false);
  UErrorCode status = U_ZERO_ERROR;
  it.setText(ut.getAlias(), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Could not segment text: ") + u_errorName(status));
  // isBoundary is asked first because preceding and following always move: an end that is already
  // right would be pushed one character too far.
  if (from > 0 && from < length && !it.isBoundary(from)) from = it.preceding(from);
  if (to > 0 && to < length && !it.isBoundary(to)) to = it.following(to);
  return {static_cast<std::size_t>(from), static_cast<std::size_t>(to)};
}

std::string Text::trimmed(std::string_view text, TrimSet set) {
  // With `whitespace` a line break stops the trim, so a text that begins with a line feed keeps
  // its start, blanks after that line feed included.
  return set == TrimSet::whitespace ? trimmed(text, [](char32_t c) { return isWhitespace(c); })
                                    : trimmed(text, [](char32_t c) { return isWhitespaceOrNewline(c); });
}

// Works inwards from both ends by code point. An ill-formed sequence ends the trim on its side
// without asking `trim`, so such bytes stay in the result unchanged.
std::string Text::trimmed(std::string_view text, const std::function<bool(char32_t)>& trim) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = checkedLength(text);
  int32_t start = 0;
  while (start < length) {
    // `next` reads ahead and `start` follows only once the character is known to go, so the first
    // one to be kept isn't lost.
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !trim(static_cast<char32_t>(c))) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    // Bounded by `start`, the backward step can't enter what the first loop removed. When
    // everything was trimmed there, `start` equals `length` and this loop doesn't run.
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !trim(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

// Replaces compatibility forms and then composes: the ligature U+FB01 becomes "fi", and "e" with
// U+0301 becomes "é".
std::string Text::nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString normal = normalizer(true).normalize(fromUTF8(text), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Could not normalise text: ") + u_errorName(status));
  return toUTF8(normal);
}

// Composes as nfkc does but keeps compatibility forms, so the ligature U+FB01 stays one character.
// The composer belongs to ICU and is not deleted.
std::string Text::nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* composer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !composer)
    throw std::runtime_error(std::string("Unicode normalisation is unavailable: ") + u_errorName(status));
  icu::UnicodeString normal = composer->normalize(fromUTF8(text), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Could not normalise text: ") + u_errorName(status));
  return toUTF8(normal);
}

std::u16string Text::utf16(std::string_view text) {
  const icu::UnicodeString u = fromUTF8(text);
  // ICU's buffer need not end in a zero, so the copy goes by length.
  return std::u16string(u.getBuffer(), static_cast<std::size_t>(u.length()));
}

// An unpaired surrogate has no UTF-8 form and comes out as U+FFFD, so such input doesn't survive a
// round trip through utf16.
std::string Text::fromUTF16(std::u16string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("Text is too long to process.");
  return toUTF8(icu::UnicodeString(text.data(), static_cast<int32_t>(text.size())));
}

// Folds case without moving any offset: the result has as many units as the input, so a position
// found in one holds in the other. Folding is one code point to one, so "ß" stays "ß" and doesn't
// become "ss".
std::u16string Text::caseFoldedInPlace(std::u16string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("Text is too long to process.");
  const icu::UnicodeString u(text.data(), static_cast<int32_t>(text.size()));
  icu::UnicodeString out;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    // A folded form that needs a different number of units is dropped for the original character;
    // it would shift everything after it.
    if (U16_LENGTH(folded) != U16_LENGTH(c)) folded = c;
    out.append(folded);
    i += U16_LENGTH(c);
  }
  return std::u16string(out.getBuffer(), static_cast<std::size_t>(out.length()));
}

// Compares units as they are, with no folding or normalisation, and returns an offset in UTF-16
// units, not bytes.
std::optional<std::size_t> Text::findUTF16(std::u16string_view text, std::u16string_view part) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX) || part.size() > static_cast<std::size_t>(INT32_MAX))
    throw std::length_error("Text is too long to process.");
  const icu::UnicodeString haystack(text.data(), static_cast<int32_t>(text.size()));
  const icu::UnicodeString needle(part.data(), static_cast<int32_t>(part.size()));
  const int32_t at = haystack.indexOf(needle);
  // A negative index means no match and must be caught before the cast to an unsigned type makes
  // it a huge offset.
  if (at < 0) return std::nullopt;
  return static_cast<std::size_t>(at);
}

// The root locale keeps the result independent of the user's settings; under Turkish rules "I"
// would become a dotless "ı".
std::string Text::lowercased(std::string_view text) {
  icu::UnicodeString u = fromUTF8(text);
  u.toLower(icu::Locale::getRoot());
  return toUTF8(u);
}

// Uses the root locale like lowercased. The result can be longer than the input: "ß" becomes "SS".
std::string Text::uppercased(std::string_view text) {
  icu::UnicodeString u = fromUTF8(text);
  u.toUpper(icu::Locale::getRoot());
  return toUTF8(u);
}

// In one pass over one buffer: this runs for every name comparison of the core, so it avoids
// the regular expression and the round trips through UTF-8 that the steps would take one by one.
std::string Text::nameKey(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // This branch has to give what the longer one below would give for the same text, because a key
  // is only useful when equal names get equal keys. Blanks around "Ann", two tabs and "LEE" give
  // "ann lee" either way. Empty text also goes through here and gives an empty key.
  if (std::all_of(bytes, bytes + n, [](unsigned char c) { return c < 0x80; })) {
    // Compatibility composition leaves ASCII as it is, and lower-casing it is A-Z only.
    std::size_t start = 0;
    std::size_t end = n;
    while (start < end && isWhitespaceOrNewline(bytes[start])) ++start;
    while (end > start && isWhitespaceOrNewline(bytes[end - 1])) --end;
    std::string key;
    key.reserve(end - start);
    bool inRun = false;
    for (std::size_t i = start; i < end; ++i) {
      const unsigned char c = bytes[i];
      if (isPatternSpace(c)) {
        if (!inRun) key += ' ';
        inRun = true;
        continue;
      }
      inRun = false;
      key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return key;
  }

  // Normalising comes before trimming because it can bring in blanks of its own: U+00B4 becomes a
  // blank and a combining accent, and that blank must be treated like the others.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString key = normalizer(true).normalize(fromUTF8(text), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Could not normalise text: ") + u_errorName(status));
  int32_t start = 0;
  int32_t end = key.length();
  while (start < end) {
    const UChar32 c = key.char32At(start);
    if (!isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    // Asked for the second unit of a surrogate pair, char32At returns the whole character, so
    // looking at `end - 1` is right for both sizes and U16_LENGTH then steps over one unit or two.
    const UChar32 c = key.char32At(end - 1);
    if (!isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    end -= U16_LENGTH(c);
  }
  // Runs of white space become one blank in place: every white space character is a single
  // UTF-16 unit, so the text only ever shrinks.
  UChar* units = key.getBuffer(-1);
  // getBuffer opens the string for writing and gives null when memory runs out. Until
  // releaseBuffer is called, `key` must not be used in any other way.
  if (!units) throw std::bad_alloc();
  int32_t out = 0;
  bool inRun = false;
  // One buffer is read and written at once. `out` begins at 0 and `in` at `start`, and `out` never
  // advances more than `in`, so no unit is overwritten before it is read.
  for (int32_t in = start; in < end; ++in) {
    const UChar unit = units[in];
    // Half of a surrogate pair can't be classified by itself, so it is copied as it is.
    if (!U16_IS_SURROGATE(unit) && isPatternSpace(unit)) {
      if (!inRun) units[out++] = u' ';
      inRun = true;
      continue;
    }
    inRun = false;
    units[out++] = unit;
  }
  // Sets the new length, which cuts off the old units left behind `out`.
  key.releaseBuffer(out);
  // Lower-casing can lengthen the text (U+0130 becomes "i" and a combining dot), so it is left to
  // ICU after the in-place pass, which has room only to shrink.
  key.toLower(icu::Locale::getRoot());
  return toUTF8(key);
}

// "e" followed by a combining accent counts as one, and so does CR LF.
std::size_t Text::graphemeCount(std::string_view text) {
  std::size_t count = 0;
  graphemes(text, [&](std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string Text::graphemePrefix(std::string_view text, std::size_t count) {
  // Needed because the walk counts a character before it compares: with a count of 0 the first
  // character would already end it and be returned.
  if (count == 0) return {};
  std::size_t seen = 0;
  // Starts at the full size, so a text with fewer than `count` characters comes back whole.
  std::size_t cut = text.size();
  graphemes(text, [&](std::size_t, std::size_t end) {
    if (++seen < count) return true;
    cut = end;
    return false;
  });
  return std::string(text.substr(0, cut));
}

// Takes whole characters from the front while their UTF-16 length stays within `limit`. With a
// limit of 3, "ab" and a two-unit emoji give "ab", since the emoji would bring the sum to 4. A
// first character that is too long gives an empty result.
std::string Text::utf16GraphemePrefix(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t cut = 0;
  graphemes(text, [&](std::size_t start, std::size_t end) {
    units += utf16Length(text.substr(start, end - start));
    if (units > limit) return false;
    cut = end;
    return true;
  });
  return std::string(text.substr(0, cut));
}

std::string Text::utf16GraphemeSuffix(std::string_view text, std::size_t limit) {
  // `graphemes` walks forward only, so the boundaries are collected first and then added up from
  // the back.
  std::vector<std::pair<std::size_t, std::size_t>> characters;
  graphemes(text, [&](std::size_t start, std::size_t end) {
    characters.emplace_back(start, end);
    return true;
  });
  std::size_t units = 0;
  // Starts at the end of the text, so the result is empty when even the last character doesn't
  // fit. For "a" and a two-unit emoji with a limit of 1 nothing is returned: the walk stops at the
  // emoji and doesn't go on to the "a".
  std::size_t cut = text.size();
  for (auto character = characters.rbegin(); character != characters.rend(); ++character) {
    units += utf16Length(text.substr(character->first, character->second - character->first));
    if (units > limit) break;
    cut = character->first;
  }
  return std::string(text.substr(cut));
}

// Cuts after every `size` characters, and the pieces joined give the text again. Five characters
// with a size of 2 give pieces of 2, 2 and 1; empty text gives no piece.
std::vector<std::string> Text::graphemeChunks(std::string_view text, std::size_t size) {
  if (size == 0) throw std::invalid_argument("Piece size must be above 0.");
  std::vector<std::string> pieces;
  std::size_t pieceStart = 0;
  std::size_t inPiece = 0;
  graphemes(text, [&](std::size_t, std::size_t end) {
    if (++inPiece == size) {
      pieces.emplace_back(text.substr(pieceStart, end - pieceStart));
      pieceStart = end;
      inPiece = 0;
    }
    return true;
  });
  // Characters after the last full piece are left over here; when the count divides evenly,
  // `pieceStart` has reached the end and no empty piece is added.
  if (pieceStart < text.size()) pieces.emplace_back(text.substr(pieceStart));
  return pieces;
}

// The blanks after a sentence belong to it, so "Hello. Bye." gives "Hello. " and "Bye.", and the
// pieces joined are the text unchanged.
std::vector<std::string> Text::sentences(std::string_view text) {
  std::vector<std::string> out;
  segments(text, true, [&](std::size_t start, std::size_t end) {
    out.emplace_back(text.substr(start, end - start));
    return true;
  });
  return out;
}

// Letters and decimal digits of every script stay readable, not only ASCII ones, while `kept` can
// add ASCII characters only. "a b/é" with "/" kept becomes "a%20b/é".
std::string Text::percentEncodedExceptLettersAndDigits(std::string_view text, std::string_view kept) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t at = 0;
  while (at < length) {
    const int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // The test for a negative value comes first, so ill-formed bytes are escaped and never looked
    // up as characters.
    const bool keep = c >= 0 && (u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
                                 (c < 0x80 && kept.find(static_cast<char>(c)) != std::string_view::npos));
    if (keep) {
      out.append(text.substr(start, at - start));
      continue;
    }
    // Escapes are written per byte, not per character: the euro sign becomes %E2%82%AC.
    for (int32_t i = start; i < at; ++i) {
      out += '%';
      out += hex[bytes[i] >> 4];
      out += hex[bytes[i] & 0x0F];
    }
  }
  return out;
}

// U8_NEXT also rejects overlong forms, encoded surrogates and values above U+10FFFF, so these make
// a text invalid. Empty text is valid.
bool Text::isValidUTF8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = checkedLength(bytes);
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

namespace {

// Decomposed, case-folded, without non-spacing marks: equal keys mean equal ignoring case and diacritics.
icu::UnicodeString foldedKey(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2& nfd = normalizer(false);
  icu::UnicodeString u = nfd.normalize(fromUTF8(text), status);
  u.foldCase();
  // Folding can yield characters that are composed or out of canonical order, so the text is
  // decomposed again before marks are dropped. One status serves both calls: ICU does nothing once
  // it holds an error.
  u = nfd.normalize(u, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Could not normalise text: ") + u_errorName(status));
  icu::UnicodeString key;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    // Only non-spacing marks go; spacing marks remain part of the key. "É" is "e" and U+0301 at
    // this point and leaves just "e".
    if (u_charType(c) != U_NON_SPACING_MARK) key.append(c);
    i += U16_LENGTH(c);
  }
  return key;
}

}  // namespace

// "Résumé" equals "RESUME", and "Straße" equals "STRASSE", because full case folding turns "ß"
// into "ss".
bool Text::equalsIgnoringCaseAndDiacritics(std::string_view a, std::string_view b) {
  return foldedKey(a) == foldedKey(b);
}

// Counts units straight from the UTF-8 bytes, without building a UTF-16 string: "é" is two bytes
// but one unit, an emoji above U+FFFF four bytes and two units.
std::size_t Text::utf16Length(std::string_view text) {
  std::size_t units = 0;
  int32_t i = 0;
  const int32_t length = checkedLength(text);
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    // An invalid sequence reads as U+FFFD, one unit.
    units += c >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string Text::groupedInteger(long long value, const std::string& locale) {
  icu::Locale chosen = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  // The "C" locale reaches ICU as en_US_POSIX, which writes no grouping; the root form stands in.
  if (std::string_view(chosen.getVariant()) == "POSIX") chosen = icu::Locale::getRoot();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(chosen, status));
  // With no formatter the digits are returned without grouping, so the caller gets a number in any
  // case.
  if (U_FAILURE(status) || !format) return std::to_string(value);
  // The separators still follow the locale: 1234567 reads 1,234,567 in English and 1.234.567 in
  // German.
  format->setGroupingUsed(true);
  icu::UnicodeString out;
  format->format(static_cast<int64_t>(value), out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

// Unlike groupedInteger, this leaves grouping to the default locale and doesn't replace the POSIX
// one, so under "C" the digits stay ungrouped.
std::string Text::localeInteger(long long value) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !format) return std::to_string(value);
  icu::UnicodeString out;
  format->format(static_cast<int64_t>(value), out);
  return toUTF8(out);
}

std::string Text::localeDecimal(double value, int fractionDigits, const std::string& locale) {
  icu::Locale chosen = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(chosen, status));
  if (U_FAILURE(status) || !format) {
    // The fallback rounds to the same number of digits, but its decimal sign follows the C
    // library's locale, not `chosen`.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", fractionDigits, value);
    return buffer;
  }
  // With the minimum equal to the maximum, exactly `fractionDigits` digits are written: 2.5 with
  // two digits is 2.50 in English and 2,50 in German. No separators are set between thousands.
  format->setGroupingUsed(false);
  format->setMinimumFractionDigits(fractionDigits);
  format->setMaximumFractionDigits(fractionDigits);
  icu::UnicodeString out;
  format->format(value, out);
  return toUTF8(out);
}

std::optional<std::string> Text::longDate(double secondsSince1970) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateInstance(icu::DateFormat::kLong, icu::Locale::getDefault()));
  // This factory has no status to report through, so a null pointer is the sign of failure.
  if (!format) return std::nullopt;
  icu::UnicodeString out;
  // ICU's dates count milliseconds since 1970, hence the factor. The day shown is the one in ICU's
  // default time zone.
  format->format(static_cast<UDate>(secondsSince1970 * 1000.0), out, status);
  return toUTF8(out);
}

// Makes a pattern that matches `text` literally: "a.b" becomes "a\.b". Bytes of non-ASCII
// characters are copied unchanged, so the result is as well-formed as the input.
std::string Text::escapedPattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Every ASCII character that is not a letter, digit or underscore is quoted: a quoted
    // punctuation or space always stands for itself, also in free-spacing mode.
    const bool word = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || byte == '_';
    if (byte < 0x80 && !word && byte >= 0x20 && byte != 0x7f) out.push_back('\\');
    // Control characters are spelled as two hex digits, so a tab becomes \x09 and the pattern
    // holds no raw line break.
    if (byte < 0x20 || byte == 0x7f) {
      static const char hex[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// ---- LocalizedOrder ----

struct LocalizedOrder::Impl {
  std::unique_ptr<icu::Collator> collator;
};

LocalizedOrder::LocalizedOrder(const std::string& locale) {
  auto impl = std::make_shared<Impl>();
  icu::Locale chosen = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  // The "C" locale reaches ICU as en_US_POSIX, whose order puts every capital before every
  // small letter; with no real locale chosen, the root order stands instead.
  if (std::string_view(chosen.getVariant()) == "POSIX") chosen = icu::Locale::getRoot();
  UErrorCode status = U_ZERO_ERROR;
  impl->collator.reset(icu::Collator::createInstance(chosen, status));
  if (U_FAILURE(status) || !impl->collator) throw std::runtime_error(std::string("Localized sorting is unavailable: ") + u_errorName(status));
  // Secondary strength tells accents apart but not case: "a" and "A" are equal, "a" and "á" are
  // not. Numeric collation orders runs of digits by value, so "file 2" comes before "file 10".
  impl->collator->setAttribute(UCOL_STRENGTH, UCOL_SECONDARY, status);
  impl->collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Localized sorting is unavailable: ") + u_errorName(status));
  // Assigned last, so the object only ever holds a collator whose settings were accepted.
  impl_ = std::move(impl);
}

// Gives -1, 0 or 1. A 0 means equal under the collator's rules, not the same bytes, so a caller
// that needs a fixed order of "a" and "A" must break the tie itself.
int LocalizedOrder::compare(std::string_view a, std::string_view b) const {
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult result = impl_->collator->compareUTF8(icu::StringPiece(a.data(), checkedLength(a)),
                                                        icu::StringPiece(b.data(), checkedLength(b)), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Could not compare texts: ") + u_errorName(status));
  return static_cast<int>(result);
}

// ---- LocalizedSearch ----

namespace {

// The collator of `locale`, or of the user's locale when it is empty; the "C" locale, whose
// order tells capitals from small letters even at primary strength, stands as the root order.
icu::Collator* makeCollator(const std::string& locale, const char* unavailable) {
  icu::Locale chosen = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  if (std::string_view(chosen.getVariant()) == "POSIX") chosen = icu::Locale::getRoot();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(chosen, status));
  if (U_FAILURE(status) || !collator) throw std::runtime_error(std::string(unavailable) + u_errorName(status));
  // Ownership passes to the caller, which has to put the pointer under a smart pointer at once.
  return collator.release();
}

}  // namespace

// `search` uses the collator without owning it. Members are destroyed in reverse order, so
// `search` must stay declared after `collator`.
struct LocalizedSearch::Impl {
  icu::UnicodeString part;
  std::unique_ptr<icu::RuleBasedCollator> collator;
  // Made with the first text searched, then pointed at each next one.
  std::unique_ptr<icu::StringSearch> search;
  icu::UnicodeString text;
};

LocalizedSearch::LocalizedSearch(std::string_view part, const std::string& locale) : impl_(std::make_unique<Impl>()) {
  static const char* unavailable = "Localized search is unavailable: ";
  impl_->part = fromUTF8(part);
  std::unique_ptr<icu::Collator> collator(makeCollator(locale, unavailable));
  // StringSearch works only with a rule-based collator. Ownership moves after the cast has
  // succeeded; until then the first pointer still holds the object, so the throw leaks nothing.
  auto* ruleBased = dynamic_cast<icu::RuleBasedCollator*>(collator.get());
  if (!ruleBased) throw std::runtime_error(std::string(unavailable) + "no rule-based collator");
  collator.release();
  impl_->collator.reset(ruleBased);
  UErrorCode status = U_ZERO_ERROR;
  // Ignores case but not accents: "resume" is found in "RESUME" and not in "résumé".
  impl_->collator->setStrength(icu::Collator::SECONDARY);
  // Lets a composed "é" match one written as "e" and U+0301.
  impl_->collator->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string(unavailable) + u_errorName(status));
}

LocalizedSearch::~LocalizedSearch() = default;

bool LocalizedSearch::foundIn(std::string_view text) {
  // The order of the two checks matters: an empty part is found even in empty text. Both cases
  // must be settled here because StringSearch accepts neither an empty pattern nor an empty text.
  if (impl_->part.isEmpty()) return true;
  if (text.empty()) return false;
  // Each call replaces the held text and moves the search, so one object must not be used by two
  // threads at the same time.
  impl_->text = fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  if (!impl_->search) {
    impl_->search = std::make_unique<icu::StringSearch>(impl_->part, impl_->text, impl_->collator.get(), nullptr,
                                                        status);
  } else {
    impl_->search->setText(impl_->text, status);
  }
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Could not search the text: ") + u_errorName(status));
  const int32_t found = impl_->search->first(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Could not search the text: ") + u_errorName(status));
  return found != USEARCH_DONE;
}

// ---- Regex ----

struct Regex::Impl {
  std::string source;
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// ICU functions do nothing once the status holds an error, so several calls may run before one
// check.
void check(UErrorCode status) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Regular expression failed: ") + u_errorName(status));
}

// Matching runs over UTF-16, several times faster in ICU than over UTF-8; this turns its
// offsets back into byte offsets of the UTF-8 text. Each ill-formed byte sequence became one
// U+FFFD, exactly as far as U8_NEXT reads it.
class ByteOffsets {
 public:
  explicit ByteOffsets(std::string_view text)
      : bytes_(reinterpret_cast<const uint8_t*>(text.data())), length_(checkedLength(text)) {}

  // Moves a cursor forward from the last answer, so offsets asked for in rising order cost one
  // pass over the text in all. In "é1" unit 1 is byte 2: one step reads two bytes and counts one
  // unit.
  std::size_t at(int64_t unit) {
    if (unit < unit_) unit_ = byte_ = 0;  // a look-behind group may lie before the last match
    while (unit_ < unit && byte_ < length_) {
      UChar32 c;
      U8_NEXT(bytes_, byte_, length_, c);
      unit_ += c < 0 ? 1 : U16_LENGTH(c);
    }
    return static_cast<std::size_t>(byte_);
  }

 private:
  const uint8_t* bytes_;
  int32_t length_;
  int64_t unit_ = 0;
  int32_t byte_ = 0;
};

// Calls `visit(match)` for every match, left to right, until it returns false.
template <typename Visit>
void eachMatch(const icu::RegexPattern& pattern, std::string_view text, Visit visit) {
  // The matcher refers to `input`, which therefore outlives it.
  const icu::UnicodeString input = fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  // The position and groups live in the matcher, made anew for each call, while the compiled
  // pattern is only read.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  check(status);
  ByteOffsets offsets(text);
  const int32_t groups = matcher->groupCount();
  while (matcher->find(status)) {
    Regex::Match match;
    const int64_t start = matcher->start64(status);
    const int64_t end = matcher->end64(status);
    check(status);
    match.start = offsets.at(start);
    match.end = offsets.at(end);
    // Cut from the caller's bytes, not from `input`, so ill-formed bytes inside a match come back
    // as they were.
    match.text = std::string(text.substr(match.start, match.end - match.start));
    match.groups.reserve(static_cast<std::size_t>(groups));
    // Group 0 is the whole match, already stored above, so group 1 lands at index 0 of `groups`.
    for (int32_t g = 1; g <= groups; ++g) {
      const int64_t groupStart = matcher->start64(g, status);
      const int64_t groupEnd = matcher->end64(g, status);
      check(status);
      // A start of -1 marks a group that took no part, which is kept apart from one that matched
      // nothing: for (a)|b on "b", group 1 is nullopt, not an empty string.
      if (groupStart < 0) {
        match.groups.emplace_back(std::nullopt);
        continue;
      }
      const std::size_t from = offsets.at(groupStart);
      const std::size_t to = offsets.at(groupEnd);
      match.groups.emplace_back(std::string(text.substr(from, to - from)));
    }
    offsets.at(end);  // keep the cursor at the end of the match for the next one
    if (!visit(std::move(match))) return;
  }
  // find also returns false when it fails, for instance on a pattern that needs too much stack, so
  // only this check tells an error from the end of the matches.
  check(status);
}

}  // namespace

// Numbers count from 1 as in a pattern. Number 0 and numbers beyond the last group give the same
// empty value as a group that took no part, so a caller need not test the range. Other references
// point into this match and end with it.
const std::optional<std::string>& Regex::Match::group(std::size_t number) const {
  static const std::optional<std::string> missing;
  if (number == 0 || number > groups.size()) return missing;
  return groups[number - 1];
}

// The flags are bits that can be combined, each translated to ICU's own. A bad pattern throws
// here, so the matching methods can count on a compiled one.
Regex::Regex(std::string_view pattern, unsigned flags) {
  uint32_t icuFlags = 0;
  if (flags & caseInsensitive) icuFlags |= UREGEX_CASE_INSENSITIVE;
  if (flags & multiline) icuFlags |= UREGEX_MULTILINE;
  if (flags & dotAll) icuFlags |= UREGEX_DOTALL;
  auto impl = std::make_shared<Impl>();
  impl->source = std::string(pattern);
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  impl->pattern.reset(icu::RegexPattern::compile(fromUTF8(pattern), icuFlags, where, status));
  if (U_FAILURE(status) || !impl->pattern) {
    throw std::invalid_argument("Invalid regular expression /" + impl->source + "/: " + u_errorName(status));
  }
  impl_ = std::move(impl);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;

// Cheaper than firstMatch when the place doesn't matter: no offsets are mapped and no match is
// built.
bool Regex::search(std::string_view text) const {
  const icu::UnicodeString input = fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
  check(status);
  const bool found = matcher->find(status);
  check(status);
  return found;
}

// The match has to span the whole text, and alternatives are tried until one does: a|ab fits "ab",
// although a search would settle for "a".
bool Regex::matchesWhole(std::string_view text) const {
  const icu::UnicodeString input = fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
  check(status);
  const bool whole = matcher->matches(status);
  check(status);
  return whole;
}

// Returning false after the first match ends the walk, so the rest of the text isn't searched.
std::optional<Regex::Match> Regex::firstMatch(std::string_view text) const {
  std::optional<Match> first;
  eachMatch(*impl_->pattern, text, [&](Match&& match) {
    first = std::move(match);
    return false;
  });
  return first;
}

// Matches don't overlap, as each search goes on from the end of the last: "aa" is found once in
// "aaa".
std::vector<Regex::Match> Regex::matches(std::string_view text) const {
  std::vector<Match> out;
  eachMatch(*impl_->pattern, text, [&](Match&& match) {
    out.push_back(std::move(match));
    return true;
  });
  return out;
}

// The match passed to `visit` lasts only for that call, so a visitor must copy what it wants to
// keep.
void Regex::forEachMatch(std::string_view text, const std::function<bool(const Match&)>& visit) const {
  eachMatch(*impl_->pattern, text, [&](Match&& match) { return visit(match); });
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  // Kept in this scope for as long as the matcher that refers to it.
  const icu::UnicodeString input = fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
  check(status);
  // `replacement` follows ICU's syntax: $1 inserts group 1, and a literal dollar sign or backslash
  // needs a backslash before it. The whole text passes through UTF-16, so ill-formed bytes come
  // out as U+FFFD even outside the matches.
  icu::UnicodeString out = matcher->replaceAll(fromUTF8(replacement), status);
  check(status);
  return toUTF8(out);
}

// Copies the text between matches byte for byte and inserts each answer literally, with no meaning
// given to a dollar sign. For \d+ on "a1b22" with the answer "#", the matches at 1 to 2 and 3 to 5
// give "a#b#".
std::string Regex::replaceAll(std::string_view text, const std::function<std::string(const Match&)>& replace) const {
  std::string out;
  std::size_t copied = 0;
  for (const Match& match : matches(text)) {
    out.append(text.substr(copied, match.start - copied));
    out += replace(match);
    copied = match.end;
  }
  // Adds what follows the last match; with no match at all, `copied` is still 0 and the text comes
  // back whole.
  out.append(text.substr(copied));
  return out;
}

}  // namespace vb::platform
