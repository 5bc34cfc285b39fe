#include "VellumbrightCore/TakeTools/NativeTakeAudioEdit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeIndex.hpp"

namespace vb {

namespace {

namespace fs = std::filesystem;

// The shortest span a take's audio may have, in seconds.
constexpr double shortestTakeAudio = 0.3;

// Whole milliseconds, halves away from zero.
double milliseconds(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

struct Recording {
  fs::path file;
  double duration = 0;
};

// The chapter's original recording and its length.
Recording takeRecording(NativeEngine& engine, const Document& chapter) {
  const std::optional<std::string> id = chapterIdentity(chapter);
  const Document* audio = fields::member(chapter, "audio");
  const std::optional<std::string> file = audio ? fields::text(*audio, "file") : std::nullopt;
  const std::optional<double> duration = fields::number(chapter, "duration");
  if (!id || !file || !duration || !(*duration > 0))
    throw NativeFailure("This chapter has no original recording to cut takes from.");
  return {mediaURL(engine, *id, *file), *duration};
}

// The first take with this id; null when there is none.
Document* findTake(Document& chapter, const std::string& takeID) {
  auto shots = chapter.find("shots");
  if (shots == chapter.end() || !shots->is_array()) return nullptr;
  for (Document& take : *shots)
    if (fields::textIs(take, "id", takeID)) return &take;
  return nullptr;
}

std::int64_t takeNumber(const Document& take) { return fields::integral(take, "number").value_or(0); }

std::string normalisedName(const Document& object, std::string_view key) {
  const Document* value = fields::member(object, key);
  return value ? NativeKeyframes::name(*value) : std::string();
}

std::optional<std::string> voiceFor(const Document& chapter, const Document& take) {
  const std::string role = normalisedName(take, "role");
  for (const Document& character : fields::listOf(chapter, "characters")) {
    if (!character.is_object() || normalisedName(character, "name") != role) continue;
    std::optional<std::string> voice = fields::text(character, "elevenLabsVoiceId");
    if (!voice || voice->empty()) return std::nullopt;
    if (fields::textIs(take, "mode", "VOICE_OVER"))
      if (auto over = fields::text(chapter, "elevenLabsVoiceOverId"); over && !over->empty()) return over;
    return voice;
  }
  return std::nullopt;
}

bool completedRender(const Document& job, const std::string& takeID) {
  return job.is_object() && fields::textIs(job, "shotId", takeID) && fields::textIs(job, "status", "completed");
}

[[noreturn]] void unsafeFolder(const fs::path& folder, const std::string& reason) {
  throw NativeFailure(fmt::format("The folder for take audio, {}, can't be used: {}.", folder.string(), reason));
}

// Removes a file of ours, ignoring a file that is already gone.
void discard(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

}  // namespace

double NativeTakeAudioWindow::pause(double near, double from, double to) const {
  return loudness.cut(near, std::max(from, near - 0.8), std::min(to, near + 0.4));
}

fs::path takeAudioFolder() {
  fs::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] != '\0') {
    folder = fs::path(runtime) / "vellumbright";
  } else {
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error) temporary = "/tmp";
    folder = temporary / fmt::format("vellumbright-{}", ::getuid());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) unsafeFolder(folder, std::strerror(errno));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) unsafeFolder(folder, std::strerror(errno));
  if (S_ISLNK(info.st_mode)) unsafeFolder(folder, "it is a symbolic link");
  if (!S_ISDIR(info.st_mode)) unsafeFolder(folder, "it is not a folder");
  if (info.st_uid != ::getuid()) unsafeFolder(folder, "it belongs to another user");
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) unsafeFolder(folder, std::strerror(errno));
  return folder;
}

std::vector<float> peaks(const NativeChapterAudio::PCM& block, std::int64_t count) {
  const std::int64_t channels = std::max<std::int64_t>(1, block.channels);
  const auto samples = static_cast<std::int64_t>(block.data.size() / 2);
  const std::int64_t frames = samples / channels;
  std::vector<float> result;
  if (frames < 1 || count < 1) return result;
  result.reserve(static_cast<std::size_t>(count));
  const auto* bytes = reinterpret_cast<const unsigned char*>(block.data.data());
  for (std::int64_t bucket = 0; bucket < count; ++bucket) {
    const std::int64_t first = frames * bucket / count;
    const std::int64_t last = std::max(frames * (bucket + 1) / count, first + 1);
    const std::int64_t stop = std::min(last * channels, samples);
    int loudest = 0;
    for (std::int64_t at = first * channels; at < stop; ++at) {
      const auto raw = static_cast<std::uint16_t>(bytes[2 * at] | (bytes[2 * at + 1] << 8));
      const int value = static_cast<std::int16_t>(raw);
      loudest = std::max(loudest, value < 0 ? -value : value);
    }
    result.push_back(static_cast<float>(loudest) / 32768.0f);
  }
  return result;
}

