#pragma once
// Published 3D previews of takes: the stage app saves one per take (a video of the blockout, a
// still of its opening moment, optionally one of its closing moment, and the colour key of the
// plain figures), and the studio reads them back as current or stale against the takes as they
// are now. Nothing here opens the preview files; it only checks where they are.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/StagePlan/StageTakes.hpp"

namespace vb {

class NativeEngine;

// Figure name to its identifying colour, "#" and six upper-case hexadecimal digits.
using StageLegend = std::map<std::string, std::string>;

struct NativeStageReference {
  std::string chapterID;
  std::string takeID;
  std::string video;  // absolute path of the preview MP4
  std::string still;  // absolute path of the opening still (PNG)
  std::optional<std::string> endStill;  // absolute path of the closing still (PNG)
  std::optional<StageLegend> endLegend;
  double duration = 0;  // the take's length when the preview was made
  std::string source;   // what made the blocking shown
  double createdAt = 0;  // seconds since 1970
  // The take's subject ids when the preview was made ("character:Ann", "object:lamp").
  std::optional<std::vector<std::string>> subjects;
  std::optional<StageLegend> legend;

  // One sentence telling an image model which plain figure is which; empty for no key.
  static std::string legendText(const std::optional<StageLegend>& legend);
  // What an image model is told about a supporting image that is a stage still.
  static constexpr std::string_view keyframeDirection =
      "The supporting image is a low-fidelity 3D blocking of this take: keep each figure's position, pose "
      "(standing, sitting, kneeling, lying) and facing, their relative sizes, where furniture and set pieces "
      "stand, and the camera angle and framing. Replace its plain mannequins, blocks, simple furniture, picture "
      "cards, name labels and grid floor with the real characters and objects from their sheets and the setting "
      "from the take, in the chapter's visual style.";
  // `keyframeDirection` and the legend sentence, joined by a space when both are there.
  std::string keyframeNotes() const;

  // Whether the preview still fits the take: its length within 0.05 s, and the same set of
  // subjects (order and repeats aside) when the preview recorded them.
  bool matches(const StageTake& take) const;

  std::filesystem::path videoURL() const { return video; }
  // The closing still, when there is one where previews are published (see stageReferenceFile).
  std::optional<std::filesystem::path> endStillURL(const std::filesystem::path& libraryRoot) const;
  // Whether the video and the opening still are both where previews are published.
  bool available(const std::filesystem::path& libraryRoot) const;

  bool operator==(const NativeStageReference&) const = default;
};

// The record's own JSON form (field names as keys, `createdAt` as ISO 8601 text), for the stage
// app's files; the library stores another form. Decoding fails with NativeFailure "Can't read
// the stage reference: ..." naming the key.
Document toJSON(const NativeStageReference& reference);
NativeStageReference stageReference(const Document& json);

// A chapter's references that fit their takes as they are now, and the ids of takes whose
// preview exists but was made for another length or cast.
struct NativeStageScenes {
  std::map<std::string, NativeStageReference> current;
  std::set<std::string> stale;
};

// `file` when it is a regular file (not a link) directly inside the chapter's published
// previews folder, `<library root>/VellumbrightStage/<chapter id>/references/`, for a chapter
// id that is a UUID; none otherwise. Stored paths are outside input: a path anywhere else could
// hand any of the user's files to a render upload.
std::optional<std::filesystem::path> stageReferenceFile(const std::filesystem::path& libraryRoot,
                                                        const std::string& chapterID, const std::string& file);

// Stores each reference under "<chapter id>:<take id>", replacing the take's earlier one whole,
// one by one in order. A failure stops there: the references before it stay saved.
void saveStageReferences(NativeEngine& engine, const std::vector<NativeStageReference>& references);

// The chapter's stored references sorted into current and stale. A reference whose files are
// missing or outside the published previews folder, or whose take is gone, is neither. A chapter
// without references answers at once, without loading its takes.
NativeStageScenes stageScenes(NativeEngine& engine, const std::string& chapterID);

// The current references alone.
std::map<std::string, NativeStageReference> stageReferences(NativeEngine& engine, const std::string& chapterID);

}  // namespace vb
