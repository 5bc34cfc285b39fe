/*
 * Connects the studio to a separate stage program: finds and starts it with a link naming the
 * library, database, chapter and perhaps a take, listens on the session bus for takes it sends
 * back, and switches takes between rendering from the storyboard and from their 3D scene. Engine
 * work runs on the short-call pool, and a dropped reply ends the step without an error message.
 * What the user has to answer or watch is stored as a pending request and announced through one
 * shared signal.
 */
#include "Vellumbright/StudioModel/StageLink.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QPointer>
#include <QProcess>
#include <QUrl>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.hpp"
#include "Platform/Uuid.hpp"
#include "Vellumbright/StudioModel/EngineCall.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "Vellumbright/StudioModel/TakeWindowController.hpp"
#include "VellumbrightCore/Keyframes/NativeKeyframeEditor.hpp"

namespace vb {

namespace fs = std::filesystem;

namespace {

constexpr const char* programName = "VellumbrightStage";
// Ends in the scheme that `stageLink` puts on its links; the two must change together, or the
// handler found would belong to a different kind of link.
constexpr const char* schemeHandlerKey = "x-scheme-handler/vellumbright-stage";
constexpr const char* noScene = "This take has no usable 3D scene. Publish it again from Vellumbright Stage.";

// A folder can pass the X_OK check too, so the regular-file test is what rules it out. The error
// code keeps a missing or unreadable path from throwing; it just counts as not executable.
bool executableFile(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// An unset variable and an empty one look the same to callers, so both lead to their fallbacks.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Absolute folders of a colon-separated list; relative entries would depend on the working folder.
std::vector<fs::path> folderList(const std::string& list) {
  std::vector<fs::path> folders;
  std::size_t start = 0;
  // The bound includes the list's length, so the part after the last colon is visited even when it
  // is empty. Empty parts are not absolute and drop out: "/a::b:/c" gives /a and /c.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    fs::path folder = list.substr(start, end - start);
    if (folder.is_absolute()) folders.push_back(folder);
    start = end + 1;
  }
  return folders;
}

// The user's own folder comes first and the system list after it, and callers rely on that order
// for precedence. A relative value in the home variable is treated as unset: with HOME=/home/u and
// a fallback of ".config" the folder becomes /home/u/.config. Without a usable HOME either, only
// the list remains.
std::vector<fs::path> xdgFolders(const char* homeVariable, const std::string& homeFallback, const char* listVariable,
                                 const std::string& listFallback) {
  std::vector<fs::path> folders;
  fs::path home = environmentValue(homeVariable);
  if (!home.is_absolute() && !environmentValue("HOME").empty()) home = fs::path(environmentValue("HOME")) / homeFallback;
  if (home.is_absolute()) folders.push_back(home);
  const std::string list = environmentValue(listVariable);
  for (const auto& folder : folderList(list.empty() ? listFallback : list)) folders.push_back(folder);
  return folders;
}

// The desktop ids a mimeapps.list names as default handlers of the stage link; none when the
// file has no such entry.
std::optional<std::vector<std::string>> defaultHandlers(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  bool defaults = false;
  while (std::getline(in, line)) {
    // With a Windows line end left on, the section header would never compare equal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Each header switches the flag on or off, so the same key in another section, such as added
      // associations, is not taken for a default.
      defaults = line == "[Default Applications]";
      continue;
    }
    if (!defaults) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos || line.substr(0, equals) != schemeHandlerKey) continue;
    std::vector<std::string> ids;
    std::size_t start = equals + 1;
    // Ids are separated by semicolons, and a trailing one adds nothing: "a.desktop;b.desktop;"
    // gives two ids. A bare ".desktop" is exactly eight characters long and is dropped.
    while (start < line.size()) {
      const std::size_t end = std::min(line.find(';', start), line.size());
      std::string id = line.substr(start, end - start);
      // A desktop id is a plain file name; anything else could point outside the applications folders.
      if (id.size() > 8 && id.ends_with(".desktop") && id.find('/') == std::string::npos && id != "." && id != "..") {
        ids.push_back(std::move(id));
      }
      start = end + 1;
    }
    // The first matching entry ends the search of this file, even if all its ids were rejected.
    // The caller then gets an empty list and moves on to the next file, as it does for a file
    // without the entry.
    return ids;
  }
  return std::nullopt;
}

