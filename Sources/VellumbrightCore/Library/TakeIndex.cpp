/*
 * Turns a chapter document into index rows and turns the rows of one take back into that take.
 * Writing runs the framing rules, dumps each take to JSON, cuts the text into pieces and stores
 * every piece as base64 beside the take's framing fields. Reading sorts the pieces, checks that
 * none is missing, joins the decoded bytes and parses them, first with a fast reader and then, if
 * that gives up, with the general parser. Both directions rely on `part` running from 0 to `parts`
 * - 1 within a take.
 */
#include "VellumbrightCore/Library/TakeIndex.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "Platform/Crypto.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeFramingRules.hpp"

namespace vb {
namespace {

// Reads the JSON of a take's payload. Windows decode up to 96 payloads per read, and the
// general parser keeps a copy of every character it reads for its error messages, which made
// decoding cost as much as the whole range query. This reader builds the same document in one
// pass; on anything it does not expect (an invalid text, a huge integer, deep nesting) it gives
// up and the general parser reads the text, so errors and edge cases stay the general ones.
class PayloadReader {
 public:
  // Keeps bare pointers into the caller's text, which must outlive the reader.
  PayloadReader(const char* begin, const char* end) : at_(begin), end_(end) {}

  // True only when a single value fills the whole text, apart from whitespace around it. After
  // false, `out` may hold a half-built document and must not be used.
  bool read(Document& out) {
    if (!value(out, 0)) return false;
    skipSpace();
    return at_ == end_;
  }

 private:
  void skipSpace() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  // The length is tested first so that the comparison stays inside the text; `at_` moves only on a
  // match.
  bool literal(const char* word, std::size_t length) {
    if (static_cast<std::size_t>(end_ - at_) < length || std::string_view(at_, length) != std::string_view(word, length)) {
      return false;
    }
    at_ += length;
    return true;
  }

  // Recursive descent: on success `at_` stands just past the value, which lets the callers look
  // for the comma or closing bracket next.
  bool value(Document& out, int depth) {
    // The outermost value has depth 0, so a value at depth 65 is refused. This bounds the stack
    // that nested input can use.
    if (depth > 64) return false;
    skipSpace();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': {
        ++at_;
        out = Document::object();
        skipSpace();
        if (at_ < end_ && *at_ == '}') {
          ++at_;
          return true;
        }
        while (true) {
          skipSpace();
          std::string key;
          if (at_ == end_ || *at_ != '"' || !text(key)) return false;
          skipSpace();
          if (at_ == end_ || *at_ != ':') return false;
          ++at_;
          Document member;
          if (!value(member, depth + 1)) return false;
          // A repeated key overwrites the earlier member, so the last one wins.
          out[std::move(key)] = std::move(member);
          skipSpace();
          if (at_ == end_) return false;
          if (*at_ == ',') {
            ++at_;
            // The loop now demands another quoted key, so a comma right before the closing brace
            // fails.
            continue;
          }
          if (*at_ != '}') return false;
          ++at_;
          return true;
        }
      }
      case '[': {
        ++at_;
        out = Document::array();
        skipSpace();
        if (at_ < end_ && *at_ == ']') {
          ++at_;
          return true;
        }
        while (true) {
          Document element;
          // Also refuses a comma right before the closing bracket, because `]` starts no value.
          if (!value(element, depth + 1)) return false;
          out.push_back(std::move(element));
          skipSpace();
          if (at_ == end_) return false;
          if (*at_ == ',') {
            ++at_;
            continue;
          }
          if (*at_ != ']') return false;
          ++at_;
          return true;
        }
      }
      case '"': {
        std::string content;
        if (!text(content)) return false;
        out = std::move(content);
        return true;
      }
      case 't':
        // The value is set before the word is checked; on a mismatch the false result passes up
        // through every level and the document is dropped.
        out = true;
        return literal("true", 4);
      case 'f':
        out = false;
        return literal("false", 5);
      case 'n':
        out = nullptr;
        return literal("null", 4);
      default:
        // Whatever is left must be a number; `number` refuses any character that cannot start one.
        return number(out);
    }
  }

