#pragma once
// New chapters: the settings of one new chapter as the new-chapter form fills them, and the
// operation that checks them, copies the recording and style images into a new chapter folder
// and saves the chapter's first document.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFrameMode.hpp"
#include "VellumbrightCore/ScriptMode/NativeScriptRecords.hpp"

namespace vb {

class NativeEngine;

namespace platform {
class UserDefaults;
}

// One style image chosen for a chapter.
struct NativeStyleReferenceDraft {
  std::string id;  // identity in the form's lists: a fresh random UUID per draft
  std::filesystem::path file;
  std::string name;
  std::string description;

  // Named after the file: its name without the extension, underscores and hyphens made spaces.
  explicit NativeStyleReferenceDraft(std::filesystem::path file);
  NativeStyleReferenceDraft(std::filesystem::path file, std::string name, std::string description);

  bool operator==(const NativeStyleReferenceDraft&) const = default;
};

// The settings of one new chapter, with the values the form starts with.
struct NativeChapterDraft {
  std::optional<std::string> bookID;  // an existing book; without it `bookTitle` names the book
  std::string bookTitle;
  std::string chapter = "Chapter 1";
  std::string scriptModel = "gpt-6.1-sol";
  long long ollamaTakesPerCall = 1;  // 1 to 9
  std::string ollamaURL;             // the user's chosen Ollama server, else this computer's
  std::string ollamaModel = "qwen3.8:latest";
  long long ollamaContext = 16384;   // 8,192 to 131,072 tokens
  std::string characterLinkModel = "gpt-6-luna";
  bool soundEffects = true;
  std::string text;                              // when empty, the recording is transcribed
  std::optional<std::filesystem::path> textFile; // UTF-8 text that replaces `text`
  std::optional<std::filesystem::path> audio;    // the chapter recording (required)
  std::string splitMode = "performance";         // "performance" or "subject"
  double maxTakeSeconds = 15.0;                  // 1 to 15
  std::string segmentationHints;                 // at most 4,000 characters
  NativeFrameMode frameMode = NativeFrameMode::single;
  bool chainFrames = false;  // kept only with firstLast
  std::string style;
  std::vector<NativeStyleReferenceDraft> styleReferences;  // at most 16
  std::optional<NativeScriptChapter> script;               // a chapter written as a script

  // The Ollama address comes from the studio's standard defaults.
  NativeChapterDraft();
  explicit NativeChapterDraft(const platform::UserDefaults& defaults);

  // Recording file extensions a chapter accepts, compared in lower case.
  static const std::vector<std::string>& audioExtensions();
};

// Creates the chapter and returns its id. Every setting is checked before anything is copied or
// written; only a book created for the chapter may remain after a failure. The engine's lock is
// released while the recording's duration loads and while the files are copied.
std::string createChapter(NativeEngine& engine, const NativeChapterDraft& draft);

// The Ollama address as a chapter stores it: trimmed, one trailing "/" removed; none unless it is
// an http or https URL with a host and without user, query or fragment.
std::optional<std::string> normalisedOllamaURL(const std::string& address);

}  // namespace vb

template <>
struct std::hash<vb::NativeStyleReferenceDraft> {
  std::size_t operator()(const vb::NativeStyleReferenceDraft& draft) const noexcept;
};