// The .desktop file the desktop registers for the stage link, when one exists.
std::optional<fs::path> schemeHandler() {
  const auto configs = xdgFolders("XDG_CONFIG_HOME", ".config", "XDG_CONFIG_DIRS", "/etc/xdg");
  const auto data = xdgFolders("XDG_DATA_HOME", ".local/share", "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  // Configuration folders are consulted before data folders, each group with the user's folder
  // first, so a user's choice beats a system default.
  std::vector<fs::path> lists;
  for (const auto& folder : configs) lists.push_back(folder / "mimeapps.list");
  for (const auto& folder : data) lists.push_back(folder / "applications" / "mimeapps.list");
  for (const auto& list : lists) {
    const auto ids = defaultHandlers(list);
    if (!ids) continue;
    for (const auto& id : *ids) {
      // The user's data folder is tried first, so a user's copy of a desktop file hides the system
      // one. An id with no file anywhere gives way to the next id, and then to the next list.
      for (const auto& folder : data) {
        std::error_code error;
        const fs::path file = folder / "applications" / id;
        if (fs::is_regular_file(file, error)) return file;
      }
    }
  }
  return std::nullopt;
}

// Qt's query items read a literal "%20" as an encoded space and leave "+" alone, which form
// decoders read as a space: both are escaped first, so every value comes back as it was.
QString queryValue(const std::string& value) {
  QString text = QString::fromStdString(value);
  // The percent sign must go first, or the one in "%2B" would be escaped again. "a+b%20" becomes
  // "a+b%2520" and then "a%2Bb%2520".
  text.replace(QLatin1Char('%'), QStringLiteral("%25"));
  text.replace(QLatin1Char('+'), QStringLiteral("%2B"));
  return text;
}

// The list can come as strings, as variants, or still packed as a bus argument, depending on how
// the sender typed it and how far Qt unpacked it. All three end up in `keep`; any other type gives
// an empty list, for which `arrive` raises no request.
std::vector<std::string> textEntries(const QVariant& value) {
  std::vector<std::string> entries;
  const auto keep = [&](const QVariant& entry) {
    // Entries that are not text and those past the limit are skipped, so a mixed or oversized list
    // is cut short rather than refused.
    if (entries.size() < StageLink::arrivalTakeLimit && entry.metaType().id() == QMetaType::QString) {
      entries.push_back(entry.toString().toStdString());
    }
  };
  if (value.metaType().id() == QMetaType::QStringList) {
    for (const auto& entry : value.toStringList()) keep(QVariant(entry));
  } else if (value.metaType().id() == QMetaType::QVariantList) {
    for (const auto& entry : value.toList()) keep(entry);
  } else if (value.canConvert<QDBusArgument>()) {
    const auto argument = value.value<QDBusArgument>();
    // The signature is tested before reading, because a packed argument has to be extracted into a
    // type that matches it.
    if (argument.currentSignature() == QLatin1String("av")) {
      QVariantList list;
      argument >> list;
      for (const auto& entry : list) keep(entry.canConvert<QDBusVariant>() ? entry.value<QDBusVariant>().variant() : entry);
    } else if (argument.currentSignature() == QLatin1String("as")) {
      QStringList list;
      argument >> list;
      for (const auto& entry : list) keep(QVariant(entry));
    }
  }
  return entries;
}

// Values in a bus map can arrive wrapped in a variant of their own; taking off that layer lets the
// type checks see the real value.
QVariant plain(const QVariant& value) {
  return value.canConvert<QDBusVariant>() ? value.value<QDBusVariant>().variant() : value;
}

}  // namespace

