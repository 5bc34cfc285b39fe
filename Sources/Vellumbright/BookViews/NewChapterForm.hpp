#pragma once
// What the new-chapter sheet holds, without its widgets: the chapter draft, the remembered
// settings, the chosen book, the recording with its duration line, the chapter text, and the
// rules that decide whether and how the chapter is created. Main thread only; every change
// emits `changed()`.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vellumbright/StudioModel/FilePanels.hpp"
#include "VellumbrightCore/Books/BookStyles.hpp"
#include "VellumbrightCore/Books/NewChapter.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptRecords.hpp"

namespace vb {

class StudioModel;

class NewChapterForm : public QObject {
  Q_OBJECT
 public:
  // Reads a recording's length in seconds; none when it can't be read. Answers later, on the
  // main thread.
  using DurationProbe = std::function<QCoro::Task<std::optional<double>>(std::filesystem::path)>;

  static constexpr std::uintmax_t maxAudioBytes = 314'572'800;  // 300 × 1,048,576
  static constexpr std::uintmax_t maxTextFileBytes = 1'048'576;  // a file this large is not read
  static constexpr std::size_t maxTextCharacters = 150'000;
  static constexpr double probeTimeLimit = 10.0;

  static constexpr const char* extensionMessage =
      "Choose MP3, WAV, M4A or FLAC audio. OGG and WebM must be converted first.";
  static constexpr const char* sizeMessage = "Chapter audio must be 300 MB or smaller.";

  // `studio` outlives the form. Without a probe the recording's duration is read on a small pool
  // of the form's own, never on the engine's, and given up after `probeTimeLimit` seconds.
  NewChapterForm(StudioModel& studio, std::optional<std::string> initialBookID, DurationProbe probe = {},
                 QObject* parent = nullptr);
  ~NewChapterForm() override;

  StudioModel& studio() const { return studio_; }
  const std::optional<std::string>& initialBookID() const { return initialBookID_; }

  // The steps taken when the sheet comes on screen: retired model ids are replaced (and saved),
  // the book the sheet was opened for is chosen and applied, its style images are loaded.
  void appear();

  // ---- Remembered settings: each setter saves its value at once
  const std::string& scriptModel() const { return scriptModel_; }
  void setScriptModel(std::string id);
  const std::string& linkModel() const { return linkModel_; }
  void setLinkModel(std::string id);
  bool soundEffects() const { return soundEffects_; }
  void setSoundEffects(bool on);
  const std::string& ollamaURL() const { return ollamaURL_; }
  void setOllamaURL(std::string url);
  const std::string& ollamaModel() const { return ollamaModel_; }
  void setOllamaModel(std::string model);
  long long ollamaContext() const { return ollamaContext_; }
  void setOllamaContext(long long tokens);
  long long ollamaTakes() const { return ollamaTakes_; }
  void setOllamaTakes(long long takes);
  const std::string& frameMode() const { return frameMode_; }
  void setFrameMode(std::string mode);
  bool chainFrames() const { return chainFrames_; }
  void setChainFrames(bool on);
  const std::string& dialogVoice() const { return dialogVoice_; }
  void setDialogVoice(std::string voice);

  // ---- Book and chapter
  const NativeChapterDraft& draft() const { return draft_; }
  // The chosen book's id; empty when the book is named by its title.
  const std::string& bookChoice() const { return bookChoice_; }
  void setBookChoice(std::string bookID);
  void setBookTitle(std::string title);
  void setChapter(std::string chapter);
  // Copies the chosen book's title into the draft and numbers a still unnamed chapter after the
  // book's chapters; nothing when no listed book is chosen.
  void applyBook();
  // The chosen book's chapters with their style images.
  const std::vector<NativeChapterStyles>& bookStyles() const { return bookStyles_; }
  // What the chapter style picker adds, in its order.
  void addStyleReferences(std::vector<NativeStyleReferenceDraft> references);

  // ---- Takes and direction: the draft's own fields, lost with the form
  void setSplitMode(std::string mode);
  // Any number is kept; creation refuses one outside 1 to 15 seconds.
  void setMaxTakeSeconds(double seconds);
  void setSegmentationHints(std::string hints);
  void setStyle(std::string style);

  // ---- Style images
  static constexpr std::size_t maxStyleImages = 16;
  static constexpr std::uintmax_t maxStyleBytes = 10'485'760;  // 10 × 1,048,576
  static constexpr const char* styleLimitMessage = "Up to 16 reference images per chapter.";
  // A write for an entry that is no longer in the list is dropped: a row removed while its field
  // still had the focus must not bring it back or change another entry.
  void setStyleName(const std::string& id, std::string name);
  void setStyleDescription(const std::string& id, std::string description);
  void removeStyleReference(const std::string& id);
  // Appends chosen files in their order; at the limit the rest are dropped with the limit's
  // message, and a file whose size is unknown or over 10 MB is skipped with its own. Contents are
  // checked only at creation.
  void addStyleFiles(const std::vector<std::filesystem::path>& files);
  // Asks for style images (several at once) and offers them to `addStyleFiles`.
  QCoro::Task<> chooseStyle();
  // For the chapter style picker: the images already in the draft, and how many more fit.
  std::set<std::filesystem::path> styleFiles() const;
  std::size_t styleRoom() const;
  // The chapter style picker is asked for; the sheet that shows it sets this back when it closes.
  bool choosingChapterStyle() const { return choosingChapterStyle_; }
  void setChoosingChapterStyle(bool choosing);

