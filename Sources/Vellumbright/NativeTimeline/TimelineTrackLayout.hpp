#pragma once
// The pure rules the timeline track lays out and enables itself by: scene runs, clip widths, the
// playhead's place, the ruler's times, the paging and jump rules, where a scrub lands and the
// texts a clip carries. No Qt object and no state: the window's `TimelineViewState` holds the
// zoom, the jump text and the scrub, and every rule here can be checked without a window.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeTimeline.hpp"

namespace vb {

class TimelineTrackLayout {
 public:
  // One run of consecutive takes of one scene on the loaded page.
  struct SceneRun {
    int start = 0;  // index in the page of the run's first take; also the run's identity
    std::optional<std::string> label;
    std::optional<std::int64_t> number;
    double duration = 0;  // seconds, the sum of the run's take durations

    bool operator==(const SceneRun&) const = default;
  };

  // Where a scrub that ends at a time lands.
  struct ScrubLanding {
    int index = 0;
    double local = 0;
    bool keepVersion = false;

    bool operator==(const ScrubLanding&) const = default;
  };

  static constexpr double minimumZoom = 1.0;
  static constexpr double maximumZoom = 12.0;
  // A take or a page is never shorter than this on the time scale.
  static constexpr double shortest = 0.001;
  // No clip or scene cell is narrower than this, however short its take.
  static constexpr double narrowest = 0.1;
  static constexpr double playheadWidth = 2.0;

  // ---- Layout
  // The page's running time D: the end of the last span, at least a millisecond.
  static double totalDuration(const std::vector<NativeTimelineSpan>& spans);
  // The content width W: the visible width times the zoom, at least one point.
  static double contentWidth(double available, double zoom);
  // One width per take, max(W × d / D, 0.1).
  static std::vector<double> clipWidths(const std::vector<NativeTimelineTake>& items, double width);
  // max(W × duration / D, 0.1) for one scene run.
  static double runWidth(const SceneRun& run, double width, double total);
  // max(0, min(W × t / D, W − 2)): never past the trailing edge, never before the leading one,
  // also when W is under two points.
  static double playheadX(double width, double time, double total);
  // The six ruler times D × i / 5.
  static std::vector<double> rulerTimes(double total);
  // Consecutive takes with the same scene id form a run labelled by its first take.
  static std::vector<SceneRun> sceneRuns(const std::vector<NativeTimelineTake>& items);

  // ---- Navigation rules
  // An optional sign and decimal digits, nothing else, within 64 bits; no trimming.
  static std::optional<std::int64_t> parseTakeNumber(const std::string& text);
  // The number a jump goes to: a parsed number above 0.
  static std::optional<std::int64_t> jumpTarget(const std::string& text);
  static bool previousEnabled(std::int64_t offset, bool loading, bool busy);
  static bool nextEnabled(std::int64_t offset, std::size_t loaded, std::int64_t total, bool loading, bool busy);
  static bool goEnabled(const std::string& jump, bool loading, bool busy);
  // Where a scrub ending at `time` lands: the take under it and the time within it, keeping the
  // version when that take is the current one; none without takes.
  static std::optional<ScrubLanding> scrubLanding(const std::vector<NativeTimelineSpan>& spans, double time,
                                                  int selectedIndex);

  // ---- Texts
  // "%03d · title".
  static std::string clipTitle(const Take& take);
  // "Take N: title. Ctrl-click to toggle; Shift-click for a range."
  static std::string clipHelp(const Take& take);
  // "Take N, title".
  static std::string clipAccessibleName(const Take& take);
  static std::string sceneText(const SceneRun& run);
  // "1 ElevenLabs voice change is waiting for review. …", with "s are" for any other count.
  static std::string voiceBannerText(int pending);
  static std::string sceneToolTip(const SceneRun& run);
  static const char* const footerText;
  static const char* const noSceneToolTip;
  static const char* const closingKeyframeToolTip;
  static const char* const noClosingKeyframeToolTip;
  static const char* const chainedToolTip;
  // True when the clip carries the closing-keyframe badge, and the link badge.
  static bool showsClosingBadge(const NativeTimelineTake& item);
  static bool showsChainBadge(const NativeTimelineTake& item);
  // At least one version waits for review.
  static bool hasUnreviewed(const NativeTimelineTake& item);
};

}  // namespace vb