StageLink::StageLink(StudioModel& studio, const StudioEnvironment& environment, EnginePools pools, FilePanels panels)
    : studio_(studio),
      pools_(pools),
      panels_(std::move(panels)),
      uuid_(environment.uuid),
      reads_(environment.stageReads),
      calls_(environment.stageCalls),
      launch_(environment.stageLaunch) {
  // Operations the environment leaves unset fall back to the engine's own, so the methods below
  // call them without testing for an empty function.
  if (!reads_.scenes) reads_.scenes = [](NativeEngine& engine, const std::string& id) { return stageScenes(engine, id); };
  if (!calls_.setBasis) calls_.setBasis = &vb::setStageBasis;
  if (!calls_.keyframeTakeIDs) calls_.keyframeTakeIDs = &stageKeyframeTakeIDs;
  if (!calls_.restoreKeyframes) calls_.restoreKeyframes = &restoreStoryboardKeyframes;
  if (!calls_.audio) calls_.audio = &stageAudio;
  if (!launch_.openLink) {
    launch_.openLink = [](const std::string& link) { return QDesktopServices::openUrl(QUrl(QString::fromStdString(link))); };
  }
  // Any client of the session bus can send this signal: what it carries is checked on arrival.
  listening_ = QDBusConnection::sessionBus().connect(QString(), busPath, busInterface, busMember, this,
                                                     SLOT(stageSignal(QDBusMessage)));
}

StageLink::~StageLink() {
  // The match has to repeat the arguments used to connect, and there is nothing to undo when
  // connecting failed.
  if (listening_) {
    QDBusConnection::sessionBus().disconnect(QString(), busPath, busInterface, busMember, this,
                                             SLOT(stageSignal(QDBusMessage)));
  }
}

// Each request gets a fresh id, so the same takes arriving twice still make two distinguishable
// requests.
std::string StageLink::newID() const { return uuid_ ? uuid_() : platform::Uuid::make(); }

// ---- The requests the views answer

void StageLink::setStageArrival(std::optional<StageArrival> arrival) {
  // Replaces a request still waiting. The signal goes out even for an equal or cleared value, and
  // the four setters share it, so a listener has to read back which request changed.
  stageArrival_ = std::move(arrival);
  emit stageRequestsChanged();
}

void StageLink::setStageKeyframes(std::optional<StageArrival> arrival) {
  stageKeyframes_ = std::move(arrival);
  emit stageRequestsChanged();
}

void StageLink::setStoryboardSwitch(std::optional<StoryboardSwitch> change) {
  storyboardSwitch_ = std::move(change);
  emit stageRequestsChanged();
}

void StageLink::setStageVideoPlayback(std::optional<StageVideoPlayback> playback) {
  stageVideoPlayback_ = std::move(playback);
  emit stageRequestsChanged();
}

// ---- Finding and opening the stage app

std::optional<StageLink::StageProgram> StageLink::stageProgram() const {
  // The first hit wins: the studio's own folder, the remembered program, the desktop's registered
  // handler, then the search path. A program beside the studio therefore beats one the user once
  // chose.
  const fs::path studioFolder = launch_.studioFolder ? *launch_.studioFolder
                                                     : fs::path(QCoreApplication::applicationDirPath().toStdString());
  if (executableFile(studioFolder / programName)) return StageProgram{StageProgram::Kind::program, studioFolder / programName};

  std::optional<std::string> stored;
  // A settings read that throws counts as nothing stored, and the search goes on.
  try {
    stored = platform::UserDefaults::standard().string("native.stageApp");
  } catch (...) {
  }
  // Checked again on each search, since the program may have been moved or removed after it was
  // remembered.
  if (stored && executableFile(*stored)) return StageProgram{StageProgram::Kind::program, *stored};

  // The path is that of the .desktop file, which is not itself run; `launch` gives the link to the
  // desktop and uses the path only to name the handler in an error.
  if (auto handler = schemeHandler()) return StageProgram{StageProgram::Kind::desktopHandler, *handler};

  const std::string searchPath = launch_.searchPath ? *launch_.searchPath : environmentValue("PATH");
  for (const auto& folder : folderList(searchPath)) {
    if (executableFile(folder / programName)) return StageProgram{StageProgram::Kind::program, folder / programName};
  }
  return std::nullopt;
}