  // JSON's number grammar, then the value: an integer when it has no fraction or exponent.
  bool number(Document& out) {
    const char* start = at_;
    // The grammar is checked with a separate pointer, and `at_` moves only once the conversion has
    // succeeded.
    const char* p = at_;
    if (p < end_ && *p == '-') ++p;
    if (p == end_) return false;
    // A leading zero stands alone: in 012 the number ends after the 0, and the caller then fails
    // on the 1 it finds there.
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < end_ && *p >= '0' && *p <= '9') ++p;
    } else {
      return false;
    }
    bool integral = true;
    if (p < end_ && *p == '.') {
      integral = false;
      ++p;
      if (p == end_ || *p < '0' || *p > '9') return false;
      while (p < end_ && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      integral = false;
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || *p < '0' || *p > '9') return false;
      while (p < end_ && *p >= '0' && *p <= '9') ++p;
    }
    if (integral) {
      std::int64_t whole = 0;
      auto [last, error] = std::from_chars(start, p, whole);
      if (error != std::errc() || last != p) return false;  // beyond 64 bits: the general parser decides
      out = whole;
    } else {
      double real = 0;
      auto [last, error] = std::from_chars(start, p, real);
      // A number outside the range of a double, such as 1e400, ends here and goes to the general
      // parser.
      if (error != std::errc() || last != p) return false;
      out = real;
    }
    at_ = p;
    return true;
  }

  // Matches bytes of the bit form 10xxxxxx, which follow the first byte of a multi-byte sequence.
  static bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

  // Writes a code point as one to four bytes of UTF-8. U+00E9 takes the two-byte branch: 0xC0 |
  // 0x03 is 0xC3 and 0x80 | 0x29 is 0xA9.
  static void append(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // Each digit shifts the earlier ones up by four bits, so 00e9 gives 0xE9. A bad digit leaves
  // `at_` part of the way in, which does no harm because false ends the whole read.
  bool hex4(std::uint32_t& code) {
    if (end_ - at_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *at_++;
      code <<= 4;
      if (c >= '0' && c <= '9') code |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') code |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') code |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // A string from its opening quote; well-formed UTF-8 only.
  bool text(std::string& out) {
    ++at_;
    while (true) {
      // Plain ASCII is copied a run at a time. The run stops at a quote, a backslash, a control
      // character or a byte from 0x80 up, and each of these has its own case below.
      const char* run = at_;
      while (at_ < end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20 &&
             static_cast<unsigned char>(*at_) < 0x80) {
        ++at_;
      }
      out.append(run, static_cast<std::size_t>(at_ - run));
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      // JSON allows control characters in a string only in escaped form.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ == end_) return false;
        char escaped = *at_++;
        switch (escaped) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t code = 0;
            if (!hex4(code)) return false;
            if (code >= 0xD800 && code <= 0xDBFF) {
              std::uint32_t low = 0;
              // The second half needs six characters: a backslash, the letter u and four digits.
              if (end_ - at_ < 6 || at_[0] != '\\' || at_[1] != 'u') return false;
              at_ += 2;
              if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
              // Each half carries ten bits. The pair D83D DE00 gives 0x10000 + (0x3D << 10) +
              // 0x200 = 0x1F600.
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
              // A low half with no high half before it stands for no character.
              return false;
            }
            append(out, code);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      // A multi-byte UTF-8 sequence: its length, its continuation bytes, no overlong form,
      // no surrogate, nothing beyond U+10FFFF.
      const auto* p = reinterpret_cast<const unsigned char*>(at_);
      const auto left = static_cast<std::size_t>(end_ - at_);
      std::size_t length = 0;
      // The first byte gives the length. 80 to BF are continuation bytes, C0 and C1 could only
      // start overlong forms, and F5 and up would pass U+10FFFF, so all of these fall through to
      // the refusal.
      if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
      } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
      } else {
        return false;
      }
      // Must come before the checks on `p[1]` and beyond, which would otherwise read past the end
      // of the text.
      if (left < length) return false;
      for (std::size_t i = 1; i < length; ++i) {
        if (!continuation(p[i])) return false;
      }
      // For four first bytes the second byte settles the rest: after E0 a value below A0 is
      // overlong, after ED one above 9F is a surrogate, after F0 one below 90 is overlong, and
      // after F4 one above 8F passes U+10FFFF.
      if (c == 0xE0 && p[1] < 0xA0) return false;
      if (c == 0xED && p[1] > 0x9F) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;
      if (c == 0xF4 && p[1] > 0x8F) return false;
      out.append(at_, length);
      at_ += length;
    }
  }

  const char* at_;
  const char* end_;
};

std::string frameModeText(NativeFrameMode mode) { return std::string(mode.rawValue()); }

