#include "VellumbrightCore/Keyframes/NativeKeyframeVersions.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unordered_map>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframes.hpp"
#include "VellumbrightCore/Keyframes/NativeScenes.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"

namespace vb {
namespace {

using fields::text;

const char* const uploadRefused = "Upload a PNG, JPEG or WebP up to 10 MB.";
const char* const keyframeLockedReplace = "Unlock this take\u2019s keyframe before replacing it.";

using fields::listOf;

// The chapter's list under `key` as a list, created (or replaced when of another type).
Document& ensureList(Document& chapter, const char* key) {
  Document& list = chapter[key];
  if (!list.is_array()) list = Document::array();
  return list;
}

bool isVersionOf(const Document& keyframes, const std::string& id, const Document& take) {
  const auto takeID = text(take, "id");
  return std::any_of(keyframes.begin(), keyframes.end(), [&](const Document& frame) {
    return frame.is_object() && text(frame, "id") == id && text(frame, "shotId") == takeID;
  });
}

std::optional<std::string> idOf(const Document* frame) { return frame ? text(*frame, "id") : std::nullopt; }

// "keyframe-<uuid>.<ext>" extension of a copy: the source's, lower case; none without a dot.
std::string extensionOf(const std::string& fileName) {
  const auto slash = fileName.find_last_of('/');
  const std::string last = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  if (dot == std::string::npos) return {};
  std::string extension = last.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return extension;
}

std::string extensionOfType(const std::string& mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

std::string now(NativeEngine& engine) { return platform::Clock::iso8601(engine.now()); }

// Every stored writer appends its file name here, so the chapter archive carries it.
void archive(Document& chapter, const std::string& name) {
  Document& files = chapter["nativeArchiveFiles"];
  bool texts = files.is_array() && std::all_of(files.begin(), files.end(), [](const Document& v) { return v.is_string(); });
  if (!texts) files = Document::array();
  files.push_back(name);
}

// Writes a new version into the slot: the checks every writer of a picture into a slot makes,
// then the version, the archive entry and the slot choice.
void writeIntoSlot(Document& chapter, Document& take, Document version, NativeKeyframeSlot slot,
                   const std::optional<std::string>& expected, const char* staleMessage) {
  if (fields::isTrue(take, "renderLocked") || fields::isTrue(take, "keyframeLocked")) throw NativeFailure(keyframeLockedReplace);
  if (slotFrameID(chapter, take, slot) != expected) throw NativeFailure(staleMessage);
  const std::string id = version["id"].get<std::string>();
  const std::string file = version["file"].get<std::string>();
  if (slot == NativeKeyframeSlot::end) {
    version["position"] = "end";
    pinOpening(take, listOf(chapter, "keyframes"));
  }
  ensureList(chapter, "keyframes").push_back(std::move(version));
  archive(chapter, file);
  if (slot == NativeKeyframeSlot::end) {
    selectEnd(chapter, take, id);
  } else {
    select(chapter, take, id);
  }
}

// A slot changed: the take needs another look, and its queued work is out of date.
void leaveQueue(Document& chapter, Document& take) {
  take["reviewed"] = false;
  const auto takeID = text(take, "id");
  Document kept = Document::array();
  for (const Document& entry : listOf(chapter, "queue")) {
    if (text(entry, "shotId") != takeID) kept.push_back(entry);
  }
  chapter["queue"] = std::move(kept);
}

}  // namespace

void select(Document& chapter, Document& take, const std::string& id) {
  take["keyframeId"] = id;
  leaveQueue(chapter, take);
}

void selectEnd(Document& chapter, Document& take, const std::optional<std::string>& id) {
  if (id) {
    take["endKeyframeId"] = *id;
  } else {
    take.erase("endKeyframeId");
  }
  leaveQueue(chapter, take);
}

void pinOpening(Document& take, const Document& keyframes) {
  if (!take.is_object() || take.contains("keyframeId")) return;
  const auto id = idOf(NativeKeyframes::selectedFrame(take, keyframes));
  take["keyframeId"] = id ? Document(*id) : Document(nullptr);
}

std::optional<std::string> slotFrameID(const Document& chapter, const Document& take, NativeKeyframeSlot slot) {
  const Document& keyframes = listOf(chapter, "keyframes");
  return idOf(slot == NativeKeyframeSlot::end ? NativeScenes::endFrame(take, keyframes)
                                              : NativeKeyframes::selectedFrame(take, keyframes));
}

bool containsString(const Document& value, std::string_view wanted) {
  if (value.is_string()) return value.get_ref<const std::string&>() == wanted;
  if (value.is_array() || value.is_object()) {
    for (const Document& item : value) {
      if (containsString(item, wanted)) return true;
    }
  }
  return false;
}

namespace keyframeFiles {

namespace {

// Reads up to `limit` bytes; none when the file cannot be opened or is not a regular file.
std::optional<std::string> readOpened(const std::filesystem::path& file, std::size_t limit, int& openError) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    openError = errno;
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    openError = EINVAL;
    return std::nullopt;
  }
  std::string bytes;
  bytes.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(info.st_size) + 1));
  std::size_t have = 0;
  while (have < limit) {
    if (have == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2 + 4096));
    const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::filesystem::filesystem_error("Could not read the file", file, std::error_code(errno, std::generic_category()));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace

std::optional<std::string> readLimited(const std::filesystem::path& file) {
  int openError = 0;
  auto bytes = readOpened(file, static_cast<std::size_t>(maxBytes) + 1, openError);
  if (!bytes || bytes->empty() || bytes->size() > static_cast<std::size_t>(maxBytes)) return std::nullopt;
  return bytes;
}

std::string readAtMost(const std::filesystem::path& file, std::size_t limit) {
  int openError = 0;
  auto bytes = readOpened(file, limit, openError);
  if (!bytes) {
    throw std::filesystem::filesystem_error("Could not open the file", file,
                                            std::error_code(openError, std::generic_category()));
  }
  return *bytes;
}

std::filesystem::path mediaFolder(NativeEngine& engine, const std::string& chapterID) {
  return ChapterMedia(engine, chapterID).folder();
}

std::string write(NativeEngine& engine, const std::string& chapterID, std::string_view extension, std::string_view bytes) {
  const std::filesystem::path folder = mediaFolder(engine, chapterID);
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    throw std::filesystem::filesystem_error("The chapter's media folder is missing", folder,
                                            error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::string name = "keyframe-" + newID(engine);
  if (!extension.empty()) name += "." + std::string(extension);
  platform::writeFileAtomically(folder / name, bytes);
  return name;
}

void discard(NativeEngine& engine, const std::string& chapterID, const std::string& name) {
  try {
    std::error_code ignored;
    std::filesystem::remove(mediaFolder(engine, chapterID) / name, ignored);
  } catch (const std::exception&) {
  }
}

std::string newID(NativeEngine& engine) { return platform::Text::lowercased(engine.uuid()); }

void mutateTake(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                const std::function<void(Document& chapter, Document& take)>& change) {
  auto lock = engine.serialise();
  engine.heartbeat();
  LoadedChapter loaded = load(engine, chapterID);
  Document& shots = ensureList(loaded.project, "shots");
  auto found = std::find_if(shots.begin(), shots.end(), [&](const Document& take) { return text(take, "id") == takeID; });
  if (found == shots.end()) throw NativeFailure("Take not found.");
  const auto index = static_cast<std::size_t>(found - shots.begin());
  Document take = *found;
  change(loaded.project, take);
  loaded.project["shots"][index] = std::move(take);
  save(engine, loaded.project, loaded.revision);
}

}  // namespace keyframeFiles

void selectKeyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                    const std::string& keyframeID) {
  keyframeFiles::mutateTake(engine, chapterID, takeID, [&](Document& chapter, Document& take) {
    if (fields::isTrue(take, "renderLocked")) throw NativeFailure("Unlock the take before changing its keyframe.");
    if (fields::isTrue(take, "keyframeLocked") && text(take, "keyframeId") != keyframeID) throw NativeFailure(keyframeLockedReplace);
    if (!isVersionOf(listOf(chapter, "keyframes"), keyframeID, take)) throw NativeFailure("Invalid keyframe for this take.");
    select(chapter, take, keyframeID);
  });
}

void selectEndKeyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                       const std::optional<std::string>& keyframeID) {
  keyframeFiles::mutateTake(engine, chapterID, takeID, [&](Document& chapter, Document& take) {
    if (fields::isTrue(take, "renderLocked")) throw NativeFailure("Unlock the take before changing its keyframes.");
    if (fields::isTrue(take, "keyframeLocked") && text(take, "endKeyframeId") != keyframeID) {
      throw NativeFailure("Unlock this take\u2019s keyframes before replacing them.");
    }
    if (keyframeID && !isVersionOf(listOf(chapter, "keyframes"), *keyframeID, take)) {
      throw NativeFailure("Invalid keyframe for this take.");
    }
    pinOpening(take, listOf(chapter, "keyframes"));
    selectEnd(chapter, take, keyframeID);
  });
}

void setKeyframeLocked(NativeEngine& engine, const std::string& chapterID, const std::string& takeID, bool locked) {
  keyframeFiles::mutateTake(engine, chapterID, takeID, [&](Document& chapter, Document& take) {
    if (locked) {
      const auto chosen = text(take, "keyframeId");
      if (!chosen || !isVersionOf(listOf(chapter, "keyframes"), *chosen, take)) {
        throw NativeFailure("Select a keyframe before locking it.");
      }
    }
    take["keyframeLocked"] = locked;
  });
}

void uploadKeyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                    const std::filesystem::path& source, const std::optional<std::string>& expectedKeyframeID,
                    NativeKeyframeSlot slot) {
  const auto bytes = keyframeFiles::readLimited(source);
  if (!bytes) throw NativeFailure(uploadRefused);
  const auto type = NativeKeyframes::imageType(*bytes);
  if (!type) throw NativeFailure(uploadRefused);

  auto lock = engine.serialise();
  const std::string name = keyframeFiles::write(engine, chapterID, extensionOfType(*type), *bytes);
  try {
    keyframeFiles::mutateTake(engine, chapterID, takeID, [&](Document& chapter, Document& take) {
      Document version = {{"id", keyframeFiles::newID(engine)},
                          {"shotId", takeID},
                          {"file", name},
                          {"mime", *type},
                          {"originalName", source.filename().string()},
                          {"createdAt", now(engine)}};
      writeIntoSlot(chapter, take, std::move(version), slot, expectedKeyframeID,
                    "This take\u2019s selected keyframe changed. Review the keyframe editor before uploading again.");
    });
  } catch (...) {
    keyframeFiles::discard(engine, chapterID, name);
    throw;
  }
}

std::vector<NativeKeyframeCopySource> keyframeCopySources(NativeEngine& engine, const std::string& chapterID,
                                                          const std::string& takeID) {
  auto lock = engine.serialise();
  const LoadedChapter loaded = load(engine, chapterID);
  const Document& chapter = loaded.project;
  const Document& keyframes = listOf(chapter, "keyframes");
  const Document& shots = listOf(chapter, "shots");
  std::unordered_map<std::string, std::vector<const Document*>> byTake;
  for (const Document& frame : keyframes) {
    if (frame.is_object()) byTake[text(frame, "shotId").value_or("")].push_back(&frame);
  }
  const auto sceneIDs = NativeScenes::sceneIDs(chapter);
  const ChapterMedia media(engine, chapterID);

  std::vector<NativeKeyframeCopySource> sources;
  for (std::size_t index = 0; index < shots.size(); ++index) {
    const Document& take = shots[index];
    const auto id = text(take, "id");
    if (!id || *id == takeID) continue;
    const auto openingID = idOf(NativeKeyframes::selectedFrame(take, keyframes));
    std::optional<std::string> closingID;
    if (NativeScenes::mode(chapter, static_cast<std::int64_t>(index), &sceneIDs) == NativeFrameMode::firstLast) {
      closingID = idOf(NativeScenes::endFrame(take, keyframes));
    }
    std::vector<NativeKeyframeCopySource> collected;
    for (const Document* frame : byTake[*id]) {
      const auto frameID = text(*frame, "id");
      const auto name = text(*frame, "file");
      if (!frameID || !name) continue;
      auto file = media.urlIfSafe(*name);
      if (!file) continue;
      NativeKeyframeCopySource source;
      source.id = *frameID;
      source.takeNumber = static_cast<std::int64_t>(fields::wholeNumber(take, "number").value_or(0));
      // A take without a title is offered as "Take"; one whose title is not text can't be read.
      source.takeTitle = fields::Record(take, "take").optionalText("title").value_or("Take");
      source.file = *file;
      source.createdAt = text(*frame, "createdAt").value_or("");
      source.use = frameID == openingID   ? NativeKeyframeCopySource::Use::opening
                   : frameID == closingID ? NativeKeyframeCopySource::Use::closing
                                          : NativeKeyframeCopySource::Use::version;
      collected.push_back(std::move(source));
    }
    for (auto& source : NativeKeyframeCopySource::ordered(std::move(collected))) sources.push_back(std::move(source));
  }
  return sources;
}

