#include "VellumbrightCore/Finishing/VideoExportStart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/AppFolders.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Finishing/PrimaryRender.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Services/NativeScriptDirection.hpp"

namespace vb {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& sentence) { throw NativeFailure(sentence); }

void checkShape(const NativeVideoExportRequest& request) {
  if (request.mode != "standard" && request.mode != "movie") fail("Choose standard export or Movie Mode.");
  if (request.audioSource != "video" && request.audioSource != "original") fail("Choose video audio or original audio.");
  if (request.scope != "chapter" && request.scope != "book") fail("Choose chapter or whole-book export.");
  if (request.aspect != "16:9" && request.aspect != "9:16") fail("Choose landscape 16:9 or portrait 9:16.");
  const std::set<std::string> distinct(request.chapterIDs.begin(), request.chapterIDs.end());
  if (request.chapterIDs.empty() || distinct.size() != request.chapterIDs.size()) {
    fail("Choose distinct chapters in export order.");
  }
  if (request.mode == "movie") {
    if (request.movieRetention < 20 || request.movieRetention > 90) {
      fail("Movie target length must be 20–90% of the original.");
    }
    if (platform::Text::graphemeCount(request.movieNotes) > 4000) {
      fail("Movie editing directions must be at most 4,000 characters.");
    }
  }
}

void checkChoice(const NativeVideoExportRequest& request, const NativeVideoExportOptions& options) {
  if (request.scope == "chapter") {
    if (request.chapterIDs.size() != 1) fail("Choose one chapter for a chapter export.");
    return;
  }
  std::set<std::string> book;
  for (const NativeExportChapter& chapter : options.chapters) book.insert(chapter.id);
  if (std::set<std::string>(request.chapterIDs.begin(), request.chapterIDs.end()) != book) {
    fail("Include every chapter of this book.");
  }
  if (request.takeStart || request.takeEnd) fail("Choose one chapter to export a take range.");
}

// The folder with a leading "~" made the home folder; checked to be an existing folder this
// user may write into.
fs::path exportFolder(const std::string& given) {
  std::string folder = platform::Text::trimmed(given);
  if (folder == "~") {
    folder = platform::AppFolders::home().string();
  } else if (folder.rfind("~/", 0) == 0) {
    folder = (platform::AppFolders::home() / folder.substr(2)).string();
  }
  if (folder.empty() || folder.front() != '/') fail("Choose an export folder.");
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) fail("Choose an existing export folder.");
  if (::access(folder.c_str(), W_OK) != 0) fail("The export folder is not writable.");
  return folder;
}

fs::path outputPath(const fs::path& folder, const std::string& filename) {
  static const platform::Regex pattern(R"(^[^/\\\x{0000}\r\n]{1,180}\.mp4$)", platform::Regex::caseInsensitive);
  if (!pattern.matchesWhole(filename) || filename.front() == '.') {
    fail("Use a video filename ending in .mp4, without folders.");
  }
  const fs::path path = folder / filename;
  // A path that can't be looked at is taken as used: nothing is ever written over.
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
    fail("That filename already exists. Choose a different name.");
  }
  return path;
}

// What the gathering of the clips collects, chapter by chapter.
struct Gathered {
  std::vector<NativeExportClip> clips;
  std::vector<NativeMovieSource> sources;
  std::vector<std::string> warnings;
  std::vector<std::string> audioWarnings;
  std::vector<std::string> labels;
  std::optional<Document> firstChapter;
};

std::string takeLabel(const std::string& label, std::int64_t number) {
  return label + ": take " + std::to_string(number);
}

// The takes of the range, both ends included, or all of them without a whole range.
std::vector<const Document*> takesInRange(const Document& takes, const NativeVideoExportRequest& request) {
  std::vector<const Document*> kept;
  if (!request.takeStart || !request.takeEnd) {
    for (const Document& take : takes) kept.push_back(&take);
    return kept;
  }
  const std::int64_t first = *request.takeStart;
  const std::int64_t last = *request.takeEnd;
  if (first < 1 || last < first) fail("Start take must be a whole number lower than or equal to end take.");
  bool startFound = false;
  bool endFound = false;
  for (const Document& take : takes) {
    const std::optional<std::int64_t> number = fields::integer(take, "number");
    startFound = startFound || number == first;
    endFound = endFound || number == last;
  }
  if (!startFound || !endFound) fail("Choose start and end takes within the chapter.");
  for (const Document& take : takes) {
    const std::optional<std::int64_t> number = fields::integer(take, "number");
    if (number && *number >= first && *number <= last) kept.push_back(&take);
  }
  return kept;
}