std::vector<NativeTakeWord> takeWords(const Document& chapter, const Document& take, double from, double to) {
  const std::optional<long long> firstWord = fields::integral(take, "firstWord");
  const long long top = firstWord ? std::max(*firstWord, fields::integral(take, "lastWord").value_or(*firstWord)) : 0;
  std::vector<NativeTakeWord> words;
  long long position = -1;
  for (const Document& entry : fields::listOf(chapter, "words")) {
    ++position;
    const std::string* word = fields::textRef(entry, "word");
    const std::optional<double> start = fields::number(entry, "start");
    const std::optional<double> end = fields::number(entry, "end");
    if (!word || !start || !end || !(from < *end && *start < to)) continue;
    words.push_back({*word, *start, std::max(*end, *start), firstWord && position >= *firstWord && position <= top});
  }
  return words;
}

std::string clockMilliseconds(double seconds) {
  const auto total = static_cast<long long>(std::llround(std::max(seconds, 0.0) * 1000.0));
  return fmt::format("{}:{:02}.{:03}", total / 60000, (total / 1000) % 60, total % 1000);
}

NativeTakeAudioWindow takeAudioWindow(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                                      std::int64_t peakCount, std::stop_token stop) {
  NativeTakeAudioWindow window;
  Recording recording;
  {
    auto guard = engine.serialise();
    LoadedChapter loaded = load(engine, chapterID);
    const Document* found = findTake(loaded.project, takeID);
    if (!found) throw NativeFailure("Take not found.");
    const Document& take = *found;
    recording = takeRecording(engine, loaded.project);

    window.takeID = takeID;
    window.number = takeNumber(take);
    window.role = fields::text(take, "role").value_or("");
    window.text = fields::text(take, "text").value_or("");
    window.start = fields::number(take, "start").value_or(0);
    window.end = fields::number(take, "end").value_or(0);
    window.windowStart = std::max(window.start - takeAudioPadding, 0.0);
    window.windowEnd = std::min(window.end + takeAudioPadding, recording.duration);
    window.firstStart = window.start;
    window.firstEnd = window.end;
    if (const Document* edit = fields::member(take, "audioEdit"); edit && edit->is_object()) {
      window.firstStart = fields::number(*edit, "firstStart").value_or(window.start);
      window.firstEnd = fields::number(*edit, "firstEnd").value_or(window.end);
    }
    window.duration = recording.duration;
    window.voiceChanged = take.contains("voiceChange");
    window.voiceID = voiceFor(loaded.project, take);
    for (const Document& job : fields::listOf(loaded.project, "renderJobs"))
      if (completedRender(job, takeID)) window.rendered = true;
    window.locked = fields::isTrue(take, "renderLocked");
    window.words = takeWords(loaded.project, take, window.windowStart, window.windowEnd);
  }

  // The name is taken exclusively and owner-only before the cut moves the audio into it.
  const fs::path file = takeAudioFolder() / ("vellumbright-take-audio-" + engine.uuid() + ".wav");
  const int reserved = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (reserved < 0)
    throw NativeFailure(fmt::format("The take's audio can't be prepared in {}: {}.", file.parent_path().string(),
                                    std::strerror(errno)));
  ::close(reserved);
  window.file = file;

  NativeChapterAudio::PCM block;
  try {
    NativeChapterAudio::cutClips(recording.file, {{window.windowStart, window.windowEnd, file, 0600}}, {}, stop);
    NativeChapterAudio::decode(
        file, std::nullopt, std::nullopt, std::nullopt, [&](NativeChapterAudio::PCM decoded) { block = std::move(decoded); },
        stop);
  } catch (...) {
    discard(file);
    throw;
  }
  const std::int64_t channels = std::max<std::int64_t>(1, block.channels);
  window.peaks = peaks(block, peakCount);
  NativeLoudness::Squares squares(block.sampleRate, channels);
  squares.add(block.data);
  window.loudness.start = window.windowStart;
  window.loudness.values = squares.finish();
  return window;
}