// Copies the object entries under `key` in their order and drops the others. A missing or
// non-array member gives an empty array, so callers can loop without a check.
Document objectsOf(const Document& document, const char* key) {
  Document list = Document::array();
  auto found = document.find(key);
  if (found == document.end() || !found->is_array()) return list;
  for (const Document& entry : *found) {
    if (entry.is_object()) list.push_back(entry);
  }
  return list;
}

void insertRows(NativeEngine& engine, std::vector<Document>& buffer) {
  Document documents = Document::array();
  for (Document& row : buffer) documents.push_back(std::move(row));
  // Moving the rows out does not shrink the vector. Without the clear, the next batch would start
  // with the emptied rows, and the caller's size test would no longer find a full batch.
  buffer.clear();
  engine.command({{"insert", "native_take_rows"}, {"documents", std::move(documents)}});
}

}  // namespace

std::string base64Encode(const std::string& bytes) { return platform::Crypto::base64Encode(bytes); }

bool base64Decode(const std::string& text, std::string& bytes) {
  std::optional<std::string> decoded = platform::Crypto::base64Decode(text);
  // A failure empties `bytes`, so a buffer used for several pieces does not keep the previous one.
  bytes = decoded ? std::move(*decoded) : std::string();
  return decoded.has_value();
}

std::optional<std::string> chapterIdentity(const Document& document) {
  if (!document.is_object()) return std::nullopt;
  for (const char* key : {"_id", "id"}) {
    auto found = document.find(key);
    if (found != document.end() && found->is_string()) return found->get<std::string>();
  }
  return std::nullopt;
}

Document parsePayload(const std::string& bytes) {
  Document document;
  // False here means only that the fast reader gave up. The general parser then starts again from
  // the first byte, and it throws if the text really is bad.
  if (PayloadReader(bytes.data(), bytes.data() + bytes.size()).read(document)) return document;
  return Document::parse(bytes);
}

// Groups the keyframes by take, runs the chapter-wide rules once, then walks the shots in order
// and emits their rows in batches. It only inserts: row ids are built from chapter, generation,
// ordinal and part, so rows already stored for the same generation must be deleted first.
void writeTakeIndex(NativeEngine& engine, const Document& document, const std::string& generation) {
  const std::optional<std::string> identity = chapterIdentity(document);
  if (!identity) throw NativeFailure("Chapter identity missing.");
  const std::string chapterID = *identity;

  const Document frames = objectsOf(document, "keyframes");
  std::map<std::string, Document> framesByTake;
  for (const Document& frame : frames) {
    // Keyframes without a `shotId` gather under the empty string, and `try_emplace` creates the
    // array only for the first frame of a take.
    auto [entry, made] = framesByTake.try_emplace(fields::text(frame, "shotId").value_or(""), Document::array());
    entry->second.push_back(frame);
  }
  const Document none = Document::array();

  const TakeFramingRules& rules = takeFramingRules();
  const NativeSceneMap scenes = rules.sceneMap(document);
  const TakeFramingRules::SceneIDs sceneIDs = rules.sceneIDs(document);
  const NativeKeyframes::VersionsByTake versions(frames);

  std::vector<Document> buffer;
  auto shots = document.find("shots");
  // A chapter without a list of shots gets no rows, and that is not an error.
  if (shots == document.end() || !shots->is_array()) return;
  std::int64_t ordinal = 0;
  for (const Document& shot : *shots) {
    Take take = shot.get<Take>();
    // Both flags are set before the take is dumped, so they travel in the payload and readers need
    // not run the rules. A false answer leaves the field as the chapter had it.
    if (rules.newVoiceNeedsRender(document, shot)) take.newVoice = true;
    auto own = framesByTake.find(take.id);
    const Document& takeFrames = own == framesByTake.end() ? none : own->second;
    if (rules.keyframeStale(shot, takeFrames)) take.keyframeStale = true;
    const std::string payload = Document(take).dump();

    Document extra = Document::object();
    // `ordinal` doubles as the index into "shots", and passing the scene ids saves working them
    // out again for each take. A keyframe record without a file name leaves the field out of the
    // row.
    if (const Document* opening = rules.openingFrame(document, ordinal, versions, &sceneIDs)) {
      if (auto file = fields::text(*opening, "file")) extra["keyframe"] = *file;
    }
    if (const Document* closing = rules.endFrame(shot, versions)) {
      if (auto file = fields::text(*closing, "file")) extra["endKeyframe"] = *file;
    }
    // A take that the scene map does not hold gets none of these fields, and `framing` then reads
    // its row as `single` and unchained.
    auto entry = scenes.takes.find(take.id);
    if (entry != scenes.takes.end()) {
      extra["frameMode"] = frameModeText(entry->second.mode);
      extra["chained"] = entry->second.chained;
      if (entry->second.override) extra["frameOverride"] = frameModeText(*entry->second.override);
    }
    if (const NativeScene* scene = scenes.scene(take.id)) {
      extra["sceneId"] = scene->id;
      extra["sceneNumber"] = scene->number;
      extra["sceneLabel"] = scene->label();
    }

    // Rounds up: 450,000 bytes give (450,000 + 199,999) / 200,000 = 3 parts, the last one holding
    // 50,000 bytes.
    const std::size_t parts = std::max<std::size_t>(1, (payload.size() + takeRowBytes - 1) / takeRowBytes);
    for (std::size_t part = 0; part < parts; ++part) {
      // Every piece repeats the framing fields, so any row of a take can answer for its images and
      // scene without the others.
      Document row = extra;
      row["_id"] = chapterID + ":" + generation + ":" + std::to_string(ordinal) + ":" + std::to_string(part);
      row["project"] = chapterID;
      row["generation"] = generation;
      row["ordinal"] = ordinal;
      row["takeID"] = take.id;
      row["part"] = static_cast<std::int64_t>(part);
      row["parts"] = static_cast<std::int64_t>(parts);
      // The cut goes by bytes and may fall inside a UTF-8 character; base64 keeps each piece valid
      // text on its own.
      row["payload"] = base64Encode(payload.substr(part * takeRowBytes, takeRowBytes));
      buffer.push_back(std::move(row));
      // The buffer runs on across takes, so a batch can hold the end of one take and the start of
      // the next.
      if (buffer.size() == takeRowBatch) {
        engine.heartbeat();
        insertRows(engine, buffer);
      }
    }
    // Advances once per shot, not per row: all pieces of a take share one ordinal, by which
    // `takeWindow` selects and groups them.
    ++ordinal;
  }
  // Sends the last one to nine rows, which did not fill a batch.
  if (!buffer.empty()) insertRows(engine, buffer);
}

