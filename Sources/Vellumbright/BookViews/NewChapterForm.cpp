#include "Vellumbright/BookViews/NewChapterForm.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/ByteCount.hpp"
#include "Platform/Media.hpp"
#include "Platform/Text.hpp"
#include "Platform/UserDefaults.hpp"
#include "Vellumbright/Analytics/VellumbrightAnalytics.hpp"
#include "Vellumbright/StudioModel/LibraryActions.hpp"
#include "Vellumbright/StudioModel/StudioModel.hpp"
#include "VellumbrightCore/Books/NativeScriptModel.hpp"
#include "VellumbrightCore/Library/NativeFrameMode.hpp"
#include "VellumbrightCore/ScriptMode/ScriptText.hpp"
#include "VellumbrightCore/Services/NativeOllama.hpp"

namespace vb {
namespace {

using platform::Text;

constexpr const char* view = "new_chapter_sheet";

constexpr const char* scriptModelKey = "native.chapter.scriptModel";
constexpr const char* linkModelKey = "native.chapter.linkModel";
constexpr const char* soundEffectsKey = "native.chapter.soundEffects";
constexpr const char* ollamaModelKey = "native.chapter.ollamaModel";
constexpr const char* ollamaContextKey = "native.chapter.ollamaContext";
constexpr const char* ollamaTakesKey = "native.chapter.ollamaTakes";
constexpr const char* frameModeKey = "native.chapter.frameMode";
constexpr const char* chainFramesKey = "native.chapter.chainFrames";
constexpr const char* voiceKey = "native.narration.voice";

// Settings files that can't be read give the defaults; the form still opens.
std::optional<std::string> storedText(const char* key) {
  try {
    return platform::UserDefaults::standard().string(key);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<bool> storedFlag(const char* key) {
  try {
    return platform::UserDefaults::standard().boolean(key);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<long long> storedInteger(const char* key) {
  try {
    const auto number = platform::UserDefaults::standard().number(key);
    if (!number || !std::isfinite(*number) || std::fabs(*number) > 9.0e15) return std::nullopt;
    return std::llround(*number);
  } catch (...) {
    return std::nullopt;
  }
}

std::string spacesAndTabsTrimmed(const std::string& text) {
  return Text::trimmed(text, Text::TrimSet::whitespace);
}

QThreadPool* probePool() {
  // A few slow files must not hold up the engine's short calls, nor each other for long.
  static QThreadPool* pool = [] {
    auto* made = new QThreadPool;
    made->setMaxThreadCount(2);
    return made;
  }();
  return pool;
}

std::optional<double> readDuration(const std::filesystem::path& file) {
  try {
    return platform::Media::duration(file, NewChapterForm::probeTimeLimit);
  } catch (...) {
    return std::nullopt;
  }
}

QCoro::Task<std::optional<double>> probeOnPool(std::filesystem::path file) {
  QFuture<std::optional<double>> reading = QtConcurrent::run(probePool(), readDuration, file);
  auto seconds = co_await reading;
  co_return seconds;
}

}  // namespace

// The chosen text file as last read, with the facts that tell when to read it again.
struct NewChapterForm::TextFile {
  std::filesystem::path file;
  bool looked = false;
  std::optional<std::uintmax_t> size;
  std::optional<std::filesystem::file_time_type> modified;
  std::optional<std::string> text;  // none: too large, unreadable or not UTF-8

  void refresh() {
    std::error_code sizeError;
    std::error_code timeError;
    const auto nowSize = std::filesystem::file_size(file, sizeError);
    const auto nowModified = std::filesystem::last_write_time(file, timeError);
    std::optional<std::uintmax_t> seenSize;
    std::optional<std::filesystem::file_time_type> seenModified;
    if (!sizeError) seenSize = nowSize;
    if (!timeError) seenModified = nowModified;
    if (looked && seenSize == size && seenModified == modified) return;
    looked = true;
    size = seenSize;
    modified = seenModified;
    text.reset();
    if (!size || *size >= maxTextFileBytes) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !Text::isValidUTF8(contents)) return;
    text = std::move(contents);
  }
};

NewChapterForm::NewChapterForm(StudioModel& studio, std::optional<std::string> initialBookID, DurationProbe probe,
                               QObject* parent)
    : QObject(parent),
      studio_(studio),
      initialBookID_(std::move(initialBookID)),
      probe_(probe ? std::move(probe) : standardProbe()),
      panels_(studio.session().environment().presentPanel,
              [reporter = studio.session().environment().reportPanel](const std::string& control,
                                                                       const std::string& value) {
                if (reporter) reporter(control, value);
                VellumbrightAnalytics::record("respond_to_native_dialog", view, control, "native_dialog", value);
              },
              studio.session().environment().presentFilesPanel) {
  scriptModel_ = storedText(scriptModelKey).value_or(NativeScriptModel::defaultScript);
  linkModel_ = storedText(linkModelKey).value_or(NativeScriptModel::defaultCharacterLink);
  soundEffects_ = storedFlag(soundEffectsKey).value_or(true);
  ollamaURL_ = storedText(NativeOllama::preferenceKey).value_or(NativeOllama::localURL);
  ollamaModel_ = storedText(ollamaModelKey).value_or("qwen3.8:latest");
  ollamaContext_ = storedInteger(ollamaContextKey).value_or(16384);
  ollamaTakes_ = storedInteger(ollamaTakesKey).value_or(1);
  frameMode_ = storedText(frameModeKey).value_or("single");
  chainFrames_ = storedFlag(chainFramesKey).value_or(false);
  dialogVoice_ = storedText(voiceKey).value_or("Sulafat");
}

NewChapterForm::~NewChapterForm() = default;

NewChapterForm::DurationProbe NewChapterForm::standardProbe() { return &probeOnPool; }

void NewChapterForm::appear() {
  setScriptModel(NativeScriptModel::current(scriptModel_));
  setLinkModel(NativeScriptModel::current(linkModel_));
  bookChoice_ = initialBookID_.value_or("");
  applyBook();
  loadStyles();
  emit changed();
}

// ---- Remembered settings

void NewChapterForm::save(const char* key, const std::string& value) {
  try {
    platform::UserDefaults::standard().set(key, value);
  } catch (...) {
    // A settings file that can't be written keeps the old value for the next form.
  }
}

void NewChapterForm::saveFlag(const char* key, bool value) {
  try {
    platform::UserDefaults::standard().set(key, value);
  } catch (...) {
  }
}

void NewChapterForm::saveInteger(const char* key, long long value) {
  try {
    platform::UserDefaults::standard().set(key, value);
  } catch (...) {
  }
}

void NewChapterForm::setScriptModel(std::string id) {
  scriptModel_ = std::move(id);
  save(scriptModelKey, scriptModel_);
  emit changed();
}

void NewChapterForm::setLinkModel(std::string id) {
  linkModel_ = std::move(id);
  save(linkModelKey, linkModel_);
  emit changed();
}

void NewChapterForm::setSoundEffects(bool on) {
  soundEffects_ = on;
  saveFlag(soundEffectsKey, on);
  emit changed();
}

void NewChapterForm::setOllamaURL(std::string url) {
  ollamaURL_ = std::move(url);
  save(NativeOllama::preferenceKey, ollamaURL_);
  emit changed();
}

void NewChapterForm::setOllamaModel(std::string model) {
  ollamaModel_ = std::move(model);
  save(ollamaModelKey, ollamaModel_);
  emit changed();
}

void NewChapterForm::setOllamaContext(long long tokens) {
  ollamaContext_ = tokens;
  saveInteger(ollamaContextKey, tokens);
  emit changed();
}

void NewChapterForm::setOllamaTakes(long long takes) {
  ollamaTakes_ = takes;
  saveInteger(ollamaTakesKey, takes);
  emit changed();
}

void NewChapterForm::setFrameMode(std::string mode) {
  frameMode_ = std::move(mode);
  save(frameModeKey, frameMode_);
  emit changed();
}

void NewChapterForm::setChainFrames(bool on) {
  chainFrames_ = on;
  saveFlag(chainFramesKey, on);
  emit changed();
}

void NewChapterForm::setDialogVoice(std::string voice) {
  dialogVoice_ = std::move(voice);
  save(voiceKey, dialogVoice_);
  emit changed();
}

// ---- Book and chapter

void NewChapterForm::setBookChoice(std::string bookID) {
  if (bookID == bookChoice_) return;
  bookChoice_ = std::move(bookID);
  applyBook();
  loadStyles();
  emit changed();
}

void NewChapterForm::setBookTitle(std::string title) {
  if (title == draft_.bookTitle) return;
  draft_.bookTitle = std::move(title);
  emit changed();
}

void NewChapterForm::setChapter(std::string chapter) {
  if (chapter == draft_.chapter) return;
  draft_.chapter = std::move(chapter);
  emit changed();
}

void NewChapterForm::applyBook() {
  const auto& books = studio_.books();
  const auto book = std::find_if(books.begin(), books.end(), [&](const Book& b) { return b.id == bookChoice_; });
  if (bookChoice_.empty() || book == books.end()) return;
  draft_.bookTitle = book->title;
  const auto& chapters = studio_.chapters();
  const auto count = std::count_if(chapters.begin(), chapters.end(),
                                   [&](const Chapter& chapter) { return chapter.bookId && *chapter.bookId == book->id; });
  if (draft_.chapter == "Chapter 1" || draft_.chapter.empty()) draft_.chapter = "Chapter " + std::to_string(count + 1);
  emit changed();
}

QCoro::Task<> NewChapterForm::loadStyles() {
  QPointer<NewChapterForm> self(this);
  const std::uint64_t run = ++stylesRun_;
  auto loading = studio_.library().bookStyles(bookChoice_);
  auto styles = co_await loading;
  // A newer choice started its own run: this answer belongs to a book no longer chosen.
  if (!self || run != stylesRun_) co_return;
  bookStyles_ = std::move(styles);
  emit changed();
}

void NewChapterForm::addStyleReferences(std::vector<NativeStyleReferenceDraft> references) {
  for (auto& reference : references) draft_.styleReferences.push_back(std::move(reference));
  emit changed();
}

// ---- Takes and direction

void NewChapterForm::setSplitMode(std::string mode) {
  if (mode == draft_.splitMode) return;
  draft_.splitMode = std::move(mode);
  emit changed();
}

void NewChapterForm::setMaxTakeSeconds(double seconds) {
  if (seconds == draft_.maxTakeSeconds) return;
  draft_.maxTakeSeconds = seconds;
  emit changed();
}

void NewChapterForm::setSegmentationHints(std::string hints) {
  if (hints == draft_.segmentationHints) return;
  draft_.segmentationHints = std::move(hints);
  emit changed();
}

void NewChapterForm::setStyle(std::string style) {
  if (style == draft_.style) return;
  draft_.style = std::move(style);
  emit changed();
}

// ---- Style images

void NewChapterForm::setStyleName(const std::string& id, std::string name) {
  auto& references = draft_.styleReferences;
  const auto entry = std::find_if(references.begin(), references.end(), [&](const auto& r) { return r.id == id; });
  if (entry == references.end() || entry->name == name) return;
  entry->name = std::move(name);
  emit changed();
}

void NewChapterForm::setStyleDescription(const std::string& id, std::string description) {
  auto& references = draft_.styleReferences;
  const auto entry = std::find_if(references.begin(), references.end(), [&](const auto& r) { return r.id == id; });
  if (entry == references.end() || entry->description == description) return;
  entry->description = std::move(description);
  emit changed();
}

void NewChapterForm::removeStyleReference(const std::string& id) {
  const auto removed = std::erase_if(draft_.styleReferences, [&](const auto& r) { return r.id == id; });
  if (removed > 0) emit changed();
}

void NewChapterForm::addStyleFiles(const std::vector<std::filesystem::path>& files) {
  bool touched = false;
  for (const auto& file : files) {
    if (draft_.styleReferences.size() >= maxStyleImages) {
      error_ = styleLimitMessage;
      touched = true;
      break;
    }
    std::error_code failed;
    const std::uintmax_t bytes = std::filesystem::file_size(file, failed);
    touched = true;
    if (failed || bytes > maxStyleBytes) {
      error_ = file.filename().string() + " exceeds 10 MB.";
      continue;
    }
    draft_.styleReferences.emplace_back(file);
  }
  if (touched) emit changed();
}

QCoro::Task<> NewChapterForm::chooseStyle() {
  QPointer<NewChapterForm> self(this);
  FilePanel panel;
  panel.kind = FilePanel::Kind::open;
  panel.title = "Add Style References";
  panel.controlID = "c_535d353aa048ad96";
  panel.extensions = {"png", "jpg", "jpeg", "webp"};
  auto asking = panels_.askFiles(panel);
  auto chosen = co_await asking;
  if (!self || chosen.empty()) co_return;
  addStyleFiles(chosen);
}

std::set<std::filesystem::path> NewChapterForm::styleFiles() const {
  std::set<std::filesystem::path> files;
  for (const auto& reference : draft_.styleReferences) files.insert(reference.file);
  return files;
}

std::size_t NewChapterForm::styleRoom() const {
  const std::size_t held = draft_.styleReferences.size();
  return held >= maxStyleImages ? 0 : maxStyleImages - held;
}

void NewChapterForm::setChoosingChapterStyle(bool choosing) {
  if (choosing == choosingChapterStyle_) return;
  choosingChapterStyle_ = choosing;
  emit changed();
}

// ---- Chapter type and recording

void NewChapterForm::setChapterType(std::string type) {
  if (type == chapterType_) return;
  chapterType_ = std::move(type);
  const bool script = chapterType_ == "script";
  audioSource_ = script ? "script" : "recording";
  if (dialogTrack_) {
    if (script) {
      setAudio(dialogTrack_->file);
    } else if (draft_.audio && *draft_.audio == dialogTrack_->file) {
      draft_.audio.reset();
      audioInfo_.reset();
    }
  }
  emit changed();
}

void NewChapterForm::setAudioSource(std::string source) {
  if (source == audioSource_) return;
  audioSource_ = std::move(source);
  emit changed();
}

void NewChapterForm::setAudioTargeted(bool targeted) {
  if (targeted == audioTargeted_) return;
  audioTargeted_ = targeted;
  emit changed();
}

bool NewChapterForm::setAudio(const std::filesystem::path& file) {
  error_.reset();
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  extension = Text::lowercased(extension);
  const auto& accepted = NativeChapterDraft::audioExtensions();
  if (std::find(accepted.begin(), accepted.end(), extension) == accepted.end()) {
    error_ = extensionMessage;
    emit changed();
    return false;
  }
  std::error_code failed;
  const std::uintmax_t bytes = std::filesystem::file_size(file, failed);
  if (failed || bytes > maxAudioBytes) {
    error_ = sizeMessage;
    emit changed();
    return false;
  }
  draft_.audio = file;
  audioInfo_.reset();
  emit changed();
  probeDuration(file, bytes);
  return true;
}

QCoro::Task<> NewChapterForm::probeDuration(std::filesystem::path file, std::uintmax_t bytes) {
  QPointer<NewChapterForm> self(this);
  std::optional<double> seconds;
  try {
    auto probing = probe_(file);
    seconds = co_await probing;
  } catch (...) {
    seconds.reset();
  }
  // Another file was set meanwhile, or the recording was cleared: this answer is stale.
  if (!self || draft_.audio != file) co_return;
  audioInfo_ = audioInfoText(seconds, bytes);
  emit changed();
}

std::string NewChapterForm::audioInfoText(std::optional<double> seconds, std::uintmax_t bytes,
                                          const std::string& locale) {
  const std::string size = platform::fileByteCount(static_cast<std::int64_t>(bytes), locale);
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return size + " \u00b7 duration unreadable";
  const long long whole = std::llround(*seconds);
  std::string text = fmt::format("{}:{:02}:{:02} \u00b7 {}", whole / 3600, whole / 60 % 60, whole % 60, size);
  if (*seconds > 7200) text += " \u00b7 longer than two hours";
  return text;
}

bool NewChapterForm::drop(const std::vector<std::filesystem::path>& files) {
  VellumbrightAnalytics::record("drop_file_new_chapter_sheet", view, "c_64065f6185def1da", "drop_destination");
  if (files.empty()) return false;
  setAudio(files.front());
  return true;
}

QCoro::Task<> NewChapterForm::chooseAudio() {
  QPointer<NewChapterForm> self(this);
  FilePanel panel;
  panel.kind = FilePanel::Kind::open;
  panel.title = "Choose Chapter Audio";
  panel.controlID = "c_ab811890599ee315";
  panel.extensions = NativeChapterDraft::audioExtensions();
  auto asking = panels_.ask(panel);
  auto chosen = co_await asking;
  if (!self || !chosen) co_return;
  setAudio(*chosen);
}

// ---- Script chapters

void NewChapterForm::setScriptDialog(std::string dialog) {
  scriptDialog_ = std::move(dialog);
  emit changed();
}

void NewChapterForm::setScriptDialogSource(std::string source) {
  scriptDialogSource_ = std::move(source);
  emit changed();
}

void NewChapterForm::trackReady(NativeScriptPerformance track) {
  dialogTrack_ = std::move(track);
  setAudio(dialogTrack_->file);
  emit changed();
}

bool NewChapterForm::dialogTrackIsCurrent() const {
  if (!dialogTrack_) return false;
  if (!draft_.audio || *draft_.audio != dialogTrack_->file) return false;
  if (dialogTrack_->voice != dialogVoice_) return false;
  return dialogTrack_->lines() == NativeScriptMode::dialogLines(scriptDialog_);
}

// ---- Chapter text

void NewChapterForm::setText(std::string text) {
  if (text == draft_.text) return;
  draft_.text = std::move(text);
  textCount_ = Text::graphemeCount(draft_.text);
  emit changed();
}

QCoro::Task<> NewChapterForm::chooseText() {
  QPointer<NewChapterForm> self(this);
  FilePanel panel;
  panel.kind = FilePanel::Kind::open;
  panel.title = "Import Chapter Text";
  panel.controlID = "c_7fbb9351b371ef26";
  panel.extensions = {"txt", "text", "md"};
  auto asking = panels_.ask(panel);
  auto chosen = co_await asking;
  if (!self || !chosen) co_return;
  setTextFile(*chosen);
}

void NewChapterForm::setTextFile(std::optional<std::filesystem::path> file) {
  draft_.textFile = file;
  if (file) {
    textFile_ = std::make_unique<TextFile>();
    textFile_->file = *file;
    textFile_->refresh();
  } else {
    textFile_.reset();
  }
  emit changed();
}

const std::string& NewChapterForm::narrationText() const {
  if (!draft_.textFile || !textFile_) return draft_.text;
  textFile_->refresh();
  return textFile_->text ? *textFile_->text : draft_.text;
}

std::string NewChapterForm::counterText(std::size_t count, const std::string& locale) {
  return Text::groupedInteger(static_cast<long long>(count), locale) + "/150,000";
}

// ---- Footer

bool NewChapterForm::canCreate() const {
  if (saving_) return false;
  if (!studio_.isConnected()) return false;
  if (studio_.working()) return false;
  if (!draft_.audio) return false;
  const bool script = chapterType_ == "script";
  if (script && !dialogTrackIsCurrent()) return false;
  if (script && Text::trimmed(narrationText()).empty()) return false;
  if (spacesAndTabsTrimmed(draft_.chapter).empty()) return false;
  if (bookChoice_.empty() && spacesAndTabsTrimmed(draft_.bookTitle).empty()) return false;
  for (const auto& reference : draft_.styleReferences) {
    if (spacesAndTabsTrimmed(reference.name).empty()) return false;
  }
  return true;
}

void NewChapterForm::create() {
  if (!canCreate()) return;
  NativeChapterDraft copy = draft_;
  copy.bookID = bookChoice_.empty() ? std::nullopt : std::optional<std::string>(bookChoice_);
  copy.scriptModel = scriptModel_;
  copy.characterLinkModel = linkModel_;
  copy.soundEffects = soundEffects_;
  copy.ollamaURL = ollamaURL_;
  copy.ollamaModel = ollamaModel_;
  copy.ollamaContext = ollamaContext_;
  copy.ollamaTakesPerCall = ollamaTakes_;
  copy.frameMode = frameMode_ == "firstLast" ? NativeFrameMode::firstLast : NativeFrameMode::single;
  copy.chainFrames = chainFrames_;
  copy.script.reset();
  if (chapterType_ == "script" && dialogTrack_) copy.script = NativeScriptChapter{narrationText(), *dialogTrack_};
  saving_ = true;
  error_.reset();
  emit changed();
  runCreate(std::move(copy));
}

QCoro::Task<> NewChapterForm::runCreate(NativeChapterDraft copy) {
  QPointer<NewChapterForm> self(this);
  std::optional<std::string> failure;
  try {
    auto creating = studio_.library().createChapter(std::move(copy));
    co_await creating;
  } catch (const std::exception& refused) {
    failure = refused.what();
  }
  if (!self) co_return;
  if (!failure) {
    emit created();
    if (!self) co_return;
  } else {
    error_ = std::move(failure);
  }
  saving_ = false;
  emit changed();
}

}  // namespace vb
