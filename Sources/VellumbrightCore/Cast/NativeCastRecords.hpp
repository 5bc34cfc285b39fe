#pragma once
// The plain records of a chapter's cast: what a sheet run is asked to do, the cast as the cast
// view shows it, the images of other chapters that can be reused, and the counter a sheet run
// reports its progress with.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VellumbrightCore/Storyboards/NativeStyleReference.hpp"
#include "VellumbrightCore/Voices/NativeVoiceCasting.hpp"

namespace vb {

// How a character sheet is laid out.
struct NativeSheetLayout {
  enum Value { eightViews, threeViews };
  Value value = eightViews;

  constexpr NativeSheetLayout() = default;
  constexpr NativeSheetLayout(Value v) : value(v) {}  // NOLINT(google-explicit-constructor)

  static const std::vector<NativeSheetLayout>& allCases();
  // "4x2" or "3x1", also the layout's id.
  std::string_view rawValue() const { return value == threeViews ? "3x1" : "4x2"; }
  std::string_view id() const { return rawValue(); }
  // Only the two raw values name a layout.
  static std::optional<NativeSheetLayout> from(std::string_view rawValue);
  // "8 Views (4 × 2)" or "3 Views (3 × 1)".
  std::string_view title() const;
  std::string_view detail() const;
  int panels() const { return value == threeViews ? 3 : 8; }

  friend constexpr bool operator==(NativeSheetLayout a, NativeSheetLayout b) { return a.value == b.value; }
};

// How a character designed from another one relates to it; stored as "same", "related", "new".
enum class NativeCharacterLikeness { same, related, new_ };
std::string_view rawValue(NativeCharacterLikeness likeness);
std::optional<NativeCharacterLikeness> likenessFrom(std::string_view rawValue);
// The likenesses in the order the design form lists them: same, related, new.
const std::vector<NativeCharacterLikeness>& likenessCases();
// "Same face", "Related face", "Not related"; the detail line under each (not named `detail`, which
// the studio's engine-call helpers use as a namespace of vb).
std::string_view title(NativeCharacterLikeness likeness);
std::string_view likenessDetail(NativeCharacterLikeness likeness);
// Whether the variant's sheet is made by editing the base character's sheet.
inline bool editsBase(NativeCharacterLikeness likeness) { return likeness != NativeCharacterLikeness::new_; }

// An appearance reference the user picked for a sheet: a file on disk, or the image of a
// character or object of another chapter.
struct NativeSheetReference {
  struct File {
    std::filesystem::path location;
    bool operator==(const File&) const = default;
  };
  struct Chapter {
    std::string chapterID;
    std::string kind;  // "character" or "object"
    std::string name;
    bool operator==(const Chapter&) const = default;
  };
  std::variant<File, Chapter> value;

  static NativeSheetReference file(std::filesystem::path location) { return {File{std::move(location)}}; }
  static NativeSheetReference chapter(std::string chapterID, std::string kind, std::string name) {
    return {Chapter{std::move(chapterID), std::move(kind), std::move(name)}};
  }
  const File* asFile() const { return std::get_if<File>(&value); }
  const Chapter* asChapter() const { return std::get_if<Chapter>(&value); }

  bool operator==(const NativeSheetReference&) const = default;
};

// The options of one character-sheet or object-sheet run.
struct NativeSheetRequest {
  std::vector<std::string> names;
  std::string model = "gpt-image-2.5-flare";
  std::string quality = "low";
  std::string fallbackModel = "grok-imagine-image-2.0";
  std::string fallbackQuality = "high";
  bool pg13 = false;
  std::string textModel;  // rewrites prompts to PG-13
  std::string notes;      // the user's appearance hints
  std::optional<std::vector<std::string>> styleIDs;  // none: every style image of the chapter
  bool overwrite = false;                            // render subjects that already have an image
  std::optional<NativeSheetReference> reference;
  std::vector<NativeSheetReference> additionalReferences;
  NativeSheetLayout layout = NativeSheetLayout::eightViews;
};

// A character sheet an image model rendered, accepted or not.
struct NativeGeneratedSheet {
  std::string id;
  std::string name;
  std::optional<std::filesystem::path> file;
  std::string createdAt;
  std::optional<std::string> model;
  std::optional<std::string> quality;
  std::string notes;
  std::optional<std::vector<std::string>> styleIDs;
  bool pg13 = false;
  bool accepted = false;