Take decodeIndexedTake(std::vector<Document> rows) {
  if (rows.size() > 1) {
    // Sorting makes the order in which the store returned the rows irrelevant.
    std::stable_sort(rows.begin(), rows.end(), [](const Document& a, const Document& b) {
      return fields::integer(a, "part").value_or(0) < fields::integer(b, "part").value_or(0);
    });
  }
  // A missing `parts` reads as -1, which no row count equals, so it fails like a wrong count.
  if (rows.empty() || fields::integer(rows.front(), "parts").value_or(-1) != static_cast<std::int64_t>(rows.size())) {
    throw NativeFailure("Take index is incomplete. Restore the chapter from a backup.");
  }
  std::string bytes;
  std::string piece;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto part = rows[i].find("part");
    auto payload = rows[i].find("payload");
    // With the count already right, matching `part` to the position rules out gaps and duplicates:
    // parts 0, 0 and 2 fail at position 1.
    if (part == rows[i].end() || !part->is_number_integer() || part->get<std::int64_t>() != static_cast<std::int64_t>(i) ||
        payload == rows[i].end() || !payload->is_string() || !base64Decode(payload->get_ref<const std::string&>(), piece)) {
      throw NativeFailure("Take index is incomplete.");
    }
    // A take in a single row hands its buffer over without a copy.
    if (rows.size() == 1) {
      bytes.swap(piece);
    } else {
      bytes += piece;
    }
  }
  return parsePayload(bytes).get<Take>();
}

NativeTakeFraming framing(const Document& row) {
  NativeTakeFraming result;
  result.sceneID = fields::text(row, "sceneId");
  auto number = row.find("sceneNumber");
  if (number != row.end() && number->is_number_integer()) result.sceneNumber = number->get<std::int64_t>();
  result.sceneLabel = fields::text(row, "sceneLabel");
  // Only the exact text "firstLast" selects that mode; a missing or different value reads as
  // `single`.
  result.mode = fields::text(row, "frameMode") == std::optional<std::string>("firstLast") ? NativeFrameMode::firstLast
                                                                                          : NativeFrameMode::single;
  auto chained = row.find("chained");
  // The type is tested before `get`, which would throw on a value that is not a boolean.
  result.chained = chained != row.end() && chained->is_boolean() && chained->get<bool>();
  if (auto value = fields::text(row, "frameOverride")) result.override = NativeFrameMode::from(std::string_view(*value));
  return result;
}

}  // namespace vb
