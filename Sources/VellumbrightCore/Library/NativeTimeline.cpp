/*
 * Picks the version of a take that is in use and lays take durations out on one time axis. Both
 * holders of versions use the same lookup, so the version in use and the follows-latest answer
 * agree. Spans come from a running sum and are searched from the front to turn a time into an
 * index and an offset.
 */
#include "VellumbrightCore/Library/NativeTimeline.hpp"

#include <algorithm>
#include <cmath>

namespace vb {

namespace {

constexpr double shortest = 0.001;

const NativeTimelineVersion* versionWithID(const std::vector<NativeTimelineVersion>& versions,
                                           const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& version : versions)
    if (version.id == *id) return &version;
  return nullptr;
}

}  // namespace

// The pointer leads into `versions` and is good only while that vector is unchanged.
const NativeTimelineVersion* chosenVersion(const std::vector<NativeTimelineVersion>& versions,
                                           const std::optional<std::string>& primaryID) {
  if (const auto* chosen = versionWithID(versions, primaryID)) return chosen;
  return versions.empty() ? nullptr : &versions.back();
}

std::optional<std::string> NativeTakeRenders::inUseID() const {
  const auto* version = chosenVersion(versions, primaryID);
  if (!version) return std::nullopt;
  return version->id;
}

bool NativeTakeRenders::followsLatest() const { return versionWithID(versions, primaryID) == nullptr; }

// Hands out a copy, so the result stays valid when `versions` changes.
std::optional<NativeTimelineVersion> NativeTimelineTake::primary() const {
  const auto* version = chosenVersion(versions, primaryID);
  if (!version) return std::nullopt;
  return *version;
}

bool NativeTimelineTake::followsLatest() const { return versionWithID(versions, primaryID) == nullptr; }

double NativeTimelineTake::duration() const { return std::max(take.end - take.start, shortest); }

std::vector<NativeTimelineSpan> NativeTimelineSpan::make(const std::vector<double>& durations) {
  std::vector<NativeTimelineSpan> spans;
  spans.reserve(durations.size());
  double start = 0;
  for (double duration : durations) {
    // Durations 2, 0 and 3 give the spans 0 to 2, 2 to 2.001 and 2.001 to 5.001.
    double width = std::isfinite(duration) && duration > shortest ? duration : shortest;
    spans.push_back({start, start + width});
    start += width;
  }
  return spans;
}

std::optional<NativeTimelineSpan::Location> NativeTimelineSpan::locate(double time,
                                                                       const std::vector<NativeTimelineSpan>& spans) {
  double t = std::isfinite(time) && time >= 0 ? time : 0;
  if (spans.empty()) return std::nullopt;
  // The last span stands when no end lies beyond the time. With spans 0 to 2 and 2 to 5, time 2
  // gives index 1 and local 0, while time 9 gives index 1 and local 3.
  std::size_t index = spans.size() - 1;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].end > t) {
      index = i;
      break;
    }
  }
  const auto& span = spans[index];
  double local = std::clamp(t - span.start, 0.0, std::max(span.end - span.start, 0.0));
  return Location{index, local};
}

}  // namespace vb
