/*
 * Cuts planned takes into shorter ones that follow each other without gaps. splitSpeechTags works
 * by word index and turns a speech tag inside dialogue into a voice-over take, while
 * splitShotsByDuration works by time and cuts takes that exceed a maximum length. Both build a new
 * list, copy takes that need no cut, create parts through newPart and renumber the result at the
 * end. Only the tag split updates firstWord and lastWord, so it has to run before the duration
 * split.
 */
#include "VellumbrightCore/ScriptPipeline/TakeSplits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/ScriptPipeline/SpeechTags.hpp"

namespace vb::NativeScriptPlan {

namespace {

// Times read from a transcript carry binary rounding ("1.2 - 1.0" is just below 0.2); a part
// that long in the transcript's own terms still counts as long enough.
constexpr double slack = 1e-9;

double seconds(const Document& take, const char* key) { return fields::number(take, key).value_or(0.0); }

std::optional<std::int64_t> wordIndex(const Document& take, const char* key) {
  const Document* value = fields::member(take, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX would turn negative in the conversion below, so it is
  // treated as no index at all.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return value->get<std::int64_t>();
}

// A copy of `take` as a new take: its own id, not reviewed, no clip version yet, and none of
// what belonged to the take's old picture, renders or custom prompt.
Document newPart(const Document& take, const platform::UuidFunction& newID) {
  Document part = take;
  for (const char* key : {"clip", "keyframeId", "endKeyframeId", "keyframeLocked", "primaryRenderId",
                          "primaryRenderChosen", "videoPrompt"})
    part.erase(key);
  part["id"] = platform::Text::lowercased(newID());
  part["reviewed"] = false;
  part["clipVersion"] = 0;
  return part;
}

// A number is simply the position counted from 1, so a split moves up the numbers of all takes
// after it.
void renumber(std::vector<Document>& takes) {
  for (std::size_t i = 0; i < takes.size(); ++i) takes[i]["number"] = static_cast<std::int64_t>(i + 1);
}

// Includes the word at last. Both indexes must already lie within words, since nothing is checked
// here.
std::string wordsText(const std::vector<Word>& words, std::int64_t first, std::int64_t last) {
  std::string text;
  for (std::int64_t i = first; i <= last; ++i) text += (i > first ? " " : "") + words[static_cast<std::size_t>(i)].word;
  return text;
}

// The role most voice-over takes carry; of roles tied, the one whose first voice-over comes first.
std::string narrator(const std::vector<Document>& takes) {
  std::map<std::string, std::pair<std::size_t, std::size_t>> counts;  // role: count, first position
  for (std::size_t i = 0; i < takes.size(); ++i) {
    if (!fields::textIs(takes[i], "mode", "VOICE_OVER")) continue;
    const std::string* role = fields::textRef(takes[i], "role");
    if (!role) continue;
    // try_emplace stores the position only when the role is new, so later takes raise the count
    // but leave the first position alone.
    auto [entry, added] = counts.try_emplace(*role, 0, i);
    ++entry->second.first;
  }
  const std::string* best = nullptr;
  std::pair<std::size_t, std::size_t> bestCount{0, 0};
  for (const auto& [role, count] : counts) {
    // The map runs in order of role name, so ties need the stored position. If Anna and Zoe have
    // two voice-overs each, first at positions 4 and 1, Zoe wins although Anna is visited first.
    if (!best || count.first > bestCount.first || (count.first == bestCount.first && count.second < bestCount.second)) {
      best = &role;
      bestCount = count;
    }
  }
  return best ? *best : "Narrator";
}

}  // namespace

std::vector<Document> splitSpeechTags(const std::vector<Document>& takes, const std::vector<Word>& words,
                                      const Document& characters, const platform::UuidFunction& newID) {
  // Chosen from the whole incoming list before any cut, so every narrated piece gets the same role
  // and new pieces can't sway the count.
  const std::string narratorRole = narrator(takes);
  std::vector<std::string> names;
  if (characters.is_array())
    for (const Document& character : characters)
      if (const std::string* name = fields::textRef(character, "name")) names.push_back(*name);
  const auto count = static_cast<std::int64_t>(words.size());

  std::vector<Document> result;
  result.reserve(takes.size());
  for (const Document& take : takes) {
    const auto f = wordIndex(take, "firstWord");
    const auto l = wordIndex(take, "lastWord");
    // Dialogue with at least two words and valid indexes goes on; everything else is copied as it
    // is. The range test is what allows the unchecked indexing into words below.
    if (!fields::textIs(take, "mode", "DIALOGUE") || !f || !l || !(0 <= *f && *f < *l && *l < count)) {
      result.push_back(take);
      continue;
    }
    std::vector<std::string> texts;
    for (std::int64_t i = *f; i <= *l; ++i) texts.push_back(words[static_cast<std::size_t>(i)].word);
    const std::string role = fields::text(take, "role").value_or("");
    const auto tag = speechTag(texts, role, names);
    if (!tag) {
      result.push_back(take);
      continue;
    }
    // The tag's positions count from the take's first word. With words 10 to 19 and a tag at 4 to
    // 6, a is 14 and b is 16, which gives pieces 10–13, 14–16 and 17–19.
    const std::int64_t a = *f + static_cast<std::int64_t>(tag->first);
    const std::int64_t b = *f + static_cast<std::int64_t>(tag->second);
    const double S = seconds(take, "start");
    const double E = seconds(take, "end");
    auto startOf = [&](std::int64_t i) { return words[static_cast<std::size_t>(i)].start; };

    struct Piece {
      std::int64_t first, last;
      double start, end;
      bool narrated;
    };
    std::vector<Piece> pieces;
    // Inner boundaries sit at the start of the next piece's first word, so a pause belongs to the
    // piece before it. The outer edges keep the take's own start and end, so the pieces cover
    // exactly its old time.
    if (a > *f) pieces.push_back({*f, a - 1, S, startOf(a), false});
    pieces.push_back({a, b, a == *f ? S : startOf(a), b == *l ? E : startOf(b + 1), true});
    if (b < *l) pieces.push_back({b + 1, *l, startOf(b + 1), E, false});
    const bool tooShort = std::any_of(pieces.begin(), pieces.end(),
                                      [](const Piece& piece) { return piece.end - piece.start < shortestPart - slack; });
    // A take that is all tag stays whole, and a single piece that is too short calls off the
    // entire split. No piece is merged with its neighbour.
    if (pieces.size() == 1 || tooShort) {
      result.push_back(take);
      continue;
    }

    const std::string title = fields::text(take, "title").value_or("Take");
    // Dialogue on both sides of the tag needs titles that tell the parts apart. With only one
    // dialogue piece, it keeps the take's title.
    const bool twoDialogueParts = pieces.size() == 3;
    for (std::size_t position = 0; position < pieces.size(); ++position) {
      const Piece& piece = pieces[position];
      Document part = newPart(take, newID);
      part["firstWord"] = piece.first;
      part["lastWord"] = piece.last;
      part["start"] = piece.start;
      part["end"] = piece.end;
      part["text"] = wordsText(words, piece.first, piece.last);
      if (piece.narrated) {
        part["mode"] = "VOICE_OVER";
        part["role"] = narratorRole;
        part["title"] = title + " \u00b7 Narration";
        Document silent = Document::array();
        if (const Document* listed = fields::member(take, "silentCharacters"); listed && listed->is_array()) silent = *listed;
        // The character who spoke the take is silent while the narrator speaks, so the role joins
        // the list unless it is empty or already there.
        if (!role.empty() && std::find(silent.begin(), silent.end(), Document(role)) == silent.end()) silent.push_back(role);
        part["silentCharacters"] = std::move(silent);
      } else if (twoDialogueParts) {
        part["title"] = title + " \u00b7 Part " + std::to_string(position + 1);
      }
      result.push_back(std::move(part));
    }
  }
  renumber(result);
  return result;
}

std::vector<Document> splitShotsByDuration(const std::vector<Document>& takes, const std::vector<Word>& words,
                                           double maximum, const platform::UuidFunction& newID) {
  std::vector<Document> result;
  result.reserve(takes.size());
  for (const Document& take : takes) {
    const double S = seconds(take, "start");
    const double E = seconds(take, "end");
    // A millisecond of tolerance keeps rounding from causing a cut: with a maximum of 15, a take
    // of 15.0005 seconds stays whole.
    if (!(E - S > maximum + 0.001)) {
      result.push_back(take);
      continue;
    }
    const std::string refusal = "Take " + std::to_string(fields::integer(take, "number").value_or(0)) +
                                " cannot be split into valid render durations.";
    std::vector<double> cuts{S};
    do {
      const double c = cuts.back();
      const double from = c + shortestPart;
      // The cut may lie no further than maximum after the last one and must leave at least
      // shortestPart before the end, so the final part isn't a sliver.
      const double to = std::min(E - shortestPart, c + maximum);
      std::optional<double> latest;
      // Takes the latest word start in the window, which makes each part as long as allowed
      // without cutting into a word. With a window reaching to 15 and words starting at 13.2 and
      // 14.6, the cut falls at 14.6; with no word start there, it falls at 15. The words needn't
      // be sorted.
      for (const Word& word : words)
        if (word.start >= from && word.start <= to && (!latest || word.start > *latest)) latest = word.start;
      const double next = latest.value_or(to);
      // If from lies beyond to, no word fits, next becomes to, and one side ends up too short. The
      // exception then abandons the whole call, with no partial list returned.
      if (next - c < shortestPart - slack || E - next < shortestPart - slack) throw NativeFailure(refusal);
      cuts.push_back(next);
    } while (E - cuts.back() > maximum + 0.001);
    // With the end added, part k runs from cuts[k] to cuts[k + 1], and there is one part fewer
    // than there are entries.
    cuts.push_back(E);
    const std::size_t parts = cuts.size() - 1;

    // The take's words, shared out in proportion to each part's share of the time.
    static const platform::Regex wordPattern(R"(\S+)");
    std::vector<std::string> spoken;
    for (const platform::Regex::Match& match : wordPattern.matches(platform::Text::trimmed(fields::text(take, "text").value_or(""))))
      spoken.push_back(match.text);
    const auto D = static_cast<std::int64_t>(spoken.size());
    const std::string whole = fields::text(take, "text").value_or("");
    const std::string title = fields::text(take, "title").value_or("");
    std::int64_t previous = 0;
    for (std::size_t k = 0; k < parts; ++k) {
      std::int64_t endWord = D;
      if (k + 1 < parts) {
        // With 10 words and cuts at 0, 12, 24 and 30, the first part ends at round(10 * 12 / 30) =
        // 4 and the second at round(10 * 24 / 30) = 8. The last takes the rest, so the parts get
        // 4, 4 and 2 words.
        endWord = static_cast<std::int64_t>(std::round(static_cast<double>(D) * (cuts[k + 1] - S) / (E - S)));
        // Gives this part at least one word, and the next line holds back one for each later part.
        // Both can be met only when there are at least as many words as parts.
        endWord = std::max(endWord, previous + 1);
        endWord = std::min(endWord, D - static_cast<std::int64_t>(parts - 1 - k));
      }
      std::string text;
      if (D >= static_cast<std::int64_t>(parts)) {
        for (std::int64_t i = previous; i < endWord; ++i) text += (i > previous ? " " : "") + spoken[static_cast<std::size_t>(i)];
      } else {
        // With fewer words than parts, some would end up empty, so each part carries the full text
        // instead.
        text = whole;
      }
      previous = endWord;
      Document part = newPart(take, newID);
      part["start"] = cuts[k];
      part["end"] = cuts[k + 1];
      part["text"] = std::move(text);
      part["title"] = title + " \u00b7 Part " + std::to_string(k + 1);
      result.push_back(std::move(part));
    }
  }
  renumber(result);
  return result;
}

}  // namespace vb::NativeScriptPlan
