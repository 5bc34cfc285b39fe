#include "VellumbrightCore/Finishing/VideoExportRecords.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Finishing/PrimaryRender.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {

namespace {

using Ordered = nlohmann::ordered_json;

// A list of texts read whole: any other value, or one entry of another kind, reads as empty.
std::vector<std::string> textList(const Document& document, std::string_view key) {
  std::vector<std::string> list;
  const Document* value = fields::member(document, key);
  if (!value || !value->is_array()) return list;
  for (const Document& entry : *value) {
    if (!entry.is_string()) return {};
    list.push_back(entry.get<std::string>());
  }
  return list;
}

template <class Value>
void putOptional(Ordered& object, const char* key, const std::optional<Value>& value) {
  if (value) object[key] = *value;
}

Ordered clipJSON(const NativeExportClip& clip) {
  Ordered object = Ordered::object();
  object["chapterID"] = clip.chapterID;
  object["chapter"] = clip.chapter;
  object["shotID"] = clip.shotID;
  object["number"] = clip.number;
  object["video"] = clip.video;
  putOptional(object, "rawVideo", clip.rawVideo);
  putOptional(object, "sourceClip", clip.sourceClip);
  object["duration"] = clip.duration;
  object["trimStart"] = clip.trimStart;
  putOptional(object, "movieAudio", clip.movieAudio);
  putOptional(object, "effects", clip.effects);
  object["effectsVolume"] = clip.effectsVolume;
  object["dialogueVolume"] = clip.dialogueVolume;
  putOptional(object, "voiceMuted", clip.voiceMuted);
  putOptional(object, "videoMuted", clip.videoMuted);
  putOptional(object, "musicRemoved", clip.musicRemoved);
  return object;
}

NativeExportClip clipFrom(const Document& json) {
  const fields::Record record(json, "export clip");
  NativeExportClip clip;
  clip.chapterID = record.text("chapterID");
  clip.chapter = record.text("chapter");
  clip.shotID = record.text("shotID");
  clip.number = record.integer("number");
  clip.video = record.text("video");
  clip.rawVideo = record.optionalText("rawVideo");
  clip.sourceClip = record.optionalText("sourceClip");
  clip.duration = record.number("duration");
  clip.trimStart = record.number("trimStart");
  clip.movieAudio = record.optionalText("movieAudio");
  clip.effects = record.optionalText("effects");
  clip.effectsVolume = record.number("effectsVolume");
  clip.dialogueVolume = record.number("dialogueVolume");
  clip.voiceMuted = record.optionalFlag("voiceMuted");
  clip.videoMuted = record.optionalFlag("videoMuted");
  clip.musicRemoved = record.optionalFlag("musicRemoved");
  return clip;
}

Ordered sourceJSON(const NativeMovieSource& source) {
  Ordered object = Ordered::object();
  object["index"] = source.index;
  object["chapter"] = source.chapter;
  object["number"] = source.number;
  object["duration"] = source.duration;
  object["dialogue"] = source.dialogue;
  object["role"] = source.role;
  object["text"] = source.text;
  object["visual"] = source.visual;
  object["renderPrompt"] = source.renderPrompt;
  object["continuity"] = source.continuity;
  return object;
}

NativeMovieSource sourceFrom(const Document& json) {
  const fields::Record record(json, "movie source");
  NativeMovieSource source;
  source.index = record.integer("index");
  source.chapter = record.text("chapter");
  source.number = record.integer("number");
  source.duration = record.number("duration");
  source.dialogue = record.flag("dialogue");
  source.role = record.text("role");
  source.text = record.text("text");
  source.visual = record.text("visual");
  source.renderPrompt = record.text("renderPrompt");
  source.continuity = record.text("continuity");
  return source;
}

template <class Item>
std::vector<Item> decodeList(const std::string& text, const char* what, Item (*read)(const Document&)) {
  const Document list = Document::parse(text, nullptr, false);
  if (list.is_discarded()) throw NativeFailure(std::string("Can't read the ") + what + ": it is not JSON.");
  if (!list.is_array()) throw NativeFailure(std::string("Can't read the ") + what + ": it is not a JSON list.");
  std::vector<Item> items;
  items.reserve(list.size());
  for (const Document& entry : list) items.push_back(read(entry));
  return items;
}

// Whether the export document runs in this engine right now.
bool runsHere(const Document& document, const std::optional<std::string>& active) {
  return active && fields::textIs(document, "status", "running") && fields::textView(document, "_id") == *active;
}

}  // namespace