std::string copyKeyframe(NativeEngine& engine, const std::string& chapterID, const std::string& takeID,
                         const std::string& sourceKeyframeID, const std::optional<std::string>& expectedKeyframeID,
                         NativeKeyframeSlot slot) {
  auto lock = engine.serialise();
  const LoadedChapter first = load(engine, chapterID);
  const Document& keyframes = listOf(first.project, "keyframes");
  auto source = std::find_if(keyframes.begin(), keyframes.end(), [&](const Document& frame) {
    return frame.is_object() && text(frame, "id") == sourceKeyframeID;
  });
  if (source == keyframes.end() || !text(*source, "file")) throw NativeFailure("That keyframe no longer exists.");
  const std::string sourceFile = *text(*source, "file");
  std::string takeNumber = "?";
  for (const Document& take : listOf(first.project, "shots")) {
    if (text(take, "id") == text(*source, "shotId")) {
      if (auto number = fields::wholeNumber(take, "number")) takeNumber = std::to_string(static_cast<std::int64_t>(*number));
      break;
    }
  }

  const std::filesystem::path from = mediaURL(engine, chapterID, sourceFile);
  const std::string bytes = keyframeFiles::readAtMost(from, std::numeric_limits<std::size_t>::max());
  const std::string name = keyframeFiles::write(engine, chapterID, extensionOf(sourceFile), bytes);
  try {
    std::string id;
    keyframeFiles::mutateTake(engine, chapterID, takeID, [&](Document& chapter, Document& take) {
      id = keyframeFiles::newID(engine);
      Document version = {{"id", id},
                          {"shotId", takeID},
                          {"file", name},
                          {"copiedFrom", sourceKeyframeID},
                          {"notes", "Copied from take " + takeNumber + "\u2019s keyframe."},
                          {"createdAt", now(engine)}};
      for (const char* key : {"mime", "prompt", "model", "quality", "pg13", "originalName"}) {
        if (source->contains(key)) version[key] = (*source)[key];
      }
      writeIntoSlot(chapter, take, std::move(version), slot, expectedKeyframeID,
                    "This take\u2019s selected keyframe changed. Review the keyframe editor before copying again.");
    });
    return id;
  } catch (...) {
    keyframeFiles::discard(engine, chapterID, name);
    throw;
  }
}