std::string StageLink::stageLink(const std::string& chapterID, const std::optional<std::string>& takeID) const {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("library"), queryValue(studio_.mediaDirectory()));
  query.addQueryItem(QStringLiteral("database"), queryValue(studio_.session().activeDatabase()));
  query.addQueryItem(QStringLiteral("chapter"), queryValue(chapterID));
  // Without a take the item is left out entirely rather than sent empty, and the link names only
  // the chapter.
  if (takeID) query.addQueryItem(QStringLiteral("take"), queryValue(*takeID));
  QUrl url;
  url.setScheme(QStringLiteral("vellumbright-stage"));
  url.setHost(QStringLiteral("open"));
  url.setQuery(query);
  // Full encoding leaves plain ASCII without spaces, whatever characters the media folder's path
  // contains.
  return url.toString(QUrl::FullyEncoded).toStdString();
}

QCoro::Task<> StageLink::openInStage(std::optional<std::string> takeID) {
  if (!studio_.selectedChapterID()) {
    studio_.setError(std::string("Choose a chapter to open in Vellumbright Stage."));
    co_return;
  }
  // Copied before the panel can suspend this method: the user may select another chapter while it
  // is open, and the link should still name the one that was asked for.
  const std::string chapterID = *studio_.selectedChapterID();
  std::optional<StageProgram> program = stageProgram();
  if (!program) {
    FilePanel panel;
    panel.kind = FilePanel::Kind::program;
    panel.title = "Locate Vellumbright Stage";
    panel.message = "Choose Vellumbright Stage. It shows takes as simple 3D scenes and sends them back for rendering.";
    panel.controlID = locateControlID;
    QPointer<StageLink> self(this);
    auto asking = panels_.ask(panel);
    std::optional<fs::path> chosen = co_await std::move(asking);
    // Closing the panel without a choice ends quietly, with no error. `self` comes first because
    // the studio may have gone while the panel was open.
    if (!self || !chosen) co_return;
    // Not remembered when unwritable; the program chosen still opens this time.
    platform::UserDefaults::standard().setIfWritable("native.stageApp", chosen->string());
    program = StageProgram{StageProgram::Kind::program, *chosen};
  }
  launch(*program, stageLink(chapterID, takeID), takeID.has_value());
}

void StageLink::launch(const StageProgram& program, const std::string& link, bool withTake) {
  std::optional<std::string> failure;
  if (program.kind == StageProgram::Kind::program) {
    // The link goes to the program as one argument, never through a shell.
    QProcess process;
    process.setProgram(QString::fromStdString(program.path.string()));
    process.setArguments({QString::fromStdString(link)});
    process.setStandardInputFile(QProcess::nullDevice());
    // Started detached, so the stage program keeps running after the studio quits. Success means
    // only that the process started, not that it could open the link.
    if (!process.startDetached()) failure = process.errorString().toStdString();
  } else if (!launch_.openLink(link)) {
    failure = "The desktop could not open the stage link with " + program.path.filename().string() + ".";
  }
  if (failure) {
    studio_.setError("Could not open Vellumbright Stage: " + *failure);
    return;
  }
  studio_.record(std::string("Opened ") + (withTake ? "the take" : "the chapter") + " in Vellumbright Stage.");
}

// ---- Arrivals from the stage app