Document toJSON(const NativeVideoExportRequest& request) {
  Document json = {{"mode", request.mode},
                   {"scope", request.scope},
                   {"chapterIDs", request.chapterIDs},
                   {"audioSource", request.audioSource},
                   {"equalizeAudio", request.equalizeAudio},
                   {"aspect", request.aspect},
                   {"folder", request.folder},
                   {"filename", request.filename},
                   {"movieModel", request.movieModel},
                   {"movieRetention", request.movieRetention},
                   {"movieNotes", request.movieNotes}};
  fields::put(json, "takeStart", request.takeStart);
  fields::put(json, "takeEnd", request.takeEnd);
  return json;
}

NativeVideoExportRequest videoExportRequest(const Document& json) {
  const fields::Record record(json, "video export request");
  NativeVideoExportRequest request;
  request.mode = record.text("mode");
  request.scope = record.text("scope");
  request.chapterIDs = record.texts("chapterIDs");
  request.takeStart = record.optionalInteger("takeStart");
  request.takeEnd = record.optionalInteger("takeEnd");
  request.audioSource = record.text("audioSource");
  request.equalizeAudio = record.flag("equalizeAudio");
  request.aspect = record.text("aspect");
  request.folder = record.text("folder");
  request.filename = record.text("filename");
  request.movieModel = record.text("movieModel");
  request.movieRetention = record.integer("movieRetention");
  request.movieNotes = record.text("movieNotes");
  return request;
}

std::string encodeClips(const std::vector<NativeExportClip>& clips) {
  Ordered list = Ordered::array();
  for (const NativeExportClip& clip : clips) list.push_back(clipJSON(clip));
  return list.dump();
}

std::vector<NativeExportClip> decodeClips(const std::string& text) { return decodeList(text, "export clips", clipFrom); }

std::string encodeMovieSources(const std::vector<NativeMovieSource>& sources) {
  Ordered list = Ordered::array();
  for (const NativeMovieSource& source : sources) list.push_back(sourceJSON(source));
  return list.dump();
}

std::vector<NativeMovieSource> decodeMovieSources(const std::string& text) {
  return decodeList(text, "movie sources", sourceFrom);
}

NativeVideoExportRecord NativeVideoExportRecord::from(const Document& document) {
  NativeVideoExportRecord record;
  record.id = fields::text(document, "_id").value_or("");
  record.title = fields::text(document, "title").value_or("");
  record.mode = fields::text(document, "mode").value_or("standard");
  record.scope = fields::text(document, "scope").value_or("chapter");
  record.filename = fields::text(document, "filename").value_or("");
  record.outputPath = fields::text(document, "outputPath").value_or("");
  record.chapters = textList(document, "chapterLabels");
  record.takes = fields::integral(document, "takes").value_or(0);
  record.duration = fields::number(document, "duration").value_or(0);
  record.status = fields::text(document, "status").value_or("failed");
  record.message = fields::text(document, "message").value_or("");
  record.warnings = textList(document, "warnings");
  record.audioFallbacks = textList(document, "audioFallbacks");
  record.audioWarnings = textList(document, "audioWarnings");
  record.completedClips = fields::integral(document, "completedClips").value_or(0);
  record.progress = fields::number(document, "progress");
  record.createdAt = fields::number(document, "createdAt").value_or(0);
  record.movieSourceDuration = fields::number(document, "movieSourceDuration");
  record.movieSummary = fields::text(document, "movieSummary");
  return record;
}

std::optional<std::string> activeVideoExport(NativeEngine& engine) {
  auto lock = engine.serialise();
  return engine.state<NativeVideoExportState>().activeVideoExport;
}

void endActiveVideoExport(NativeEngine& engine, const std::string& id) {
  auto lock = engine.serialise();
  std::optional<std::string>& active = engine.state<NativeVideoExportState>().activeVideoExport;
  if (active == id) active.reset();
}