std::string deleteKeyframeVersion(NativeEngine& engine, const std::string& chapterID, const std::string& keyframeID) {
  auto lock = engine.serialise();
  engine.heartbeat();
  LoadedChapter loaded = load(engine, chapterID);
  Document& chapter = loaded.project;
  Document& keyframes = ensureList(chapter, "keyframes");
  auto found = std::find_if(keyframes.begin(), keyframes.end(), [&](const Document& frame) {
    return frame.is_object() && text(frame, "id") == keyframeID;
  });
  if (found == keyframes.end()) throw NativeFailure("Version not found.");
  const Document version = *found;
  const auto owner = text(version, "shotId");

  std::string message = "Keyframe version deleted.";
  Document& shots = ensureList(chapter, "shots");
  auto take = std::find_if(shots.begin(), shots.end(), [&](const Document& shot) { return shot.is_object() && text(shot, "id") == owner; });
  if (take != shots.end()) {
    if (fields::isTrue(*take, "renderLocked")) throw NativeFailure("Unlock the take before deleting its keyframes.");
    const bool chosen = text(*take, "keyframeId") == keyframeID || text(*take, "endKeyframeId") == keyframeID;
    if (fields::isTrue(*take, "keyframeLocked") && chosen) throw NativeFailure("Unlock this keyframe before deleting it.");
    if (text(*take, "endKeyframeId") == keyframeID) {
      take->erase("endKeyframeId");
      (*take)["reviewed"] = false;
      message = "Closing keyframe deleted. The take has no closing keyframe until you choose another.";
    }
    if (text(*take, "keyframeId") == keyframeID) {
      (*take)["keyframeId"] = nullptr;
      (*take)["reviewed"] = false;
      message = "Selected keyframe deleted. The take has no selected keyframe until you choose another.";
    }
  }

  Document remaining = Document::array();
  for (Document& frame : keyframes) {
    if (frame.is_object() && text(frame, "id") == keyframeID) continue;
    if (text(frame, "supportingKeyframeId") == keyframeID) frame["supportingKeyframeId"] = nullptr;
    remaining.push_back(std::move(frame));
  }
  chapter["keyframes"] = std::move(remaining);

  if (auto boards = chapter.find("storyboards"); boards != chapter.end() && boards->is_array()) {
    for (Document& board : *boards) {
      if (!board.is_object()) continue;
      auto frames = board.find("frames");
      if (frames == board.end() || !frames->is_array()) continue;
      for (Document& frame : *frames) {
        if (text(frame, "keyframeId") == keyframeID) {
          frame["keyframeId"] = nullptr;
          frame["deleted"] = true;
        }
      }
    }
  }

  Document queue = Document::array();
  for (const Document& entry : listOf(chapter, "queue")) {
    if (text(entry, "shotId") != owner) queue.push_back(entry);
  }
  chapter["queue"] = std::move(queue);

  std::optional<std::string> doomed;
  if (const auto file = text(version, "file")) {
    Document others = chapter;
    others.erase("nativeArchiveFiles");
    if (containsString(others, *file)) {
      message += " Its image is shared with other chapter items and was kept.";
    } else {
      Document kept = Document::array();
      for (const Document& name : listOf(chapter, "nativeArchiveFiles")) {
        if (!(name.is_string() && name.get_ref<const std::string&>() == *file)) kept.push_back(name);
      }
      chapter["nativeArchiveFiles"] = std::move(kept);
      doomed = file;
    }
  }

  save(engine, chapter, loaded.revision);

  // Only once the stored chapter no longer names it; a name the media rule refuses deletes nothing.
  if (doomed) {
    if (auto path = mediaURLIfSafe(engine, chapterID, *doomed)) {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
  }
  return message;
}

}  // namespace vb