void StageLink::stageSignal(const QDBusMessage& message) {
  // Expects a chapter id and a map with `takeIDs`, `publish` and `mode`. A part that is missing or
  // of the wrong type becomes an empty default instead of stopping the signal, so even a bare
  // signal reaches `arrive` and refreshes the stage sets.
  const QVariantList arguments = message.arguments();
  std::optional<std::string> chapterID;
  if (!arguments.isEmpty() && arguments[0].metaType().id() == QMetaType::QString && !arguments[0].toString().isEmpty()) {
    chapterID = arguments[0].toString().toStdString();
  }
  QVariantMap info;
  if (arguments.size() >= 2) {
    if (arguments[1].metaType().id() == QMetaType::QVariantMap) {
      info = arguments[1].toMap();
    } else if (arguments[1].canConvert<QDBusArgument>()) {
      const auto argument = arguments[1].value<QDBusArgument>();
      // Only a packed map of text keys to variants is read; with any other signature `info` stays
      // empty.
      if (argument.currentSignature() == QLatin1String("a{sv}")) argument >> info;
    }
  }
  std::vector<std::string> takeIDs = textEntries(plain(info.value(QStringLiteral("takeIDs"))));
  const QVariant publish = plain(info.value(QStringLiteral("publish")));
  const QVariant mode = plain(info.value(QStringLiteral("mode")));
  // `publish` has to be a real boolean: the text "true" counts as false. A mode that is not text
  // becomes an empty string.
  arrive(std::move(chapterID), std::move(takeIDs),
         publish.metaType().id() == QMetaType::Bool && publish.toBool(),
         mode.metaType().id() == QMetaType::QString ? mode.toString().toStdString() : std::string());
}

QCoro::Task<> StageLink::arrive(std::optional<std::string> chapterID, std::vector<std::string> takeIDs, bool publish,
                                std::string mode) {
  QPointer<StageLink> self(this);
  // Refreshes before any check, so the stage sets have been reread by the time a request appears.
  // The chapter list is looked at only afterwards, because it may change during the wait.
  auto refreshing = studio_.takeWindow().refreshStageScenes();
  co_await std::move(refreshing);
  if (!self || !chapterID || takeIDs.empty()) co_return;
  // Only chapters of the open library arrive; anything else only refreshed the stage sets.
  const auto& chapters = studio_.chapters();
  if (std::none_of(chapters.begin(), chapters.end(), [&](const Chapter& c) { return c.id == *chapterID; })) co_return;
  // Only the exact text "video" sets the last field; any other mode, or none, gives false.
  setStageArrival(StageArrival{newID(), *chapterID, std::move(takeIDs), publish, mode == "video"});
}

void StageLink::reviewStageKeyframes(const StageArrival& arrival) {
  // An arrival for the chapter already selected leaves the selection alone. Otherwise the book is
  // cleared first, and the keyframe request is raised only once the chapter is selected.
  if (studio_.selectedChapterID() != arrival.chapterID) {
    studio_.setSelectedBookID(std::nullopt);
    studio_.setSelectedChapterID(arrival.chapterID);
  }
  setStageKeyframes(arrival);
}

// ---- Render basis

QCoro::Task<std::map<std::string, NativeStageReference>> StageLink::stageReferences() {
  // No open library and a failed read both give an empty map, so callers cannot tell them from a
  // chapter without current scenes.
  std::pair<std::shared_ptr<NativeEngine>, std::string> connected;
  try {
    connected = studio_.connectedEngine();
  } catch (const NativeFailure&) {
    co_return {};
  }
  auto call = awaitEngine(this, pools_.shortCalls, connected.first, reads_.scenes, connected.second);
  auto reply = co_await std::move(call);
  if (!reply.ok()) co_return {};
  co_return std::move(reply.value->current);
}