// The take's active sound-effects version: the first whose "id" is "activeId", two missing
// ones counting as equal.
const Document* activeEffects(const Document* soundEffects) {
  if (!soundEffects || !soundEffects->is_object()) return nullptr;
  const auto active = fields::textView(*soundEffects, "activeId");
  for (const Document& version : fields::listOf(*soundEffects, "versions")) {
    if (version.is_object() && fields::textView(version, "id") == active) return &version;
  }
  return nullptr;
}

std::optional<std::string> resolved(const ChapterMedia& media, const Document& document, std::string_view key) {
  const std::optional<std::string> name = fields::text(document, key);
  if (!name) return std::nullopt;
  const std::optional<fs::path> file = media.urlIfSafe(*name);
  if (!file) return std::nullopt;
  return file->string();
}

void gatherChapter(NativeEngine& engine, const std::string& chapterID, const NativeVideoExportRequest& request,
                   Gathered& gathered) {
  const bool movie = request.mode == "movie";
  const LoadedChapter loaded = load(engine, chapterID);
  const Document& project = loaded.project;
  if (!gathered.firstChapter) gathered.firstChapter = project;
  const std::string label = fields::text(project, "chapter").value_or("Chapter");
  gathered.labels.push_back(label);

  const std::vector<const Document*> takes = takesInRange(fields::objectsOf(project, "shots"), request);
  if (takes.empty()) {
    gathered.warnings.push_back(label + ": no takes");
    return;
  }
  const ChapterMedia media(engine, chapterID);
  for (const Document* take : takes) {
    const std::int64_t number = fields::integer(*take, "number").value_or(0);
    const Document* render = primaryRender(project, *take);
    if (!render) {
      gathered.warnings.push_back(takeLabel(label, number));
      continue;
    }
    // A render without a length stops the export even when its file is gone: it is a fault of
    // the library, not a take left out.
    const Document* plan = fields::member(*render, "plan");
    const std::optional<double> duration = plan ? fields::number(*plan, "duration") : std::nullopt;
    if (!duration || !std::isfinite(*duration) || *duration <= 0) {
      fail(label + ", take " + std::to_string(number) + " has no valid rendered duration.");
    }
    const std::optional<std::string> video = resolved(media, *render, "file");
    if (!video) {
      gathered.warnings.push_back(takeLabel(label, number) + " (rendered file missing)");
      continue;
    }
    if (request.audioSource == "video" && fields::isTrue(*render, "staleAudio")) {
      gathered.audioWarnings.push_back(takeLabel(label, number) +
                                       " has a changed voice. This video still has previous audio. Choose Original "
                                       "audio to export the current take audio without rendering again.");
    }
    const Document* soundEffects = fields::member(*take, "soundEffects");
    const Document* effects = activeEffects(soundEffects);
    const Document noEffects = Document::object();
    const Document& levels = soundEffects && soundEffects->is_object() ? *soundEffects : noEffects;

    NativeExportClip clip;
    clip.chapterID = chapterID;
    clip.chapter = label;
    clip.shotID = fields::text(*take, "id").value_or("");
    clip.number = number;
    clip.video = *video;
    clip.rawVideo = resolved(media, *render, "rawFile");
    clip.sourceClip = resolved(media, *take, "clip");
    if (effects) clip.effects = resolved(media, *effects, "file");
    clip.duration = *duration;
    clip.effectsVolume = fields::number(levels, "volume").value_or(0.5);
    clip.dialogueVolume = fields::number(levels, "dialogueVolume").value_or(1.0);
    if (fields::isTrue(*take, "voiceMuted")) clip.voiceMuted = true;
    if (fields::isTrue(*take, "videoAudioMuted")) clip.videoMuted = true;
    if (fields::isTrue(*take, "videoMusicRemoved")) clip.musicRemoved = true;

    if (movie) {
      const std::string mode = fields::text(*take, "mode").value_or("");
      if (mode != "DIALOGUE" && mode != "VOICE_OVER" && mode != "ACTION") {
        fail("Take " + std::to_string(number) +
             ": Movie Mode requires a dialogue, voice-over or action classification. Review the take first.");
      }
      if (mode != "DIALOGUE" && !clip.rawVideo) {
        gathered.audioWarnings.push_back(takeLabel(label, number) +
                                         " has no original render audio. Movie Mode keeps separate sound effects "
                                         "only; overlaid narration is excluded.");
      }
      NativeMovieSource source;
      source.index = static_cast<std::int64_t>(gathered.clips.size());
      source.chapter = label;
      source.number = number;
      source.duration = clip.duration;
      source.dialogue = mode == "DIALOGUE";
      source.role = fields::text(*take, "role").value_or("");
      source.text = fields::text(*take, "text").value_or("");
      source.visual = fields::text(*take, "visual").value_or("");
      source.renderPrompt = fields::text(*take, "videoPrompt").value_or("");
      source.continuity = fields::text(*take, "continuity").value_or("");
      gathered.sources.push_back(std::move(source));
    }
    gathered.clips.push_back(std::move(clip));
  }
}

}  // namespace