NativeVideoExportOptions videoExportOptions(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  const std::vector<Chapter> all = chapters(engine);
  const auto chosen = std::find_if(all.begin(), all.end(), [&](const Chapter& chapter) { return chapter.id == chapterID; });
  if (chosen == all.end()) throw NativeFailure("Chapter not found.");

  const std::string key = chosen->bookId ? std::string() : bookTitleKey(chosen->title);
  NativeVideoExportOptions options;
  options.title = chosen->title;
  for (const Chapter& chapter : all) {
    const bool sameBook = chosen->bookId ? chapter.bookId == chosen->bookId : bookTitleKey(chapter.title) == key;
    if (!sameBook) continue;
    const LoadedChapter loaded = load(engine, chapter.id);
    const Document& takes = fields::objectsOf(loaded.project, "shots");
    NativeExportChapter offered;
    offered.id = chapter.id;
    offered.chapter = chapter.chapter;
    offered.takes = static_cast<std::int64_t>(takes.size());
    if (!takes.empty()) {
      offered.firstTake = fields::integer(takes.front(), "number").value_or(1);
      offered.lastTake = fields::integer(takes.back(), "number").value_or(offered.takes);
    }
    for (const Document& take : takes) {
      const std::optional<std::int64_t> number = fields::integer(take, "number");
      if (number && !primaryRender(loaded.project, take)) offered.missing.push_back(*number);
    }
    options.chapters.push_back(std::move(offered));
  }
  return options;
}

std::vector<NativeVideoExportRecord> videoExports(NativeEngine& engine, const std::string& title) {
  auto lock = engine.serialise();
  const std::optional<std::string> active = engine.state<NativeVideoExportState>().activeVideoExport;
  std::vector<NativeVideoExportRecord> records;
  for (const Document& document : engine.find(videoExportsCollection, {{"bookKey", bookTitleKey(title)}})) {
    if (fields::member(document, "historyDeletedAt")) continue;
    NativeVideoExportRecord record = NativeVideoExportRecord::from(document);
    // Only the export this engine runs can still be running: any other was cut short by a quit.
    // The document keeps its status; only the history says so.
    if (fields::textIs(document, "status", "running") && !runsHere(document, active)) {
      record.status = "failed";
      record.message = interruptedExportMessage;
    }
    records.push_back(std::move(record));
  }
  std::stable_sort(records.begin(), records.end(), [](const NativeVideoExportRecord& a, const NativeVideoExportRecord& b) {
    return a.createdAt > b.createdAt;
  });
  return records;
}

std::int64_t clearVideoExportHistory(NativeEngine& engine, const std::string& title) {
  auto lock = engine.serialise();
  const std::optional<std::string> active = engine.state<NativeVideoExportState>().activeVideoExport;
  std::vector<std::string> chosen;
  for (const Document& document : engine.find(videoExportsCollection, {{"bookKey", bookTitleKey(title)}})) {
    if (fields::member(document, "historyDeletedAt") || runsHere(document, active)) continue;
    chosen.push_back(fields::text(document, "_id").value_or(""));
  }
  const double now = engine.now();
  for (const std::string& id : chosen) updateVideoExport(engine, id, {{"historyDeletedAt", now}});
  return static_cast<std::int64_t>(chosen.size());
}

void updateVideoExport(NativeEngine& engine, const std::string& id, const Document& fields) {
  engine.command({{"update", videoExportsCollection},
                  {"updates", Document::array({{{"q", {{"_id", id}}}, {"u", {{"$set", fields}}}}})}});
}

std::string NativeVideoExportNames::part(const std::string& text, const std::string& fallback) {
  static const platform::Regex unsafe(R"([/\\:*?"<>|\x{0000}-\x{001f}\x{007f}])");
  static const platform::Regex spaces(R"(\s+)");
  static const platform::Regex leadingDots(R"(^\.+)");
  static const platform::Regex outerUnderscores(R"(^_+|_+$)");
  std::string cleaned = platform::Text::nfc(text);
  cleaned = unsafe.replaceAll(cleaned, "-");
  cleaned = spaces.replaceAll(cleaned, "_");
  cleaned = platform::Text::trimmed(cleaned);
  cleaned = leadingDots.replaceAll(cleaned, "");
  cleaned = outerUnderscores.replaceAll(cleaned, "");
  return cleaned.empty() ? fallback : cleaned;
}

std::string NativeVideoExportNames::filename(const std::string& title, const std::optional<std::string>& chapter,
                                             bool movie, double now) {
  if (chapter) {
    const std::string suffix = movie ? "_movie_export.mp4" : "_export.mp4";
    std::string name = platform::Text::graphemePrefix(part(title, "Book") + "_" + part(*chapter, "Chapter"),
                                                      180 - suffix.size());
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name + suffix;
  }
  static const platform::Regex outsideASCII("[^A-Za-z0-9_-]+");
  std::string name = outsideASCII.replaceAll(title + "-book", "-");
  if (name.size() > 100) name.resize(100);
  std::string time = platform::Clock::iso8601(now);
  std::replace(time.begin(), time.end(), ':', '-');
  return name + "-" + time + (movie ? "-movie" : "") + ".mp4";
}

}  // namespace vb