// Returns how many takes the engine reports as changed, and 0 when not connected, when the call is
// dropped or fails, or when this object goes during the final refresh.
QCoro::Task<std::int64_t> StageLink::setStageBasis(std::vector<std::string> takeIDs, bool stage) {
  if (!studio_.isConnected()) co_return 0;
  std::pair<std::shared_ptr<NativeEngine>, std::string> connected;
  try {
    connected = studio_.connectedEngine();
  } catch (const NativeFailure&) {
    co_return 0;
  }
  QPointer<StageLink> self(this);
  auto call = awaitEngine(this, pools_.shortCalls, connected.first, calls_.setBasis, connected.second, takeIDs, stage);
  auto reply = co_await std::move(call);
  if (reply.dropped) co_return 0;
  if (reply.failed()) {
    studio_.setError(reply.failure->message);
    co_return 0;
  }
  const auto changed = static_cast<std::int64_t>(reply.value->size());
  std::int64_t withoutScene = 0;
  if (stage) {
    const auto& scenes = studio_.stageTakeIDs();
    // Compares the requested takes with the stage set as it stood before the refresh below. This
    // applies only when switching to the 3D scene, since the storyboard needs none.
    withoutScene = std::count_if(takeIDs.begin(), takeIDs.end(), [&](const std::string& id) { return !scenes.contains(id); });
  }
  if (changed > 0 || withoutScene > 0) {
    // One take changed and two without a scene give "1 take now renders from the 3D scene. 2 have
    // no 3D scene and stay on the storyboard."
    std::string line = std::to_string(changed) + " take" + (changed == 1 ? "" : "s") + " now render" +
                       (changed == 1 ? "s" : "") + " from " + (stage ? "the 3D scene" : "the storyboard") + ".";
    if (withoutScene >= 1) {
      line += " " + std::to_string(withoutScene) + " ha" + (withoutScene == 1 ? "s" : "ve") + " no 3D scene and stay" +
              (withoutScene == 1 ? "s" : "") + " on the storyboard.";
    }
    studio_.record(line);
  }
  // Runs even when nothing changed. No member is used after this wait, so `self` only decides the
  // result.
  auto refreshing = studio_.takeWindow().refreshStageScenes();
  co_await std::move(refreshing);
  co_return self ? changed : 0;
}

// Asks the engine which of the takes hold stage keyframes. If none do, the switch happens at once;
// otherwise nothing changes yet, and a request is raised whose answer goes to
// `finishStoryboardSwitch`.
QCoro::Task<> StageLink::switchToStoryboard(std::vector<std::string> takeIDs) {
  if (!studio_.isConnected()) co_return;
  std::pair<std::shared_ptr<NativeEngine>, std::string> connected;
  try {
    connected = studio_.connectedEngine();
  } catch (const NativeFailure&) {
    co_return;
  }
  auto call = awaitEngine(this, pools_.shortCalls, connected.first, calls_.keyframeTakeIDs, connected.second, takeIDs);
  auto reply = co_await std::move(call);
  if (reply.dropped) co_return;
  // A failed query counts as no stage keyframes: the takes switch at once.
  const std::set<std::string> holding = reply.ok() ? std::set<std::string>(reply.value->begin(), reply.value->end())
                                                   : std::set<std::string>();
  std::vector<std::string> restorable;
  // Walks the requested takes rather than the set, which keeps the caller's order and ignores ids
  // that were not asked about.
  for (const auto& id : takeIDs) {
    if (holding.contains(id)) restorable.push_back(id);
  }
  if (restorable.empty()) {
    auto switching = setStageBasis(std::move(takeIDs), false);
    co_await std::move(switching);
    co_return;
  }
  setStoryboardSwitch(StoryboardSwitch{newID(), std::move(takeIDs), std::move(restorable)});
}

