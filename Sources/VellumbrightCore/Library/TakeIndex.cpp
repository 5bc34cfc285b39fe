#include "VellumbrightCore/Library/TakeIndex.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Cast/SubjectLinks.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Voices/VoiceChanges.hpp"

namespace vb {
namespace {

const char* const base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::int64_t integerOr(const Document& document, const char* key, std::int64_t fallback) {
  auto found = document.find(key);
  if (found == document.end() || !found->is_number_integer()) return fallback;
  return found->get<std::int64_t>();
}

std::optional<std::string> optionalText(const Document& document, const char* key) {
  auto found = document.find(key);
  if (found == document.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string frameModeText(NativeFrameMode mode) { return std::string(mode.rawValue()); }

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
  buffer.clear();
  engine.command({{"insert", "native_take_rows"}, {"documents", std::move(documents)}});
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    auto c = static_cast<unsigned char>(bytes[i + 2]);
    text.push_back(base64Alphabet[a >> 2]);
    text.push_back(base64Alphabet[((a & 0x03) << 4) | (b >> 4)]);
    text.push_back(base64Alphabet[((b & 0x0F) << 2) | (c >> 6)]);
    text.push_back(base64Alphabet[c & 0x3F]);
  }
  if (i + 1 == bytes.size()) {
    auto a = static_cast<unsigned char>(bytes[i]);
    text.push_back(base64Alphabet[a >> 2]);
    text.push_back(base64Alphabet[(a & 0x03) << 4]);
    text.append("==");
  } else if (i + 2 == bytes.size()) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    text.push_back(base64Alphabet[a >> 2]);
    text.push_back(base64Alphabet[((a & 0x03) << 4) | (b >> 4)]);
    text.push_back(base64Alphabet[(b & 0x0F) << 2]);
    text.push_back('=');
  }
  return text;
}

bool base64Decode(const std::string& text, std::string& bytes) {
  static const auto table = [] {
    std::array<int, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(base64Alphabet[i])] = i;
    return values;
  }();
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[at + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return false;  // data after padding
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return false;
    }
    bytes.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    if (padding < 2) bytes.push_back(static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
    if (padding < 1) bytes.push_back(static_cast<char>(((v[2] & 0x03) << 6) | v[3]));
  }
  return true;
}

std::optional<std::string> chapterIdentity(const Document& document) {
  if (!document.is_object()) return std::nullopt;
  for (const char* key : {"_id", "id"}) {
    auto found = document.find(key);
    if (found != document.end() && found->is_string()) return found->get<std::string>();
  }
  return std::nullopt;
}

void writeTakeIndex(NativeEngine& engine, const Document& document, const std::string& generation) {
  const std::optional<std::string> identity = chapterIdentity(document);
  if (!identity) throw NativeFailure("Chapter identity missing.");
  const std::string chapterID = *identity;

  const Document frames = objectsOf(document, "keyframes");
  std::map<std::string, Document> framesByTake;
  for (const Document& frame : frames) {
    auto [entry, made] = framesByTake.try_emplace(optionalText(frame, "shotId").value_or(""), Document::array());
    entry->second.push_back(frame);
  }
  const Document none = Document::array();

  const NativeSceneMap scenes = NativeScenes::map(document);
  const NativeScenes::SceneIDs sceneIDs = NativeScenes::sceneIDs(document);

  std::vector<Document> buffer;
  auto shots = document.find("shots");
  if (shots == document.end() || !shots->is_array()) return;
  std::int64_t ordinal = 0;
  for (const Document& shot : *shots) {
    Take take = shot.get<Take>();
    if (newVoiceNeedsRender(document, shot)) take.newVoice = true;
    auto own = framesByTake.find(take.id);
    const Document& takeFrames = own == framesByTake.end() ? none : own->second;
    if (keyframeStale(shot, takeFrames)) take.keyframeStale = true;
    const std::string payload = Document(take).dump();

    Document extra = Document::object();
    if (const Document* opening = NativeScenes::openingFrame(document, ordinal, &frames, &sceneIDs)) {
      if (auto file = optionalText(*opening, "file")) extra["keyframe"] = *file;
    }
    if (const Document* closing = NativeScenes::endFrame(shot, takeFrames)) {
      if (auto file = optionalText(*closing, "file")) extra["endKeyframe"] = *file;
    }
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

    const std::size_t parts = std::max<std::size_t>(1, (payload.size() + takeRowBytes - 1) / takeRowBytes);
    for (std::size_t part = 0; part < parts; ++part) {
      Document row = extra;
      row["_id"] = chapterID + ":" + generation + ":" + std::to_string(ordinal) + ":" + std::to_string(part);
      row["project"] = chapterID;
      row["generation"] = generation;
      row["ordinal"] = ordinal;
      row["takeID"] = take.id;
      row["part"] = static_cast<std::int64_t>(part);
      row["parts"] = static_cast<std::int64_t>(parts);
      row["payload"] = base64Encode(payload.substr(part * takeRowBytes, takeRowBytes));
      buffer.push_back(std::move(row));
      if (buffer.size() == takeRowBatch) {
        engine.heartbeat();
        insertRows(engine, buffer);
      }
    }
    ++ordinal;
  }
  if (!buffer.empty()) insertRows(engine, buffer);
}

Take decodeIndexedTake(std::vector<Document> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Document& a, const Document& b) {
    return integerOr(a, "part", 0) < integerOr(b, "part", 0);
  });
  if (rows.empty() || integerOr(rows.front(), "parts", -1) != static_cast<std::int64_t>(rows.size())) {
    throw NativeFailure("Take index is incomplete. Restore the chapter from a backup.");
  }
  std::string bytes;
  std::string piece;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto part = rows[i].find("part");
    auto payload = rows[i].find("payload");
    if (part == rows[i].end() || !part->is_number_integer() || part->get<std::int64_t>() != static_cast<std::int64_t>(i) ||
        payload == rows[i].end() || !payload->is_string() || !base64Decode(payload->get_ref<const std::string&>(), piece)) {
      throw NativeFailure("Take index is incomplete.");
    }
    bytes += piece;
  }
  return Document::parse(bytes).get<Take>();
}

NativeTakeFraming framing(const Document& row) {
  NativeTakeFraming result;
  result.sceneID = optionalText(row, "sceneId");
  auto number = row.find("sceneNumber");
  if (number != row.end() && number->is_number_integer()) result.sceneNumber = number->get<std::int64_t>();
  result.sceneLabel = optionalText(row, "sceneLabel");
  result.mode = optionalText(row, "frameMode") == std::optional<std::string>("firstLast") ? NativeFrameMode::firstLast
                                                                                          : NativeFrameMode::single;
  auto chained = row.find("chained");
  result.chained = chained != row.end() && chained->is_boolean() && chained->get<bool>();
  if (auto value = optionalText(row, "frameOverride")) result.override = NativeFrameMode::from(std::string_view(*value));
  return result;
}

}  // namespace vb