  bool operator==(const NativeGeneratedSheet&) const = default;
};

struct NativeCastCharacter {
  std::string name;
  std::string description;
  std::string voice;
  std::int64_t spokenTakes = 0;
  std::int64_t silentAppearances = 0;
  std::optional<std::filesystem::path> sheet;     // the accepted sheet image
  std::optional<std::string> sheetReferenceID;    // its reference entry's id
  std::optional<std::string> acceptedSheetID;     // the generated sheet it came from
  std::optional<NativeGeneratedSheet> pendingSheet;
  std::optional<NativeChosenVoice> chosenVoice;
  std::optional<NativeVoiceTraits> voiceTraits;

  bool operator==(const NativeCastCharacter&) const = default;
};

struct NativeCastObject {
  std::string name;
  std::string description;
  std::int64_t linkedTakes = 0;
  std::optional<std::filesystem::path> sheet;
  bool objectSheet = false;

  bool operator==(const NativeCastObject&) const = default;
};

struct NativeCastTake {
  std::string id;
  std::int64_t number = 0;
  std::string title;
  std::string role;
  std::string mode;
  std::vector<std::string> silentCharacters;
  std::vector<std::string> objectNames;
  std::vector<std::string> referenceIDs;
  bool keyframeLocked = false;

  bool operator==(const NativeCastTake&) const = default;
};

struct NativeCastState {
  std::vector<NativeCastCharacter> characters;
  std::vector<NativeCastObject> objects;
  std::vector<NativeGeneratedSheet> generatedSheets;
  std::vector<NativeStyleReference> styles;
  std::vector<NativeCastTake> takes;
  std::string scriptModel;

  bool operator==(const NativeCastState&) const = default;
};

// An image of another chapter that can be copied into this one.
struct NativeMediaSource {
  std::string chapterID;
  std::string chapter;
  std::string book;
  std::string name;
  std::filesystem::path file;

  // "<chapter id>:<name>"
  std::string id() const { return chapterID + ":" + name; }
  bool operator==(const NativeMediaSource&) const = default;
};

// A chapter whose cast images can serve as sheet references.
struct NativeReferenceChapter {
  std::string id;
  std::string chapter;
  std::vector<NativeMediaSource> images;
  std::map<std::string, std::string> kinds;  // "<chapter id>:<name>" to "character" or "object"

  bool operator==(const NativeReferenceChapter&) const = default;
};

// The progress texts of a sheet run that works through its subjects one by one.
struct NativeSheetCounter {
  std::string title;          // "Character sheet" or "Object sheet"
  std::int64_t total = 0;     // subjects that need a render
  std::int64_t position = 0;  // the 1-based place of the subject being worked on
  std::int64_t finished = 0;  // subjects attempted so far, with or without success

  // "Character sheet 2 of 5 · 3 more to go: Mara", "… 5 of 5 · last one: Mara".
  std::string label(const std::string& name) const;
  // "Mara done · 3 more to go…" or "Mara done · all 5 finished.", from `finished`.
  std::string done(const std::string& name) const;
  // "2 not rendered (stopped)."; none once every subject was attempted.
  std::optional<std::string> notStarted() const;
};

}  // namespace vb

// The case (0 for a file, 1 for another chapter's image), then the file, or the chapter id,
// kind and name.
template <>
struct std::hash<vb::NativeSheetReference> {
  std::size_t operator()(const vb::NativeSheetReference& reference) const noexcept {
    std::hash<std::string> text;
    std::size_t seed = reference.value.index();
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    if (const auto* file = reference.asFile()) {
      mix(std::filesystem::hash_value(file->location));
    } else if (const auto* chapter = reference.asChapter()) {
      mix(text(chapter->chapterID));
      mix(text(chapter->kind));
      mix(text(chapter->name));
    }
    return seed;
  }
};