QCoro::Task<> StageLink::finishStoryboardSwitch(StoryboardSwitch change, bool restore) {
  QPointer<StageLink> self(this);
  // The basis switches whatever the answer was; `restore` only decides whether the earlier
  // keyframes come back as well.
  auto switching = setStageBasis(change.takeIDs, false);
  co_await std::move(switching);
  if (!self || !restore) co_return;
  std::pair<std::shared_ptr<NativeEngine>, std::string> connected;
  try {
    // Fetched anew after the wait, since the library may have been closed during the switch.
    connected = studio_.connectedEngine();
  } catch (const NativeFailure&) {
    co_return;
  }
  auto call =
      awaitEngine(this, pools_.shortCalls, connected.first, calls_.restoreKeyframes, connected.second, change.restorable);
  auto reply = co_await std::move(call);
  if (reply.dropped) co_return;
  if (reply.failed()) {
    studio_.setError(reply.failure->message);
    co_return;
  }
  const auto restored = static_cast<std::int64_t>(reply.value->size());
  // Five restorable takes with three restored leave two, reported as "2 locked takes were left
  // alone." The lower bound keeps the count from going negative.
  const std::int64_t left = std::max<std::int64_t>(0, static_cast<std::int64_t>(change.restorable.size()) - restored);
  std::string line = "Restored the keyframe from before the 3D scene for " + std::to_string(restored) + " take" +
                     (restored == 1 ? "" : "s") + ".";
  if (left >= 1) line += " " + std::to_string(left) + " locked take" + (left == 1 ? " was" : "s were") + " left alone.";
  studio_.record(line);
  // Reached only after a successful restore, so the take window reloads its keyframes once the
  // engine has put them back.
  auto reloading = studio_.takeWindow().keyframesChanged();
  co_await std::move(reloading);
}

// ---- Stage video

void StageLink::playStageVideo(const std::string& takeID) { gatherStageVideo(takeID); }

// Makes three reads in turn. The scene is required, and its absence is reported as an error; audio
// and keyframe are extras whose failure only leaves their part empty. Engine and chapter are taken
// once, so all three reads concern the same chapter even if the selection changes meanwhile.
QCoro::Task<> StageLink::gatherStageVideo(std::string takeID) {
  std::pair<std::shared_ptr<NativeEngine>, std::string> connected;
  try {
    connected = studio_.connectedEngine();
  } catch (const NativeFailure&) {
    studio_.setError(std::string(noScene));
    co_return;
  }
  const auto& [engine, chapterID] = connected;
  auto scenesCall = awaitEngine(this, pools_.shortCalls, engine, reads_.scenes, chapterID);
  auto scenes = co_await std::move(scenesCall);
  if (scenes.dropped) co_return;
  // Testing that the take is present also protects the `at` below, which would throw for a missing
  // one.
  if (!scenes.ok() || !scenes.value->current.contains(takeID)) {
    studio_.setError(std::string(noScene));
    co_return;
  }
  const fs::path video = scenes.value->current.at(takeID).video;

  const std::vector<std::string> oneTake{takeID};
  auto audioCall = awaitEngine(this, pools_.shortCalls, engine, calls_.audio, chapterID, oneTake);
  auto audio = co_await std::move(audioCall);
  if (audio.dropped) co_return;
  std::optional<fs::path> audioFile;
  if (audio.ok()) {
    if (auto found = audio.value->find(takeID); found != audio.value->end()) audioFile = found->second;
  }

  auto editorCall = awaitEngine(this, pools_.shortCalls, engine, &keyframeEditor, chapterID, takeID);
  auto editor = co_await std::move(editorCall);
  if (editor.dropped) co_return;
  std::optional<fs::path> keyframe;
  // Stays as the title when the editor read fails; otherwise it becomes, for example, "Take 12 ·
  // Harbour".
  std::string title = "Take";
  if (editor.ok()) {
    const auto& state = *editor.value;
    title = "Take " + std::to_string(state.take.number) + " · " + state.take.title;
    if (state.selectedID) {
      // Only the opening selection counts; a selected version without a file gives no keyframe.
      const auto version = std::find_if(state.versions.begin(), state.versions.end(),
                                        [&](const NativeKeyframeVersion& v) { return v.id == *state.selectedID; });
      if (version != state.versions.end()) keyframe = version->file;
    }
  }
  // The basis is looked up after all the waits, so the flag reflects the moment the playback is
  // announced, not the moment it was asked for.
  setStageVideoPlayback(StageVideoPlayback{takeID, std::move(title), video, std::move(audioFile), std::move(keyframe),
                                           studio_.stageBasisIDs().contains(takeID)});
}

}  // namespace vb
