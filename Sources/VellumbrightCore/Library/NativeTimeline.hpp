#pragma once
// The values that carry a chapter's timeline from the engine to the timeline and the take
// editors: a take's rendered versions, its place with its media, a page of takes, and the
// spans that turn take durations into positions on one time axis.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/LibraryRecords.hpp"
#include "VellumbrightCore/Library/NativeSceneMap.hpp"

namespace vb {

struct NativeTimelineVersion {
  std::string id;  // the render job that produced it
  std::filesystem::path file;
  bool reviewed = false;
  std::string date;  // completion time as stored, else creation time, else empty
  bool staleAudio = false;

  bool operator==(const NativeTimelineVersion&) const = default;
};

struct NativeTakeRenders {
  std::vector<NativeTimelineVersion> versions;  // the last is the latest
  std::optional<std::string> primaryID;
  bool locked = false;

  // The rendition in use: the chosen one while it exists, else the latest.
  std::optional<std::string> inUseID() const;
  // True unless the chosen rendition exists; a deleted choice falls back to the latest.
  bool followsLatest() const;

  bool operator==(const NativeTakeRenders&) const = default;
};

struct NativeTimelineTake {
  Take take;
  std::optional<std::filesystem::path> keyframe;
  std::optional<std::filesystem::path> audio;
  std::vector<NativeTimelineVersion> versions;
  std::optional<std::string> primaryID;
  std::string status;
  std::optional<NativeTakeFraming> framing;
  std::optional<std::filesystem::path> endKeyframe;

  std::optional<NativeTimelineVersion> primary() const;
  bool followsLatest() const;
  // `end` - `start`, never less than a millisecond.
  double duration() const;
};

struct NativeTimelinePage {
  std::vector<NativeTimelineTake> items;
  std::size_t offset = 0;
  std::size_t total = 0;
  NativeSceneMap scenes;
};

struct NativeTimelineSpan {
  double start = 0;
  double end = 0;

  bool operator==(const NativeTimelineSpan&) const = default;

  struct Location {
    std::size_t index = 0;
    double local = 0;
    bool operator==(const Location&) const = default;
  };

  // Contiguous spans from 0, each at least a millisecond long (non-finite or tiny durations
  // count as a millisecond).
  static std::vector<NativeTimelineSpan> make(const std::vector<double>& durations);
  // The span holding `time` (a time on a boundary belongs to the next span) and the time within
  // it; none for no spans. Negative or non-finite times count as 0.
  static std::optional<Location> locate(double time, const std::vector<NativeTimelineSpan>& spans);
};

// The chosen version: `primaryID` when a version has it, else the last; none without versions.
const NativeTimelineVersion* chosenVersion(const std::vector<NativeTimelineVersion>& versions,
                                           const std::optional<std::string>& primaryID);

}  // namespace vb