NativeTakeAudioEditResult setTakeAudioRange(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                                            double start, double end, std::stop_token stop) {
  Recording recording;
  double newStart = 0;
  double newEnd = 0;
  std::int64_t number = 0;
  fs::path clip;
  {
    auto guard = engine.serialise();
    engine.heartbeat();
    LoadedChapter loaded = load(engine, chapterID);
    recording = takeRecording(engine, loaded.project);
    const Document* take = findTake(loaded.project, takeID);
    if (!take) throw NativeFailure("Take not found.");
    number = takeNumber(*take);
    if (fields::isTrue(*take, "renderLocked"))
      throw NativeFailure(fmt::format("Take {} is locked. Unlock it before editing its audio.", number));
    newStart = milliseconds(std::max(start, 0.0));
    newEnd = milliseconds(std::min(end, recording.duration));
    if (!(newEnd - newStart >= shortestTakeAudio))
      throw NativeFailure(fmt::format("A take’s audio must be at least {} seconds long.", shortestTakeAudio));
    const double oldStart = fields::number(*take, "start").value_or(-1);
    const double oldEnd = fields::number(*take, "end").value_or(-1);
    if (std::abs(newStart - oldStart) < 0.0005 && std::abs(newEnd - oldEnd) < 0.0005)
      return {false, false, false, fmt::format("Take {}’s audio is unchanged.", number)};

    // An imported chapter can hold any take id: the name must still be a plain media name.
    const std::string tag = platform::Text::lowercased(engine.uuid()).substr(0, 8);
    const std::string name = fmt::format("take-{:03}-{}-cut-{}.wav", number, takeID, tag);
    if (!isMediaName(name)) throw NativeFailure("Unsafe media reference.");
    clip = ChapterMedia(engine, chapterID).folder() / name;
  }

  fs::create_directories(clip.parent_path());
  NativeChapterAudio::cutClips(recording.file, {{newStart, newEnd, clip}}, {}, stop);

  auto guard = engine.serialise();
  LoadedChapter loaded = load(engine, chapterID);
  Document& chapter = loaded.project;
  Document* take = findTake(chapter, takeID);
  if (!take) throw NativeFailure("Take not found.");
  if (const Document* edit = fields::member(*take, "audioEdit"); !edit || !edit->is_object()) {
    (*take)["audioEdit"] = {{"firstStart", fields::number(*take, "start").value_or(newStart)},
                            {"firstEnd", fields::number(*take, "end").value_or(newEnd)}};
  }
  const bool voiceReset = take->contains("voiceChange");
  const std::string name = clip.filename().string();
  (*take)["start"] = newStart;
  (*take)["end"] = newEnd;
  (*take)["clip"] = name;
  take->erase("voiceChange");
  take->erase("musicOriginalClip");
  take->erase("musicLevel");
  (*take)["reviewed"] = false;

  bool needsRender = false;
  Document jobs = fields::listOf(chapter, "renderJobs");
  for (Document& job : jobs) {
    if (!job.is_object() || !fields::textIs(job, "shotId", takeID)) continue;
    needsRender = needsRender || fields::textIs(job, "status", "completed");
    job["staleAudio"] = true;
  }
  chapter["renderJobs"] = std::move(jobs);

  Document archive = fields::listOf(chapter, "nativeArchiveFiles");
  if (std::find(archive.begin(), archive.end(), Document(name)) == archive.end()) archive.push_back(name);
  chapter["nativeArchiveFiles"] = std::move(archive);

  Document queue = Document::array();
  for (const Document& entry : fields::listOf(chapter, "queue"))
    if (!fields::textIs(entry, "shotId", takeID)) queue.push_back(entry);
  chapter["queue"] = std::move(queue);

  save(engine, chapter, loaded.revision);

  std::string message = fmt::format("Take {}’s audio now runs {}–{}.", number, clockMilliseconds(newStart),
                                    clockMilliseconds(newEnd));
  if (voiceReset) message += " It uses the original recording again; render it into the character’s voice again.";
  if (needsRender) message += " Its video was made with the earlier audio; render the take again so the picture matches.";
  return {true, voiceReset, needsRender, message};
}

}  // namespace vb
