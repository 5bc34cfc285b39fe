/*
 * Turns a filled-in draft into a stored chapter. createChapter first runs the checks, which throw
 * NativeFailure or fill a CheckedDraft with trimmed and normalised values; later steps take those
 * values from it, not from the draft. It then picks the book, id and folder under the engine's
 * lock, copies the media with the lock released, and takes the lock again to record the folder and
 * save the document. The folders found missing just before the copy are the ones removeCreated may
 * delete if a later step throws.
 */
#include "VellumbrightCore/Books/NewChapter.hpp"
#include "Platform/Url.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Clock.hpp"
#include "Platform/Media.hpp"
#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Uuid.hpp"
#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Books/ChapterLocation.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/Library/WorkingFolders.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptMode.hpp"
#include "VellumbrightCore/Services/NativeOllama.hpp"

namespace vb {

using platform::Text;

namespace {

// Inclusive limit: a recording of exactly 314,572,800 bytes is still accepted.
constexpr std::uintmax_t maxAudioBytes = 300ull * 1'048'576;
// Exclusive limit: a text file of exactly 1,048,576 bytes is refused.
constexpr std::uintmax_t maxTextFileBytes = 1'048'576;
constexpr std::uintmax_t maxImageBytes = 10ull * 1'048'576;
constexpr double maxDurationSeconds = 7'200;
constexpr std::size_t maxTextCharacters = 150'000;
constexpr std::size_t maxStyleReferences = 16;

const char* const noAudio = "Provide chapter audio, up to 300 MB.";
const char* const badImage = "Each reference image must be a PNG, JPEG or WebP under 10 MB.";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be in a plain char.
std::string lowerASCII(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string upperASCII(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The extension after the last dot of the file name, without the dot.
std::string extensionOf(const std::filesystem::path& file) {
  // path::extension keeps the dot, so "talk.MP3" gives ".MP3" and then "MP3". A name without a
  // dot, or one whose only dot comes first, gives an empty string.
  std::string extension = file.extension().string();
  return extension.empty() ? extension : extension.substr(1);
}

// Length limits count graphemes, not bytes, so an accented letter stored as several bytes uses up
// one character.
std::size_t characters(const std::string& text) { return Text::graphemeCount(text); }

// The whole file; a failure to open or read it is the file system's own error.
std::string readWhole(const std::filesystem::path& file) {
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throw std::filesystem::filesystem_error("Cannot read file", file, std::error_code(errno, std::generic_category()));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const std::error_code error(errno, std::generic_category());
      ::close(descriptor);
      throw std::filesystem::filesystem_error("Cannot read file", file, error);
    }
    // A read of 0 bytes means the end of the file. Short reads are normal and simply appended.
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(descriptor);
  return bytes;
}

// Gives nothing when the size cannot be read. The callers refuse that with the same message as a
// file of the wrong size.
std::optional<std::uintmax_t> sizeOf(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return std::nullopt;
  return size;
}

// What the checks of a draft settle before anything is written.
struct CheckedDraft {
  std::string chapter;
  std::string scriptModel;
  std::string characterLinkModel;
  std::string ollamaURL;
  std::string ollamaModel;
  std::string text;
  std::filesystem::path audio;
  std::string audioExtension;
  double duration = 0;
  Document references = Document::array();
  // (image file, stored name), in the draft's order.
  std::vector<std::pair<std::filesystem::path, std::string>> images;
};

void checkSettings(const NativeChapterDraft& draft, CheckedDraft& checked) {
  checked.chapter = Text::trimmed(draft.chapter);
  if (checked.chapter.empty() || characters(checked.chapter) > 200) {
    throw NativeFailure("Enter a chapter name under 200 characters.");
  }
  // Retired ids are replaced before the check below, so a draft holding an old id passes when its
  // successor is offered, and the chapter stores the successor.
  checked.scriptModel = NativeScriptModel::current(draft.scriptModel);
  checked.characterLinkModel = NativeScriptModel::current(draft.characterLinkModel);
  const auto offered = [](const std::string& id) {
    const auto& all = NativeScriptModel::all();
    return std::any_of(all.begin(), all.end(), [&](const NativeScriptModel& model) { return model.id == id; });
  };
  if (!offered(checked.scriptModel) || !offered(checked.characterLinkModel)) {
    throw NativeFailure("Choose a supported script and character linking model.");
  }
  if (draft.ollamaTakesPerCall < 1 || draft.ollamaTakesPerCall > 9) {
    throw NativeFailure("Choose 1\u20139 takes per Ollama invocation.");
  }
  if (draft.ollamaContext < 8'192 || draft.ollamaContext > 131'072) {
    throw NativeFailure("Ollama context must be 8,192\u2013131,072 tokens.");
  }
  // The normalised form is what gets stored, so a trailing slash typed in the form does not reach
  // the document.
  const auto url = normalisedOllamaURL(draft.ollamaURL);
  if (!url) throw NativeFailure("Enter an HTTP(S) Ollama server URL.");
  checked.ollamaURL = *url;
  checked.ollamaModel = Text::trimmed(draft.ollamaModel);
  if (checked.ollamaModel.empty() || characters(checked.ollamaModel) > 200) {
    throw NativeFailure("Enter an Ollama model name.");
  }
  if (draft.splitMode != "performance" && draft.splitMode != "subject") {
    throw NativeFailure("Choose speaker/action or subject-change take splitting.");
  }
  // The finite test is needed because NaN compares false with both bounds and would otherwise
  // pass.
  if (!std::isfinite(draft.maxTakeSeconds) || draft.maxTakeSeconds < 1 || draft.maxTakeSeconds > 15) {
    throw NativeFailure("Maximum take length must be between 1 and 15 seconds.");
  }
  if (characters(draft.segmentationHints) > 4'000) {
    throw NativeFailure("Use up to 4,000 characters of take-splitting hints.");
  }
}

// Settles the chapter text from up to three sources: a script replaces a text file, which replaces
// the typed text. Each later source overwrites checked.text, but a text file is still checked when
// a script is present. An empty result is allowed without a script and means the recording is to
// be transcribed.
void checkText(const NativeChapterDraft& draft, CheckedDraft& checked) {
  checked.text = Text::trimmed(draft.text);
  if (draft.textFile) {
    const auto size = sizeOf(*draft.textFile);
    // The size is tested before reading, so an oversized file is not loaded into memory. An empty
    // file passes and leaves the text empty.
    if (!size || *size >= maxTextFileBytes) throw NativeFailure("Chapter text file must be under 1 MB.");
    const std::string contents = readWhole(*draft.textFile);
    if (!Text::isValidUTF8(contents)) throw NativeFailure("The chapter text file must be UTF-8 text.");
    checked.text = Text::trimmed(contents);
  }
  if (characters(checked.text) > maxTextCharacters) throw NativeFailure("Chapter text must be under 150,000 characters.");
  if (draft.script) {
    const NativeScriptPerformance& performance = draft.script->performance;
    // Both paths are standardised first, so that two spellings of the same location still match.
    // The script's cues belong to the performance file, so any other recording is refused.
    const bool sameFile = draft.audio && standardisedPath(*draft.audio) == standardisedPath(performance.file);
    if (!sameFile || performance.cues.empty()) {
      throw NativeFailure("Generate the dialog track again: the chapter audio is not the dialog track.");
    }
    checked.text = Text::trimmed(draft.script->source);
    if (checked.text.empty() || characters(checked.text) > maxTextCharacters) {
      throw NativeFailure("The script must be under 150,000 characters.");
    }
  }
}

// Judges the recording by its name and size only; loadDuration looks into the file afterwards. It
// must run before loadDuration, which reads checked.audio.
void checkRecording(const NativeChapterDraft& draft, CheckedDraft& checked) {
  if (!draft.audio) throw NativeFailure(noAudio);
  checked.audio = *draft.audio;
  checked.audioExtension = lowerASCII(extensionOf(checked.audio));
  const auto& accepted = NativeChapterDraft::audioExtensions();
  if (std::find(accepted.begin(), accepted.end(), checked.audioExtension) == accepted.end()) {
    const std::string& extension = checked.audioExtension;
    // These formats get their own message because the remedy is conversion; other unknown
    // extensions fall through to the general one.
    if (extension == "ogg" || extension == "webm") {
      throw NativeFailure("This computer cannot read " + upperASCII(extension) +
                          " audio. Convert the recording to M4A, MP3, WAV or FLAC first.");
    }
    // Such a recording would be stored under a name the chapter's media rules refuse, so it could
    // neither be opened nor archived later: refuse it now, before anything is written.
    if (extension == "aiff" || extension == "aif" || extension == "caf") {
      throw NativeFailure(upperASCII(extension) +
                          " recordings cannot be stored in a chapter. Convert the recording to M4A, MP3, WAV or FLAC first.");
    }
    throw NativeFailure("Unsupported audio format. Use MP3, WAV, M4A, FLAC or MP4 audio.");
  }
  const auto size = sizeOf(checked.audio);
  if (!size || *size < 1 || *size > maxAudioBytes) throw NativeFailure(noAudio);
}

// Reads only the container's header and stream information, never the whole recording.
void loadDuration(CheckedDraft& checked) {
  // Stays empty when the format is refused, so that case ends in the same message as a length that
  // is missing, not finite, zero or too long. Other exceptions pass through to the caller.
  std::optional<double> seconds;
  try {
    seconds = platform::Media::duration(checked.audio);
  } catch (const platform::MediaFormatRefused&) {
    // A playlist or script under a recording's name: the decoder would refuse it later.
    seconds.reset();
  }
  // Exactly 7,200 seconds is still accepted.
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > maxDurationSeconds) {
    throw NativeFailure("Upload a valid chapter recording, up to two hours.");
  }
  checked.duration = *seconds;
}

// Checks the images and prepares both their document entries and the list of files to copy.
// Nothing is copied here, so a bad image late in the list leaves no earlier one behind.
void checkStyleReferences(NativeEngine& engine, const NativeChapterDraft& draft, CheckedDraft& checked) {
  if (draft.styleReferences.size() > maxStyleReferences) throw NativeFailure("Use up to 16 reference images.");
  for (const NativeStyleReferenceDraft& reference : draft.styleReferences) {
    const std::string name = Text::trimmed(reference.name);
    if (name.empty() || characters(name) > 200) throw NativeFailure("Name every style reference.");
    const auto size = sizeOf(reference.file);
    if (!size || *size < 1 || *size > maxImageBytes) throw NativeFailure(badImage);
    const std::string bytes = readWhole(reference.file);
    // The type comes from the file's bytes, not its extension: a JPEG named "scene.png" is stored
    // with the extension "jpg".
    const std::optional<std::string> mime = NativeKeyframes::imageType(bytes);
    if (!mime) throw NativeFailure(badImage);
    // The stored name is built from a new id, so two references with the same file name do not
    // collide in the media folder. The user's file name survives as originalName.
    const std::string id = Text::lowercased(engine.uuid());
    const std::string extension = *mime == "image/jpeg" ? "jpg" : *mime == "image/webp" ? "webp" : "png";
    const std::string stored = id + "." + extension;
    // An overlong description is cut to 2,000 characters without an error, whereas an overlong
    // name is refused above.
    checked.references.push_back({{"id", id},
                                  {"kind", "style"},
                                  {"name", name},
                                  {"description", Text::graphemePrefix(reference.description, 2'000)},
                                  {"mime", *mime},
                                  {"originalName", reference.file.filename().string()},
                                  {"file", stored}});
    checked.images.emplace_back(reference.file, stored);
  }
}

// The folders from `folder` up that do not exist yet, deepest first: what this call creates.
std::vector<std::filesystem::path> missingFolders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = folder;
  for (;;) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present and is not listed
    // for removal. Any error other than "not found" also ends the walk. With /lib present and
    // /lib/b/c asked for, the list is /lib/b/c, then /lib/b.
    if (std::filesystem::symlink_status(current, error).type() != std::filesystem::file_type::not_found) break;
    missing.push_back(current);
    // The root has no relative part and is its own parent, so the loop must stop there.
    if (!current.has_relative_path() || current.parent_path() == current) break;
    current = current.parent_path();
  }
  return missing;
}

// Removes what this call created: the chapter folder with its contents when it made it, then the
// parent folders it made, each only while empty. Never throws.
void removeCreated(const std::vector<std::filesystem::path>& created, const std::filesystem::path& chapterFolder) {
  std::error_code ignored;
  // A chapter folder that existed before this call is not in the list, and its contents are left
  // alone.
  if (std::find(created.begin(), created.end(), chapterFolder) != created.end()) {
    std::filesystem::remove_all(chapterFolder, ignored);
  }
  for (const std::filesystem::path& folder : created) {
    // remove refuses a folder that is not empty, which protects parents that have gained other
    // content meanwhile. The deepest-first order lets a child go before its parent is tried.
    if (folder != chapterFolder) std::filesystem::remove(folder, ignored);
  }
}

void copyMedia(const std::filesystem::path& media, const std::vector<std::pair<std::filesystem::path, std::string>>& files) {
  // Creates the chapter folder and any missing parents along with the media folder.
  std::filesystem::create_directories(media);
  for (const auto& [source, name] : files) {
    // With no copy options an existing target is an error, so a file already in the media folder
    // is not overwritten.
    std::filesystem::copy_file(source, media / name, std::filesystem::copy_options::none);
  }
}

// Builds the first document of the chapter and touches neither disk nor library. Checked values
// come from `checked`, while settings that needed no rewriting come straight from the draft.
Document chapterDocument(const NativeChapterDraft& draft, const CheckedDraft& checked, const std::string& id,
                         const BookRow& book, const std::string& now) {
  // Decides both textSource and the job message, so the two agree on whether a transcription is
  // still to come.
  const bool hasText = !checked.text.empty();
  const bool firstLast = draft.frameMode == NativeFrameMode::firstLast;
  Document files = Document::array();
  // These names must match the ones createChapter copies into the media folder: the recording
  // first, then the images in draft order.
  files.push_back("source." + checked.audioExtension);
  for (const auto& image : checked.images) files.push_back(image.second);
  Document document = {
      {"id", id},
      {"bookId", book.id},
      {"title", book.title},
      {"chapter", checked.chapter},
      {"text", checked.text},
      {"textSource", hasText ? "provided" : "transcription"},
      {"style", Text::graphemePrefix(draft.style, 10'000)},
      {"references", checked.references},
      {"audio", {{"file", "source." + checked.audioExtension}, {"originalName", checked.audio.filename().string()}}},
      {"duration", checked.duration},
      {"scriptModel", checked.scriptModel},
      {"characterLinkModel", checked.characterLinkModel},
      {"importSoundEffects", {{"enabled", draft.soundEffects}}},
      {"ollamaUrl", checked.ollamaURL},
      {"ollamaModel", checked.ollamaModel},
      {"ollamaContext", draft.ollamaContext},
      {"ollamaTakesPerCall", draft.ollamaTakesPerCall},
      {"splitMode", draft.splitMode},
      {"segmentationHints", draft.segmentationHints},
      {"maxTakeSeconds", draft.maxTakeSeconds},
      {"frameMode", firstLast ? "firstLast" : "single"},
      {"chainFrames", firstLast && draft.chainFrames},
      {"createdAt", now},
      {"updatedAt", now},
      {"job",
       {{"status", "idle"},
        {"message", hasText ? "Ready to generate your chapter script."
                            : "Ready to transcribe the audio and generate your chapter script."}}},
      {"nativeArchiveFiles", std::move(files)},
  };
  // The lists are stored as empty arrays, so they are present in the document from the start.
  for (const char* list : {"characters", "objects", "shots", "queue", "keyframes", "renderJobs", "storyboards", "generatedSheets"}) {
    document[list] = Document::array();
  }
  // Script fields are applied last, so they replace values set above under the same key.
  if (draft.script) {
    const Document fields = NativeScriptMode::chapterFields(*draft.script);
    for (const auto& field : fields.items()) document[field.key()] = field.value();
  }
  return document;
}

}  // namespace

NativeStyleReferenceDraft::NativeStyleReferenceDraft(std::filesystem::path file)
    : id(platform::Uuid::make()), file(std::move(file)) {
  // `this->file` is needed: the plain name is the parameter, which has already been moved from.
  // The file "old_mill-night.png" gives the name "old mill night".
  name = this->file.stem().string();
  std::replace(name.begin(), name.end(), '_', ' ');
  std::replace(name.begin(), name.end(), '-', ' ');
}

NativeStyleReferenceDraft::NativeStyleReferenceDraft(std::filesystem::path file, std::string name, std::string description)
    : id(platform::Uuid::make()), file(std::move(file)), name(std::move(name)), description(std::move(description)) {}

NativeChapterDraft::NativeChapterDraft() : NativeChapterDraft(platform::UserDefaults::standard()) {}

NativeChapterDraft::NativeChapterDraft(const platform::UserDefaults& defaults)
    : ollamaURL(NativeOllama::defaultURL(defaults)) {}

const std::vector<std::string>& NativeChapterDraft::audioExtensions() {
  static const std::vector<std::string> extensions = {"mp3", "wav", "m4a", "mp4", "flac"};
  return extensions;
}

// Returns the trimmed text itself, not an address rebuilt by the parser, so the checks below look
// at that text as well as at the parsed parts.
std::optional<std::string> normalisedOllamaURL(const std::string& address) {
  std::string text = Text::trimmed(address);
  if (!text.empty() && text.back() == '/') text.pop_back();
  // No default scheme: "localhost:11434" is not an address of a server here.
  const auto url = platform::Url::parse(text);
  if (!url) return std::nullopt;
  const std::string& scheme = url->scheme();
  const auto& host = url->host();
  // The parser folds the scheme to lower case; the address must already spell it so.
  const bool valid = (scheme == "http" || scheme == "https") && text.starts_with(scheme + "://") && host &&
                     !host->empty() && !url->user() && !url->password() && !url->query() && !url->fragment() &&
                     text.find_first_of("?#") == std::string::npos;
  if (!valid) return std::nullopt;
  return text;
}

// Cheap checks on the settings come first and the file reads later, and all of them precede the
// first change to the library. A failure in the checks therefore needs no clean-up.
std::string createChapter(NativeEngine& engine, const NativeChapterDraft& draft) {
  engine.heartbeat();
  CheckedDraft checked;
  checkSettings(draft, checked);
  checkText(draft, checked);
  checkRecording(draft, checked);
  loadDuration(checked);
  checkStyleReferences(engine, draft, checked);

  BookRow book;
  std::string id;
  std::filesystem::path folder;
  {
    // Held only to the end of this block, which settles the book, the id and the folder together.
    auto lock = engine.serialise();
    if (draft.bookID) {
      std::optional<BookRow> found;
      for (BookRow& row : bookRows(engine)) {
        if (row.id == *draft.bookID) {
          found = std::move(row);
          break;
        }
      }
      // A draft that names a book by id must find it; no new book is made in its place.
      if (!found) throw NativeFailure("Book not found.");
      book = std::move(*found);
    } else {
      // A book made here is not undone when a later step fails.
      book = ensureBook(engine, draft.bookTitle);
    }
    id = Text::lowercased(engine.uuid());
    folder = newChapterFolder(engine, book.id, id);
  }

  // Off the engine's lock: a 300 MB recording must not hold other operations up.
  std::vector<std::pair<std::filesystem::path, std::string>> copies;
  copies.emplace_back(checked.audio, "source." + checked.audioExtension);
  copies.insert(copies.end(), checked.images.begin(), checked.images.end());
  // Must be worked out before copyMedia, which creates the folders; afterwards none would be
  // missing and a failure could remove nothing.
  const std::vector<std::filesystem::path> created = missingFolders(folder);
  try {
    copyMedia(folder / "media", copies);
  } catch (...) {
    removeCreated(created, folder);
    throw;
  }

  // Taken outside the try block, so the lock is still held while the handler removes folders and
  // rewrites the location.
  auto lock = engine.serialise();
  try {
    const Document document = chapterDocument(draft, checked, id, book, platform::Clock::iso8601(engine.now()));
    // From here on the library may point at the new folder, which is why the handler below also
    // resets the location.
    recordChapterLocation(engine, id, folder);
    // A stored chapter under this id has a revision other than the 0 a new chapter expects.
    if (!engine.find("native_projects", {{"_id", id}}).empty()) {
      throw NativeFailure("Chapter changed in another window. Refresh before saving.");
    }
    // The 0 is the revision expected of a chapter that has not been stored yet.
    save(engine, document, 0);
  } catch (...) {
    removeCreated(created, folder);
    try {
      // The recorded folder may just have been deleted, so the location is set to the id directly
      // under the engine's root. An error here is swallowed so that it does not hide the first
      // one.
      recordChapterLocation(engine, id, engine.root() / id);
    } catch (...) {
    }
    // The inner handler has finished by now, so this rethrows the original failure and not one
    // from resetting the location.
    throw;
  }
  return id;
}

}  // namespace vb

// Combines the same four fields that the default equality compares. The id takes part, so two
// drafts of the same image normally hash differently.
std::size_t std::hash<vb::NativeStyleReferenceDraft>::operator()(const vb::NativeStyleReferenceDraft& draft) const noexcept {
  std::size_t seed = 0;
  // Each step mixes in the seed so far, so the order of the fields matters: swapping the texts of
  // name and description normally changes the result.
  const auto mix = [&](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>()(draft.id));
  mix(std::hash<std::string>()(draft.file.string()));
  mix(std::hash<std::string>()(draft.name));
  mix(std::hash<std::string>()(draft.description));
  return seed;
}