  // ---- Chapter type and recording
  const std::string& chapterType() const { return chapterType_; }  // "normal" or "script"
  void setChapterType(std::string type);
  const std::string& audioSource() const { return audioSource_; }  // "recording", "narration", "script"
  void setAudioSource(std::string source);
  // The recording's line: duration, size and notes; none while the duration is being read.
  const std::optional<std::string>& audioInfo() const { return audioInfo_; }
  bool audioTargeted() const { return audioTargeted_; }
  void setAudioTargeted(bool targeted);
  // Checks the file's type and size; when both pass it becomes the recording and its duration is
  // read. A refused file only sets the error line. True when taken.
  bool setAudio(const std::filesystem::path& file);
  // The files of a drop, local ones only: the first is offered to `setAudio`. False when the
  // drop is refused (no file in it).
  bool drop(const std::vector<std::filesystem::path>& files);
  // Asks for a recording and offers the answer to `setAudio`.
  QCoro::Task<> chooseAudio();

  // ---- Script chapters: the dialog track
  const std::string& scriptDialog() const { return scriptDialog_; }
  void setScriptDialog(std::string dialog);
  const std::string& scriptDialogSource() const { return scriptDialogSource_; }
  void setScriptDialogSource(std::string source);
  const std::optional<NativeScriptPerformance>& dialogTrack() const { return dialogTrack_; }
  // A prepared track: kept, then made the recording.
  void trackReady(NativeScriptPerformance track);
  // The prepared track still matches the recording, the voice and the dialog lines.
  bool dialogTrackIsCurrent() const;

  // ---- Chapter text
  void setText(std::string text);
  // Asks for a text file; a chosen file replaces the typed text until it is removed.
  QCoro::Task<> chooseText();
  void setTextFile(std::optional<std::filesystem::path> file);
  void removeTextFile() { setTextFile(std::nullopt); }
  // The chosen text file's contents when it can be read as UTF-8 and is under 1 MB, else the
  // typed text. The file is read when chosen and again only when its size or time changes.
  const std::string& narrationText() const;
  // User-perceived characters of the typed text.
  std::size_t textCount() const { return textCount_; }
  // "1,234/150,000" with the grouping of `locale` (empty: the user's).
  static std::string counterText(std::size_t count, const std::string& locale = {});

  // ---- Footer
  const std::optional<std::string>& error() const { return error_; }
  bool saving() const { return saving_; }
  bool canCreate() const;
  // Starts creating the chapter from a copy of the draft; the answer comes later: `created()`,
  // or the refusal in `error()`.
  void create();

  // "0:00:03 · 144 KB", "2:00:01 · 38.2 MB · longer than two hours", "0 bytes · duration unreadable".
  static std::string audioInfoText(std::optional<double> seconds, std::uintmax_t bytes, const std::string& locale = {});
  // The production probe described at the constructor.
  static DurationProbe standardProbe();

 signals:
  void changed();
  // The chapter was created: the sheet closes.
  void created();

 private:
  struct TextFile;

  QCoro::Task<> probeDuration(std::filesystem::path file, std::uintmax_t bytes);
  QCoro::Task<> loadStyles();
  QCoro::Task<> runCreate(NativeChapterDraft copy);
  void save(const char* key, const std::string& value);
  void saveFlag(const char* key, bool value);
  void saveInteger(const char* key, long long value);

  StudioModel& studio_;
  std::optional<std::string> initialBookID_;
  DurationProbe probe_;
  FilePanels panels_;

  std::string scriptModel_;
  std::string linkModel_;
  bool soundEffects_ = true;
  std::string ollamaURL_;
  std::string ollamaModel_;
  long long ollamaContext_ = 16384;
  long long ollamaTakes_ = 1;
  std::string frameMode_;
  bool chainFrames_ = false;
  std::string dialogVoice_;

  NativeChapterDraft draft_;
  std::string bookChoice_;
  std::vector<NativeChapterStyles> bookStyles_;
  std::uint64_t stylesRun_ = 0;
  std::optional<std::string> audioInfo_;
  bool audioTargeted_ = false;
  std::string chapterType_ = "normal";
  std::string audioSource_ = "recording";
  std::string scriptDialog_;
  std::string scriptDialogSource_;
  std::optional<NativeScriptPerformance> dialogTrack_;
  std::size_t textCount_ = 0;
  std::unique_ptr<TextFile> textFile_;
  std::optional<std::string> error_;
  bool saving_ = false;
  bool choosingChapterStyle_ = false;
};

}  // namespace vb
