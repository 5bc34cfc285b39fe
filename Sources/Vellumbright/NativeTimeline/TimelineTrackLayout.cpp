/*
 * Turns takes and spans into widths, positions, runs, button states and texts, using nothing but
 * the arguments. Durations and totals are raised to `shortest` before they divide, so an empty
 * page or a zero-length take gives no division by zero. Clips, scene runs and the playhead share
 * one scale, width × time / total, and so line up when given the same width and total.
 */
#include "Vellumbright/NativeTimeline/TimelineTrackLayout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vb {

const char* const TimelineTrackLayout::footerText =
    "Chapter order \u00b7 Ctrl-click to toggle \u00b7 Shift-click for a range \u00b7 Space to play/pause";
const char* const TimelineTrackLayout::noSceneToolTip =
    "Scenes haven\u2019t been found for these takes. Detect scenes from the takes toolbar.";
const char* const TimelineTrackLayout::closingKeyframeToolTip = "Closing keyframe";
const char* const TimelineTrackLayout::noClosingKeyframeToolTip = "No closing keyframe yet";
const char* const TimelineTrackLayout::chainedToolTip = "Opens on the previous take\u2019s closing frame";

namespace {

// A take whose end is not after its start counts as 0.001 seconds.
double takeDuration(const Take& take) { return std::max(take.end - take.start, TimelineTrackLayout::shortest); }

double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

}  // namespace

// ---- Layout

double TimelineTrackLayout::totalDuration(const std::vector<NativeTimelineSpan>& spans) {
  // Only the last span's end is read, so the spans must be in time order.
  if (spans.empty()) return shortest;
  return std::max(finiteOr(spans.back().end, shortest), shortest);
}

double TimelineTrackLayout::contentWidth(double available, double zoom) {
  return std::max(finiteOr(available * zoom, 1.0), 1.0);
}

// Shares the width by duration: takes of 1 and 3 seconds in a width of 400 get 100 and 300. The
// sum can exceed `width` when very short takes are raised to `narrowest`.
std::vector<double> TimelineTrackLayout::clipWidths(const std::vector<NativeTimelineTake>& items, double width) {
  double total = 0;
  for (const auto& item : items) total += takeDuration(item.take);
  total = std::max(total, shortest);
  std::vector<double> widths;
  widths.reserve(items.size());
  for (const auto& item : items) widths.push_back(std::max(width * takeDuration(item.take) / total, narrowest));
  return widths;
}

double TimelineTrackLayout::runWidth(const SceneRun& run, double width, double total) {
  return std::max(width * run.duration / std::max(total, shortest), narrowest);
}

double TimelineTrackLayout::playheadX(double width, double time, double total) {
  const double t = finiteOr(time, 0);
  const double x = width * t / std::max(total, shortest);
  // The outer max has to come last: with a width of 1 the upper limit is -1, and the result is
  // still 0. With a width of 400, the end of the page gives 398.
  return std::max(0.0, std::min(finiteOr(x, 0), width - playheadWidth));
}

std::vector<double> TimelineTrackLayout::rulerTimes(double total) {
  std::vector<double> times;
  for (int i = 0; i <= 5; ++i) times.push_back(total * i / 5);
  return times;
}

// Only neighbours are joined: scenes A, A, B, A give three runs, starting at 0, 2 and 3. Takes
// without a scene id share the empty key, so they form runs too.
std::vector<TimelineTrackLayout::SceneRun> TimelineTrackLayout::sceneRuns(const std::vector<NativeTimelineTake>& items) {
  std::vector<SceneRun> runs;
  std::optional<std::string> previousKey;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const std::optional<std::string> key = item.framing ? item.framing->sceneID : std::nullopt;
    const double d = takeDuration(item.take);
    // The first take needs its own test, because an empty key would equal the initial
    // `previousKey` and the else branch would then reach into an empty list.
    if (i == 0 || key != previousKey) {
      SceneRun run;
      run.start = static_cast<int>(i);
      if (item.framing) {
        run.label = item.framing->sceneLabel;
        run.number = item.framing->sceneNumber;
      }
      run.duration = d;
      runs.push_back(std::move(run));
    } else {
      runs.back().duration += d;
    }
    previousKey = key;
  }
  return runs;
}