std::string startVideoExport(NativeEngine& engine, const NativeVideoExportRequest& request) {
  auto lock = engine.serialise();
  engine.heartbeat();
  NativeVideoExportState& state = engine.state<NativeVideoExportState>();
  if (state.activeVideoExport) fail("An export is already running. Wait for it to finish.");
  checkShape(request);
  const NativeVideoExportOptions options = videoExportOptions(engine, request.chapterIDs.front());
  checkChoice(request, options);
  const fs::path output = outputPath(exportFolder(request.folder), request.filename);

  Gathered gathered;
  for (const std::string& chapterID : request.chapterIDs) gatherChapter(engine, chapterID, request, gathered);
  if (gathered.clips.empty()) fail("No completed takes are available to export.");

  double duration = 0;
  for (const NativeExportClip& clip : gathered.clips) duration += clip.duration;
  const std::string id = platform::Text::lowercased(engine.uuid());
  Document document = {{"_id", id},
                       {"title", options.title},
                       {"bookKey", bookTitleKey(options.title)},
                       {"mode", request.mode},
                       {"scope", request.scope},
                       {"chapterIDs", request.chapterIDs},
                       {"aspect", request.aspect},
                       {"audioSource", request.audioSource},
                       {"equalizeAudio", request.equalizeAudio},
                       {"chapterLabels", gathered.labels},
                       {"filename", request.filename},
                       {"outputPath", output.string()},
                       {"takes", static_cast<std::int64_t>(gathered.clips.size())},
                       {"duration", duration},
                       {"status", "running"},
                       {"message", "Preparing video export…"},
                       {"warnings", gathered.warnings},
                       {"audioWarnings", gathered.audioWarnings},
                       {"completedClips", 0},
                       {"createdAt", engine.now()},
                       {"clips", encodeClips(gathered.clips)}};
  if (request.takeStart && request.takeEnd) {
    document["takeStart"] = *request.takeStart;
    document["takeEnd"] = *request.takeEnd;
  }
  if (request.mode == "movie") {
    const NativeScriptDirection::Settings settings = NativeScriptDirection::Settings::from(*gathered.firstChapter);
    document["movie"] = {{"model", request.movieModel.empty() ? settings.model : request.movieModel},
                         {"retention", request.movieRetention},
                         {"notes", request.movieNotes},
                         {"sources", encodeMovieSources(gathered.sources)},
                         {"ollamaURL", settings.ollamaURL},
                         {"ollamaModel", settings.ollamaModel},
                         {"ollamaContext", settings.ollamaContext}};
  }
  engine.command({{"insert", videoExportsCollection}, {"documents", Document::array({std::move(document)})}});
  state.activeVideoExport = id;
  return id;
}

}  // namespace vb