// ---- Navigation rules

std::optional<std::int64_t> TimelineTrackLayout::parseTakeNumber(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Empty text and a lone sign end here.
  if (i == text.size()) return std::nullopt;
  // Counted towards the negative side, which holds one more value than the positive one.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, so nothing overflows. Division rounds towards zero, which makes
    // the limit exact: after 922337203685477580 a digit 8 still fits and a 9 is refused.
    if (value < (lowest + digit) / 10) return std::nullopt;
    // "12" goes from 0 to -1 to -12, and the sign is turned at the end.
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The lowest value has no positive counterpart, so it is valid only with a minus sign.
  if (value == lowest) return std::nullopt;
  return -value;
}

// "0" and "-3" parse but give no target.
std::optional<std::int64_t> TimelineTrackLayout::jumpTarget(const std::string& text) {
  const auto number = parseTakeNumber(text);
  if (!number || *number <= 0) return std::nullopt;
  return number;
}

bool TimelineTrackLayout::previousEnabled(std::int64_t offset, bool loading, bool busy) {
  return offset != 0 && !loading && !busy;
}

// Offset 50 with 50 loaded has a next page when the total is 101, but not when it is 100.
bool TimelineTrackLayout::nextEnabled(std::int64_t offset, std::size_t loaded, std::int64_t total, bool loading,
                                    bool busy) {
  return offset + static_cast<std::int64_t>(loaded) < total && !loading && !busy;
}

bool TimelineTrackLayout::goEnabled(const std::string& jump, bool loading, bool busy) {
  return parseTakeNumber(jump).has_value() && !loading && !busy;
}

// The span lookup gives both the take and the time inside it; `selectedIndex` only decides whether
// the version is kept.
std::optional<TimelineTrackLayout::ScrubLanding> TimelineTrackLayout::scrubLanding(
    const std::vector<NativeTimelineSpan>& spans, double time, int selectedIndex) {
  const auto found = NativeTimelineSpan::locate(time, spans);
  if (!found) return std::nullopt;
  const int index = static_cast<int>(found->index);
  return ScrubLanding{index, found->local, index == selectedIndex};
}

// ---- Texts

std::string TimelineTrackLayout::clipTitle(const Take& take) {
  // Pads to at least three digits: 7 becomes "007", while 1234 stays whole. The help and
  // accessible texts use the plain number.
  return fmt::format("{:03d} \u00b7 {}", take.number, take.title);
}

std::string TimelineTrackLayout::clipHelp(const Take& take) {
  return fmt::format("Take {}: {}. Ctrl-click to toggle; Shift-click for a range.", take.number, take.title);
}

std::string TimelineTrackLayout::clipAccessibleName(const Take& take) {
  return fmt::format("Take {}, {}", take.number, take.title);
}

std::string TimelineTrackLayout::sceneText(const SceneRun& run) { return run.label ? *run.label : "No scene"; }

std::string TimelineTrackLayout::voiceBannerText(int pending) {
  return std::to_string(pending) + " ElevenLabs voice change" + (pending == 1 ? " is" : "s are") +
         " waiting for review. Until you keep them, the timeline and new renders use the original recording.";
}

// Shares the label with sceneText, but without one explains how to detect scenes.
std::string TimelineTrackLayout::sceneToolTip(const SceneRun& run) { return run.label ? *run.label : noSceneToolTip; }

// A take without framing gets no badge.
bool TimelineTrackLayout::showsClosingBadge(const NativeTimelineTake& item) {
  return item.framing && item.framing->mode == NativeFrameMode::firstLast;
}

bool TimelineTrackLayout::showsChainBadge(const NativeTimelineTake& item) {
  return item.framing && item.framing->chained;
}

// A take with no versions counts as having nothing to review.
bool TimelineTrackLayout::hasUnreviewed(const NativeTimelineTake& item) {
  return std::any_of(item.versions.begin(), item.versions.end(), [](const auto& v) { return !v.reviewed; });
}

}  // namespace vb
